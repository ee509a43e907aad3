// The window surface on a real X server (an Xvfb of the test's own): the
// window's place and size, pixels as the screen shows them (saved as a PNG
// under the build's artifacts), keys typed into the console queue, clicks in
// the mouse ring, resizes from the owner and from outside, the close request,
// the icon and title, a minimised window, and a resize while another thread
// draws text. Without a display a window fails cleanly. The key table of the
// window is checked without any display.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <SDL2/SDL.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/con.h"
#include "runtime/draw.h"
#include "runtime/mouse.h"
#include "runtime/win.h"
#include "tests/library_leaks.h"
#include "tests/x_display.h"
#include "tests/x_window.h"
namespace {

// ---------------------------------------------------------------------------
// Keys by the table (no display needed)

TEST(window_keys, codes_of_key_downs) {
  struct key_case {
    int32_t scan;
    uint32_t state;
    int32_t code;
  };
  const key_case cases[] = {
      {72, 0, 328},  {72, con_shift, 328},      {72, con_left_ctrl, 397},  {72, con_left_alt, 328},
      {80, 0, 336},  {80, con_left_ctrl, 401},  {75, con_left_ctrl, 371},  {77, con_left_ctrl, 372},
      {71, con_left_ctrl, 375}, {73, con_left_ctrl, 388}, {79, con_left_ctrl, 373}, {81, con_left_ctrl, 374},
      {82, 0, 338},  {82, con_left_ctrl, 402},  {83, con_left_ctrl, 403},  {59, 0, 315},
      {59, con_shift, 340}, {59, con_left_ctrl, 350}, {68, con_shift, 349}, {87, 0, 389},
      {87, con_shift, 391}, {88, con_left_ctrl, 394},
      {1, 0, 27},    {28, 0, 13},               {14, 0, 8},                {15, 0, 9},
      {15, con_shift, 271},                     {30, con_left_ctrl, 1},    {44, con_left_ctrl | con_shift, 26},
      {3, con_left_ctrl, 0},                    {12, con_left_ctrl, 398},
      {30, 0, -1},   {30, con_shift, -1},       {30, con_left_alt, -1},    {57, 0, -1},
  };
  for (const key_case& c : cases) EXPECT_EQ(win_key_code(c.scan, c.state), c.code) << c.scan << " " << c.state;
}

// ---------------------------------------------------------------------------
// No display

// Runs in a child process of its own, where no window system was started yet.
[[noreturn]] void open_without_display() {
  // Both display variables are cleared so that SDL finds neither an X nor a Wayland display. These
  // changes are made only in the death-test child, so the parent's environment is untouched.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // Counts the checks that failed across all three driver passes. The exit code is this count, so
  // EXPECT_EXIT sees 0 only when every check held.
  int bad = 0;
  // Three passes: the dummy driver, the offscreen driver, and, for the null entry, no driver named
  // at all because SDL_VIDEODRIVER is cleared.
  const char* const drivers[] = {"dummy", "offscreen", nullptr};
  for (const char* driver : drivers) {
    if (driver != nullptr)
      setenv("SDL_VIDEODRIVER", driver, 1);
    else
      unsetenv("SDL_VIDEODRIVER");
    // A fresh record on each pass, so state left by the previous failed open cannot hide this
    // one's result.
    auto s = std::make_unique<win_surface>();
    s->x = 10;
    s->y = 20;
    s->width = 300;
    s->height = 200;
    const int32_t r = win_open(s.get());
    // A failed open must return 1, give the no-display reason and the failed thread state, leave
    // the caller's position and size as set, and create no draw buffer.
    bad += r != 1 || s->fail_reason.load() != win_fail_no_display || s->thread_state.load() != win_failed ||
           s->x.load() != 10 || s->width.load() != 300 || s->draw != nullptr;
    // On a record whose open failed, setting the title is refused with 1, while closing still
    // returns 0.
    bad += win_set_title(s.get(), "x") != 1;
    bad += win_close(s.get()) != 0;
  }
  // _Exit ends the child at once, without destructors or atexit handlers, and hands back the count
  // of failed checks.
  std::_Exit(bad);
}

TEST(window_no_display, open_fails_with_its_reason) {
  // The threadsafe style re-runs the test binary for the child, so the child starts with no SDL or
  // X state from the parent, as the function above requires.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(open_without_display(), ::testing::ExitedWithCode(0), "");
}

// One Xvfb for every window test in the process. It is set by SetUpTestSuite the first time the
// suite runs and is kept afterwards.
xvfb* server = nullptr;

// ---------------------------------------------------------------------------

struct window : ::testing::Test {
  static void SetUpTestSuite() {
    // Guards against a second start when the suite is set up again.
    if (server != nullptr) return;
    server = shared_xvfb();
    // Without a server the environment is left alone. SetUp then skips or fails each test.
    if (server == nullptr) return;
    setenv("DISPLAY", server->display.c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    // Forces SDL's X11 backend so that win_open uses the test's Xvfb and not another driver.
    setenv("SDL_VIDEODRIVER", "x11", 1);
  }

  // The test's own connection to the Xvfb, apart from the window code's. It is used to find,
  // inspect, move and type into the window from outside.
  Display* dpy = nullptr;
  std::unique_ptr<win_surface> s = std::make_unique<win_surface>();
  // The X id of the window under test, filled in by open once a top-level window with the asked
  // title appears.
  Window xwin = 0;

  void SetUp() override {
    if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(server, nullptr) << "Xvfb did not start";
    dpy = XOpenDisplay(server->display.c_str());
    ASSERT_NE(dpy, nullptr);
    // Drains the console key queue so that keys left by an earlier test do not show up in this
    // one.
    while (con_read_key(nullptr) != -1) {
    }
  }
  void TearDown() override {
    // Also runs after a test has closed the record itself, and after a test that never opened it.
    win_close(s.get());
    if (dpy != nullptr) XCloseDisplay(dpy);
  }

  // Walks the top-level windows and compares WM_NAME exactly. The fetched name is freed whether or
  // not it matches, and 0 means no window has the title.
  Window find_window(const char* title) {
    for (Window w : x_top_levels(dpy)) {
      char* name = nullptr;
      const bool same = XFetchName(dpy, w, &name) != 0 && name != nullptr && std::strcmp(name, title) == 0;
      if (name != nullptr) XFree(name);
      if (same) return w;
    }
    return 0;
  }

  // The geometry is stored in the record before win_open because win_open takes it from there.
  // Every window opened here is double-buffered and carries key tag 77, which the keys test
  // checks.
  void open(int32_t x, int32_t y, int32_t w, int32_t h, const char* title) {
    s->x = x;
    s->y = y;
    s->width = w;
    s->height = h;
    s->double_buffered = 1;
    s->key_tag = 77;
    ASSERT_EQ(win_open(s.get()), 0) << "failure " << s->fail_reason.load();
    ASSERT_EQ(win_set_title(s.get(), title), 0);
    // The window appears asynchronously, so this polls until a top-level with the title exists and
    // keeps its id in xwin.
    ASSERT_TRUE(wait_until([&] { return (xwin = find_window(title)) != 0; })) << "window not found by its title";
  }

  struct geometry {
    int x, y;
    unsigned w, h;
  };
  // The size comes from the window attributes. The place comes from translating the window's
  // origin into root coordinates, so it is where the client area sits on screen, not its frame.
  geometry where() {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, xwin, &a);
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy, xwin, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
    return {rx, ry, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height)};
  }

