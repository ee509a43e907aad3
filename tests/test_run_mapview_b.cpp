// mapview_b on an X server of the test's own, beside recv_a on the simulated
// device: the receiver's station list names the stations around it, the
// receiver writes the one it hears to its station file, and the viewer shows
// the home and that station at their pixels over tiles from a loopback tile
// server; when the receiver is tuned to another station the view follows
// it. The window is of fixed size at the screen's corner; the interrupt
// signal does not end the viewer, the close event saves its settings and
// ends it with code 0. Screenshots go to the build's artifacts.
#include <gtest/gtest.h>

#include "tests/map_window_test.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mapview/map_geo.h"

namespace {

struct MapviewBRun : map_window_test {
  MapviewBRun() { program_name = "mapview_b"; }
};

constexpr uint32_t yellow = 0xFFFF00, station_red = 0xFF4444, frame = 0x444444, panel = 0x333333;
constexpr int32_t width = 480, height = 360;
// A colour of the map tile's palette that its pattern uses widely.
uint32_t map_colour() { return tile_images::palette_colour(3); }

// The receiver on the simulated device at its own pace, without sound, with
// a station list of two stations a step of 12.5 kHz apart around its home
// (51.5 N 0.12 W, settings of program_run).
struct receiver_run : program_run {
  receiver_run() {
    env.push_back("SIMA_PACING=realtime");
    env.push_back("SDL_AUDIODRIVER=dummy");
    std::ofstream(dir + "/st1.csv") << "100.5,0,\"Alpha FM\",\"north of home\",51.5400,-0.1000,\"A1\",\"B2\"\n"
                                       "100.5125,0,\"Beta Radio\",\"west of home\",51.4800,-0.1900,\"\",\"\"\n";
  }
  std::string station_file() const { return program_run_detail::read_text(dir + "/stations.txt"); }
};

struct file_line {
  int32_t lat, lon;  // 1e-5 degree
  std::string name;
};

// The station file's lines: position and name, read by their own rules
// here (the receiver writes at most four decimals).
std::vector<file_line> station_lines(const std::string& text) {
  std::vector<file_line> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    double lat = 0, lon = 0, distance = 0, mhz = 0;
    char name[64] = "";
    if (std::sscanf(l.c_str(), "%lf %lf %lf %lf \"%63[^\"]\"", &lat, &lon, &distance, &mhz, name) == 5)
      out.push_back({static_cast<int32_t>(std::lround(lat * 1e5)), static_cast<int32_t>(std::lround(lon * 1e5)), name});
  }
  return out;
}

// Where the viewer in follow mode shows the home and the latest station:
// the view fitted to both, and each one's window point.
struct expected_view {
  map_viewport v;
  int32_t home_x, home_y, station_x, station_y;
};
expected_view fitted(const file_line& home, const file_line& station) {
  expected_view e{};
  e.v = map_viewport{0, 0, 0, width, height};
  map_geo_bounds b;
  map_bounds_reset(&b);
  map_bounds_add(&b, home.lat, home.lon);
  map_bounds_add(&b, station.lat, station.lon);
  map_fit_view(&e.v, &b);
  e.home_x = width / 2 + map_lon_to_x(home.lon, e.v.zoom) - e.v.centre_x;
  e.home_y = height / 2 + map_lat_to_y(home.lat, e.v.zoom) - e.v.centre_y;
  e.station_x = width / 2 + map_lon_to_x(station.lon, e.v.zoom) - e.v.centre_x;
  e.station_y = height / 2 + map_lat_to_y(station.lat, e.v.zoom) - e.v.centre_y;
  return e;
}

