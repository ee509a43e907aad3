// mapview_a on an X server of the test's own: it opens its window, follows
// a station that the position-log writer moves, every key acts (typed into
// its terminal, Esc also into the window), the mouse drags and zooms, and
// Esc or the close button save the settings and end it with code 0. Settings
// files of nine, seven and five lines behave as their layout says, and a
// drive recorded as NMEA and converted by poslog shows where it was. The
// map's tiles come from a loopback tile server of each run, named by the
// settings file's tile line. Screenshots go to the build's artifacts.
#include <gtest/gtest.h>

#include "tests/program_run.h"


#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/library_leaks.h"
#include "tests/tile_images.h"
#include "tests/tile_server.h"
#include "tests/map_window_test.h"

extern char** environ;

namespace {

const char* const nine_lines =
    "40 30 ; top left\n"
    "360 480 ; height width\n"
    "15 ; font\n"
    "3 ; zoom\n"
    "1024 1024 ; centre\n"
    "tiles ; tile directory\n"
    "logs ; position log directory\n"
    "km/h ; speed unit\n"
    "all ; history\n";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One run of the viewer in a directory of its own, on our X server.
struct viewer_run : map_viewer_run {
  pid_t writer = -1;
  viewer_run() : map_viewer_run("mapview_a") { std::filesystem::create_directories(dir + "/logs"); }
  ~viewer_run() {
    if (writer > 0) {
      kill(writer, SIGTERM);
      waitpid(writer, nullptr, 0);
    }
  }
  // Nine lines and the tile line naming this run's server.
  void settings_with_tiles(const std::string& nine) {
    settings_file(nine + tile_server::http_url(tiles.port()) + " ; tile server\n");
  }
  std::string log_dir() const { return dir + "/logs"; }
  // The position-log writer, running until the run ends.
  void start_writer(std::vector<std::string> options) {
    const std::string path = std::string(RX_TEST_BIN_DIR) + "/bin/poslog_writer";
    options.insert(options.begin(), {path, "--dir", log_dir()});
    std::vector<char*> argv;
    for (std::string& a : options) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&writer, path.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  }
};

struct MapviewRun : map_window_test {
  MapviewRun() { program_name = "mapview_a"; }
};

constexpr uint32_t yellow = 0xFFFF00, station_red = 0xFF4444, frame = 0x444444, panel = 0x333333;
// A colour of the map tile's palette that its pattern uses widely.
const uint32_t map_colour = tile_images::palette_colour(3);

TEST_F(MapviewRun, FollowsAMovingStationAndEveryKeyActs) {
  viewer_run run;
  run.settings_with_tiles(nine_lines);
  run.start_writer({"--new", "--stations", "1", "--interval", "250", "--speeds", "kmh", "--kmh", "60"});
  run.start({}, true);
  ASSERT_TRUE(find_viewer()) << run.output();
  EXPECT_EQ(where().w, 480);
  EXPECT_EQ(where().h, 360);
  ASSERT_TRUE(title_has("1 stations")) << title();

  run.type("z");
  ASSERT_TRUE(title_has(" follow")) << title();
  EXPECT_GE(zoom(), 14) << title();
  ASSERT_TRUE(shows(yellow, 20)) << "the station's arrow";
  ASSERT_TRUE(shows(station_red, 5)) << "its label";
  ASSERT_TRUE(shows(map_colour, 2000)) << "the map under them";
  save_shot("mapview_a.png");
  EXPECT_GT(run.tiles.connections(), 0);
  // It moves on; the view keeps it in sight.
  const std::string before = title();
  ASSERT_TRUE(wait_until([&] { return title() != before && title().find(" follow") != std::string::npos; }));
  EXPECT_TRUE(shows(yellow, 20));

  struct typed {
    const char* keys;
    const char* part;
    bool present;
  };
  const typed steps[] = {
      {"l", "| latest only |", true},   {"m", "| last 2 |", true},       {"a", "| whole tracks |", true},
      {"]", "| 52 weeks |", true},      {"[", "| all |", true},          {"f", "[log not read]", true},
      {"f", "[log not read]", false},   {"i", "| 1000: ", true},         {"g", "| 1000: ", false},
      {"n", "| 1000: ", true},          {"p", "| 1000: ", true},         {"g", "reports", true},
      {"+", " follow", true},           {"-", " follow", true},          {"\x1b[A", " follow", false},
      {"z", " follow", true},           {"\x1b[1;5C", " follow", false}, {"Z", " follow", true},
      {"\x1b[B\x1b[D\x1b[C\x1b[1;5A\x1b[1;5B\x1b[1;5D", " follow", false}, {"z", " follow", true},
  };
  for (const typed& s : steps) {
    run.type(s.keys);
    EXPECT_TRUE(title_has(s.part, s.present)) << s.keys << ": " << title();
  }
  // Zoom steps with follow mode off: a reload would fit the view again.
  run.type("\x1b[A");
  ASSERT_TRUE(title_has(" follow", false));
  const int z = zoom();
  ASSERT_GT(z, 0);
  run.type("-");
  EXPECT_TRUE(wait_until([&] { return zoom() == z - 1; })) << title();
  run.type("=");
  EXPECT_TRUE(wait_until([&] { return zoom() == z; })) << title();
  run.type("z");
  ASSERT_TRUE(title_has(" follow"));

  // Label lines, overlay modes, help, grid, speed unit: as the picture shows them.
  run.type("\x1bOP");
  EXPECT_TRUE(lacks(station_red)) << "F1: the station line goes";
  run.type("\x1bOP");
  EXPECT_TRUE(shows(station_red, 5)) << "and comes back";
  for (const char* f : {"\x1bOQ", "\x1bOR", "\x1bOS", "\x1b[15~", "s"}) {
    run.type(f);
    EXPECT_TRUE(shows(frame, 20)) << "the label stays";
  }
  run.type(" ");
  EXPECT_TRUE(lacks(frame)) << "markers only";
  run.type(" ");
  EXPECT_TRUE(lacks(yellow)) << "nothing";
  run.type(" ");
  EXPECT_TRUE(shows(yellow, 20)) << "labels again";
  run.type("?");
  EXPECT_TRUE(shows(panel, 20000)) << "the help panel";
  save_shot("mapview_a_help.png");
  run.type("/");
  EXPECT_TRUE(lacks(panel));
  const int black = count(0x000000);
  run.type("t");
  EXPECT_TRUE(wait_until([&] { return count(0x000000) > black + 200; })) << "the tile grid";
  save_shot("mapview_a_grid.png");

  // B: behind another window and in front again.
  Window other = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 50, 50, 0, 0, 0xFFFFFF);
  XMapRaised(dpy, other);
  XRaiseWindow(dpy, win);
  XSync(dpy, False);
  ASSERT_GT(stack_position(), 0);
  run.type("b");
  EXPECT_TRUE(wait_until([&] { return stack_position() == 0; })) << "sent to the back";
  run.type("b");
  EXPECT_TRUE(wait_until([&] { return stack_position() > 0; })) << "in front again";
  XDestroyWindow(dpy, other);
  XSync(dpy, False);