  // Reads from the root window, so the result is what the screen actually shows at that spot,
  // including anything that covers the window.
  std::vector<uint32_t> screen(int x, int y, int w, int h) { return x_pixels(dpy, DefaultRootWindow(dpy), x, y, w, h); }

  // Each key event a few milliseconds after the last: a release and a press
  // of one key in the same server millisecond read as the key's auto-repeat.
  void key_event(KeySym sym, bool press) {
    // The keysym is turned into a keycode through the server's current keymap before XTest fakes
    // the event.
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), press ? True : False, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  // The modifiers go down in the given order, then the key is pressed and released, then the
  // modifiers go up in the same order.
  void key(KeySym sym, std::vector<KeySym> mods = {}) {
    for (KeySym m : mods) key_event(m, true);
    key_event(sym, true);
    key_event(sym, false);
    for (KeySym m : mods) key_event(m, false);
  }

  // Client coordinates are shifted by the window's screen position, since XTest motion on screen
  // -1 takes absolute root coordinates.
  void pointer_to(int x, int y) {
    const geometry g = where();
    XTestFakeMotionEvent(dpy, -1, g.x + x, g.y + y, CurrentTime);
    XSync(dpy, False);
  }
  // Press and release are sent back to back. XSync only waits until the server has taken them.
  void button(unsigned b) {
    XTestFakeButtonEvent(dpy, b, True, CurrentTime);
    XTestFakeButtonEvent(dpy, b, False, CurrentTime);
    XSync(dpy, False);
  }

