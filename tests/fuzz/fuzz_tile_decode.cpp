// Fuzz target: an arbitrary byte string as a tile image, the way the tile
// sources hand one over: as a whole file (single tiles, downloads), as a
// pack record (from the first chunk after the header), and behind a valid
// header of the depth its first byte picks, so that the fuzzer reaches the
// chunk walk and the inflater without first finding a signature.
//
// Besides the sanitizers' checks it holds the decoder to its contract: a
// code from its table, and an all-yellow picture for every code but 0.
//
// Built with -fsanitize=fuzzer under clang (tests/fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mapview/tile_decode.h"

namespace fuzz_tile_decode {

constexpr size_t input_max = 65536;  // the most a tile file reader takes

bool known_code(int32_t code) {
  switch (code) {
    case map_decode_ok:
    case map_decode_bad_signature:
    case map_decode_bad_header:
    case map_decode_other_kind:
    case map_decode_bad_palette_length:
    case map_decode_no_palette:
    case map_decode_cut_before_pixels:
    case map_decode_no_pixels:
    case map_decode_cut_in_pixels:
    case map_decode_bad_stream:
    case map_decode_bad_length:
    case map_decode_bad_filter:
      return true;
    // map_decode_no_inflater would mean the inflater's state area is too
    // small for the zlib in use: a fault of the build, not of the input.
    default:
      return false;
  }
}

void check(int32_t code, const uint32_t* picture) {
  if (!known_code(code)) __builtin_trap();
  if (code == map_decode_ok) return;
  for (int32_t i = 0; i < map_tile_pixels; i++) {
    if (picture[i] != map_tile_yellow) __builtin_trap();
  }
}

// Signature and header chunk of a 256 x 256 palette image (check value not read).
void put_header(uint8_t* out, uint8_t depth) {
  const uint8_t header[map_image_header_bytes] = {137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                                  0, 0, 1, 0, 0, 0, 1, 0, depth, 3, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(out, header, sizeof header);
}

uint32_t picture[map_tile_pixels];
uint8_t framed[map_image_header_bytes + input_max];

}  // namespace fuzz_tile_decode

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fuzz_tile_decode;
  if (size > input_max) return 0;
  const uint32_t n = static_cast<uint32_t>(size);
  check(map_decode_tile_file(data, n, picture), picture);
  check(map_decode_tile(data, n, picture), picture);
  if (size == 0) return 0;
  static const uint8_t depths[4] = {1, 2, 4, 8};
  put_header(framed, depths[data[0] & 3]);
  std::memcpy(framed + map_image_header_bytes, data + 1, size - 1);
  check(map_decode_tile_file(framed, n - 1 + map_image_header_bytes, picture), picture);
  return 0;
}
