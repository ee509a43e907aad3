// The overlay on a headless map surface: a dot and its label, arrows and
// their labels above or below, arrow lengths and circle sizes at their
// limits, labels at the window's edges left out, the overlay modes, speed
// units, the help panel with the attribution, and nothing ever written
// outside the surface (the drawing buffer is watched through guard zones).
#include <cmath>

#include "tests/library_leaks.h"
#include "tests/map_test.h"

namespace {

// The window is 400 x 300, so at() places window (200, 150) on the view's centre, which is
// longitude 0 and latitude 0.
constexpr int32_t W = 400, H = 300;
// Everything the tests draw is found by comparing pixels against this fill: a pixel still equal to
// it was left untouched.
constexpr uint32_t paper = 0x808080;  // the map under the overlay
// Label boxes are laid out in rows of this height, so expected edges are written as multiples of
// lh; for example, five lines starting at y = 155 end at 230.
constexpr int32_t lh = 15;            // label line height

// Each test starts from reset state and a fresh W x H surface filled with paper, so pixel checks
// see only what that test drew.
struct MapOverlay : ::testing::Test {
  map_test_dir dir;
  void SetUp() override {
    map_test_reset(dir.path);
    map_test_surface(W, H, paper);
  }
  // One record at window (x, y) of a view at zoom 10 centred on (0, 0).
  map_record at(int32_t x, int32_t y, int32_t speed = 0, int32_t course = map_speed_none, uint32_t id = 111) {
    // At zoom 10 the world is 262144 pixels wide, and map_centre_on(0, 0) puts the centre at
    // 131072, 131072; window pixel x then maps to world x = 131072 + x - 200.
    map_viewport v{10, 0, 0, W, H};
    map_centre_on(&v, 0, 0);
    // The overlay draws through the installed view, so every at() call installs the same zoom-10
    // view before choosing coordinates.
    map_view_set(&v);
    // The middle of the pixel, clear of its edges.
    const int32_t wx = v.centre_x + x - W / 2, wy = v.centre_y + y - H / 2;
    // Both conversions truncate, so a longitude on a pixel's western edge could come back one
    // pixel west; the average of this pixel's edge and the next one's lands inside it. The sum is
    // formed in 64 bits.
    const int32_t lon = static_cast<int32_t>((int64_t{map_x_to_lon(wx, 10)} + map_x_to_lon(wx + 1, 10)) / 2);
    // y grows southward, so wy + 1 gives the smaller latitude; their average still falls between
    // the two edges.
    const int32_t lat = static_cast<int32_t>((int64_t{map_y_to_lat(wy, 10)} + map_y_to_lat(wy + 1, 10)) / 2);
    // With the defaults (speed 0, no course) the record is a dot, as the size cases show. Tests
    // pass id 112 for a second station so the two can be told apart.
    return map_test_record(id, lat, lon, speed, course);
  }
  void draw(const std::vector<map_record>& records) {
    map_test_store(records);
    // Drawing writes each record's window position back into the store, which the tests read
    // through map_view.store.
    map_draw_overlay();
  }
  // Pixels of a colour inside [x0, x1) x [y0, y1).
  int32_t count(uint32_t colour, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    int32_t n = 0;
    for (int32_t y = y0; y < y1; y++)
      for (int32_t x = x0; x < x1; x++) n += map_test_pixel(x, y) == colour;
    return n;
  }
  int32_t not_paper(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    // Subtracts the paper pixels from the rectangle's area, so 0 means nothing was drawn there.
    return (x1 - x0) * (y1 - y0) - count(paper, x0, y0, x1, y1);
  }
};

TEST_F(MapOverlay, DotAndLabelAtTheCentre) {
  const map_record r = at(200, 150);
  draw({r});
  const map_record& d = map_view.store.load()->records[0];
  ASSERT_EQ(d.window_x, 200);
  ASSERT_EQ(d.window_y, 150);
  // The dot is filled out to distance 2 and ringed in black at distance 3; at 5 pixels out the
  // paper shows again.
  EXPECT_EQ(map_test_pixel(200, 150), map_colour_latest);
  EXPECT_EQ(map_test_pixel(202, 150), map_colour_latest) << "radius 3";
  EXPECT_EQ(map_test_pixel(203, 150), 0u) << "black ring";
  EXPECT_EQ(map_test_pixel(200, 147), 0u);
  EXPECT_EQ(map_test_pixel(205, 150), paper);
  // Five lines (station, number, date, time, speed), the box from 5 below.
  EXPECT_EQ(map_test_pixel(200, 154), map_colour_label_frame) << "the frame's top row is y + 4";
  EXPECT_EQ(map_test_pixel(200, 155 + 5 * lh + 1), map_colour_label_frame) << "its bottom row";
  EXPECT_EQ(map_test_pixel(200, 155 + 5 * lh + 2), paper);
  EXPECT_GT(count(0xFF4444, 150, 155, 250, 155 + lh), 3) << "the station's line in its colour";
  EXPECT_GT(count(0xFFFF00, 150, 155 + lh, 250, 155 + 2 * lh), 0) << "its number in yellow";
  EXPECT_GT(count(0xFFFFFF, 150, 155 + 2 * lh, 250, 155 + 5 * lh), 10) << "date, time, speed in white";
}

TEST_F(MapOverlay, ArrowsPointAlongTheCourse) {
  // 60 km/h: (60000 + 1250) / 2500 = 24 pixels. Course 0 points up: the body
  // lies below the tip and the label goes above it.
  draw({at(200, 150, 60000, 0)});
  EXPECT_EQ(map_test_pixel(200, 162), map_colour_latest) << "inside the arrow, below the tip";
  // Course 0 puts the body below the tip, so the label can go above without meeting it.
  EXPECT_EQ(map_test_pixel(200, 173), 0u) << "its base: 150 + 24 cos 10 deg = 173.6";
  EXPECT_EQ(map_test_pixel(200, 175), paper);
  EXPECT_EQ(map_test_pixel(200, 146), map_colour_label_frame) << "the label's box ends 4 above the tip";
  EXPECT_EQ(map_test_pixel(200, 147), paper);
  // Checks rows 176 up to H - 20 below the arrow and confirms the label went above.
  EXPECT_EQ(not_paper(150, 176, 250, H - 20), 0) << "nothing below the arrow";

  // The surface is cleared so pixels from the previous arrow cannot satisfy the next checks.
  win_clear(&map_view.surface, paper, 0);
  draw({at(200, 150, 60000, 180)});
  EXPECT_EQ(map_test_pixel(200, 138), map_colour_latest) << "course 180: the body above";
  // The base lies at 150 - 23.6 = 126.4, which truncates to 126.
  EXPECT_EQ(map_test_pixel(200, 126), 0u) << "150 - 23.6, truncated toward zero";
  EXPECT_EQ(map_test_pixel(200, 154), map_colour_label_frame) << "the label 5 below the tip";
  EXPECT_EQ(not_paper(150, 0, 250, 124), 0) << "nothing above the arrow";

  win_clear(&map_view.surface, paper, 0);
  draw({at(200, 150, 60000, 90)});
  EXPECT_EQ(map_test_pixel(188, 150), map_colour_latest) << "course 90 points east: the body to the west";
  EXPECT_EQ(map_test_pixel(200, 146), map_colour_label_frame) << "90 is still a northern course: label above";
}

TEST_F(MapOverlay, MarkerSizesAndTheirLimits) {
  struct size_case {
    int32_t speed, course;
    map_marker_kind kind;
    int32_t size;  // radius or length
    // With two lines at y = 100, dots and circles put the label at y + radius + 2; arrows with a
    // northern course put it 5 + 2 x lh above the tip.
    int32_t label_top;  // for 2 lines at y = 100
  };
  // A speed below 5000, a negative speed or no speed gives a dot. Without a course, speed gives a
  // circle whose radius is capped at 10. Arrows are (speed + 1250) / 2500 long, held to 11..50:
  // 26249 gives 10, raised to 11; 28750 gives 12; 123749 gives 49; 123750 gives 50. Courses 270 to
  // 90 through 0 put the label above, while 91 and 269 put it below.
  const size_case cases[] = {
      {0, 45, map_marker_dot, 3, 105},
      {4999, 45, map_marker_dot, 3, 105},
      {map_speed_none, map_speed_none, map_marker_dot, 3, 105},
      {-1, 10, map_marker_dot, 3, 105},
      {5000, map_speed_none, map_marker_circle, 3, 105},
      {60000, map_speed_none, map_marker_circle, 5, 107},
      {400000, map_speed_none, map_marker_circle, 10, 112},
      {210000, map_speed_none, map_marker_circle, 10, 112},
      {5000, 0, map_marker_arrow, 11, 100 - 5 - 2 * lh},
      {60000, 270, map_marker_arrow, 24, 100 - 5 - 2 * lh},
      {60000, 269, map_marker_arrow, 24, 105},
      {60000, 91, map_marker_arrow, 24, 105},
      {400000, 359, map_marker_arrow, 50, 100 - 5 - 2 * lh},
      {123750, 0, map_marker_arrow, 50, 100 - 5 - 2 * lh},
      {123749, 0, map_marker_arrow, 49, 100 - 5 - 2 * lh},
      {26249, 0, map_marker_arrow, 11, 100 - 5 - 2 * lh},
      {28750, 0, map_marker_arrow, 12, 100 - 5 - 2 * lh},
  };
  for (const size_case& c : cases) {
    const map_record r = map_test_record(1, 0, 0, c.speed, c.course);
    const map_marker m = map_marker_of(&r, 100, 2, lh);
    EXPECT_EQ(m.kind, c.kind) << c.speed << " " << c.course;
    EXPECT_EQ(m.kind == map_marker_arrow ? m.length : m.radius, c.size) << c.speed << " " << c.course;
    EXPECT_EQ(m.label_top, c.label_top) << c.speed << " " << c.course;
  }
  // Drawn: 400 km/h going north reaches 50 pixels, 5 km/h 11.
  map_view.overlay_mode.store(map_overlay_markers);
  draw({at(100, 100, 400000, 0), at(300, 100, 5000, 0, 112)});
  // A 50-pixel arrow pointing north ends near 100 + 50 cos 10 deg = 149.2, so row 147 is inked and
  // row 151 is not; the 11-pixel arrow ends near 110.8.
  EXPECT_NE(map_test_pixel(100, 147), paper);
  EXPECT_EQ(map_test_pixel(100, 151), paper);
  EXPECT_NE(map_test_pixel(300, 108), paper);
  EXPECT_EQ(map_test_pixel(300, 112), paper);
  // 60 km/h without a course: a circle of radius 5.
  win_clear(&map_view.surface, paper, 0);
  draw({at(200, 150, 60000)});
  EXPECT_EQ(map_test_pixel(204, 150), map_colour_latest);
  EXPECT_EQ(map_test_pixel(205, 150), 0u);
  EXPECT_EQ(map_test_pixel(207, 150), paper);
}

TEST_F(MapOverlay, LabelsThatWouldCrossAnEdgeAreLeftOut) {
  struct edge_case {
    int32_t x, y;
    const char* where;
  };
  // Each label would cross the left, right or bottom edge. The counts stop at H - 20 because the
  // attribution is drawn in the bottom rows.
  const edge_case cases[] = {{5, 150, "left"}, {W - 6, 150, "right"}, {200, H - 20, "bottom"}};
  for (const edge_case& c : cases) {
    win_clear(&map_view.surface, paper, 0);
    draw({at(c.x, c.y)});
    EXPECT_EQ(map_test_pixel(c.x, c.y), map_colour_latest) << c.where << ": the marker is drawn";
    EXPECT_EQ(count(map_colour_label_frame, 0, 0, W, H - 20), 0) << c.where << ": no label";
  }
  win_clear(&map_view.surface, paper, 0);
  draw({at(200, 150, 60000, 0)});
  EXPECT_GT(count(map_colour_label_frame, 0, 0, W, H), 0) << "an arrow near the middle keeps its label above";
  win_clear(&map_view.surface, paper, 0);
  draw({at(200, 60, 60000, 0)});
  // A label above would need 5 + 5 x lh = 80 rows above a tip at y = 60. It is left out, not moved
  // below.
  EXPECT_EQ(count(map_colour_label_frame, 0, 0, W, H - 20), 0) << "too near the top for a label above";
  // Outside the window by more than 100 pixels: not drawn, not placed.
  draw({at(-101, 150)});
  EXPECT_EQ(map_view.store.load()->records[0].window_x, map_not_drawn);
  draw({at(-99, 150)});
  EXPECT_EQ(map_view.store.load()->records[0].window_x, -99);
}

TEST_F(MapOverlay, OverlayModes) {
  const std::vector<map_record> records = {at(100, 100), at(300, 100, 60000, 0, 112)};
  map_view.overlay_mode.store(map_overlay_markers);
  draw(records);
  EXPECT_EQ(map_test_pixel(100, 100), map_colour_latest);
  EXPECT_EQ(count(map_colour_label_frame, 0, 0, W, H), 0) << "markers only";

  win_clear(&map_view.surface, paper, 0);
  map_view.overlay_mode.store(map_overlay_hidden);
  draw(records);
  EXPECT_EQ(not_paper(0, 0, W, H - 20), 0) << "nothing but the attribution";
  // In hidden mode both records are marked as not drawn, not just the first.
  EXPECT_EQ(map_view.store.load()->records[0].window_x, map_not_drawn);
  EXPECT_EQ(map_view.store.load()->records[1].window_y, map_not_drawn);

  // Selection: only the selected station, only its latest report.
  win_clear(&map_view.surface, paper, 0);
  map_view.overlay_mode.store(map_overlay_markers);
  // With show_all off, only records of the selected id are drawn; the arrow at 300 points north,
  // so its body covers (300, 110).
  map_view.show_all.store(0);
  map_view.selected.store(112);
  draw(records);
  EXPECT_EQ(map_test_pixel(100, 100), paper);
  EXPECT_NE(map_test_pixel(300, 110), paper);
}

TEST_F(MapOverlay, ColoursByIndexFromTheNewest) {
  EXPECT_EQ(map_marker_colour(1), 0xFFFF00u);
  EXPECT_EQ(map_marker_colour(2), 0x00FF00u);
  EXPECT_EQ(map_marker_colour(5), 0x00FF00u);
  EXPECT_EQ(map_marker_colour(6), 0x00CC00u);
  map_view.overlay_mode.store(map_overlay_markers);
  std::vector<map_record> track;
  // The last record pushed, at x = 290, is the newest; the one at x = 50 is seventh from the
  // newest and takes the colour of index 6 and above.
  for (int32_t i = 0; i < 7; i++) track.push_back(at(50 + 40 * i, 150));
  draw(track);
  EXPECT_EQ(map_test_pixel(50, 150), 0x00CC00u) << "the oldest of seven: index 7 from the newest";
  EXPECT_EQ(map_test_pixel(90, 150), 0x00CC00u);
  EXPECT_EQ(map_test_pixel(130, 150), 0x00FF00u);
  EXPECT_EQ(map_test_pixel(290, 150), map_colour_latest);
}

TEST_F(MapOverlay, LabelLinesAndSpeedUnits) {
  // With is_address set, the identity is printed as a dotted address. The mph figure uses
  // 0.0006213712 miles per unit of speed, and km/h rounds to the nearest thousand.
  map_record r = map_test_record(0x0A000001, 0, 0, 16093, 45);
  r.is_address = 1;
  r.index_oldest = 3;
  // Six lines of 16 characters each, matching the most lines map_label_lines returns here.
  char lines[6][16];
  uint32_t colours[6];
  ASSERT_EQ(map_label_lines(&r, lines, colours), 5);
  EXPECT_STREQ(lines[0], "10.0.0.1");
  EXPECT_EQ(colours[0], 0xFF4444u);
  EXPECT_STREQ(lines[1], "3");
  EXPECT_STREQ(lines[2], "05-17");
  EXPECT_STREQ(lines[3], "08:15:00");
  EXPECT_STREQ(lines[4], "10 mph") << "16093 x 0.0006213712 + 0.5 = 10.4996";
  map_view.speed_mph.store(0);
  map_view.show_course.store(1);
  ASSERT_EQ(map_label_lines(&r, lines, colours), 6);
  EXPECT_STREQ(lines[4], "16 km/h") << "(16093 + 500) / 1000";
  EXPECT_STREQ(lines[5], "45\xB0");
  r.speed = map_speed_none;
  ASSERT_EQ(map_label_lines(&r, lines, colours), 6) << "empty lines still count";
  EXPECT_STREQ(lines[4], "");
  EXPECT_STREQ(lines[5], "");
  map_view.show_identity.store(0);
  map_view.show_datetime.store(0);
  EXPECT_EQ(map_label_lines(&r, lines, colours), 3);
  // Without is_address, the same field is formatted as text, not as an address.
  r.identity = 4294967295u;
  r.is_address = 0;
  map_view.show_identity.store(1);
  map_label_lines(&r, lines, colours);
  EXPECT_STREQ(lines[0], "AKSC2PE");
}

TEST_F(MapOverlay, BlendTableAndGlyphs) {
  // t[i] mixes the two colours channel by channel as fg x 32i / 256 + bg x (256 - 32i) / 256,
  // truncated; t[0] is the background and t[8] is the foreground.
  uint32_t t[9];
  map_blend_table(0xFF4444, 0x000000, t);
  EXPECT_EQ(t[0], 0x000000u);
  EXPECT_EQ(t[4], 0x7F2222u) << "255 x 128 / 256 = 127, 68 x 128 / 256 = 34";
  EXPECT_EQ(t[8], 0xFF4444u);
  map_blend_table(0xFFFFFF, 0x333333, t);
  EXPECT_EQ(t[0], 0x333333u);
  EXPECT_EQ(t[2], 0x656565u) << "255 x 64 / 256 + 51 x 192 / 256 = 63 + 38";
  // A text cell is painted whole: a blank on white paints its cell black.
  map_draw_label_text(&map_view.surface, &map_view.label_font, "  ", 0xFFFFFF, 0x000000, 10, 10);
  const int32_t blank = map_view.label_font.widths[uint8_t{' '}];
  EXPECT_EQ(count(0, 10, 10, 10 + 2 * blank, 10 + lh), 2 * blank * lh);
  EXPECT_EQ(map_test_pixel(10 + 2 * blank, 10), paper);
  // The row comes first, so this W lands at x = 10, y = 40, where the checks below look for it.
  map_draw_label_text(&map_view.surface, &map_view.label_font, "W", 0xFF0000, 0x000000, 40, 10);
  int32_t inked = 0;
  for (int32_t y = 40; y < 40 + lh; y++)
    for (int32_t x = 10; x < 30; x++) inked += map_test_pixel(x, y) != 0 && map_test_pixel(x, y) != paper;
  EXPECT_GT(inked, 10) << "the W's strokes";
  EXPECT_EQ(map_test_pixel(10 + map_view.label_font.widths[uint8_t{'W'}], 40), paper) << "the cell ends at its width";
}

// The drawing buffer inside a larger block whose edges are watched.
struct guarded_buffer {
  // 4096 words of marker on each side of the buffer; any write outside the surface changes one of
  // them.
  static constexpr size_t guard = 4096;
  static constexpr uint32_t mark = 0xA5A5A5A5;
  std::vector<uint32_t> block;
  uint32_t *saved_draw, *saved_shown;
  explicit guarded_buffer(win_surface* s) {
    const size_t n = static_cast<size_t>(s->width.load()) * s->height.load();
    block.assign(n + 2 * guard, mark);
    win_lock(s);
    saved_draw = s->draw;
    saved_shown = s->shown;
    // Both pointers aim at the middle of the block, under the surface's lock, so drawing and
    // showing both use the watched buffer until restore.
    s->draw = s->shown = block.data() + guard;
    for (size_t i = 0; i < n; i++) s->draw[i] = paper;
    win_unlock(s);
  }
  bool guards_intact() const {
    for (size_t i = 0; i < guard; i++)
      if (block[i] != mark || block[block.size() - 1 - i] != mark) return false;
    return true;
  }
  void restore(win_surface* s) {
    win_lock(s);
    s->draw = saved_draw;
    s->shown = saved_shown;
    win_unlock(s);
  }
};

TEST_F(MapOverlay, HelpPanelWithTheAttribution) {
  map_test_surface(800, 700, paper);
  map_draw_help();
  EXPECT_EQ(map_test_pixel(400, 350), map_colour_help) << "centred";
  EXPECT_EQ(map_test_pixel(2, 350), paper);
  // Title, blank, 24 keys, blank, 2 panning keys, blank, 4 mouse rows,
  // blank, attribution: 36 rows, centred.
  const int32_t top = (700 - 36 * lh) / 2;
  EXPECT_EQ(map_test_pixel(400, top - 3), map_colour_help);
  EXPECT_EQ(map_test_pixel(400, top - 4), paper);
  EXPECT_EQ(map_test_pixel(400, top + 36 * lh + 2), map_colour_help);
  EXPECT_EQ(map_test_pixel(400, top + 36 * lh + 3), paper);
  EXPECT_GT(count(map_colour_help_title, 0, top, 800, top + lh), 5) << "the title";
  EXPECT_GT(count(map_colour_help_title, 0, top + 35 * lh, 800, top + 36 * lh), 20) << "the attribution, last";
  EXPECT_GT(count(0xFFFF00, 0, top + 2 * lh, 800, top + 26 * lh), 100) << "keys in yellow";
  EXPECT_GT(count(0xFFFFFF, 0, top + 2 * lh, 800, top + 26 * lh), 300) << "descriptions in white";
}

TEST_F(MapOverlay, NothingIsWrittenOutsideASmallWindow) {
  map_test_surface(100, 100, paper);
  guarded_buffer g(&map_view.surface);
  map_draw_help();
  map_draw_attribution();
  map_draw_label_text(&map_view.surface, &map_view.label_font, "clipped on every side", 0xFFFFFF, 0, -7, -30);
  map_draw_label_text(&map_view.surface, &map_view.label_font, "clipped", 0xFFFFFF, 0, 95, 80);
  map_draw_label_text(&map_view.surface, &map_view.label_font, "far away", 0xFFFFFF, 0, 100000, -100000);
  std::vector<uint32_t> tile(map_tile_pixels);
  map_fill_tile(tile.data(), 0x123456);
  // The arguments are zoom, column, row, window x, window y, pixels and grid; these tiles lie
  // mostly off the 100 x 100 window.
  map_draw_tile(2, 1, 1, -200, 60, tile.data(), 1);
  map_draw_tile(2, 1, 1, 90, -250, tile.data(), 1);
  map_test_store({at(50, 50, 400000, 0), at(99, 99, 60000), at(0, 0)});
  map_draw_overlay();
  // Read before restore, because restore points draw back at the surface's own buffer.
  const bool intact = g.guards_intact();
  const uint32_t corner = map_view.surface.draw[0];
  g.restore(&map_view.surface);
  EXPECT_TRUE(intact) << "a write outside the 100 x 100 buffer";
  EXPECT_NE(corner, paper) << "the panel covers the window";
}

TEST_F(MapOverlay, TilesAndTheirGrid) {
  map_test_surface(W, H, paper);
  std::vector<uint32_t> tile(map_tile_pixels);
  map_fill_tile(tile.data(), 0xFFFFFF);
  // A 256-pixel tile at (-10, 20) covers x from -10 to 245 and y from 20 to 275.
  map_draw_tile(3, 1, 2, -10, 20, tile.data(), 1);
  EXPECT_EQ(map_test_pixel(0, 19), paper);
  EXPECT_EQ(map_test_pixel(0, 20), 0u) << "the top border";
  EXPECT_EQ(map_test_pixel(245, 20), 0u);
  EXPECT_EQ(map_test_pixel(246, 20), paper);
  EXPECT_EQ(map_test_pixel(0, 21), 0xFFFFFFu) << "the left border lies off the window and is not drawn";
  // The grid marks only the top and left edges, so the tile's last column and row stay white.
  EXPECT_EQ(map_test_pixel(245, 275), 0xFFFFFFu);
  EXPECT_EQ(map_test_pixel(246, 275), paper);
  EXPECT_GT(count(0xFFFFFF, 80, 140, 160, 155), 0);
  EXPECT_GT(count(0, 80, 140, 160, 155), 20) << "the label \"3/1/2\" 120 below the tile's top, on black";
  // At y = -200 the tile ends at row 55; with grid 0 no border is drawn.
  map_draw_tile(3, 1, 2, 300, -200, tile.data(), 0);
  EXPECT_EQ(map_test_pixel(399, 0), 0xFFFFFFu);
  EXPECT_EQ(map_test_pixel(300, 55), 0xFFFFFFu) << "no grid";
  EXPECT_EQ(map_test_pixel(300, 56), paper);
}

}  // namespace
