// Settings file of the first map viewer: the nine- and seven-line layouts,
// the older five-line layout, values brought into range with a note naming
// their line, fatal files (missing lines, over-long lines, a position log
// path that does not fit), the history line, the optional tile lines, and
// writing back through a renamed temporary file.
#include <sys/stat.h>

#include "mapview/map_settings.h"
#include "mapview/tile_fetch.h"
#include "runtime/err.h"
#include "tests/child_process.h"
#include "tests/map_test.h"

namespace {

struct MapSettings : ::testing::Test {
  map_test_dir dir;
  std::string file() const { return dir.path + "/settings.ini"; }
  void settings(const std::string& text) const { std::ofstream(file()) << text; }
  map_settings read() {
    map_settings s;
    map_settings_read(file().c_str(), &s);
    return s;
  }
  // Reads in a child process: (exit code, what it wrote on standard error).
  child_result read_in_child() {
    // A fatal file ends the process with code 1, so reading runs in a child; with no fatal delay
    // the child exits at once.
    const std::string name = file();
    return run_child([name] {
      err_fatal_delay_ms.store(0);
      map_settings s;
      map_settings_read(name.c_str(), &s);
    });
  }
};

const char* const nine_lines =
    "10 20 ; window top and left\n"
    "480 640 ; window height and width\n"
    "17 ; font\n"
    "12\n"
    "100000 200000 ; centre\n"
    "  tiles/here  ; tile directory\n"
    " logs ; position log directory\n"
    "km/h ; speed unit\n"
    "2.5 hours ; history window: min, hours, days, weeks or all\n";

TEST_F(MapSettings, NineLines) {
  settings(nine_lines);
  const map_settings s = read();
  EXPECT_EQ(s.top, 10);
  EXPECT_EQ(s.left, 20);
  EXPECT_EQ(s.height, 480);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.font_height, 17);
  EXPECT_EQ(s.zoom, 12);
  EXPECT_EQ(s.centre_y, 100000);
  EXPECT_EQ(s.centre_x, 200000);
  EXPECT_STREQ(s.tile_dir, "tiles/here");
  EXPECT_STREQ(s.log_dir, "logs");
  // The log path is the directory, a backslash and positions.log.
  EXPECT_STREQ(s.log_path, "logs\\positions.log");
  EXPECT_EQ(s.speed_mph, 0);
  // 2.5 hours are 150 minutes.
  EXPECT_EQ(s.history_minutes, 150);
  EXPECT_EQ(s.older_layout, 0);
}

// The seven-line file through the viewer's own reading: miles per hour and
// every record, as the start values have them.
TEST_F(MapSettings, SevenLinesKeepTheStartValues) {
  const std::string seven = "0 0\n400 500\n15\n3\n1000 1000\ntiles\n\n";
  std::ofstream(dir.path + "/mapview_a.ini") << seven;
  map_test_reset(dir.path);
  // Set before reading, so the test sees that a seven-line file leaves it as it was.
  map_view.speed_mph.store(1);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // map_read_settings finds mapview_a.ini in the working directory, so the test moves into dir and
  // back.
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  map_read_settings();
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(map_view.speed_mph.load(), 1);
  EXPECT_EQ(map_view.history_minutes.load(), map_history_all);
  EXPECT_EQ(map_view.zoom.load(), 3);
  EXPECT_EQ(map_view.surface.width.load(), 500);
  EXPECT_STREQ(map_view.log_path, "positions.log") << "an empty directory is the working directory";
}