  // The mouse: a drag ends follow mode, double-clicks zoom.
  pointer_to(200, 150);
  button(1, true);
  pointer_to(230, 170);
  pointer_to(260, 190);
  button(1, false);
  EXPECT_TRUE(title_has(" follow", false)) << title();
  const int dragged = zoom();
  ASSERT_GT(dragged, 0);
  pointer_to(240, 180);
  double_click(3);
  EXPECT_TRUE(wait_until([&] { return zoom() == dragged - 1; })) << title();
  double_click(1);
  EXPECT_TRUE(wait_until([&] { return zoom() == dragged; })) << title();

  window_key(XK_Escape);
  EXPECT_TRUE(run.wait_end(20000)) << "Esc in the window ends it";
  EXPECT_EQ(run.exit_code(), 0) << run.output();
  const std::vector<std::string> saved = lines_of(run.saved());
  ASSERT_EQ(saved.size(), 10u) << "the tile line is written back: " << run.saved();
  EXPECT_EQ(saved[9].rfind(tile_server::http_url(run.tiles.port()) + " ", 0), 0u) << saved[9];
  EXPECT_EQ(saved[1].rfind("360 480 ", 0), 0u) << saved[1];
  EXPECT_EQ(std::atoi(saved[3].c_str()), dragged) << "the zoom as it was at the end";
  EXPECT_EQ(saved[7].rfind("mph ", 0), 0u) << "S switched the unit: " << saved[7];
  EXPECT_EQ(saved[8].rfind("all ", 0), 0u) << saved[8];
  EXPECT_NE(run.output().find("Position log:"), std::string::npos);
}

TEST_F(MapviewRun, TheCloseButtonSavesAndEnds) {
  viewer_run run;
  run.settings_file("10 10\n300 400\n15\n2\n512 512\ntiles\nlogs\n");
  run.start({}, true);
  ASSERT_TRUE(find_viewer()) << run.output();
  EXPECT_TRUE(title_has("| all |")) << "seven lines: every record";
  close_button();
  EXPECT_TRUE(run.wait_end(20000));
  EXPECT_EQ(run.exit_code(), 0) << run.output();
  const std::vector<std::string> saved = lines_of(run.saved());
  ASSERT_EQ(saved.size(), 9u) << run.saved();
  EXPECT_EQ(saved[7].rfind("mph ", 0), 0u) << "miles per hour from the start";
  EXPECT_EQ(saved[8].rfind("all ", 0), 0u);
}

