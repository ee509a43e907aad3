// Settings file of the station map: five and six lines, the options line in
// every letter order, the tile lines after it, fatal files naming the line
// at fault (fewer than five lines among them), and writing back six lines
// and the tile lines through a renamed temporary file.
#include "mapview/map_station_settings.h"
#include "mapview/tile_fetch.h"
#include "runtime/err.h"
#include "tests/child_process.h"
#include "tests/map_test.h"

namespace {

// Each test gets its own directory, and its helpers write, read and list mapview_b.ini inside it,
// so no state passes between tests through the file.
struct MapStationSettings : ::testing::Test {
  map_test_dir dir;
  std::string file() const { return dir.path + "/mapview_b.ini"; }
  // The ofstream is a temporary, so it is closed and flushed at the end of this statement, before
  // any read that follows.
  void settings(const std::string& text) const { std::ofstream(file()) << text; }
  map_station_settings read() {
    map_station_settings s;
    map_station_settings_read(file().c_str(), &s);
    return s;
  }
  // Lines come back without their newline characters, so the written layout can be checked line by
  // line.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(file());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

// The five lines are height then width, zoom, centre y then x, tile directory and station
// directory, each allowed a ";" comment; the spaces around the two directories are trimmed on
// reading.
const char* const five_lines =
    "360 480 ; height and width\n"
    "12\n"
    "100000 200000 ; centre\n"
    "  tiles/here  ; tile directory\n"
    " rx ; where the receiver runs\n";

// With only five lines no options line is given, so miles without a bearing stay in force and no
// tile lines are counted.
TEST_F(MapStationSettings, FiveLinesKeepTheStartValues) {
  settings(five_lines);
  const map_station_settings s = read();
  EXPECT_EQ(s.height, 360);
  EXPECT_EQ(s.width, 480);
  EXPECT_EQ(s.zoom, 12);
  EXPECT_EQ(s.centre_y, 100000);
  EXPECT_EQ(s.centre_x, 200000);
  EXPECT_STREQ(s.tile_dir, "tiles/here");
  EXPECT_STREQ(s.station_dir, "rx");
  EXPECT_STREQ(s.station_path, "rx\\stations.txt") << "the file layer turns the backslash";
  EXPECT_EQ(s.options_given, 0);
  EXPECT_EQ(s.distance_miles, 1);
  EXPECT_EQ(s.bearing_shown, 0);
  EXPECT_EQ(s.tiles.lines, 0);
}

// Each row feeds one options line through the parser: a K anywhere gives kilometres, M or no unit
// letter leaves miles, a B shows the bearing, and bearing_first is 1 only when a unit letter
// follows the B.
TEST_F(MapStationSettings, OptionsLine) {
  struct row {
    const char* line;
    int32_t miles, shown, first;
    const char* why;
  };
  const row rows[] = {
      {"", 1, 0, 0, "nothing: miles, no bearing"},
      {"K", 0, 0, 0, "kilometres"},
      {"M", 1, 0, 0, "miles"},
      {"BK", 0, 1, 1, "B then K: the bearing first"},
      {"KB", 0, 1, 0, "K then B: the bearing after the distance"},
      {"BM", 1, 1, 1, "B then M"},
      {"MB", 1, 1, 0, "M then B"},
      {"B", 1, 1, 0, "no unit letter after the B"},
      {"B M K", 0, 1, 1, "a K anywhere is kilometres; it follows the B"},
      {"bk ; lower case", 0, 1, 1, "read in upper case"},
      {"m ; K is for km, B for the bearing", 1, 0, 0, "the comment is not read"},
  };
  for (const row& r : rows) {
    // Starting every output at -1 makes a field the parser never writes fail the check.
    int32_t miles = -1, shown = -1, first = -1;
    map_parse_station_options(r.line, &miles, &shown, &first);
    EXPECT_EQ(miles, r.miles) << r.why;
    EXPECT_EQ(shown, r.shown) << r.why;
    EXPECT_EQ(first, r.first) << r.why;
  }
}

TEST_F(MapStationSettings, SixLinesAndTheTileLines) {
  settings(std::string(five_lines) + "BK\nhttp://127.0.0.1:8080/t/{z}/{x}/{y}.png ; server\n\n2.5\n");
  const map_station_settings s = read();
  EXPECT_EQ(s.options_given, 1);
  EXPECT_EQ(s.distance_miles, 0);
  EXPECT_EQ(s.bearing_shown, 1);
  EXPECT_EQ(s.bearing_first, 1);
  EXPECT_STREQ(s.tiles.url, "http://127.0.0.1:8080/t/{z}/{x}/{y}.png");
  EXPECT_STREQ(s.tiles.mbtiles, "");
  EXPECT_EQ(s.tiles.deadline_ms, 2500u);
  EXPECT_EQ(s.tiles.lines, 3);
}

// A fatal file ends the process, so each case is read in a child with the fatal delay set to 0;
// the child must exit with code 1 and name both the file and the line at fault.
TEST_F(MapStationSettings, UnusableFilesAreFatalNamingTheLine) {
  struct fatal_case {
    std::string text;
    const char* message;
    const char* why;
  };
  // 1030 characters is more than the 1023 that the error messages allow.
  const std::string long_line(1030, 'x');
  // The 1015-character directory passes the line check, but adding "\stations.txt" (13 characters)
  // makes a 1028-character station path.
  const fatal_case cases[] = {
      {"", "line 1 is missing", "an empty file"},
      {"360 480\n12\n100 200\ntiles\n", "line 5 is missing", "four lines"},
      {"360 480\n12\n", "line 3 is missing", "two lines"},
      {"360 480\n12\n100 200\n" + long_line + "\nrx\n", "line 4 is longer than 1023 characters", "an over-long line"},
      {"360 480\n12\n100 200\ntiles\n" + std::string(1015, 'd') + "\n",
       "line 5: the station file's path would be longer than 1023", "a directory that leaves no room"},
      {std::string(five_lines) + "K\n" + long_line + "\n", "line 7 is longer than 1023 characters",
       "an over-long tile line"},
  };
  const std::string name = file();
  for (const fatal_case& c : cases) {
    settings(c.text);
    const child_result r = run_child([name] {
      err_fatal_delay_ms.store(0);
      map_station_settings s;
      map_station_settings_read(name.c_str(), &s);
    });
    EXPECT_TRUE(r.exited) << c.why;
    EXPECT_EQ(r.code, 1) << c.why;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.why << ": " << r.err;
    EXPECT_NE(r.err.find("mapview_b.ini"), std::string::npos) << c.why << ": names the file";
  }
  // With no file at all, reading is still fatal, but with its own message.
  std::filesystem::remove(file());
  const child_result r = run_child([name] {
    err_fatal_delay_ms.store(0);
    map_station_settings s;
    map_station_settings_read(name.c_str(), &s);
  });
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is needed to start"), std::string::npos) << r.err;
}

// For each unit and bearing combination the file is read, changed and written back. The write must
// return 0, leave no ".new" temporary and keep the two tile lines it read, one of them empty.
// Reading it back gives the changed values and keeps the untouched ones.
TEST_F(MapStationSettings, WrittenBackAsSixLinesAndTheTileLinesRead) {
  struct row {
    int32_t miles, shown, first;
    const char* options;  // line 6 as written, up to its comment
  };
  const row rows[] = {{0, 0, 0, "K ;"}, {1, 0, 0, "M ;"}, {0, 1, 1, "BK ;"},
                      {0, 1, 0, "KB ;"}, {1, 1, 1, "BM ;"}, {1, 1, 0, "MB ;"}};
  for (const row& r : rows) {
    settings(std::string(five_lines) + "K\n\narea.mbtiles\n");
    map_station_settings s = read();
    s.zoom = 14;
    s.centre_x = 4000000;
    s.distance_miles = r.miles;
    s.bearing_shown = r.shown;
    s.bearing_first = r.first;
    ASSERT_EQ(map_station_settings_write(file().c_str(), &s), 0);
    EXPECT_FALSE(std::filesystem::exists(file() + ".new"));
    const std::vector<std::string> l = lines();
    ASSERT_EQ(l.size(), 8u) << "six lines and the two tile lines that were read";
    EXPECT_EQ(l[0].rfind("360 480 ;", 0), 0u) << l[0];
    EXPECT_EQ(l[5].rfind(r.options, 0), 0u) << l[5];
    EXPECT_EQ(l[7].rfind("area.mbtiles ;", 0), 0u) << l[7];
    const map_station_settings back = read();
    EXPECT_EQ(back.zoom, 14);
    EXPECT_EQ(back.centre_x, 4000000);
    EXPECT_EQ(back.centre_y, 100000);
    EXPECT_STREQ(back.tile_dir, "tiles/here");
    EXPECT_STREQ(back.station_dir, "rx");
    EXPECT_EQ(back.distance_miles, r.miles) << r.options;
    EXPECT_EQ(back.bearing_shown, r.shown) << r.options;
    EXPECT_EQ(back.bearing_first, r.first) << r.options;
    EXPECT_STREQ(back.tiles.mbtiles, "area.mbtiles");
  }
  map_station_settings s = read();
  // A path in a missing directory makes the write return 1 rather than end the program.
  EXPECT_EQ(map_station_settings_write((dir.path + "/no/such/dir/mapview_b.ini").c_str(), &s), 1);
}

}  // namespace