TEST_F(MapSettings, OlderLayoutByItsMarker) {
  // The marker in the first line's note selects the five-line layout: size, zoom, centre, tiles,
  // logs.
  settings("480 640 ; window size [layout 1]\n5\n100 200\ntiles ; t\nlogs\\ ; l\n");
  const map_settings s = read();
  EXPECT_EQ(s.older_layout, 1);
  EXPECT_EQ(s.top, 0);
  EXPECT_EQ(s.left, 0);
  EXPECT_EQ(s.height, 480);
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.font_height, 15);
  EXPECT_EQ(s.zoom, 5);
  EXPECT_EQ(s.centre_y, 100);
  EXPECT_EQ(s.centre_x, 200);
  EXPECT_STREQ(s.tile_dir, "tiles");
  EXPECT_STREQ(s.log_path, "logs\\positions.log") << "no second separator";
  // Fields that layout lacks: top and left 0, font 15, speed -1, history 0.
  EXPECT_EQ(s.speed_mph, -1);
  EXPECT_EQ(s.history_minutes, 0);
}

struct fatal_case {
  std::string text;
  const char* message;
  const char* why;
};

TEST_F(MapSettings, UnusableFilesAreFatalNamingTheLine) {
  // 1030 characters exceed the 1023 allowed.
  const std::string long_line(1030, 'x');
  // 1015 + 1 for the backslash + 13 for positions.log = 1029, over 1023.
  const std::string long_dir(1015, 'd');
  const fatal_case cases[] = {
      {"480 640\n5\n100 200\ntiles\nlogs\n", "line 6 is missing", "five lines without the older layout's marker"},
      {"480 640 ; [layout 1]\n5\n100 200\ntiles\n", "line 5 is missing", "the older layout ends early"},
      {"0 0\n480 640\n15\n3\n0 0\n" + long_line + "\nlogs\n", "line 6 is longer than 1023 characters",
       "an over-long line"},
      {"0 0\n480 640\n15\n3\n0 0\ntiles\n" + long_dir + "\n",
       "line 7: the position log's path would be longer than 1023", "a directory that leaves no room"},
      {"0 0\n480 640\n15\n3\n0 0\ntiles\nlogs\nmph\n" + long_line + "\n", "line 9 is longer than 1023 characters",
       "an over-long optional line"},
  };
  for (const fatal_case& c : cases) {
    settings(c.text);
    const child_result r = read_in_child();
    EXPECT_TRUE(r.exited) << c.why;
    EXPECT_EQ(r.code, 1) << c.why;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.why << ": " << r.err;
  }
  // With no file at all the read is fatal too.
  std::filesystem::remove(file());
  const child_result r = read_in_child();
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("is needed to start"), std::string::npos) << r.err;
}

TEST_F(MapSettings, ValuesOutsideTheirRangeAreBroughtIn) {
  struct range_case {
    const char* text;
    int32_t height, width, font, zoom, cy, cx;
    const char* note;
  };
  // The centre's bounds follow the zoom: with a world of 256 x 2^zoom pixels they run from minus
  // one world to just under two, -1024..2047 at zoom 2 and -67108864..134217727 at zoom 18. A word
  // that is no number keeps 480 and 640.
  const range_case cases[] = {
      {"0 0\n50 5000\n15\n3\n0 0\nt\nl\n", 100, 4000, 15, 3, 0, 0, "line 2: height 50 is outside 100..4000, 100 used"},
      {"0 0\n480 640\n2\n3\n0 0\nt\nl\n", 480, 640, 6, 3, 0, 0, "line 3: font height 2 is outside 6..48, 6 used"},
      {"0 0\n480 640\n99\n3\n0 0\nt\nl\n", 480, 640, 48, 3, 0, 0, "line 3: font height 99 is outside 6..48, 48 used"},
      {"0 0\n480 640\n15\n25\n0 0\nt\nl\n", 480, 640, 15, 18, 0, 0, "line 4: zoom 25 is outside 0..18, 18 used"},
      {"0 0\n480 640\n15\n-1\n0 0\nt\nl\n", 480, 640, 15, 0, 0, 0, "line 4: zoom -1 is outside 0..18, 0 used"},
      {"0 0\n480 640\n15\n2\n-5000 99999\nt\nl\n", 480, 640, 15, 2, -1024, 2047,
       "line 5: centre -5000 99999 is outside -1024..2047, -1024 2047 used"},
      {"0 0\n480 640\n15\n18\n2147483647 -2147483648\nt\nl\n", 480, 640, 15, 18, 134217727, -67108864,
       "line 5: centre 2147483647 -2147483648 is outside -67108864..134217727"},
      {"0 0\nbig wide\n15\n3\n0 0\nt\nl\n", 480, 640, 15, 3, 0, 0, "line 2: no number where one is expected, 480 used"},
  };
  for (const range_case& c : cases) {
    settings(c.text);
    // Each note goes to standard output, captured and searched.
    testing::internal::CaptureStdout();
    const map_settings s = read();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.height, c.height) << c.note;
    EXPECT_EQ(s.width, c.width) << c.note;
    EXPECT_EQ(s.font_height, c.font) << c.note;
    EXPECT_EQ(s.zoom, c.zoom) << c.note;
    EXPECT_EQ(s.centre_y, c.cy) << c.note;
    EXPECT_EQ(s.centre_x, c.cx) << c.note;
    EXPECT_NE(out.find(c.note), std::string::npos) << out;
  }
}

