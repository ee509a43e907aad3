// A small writer of tile images for the tests: chunks with their check
// values, row filters as an encoder applies them, one zlib stream cut into
// pixel-data chunks as the test asks, and the picture a correct decoder
// shows for it. Each test says exactly what it changes in an image.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tile_images {

using bytes = std::vector<uint8_t>;
using picture = std::vector<uint32_t>;

struct image_chunk {
  std::string type;
  bytes data;
  std::optional<uint32_t> length;  // a length field that lies about the data
};

inline void put32(bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

inline bytes serialise(const std::vector<image_chunk>& chunks) {
  bytes out = {137, 80, 78, 71, 13, 10, 26, 10};
  for (const image_chunk& c : chunks) {
    put32(out, c.length ? *c.length : static_cast<uint32_t>(c.data.size()));
    bytes typed(c.type.begin(), c.type.end());
    typed.insert(typed.end(), c.data.begin(), c.data.end());
    out.insert(out.end(), typed.begin(), typed.end());
    put32(out, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
  }
  return out;
}

enum content { content_pattern, content_noise };

struct image_plan {
  int depth = 8;
  int entries = 256;               // palette entries
  int filter = 0;                  // 0..4 on every row, or -1: row y uses y % 5
  std::vector<size_t> split;       // sizes of the pixel-data chunks before the last; empty: one chunk
  int level = 6;                   // 0: stored blocks
  content fill = content_pattern;
  bool beyond_palette = false;     // some indices past the last palette entry
  bool transparency = false;       // a transparency chunk after the palette
  bool gamma = false;              // a gamma chunk before the palette
  int rows = 256;                  // rows of pixel data actually written
  int colour_type = 3;
  int header_depth = 0;            // depth the header names (0: depth)
};

inline uint32_t palette_colour(int i) { return (static_cast<uint32_t>(i) * 2654435761u >> 8) & 0xFFFFFF; }

// Index of pixel (x, y): blocks and diagonals that compress well, or noise.
inline int index_at(const image_plan& s, int x, int y, std::mt19937& rng) {
  const int span = 1 << s.depth;
  int v = s.fill == content_noise ? static_cast<int>(rng() % static_cast<unsigned>(s.entries))
                                  : (x / 8 * 7 + y / 8 * 3 + (x ^ y) / 32) % s.entries;
  if (s.beyond_palette && (x + y) % 17 == 0) v = span - 1;
  return v;
}

struct made_image {
  bytes file;
  picture expected;  // what a correct decoder shows
};

inline int paeth_ref(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

inline std::vector<image_chunk> image_chunks(const image_plan& s, picture* expected) {
  std::mt19937 rng(static_cast<unsigned>(s.depth * 1000 + s.entries));
  const size_t row_bytes = 256 * static_cast<size_t>(s.depth) / 8;
  std::vector<bytes> raw(256, bytes(row_bytes, 0));
  expected->assign(256 * 256, 0);
  for (int y = 0; y < 256; y++) {
    for (int x = 0; x < 256; x++) {
      const int v = index_at(s, x, y, rng);
      const size_t bit = static_cast<size_t>(x) * s.depth;
      raw[y][bit / 8] |= static_cast<uint8_t>(v << (8 - s.depth - bit % 8));
      (*expected)[y * 256 + x] = v < s.entries ? palette_colour(v) : 0;
    }
  }
  // Filtering as an encoder does it: each byte minus its prediction from
  // the unfiltered neighbours (left, above, above-left; zero outside).
  bytes inflated;
  for (int y = 0; y < s.rows; y++) {
    const int f = s.filter < 0 ? y % 5 : s.filter;
    inflated.push_back(static_cast<uint8_t>(f));
    const bytes& r = raw[y % 256];
    const bytes zero(row_bytes, 0);
    const bytes& up = y == 0 ? zero : raw[(y - 1) % 256];
    for (size_t i = 0; i < row_bytes; i++) {
      const int a = i > 0 ? r[i - 1] : 0, b = up[i], c = i > 0 ? up[i - 1] : 0;
      int pred = 0;
      if (f == 1) pred = a;
      if (f == 2) pred = b;
      if (f == 3) pred = (a + b) / 2;
      if (f == 4) pred = paeth_ref(a, b, c);
      inflated.push_back(static_cast<uint8_t>(r[i] - pred));
    }
  }
  uLongf packed_len = compressBound(static_cast<uLong>(inflated.size()));
  bytes packed(packed_len);
  if (compress2(packed.data(), &packed_len, inflated.data(), static_cast<uLong>(inflated.size()), s.level) != Z_OK) {
    std::abort();
  }
  packed.resize(packed_len);

  std::vector<image_chunk> chunks;
  bytes header;
  put32(header, 256);
  put32(header, 256);
  header.push_back(static_cast<uint8_t>(s.header_depth ? s.header_depth : s.depth));
  header.insert(header.end(), {static_cast<uint8_t>(s.colour_type), 0, 0, 0});
  chunks.push_back({"IHDR", header, {}});
  if (s.gamma) chunks.push_back({"gAMA", {0, 0, 0xB1, 0x8F}, {}});
  bytes palette;
  for (int i = 0; i < s.entries; i++) {
    const uint32_t c = palette_colour(i);
    palette.insert(palette.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
  }
  if (s.colour_type == 3) chunks.push_back({"PLTE", palette, {}});
  if (s.transparency) chunks.push_back({"tRNS", bytes(static_cast<size_t>(s.entries < 4 ? s.entries : 4), 0x80), {}});
  size_t at = 0;
  for (size_t part : s.split) {
    chunks.push_back({"IDAT", bytes(packed.begin() + static_cast<long>(at), packed.begin() + static_cast<long>(at + part)), {}});
    at += part;
  }
  chunks.push_back({"IDAT", bytes(packed.begin() + static_cast<long>(at), packed.end()), {}});
  chunks.push_back({"IEND", {}, {}});
  return chunks;
}

inline made_image make_image(const image_plan& s) {
  made_image m;
  m.file = serialise(image_chunks(s, &m.expected));
  return m;
}

// Pixel data cut into chunks of at most part bytes, the way encoders write them.
inline std::vector<size_t> every(size_t part, const image_plan& s) {
  picture unused;
  const std::vector<image_chunk> one = image_chunks(s, &unused);
  size_t total = 0;
  for (const image_chunk& c : one)
    if (c.type == "IDAT") total += c.data.size();
  std::vector<size_t> parts;
  for (size_t at = part; at < total; at += part) parts.push_back(part);
  return parts;
}

// A tile of one colour: a palette of that one entry, every index 0.
inline bytes one_colour_image(uint32_t colour) {
  image_plan s;
  s.depth = 1;
  s.entries = 1;
  picture unused;
  std::vector<image_chunk> chunks = image_chunks(s, &unused);
  for (image_chunk& c : chunks)
    if (c.type == "PLTE")
      c.data = {static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour)};
  return serialise(chunks);
}

}  // namespace tile_images
