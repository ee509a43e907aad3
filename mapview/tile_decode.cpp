// Tile image decoder: chunk walk, one raw inflate over the joined pixel data,
// row filters undone, indices expanded through the palette. See
// tile_decode.h for what is accepted, the memory bound and the result codes.
//
// Format notes (the odd corners the code below depends on):
// - Numbers in the image are big-endian. A chunk is length (4), type (4),
//   data (length), check value (4); the check value is not verified, but it
//   must lie within the bytes given, like the rest of the chunk. A length
//   above 2^31 - 1 is invalid in the format and is refused as running past
//   the data, whatever the caller's byte count.
// - Bit 5 of a chunk type's first byte marks an ancillary chunk: one a
//   decoder may skip without losing the picture. Transparency and gamma
//   chunks are such; transparency comes after the palette, gamma before it.
// - Encoders cut the pixel data into chunks of a fixed size (8 KB is
//   common), so a 20 KB tile arrives in three; the chunks are consecutive and
//   their data, joined, is one zlib stream. A chunk may be as short as one
//   byte, so even the stream's 2-byte header may straddle two chunks.
// - The zlib header and the Adler-32 check value at the end are not read:
//   the raw inflater stops at the end of the final block by itself.
// - Inflated, each row is a filter-type byte and the row's packed indices.
//   The filters work on whole bytes: for depths below 8 the "previous
//   pixel" of the sub, average and Paeth filters is the previous byte, and
//   the first byte of a row has none (zero), as has the row above the first.
// - Indices of depths below 8 are packed most significant bits first.
// - An index at or beyond the palette's length shows black: the palette is
//   zero past its last entry.
#include "mapview/tile_decode.h"

#define ZLIB_CONST
#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "runtime/stored_text.h"
#include "runtime/txt.h"