  // Mouse events until one with the given code has come.
  std::vector<std::vector<int32_t>> events_until(int32_t last_code) {
    std::vector<std::vector<int32_t>> got;
    // The result of wait_until is ignored: on a timeout the caller gets whatever events came in.
    wait_until([&] {
      int32_t x, y;
      for (int32_t code; (code = win_next_event(s.get(), &x, &y)) != 0;) got.push_back({code, x, y});
      // Only the newest event has to match. Everything gathered before it is returned as well.
      return !got.empty() && got.back()[0] == last_code;
    });
    return got;
  }
};

TEST_F(window, opens_in_place_and_shows_its_pixels) {
  open(40, 30, 300, 200, "surface pixels");
  EXPECT_EQ(s->thread_state.load(), win_running);
  EXPECT_EQ(s->width.load(), 300);
  EXPECT_EQ(s->height.load(), 200);
  const geometry g = where();
  EXPECT_EQ(g.x, 40);
  EXPECT_EQ(g.y, 30);
  EXPECT_EQ(g.w, 300u);
  EXPECT_EQ(g.h, 200u);

  win_font font{};
  ASSERT_EQ(win_font_create(s.get(), &font, "DejaVu Sans", 15, 400, 0, 0), 0);
  win_clear(s.get(), 0x505050, 0);
  win_fill_rect(s.get(), 10, 10, 110, 60, 0xCC0000);
  win_fill_circle(s.get(), 200, 50, 30, 0x00EE00);
  win_fill_triangle(s.get(), 20, 190, 120, 190, 70, 100, 0x0000FF | 0x01000000);
  // A zigzag of short segments. (x * x) % 97 lies in 0..96, so y stays in 103..199; for example x
  // = 8 gives 64 % 97 = 64 and y = 135.
  for (int32_t x = 0; x < 300; x += 4) win_line(s.get(), x, 199 - (x * x) % 97, x + 4, 199 - ((x + 4) * (x + 4)) % 97, 0xFFFF00);
  win_text(s.get(), &font, "Spectrum 100.700 MHz \xE4\xF6\xFC", 280, 0xFFFFFF, 0x505050, 150, 10);
  EXPECT_EQ(win_flush(s.get(), 0, 0, 300, 200), 1);
  win_update(s.get());  // the window thread may have shown it already
  XSync(dpy, False);

  std::vector<uint32_t> want(300 * 200);
  win_lock(s.get());
  // The expected image is copied from the shown buffer under the window lock, with the top byte
  // masked so that only the colour is compared.
  for (size_t i = 0; i < want.size(); i++) want[i] = s->shown[i] & 0xFFFFFF;
  win_unlock(s.get());
  std::vector<uint32_t> shot;
  // Retries until the screen rectangle at the window's place equals the shown buffer, or the wait
  // runs out.
  EXPECT_TRUE(wait_until([&] { return (shot = screen(40, 30, 300, 200)) == want; })) << "screen differs";
  // At least one full frame of 300 × 200 = 60000 pixels must have been painted.
  EXPECT_GE(s->painted_total.load(), 300 * 200);

  const std::string dir = std::string(RX_TEST_BIN_DIR) + "/artifacts";
  mkdir(dir.c_str(), 0755);
  // The shot from the origin covers the window at (40, 30) with a margin, since 40 + 300 = 340 <
  // 380 and 30 + 200 = 230 < 260.
  EXPECT_TRUE(write_png(dir + "/window_surface.png", 380, 260, screen(0, 0, 380, 260)));
  win_font_free(s.get(), &font);
}

