// Fuzz target: the network transport's frame search, fed arbitrary bytes.
//
// The first input byte picks the form, the next ones the sizes; the rest is
// the material:
//   stream  the bytes arrive as a TCP stream would deliver them, cut into
//           pieces of a size taken from the input, into a receive buffer of
//           a size taken from the input;
//   frames  the material is cut into payloads that are sent as intact frames
//           in pieces: every payload must come out as it went in, in order,
//           with nothing skipped and no sequence gap;
//   ring    a shared-memory link with a small ring: the client's side writes
//           the material into its ring raw, wrapping, and may leave a write
//           offset taken from the input (inside the ring or not) that the
//           server must either use or refuse, never follow.
// Every payload returned must fit the connection's buffer; any breach stops
// the run.
//
// Built with -fsanitize=fuzzer under clang (tests/fuzz/CMakeLists.txt).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/net.h"

namespace fuzz_net {

struct input {
  const uint8_t* data;
  size_t size;
  size_t pos;
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  size_t left() const { return size - pos; }
};

void require(bool ok) {
  if (!ok) abort();
}

uint8_t out[net_max_payload];

// Takes every whole frame the buffer holds; checks what comes out.
int32_t take_all(net_connection* c) {
  int32_t count = 0;
  int32_t n;
  while ((n = net_recv_buffered(c, out)) > 0) {
    require(n <= c->buffer_size);
    count++;
  }
  require(n == 0);
  return count;
}

void stream_form(input& in) {
  const int32_t buffer = 1 + in.byte() * 4;
  const size_t piece = 1 + in.byte();
  net_connection* c = net_new(buffer);
  require(c != nullptr);
  int32_t frames = 0;
  while (in.left() > 0) {
    const size_t want = in.left() < piece ? in.left() : piece;
    const int32_t fed = net_recv_feed(c, in.data + in.pos, static_cast<int32_t>(want));
    in.pos += static_cast<size_t>(fed);
    frames += take_all(c);
    // A full buffer that yields nothing would stall a real link for good.
    require(fed > 0 || want == 0);
  }
  require(c->messages_received.load() == static_cast<uint64_t>(frames));
  net_free(c);
}

void frames_form(input& in) {
  const int32_t buffer = 1 + in.byte() * 4;
  const size_t piece = 1 + in.byte();
  const uint8_t seed_low = in.byte();
  const uint16_t seed = static_cast<uint16_t>(seed_low | (in.byte() << 8));
  net_connection* tx = net_new(buffer);
  net_connection* rx = net_new(buffer);
  require(tx != nullptr && rx != nullptr);
  static uint8_t wire[1 << 16];
  static int32_t starts[1 << 12], lengths[1 << 12];
  size_t filled = 0;
  int32_t count = 0;
  // Payloads: a length byte, then that many bytes (at most the buffer).
  while (in.left() > 0 && count < (1 << 12)) {
    int32_t n = 1 + in.byte();
    if (n > buffer) n = buffer;
    if (static_cast<size_t>(n) > in.left()) n = static_cast<int32_t>(in.left());
    if (n == 0 || filled + static_cast<size_t>(n) + net_frame_overhead > sizeof wire) break;
    starts[count] = static_cast<int32_t>(in.pos);
    lengths[count] = n;
    filled += static_cast<size_t>(net_frame_encode(tx, in.data + in.pos, n, static_cast<uint16_t>(seed + count),
                                                   static_cast<uint8_t>(count + 1), wire + filled));
    in.pos += static_cast<size_t>(n);
    count++;
  }
  int32_t got = 0;
  for (size_t at = 0; at < filled;) {
    const size_t want = filled - at < piece ? filled - at : piece;
    at += static_cast<size_t>(net_recv_feed(rx, wire + at, static_cast<int32_t>(want)));
    int32_t n;
    while ((n = net_recv_buffered(rx, out)) > 0) {
      require(got < count && n == lengths[got] && std::memcmp(out, in.data + starts[got], static_cast<size_t>(n)) == 0);
      got++;
    }
  }
  require(got == count && rx->bytes_skipped.load() == 0 && rx->sequence_gaps.load() == 0);
  net_free(tx);
  net_free(rx);
}

// Writes bytes into the client's own ring as a peer that writes anything
// would, wrapping at the ring's end.
void ring_put(net_connection* client, const uint8_t* bytes, size_t n) {
  uint8_t* ring = client->mapping + client->own_base;
  uint32_t w = client->own_write;
  for (size_t i = 0; i < n; i++) {
    ring[w] = bytes[i];
    if (++w == client->own_end) w = client->own_start;
  }
  client->own_write = w;
  client->own->write.store(w, std::memory_order_release);
}

void ring_form(input& in) {
  static char base[32];
  if (base[0] == 0) snprintf(base, sizeof base, "fuzz%d", static_cast<int>(getpid()));
  const int32_t buffer = 1 + in.byte() * 4;
  const uint32_t ring = 64 + in.byte() * 8u;
  const size_t piece = 1 + in.byte();
  const uint8_t damage = in.byte();
  net_connection* server = net_new(buffer);
  net_connection* client = net_new(buffer);
  require(server != nullptr && client != nullptr);
  require(net_use_shared_memory(server, 7, ring, base) == 0 && net_use_shared_memory(client, 7, ring, base) == 0);
  require(net_listen(server, 1) == 0 && net_connect(client, 0, 1) == 0 && net_accept(server) == 0);
  int32_t result = 0;
  while (in.left() > 0 && result >= 0) {
    const size_t want = in.left() < piece ? in.left() : piece;
    ring_put(client, in.data + in.pos, want);
    in.pos += want;
    // Now and then a write offset from the input: inside the ring it is
    // read from, outside it is refused.
    if (damage != 0 && in.left() > 4 && in.byte() < damage) {
      uint32_t w = 0;
      for (int32_t i = 0; i < 4; i++) w = (w << 8) | in.byte();
      client->own->write.store(w, std::memory_order_release);
    }
    while ((result = net_recv_msg(server, out)) > 0) require(result <= buffer);
    require(result == 0 || result == net_failed);
    if (result == net_failed) require(net_error(server) == net_err_ring_damaged);
  }
  net_free(client);
  net_free(server);
}

}  // namespace fuzz_net

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_net::input in{data, size, 0};
  switch (in.byte() % 3) {
    case 0: fuzz_net::stream_form(in); break;
    case 1: fuzz_net::frames_form(in); break;
    default: fuzz_net::ring_form(in); break;
  }
  return 0;
}
