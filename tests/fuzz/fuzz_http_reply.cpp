// Fuzz target: the tile download's reply head reader, fed arbitrary bytes as
// if they had arrived from a tile server.
//
// The first two input bytes pick the room (the buffer the reply must fit);
// the rest is the reply. Besides the sanitizers' checks it holds the reader
// to its contract:
//   - a code from its table;
//   - a whole head ends in a line feed within the bytes given and within
//     the room, has a status of three digits, and announces no body longer
//     than the room left;
//   - the head alone, without what follows it, reads the same;
//   - the bytes up to any line feed inside the head read as not yet whole.
// The fixed-form date reader gets the first 29 bytes on their own.
//
// Built with -fsanitize=fuzzer under clang (tests/fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mapview/http_reply.h"

namespace fuzz_http_reply {

constexpr uint32_t room_max = 102400;  // the download buffer
constexpr uint32_t date_bytes = 29;

bool same(const map_http_reply& a, const map_http_reply& b) {
  return a.status == b.status && a.head_len == b.head_len && a.content_length == b.content_length &&
         a.transfer_coded == b.transfer_coded && a.retry_after == b.retry_after && a.retry_at == b.retry_at &&
         a.date == b.date;
}

}  // namespace fuzz_http_reply

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz_http_reply;
  if (size < 2 || size - 2 > room_max) return 0;
  const uint32_t room = 1 + (uint32_t{data[0]} << 8 | data[1]) % room_max;
  const uint8_t* reply = data + 2;
  const uint32_t len = static_cast<uint32_t>(size - 2);
  if (len >= date_bytes) map_http_parse_date(reinterpret_cast<const char*>(reply), date_bytes);

  map_http_reply r;
  const int32_t code = map_http_parse_reply(reply, len, room, &r);
  if (code != map_http_incomplete && code != map_http_complete && code != map_http_malformed &&
      code != map_http_too_long)
    __builtin_trap();
  if (code != map_http_complete) return 0;
  if (r.head_len == 0 || r.head_len > len || reply[r.head_len - 1] != '\n') __builtin_trap();
  if (r.status < 100 || r.status > 999) __builtin_trap();
  if (r.head_len > room || r.content_length < -1 || r.content_length > int64_t{room} - r.head_len) __builtin_trap();

  map_http_reply alone;
  if (map_http_parse_reply(reply, r.head_len, room, &alone) != map_http_complete || !same(r, alone)) __builtin_trap();
  for (uint32_t i = 0; i + 1 < r.head_len; i++) {
    if (reply[i] != '\n') continue;
    map_http_reply part;
    const int32_t c = map_http_parse_reply(reply, i + 1, room, &part);
    if (c != map_http_incomplete && c != map_http_too_long) __builtin_trap();
  }
  return 0;
}
