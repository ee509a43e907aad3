// recv_a's spectrum window on an X server of the test's own, driven through
// XTest: the window at its -wsl place with a client area of 1,024 x 200, the
// simulated stations drawn as peaks, a click on a peak tuning to it (rounded
// to the step), the status in the title and its flip while the device
// restarts, the request to start minimised, the icon drawn in memory, and
// closing the window ending the receiver with exit code 0. A screenshot of
// the spectrum is saved under the build's artifacts. Without a display the
// receiver says so once and runs on. The wisdom file is created by a first
// run and left alone by a second.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/program_run.h"
#include "tests/x_display.h"
#include "tests/x_window.h"

namespace {

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

constexpr int width = 1024, height = 200;
const std::string title_start = "recv_a spectrum";

struct display_run : ::testing::Test {
  static inline xvfb* server = nullptr;
  static void SetUpTestSuite() { server = shared_xvfb(); }

  Display* dpy = nullptr;
  Window xwin = 0;

  void SetUp() override {
    if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(server, nullptr) << "Xvfb did not start";
    dpy = XOpenDisplay(server->display.c_str());
    ASSERT_NE(dpy, nullptr);
  }
  void TearDown() override {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }

  void on_screen(program_run& run) {
    run.env.push_back("DISPLAY=" + server->display);
    run.env.push_back("SDL_VIDEODRIVER=x11");
    run.env.push_back("SIMA_PACING=fast");
  }

  std::string title() { return x_title_of(dpy, xwin); }

  // The receiver's window: a top-level window whose title starts with the
  // display's base text.
  Window find_window() { return x_find_titled(dpy, title_start); }
  bool wait_window(int seconds = 60) {
    return wait_until([&] { return (xwin = find_window()) != 0; }, seconds);
  }

  struct geometry {
    int x, y;
    unsigned w, h;
  };
  geometry where() {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, xwin, &a);
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy, xwin, DefaultRootWindow(dpy), 0, 0, &rx, &ry, &child);
    return {rx, ry, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height)};
  }
  std::vector<uint32_t> screen(int x, int y, int w, int h) { return x_pixels(dpy, DefaultRootWindow(dpy), x, y, w, h); }
  // The topmost row of the wideband trace (white or yellow, plain or in the
  // processor-load tint) in a column of a window shot; 200 when none.
  static int trace_top(const std::vector<uint32_t>& shot, int x) {
    for (int y = 0; y < height; y++) {
      const uint32_t c = shot[static_cast<size_t>(y) * width + x];
      if (c == 0xFFFFFF || c == 0xFFFF00 || c == 0xFFCCCC || c == 0xFFCC00) return y;
    }
    return height;
  }
  void close_window() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xwin;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, xwin, False, NoEventMask, &e);
    XSync(dpy, False);
  }
};