TEST_F(window, typed_keys_reach_the_console_queue) {
  open(60, 60, 200, 120, "surface keys");
  XSetInputFocus(dpy, xwin, RevertToPointerRoot, CurrentTime);
  XSync(dpy, False);
  // Focus takes a moment to reach the window: type until a key comes through.
  ASSERT_TRUE(wait_until([&] {
    key(XK_z);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return con_read_key(nullptr) == 'z';
  }));
  // Lets late copies of the probe key arrive, then drains them so they are not read as part of the
  // typed list.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  while (con_read_key(nullptr) != -1) {
  }

  struct typed {
    KeySym sym;
    std::vector<KeySym> mods;
    int32_t code;
  };
  // Each row gives the key, the modifiers held and the expected code. Several rows repeat the
  // table test's codes (Up 328, Ctrl+Up 397, Shift+F1 340) through real X events.
  const typed keys[] = {
      {XK_a, {}, 'a'},           {XK_a, {XK_Shift_L}, 'A'},   {XK_1, {}, '1'},
      {XK_Up, {}, 328},          {XK_Up, {XK_Control_L}, 397}, {XK_Right, {XK_Control_L}, 372},
      {XK_F1, {XK_Shift_L}, 340}, {XK_F12, {}, 390},           {XK_Escape, {}, 27},
      {XK_Return, {}, 13},       {XK_BackSpace, {}, 8},       {XK_Tab, {}, 9},
      {XK_Tab, {XK_Shift_L}, 271}, {XK_a, {XK_Control_L}, 1},  {XK_space, {}, ' '},
      {XK_Delete, {XK_Control_L}, 403},
  };
  std::vector<int32_t> want;
  for (const typed& t : keys) {
    key(t.sym, t.mods);
    want.push_back(t.code);
  }
  std::vector<int32_t> got;
  std::vector<int32_t> tags;
  // Gathers keys until at least as many as were typed have come. Any extra key makes the equality
  // check below fail.
  wait_until([&] {
    int32_t scan = 0;
    for (int32_t k; (k = con_read_key(&scan)) != -1;) {
      got.push_back(k);
      tags.push_back(scan);
    }
    return got.size() >= want.size();
  });
  EXPECT_EQ(got, want);
  // con_read_key reports the window's key tag through its out-parameter, and each key must carry
  // 77.
  EXPECT_EQ(tags, std::vector<int32_t>(got.size(), 77)) << "keys carry the window's tag";
}

TEST_F(window, clicks_wheel_and_corner_reach_the_mouse_ring) {
  open(100, 100, 300, 200, "surface mouse");
  // Both settings are made after open, and the events that follow are expected to reflect them.
  s->corner_size = 16;
  s->double_clicks = 1;
  pointer_to(50, 60);
  button(1);
  auto got = events_until(0x21);
  ASSERT_GE(got.size(), 3u);
  // The last three events of the first click, in this order: 0x800, 0x41 and 0x21, each at client
  // position (50, 60).
  EXPECT_EQ(got[got.size() - 3], (std::vector<int32_t>{0x800, 50, 60}));
  EXPECT_EQ(got[got.size() - 2], (std::vector<int32_t>{0x41, 50, 60}));
  EXPECT_EQ(got[got.size() - 1], (std::vector<int32_t>{0x21, 50, 60}));

  // X buttons 4 and 5 are the wheel. The test expects codes 0x08 and 0x10 at the last pointer
  // position.
  button(4);
  got = events_until(0x08);
  EXPECT_EQ(got.back(), (std::vector<int32_t>{0x08, 50, 60})) << "the wheel at the pointer's client position";
  button(5);
  EXPECT_EQ(events_until(0x10).back(), (std::vector<int32_t>{0x10, 50, 60}));

  // Far enough from the last click to start a new series of clicks.
  pointer_to(170, 120);
  button(1);
  // Two clicks sent quickly. The second press is expected to come as 0x81 instead of 0x41.
  button(1);
  got.clear();
  wait_until([&] {
    int32_t x, y;
    for (int32_t code; (code = win_next_event(s.get(), &x, &y)) != 0;) got.push_back({code, x, y});
    return got.size() >= 4 && got.back()[0] == 0x21 && got[got.size() - 2][0] == 0x81;
  });
  ASSERT_GE(got.size(), 4u);
  const std::vector<std::vector<int32_t>> tail(got.end() - 4, got.end());
  EXPECT_EQ(tail, (std::vector<std::vector<int32_t>>{{0x41, 170, 120}, {0x21, 170, 120}, {0x81, 170, 120}, {0x21, 170, 120}}))
      << "a second quick press is a double-click";

  // In the 300 × 200 window, (299, 185) lies 1 pixel from the right edge and 15 from the bottom,
  // inside the 16-pixel corner.
  pointer_to(299, 185);
  button(3);
  EXPECT_TRUE(wait_until([&] {
    // Polls win_next_event, discarding its event, so the corner press is taken in, until one
    // corner step has been counted.
    win_next_event(s.get(), nullptr, nullptr);
    return s->corner_steps.load() == 1;
  }));
  EXPECT_NE(s->grip_deadline_ms.load(), 0u);
}

