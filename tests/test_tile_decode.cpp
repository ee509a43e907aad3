// Tile image decoder: every valid kind of tile against the reference image
// library and against the indices the images were made from; every refusal
// with its code; every cut of a file.
//
// The images come from the tests' own small writer (tile_images.h).
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mapview/tile_decode.h"
#include "tile_images.h"

namespace {

using namespace tile_images;

// ---- the reference ----

struct memory_reader {
  // The whole file being read. reference_read never reads past its size.
  const bytes* file;
  // The offset of the next unread byte. Each read moves it forward by the number of bytes copied.
  size_t pos;
};

// The libpng read callback. When a request would run past the end, png_error jumps back to the
// setjmp in reference_decode instead of returning.
void reference_read(png_structp png, png_bytep out, png_size_t n) {
  memory_reader* r = static_cast<memory_reader*>(png_get_io_ptr(png));
  if (r->pos + n > r->file->size()) png_error(png, "read past the end");
  std::memcpy(out, r->file->data() + r->pos, n);
  r->pos += n;
}

// The reference library's picture: palette expanded to colours, the
// transparency ignored (a tile is opaque), nothing else changed.
bool reference_decode(const bytes& file, picture* out) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  memory_reader reader{&file, 0};
  // Tiles are fixed at 256 by 256 pixels, so the buffers hold 256 rows of 768 bytes (three bytes
  // per pixel).
  std::vector<png_byte> rgb(256 * 3 * 256);
  std::vector<png_bytep> rows(256);
  // Every png_error after this point returns here, where the structures are freed and the image
  // counts as not decodable.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &reader, reference_read);
  png_set_benign_errors(png, 1);
  png_read_info(png, info);
  png_set_palette_to_rgb(png);
  png_set_strip_alpha(png);
  png_read_update_info(png, info);
  // Each row must be exactly 256 pixels of 8-bit RGB. Any other width, or 16-bit samples, is
  // refused through png_error.
  if (png_get_rowbytes(png, info) != 256 * 3) png_error(png, "not 8-bit colour rows");
  for (int y = 0; y < 256; y++) rows[y] = rgb.data() + y * 256 * 3;
  png_read_image(png, rows.data());
  png_destroy_read_struct(&png, &info, nullptr);
  out->resize(256 * 256);
  for (size_t i = 0; i < out->size(); i++)
    (*out)[i] = uint32_t{rgb[3 * i]} << 16 | uint32_t{rgb[3 * i + 1]} << 8 | rgb[3 * i + 2];
  return true;
}

// ---- the decoder under test ----

int32_t decode_file(const bytes& file, picture* out) {
  // Prefilled with a value no RGB pixel can take, because its top byte is non-zero. Any pixel the
  // decoder leaves unwritten therefore fails the comparison.
  out->assign(256 * 256, 0x12345678);
  return map_decode_tile_file(file.data(), static_cast<uint32_t>(file.size()), out->data());
}

// As a pack file holds it: from the first chunk after the header.
int32_t decode_pack(const bytes& file, picture* out) {
  out->assign(256 * 256, 0x12345678);
  // A pack record holds no header, so the data start map_image_header_bytes into the file.
  return map_decode_tile(file.data() + map_image_header_bytes,
                         static_cast<uint32_t>(file.size() - map_image_header_bytes), out->data());
}

// On a refusal, the tests expect every pixel to be map_tile_yellow.
bool all_yellow(const picture& p) {
  for (uint32_t v : p)
    if (v != map_tile_yellow) return false;
  return true;
}

struct valid_case {
  const char* what;
  image_plan plan;
};

