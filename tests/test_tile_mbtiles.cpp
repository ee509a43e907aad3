// MBTiles store: files made here with SQLite, asked for their tiles (rows
// counted from the south in the file, from the north by the viewer), and
// files the store must refuse.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mapview/tile_decode.h"
#include "mapview/tile_mbtiles.h"
#include "tile_images.h"
#include "mbtiles_file.h"

namespace {

using namespace tile_images;
using namespace mbtiles_file;
namespace stdfs = std::filesystem;

// Gives each instance its own empty directory under the system temp directory, named by process id
// and a per-process counter. Any leftover of that name is removed first, and the destructor
// removes the whole tree.
struct work_dir {
  std::string path;
  work_dir() {
    static int counter = 0;
    path =
        (stdfs::temp_directory_path() / ("map_mbtiles_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
            .string();
    stdfs::remove_all(path);
    stdfs::create_directories(path);
  }
  ~work_dir() { stdfs::remove_all(path); }
};

// Builds a test image from a plan with the given depth, entries and filter. The made_image carries
// both the file bytes to store and the picture a correct read must produce.
made_image tile_with(int depth, int entries, int filter) {
  image_plan s;
  s.depth = depth;
  s.entries = entries;
  s.filter = filter;
  return make_image(s);
}

struct read_result {
  int32_t code;
  picture p;
};

// Reads one tile into a fresh picture of map_tile_pixels pixels and returns the store's code with
// it. The tests treat 0 as a found tile and 1 as a miss.
read_result read_tile(map_mbtiles* m, int z, int x, int y) {
  read_result r{0, picture(map_tile_pixels, 0x12345678)};
  r.code = map_read_mbtiles_tile(m, z, x, y, r.p.data());
  return r;
}

TEST(TileMbtiles, TilesComeBackWithTheirRowsCountedFromTheNorth) {
  work_dir d;
  const made_image north = tile_with(8, 256, -1), south = tile_with(2, 3, 4), deep = tile_with(4, 16, 1);
  // At zoom 1 the file's row 1 is the northern row (0) of the viewer.
  const std::string path = d.path + "/world.mbtiles";
  // The file counts rows from the south, so a tile is stored at row 2^z - 1 - y of the viewer's
  // row y. At zoom 12 the viewer's row 1500 is stored as 4095 - 1500 = 2595, and at zoom 1 stored
  // rows 1 and 0 are viewer rows 0 and 1.
  make_mbtiles(path, {{1, 0, 1, north.file}, {1, 0, 0, south.file}, {12, 1000, (1 << 12) - 1 - 1500, deep.file}});
  map_mbtiles m{};
  ASSERT_EQ(map_mbtiles_open(&m, path.c_str()), map_mbtiles_ok);
  read_result r = read_tile(&m, 1, 0, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.p, north.expected);
  r = read_tile(&m, 1, 0, 1);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.p, south.expected);
  r = read_tile(&m, 12, 1000, 1500);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.p, deep.expected);
  map_mbtiles_close(&m);
}

TEST(TileMbtiles, MissingAndImpossibleTilesAreMisses) {
  work_dir d;
  const std::string path = d.path + "/few.mbtiles";
  const made_image t = tile_with(8, 256, 0);
  bytes damaged_pixels = t.file;
  // Flips six bytes of the first IDAT chunk's data, starting two bytes past its type. The chunk
  // layout stays in place while the compressed pixels are corrupted.
  for (size_t i = 0; i + 4 < damaged_pixels.size(); i++) {
    if (std::memcmp(&damaged_pixels[i], "IDAT", 4) == 0) {
      for (size_t k = 6; k < 12; k++) damaged_pixels[i + k] ^= 0xFF;
      break;
    }
  }
  // Stored rows map to viewer rows as 3 - y at zoom 2 and 7 - y at zoom 3. So the stored 2/1/1 is
  // asked for below as 2/1/2, and the damaged 3/0/0 as 3/0/7.
  make_mbtiles(path, {{2, 1, 1, t.file},
                      {2, 2, 2, bytes{}},
                      {2, 3, 3, bytes(t.file.begin(), t.file.begin() + 40)},
                      {3, 0, 0, damaged_pixels}});
  map_mbtiles m{};
  ASSERT_EQ(map_mbtiles_open(&m, path.c_str()), map_mbtiles_ok);
  struct miss_case {
    const char* name;
    int z, x, y;
    int32_t code;
  };
  const miss_case cases[] = {
      {"stored tile", 2, 1, 2, 0},
      {"not stored", 2, 1, 1, 1},
      {"empty image", 2, 2, 1, 1},
      {"image cut short", 2, 3, 0, 1},
      {"damaged pixels still stand for the tile", 3, 0, 7, 0},
      {"zoom above the range", 19, 0, 0, 1},
      {"negative zoom", -1, 0, 0, 1},
      {"column past the zoom", 2, 4, 0, 1},
      {"row past the zoom", 2, 0, 4, 1},
      {"negative row", 2, 0, -1, 1},
  };
  for (const miss_case& c : cases) EXPECT_EQ(read_tile(&m, c.z, c.x, c.y).code, c.code) << c.name;
  // A tile whose pixels fail to decode is still found, and reads as a picture all of
  // map_tile_yellow.
  EXPECT_EQ(read_tile(&m, 3, 0, 7).p, picture(map_tile_pixels, map_tile_yellow));
  map_mbtiles_close(&m);
  EXPECT_EQ(read_tile(&m, 2, 1, 2).code, 1) << "a closed store finds nothing";
}

TEST(TileMbtiles, FilesThatHoldNoPaletteTilesAreRefused) {
  work_dir d;
  const std::string jpeg = d.path + "/photo.mbtiles";
  // A database made with the format given as jpg and holding no tiles; it opens as SQLite but is
  // refused with map_mbtiles_not_png.
  make_mbtiles(jpeg, {}, "jpg");
  const std::string text = d.path + "/notes.mbtiles";
  std::ofstream(text) << "These are not the tiles you are looking for, and this is no database either.\n";
  const std::string no_table = d.path + "/empty.mbtiles";
  {
    // A sound SQLite database holding only an unrelated table, so the refusal comes from the
    // missing tiles table rather than from the file not being a database.
    sqlite3* db = nullptr;
    sqlite3_open(no_table.c_str(), &db);
    exec(db, "CREATE TABLE other (x INTEGER)");
    sqlite3_close(db);
  }
  const std::string missing = d.path + "/missing.mbtiles";
  struct open_case {
    const char* name;
    std::string path;
    int32_t code;
  };
  const open_case cases[] = {
      {"another image format", jpeg, map_mbtiles_not_png},
      {"not a database", text, map_mbtiles_not_tiles},
      {"no tiles table", no_table, map_mbtiles_not_tiles},
      {"no file", missing, map_mbtiles_no_file},
  };
  for (const open_case& c : cases) {
    map_mbtiles m{};
    EXPECT_EQ(map_mbtiles_open(&m, c.path.c_str()), c.code) << c.name;
    // Each refusal leaves the handle's database pointer null, whichever check failed.
    EXPECT_EQ(m.db, nullptr) << c.name;
  }
  EXPECT_FALSE(stdfs::exists(missing)) << "opening read-only never creates the file";
}

TEST(TileMbtiles, AFileNameThatLooksLikeAUriIsAFileName) {
  work_dir d;
  const made_image t = tile_with(1, 2, 0);
  const std::string cwd = stdfs::current_path().string();
  // The name is relative, so the test moves into its work directory to open it. It moves back
  // before any assertion can return early with the directory still changed.
  stdfs::current_path(d.path);
  // Made under its plain name: the test's own library call would take the
  // bare name as a URI too.
  make_mbtiles("./file:tiles.mbtiles?mode=memory", {{0, 0, 0, t.file}});
  map_mbtiles m{};
  // With URI names enabled, SQLite reads a name starting with file: as a URI, where mode=memory
  // would give an empty in-memory database. A found tile shows the store opened the file of this
  // name on disk.
  const int32_t opened = map_mbtiles_open(&m, "file:tiles.mbtiles?mode=memory");
  stdfs::current_path(cwd);
  ASSERT_EQ(opened, map_mbtiles_ok);
  read_result r = read_tile(&m, 0, 0, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.p, t.expected);
  map_mbtiles_close(&m);
}

// The tile workers may share one store: lookups take turns.
TEST(TileMbtiles, ThreadsShareOneStore) {
  work_dir d;
  const made_image a = tile_with(8, 256, -1), b = tile_with(4, 16, 2);
  const std::string path = d.path + "/shared.mbtiles";
  make_mbtiles(path, {{3, 1, 1, a.file}, {3, 2, 2, b.file}});
  map_mbtiles m{};
  ASSERT_EQ(map_mbtiles_open(&m, path.c_str()), map_mbtiles_ok);
  std::atomic<int> wrong{0};
  // Worker x asks for viewer row 7 - x, which at zoom 3 is stored row x. So thread 1 reads a and
  // thread 2 reads b, forty times each, and any failed or wrong read is counted.
  auto worker = [&](int x, const picture& expected) {
    for (int i = 0; i < 40; i++) {
      const read_result r = read_tile(&m, 3, x, 7 - x);
      if (r.code != 0 || r.p != expected) wrong++;
    }
  };
  std::thread t1(worker, 1, std::cref(a.expected)), t2(worker, 2, std::cref(b.expected));
  t1.join();
  t2.join();
  EXPECT_EQ(wrong.load(), 0);
  map_mbtiles_close(&m);
}

}  // namespace
