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

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/library_leaks.h"
#include "tests/tile_images.h"
#include "tests/tile_server.h"
#include "tests/x_display.h"
#include "tests/x_window.h"

extern char** environ;

namespace {

xvfb* server = nullptr;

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

// The map every tile of the loopback server shows: a palette image of
// blocks and diagonals.
const tile_images::made_image& map_tile() {
  static const tile_images::made_image m = [] {
    tile_images::image_plan p;
    p.depth = 4;
    p.entries = 16;
    return tile_images::make_image(p);
  }();
  return m;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One run of the viewer in a directory of its own, on our X server.
struct viewer_run : program_run {
  pid_t writer = -1;
  tile_server::loopback_server tiles{[](const std::string& request) {
    return request.rfind("GET /tiles/", 0) == 0 ? tile_server::reply_plan{{tile_server::reply_200(map_tile().file)}}
                                                : tile_server::reply_plan{{"HTTP/1.1 404 Not Found\r\n\r\n"}};
  }};
  viewer_run() : program_run("mapview_a_run_") {
    program = std::string(RX_TEST_BIN_DIR) + "/bin/mapview_a";
    env.push_back("DISPLAY=" + server->display);
    env.push_back("SDL_VIDEODRIVER=x11");
    std::filesystem::create_directories(dir + "/logs");
    // The window system's libraries keep their state for the process's
    // life: a sanitizer build of the viewer passes over them as the tests do.
    std::ofstream(dir + "/libraries.supp") << __lsan_default_suppressions();
    env.push_back("LSAN_OPTIONS=suppressions=" + dir + "/libraries.supp");
  }
  ~viewer_run() {
    if (writer > 0) {
      kill(writer, SIGTERM);
      waitpid(writer, nullptr, 0);
    }
  }
  void settings_file(const std::string& text) { std::ofstream(dir + "/mapview_a.ini") << text; }
  // Nine lines and the tile line naming this run's server.
  void settings_with_tiles(const std::string& nine) {
    settings_file(nine + tile_server::http_url(tiles.port()) + " ; tile server\n");
  }
  std::string saved() const { return program_run_detail::read_text(dir + "/mapview_a.ini"); }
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

struct MapviewRun : ::testing::Test {
  static void SetUpTestSuite() { server = shared_xvfb(); }

  Display* dpy = nullptr;
  Window win = 0;

  void SetUp() override {
    if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(server, nullptr) << "Xvfb did not start";
    dpy = XOpenDisplay(server->display.c_str());
    ASSERT_NE(dpy, nullptr);
  }
  void TearDown() override {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }

  // The viewer's window: the top-level window whose title starts with its name.
  bool find_viewer() {
    return wait_until([&] { return (win = x_find_titled(dpy, "mapview_a")) != 0; });
  }
  std::string title() { return x_title_of(dpy, win); }
  bool title_has(const std::string& part, bool has = true) {
    return wait_until([&] { return (title().find(part) != std::string::npos) == has; });
  }
  int zoom() {
    const std::string t = title();
    const size_t p = t.find("zoom ");
    return p == std::string::npos ? -1 : std::atoi(t.c_str() + p + 5);
  }

  struct geometry {
    int x, y, w, h;
  };
  geometry where() {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, win, &a);
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy, win, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
    return {rx, ry, a.width, a.height};
  }
  std::vector<uint32_t> shot() {
    const geometry g = where();
    return x_pixels(dpy, win, 0, 0, g.w, g.h);
  }
  int count(uint32_t colour) {
    int n = 0;
    for (uint32_t p : shot()) n += p == colour;
    return n;
  }
  bool shows(uint32_t colour, int at_least) {
    return wait_until([&] { return count(colour) >= at_least; });
  }
  bool lacks(uint32_t colour) {
    return wait_until([&] { return count(colour) == 0; });
  }
  void save_shot(const char* name) {
    const geometry g = where();
    const std::string dir = std::string(RX_TEST_BIN_DIR) + "/artifacts";
    mkdir(dir.c_str(), 0755);
    EXPECT_TRUE(write_png(dir + "/" + name, g.w, g.h, shot()));
  }

  void pointer_to(int x, int y) {
    const geometry g = where();
    XTestFakeMotionEvent(dpy, -1, g.x + x, g.y + y, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void button(unsigned b, bool press) {
    XTestFakeButtonEvent(dpy, b, press ? True : False, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  void double_click(unsigned b) {
    for (int i = 0; i < 2; i++) {
      XTestFakeButtonEvent(dpy, b, True, CurrentTime);
      XTestFakeButtonEvent(dpy, b, False, CurrentTime);
    }
    XSync(dpy, False);
  }
  void window_key(KeySym sym) {
    XSetInputFocus(dpy, win, RevertToPointerRoot, CurrentTime);
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), True, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), False, CurrentTime);
    XSync(dpy, False);
  }
  void close_button() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = win;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, win, False, NoEventMask, &e);
    XSync(dpy, False);
  }
  // Stacking order among the root's children: the position of our window,
  // 0 being the lowest.
  int stack_position() {
    const std::vector<Window> all = x_top_levels(dpy);
    for (size_t i = 0; i < all.size(); i++)
      if (all[i] == win) return static_cast<int>(i);
    return -1;
  }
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