std::vector<valid_case> valid_cases() {
  std::vector<valid_case> cases;
  // Every depth with a full palette, a one-entry palette and one that leaves
  // indices without a colour.
  for (int depth : {1, 2, 4, 8}) {
    // Example: depth 2 gives palettes of 4, 1 and 3 entries. beyond_palette is set for the 1-entry
    // and 3-entry cases, where some indices have no colour.
    for (int entries : {1 << depth, 1, (1 << depth) / 2 + 1}) {
      image_plan s;
      s.depth = depth;
      s.entries = entries;
      s.beyond_palette = entries < (1 << depth);
      s.filter = -1;
      cases.push_back({"depth and palette size", s});
    }
  }
  for (int filter = 0; filter <= 4; filter++) {
    for (int depth : {1, 8}) {
      image_plan s;
      s.depth = depth;
      s.entries = 1 << depth;
      s.filter = filter;
      s.fill = content_noise;
      cases.push_back({"one filter on every row", s});
    }
  }
  {
    image_plan s;
    s.entries = 200;
    // split.size() + 1 pixel-data chunks result, as the trace line below shows.
    s.split = {1};
    cases.push_back({"a 1-byte first pixel-data chunk", s});
    s.split = {1, 1, 1, 1};
    cases.push_back({"the stream's header and first byte in chunks of their own", s});
    s.split = {0, 50};
    cases.push_back({"an empty first pixel-data chunk", s});
  }
  {
    image_plan s;
    s.fill = content_noise;
    s.split = {20000};
    cases.push_back({"two chunks", s});
    s.split = every(8192, s);
    cases.push_back({"chunks of 8 KB (eight or more of them)", s});
    s.split = every(997, s);
    cases.push_back({"chunks of 997 bytes", s});
  }
  {
    image_plan s;
    s.entries = 5;
    s.fill = content_noise;
    s.split = every(8192, s);
    // A five-entry noise tile of about 20 KB needs two cut points at 8 KB, so it is stored in
    // three chunks.
    EXPECT_EQ(s.split.size(), 2u);
    cases.push_back({"a 20 KB tile in three chunks", s});
  }
  for (int depth : {1, 2, 4, 8}) {
    image_plan s;
    s.depth = depth;
    s.entries = 1 << depth;
    // Compression level 0 writes the deflate stream as stored, uncompressed blocks.
    s.level = 0;
    s.filter = -1;
    s.split = every(5000, s);
    cases.push_back({"stored blocks", s});
  }
  {
    image_plan s;
    s.depth = 4;
    s.entries = 16;
    s.transparency = true;
    cases.push_back({"transparency chunk before the pixel data", s});
    s.transparency = false;
    s.gamma = true;
    cases.push_back({"gamma chunk before the palette", s});
    s.transparency = true;
    s.split = {3};
    cases.push_back({"gamma, transparency and split pixel data", s});
  }
  return cases;
}

TEST(TileDecode, MatchesTheReferenceOnEveryValidImage) {
  for (const valid_case& c : valid_cases()) {
    SCOPED_TRACE(std::string(c.what) + ": depth " + std::to_string(c.plan.depth) + ", " +
                 std::to_string(c.plan.entries) + " entries, filter " + std::to_string(c.plan.filter) + ", " +
                 std::to_string(c.plan.split.size() + 1) + " chunks");
    const made_image m = make_image(c.plan);
    picture reference, from_file, from_pack;
    ASSERT_TRUE(reference_decode(m.file, &reference));
    // Checks the writer against libpng first, so a mismatch further down points at the decoder and
    // not at the test images.
    ASSERT_EQ(reference, m.expected);  // the writer made what it meant to
    EXPECT_EQ(decode_file(m.file, &from_file), map_decode_ok);
    EXPECT_EQ(from_file, reference);
    EXPECT_EQ(decode_pack(m.file, &from_pack), map_decode_ok);
    EXPECT_EQ(from_pack, reference);
  }
}

TEST(TileDecode, DataAfterThePixelDataIsNotRead) {
  image_plan s;
  s.split = {100};
  made_image m = make_image(s);
  picture p;
  // Without the end chunk, and with the end chunk replaced by noise.
  bytes cut(m.file.begin(), m.file.end() - 12);
  EXPECT_EQ(decode_file(cut, &p), map_decode_ok);
  EXPECT_EQ(p, m.expected);
  std::fill(m.file.end() - 12, m.file.end(), 0xEE);
  EXPECT_EQ(decode_file(m.file, &p), map_decode_ok);
  EXPECT_EQ(p, m.expected);
}

// ---- refusals ----

using chunk_edit = void (*)(std::vector<image_chunk>&);

