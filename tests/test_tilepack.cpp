// tilepack run on a directory of single tile files: every tile it packs
// reads back from the pack files as the picture of its file, one-colour
// tiles take only their index entry, tiles it cannot pack are named and
// left out, names that are no tile are passed over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mapview/tile_decode.h"
#include "mapview/tile_store.h"
#include "tile_images.h"

namespace {

using namespace tile_images;
namespace stdfs = std::filesystem;

void write_file(const stdfs::path& path, const bytes& b) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct source_tile {
  int z, x, y;
  made_image image;
  bool packed;
};

TEST(Tilepack, PacksEveryTileItCanAndNamesTheRest) {
  const stdfs::path dir = stdfs::temp_directory_path() / ("tilepack_" + std::to_string(getpid()));
  stdfs::remove_all(dir);
  const stdfs::path src = dir / "src", out = dir / "out";

  image_plan plain;
  image_plan one_colour;
  one_colour.entries = 1;
  one_colour.depth = 1;
  image_plan stored_noise;  // stored blocks of noise: too long for a pack record
  stored_noise.fill = content_noise;
  stored_noise.level = 0;
  image_plan rgb;
  rgb.colour_type = 2;
  image_plan depth4;
  depth4.depth = 4;
  depth4.entries = 16;
  depth4.filter = -1;
  std::vector<source_tile> tiles = {
      {0, 0, 0, make_image(plain), true},       {3, 5, 2, make_image(depth4), true},
      {3, 5, 6, make_image(one_colour), true},  {3, 5, 7, make_image(plain), true},
      {3, 1, 0, make_image(rgb), false},        {3, 1, 1, make_image(stored_noise), false},
      {18, 262143, 262143, make_image(depth4), true},
  };
  for (const source_tile& t : tiles) {
    write_file(src / std::to_string(t.z) / std::to_string(t.x) / (std::to_string(t.y) + ".png"), t.image.file);
  }
  // Names that are no tile: not a number, beyond the zoom, another extension.
  write_file(src / "3" / "abc" / "1.png", tiles[0].image.file);
  write_file(src / "3" / "8" / "1.png", tiles[0].image.file);
  write_file(src / "3" / "5" / "4.jpg", tiles[0].image.file);
  write_file(src / "19" / "0" / "0.png", tiles[0].image.file);

  const std::string tool = std::string(RX_TEST_BIN_DIR) + "/bin/tilepack";
  const stdfs::path log = dir / "log.txt";
  const int status = std::system((tool + " " + src.string() + " " + out.string() + " > " + log.string() + " 2>&1").c_str());
  const std::string output = read_text(log);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_NE(output.find("3 columns packed, 4 tile images, 1 one-colour tile, 2 left out"), std::string::npos) << output;
  EXPECT_NE(output.find("3/1/0 left out"), std::string::npos) << output;
  EXPECT_NE(output.find("3/1/1: image over 65,535 bytes after its header"), std::string::npos) << output;

  picture p(map_tile_pixels);
  for (const source_tile& t : tiles) {
    const int32_t found = map_read_pack_tile(out.string().c_str(), t.z, t.x, t.y, p.data());
    EXPECT_EQ(found, t.packed ? 0 : 1) << t.z << "/" << t.x << "/" << t.y;
    if (t.packed) {
      EXPECT_EQ(p, t.image.expected) << t.z << "/" << t.x << "/" << t.y;
    }
  }
  // Column 3/5 holds rows 2..7: records for 2 and 7, a colour for 6, none between.
  EXPECT_EQ(stdfs::file_size(out / "pack" / "3" / "5.idx"), 4u * (1 + 6));
  EXPECT_FALSE(stdfs::exists(out / "pack" / "3" / "1.idx"));  // nothing of it packed
  EXPECT_FALSE(stdfs::exists(out / "pack" / "3" / "8.idx"));
  EXPECT_FALSE(stdfs::exists(out / "pack" / "19"));
  stdfs::remove_all(dir);
}

TEST(Tilepack, WrongArgumentsGiveItsUsage) {
  const std::string tool = std::string(RX_TEST_BIN_DIR) + "/bin/tilepack";
  const int status = std::system((tool + " > /dev/null 2>&1").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