TEST_F(window, resizes_from_the_owner_and_from_outside) {
  s->min_width = 100;
  s->min_height = 100;
  s->max_width = 450;
  s->max_height = 400;
  open(20, 20, 300, 200, "surface sizes");
  // The area is filled white first, so the black pixel read after the resize shows that the
  // buffers were replaced, not kept.
  win_fill_rect(s.get(), 0, -1, 299, 199, 0xFFFFFF);
  EXPECT_EQ(win_resize(s.get(), 400, 250), 0);
  EXPECT_EQ(s->width.load(), 400);
  EXPECT_EQ(s->height.load(), 250);
  EXPECT_EQ(win_get_pixel(s.get(), 10, 10), 0u) << "new buffers are black";
  EXPECT_TRUE(wait_until([&] { return where().w == 400 && where().h == 250; }));

  // A window manager's resize asks the owner, within the limits.
  XResizeWindow(dpy, xwin, 500, 300);
  XSync(dpy, False);
  ASSERT_TRUE(wait_until([&] { return s->requested_width.load() != 0; }));
  EXPECT_EQ(s->requested_width.load(), 450);
  EXPECT_EQ(s->requested_height.load(), 300);
  EXPECT_EQ(s->width.load(), 400) << "the buffers wait for the owner";
  // The owner applies the request itself. Only then do the buffers and the window change size.
  EXPECT_EQ(win_resize(s.get(), s->requested_width.load(), s->requested_height.load()), 0);
  EXPECT_EQ(s->width.load(), 450);
  EXPECT_TRUE(wait_until([&] { return where().w == 450 && where().h == 300; }));

  EXPECT_EQ(win_move(s.get(), 120, 90), 0);
  EXPECT_TRUE(wait_until([&] { return where().x == 120 && where().y == 90; }));
  EXPECT_EQ(win_move_by(s.get(), 10, -5), 0);
  // win_move_by adds to the last place: 120 + 10 = 130 and 90 − 5 = 85.
  EXPECT_TRUE(wait_until([&] { return where().x == 130 && where().y == 85; }));
  EXPECT_EQ(s->x.load(), 130);
  EXPECT_EQ(s->y.load(), 85);
}

TEST_F(window, close_request_leaves_the_window_open) {
  open(30, 30, 200, 100, "surface close");
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = xwin;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // A ClientMessage shaped like a window manager's delete request, sent straight to the window.
  XSendEvent(dpy, xwin, False, NoEventMask, &e);
  XSync(dpy, False);
  ASSERT_TRUE(wait_until([&] { return s->close_requested.load() == 1; }));
  EXPECT_EQ(s->thread_state.load(), win_running);
  EXPECT_EQ(find_window("surface close"), xwin);
  EXPECT_EQ(win_set_title(s.get(), "surface still here"), 0);

  EXPECT_EQ(win_close(s.get()), 0);
  EXPECT_EQ(s->thread_state.load(), win_ended);
  EXPECT_TRUE(wait_until([&] { return find_window("surface still here") == 0; }));
  // After close the record refuses a resize with 1 and holds no draw buffer. The line drawn next
  // is expected to do nothing harmful.
  EXPECT_EQ(win_resize(s.get(), 100, 100), 1);
  EXPECT_EQ(s->draw, nullptr);
  win_line(s.get(), 0, 0, 10, 10, 0xFFFFFF);
  // Opened again on the same record.
  open(30, 30, 120, 80, "surface again");
  EXPECT_EQ(where().w, 120u);
}