TEST_F(MapviewRun, OlderLayoutOpensAtTheCorner) {
  viewer_run run;
  run.settings_file("300 400 ; window [layout 1]\n2\n512 512\ntiles\nlogs\n");
  run.start({}, true);
  ASSERT_TRUE(find_viewer()) << run.output();
  EXPECT_EQ(where().x, 0);
  EXPECT_EQ(where().y, 0);
  EXPECT_EQ(where().w, 400);
  run.type("\x1b");
  EXPECT_TRUE(run.wait_end(20000)) << "Esc in the terminal ends it";
  EXPECT_EQ(run.exit_code(), 0);
  EXPECT_EQ(lines_of(run.saved()).size(), 9u) << "written back in the nine-line layout";
}

TEST_F(MapviewRun, FiveLinesWithoutTheMarkerAreFatal) {
  viewer_run run;
  run.settings_file("300 400\n2\n512 512\ntiles\nlogs\n");
  EXPECT_EQ(run.run_to_end({}, 20000), 1);
  EXPECT_NE(run.output().find("line 6 is missing"), std::string::npos) << run.output();
}

TEST_F(MapviewRun, AWindowTooLowIsRaisedTo100) {
  viewer_run run;
  run.settings_with_tiles("0 0\n50 300\n15\n2\n512 512\ntiles\nlogs\nkm/h\nall\n");
  run.start({}, true);
  ASSERT_TRUE(find_viewer()) << run.output();
  EXPECT_EQ(where().h, 100);
  EXPECT_NE(run.output().find("line 2: height 50 is outside 100..4000, 100 used"), std::string::npos)
      << run.output();
  run.type("\x1b");
  EXPECT_TRUE(run.wait_end(20000));
  EXPECT_EQ(lines_of(run.saved())[1].rfind("100 300 ", 0), 0u) << run.saved();
}

// World pixel of a position by the projection's formula, in doubles.
double world_x(double lon, int zoom) { return (lon + 180.0) / 360.0 * 256.0 * std::ldexp(1.0, zoom); }
double world_y(double lat, int zoom) {
  const double phi = lat * M_PI / 180.0;
  return (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / M_PI) / 2.0 * 256.0 * std::ldexp(1.0, zoom);
}

TEST_F(MapviewRun, ARecordedDriveShowsWhereItWas) {
  viewer_run run;
  std::string out;
  {
    const std::string tool = std::string(RX_TEST_BIN_DIR) + "/bin/poslog";
    const std::string nmea = std::string(RX_TEST_SRC_DIR) + "/tests/fixtures/nmea/drive.nmea";
    std::vector<std::string> args = {tool, "--dir", run.log_dir(), "--id", "car1", nmea};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(WEXITSTATUS(status), 0);
  }
  // The last fix, standing: centre the window of 480 x 360 on it at zoom 17.
  const std::vector<std::string> log = lines_of(program_run_detail::read_text(run.log_dir() + "/positions.log"));
  ASSERT_EQ(log.size(), 18u);
  double lat = 0, lon = 0;
  char date[32], time[32], id[32];
  ASSERT_EQ(std::sscanf(log.back().c_str(), "%31s %31s %31s %lf %lf", date, time, id, &lat, &lon), 5);
  const long cx = std::lround(std::floor(world_x(lon, 17))), cy = std::lround(std::floor(world_y(lat, 17)));
  run.settings_with_tiles("0 0\n360 480\n15\n17\n" + std::to_string(cy) + " " + std::to_string(cx) +
                          "\ntiles\nlogs\nkm/h\nall\n");
  run.start({}, true);
  ASSERT_TRUE(find_viewer()) << run.output();
  ASSERT_TRUE(title_has("18 reports")) << title();
  ASSERT_TRUE(shows(yellow, 9));
  save_shot("mapview_a_drive.png");
  const std::vector<uint32_t> px = shot();
  auto at = [&](int x, int y) { return px[static_cast<size_t>(y) * 480 + x]; };
  EXPECT_EQ(at(240, 180), yellow) << "the last fix at the window's centre";
  EXPECT_EQ(at(240 + 3, 180), 0u) << "its ring";
  EXPECT_NE(at(240 + 6, 180), yellow);
  EXPECT_NE(at(240 - 6, 180), yellow);
  run.type("\x1b");
  EXPECT_TRUE(run.wait_end(20000));
  EXPECT_EQ(run.exit_code(), 0);
}

}  // namespace