namespace {

constexpr uint32_t chunk_type_header = 0x49484452;   // "IHDR"
constexpr uint32_t chunk_type_palette = 0x504C5445;  // "PLTE"
constexpr uint32_t chunk_type_pixels = 0x49444154;   // "IDAT"
constexpr uint32_t chunk_ancillary_bit = 0x20000000;
constexpr uint32_t chunk_overhead = 12;               // length, type, check value
constexpr uint32_t chunk_length_max = 0x7FFFFFFF;
constexpr uint32_t header_data_bytes = 13;
constexpr uint32_t palette_entries_max = 256;
constexpr uint32_t zlib_header_bytes = 2;
constexpr uint8_t colour_type_palette = 3;
constexpr int32_t inflate_window_bits = 15;
constexpr uint32_t rows_bytes_max = map_tile_side * (1 + map_tile_side);  // depth 8: 65,792
constexpr uint8_t filter_last = 4;  // none, sub, up, average, Paeth

constexpr uint8_t image_signature[map_image_signature_bytes] = {137, 80, 78, 71, 13, 10, 26, 10};

static_assert(map_image_header_bytes == map_image_signature_bytes + chunk_overhead + header_data_bytes);

// Inflated bytes of 256 rows at a depth: one filter byte and the packed indices per row.
constexpr uint32_t rows_bytes(int32_t depth) { return map_tile_side * (1 + map_tile_side * depth / 8); }
static_assert(rows_bytes(1) == 8448 && rows_bytes(2) == 16640 && rows_bytes(4) == 33024 && rows_bytes(8) == 65792);

inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

struct chunk {
  uint32_t pos;   // offset of its length field
  uint32_t type;
  uint32_t length;
  const uint8_t* data;
  uint32_t next;  // offset of the chunk after it
};

// Reads the chunk at offset pos of the len bytes; false when the chunk,
// check value included, does not lie within them.
bool read_chunk(const uint8_t* base, uint32_t len, uint32_t pos, chunk* c) {
  if (pos > len || len - pos < chunk_overhead) return false;
  c->length = be32(base + pos);
  if (c->length > chunk_length_max || c->length > len - pos - chunk_overhead) return false;
  c->pos = pos;
  c->type = be32(base + pos + 4);
  c->data = base + pos + 8;
  c->next = pos + chunk_overhead + c->length;
  return true;
}

inline bool is_ancillary(uint32_t type) { return (type & chunk_ancillary_bit) != 0; }

enum walk_result { walk_found, walk_at_end, walk_cut };

// Skips ancillary chunks from pos; c gets the first critical one. at_end:
// the bytes ended exactly between two chunks; cut: a chunk runs past them.
walk_result next_critical(const uint8_t* base, uint32_t len, uint32_t pos, chunk* c) {
  for (;;) {
    if (pos == len) return walk_at_end;
    if (!read_chunk(base, len, pos, c)) return walk_cut;
    if (!is_ancillary(c->type)) return walk_found;
    pos = c->next;
  }
}

// The pixel data as the inflater takes it: the consecutive pixel-data
// chunks between first and end (offsets, already checked), the zlib header
// passed over.
struct pixel_source {
  const uint8_t* base;
  uint32_t len;
  uint32_t next;  // the chunk to hand out next
  uint32_t end;   // offset after the last pixel-data chunk
  uint32_t skip;  // header bytes still to pass over
};

unsigned pixel_source_take(void* ctx, const unsigned char** buf) {
  pixel_source* s = static_cast<pixel_source*>(ctx);
  while (s->next < s->end) {
    chunk c;
    read_chunk(s->base, s->len, s->next, &c);  // checked when the run was found
    s->next = c.next;
    uint32_t skipped = c.length < s->skip ? c.length : s->skip;
    s->skip -= skipped;
    if (c.length > skipped) {
      *buf = c.data + skipped;
      return c.length - skipped;
    }
  }
  return 0;
}

struct row_sink {
  uint8_t* rows;
  uint32_t filled;
};

int row_sink_put(void* ctx, unsigned char* data, unsigned n) {
  row_sink* s = static_cast<row_sink*>(ctx);
  if (n > rows_bytes_max - s->filled) return 1;  // more than any tile holds
  std::memcpy(s->rows + s->filled, data, n);
  s->filled += n;
  return 0;
}

// The inflater's state lives in an area on the decoder's stack; it asks
// once, at start, and frees at the end, so a bump pointer is enough.
struct state_area {
  alignas(16) uint8_t bytes[map_decode_state_area];
  uint32_t used;
};

void* state_area_take(void* ctx, unsigned items, unsigned size) {
  state_area* a = static_cast<state_area*>(ctx);
  const uint64_t n = (uint64_t{items} * size + 15) & ~uint64_t{15};
  if (n > map_decode_state_area - a->used) return nullptr;
  void* p = a->bytes + a->used;
  a->used += static_cast<uint32_t>(n);
  return p;
}

void state_area_give(void*, void*) {}

// Inflates the run of pixel-data chunks into rows; returns the bytes
// produced, or a result code (negated) when the stream did not end.
int32_t inflate_rows(pixel_source* src, uint8_t* rows) {
  state_area area;
  area.used = 0;
  unsigned char window[1u << inflate_window_bits];
  z_stream z;
  std::memset(&z, 0, sizeof z);
  z.zalloc = state_area_take;
  z.zfree = state_area_give;
  z.opaque = &area;
  if (inflateBackInit(&z, inflate_window_bits, window) != Z_OK) return -map_decode_no_inflater;
  row_sink sink{rows, 0};
  z.next_in = nullptr;  // take the first input from the source
  const int r = inflateBack(&z, pixel_source_take, src, row_sink_put, &sink);
  inflateBackEnd(&z);
  if (r != Z_STREAM_END) return -map_decode_bad_stream;
  return static_cast<int32_t>(sink.filled);
}

// The Paeth predictor: of left (a), above (b) and above-left (c), the one
// nearest to p = a + b - c, ties going to a, then b. Its cost is the row's
// serial dependency (each byte needs the one restored before it).
inline uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);          // |p - a|
  const int pb = std::abs(a - c);          // |p - b|
  const int pc = std::abs(a + b - 2 * c);  // |p - c|
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Undoes the row filters in place, top row first (each row's filter reads
// the row above as already restored). False at a filter type above 4.
bool unfilter_rows(uint8_t* rows, uint32_t row_bytes) {
  const uint32_t stride = row_bytes + 1;
  static const uint8_t zero_row[map_tile_side] = {};
  const uint8_t* up = zero_row;
  for (int32_t y = 0; y < map_tile_side; y++) {
    const uint8_t filter = rows[y * stride];
    uint8_t* x = rows + y * stride + 1;
    switch (filter) {
      case 0:
        break;
      case 1:
        for (uint32_t i = 1; i < row_bytes; i++) x[i] = static_cast<uint8_t>(x[i] + x[i - 1]);
        break;
      case 2:
        for (uint32_t i = 0; i < row_bytes; i++) x[i] = static_cast<uint8_t>(x[i] + up[i]);
        break;
      case 3:
        x[0] = static_cast<uint8_t>(x[0] + up[0] / 2);
        for (uint32_t i = 1; i < row_bytes; i++) x[i] = static_cast<uint8_t>(x[i] + (x[i - 1] + up[i]) / 2);
        break;
      case filter_last:
        x[0] = static_cast<uint8_t>(x[0] + up[0]);
        for (uint32_t i = 1; i < row_bytes; i++) x[i] = static_cast<uint8_t>(x[i] + paeth(x[i - 1], up[i], up[i - 1]));
        break;
      default:
        return false;
    }
    up = x;
  }
  return true;
}

// Expands 256 restored rows of packed indices through the palette.
template <int32_t depth>
void expand_rows(const uint8_t* rows, const uint32_t* palette, uint32_t* picture) {
  constexpr uint32_t row_bytes = map_tile_side * depth / 8;
  constexpr int32_t per_byte = 8 / depth;
  constexpr uint32_t mask = (1u << depth) - 1;
  for (int32_t y = 0; y < map_tile_side; y++) {
    const uint8_t* row = rows + y * (row_bytes + 1) + 1;
    uint32_t* out = picture + y * map_tile_side;
    for (uint32_t i = 0; i < row_bytes; i++) {
      const uint32_t b = row[i];
      for (int32_t k = 0; k < per_byte; k++) *out++ = palette[(b >> (8 - depth - k * depth)) & mask];
    }
  }
}

constexpr int32_t depths[] = {1, 2, 4, 8};

int32_t depth_of_rows(uint32_t produced) {
  for (int32_t depth : depths) {
    if (produced == rows_bytes(depth)) return depth;
  }
  return 0;
}

// The decoder proper. depth: from the header, or 0 to take it from the
// amount of pixel data. The picture is written only on success.
int32_t decode_image(const uint8_t* image, uint32_t len, int32_t depth, uint32_t* picture) {
  chunk c;
  const walk_result to_palette = next_critical(image, len, 0, &c);
  if (to_palette != walk_found) return to_palette == walk_at_end ? map_decode_no_palette : map_decode_cut_before_pixels;
  if (c.type != chunk_type_palette) return map_decode_no_palette;
  if (c.length == 0 || c.length % 3 != 0 || c.length > 3 * palette_entries_max) return map_decode_bad_palette_length;
  uint32_t palette[palette_entries_max] = {};
  for (uint32_t i = 0; i < c.length / 3; i++) {
    const uint8_t* e = c.data + 3 * i;
    palette[i] = uint32_t{e[0]} << 16 | uint32_t{e[1]} << 8 | e[2];
  }

  // The run of pixel-data chunks: the first critical chunk after the
  // palette, and every pixel-data chunk directly after it.
  const walk_result to_pixels = next_critical(image, len, c.next, &c);
  if (to_pixels != walk_found) return to_pixels == walk_at_end ? map_decode_no_pixels : map_decode_cut_in_pixels;
  if (c.type != chunk_type_pixels) return map_decode_no_pixels;
  const uint32_t first = c.pos;
  uint32_t end = c.next;
  while (len - end >= 8 && be32(image + end + 4) == chunk_type_pixels) {
    if (!read_chunk(image, len, end, &c)) return map_decode_cut_in_pixels;
    end = c.next;
  }

  uint8_t rows[rows_bytes_max];
  pixel_source src{image, len, first, end, zlib_header_bytes};
  const int32_t produced = inflate_rows(&src, rows);
  if (produced < 0) return -produced;
  const uint32_t n = static_cast<uint32_t>(produced);
  if (depth == 0) depth = depth_of_rows(n);
  if (depth == 0 || n != rows_bytes(depth)) return map_decode_bad_length;
  if (!unfilter_rows(rows, map_tile_side * static_cast<uint32_t>(depth) / 8)) return map_decode_bad_filter;
  switch (depth) {
    case 1: expand_rows<1>(rows, palette, picture); break;
    case 2: expand_rows<2>(rows, palette, picture); break;
    case 4: expand_rows<4>(rows, palette, picture); break;
    default: expand_rows<8>(rows, palette, picture); break;
  }
  return map_decode_ok;
}

// The header of a whole file: 0 and its depth, or a result code.
int32_t check_header(const uint8_t* file, uint32_t len, int32_t* depth) {
  if (len < map_image_signature_bytes || std::memcmp(file, image_signature, sizeof image_signature) != 0) {
    return map_decode_bad_signature;
  }
  chunk c;
  if (!read_chunk(file, len, map_image_signature_bytes, &c) || c.type != chunk_type_header ||
      c.length != header_data_bytes) {
    return map_decode_bad_header;
  }
  const uint32_t width = be32(c.data), height = be32(c.data + 4);
  const uint8_t bits = c.data[8], colour = c.data[9], compression = c.data[10], filtering = c.data[11],
                interlace = c.data[12];
  const bool depth_ok = bits == 1 || bits == 2 || bits == 4 || bits == 8;
  if (width != map_tile_side || height != map_tile_side || !depth_ok || colour != colour_type_palette ||
      compression != 0 || filtering != 0 || interlace != 0) {
    return map_decode_other_kind;
  }
  *depth = bits;
  return map_decode_ok;
}

void fill_yellow(uint32_t* picture) {
  for (int32_t i = 0; i < map_tile_pixels; i++) picture[i] = map_tile_yellow;
}

}  // namespace