// nth counts down through matches of the type. On a miss, a failure is recorded and index 0 is
// returned, which is the header chunk.
size_t find_chunk(const std::vector<image_chunk>& c, const char* type, int nth = 0) {
  for (size_t i = 0; i < c.size(); i++)
    if (c[i].type == type && nth-- == 0) return i;
  ADD_FAILURE() << "no chunk " << type;
  return 0;
}

struct refusal_case {
  const char* what;
  image_plan plan;
  chunk_edit edit;
  int32_t file_code;  // as a single file
  int32_t pack_code;  // as a pack record (no header)
  // When set, byte 1 of the serialised file is overwritten to spoil the signature.
  bool damage_signature = false;
};

std::vector<refusal_case> refusal_cases() {
  image_plan plain;
  image_plan split = plain;
  split.split = {40, 40};
  image_plan rgb = plain;
  rgb.colour_type = 2;
  image_plan depth2 = plain;
  depth2.depth = 2;
  depth2.entries = 4;
  image_plan header_says_4 = plain;
  header_says_4.header_depth = 4;
  image_plan short_rows = plain;
  short_rows.rows = 255;
  image_plan long_rows = plain;
  long_rows.rows = 257;
  image_plan stored = plain;
  stored.level = 0;
  // The file code and the pack code differ where the fault lies in the signature or the header,
  // which the pack form skips. A palette of 10 bytes is not a multiple of 3, and 771 bytes would
  // be 257 entries.
  return {
      {"colour image without a palette", rgb, nullptr, map_decode_other_kind, map_decode_no_palette},
      {"palette of 10 bytes", plain, [](auto& c) { c[find_chunk(c, "PLTE")].data.resize(10); },
       map_decode_bad_palette_length, map_decode_bad_palette_length},
      {"palette of 771 bytes", plain, [](auto& c) { c[find_chunk(c, "PLTE")].data.resize(771); },
       map_decode_bad_palette_length, map_decode_bad_palette_length},
      {"empty palette", plain, [](auto& c) { c[find_chunk(c, "PLTE")].data.clear(); },
       map_decode_bad_palette_length, map_decode_bad_palette_length},
      {"palette with a huge length", plain, [](auto& c) { c[find_chunk(c, "PLTE")].length = 0xFFFFFFF0u; },
       map_decode_cut_before_pixels, map_decode_cut_before_pixels},
      {"palette with a length past the file", plain, [](auto& c) { c[find_chunk(c, "PLTE")].length = 0x7FFFFFFFu; },
       map_decode_cut_before_pixels, map_decode_cut_before_pixels},
      {"ancillary chunk before the palette with a huge length", plain,
       [](auto& c) { c.insert(c.begin() + 1, image_chunk{"tEXt", {'a'}, 0x80000000u}); },
       map_decode_cut_before_pixels, map_decode_cut_before_pixels},
      {"first pixel-data chunk with a huge length", split, [](auto& c) { c[find_chunk(c, "IDAT")].length = 0xFFFFFFFFu; },
       map_decode_cut_in_pixels, map_decode_cut_in_pixels},
      {"second pixel-data chunk with a length past the file", split,
       [](auto& c) { c[find_chunk(c, "IDAT", 1)].length = 100000; }, map_decode_cut_in_pixels,
       map_decode_cut_in_pixels},
      {"ancillary chunk after the palette with a huge length", plain,
       [](auto& c) { c.insert(c.begin() + 2, image_chunk{"tRNS", {1}, 0xFFFFFFF3u}); }, map_decode_cut_in_pixels,
       map_decode_cut_in_pixels},
      {"second palette before the pixel data", plain,
       [](auto& c) { c.insert(c.begin() + 2, image_chunk{"PLTE", {1, 2, 3}, {}}); }, map_decode_no_pixels,
       map_decode_no_pixels},
      {"no pixel data at all", plain, [](auto& c) { c.erase(c.begin() + static_cast<long>(find_chunk(c, "IDAT"))); },
       map_decode_no_pixels, map_decode_no_pixels},
      {"pixel data before the palette", plain,
       [](auto& c) { std::swap(c[find_chunk(c, "PLTE")], c[find_chunk(c, "IDAT")]); }, map_decode_no_palette,
       map_decode_no_palette},
      {"signature damaged", plain, nullptr, map_decode_bad_signature, map_decode_ok, true},
      // A pack record cut 1 byte too late starts inside the palette chunk's
      // length field: 00 03 00 'P', far more than there is.
      {"header of 12 bytes", plain, [](auto& c) { c[0].data.resize(12); }, map_decode_bad_header,
       map_decode_cut_before_pixels},
      {"header chunk of another type", plain, [](auto& c) { c[0].type = "IHDX"; }, map_decode_bad_header, map_decode_ok},
      {"255 pixels wide", plain, [](auto& c) { c[0].data[3] = 255; }, map_decode_other_kind, map_decode_ok},
      {"depth 16", plain, [](auto& c) { c[0].data[8] = 16; }, map_decode_other_kind, map_decode_ok},
      {"interlaced", plain, [](auto& c) { c[0].data[12] = 1; }, map_decode_other_kind, map_decode_ok},
      {"filter method 1", plain, [](auto& c) { c[0].data[11] = 1; }, map_decode_other_kind, map_decode_ok},
      // The chunks are sound, the pixels not: yellow pictures.
      {"pixel data cut after the first chunk", split,
       [](auto& c) { c.erase(c.begin() + static_cast<long>(find_chunk(c, "IDAT", 1))); }, map_decode_bad_stream,
       map_decode_bad_stream},
      {"pixel data split by an ancillary chunk", split,
       [](auto& c) { c.insert(c.begin() + static_cast<long>(find_chunk(c, "IDAT", 1)), image_chunk{"tEXt", {}, {}}); },
       map_decode_bad_stream, map_decode_bad_stream},
      {"pixel data in an empty chunk", plain, [](auto& c) { c[find_chunk(c, "IDAT")].data.clear(); },
       map_decode_bad_stream, map_decode_bad_stream},
      {"pixel data that are no stream", plain, [](auto& c) { c[find_chunk(c, "IDAT")].data.assign(300, 0xFF); },
       map_decode_bad_stream, map_decode_bad_stream},
      {"257 rows", long_rows, nullptr, map_decode_bad_stream, map_decode_bad_stream},
      {"257 rows in stored blocks", [&] { image_plan s = long_rows; s.level = 0; return s; }(), nullptr,
       map_decode_bad_stream, map_decode_bad_stream},
      {"255 rows", short_rows, nullptr, map_decode_bad_length, map_decode_bad_length},
      {"header says depth 4, data are depth 8", header_says_4, nullptr, map_decode_bad_length, map_decode_ok},
      {"row filter 5", stored,
       [](auto& c) {
         // A stored block starts 2 + 5 bytes into the stream; row 3's filter byte follows.
         c[find_chunk(c, "IDAT")].data[2 + 5 + 3 * 257] = 5;
       },
       map_decode_bad_filter, map_decode_bad_filter},
  };
}