TEST_F(MapSettings, HistoryLine) {
  struct history_case {
    const char* line;
    int32_t minutes;
  };
  // A unit is a word after the number, in any case; a unit inside the note does not count. No
  // unit, zero, a negative, under a minute or above 52 weeks gives all; 2.555 hours are 153.3
  // minutes, read as 153.
  const history_case cases[] = {
      {"2.5 hours", 150},
      {"2.5 HOURS ; history window", 150},
      {"0 hours", map_history_all},
      {"90 min", 90},
      {"3 days", 4320},
      {"2 weeks", 20160},
      {"52 weeks", 524160},
      {"53 weeks", map_history_all},
      {"all", map_history_all},
      {"10 ; min, hours, days, weeks or all", map_history_all},
      {"45 ; hours", map_history_all},
      {"1.5", map_history_all},
      {"-2 hours", map_history_all},
      {"0.01 min", map_history_all},
      {"2.555 hours", 153},
      {"21474836.47 weeks", map_history_all},
      {"  7 Days", 10080},
  };
  for (const history_case& c : cases) EXPECT_EQ(map_parse_history_line(c.line), c.minutes) << c.line;
}

TEST_F(MapSettings, HistoryAsText) {
  struct text_case {
    int32_t minutes;
    const char* text;
  };
  // Below 120 minutes the text is minutes, then hours with up to two decimals (2879 / 60 = 47.983,
  // shown 47.98), days from 2880, weeks from 40320, and all above 524160.
  const text_case cases[] = {
      {0, "0 min"},          {45, "45 min"},       {119, "119 min"},      {120, "2 hours"},
      {135, "2.25 hours"},   {150, "2.5 hours"},   {2879, "47.98 hours"}, {2880, "2 days"},
      {40319, "27 days"},    {40320, "4 weeks"},   {524160, "52 weeks"},  {524161, "all"},
      {map_history_all, "all"},
  };
  for (const text_case& c : cases) {
    char text[32];
    map_format_history(c.minutes, text);
    EXPECT_STREQ(text, c.text) << c.minutes;
  }
  // Every step of the window reads back as itself.
  for (int32_t h = 1; h <= map_history_top; h = map_history_step_longer(h)) {
    char text[32];
    map_format_history(h, text);
    EXPECT_EQ(map_parse_history_line(text), h) << text;
  }
}

