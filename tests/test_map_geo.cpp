// Tile geometry and projection: conversions against values worked out by
// hand, the tile list against a brute-force walk over the world's tiles,
// the view fit at the edge of its margin, zoom steps and their limits.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <set>
#include <tuple>
#include <vector>

#include "mapview/map_geo.h"

namespace {

struct geo_case {
  int32_t coordinate;
  int32_t zoom;
  int32_t expected;
  const char* why;
};

TEST(MapGeo, LongitudeToWorldX) {
  // x = (lon + 18000000) x 256 x 2^z / 36000000, truncated.
  const geo_case cases[] = {
      {-18000000, 0, 0, "the date line is the western edge"},
      {-18000000, 18, 0, "at every zoom"},
      {0, 0, 128, "Greenwich is the middle"},
      {0, 18, 33554432, "128 x 2^18"},
      {18000000, 0, 256, "the eastern edge is one past the last pixel"},
      {9000000, 1, 384, "90 degrees east: 27e6 x 512 / 36e6"},
      {1, 18, 33554433, "18000001 x 2^26 / 36e6 = 33554433.86: the product needs 64 bits"},
      {-1, 18, 33554430, "17999999 x 2^26 / 36e6 = 33554430.14"},
      {1000000, 7, 17294, "10 degrees east: 19e6 x 32768 / 36e6 = 17294.2"},
      {20000000, 0, 256, "beyond 180 degrees counts as 180"},
      {INT32_MIN, 18, 0, "and beyond -180 as -180"},
  };
  for (const geo_case& c : cases) EXPECT_EQ(map_lon_to_x(c.coordinate, c.zoom), c.expected) << c.why;
}

TEST(MapGeo, LatitudeToWorldY) {
  // y = (1 - ln(tan phi + sec phi) / pi) / 2 x 256 x 2^z, truncated.
  const geo_case cases[] = {
      {0, 0, 128, "the equator is the middle: ln(0 + 1) = 0"},
      {0, 18, 33554432, "128 x 2^18"},
      {8999999, 0, 0, "89.99999 degrees is the first row"},
      {9000000, 12, 0, "and so is the pole"},
      {-8999999, 0, 255, "-89.99999 degrees is the last row"},
      {-9000000, 18, 67108863, "2^26 - 1"},
      {8505110, 0, 0, "85.0511 degrees lies 0.0002 pixel below the top of the square"},
      {-8505110, 0, 255, "and its mirror 0.0002 above the bottom"},
      // 45 degrees: ln(1 + sqrt 2) = 0.8813736; (1 - 0.8813736 / pi) / 2 = 0.3597260
      {4500000, 2, 368, "0.3597260 x 1024 = 368.36"},
      {-4500000, 2, 655, "0.6402740 x 1024 = 655.64"},
  };
  for (const geo_case& c : cases) EXPECT_EQ(map_lat_to_y(c.coordinate, c.zoom), c.expected) << c.why;
}

TEST(MapGeo, WorldToGeographic) {
  // lon = x x 140625 / 2^z - 18000000, the division truncating toward zero.
  const geo_case to_lon[] = {
      {128, 0, 0, "the middle is Greenwich"},
      {0, 5, -18000000, "the western edge"},
      {256, 0, 18000000, "the eastern edge"},
      {1, 18, -18000000, "140625 / 2^18 = 0.54 truncates to 0"},
      {-1, 18, -18000000, "-0.54 truncates toward zero, not down"},
      {-128, 0, -36000000, "half a world west of the edge"},
      {33554433, 18, 0, "one pixel east of the middle is within the same 1e-5 degree"},
  };
  for (const geo_case& c : to_lon) EXPECT_EQ(map_x_to_lon(c.coordinate, c.zoom), c.expected) << c.why;
  // lat = atan(sinh(pi - y x 2 pi / W)), truncated.
  const geo_case to_lat[] = {
      {128, 0, 0, "the middle is the equator"},
      {0, 0, 8505112, "the top edge: atan(sinh pi) = 85.0511288 degrees"},
      {256, 0, -8505112, "the bottom edge"},
      {33554432, 18, 0, "the middle at zoom 18"},
  };
  for (const geo_case& c : to_lat) EXPECT_EQ(map_y_to_lat(c.coordinate, c.zoom), c.expected) << c.why;
}

TEST(MapGeo, ConversionsComeBackWithinAPixel) {
  for (int32_t zoom : {0, 7, 18}) {
    for (int32_t lon = -18000000; lon <= 18000000; lon += 123457) {
      const int32_t back = map_x_to_lon(map_lon_to_x(lon, zoom), zoom);
      // Both steps truncate: back to the pixel's western edge, less than a
      // pixel (140625 / 2^z) and one unit west.
      EXPECT_LE(back, lon);
      EXPECT_LE(lon - back, 140625 / (1 << zoom) + 1) << lon << " at zoom " << zoom;
    }
  }
  // Latitudes are whole 1e-5 degrees: at zoom 7 a hundredth of a pixel even
  // at 85 degrees, at zoom 18 more than a pixel everywhere.
  for (int32_t zoom : {0, 7}) {
    for (int32_t y = 0; y < 256 << zoom; y += (256 << zoom) / 97 + 1) {
      const int32_t again = map_lat_to_y(map_y_to_lat(y, zoom), zoom);
      EXPECT_LE(std::abs(again - y), 1) << y << " at zoom " << zoom;
    }
  }
}

// ---- the tile list ----

std::vector<map_tile_slot> slots_for(const map_viewport& v) {
  return std::vector<map_tile_slot>(static_cast<size_t>(map_tile_list_size(v.width, v.height)));
}

TEST(MapGeo, OneWindowOfOneTileListsThatTile) {
  const map_viewport v{0, 128, 128, 256, 256};
  std::vector<map_tile_slot> slots = slots_for(v);
  ASSERT_EQ(slots.size(), 9u);  // (256 / 256 + 2) squared
  for (map_tile_slot& s : slots) s.state = map_tile_shown;
  ASSERT_EQ(map_list_tiles(&v, 1, 42, slots.data(), 9), 1);
  const map_tile_slot& s = slots[0];
  EXPECT_EQ(s.state, map_tile_new);
  EXPECT_EQ(std::make_tuple(s.generation, s.zoom, s.column, s.row, s.window_x, s.window_y, s.grid),
            std::make_tuple(42, 0, 0, 0, 0, 0, 1));
  for (size_t i = 1; i < slots.size(); i++) EXPECT_EQ(slots[i].state, map_tile_empty) << i;
}

TEST(MapGeo, ACentreOutsideTheWorldListsNothing) {
  const map_viewport views[] = {
      {0, -256, -256, 256, 256},         // the farthest the centre goes, up and left
      {0, 511, 511, 256, 256},           // and down and right
      {12, -1048576, 500000, 1000, 800},  // a world's width west at zoom 12
      {3, 100000000, 100000000, 4000, 4000},  // a centre never clamped
  };
  for (const map_viewport& v : views) {
    std::vector<map_tile_slot> slots = slots_for(v);
    EXPECT_EQ(map_list_tiles(&v, 0, 1, slots.data(), static_cast<int32_t>(slots.size())), 0) << v.centre_x;
    for (const map_tile_slot& s : slots) EXPECT_EQ(s.state, map_tile_empty);
  }
}

// Every tile that shows in the window, found by trying each tile of the
// world near it (all of them at small zooms).
std::set<std::pair<int32_t, int32_t>> tiles_in_window(const map_viewport& v) {
  std::set<std::pair<int32_t, int32_t>> shown;
  const int64_t left = int64_t{v.centre_x} - v.width / 2, top = int64_t{v.centre_y} - v.height / 2;
  const int64_t tiles = int64_t{1} << v.zoom;
  const int64_t c0 = std::max<int64_t>(0, left / 256 - 2), c1 = std::min(tiles, (left + v.width) / 256 + 2);
  const int64_t r0 = std::max<int64_t>(0, top / 256 - 2), r1 = std::min(tiles, (top + v.height) / 256 + 2);
  for (int64_t c = c0; c < c1; c++) {
    for (int64_t r = r0; r < r1; r++) {
      const int64_t x = 256 * int64_t{c} - left, y = 256 * int64_t{r} - top;
      if (x + 256 > 0 && x < v.width && y + 256 > 0 && y < v.height) {
        shown.insert({static_cast<int32_t>(c), static_cast<int32_t>(r)});
      }
    }
  }
  return shown;
}

TEST(MapGeo, TheListHoldsEveryTileInSightOnceAtItsWindowPosition) {
  const map_viewport views[] = {
      {2, 512, 512, 1000, 800},    // the whole zoom-2 world and margins
      {1, 100, 100, 600, 400},     // the world's corner in the window
      {5, 4000, 3000, 1023, 769},  // sizes just past multiples of 256
      {18, 33554432, 33554432, 4000, 4000},
      {10, 262143, 0, 300, 100},   // on the world's eastern and northern edges
      {3, -700, 1500, 2000, 1000},
  };
  for (const map_viewport& v : views) {
    SCOPED_TRACE(testing::Message() << "zoom " << v.zoom << " centre " << v.centre_x << "," << v.centre_y);
    std::vector<map_tile_slot> slots = slots_for(v);
    const int32_t n = map_list_tiles(&v, 0, 7, slots.data(), static_cast<int32_t>(slots.size()));
    std::set<std::pair<int32_t, int32_t>> listed;
    for (int32_t i = 0; i < n; i++) {
      const map_tile_slot& s = slots[i];
      EXPECT_TRUE(listed.insert({s.column, s.row}).second) << "listed twice: " << s.column << "," << s.row;
      EXPECT_EQ(s.window_x, 256 * s.column - v.centre_x + v.width / 2);
      EXPECT_EQ(s.window_y, 256 * s.row - v.centre_y + v.height / 2);
      EXPECT_EQ(s.zoom, v.zoom);
      if (i > 0) {  // bottom-right first: workers walking back serve the top row first
        EXPECT_TRUE(s.row < slots[i - 1].row || (s.row == slots[i - 1].row && s.column < slots[i - 1].column));
      }
    }
    for (const auto& t : tiles_in_window(v)) EXPECT_EQ(listed.count(t), 1u) << "missing " << t.first << "," << t.second;
  }
}

TEST(MapGeo, TheListNeverPassesItsSlots) {
  const map_viewport v{4, 2048, 2048, 1024, 1024};
  std::vector<map_tile_slot> slots(7);
  EXPECT_EQ(map_list_tiles(&v, 0, 1, slots.data(), 7), 7);
  EXPECT_EQ(map_tile_list_size(4000, 4000), 289);
  EXPECT_EQ(map_tile_list_size(100000, 100000), map_tile_list_max);
  EXPECT_EQ(map_tile_list_size(0, -5), 4);
}

// ---- follow mode ----

struct fit_case {
  int32_t width, height;
  std::vector<std::pair<int32_t, int32_t>> records;  // latitude, longitude
  int32_t zoom, centre_x, centre_y;
  const char* why;
};

TEST(MapGeo, FitShowsTheRecordsAtTheLargestZoomWithTheirMargin) {
  // Two records on the equator at 10 and 20 degrees east: centre 15 degrees.
  // Zoom 7 (W = 32768): x = 17294 and 18204 about a centre of 17749, 455 on
  // either side; zoom 8 doubles that, past 500 - 5. Zoom 6 (W = 16384):
  // 8647 and 9102 about 8874.
  const std::vector<std::pair<int32_t, int32_t>> pair = {{0, 1000000}, {0, 2000000}};
  const fit_case cases[] = {
      {1000, 800, pair, 7, 17749, 16384, "10 degrees apart in a 1000 x 800 window"},
      {920, 800, pair, 7, 17749, 16384, "exactly 5 pixels inside on both sides"},
      {919, 800, pair, 6, 8874, 8192, "4 pixels on the left: one zoom out"},
      {1000, 800, {{0, 0}}, 18, 33554432, 33554432, "a single record: the closest zoom"},
      {1000, 800, {{4500000, 0}, {4500000, 0}}, 18, 33554432, 24140738, "records at one spot (0.3597260 x 2^26)"},
      // Zoom 1 (W = 512) spans 483 pixels across, more than 200 - 10: zoom 0
      // is taken without its test, centred on the box's middle.
      {200, 200, {{8000000, -17000000}, {-8000000, 17000000}}, 0, 128, 128, "nothing fits: zoom 0"},
  };
  for (const fit_case& c : cases) {
    map_geo_bounds b;
    map_bounds_reset(&b);
    for (const auto& [lat, lon] : c.records) map_bounds_add(&b, lat, lon);
    map_viewport v{3, 0, 0, c.width, c.height};
    EXPECT_TRUE(map_fit_view(&v, &b)) << c.why;
    EXPECT_EQ(std::make_tuple(v.zoom, v.centre_x, v.centre_y), std::make_tuple(c.zoom, c.centre_x, c.centre_y))
        << c.why;
  }
}

TEST(MapGeo, FitWithoutRecordsLeavesTheView) {
  map_geo_bounds b;
  map_bounds_reset(&b);
  EXPECT_TRUE(map_bounds_empty(&b));
  map_viewport v{9, 1234, 5678, 640, 480};
  EXPECT_FALSE(map_fit_view(&v, &b));
  EXPECT_EQ(std::make_tuple(v.zoom, v.centre_x, v.centre_y), std::make_tuple(9, 1234, 5678));
}

// ---- zoom steps and the centre's range ----

TEST(MapGeo, ZoomStepsKeepThePointAtTheCentre) {
  map_viewport v{0, 128, 100, 256, 256};
  map_zoom_in(&v);
  EXPECT_EQ(std::make_tuple(v.zoom, v.centre_x, v.centre_y), std::make_tuple(1, 256, 200));
  v.centre_x = 257;
  v.centre_y = -3;
  map_zoom_out(&v);  // halves toward zero: 128.5 and -1.5
  EXPECT_EQ(std::make_tuple(v.zoom, v.centre_x, v.centre_y), std::make_tuple(0, 128, -1));
  v = {0, 128, 128, 256, 256};
  map_zoom_in_at(&v, 0, 256);  // the window's bottom-left corner: world (0, 256)
  EXPECT_EQ(std::make_tuple(v.zoom, v.centre_x, v.centre_y), std::make_tuple(1, 0, 512));
}

TEST(MapGeo, ZoomStopsAtItsLimits) {
  map_viewport v{18, 1000, 2000, 640, 480};
  map_zoom_in(&v);
  map_zoom_in_at(&v, 0, 0);
  EXPECT_EQ(std::make_tuple(v.zoom, v.centre_x, v.centre_y), std::make_tuple(18, 1000, 2000));
  v = {0, 100, 200, 640, 480};
  map_zoom_out(&v);
  EXPECT_EQ(std::make_tuple(v.zoom, v.centre_x, v.centre_y), std::make_tuple(0, 100, 200));
  v = {25, 0, 0, 640, 480};
  map_clamp_centre(&v);
  EXPECT_EQ(v.zoom, map_zoom_max);
}

TEST(MapGeo, TheCentreStaysWithinAWorldWidthOfTheSquare) {
  // Panned far out and zoomed in all the way: without the range, 18
  // doublings of this centre would leave 32 bits (the sanitizer build
  // checks that no step overflows).
  map_viewport v{0, 0, 0, 1000, 800};
  map_pan(&v, INT32_MAX, INT32_MIN);
  EXPECT_EQ(std::make_pair(v.centre_x, v.centre_y), std::make_pair(511, -256));  // [-W, 2W) at W = 256
  for (int i = 0; i < 18; i++) {
    map_zoom_in_at(&v, INT32_MAX, INT32_MIN);
    const int64_t w = map_world_size(v.zoom);
    EXPECT_EQ(std::make_pair(int64_t{v.centre_x}, int64_t{v.centre_y}), std::make_pair(2 * w - 1, -w));
  }
  v = {18, INT32_MAX, INT32_MIN, 1000, 800};
  map_clamp_centre(&v);
  EXPECT_EQ(std::make_pair(v.centre_x, v.centre_y), std::make_pair((512 << 18) - 1, -(256 << 18)));
  map_centre_on(&v, 0, 0);
  EXPECT_EQ(std::make_pair(v.centre_x, v.centre_y), std::make_pair(33554432, 33554432));
  map_pan(&v, -100, 50);
  EXPECT_EQ(std::make_pair(v.centre_x, v.centre_y), std::make_pair(33554332, 33554482));
}

}  // namespace
