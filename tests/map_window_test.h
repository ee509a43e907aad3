// A map viewer's window on an X server of the test's own (one Xvfb for the
// whole test program): found by its title, read back as pixels, saved as a
// PNG under the build's artifacts, and driven with the pointer, buttons and
// keys through XTest.
#pragma once
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/library_leaks.h"
#include "tests/program_run.h"
#include "tests/tile_images.h"
#include "tests/tile_server.h"
#include "tests/x_display.h"
#include "tests/x_window.h"

inline xvfb* map_window_server() { return shared_xvfb(); }

// The map every tile of the loopback server shows: a palette image of
// blocks and diagonals.
inline const tile_images::made_image& map_tile() {
  static const tile_images::made_image m = [] {
    tile_images::image_plan p;
    p.depth = 4;
    p.entries = 16;
    return tile_images::make_image(p);
  }();
  return m;
}

// One run of a viewer in a directory of its own, on our X server, with a
// loopback tile server of its own whose every tile is map_tile().
struct map_viewer_run : program_run {
  std::string name;  // the program; its settings file is name.ini
  tile_server::loopback_server tiles{[](const std::string& request) {
    return request.rfind("GET /tiles/", 0) == 0 ? tile_server::reply_plan{{tile_server::reply_200(map_tile().file)}}
                                                : tile_server::reply_plan{{"HTTP/1.1 404 Not Found\r\n\r\n"}};
  }};
  explicit map_viewer_run(const std::string& program_name)
      : program_run((program_name + "_run_").c_str()), name(program_name) {
    program = std::string(RX_TEST_BIN_DIR) + "/bin/" + name;
    env.push_back("DISPLAY=" + map_window_server()->display);
    env.push_back("SDL_VIDEODRIVER=x11");
    // The window system's libraries keep their state for the process's
    // life: a sanitizer build of the viewer passes over them as the tests do.
    std::ofstream(dir + "/libraries.supp") << __lsan_default_suppressions();
    env.push_back("LSAN_OPTIONS=suppressions=" + dir + "/libraries.supp");
  }
  void settings_file(const std::string& text) { std::ofstream(dir + "/" + name + ".ini") << text; }
  std::string saved() const { return program_run_detail::read_text(dir + "/" + name + ".ini"); }
};

struct map_window_test : ::testing::Test {
  static void SetUpTestSuite() { map_window_server(); }

  const char* program_name = "";  // the viewer: its window's title starts with it
  Display* dpy = nullptr;
  Window win = 0;

  void SetUp() override {
    if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(map_window_server(), nullptr) << "Xvfb did not start";
    dpy = XOpenDisplay(map_window_server()->display.c_str());
    ASSERT_NE(dpy, nullptr);
  }
  void TearDown() override {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }

  // The viewer's window: the top-level window whose title starts with its name.
  bool find_viewer() {
    return wait_until([&] { return (win = x_find_titled(dpy, program_name)) != 0; });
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

