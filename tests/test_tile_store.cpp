// Local tile stores: pack files written and read back, index and data files
// damaged by hand, single tile files, the range checks before any file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mapview/tile_decode.h"
#include "mapview/tile_store.h"
#include "tile_images.h"

namespace {

using namespace tile_images;
namespace stdfs = std::filesystem;

// A tile directory of its own for each test, removed afterwards.
struct tile_dir {
  std::string path;
  // Names the directory by process id and a per-process counter, so no two tests in one run share
  // it; a leftover of the same name is cleared first.
  tile_dir() {
    static int counter = 0;
    path = (stdfs::temp_directory_path() / ("map_tiles_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
               .string();
    stdfs::remove_all(path);
    stdfs::create_directories(path);
  }
  ~tile_dir() { stdfs::remove_all(path); }
  // A column's pack files sit at <dir>/pack/<z>/<x> with the given extension: .idx for the index
  // and .dat for the records.
  std::string pack(int z, int x, const char* ext) const {
    return path + "/pack/" + std::to_string(z) + "/" + std::to_string(x) + ext;
  }
};

void write_file(const std::string& path, const bytes& b) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Lays out each word as four little-endian bytes, the form of pack index and data words; for
// example, 0x80FF0000 becomes 00 00 FF 80.
bytes le_words(std::initializer_list<uint32_t> words) {
  bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; i++) b.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return b;
}

made_image tile_with(int depth, int entries) {
  image_plan s;
  s.depth = depth;
  s.entries = entries;
  s.filter = -1;
  return make_image(s);
}

// The image as a pack record holds it.
bytes record_of(const bytes& file) { return bytes(file.begin() + map_image_header_bytes, file.end()); }

struct read_result {
  int32_t code;
  picture p;
};

// Reads one tile from the packs under the test's directory. The code is 0 for a tile, one-colour
// tiles included, and 1 for a miss.
read_result read_pack(const tile_dir& d, int32_t z, int32_t x, int32_t y) {
  read_result r{0, picture(map_tile_pixels, 0x12345678)};
  r.code = map_read_pack_tile(d.path.c_str(), z, x, y, r.p.data());
  return r;
}

TEST(TileStore, PackFilesComeBackAsWritten) {
  tile_dir d;
  const made_image a = tile_with(8, 256), b = tile_with(2, 3);
  map_pack_writer w;
  // Opens a writer for zoom 4, column 9, with first row R0 = 5; rows are then added in rising
  // order.
  ASSERT_EQ(map_pack_create(&w, d.path.c_str(), 4, 9, 5), 0);
  const bytes ra = record_of(a.file), rb = record_of(b.file);
  EXPECT_EQ(map_pack_add_record(&w, 5, ra.data(), static_cast<uint32_t>(ra.size())), 0);
  EXPECT_EQ(map_pack_add_colour(&w, 7, 0xFF0000), 0);
  EXPECT_EQ(map_pack_add_record(&w, 9, rb.data(), static_cast<uint32_t>(rb.size())), 0);
  EXPECT_EQ(map_pack_close(&w), 0);

  // The layout: R0, then an entry per row 5..9; records from offset 4.
  std::ifstream idx(d.pack(4, 9, ".idx"), std::ios::binary);
  bytes index((std::istreambuf_iterator<char>(idx)), std::istreambuf_iterator<char>());
  // R0 = 5, then one word per row from 5 to 9. Row 5 points at data offset 4, just past the data
  // file's first word. Rows 6 and 8 hold 0 for no tile, and row 7 holds red with its top bit set.
  // Row 9 points at 4 + 4 + ra.size(), past the first record and its length word.
  EXPECT_EQ(index, le_words({5, 4, 0, 0x80FF0000u, 0, static_cast<uint32_t>(4 + 4 + ra.size())}));

  EXPECT_EQ(read_pack(d, 4, 9, 5).p, a.expected);
  EXPECT_EQ(read_pack(d, 4, 9, 9).p, b.expected);
  const read_result red = read_pack(d, 4, 9, 7);
  EXPECT_EQ(red.code, 0);
  EXPECT_EQ(red.p, picture(map_tile_pixels, 0xFF0000));
  struct miss {
    int32_t z, x, y;
    const char* why;
  };
  const miss misses[] = {
      {4, 9, 6, "a row skipped"},          {4, 9, 8, "another"},
      {4, 9, 4, "a row below the first"},  {4, 9, 10, "a row past the index's end"},
      {4, 8, 5, "a column without a pack"}, {5, 9, 5, "a zoom without packs"},
  };
  // Rows inside the index holding 0, rows outside R0..R0+4, columns without a pack and zooms
  // without packs all read as misses.
  for (const miss& m : misses) EXPECT_EQ(read_pack(d, m.z, m.x, m.y).code, 1) << m.why;
}

TEST(TileStore, AOneColourTileNeedsNoDataFile) {
  tile_dir d;
  // R0 = 0. Rows 0 and 1 are one-colour entries, red and black, read from the index alone. Row 2
  // points at offset 40 of a data file that was never written.
  write_file(d.pack(3, 2, ".idx"), le_words({0, 0x80FF0000u, 0x80000000u, 40}));
  EXPECT_EQ(read_pack(d, 3, 2, 0).p, picture(map_tile_pixels, 0xFF0000));
  EXPECT_EQ(read_pack(d, 3, 2, 1).p, picture(map_tile_pixels, 0));
  EXPECT_EQ(read_pack(d, 3, 2, 2).code, 1);  // a record, and no data file to hold it
}

TEST(TileStore, DamagedPacksAreMisses) {
  const made_image good = tile_with(4, 16);
  const bytes rec = record_of(good.file);
  struct damage_case {
    const char* why;
    bytes index;
    bytes data;
    int32_t zoom, row;
    int32_t code;
  };
  // Builds a data file in the layout the reader expects: a first word of 0, a length word, then
  // the first keep bytes of the record. This lets the length disagree with what follows.
  auto with_length = [&](uint32_t len, size_t keep) {
    bytes b = le_words({0, len});
    b.insert(b.end(), rec.begin(), rec.begin() + static_cast<long>(std::min(keep, rec.size())));
    return b;
  };
  // Entry 4 points at the record's length word, just past the data file's first word. With R0 =
  // -3, row 5 lies 8 rows on, equal to 2^3, so it is refused though the index has a word for it.
  // Row 4 lies 7 rows on and reads the eighth word after R0.
  const damage_case cases[] = {
      {"index shorter than its first word", {1, 0}, {}, 3, 0, 1},
      {"record length 65536", le_words({0, 4}), with_length(65536, rec.size()), 3, 0, 1},
      {"record length 0", le_words({0, 4}), with_length(0, rec.size()), 3, 0, 1},
      {"record cut short", le_words({0, 4}), with_length(static_cast<uint32_t>(rec.size()), rec.size() / 2), 3, 0, 1},
      {"entry past the data file's end", le_words({0, 4000}), with_length(static_cast<uint32_t>(rec.size()), rec.size()),
       3, 0, 1},
      {"the record, whole", le_words({0, 4}), with_length(static_cast<uint32_t>(rec.size()), rec.size()), 3, 0, 0},
      // Rows are held from R0 to R0 + 2^z - 1 at most; the difference is
      // taken in 64 bits, so no R0 wraps a row into the index.
      {"R0 at the bottom of int32", le_words({0x80000000u, 4}), {}, 3, 5, 1},
      {"R0 at the top of int32", le_words({0x7FFFFFFFu, 4}), {}, 3, 0, 1},
      {"R0 negative, the row 2^z past it", le_words({static_cast<uint32_t>(-3), 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}),
       with_length(static_cast<uint32_t>(rec.size()), rec.size()), 3, 5, 1},
      {"R0 negative, the row within 2^z of it", le_words({static_cast<uint32_t>(-3), 0, 0, 0, 0, 0, 0, 0, 4}),
       with_length(static_cast<uint32_t>(rec.size()), rec.size()), 3, 4, 0},
  };
  // Each case gets a fresh directory, and the data file is written only when the case has data, so
  // cases without data have no .dat file at all.
  for (const damage_case& c : cases) {
    tile_dir d;
    write_file(d.pack(c.zoom, 1, ".idx"), c.index);
    if (!c.data.empty()) write_file(d.pack(c.zoom, 1, ".dat"), c.data);
    const read_result r = read_pack(d, c.zoom, 1, c.row);
    EXPECT_EQ(r.code, c.code) << c.why;
    if (r.code == 0) {
      EXPECT_EQ(r.p, good.expected) << c.why;
    }
  }
}

TEST(TileStore, RecordsOfBadPixelsShowYellowAndCount) {
  // The chunks are sound, the pixel data inflate to 255 rows: a yellow
  // tile that stands for itself; a record without a palette is a miss.
  image_plan s;
  s.rows = 255;
  const bytes yellow_rec = record_of(make_image(s).file);
  // Rows go back to 256 before colour type 2 is set, so the second record's only fault is having
  // no palette.
  s.rows = 256;
  s.colour_type = 2;
  const bytes no_palette_rec = record_of(make_image(s).file);
  tile_dir d;
  map_pack_writer w;
  ASSERT_EQ(map_pack_create(&w, d.path.c_str(), 2, 0, 0), 0);
  EXPECT_EQ(map_pack_add_record(&w, 0, yellow_rec.data(), static_cast<uint32_t>(yellow_rec.size())), 0);
  EXPECT_EQ(map_pack_add_record(&w, 1, no_palette_rec.data(), static_cast<uint32_t>(no_palette_rec.size())), 0);
  EXPECT_EQ(map_pack_close(&w), 0);
  const read_result yellow = read_pack(d, 2, 0, 0);
  EXPECT_EQ(yellow.code, 0);
  EXPECT_EQ(yellow.p, picture(map_tile_pixels, map_tile_yellow));
  EXPECT_EQ(read_pack(d, 2, 0, 1).code, 1);
}

TEST(TileStore, TilesOutsideTheirZoomAreRefusedBeforeAnyFile) {
  tile_dir d;
  // A pack that would answer every row with red, if it were asked.
  for (int z : {0, 3, 18}) write_file(d.pack(z, 8, ".idx"), le_words({0, 0x80FF0000u}));
  // Index files exist for column 8 at zooms 0, 3 and 18, and for column 0 at zoom 19, each with R0
  // = 0 and a red row 0.
  write_file(d.pack(19, 0, ".idx"), le_words({0, 0x80FF0000u}));
  struct out_of_range {
    int32_t z, x, y;
  };
  // At zoom 3, 2^3 = 8, so column 8 and row 8 are one past the last. Zoom 19, a negative zoom,
  // column or row, down to INT_MIN, are refused too, even where a pack such as 3/8 or 19/0 would
  // answer red.
  for (const out_of_range& t : {out_of_range{19, 0, 0}, out_of_range{-1, 0, 0}, out_of_range{3, 8, 0},
                                out_of_range{3, 0, 8}, out_of_range{3, -1, 0}, out_of_range{3, 0, INT_MIN},
                                out_of_range{0, 1, 0}}) {
    EXPECT_EQ(read_pack(d, t.z, t.x, t.y).code, 1) << t.z << "/" << t.x << "/" << t.y;
  }
  // At zoom 18, column 8 is in range, and a pack of the same form answers, so the misses above
  // come from the range checks.
  EXPECT_EQ(read_pack(d, 18, 8, 0).code, 0);
}

TEST(TileStore, TheWriterTakesRowsInOrderAndRecordsThatFit) {
  tile_dir d;
  map_pack_writer w;
  // Zoom 5, column 3, R0 = 10. Code 2 marks a row below R0 or not above the last one, and code 3 a
  // record length outside 1..65535.
  ASSERT_EQ(map_pack_create(&w, d.path.c_str(), 5, 3, 10), 0);
  const bytes big(65536, 1);
  EXPECT_EQ(map_pack_add_colour(&w, 9, 1), 2);  // below R0
  EXPECT_EQ(map_pack_add_colour(&w, 12, 1), 0);
  EXPECT_EQ(map_pack_add_colour(&w, 12, 1), 2);  // not above the last
  EXPECT_EQ(map_pack_add_record(&w, 13, big.data(), 65536), 3);
  EXPECT_EQ(map_pack_add_record(&w, 13, big.data(), 0), 3);
  EXPECT_EQ(map_pack_add_record(&w, 13, big.data(), 65535), 0);
  EXPECT_EQ(map_pack_close(&w), 0);
  // The index holds R0 and rows 10 to 13, the unwritten rows 10 and 11 included. The data file
  // holds its first word, one length word and the 65535-byte record.
  EXPECT_EQ(stdfs::file_size(d.pack(5, 3, ".idx")), 4u * (1 + 4));
  EXPECT_EQ(stdfs::file_size(d.pack(5, 3, ".dat")), 4u + 4 + 65535);
  EXPECT_NE(map_pack_create(&w, (d.path + "/missing/deeper").c_str(), 5, 3, 0), 0);
}

TEST(TileStore, PathsSeparateTheDirectoryOnce) {
  char path[map_tile_path_max];
  for (const char* dir : {"tiles", "tiles/", "tiles\\"}) {
    ASSERT_TRUE(map_pack_path(path, dir, 12, 2047, map_pack_index));
    // substr(6) drops "tiles" and one separator, so every form of the directory gives the same
    // rest only if exactly one separator joins them and a trailing slash or backslash is not
    // doubled.
    EXPECT_EQ(std::string(path).substr(6), "pack/12/2047.idx") << dir;
    ASSERT_TRUE(map_pack_path(path, dir, 0, 0, map_pack_data));
    EXPECT_EQ(std::string(path).substr(6), "pack/0/0.dat") << dir;
    ASSERT_TRUE(map_tile_file_path(path, dir, 18, 262143, 7));
    EXPECT_EQ(std::string(path).substr(6), "18/262143/7.png") << dir;
  }
  // A 1100-character directory does not fit the map_tile_path_max buffer, and both path builders
  // report failure.
  const std::string long_dir(1100, 'a');
  EXPECT_FALSE(map_pack_path(path, long_dir.c_str(), 1, 1, map_pack_index));
  EXPECT_FALSE(map_tile_file_path(path, long_dir.c_str(), 1, 1, 1));
}

TEST(TileStore, SingleTileFiles) {
  tile_dir d;
  const made_image m = tile_with(1, 2);
  picture p(map_tile_pixels);
  // Single tile files sit at <dir>/<z>/<x>/<y>.png and are whole image files with their header,
  // unlike pack records.
  write_file(d.path + "/3/2/5.png", m.file);
  EXPECT_EQ(map_read_file_tile(d.path.c_str(), 3, 2, 5, p.data()), 0);
  EXPECT_EQ(p, m.expected);
  // The end chunk is not needed, nor read: a file that ends in anything else
  // after its pixel data is the same tile.
  bytes odd_end(m.file.begin(), m.file.end() - 12);
  odd_end.insert(odd_end.end(), {1, 2, 3});
  write_file(d.path + "/3/2/6.png", odd_end);
  EXPECT_EQ(map_read_file_tile(d.path.c_str(), 3, 2, 6, p.data()), 0);
  EXPECT_EQ(p, m.expected);
  image_plan rgb;
  rgb.colour_type = 2;
  // A truecolour file of colour type 2 has no palette, so it is a miss here as such a record is in
  // a pack.
  write_file(d.path + "/3/2/7.png", make_image(rgb).file);
  EXPECT_EQ(map_read_file_tile(d.path.c_str(), 3, 2, 7, p.data()), 1);
  EXPECT_EQ(map_read_file_tile(d.path.c_str(), 3, 2, 4, p.data()), 1);  // no file
  EXPECT_EQ(map_read_file_tile(d.path.c_str(), 3, 2, 9, p.data()), 1);  // beyond zoom 3
}

}  // namespace