// Listening at 100.5 MHz, the device sits 600 kHz above: 101.1 MHz. The
// carrier at 100.3 MHz is 800 kHz below the centre, in column
// 512 - 800,000 / 2,343.75 = 170.7.
TEST_F(display_run, window_shows_the_band_tunes_by_click_and_ends_the_receiver) {
  program_run run("rx_display_");
  on_screen(run);
  run.scene("devices 1; noise -50; station carrier 100300000 -25; station fm 101500000 -30 audio=tone:1000");
  run.start({"-f100.5", "-wsl120,40"});
  ASSERT_TRUE(wait_window()) << run.output();
  const geometry g = where();
  EXPECT_EQ(g.x, 40);
  EXPECT_EQ(g.y, 120);
  EXPECT_EQ(g.w, static_cast<unsigned>(width));
  EXPECT_EQ(g.h, static_cast<unsigned>(height));
  // The icon, drawn in memory: 32 x 32 pixels after its two sizes.
  const Atom net_icon = XInternAtom(dpy, "_NET_WM_ICON", False);
  EXPECT_TRUE(wait_until(
      [&] {
        Atom type;
        int format;
        unsigned long n = 0, after;
        unsigned char* data = nullptr;
        const bool ok = XGetWindowProperty(dpy, xwin, net_icon, 0, 4096, False, AnyPropertyType, &type, &format, &n,
                                           &after, &data) == Success &&
                        n == 2 + 32 * 32 && data != nullptr && reinterpret_cast<long*>(data)[0] == 32;
        if (data != nullptr) XFree(data);
        return ok;
      },
      10));

  // The band drawn: the carrier's peak stands out of the noise.
  std::vector<uint32_t> shot;
  int peak = -1;
  ASSERT_TRUE(wait_until(
      [&] {
        shot = screen(g.x, g.y, width, height);
        int best = 150;
        for (int x = 150; x <= 190; x++)
          if (trace_top(shot, x) < trace_top(shot, best)) best = x;
        if (trace_top(shot, best) > 100 || trace_top(shot, 400) < 120) return false;
        peak = best;
        return true;
      },
      30))
      << run.output();
  EXPECT_LE(std::abs(peak - 170), 2);
  const std::string artifacts = std::string(RX_TEST_BIN_DIR) + "/artifacts";
  std::filesystem::create_directories(artifacts);
  EXPECT_TRUE(write_png(artifacts + "/display_spectrum.png", width, height, shot));

  // The title is the status line.
  ASSERT_TRUE(wait_until([&] { return title().find("100.5 MHz FM") != std::string::npos; }, 10)) << title();
  EXPECT_NE(title().find("00000001"), std::string::npos) << title();
  EXPECT_NE(title().find("step 12.5 kHz"), std::string::npos) << title();

  // A click on the peak tunes to the carrier, rounded to the 12.5 kHz step.
  XTestFakeMotionEvent(dpy, -1, g.x + peak, g.y + 100, CurrentTime);
  XSync(dpy, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSync(dpy, False);
  EXPECT_TRUE(run.wait_for("set_center_freq 100900000", 10000, true)) << run.calls();
  EXPECT_TRUE(wait_until([&] { return title().find("100.3 MHz FM") != std::string::npos; }, 10)) << title();

  // Closing the window ends the receiver like Esc.
  close_window();
  ASSERT_TRUE(run.wait_end(20000));
  EXPECT_EQ(run.exit_code(), 0) << run.output();
  EXPECT_EQ(count_of(run.output(), "No spectrum window"), 0);
}

// While the lost device is being restarted, the title alternates between
// its two fixed texts; the status comes back with the device.
TEST_F(display_run, title_flips_while_the_device_restarts) {
  program_run run("rx_display_");
  on_screen(run);
  run.scene("devices 1; noise -50; gone_after_ms 1500; reopen 2500");
  run.start({"-f100.5"});
  ASSERT_TRUE(wait_window()) << run.output();
  std::set<std::string> seen;
  ASSERT_TRUE(wait_until(
      [&] {
        seen.insert(title());
        return run.output().find("is back") != std::string::npos;
      },
      40))
      << run.output();
  bool lost = false, restarting = false;
  for (const std::string& t : seen) {
    lost = lost || t == "recv_a spectrum - device lost";
    restarting = restarting || t == "recv_a spectrum - restarting the device";
  }
  EXPECT_TRUE(lost);
  EXPECT_TRUE(restarting);
  EXPECT_TRUE(wait_until([&] { return title().find("100.5 MHz") != std::string::npos; }, 10)) << title();
  EXPECT_EQ(run.close_console(), 0) << run.output();
}

// -_2: the window asks the window manager to show it minimised (here no
// window manager acts on it; the request itself is what is seen).
TEST_F(display_run, starts_minimised_on_request) {
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
  XSync(dpy, False);
  program_run run("rx_display_");
  on_screen(run);
  run.scene("devices 1; noise -50");
  run.start({"-f100.5", "-_2"});
  ASSERT_TRUE(wait_window()) << run.output();
  const Atom change_state = XInternAtom(dpy, "WM_CHANGE_STATE", False);
  bool iconic = false;
  wait_until(
      [&] {
        while (XPending(dpy) > 0) {
          XEvent e;
          XNextEvent(dpy, &e);
          if (e.type == ClientMessage && e.xclient.message_type == change_state && e.xclient.window == xwin &&
              e.xclient.data.l[0] == IconicState)
            iconic = true;
        }
        return iconic;
      },
      10);
  EXPECT_TRUE(iconic);
  EXPECT_NE(run.output().find("The display window starts minimised."), std::string::npos);
  close_window();
  ASSERT_TRUE(run.wait_end(20000));
  EXPECT_EQ(run.exit_code(), 0) << run.output();
}

// No display: one note, and the receiver goes on tuning (arrow steps ask to
// wait for the display, which must not hold them up).
TEST(display_absent, says_so_once_and_runs_on) {
  program_run run("rx_display_");
  run.env.push_back("SIMA_PACING=fast");
  run.scene("devices 1; noise -50");
  run.start({"-f100.5"}, true);
  ASSERT_TRUE(run.wait_for("No spectrum window", 30000)) << run.output();
  ASSERT_TRUE(run.wait_for("set_center_freq 101100000", 10000, true)) << run.calls();
  run.type("\x1b[C\x1b[C\x1b[C");
  EXPECT_TRUE(run.wait_for("set_center_freq 101137500", 10000, true)) << run.calls();
  EXPECT_EQ(run.close_console(), 0) << run.output();
  EXPECT_EQ(count_of(run.output(), "No spectrum window"), 1) << run.output();
}

struct file_stamp {
  ino_t inode;
  int64_t mtime_ns;
  off_t size;
  bool operator==(const file_stamp&) const = default;
};
file_stamp stamp(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec, st.st_size};
}

// The first run plans patiently (no wisdom yet) and writes the wisdom file;
// a second run finds every plan in it and leaves the file alone.
TEST(display_wisdom_run, created_by_the_first_run_and_kept_by_the_second) {
  std::string made;
  {
    program_run first("rx_display_");
    const std::string file = first.dir + "/fft_wisdom.txt";
    std::filesystem::remove(file);
    first.env.push_back("SIMA_PACING=fast");
    first.scene("devices 1; noise -50");
    first.start({"-f100.5"});
    ASSERT_TRUE(first.wait_for("Sound output", 280000)) << first.output();
    EXPECT_NE(first.output().find("No FFT wisdom yet"), std::string::npos);
    EXPECT_EQ(first.close_console(), 0) << first.output();
    made = program_run_detail::read_text(file);
  }
  ASSERT_EQ(made.rfind("(fftw-", 0), 0u) << made;

  program_run second("rx_display_");
  const std::string file = second.dir + "/fft_wisdom.txt";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << made;
  const file_stamp before = stamp(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a rewrite would show in the time
  second.env.push_back("SIMA_PACING=fast");
  second.scene("devices 1; noise -50");
  second.start({"-f100.5"});
  ASSERT_TRUE(second.wait_for("Sound output", 60000)) << second.output();
  EXPECT_EQ(second.output().find("No FFT wisdom yet"), std::string::npos);
  EXPECT_EQ(second.close_console(), 0) << second.output();
  EXPECT_TRUE(stamp(file) == before);
  for (const auto& e : std::filesystem::directory_iterator(second.dir))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

}  // namespace