// Behind another window and in front of it again, in the X server's own
// stacking order; nothing moves.
TEST_F(window, restacked_behind_and_in_front) {
  open(70, 70, 200, 100, "surface order");
  // A small window mapped on top of the stack, against which the order of the test's window is
  // judged.
  Window other = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 40, 40, 0, 0, 0xFFFFFF);
  XMapRaised(dpy, other);
  XSync(dpy, False);
  // Compares the two windows' indices in the list from x_top_levels, where an earlier index counts
  // as below. A window missing from the list counts as -1.
  auto below_other = [&] {
    const std::vector<Window> all = x_top_levels(dpy);
    int ours = -1, theirs = -1;
    for (size_t i = 0; i < all.size(); i++) {
      if (all[i] == xwin) ours = static_cast<int>(i);
      if (all[i] == other) theirs = static_cast<int>(i);
    }
    return ours < theirs;
  };
  // The test expects order 0 to bring the window in front and order 1 to put it behind, each with
  // the window's place unchanged.
  EXPECT_EQ(win_set_order(s.get(), 0), 0);
  EXPECT_TRUE(wait_until([&] { return !below_other(); }));
  EXPECT_EQ(win_set_order(s.get(), 1), 0);
  EXPECT_TRUE(wait_until([&] { return below_other(); }));
  EXPECT_EQ(win_set_order(s.get(), 0), 0);
  EXPECT_TRUE(wait_until([&] { return !below_other(); }));
  EXPECT_EQ(where().x, 70);
  XDestroyWindow(dpy, other);
  XSync(dpy, False);
}

TEST_F(window, title_in_latin1_and_icon_from_memory) {
  open(30, 30, 200, 100, "surface title");
  // The title is taken as Latin-1 and stored as UTF-8, so the byte \xE4 becomes \xC3\xA4. The '%'
  // passes through unchanged because it is no format here.
  ASSERT_EQ(win_set_title(s.get(), "Empf\xE4nger %"), 0);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  std::string title;
  EXPECT_TRUE(wait_until([&] {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, xwin, net_name, 0, 256, False, utf8, &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
      title.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return title == "Empf\xC3\xA4nger %";
  })) << title;
  win_set_title_fmt(s.get(), "%i stations", 12);

  std::vector<uint32_t> icon(16 * 16, 0xFF00AA00);
  EXPECT_EQ(win_set_icon(s.get(), icon.data(), 16, 16), 0);
  const Atom net_icon = XInternAtom(dpy, "_NET_WM_ICON", False);
  EXPECT_TRUE(wait_until([&] {
    Atom type;
    int format;
    unsigned long n = 0, after;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(dpy, xwin, net_icon, 0, 1024, False, AnyPropertyType, &type, &format, &n,
                                       &after, &data) == Success && n >= 2 + 256;
    if (data != nullptr) XFree(data);
    return ok;
  }));
  // No pixel data: the icon is refused with 1.
  EXPECT_EQ(win_set_icon(s.get(), nullptr, 16, 16), 1);
}

// No window manager here can minimise; the window system's event is handed in
// as it would come.
TEST_F(window, minimised_window_neither_moves_nor_paints) {
  open(50, 50, 200, 100, "surface minimised");
  // Pushes an SDL window event carrying the record's window id into SDL's queue, where the window
  // thread takes it like one from the window system.
  auto send = [&](uint8_t what) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.windowID = s->port.window_id;
    e.window.event = what;
    SDL_PushEvent(&e);
  };
  send(SDL_WINDOWEVENT_MINIMIZED);
  ASSERT_TRUE(wait_until([&] { return s->minimised.load() == 1; }));
  // While the window is minimised, moves and resizes are refused with 1, and the stored place
  // stays 50.
  EXPECT_EQ(win_move(s.get(), 300, 300), 1);
  EXPECT_EQ(s->x.load(), 50);
  EXPECT_EQ(win_resize(s.get(), 300, 300), 1);
  win_put_pixel(s.get(), 1, 1, 0xFFFFFF);
  win_flush(s.get(), 0, 0, 200, 100);
  // The counter is cleared so that the check below shows the update painted nothing while
  // minimised.
  s->painted = 0;
  EXPECT_EQ(win_update(s.get()), 0);
  EXPECT_EQ(s->painted.load(), 0);
  send(SDL_WINDOWEVENT_RESTORED);
  ASSERT_TRUE(wait_until([&] { return s->minimised.load() == 0; }));
  // Restoring the window is expected to repaint the buffered frame without another update call.
  EXPECT_TRUE(wait_until([&] { return s->painted.load() > 0; })) << "painted once restored";
  EXPECT_EQ(win_move(s.get(), 60, 70), 0);
}