TEST(TileDecode, RefusesEachFaultWithItsCode) {
  for (const refusal_case& c : refusal_cases()) {
    SCOPED_TRACE(c.what);
    picture expected;
    // Builds the chunk list, edits it, and only then serialises it, so lengths and CRCs come from
    // the edited list unless an edit set a length of its own.
    std::vector<image_chunk> chunks = image_chunks(c.plan, &expected);
    if (c.edit != nullptr) c.edit(chunks);
    bytes file = serialise(chunks);
    if (c.damage_signature) file[1] = 'Q';
    picture p;
    const int32_t file_code = decode_file(file, &p);
    EXPECT_EQ(file_code, c.file_code);
    if (file_code != map_decode_ok) {
      EXPECT_TRUE(all_yellow(p));
    }
    // map_decode_made_picture must be true exactly for success and for codes from
    // map_decode_bad_stream upwards, the stream faults that still fill in a yellow picture.
    EXPECT_EQ(map_decode_made_picture(file_code), file_code == 0 || file_code >= map_decode_bad_stream);
    const int32_t pack_code = decode_pack(file, &p);
    EXPECT_EQ(pack_code, c.pack_code);
    if (pack_code != map_decode_ok) {
      EXPECT_TRUE(all_yellow(p));
    }
  }
}