TEST_F(MapSettings, WrittenBackInOneStep) {
  settings(nine_lines);
  map_settings s = read();
  // Changed fields; the others must come back as read.
  s.zoom = 14;
  s.centre_x = 4000000;
  s.speed_mph = 1;
  s.history_minutes = 2880;
  struct stat before{};
  ASSERT_EQ(stat(file().c_str(), &before), 0);
  ASSERT_EQ(map_settings_write(file().c_str(), &s), 0);
  struct stat after{};
  ASSERT_EQ(stat(file().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file renamed over the old one";
  EXPECT_FALSE(std::filesystem::exists(file() + ".new"));
  const map_settings back = read();
  EXPECT_EQ(back.top, 10);
  EXPECT_EQ(back.left, 20);
  EXPECT_EQ(back.zoom, 14);
  EXPECT_EQ(back.centre_x, 4000000);
  EXPECT_EQ(back.centre_y, 100000);
  EXPECT_EQ(back.font_height, 17);
  EXPECT_STREQ(back.tile_dir, "tiles/here");
  EXPECT_STREQ(back.log_dir, "logs");
  EXPECT_EQ(back.speed_mph, 1);
  EXPECT_EQ(back.history_minutes, 2880);
  std::ifstream in(file());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) lines++;
  EXPECT_EQ(lines, 9);
  // A path whose directory does not exist gives 1.
  EXPECT_EQ(map_settings_write((dir.path + "/no/such/dir/settings.ini").c_str(), &s), 1);
}

// Lines 10-12: tile server, MBTiles file, fetch deadline. Empty or missing
// lines keep their defaults; exactly the lines read come back, the empty
// ones empty, so a default changed later still applies to them.
TEST_F(MapSettings, TileLines) {
  struct tile_case {
    const char* name;
    std::string tail;  // after line 9
    const char* url;
    const char* mbtiles;
    uint32_t deadline_ms;
    int lines;           // lines the file has, and gets back
  };
  const tile_case cases[] = {
      {"none", "", "", "", map_fetch_deadline_default_ms, 9},
      {"URL alone", "http://127.0.0.1:8080/t/{z}/{x}/{y}.png ; server\n", "http://127.0.0.1:8080/t/{z}/{x}/{y}.png",
       "", map_fetch_deadline_default_ms, 10},
      {"all three", "https://tiles.example/{z}/{x}/{y}.png\n  area.mbtiles  \n2.5\n",
       "https://tiles.example/{z}/{x}/{y}.png", "area.mbtiles", 2500, 12},
      {"empty lines keep the defaults", "\n ; none\n\n", "", "", map_fetch_deadline_default_ms, 12},
      {"a deadline below its bound", "\n\n0.01\n", "", "", map_deadline_min_ms, 12},
      {"a deadline above its bound", "\n\n9999\n", "", "", map_deadline_max_ms, 12},
      {"a deadline that is no number", "\n\nsoon\n", "", "", map_fetch_deadline_default_ms, 12},
  };
  for (const tile_case& c : cases) {
    SCOPED_TRACE(c.name);
    settings(std::string(nine_lines) + c.tail);
    map_settings s = read();
    EXPECT_STREQ(s.tiles.url, c.url);
    EXPECT_STREQ(s.tiles.mbtiles, c.mbtiles);
    EXPECT_EQ(s.tiles.deadline_ms, c.deadline_ms);
    // tiles.lines counts the optional lines read, so it is c.lines - 9.
    EXPECT_EQ(s.tiles.lines, c.lines - 9);
    ASSERT_EQ(map_settings_write(file().c_str(), &s), 0);
    std::ifstream in(file());
    int lines = 0;
    for (std::string line; std::getline(in, line);) lines++;
    EXPECT_EQ(lines, c.lines);
    const map_settings back = read();
    EXPECT_STREQ(back.tiles.url, c.url);
    EXPECT_STREQ(back.tiles.mbtiles, c.mbtiles);
    EXPECT_EQ(back.tiles.deadline_ms, c.deadline_ms);
    // deadline_given must survive the write, so an empty or missing deadline line is not written
    // out as a number.
    EXPECT_EQ(back.tiles.deadline_given, s.tiles.deadline_given);
  }
}

}  // namespace