// While another client holds the X server, the window system answers nobody
// and the new window thread cannot report: win_open gives up with its own
// reason instead of waiting for good. The thread, once it gets on, takes its
// late window down; the record then opens a window as usual.
TEST_F(window, open_gives_up_on_a_silent_window_thread) {
  // Counts top-level windows that are mapped and viewable, so a window the late thread left behind
  // would show up as one too many.
  auto viewable = [&] {
    int count = 0;
    for (Window w : x_top_levels(dpy)) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(dpy, w, &a) != 0 && a.map_state == IsViewable) count++;
    }
    return count;
  };
  const int before = viewable();
  const uint32_t saved = win_open_timeout_ms.load();
  // A short timeout keeps the test quick. The saved value is put back before any check, so later
  // tests get the usual wait.
  win_open_timeout_ms = 300;
  s->x = 10;
  s->y = 10;
  s->width = 200;
  s->height = 100;
  // While the server is grabbed, the window thread's own connection gets no answers, so win_open's
  // wait runs out.
  XGrabServer(dpy);
  XSync(dpy, False);
  const int32_t r = win_open(s.get());
  const int32_t reason = s->fail_reason.load();
  // A second open while the first thread is still alive is refused with the busy reason, and the
  // record keeps its size.
  const int32_t again = win_open(s.get());
  XUngrabServer(dpy);
  XSync(dpy, False);
  win_open_timeout_ms = saved;
  EXPECT_EQ(r, 1);
  EXPECT_EQ(reason, win_fail_timeout);
  EXPECT_EQ(again, 1) << "the record's thread is still on its way";
  EXPECT_EQ(s->fail_reason.load(), win_fail_busy);
  EXPECT_EQ(s->width.load(), 200);
  EXPECT_EQ(win_set_title(s.get(), "x"), 1);
  EXPECT_EQ(win_close(s.get()), 0);  // waits for the late thread
  EXPECT_EQ(viewable(), before) << "the late window was taken down";
  open(10, 10, 200, 100, "surface after a silent start");
  EXPECT_EQ(viewable(), before + 1);
}

// A resize while other threads draw text and shapes finishes; a watchdog
// ends the process should anything hang.
TEST_F(window, resize_during_text_from_another_thread) {
  open(10, 10, 300, 150, "surface threads");
  win_font font{};
  ASSERT_EQ(win_font_create(s.get(), &font, "DejaVu Sans", 13, 400, 0, 0), 0);
  std::atomic<bool> finished{false};
  std::thread watchdog([&] {
    // At most 1200 checks 100 ms apart, giving about 120 s before the process is ended.
    for (int i = 0; i < 1200 && !finished; i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!finished) {
      std::fprintf(stderr, "window test: resize and text drawing did not finish (deadlock)\n");
      // _Exit ends the process even while the other threads are stuck.
      std::_Exit(1);
    }
  });
  std::atomic<bool> stop{false};
  std::thread text([&] {
    for (int i = 0; !stop; i++) win_text(s.get(), &font, "118.275 MHz", 120, 0xCCCCCC, 0x505050, i % 130, i % 200);
  });
  std::thread shapes([&] {
    for (int i = 0; !stop; i++) {
      win_fill_circle(s.get(), i % 300, i % 150, 5, 0x00FF00);
      // The flush rectangle is larger than any size the loop resizes to, at most 330 × 140.
      win_flush(s.get(), 0, 0, 400, 300);
    }
  });
  int32_t failures = 0;
  // Forty resizes cycling widths 250..330 in steps of 20 and heights 120..140 in steps of 10. The
  // return values are summed, so any failure shows up as non-zero.
  for (int i = 0; i < 40; i++) failures += win_resize(s.get(), 250 + (i % 5) * 20, 120 + (i % 3) * 10);
  stop = true;
  text.join();
  shapes.join();
  // Set only after both drawing threads have joined, so the watchdog also covers the joins.
  finished = true;
  watchdog.join();
  EXPECT_EQ(failures, 0);
  win_font_free(s.get(), &font);
}

}  // namespace