TEST(TileDecode, PackRecordsTakeTheDepthFromTheDataLength) {
  // Without a header the same depth-8 data decode, and a depth-2 record
  // (which the file form reads from its header) decodes as well.
  for (int depth : {1, 2, 4, 8}) {
    image_plan s;
    s.depth = depth;
    s.entries = 1 << depth;
    // The header depth is made wrong on purpose: the pack form must ignore it and take the depth
    // from the data length.
    s.header_depth = depth == 8 ? 1 : 8;  // a header that lies is not read
    const made_image m = make_image(s);
    picture p;
    EXPECT_EQ(decode_pack(m.file, &p), map_decode_ok) << depth;
    EXPECT_EQ(p, m.expected) << depth;
  }
}

// Offsets at which the file's chunks start.
std::vector<size_t> chunk_starts(const bytes& file) {
  std::vector<size_t> starts;
  // The first chunk starts after the 8-byte signature. Each chunk spans 12 bytes plus its
  // big-endian length, and the walk stops once fewer than 8 bytes remain for a length and a type.
  for (size_t at = 8; at + 8 <= file.size();) {
    starts.push_back(at);
    at += 12 + (size_t{file[at]} << 24 | size_t{file[at + 1]} << 16 | size_t{file[at + 2]} << 8 | file[at + 3]);
  }
  return starts;
}

// The code a file cut after n bytes gets. Its chunks: header, palette,
// transparency, pixel data in several chunks, end.
int32_t code_of_cut(const std::vector<size_t>& starts, size_t n) {
  // Indexes into starts: 0 is the header chunk, 1 the palette, 2 the transparency chunk, 3 the
  // first pixel-data chunk, and the last entry the end chunk.
  const size_t palette = starts[1], transparency = starts[2], first_pixels = starts[3], end = starts.back();
  if (n < 8) return map_decode_bad_signature;
  if (n < palette) return map_decode_bad_header;
  if (n == palette) return map_decode_no_palette;  // nothing after the header
  if (n < transparency) return map_decode_cut_before_pixels;
  // A cut exactly at a chunk boundary before any pixel data leaves sound chunks but no pixels.
  if (n == transparency || n == first_pixels) return map_decode_no_pixels;
  if (n < first_pixels) return map_decode_cut_in_pixels;
  if (n >= end) return map_decode_ok;
  // n lies below end here, so the walk stops at the pixel-data chunk that holds the cut.
  size_t chunk = 3;
  while (starts[chunk + 1] <= n) chunk++;
  // Inside a later pixel-data chunk: with its type readable, it is cut
  // short; with less, the run of pixel data ended at the chunk before.
  if (chunk == 3 || n >= starts[chunk] + 8) return map_decode_cut_in_pixels;
  return map_decode_bad_stream;
}

TEST(TileDecode, EveryCutOfAFileGetsTheCodeOfWhereItWasCut) {
  image_plan s;
  s.transparency = true;
  s.fill = content_noise;
  s.depth = 4;
  s.entries = 16;
  s.split = every(8192, s);
  const made_image m = make_image(s);
  const std::vector<size_t> starts = chunk_starts(m.file);
  // Four chunks (header, palette, transparency and end) plus split.size() + 1 pixel-data chunks.
  ASSERT_EQ(starts.size(), 4 + s.split.size() + 1);
  // Every cut near a chunk boundary, and a sample of those within.
  std::vector<size_t> cuts;
  for (size_t start : starts)
    for (size_t n = start > 16 ? start - 16 : 0; n < start + 16; n++) cuts.push_back(n);
  for (size_t n = 0; n < m.file.size(); n += 211) cuts.push_back(n);
  cuts.push_back(m.file.size());
  picture p;
  for (size_t n : cuts) {
    SCOPED_TRACE(n);
    bytes cut(m.file.begin(), m.file.begin() + static_cast<long>(n));
    const int32_t code = decode_file(cut, &p);
    EXPECT_EQ(code, code_of_cut(starts, n));
    if (code == map_decode_ok) {
      EXPECT_EQ(p, m.expected);
    } else {
      EXPECT_TRUE(all_yellow(p));
    }
    // A pack record must be at least as long as the header it skips. Past that point, the pack
    // form must give the same code as the file form.
    if (n >= map_image_header_bytes) {
      EXPECT_EQ(decode_pack(cut, &p), code);
    }
  }
}

}  // namespace