TEST_F(MapviewBRun, ShowsTheStationTheReceiverHearsAndFollowsIt) {
  receiver_run rx;
  rx.start({"-f100.5"}, true);
  ASSERT_TRUE(wait_until([&] { return station_lines(rx.station_file()).size() >= 2; }, 20)) << rx.output();
  std::vector<file_line> lines = station_lines(rx.station_file());
  ASSERT_EQ(lines[0].name, "*home*");
  ASSERT_EQ(lines.back().name, "Alpha FM");

  map_viewer_run run("mapview_b");
  run.settings_file("360 480 ; height width\n3\n1024 1024\ntiles\n" + rx.dir + " ; the receiver's directory\nKB\n" +
                    tile_server::http_url(run.tiles.port()) + " ; tile server\n");
  run.start({}, true);
  ASSERT_TRUE(find_viewer()) << run.output();
  const geometry g = where();
  EXPECT_EQ(g.x, 0);
  EXPECT_EQ(g.y, 0);
  EXPECT_EQ(g.w, width);
  EXPECT_EQ(g.h, height);
  // A window of fixed size: the window manager is told its least and
  // largest size are the same.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy, win, &hints, &supplied));
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, width);
  EXPECT_EQ(hints.max_width, width);
  EXPECT_EQ(hints.min_height, height);
  EXPECT_EQ(hints.max_height, height);

  ASSERT_TRUE(title_has("| 1 stations | latest |")) << title();
  const expected_view first = fitted(lines[0], lines.back());
  ASSERT_TRUE(title_has("| zoom " + std::to_string(first.v.zoom) + " follow")) << title();
  auto pixel_is = [&](int32_t x, int32_t y, uint32_t colour) {
    return wait_until([&] { return shot()[static_cast<size_t>(y) * width + x] == colour; });
  };
  EXPECT_TRUE(pixel_is(first.home_x, first.home_y, yellow)) << "the home at " << first.home_x << " " << first.home_y;
  EXPECT_TRUE(pixel_is(first.station_x, first.station_y, yellow))
      << "the station at " << first.station_x << " " << first.station_y;
  EXPECT_TRUE(shows(station_red, 20)) << "their names";
  EXPECT_TRUE(shows(frame, 20)) << "their labels' outlines";
  EXPECT_TRUE(shows(map_colour(), 2000)) << "the map under them";
  EXPECT_GT(run.tiles.connections(), 0);
  save_shot("mapview_b.png");

  // One step up: the receiver hears the other station and writes it.
  rx.type("\x1b[C");
  ASSERT_TRUE(wait_until([&] { return station_lines(rx.station_file()).back().name == "Beta Radio"; }, 20))
      << rx.output();
  const auto written = std::chrono::steady_clock::now();
  lines = station_lines(rx.station_file());
  const expected_view second = fitted(lines[0], lines.back());
  ASSERT_NE(second.v.centre_x, first.v.centre_x);
  EXPECT_TRUE(wait_until(
      [&] {
        const std::vector<uint32_t> px = shot();
        return px[static_cast<size_t>(second.station_y) * width + second.station_x] == yellow &&
               px[static_cast<size_t>(second.home_y) * width + second.home_x] == yellow;
      },
      2))
      << "the view follows within 2 s of the station file's change";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
  EXPECT_TRUE(title_has("| 2 stations | latest |")) << title();
  EXPECT_TRUE(title_has("| zoom " + std::to_string(second.v.zoom) + " follow")) << title();
  save_shot("mapview_b_followed.png");
  std::printf("the view followed %.2f s after the station file changed\n", seconds);

  run.type("?");
  EXPECT_TRUE(shows(panel, 20000)) << "the help panel";
  save_shot("mapview_b_help.png");
  run.type("/");
  // Text drawn by the surface blends its ink in fine steps, some of which
  // may meet the panel's grey: the panel itself is gone.
  EXPECT_TRUE(wait_until([&] { return count(panel) < 1000; })) << count(panel);

  kill(run.pid, SIGINT);
  EXPECT_FALSE(run.wait_end(700)) << "the interrupt signal does not end it";
  EXPECT_EQ(run.close_console(), 0) << run.output();
  std::istringstream saved(run.saved());
  std::vector<std::string> saved_lines;
  for (std::string l; std::getline(saved, l);) saved_lines.push_back(l);
  ASSERT_EQ(saved_lines.size(), 7u) << run.saved();
  EXPECT_EQ(saved_lines[0].rfind("360 480 ;", 0), 0u) << saved_lines[0];
  EXPECT_EQ(std::atoi(saved_lines[1].c_str()), second.v.zoom) << "the zoom as it stood";
  EXPECT_EQ(saved_lines[2].rfind(std::to_string(second.v.centre_y) + " " + std::to_string(second.v.centre_x) + " ", 0),
            0u)
      << saved_lines[2];
  EXPECT_EQ(saved_lines[4].rfind(rx.dir + " ;", 0), 0u) << saved_lines[4];
  EXPECT_EQ(saved_lines[5].rfind("KB ;", 0), 0u) << saved_lines[5];
  EXPECT_EQ(saved_lines[6].rfind(tile_server::http_url(run.tiles.port()) + " ", 0), 0u) << saved_lines[6];
  EXPECT_EQ(rx.close_console(), 0) << rx.output();
}

TEST_F(MapviewBRun, FewerThanFiveSettingsLinesAreFatal) {
  map_viewer_run run("mapview_b");
  run.settings_file("360 480\n3\n1024 1024\ntiles\n");
  EXPECT_EQ(run.run_to_end({}, 20000), 1);
  EXPECT_NE(run.output().find("mapview_b.ini: line 5 is missing"), std::string::npos) << run.output();
}

}  // namespace