int32_t map_decode_tile(const uint8_t* image, uint32_t len, uint32_t* picture) {
  const int32_t r = decode_image(image, len, 0, picture);
  if (r != map_decode_ok) fill_yellow(picture);
  return r;
}

int32_t map_decode_tile_file(const uint8_t* file, uint32_t len, uint32_t* picture) {
  int32_t depth = 0;
  int32_t r = check_header(file, len, &depth);
  if (r == map_decode_ok) {
    r = decode_image(file + map_image_header_bytes, len - map_image_header_bytes, depth, picture);
  }
  if (r != map_decode_ok) fill_yellow(picture);
  return r;
}

bool map_decode_made_picture(int32_t code) {
  return code == map_decode_ok || code == map_decode_bad_stream || code == map_decode_bad_length ||
         code == map_decode_bad_filter;
}

void map_decode_report(int32_t code, int32_t zoom, int32_t column, int32_t row) {
  switch (code) {
    case map_decode_ok:
      break;
    case map_decode_bad_signature:
      txt_print(TX("Tile %i/%i/%i: not an image file\n"), zoom, column, row);
      break;
    case map_decode_bad_header:
      txt_print(TX("Tile %i/%i/%i: image header missing or damaged\n"), zoom, column, row);
      break;
    case map_decode_other_kind:
      txt_print(TX("Tile %i/%i/%i: not a 256 x 256 palette image of depth 1, 2, 4 or 8\n"), zoom, column, row);
      break;
    case map_decode_bad_palette_length:
      txt_print(TX("Tile %i/%i/%i: palette length is not 3 to 768 bytes in whole entries\n"), zoom, column, row);
      break;
    case map_decode_no_palette:
      txt_print(TX("Tile %i/%i/%i: image has no palette\n"), zoom, column, row);
      break;
    case map_decode_cut_before_pixels:
      txt_print(TX("Tile %i/%i/%i: image cut short before its palette ends\n"), zoom, column, row);
      break;
    case map_decode_no_pixels:
      txt_print(TX("Tile %i/%i/%i: no pixel data after the palette\n"), zoom, column, row);
      break;
    case map_decode_cut_in_pixels:
      txt_print(TX("Tile %i/%i/%i: image cut short in its pixel data\n"), zoom, column, row);
      break;
    case map_decode_bad_stream:
      txt_print(TX("Tile %i/%i/%i: pixel data do not inflate\n"), zoom, column, row);
      break;
    case map_decode_bad_length:
      txt_print(TX("Tile %i/%i/%i: pixel data of a length that fits no depth\n"), zoom, column, row);
      break;
    case map_decode_bad_filter:
      txt_print(TX("Tile %i/%i/%i: unknown row filter\n"), zoom, column, row);
      break;
    default:
      txt_print(TX("Tile %i/%i/%i: not decoded (code %i)\n"), zoom, column, row, code);
      break;
  }
}
