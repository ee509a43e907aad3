// The station map on a headless map surface: a station's dot and its label
// with two outlines, the label above the dot at the bottom edge, labels kept
// where they cross an edge, the information line in each unit and bearing
// order, which stations show, overlay modes, names that begin like stored
// texts with the strict switch on, the 21-row help panel, the key table and
// the status line.
#include "mapview/map_station_settings.h"
#include "mapview/map_viewer_b.h"
#include "runtime/text.h"
#include "tests/library_leaks.h"
#include "tests/map_test.h"

namespace {

// SetUp brings the surface back to this size before each test, including after the help panel test
// enlarges it.
constexpr int32_t W = 400, H = 300;
constexpr uint32_t paper = 0x808080;  // the map under the overlay
// Black is the label box, the inner outline and the dot's ring; grey the outer outline; red the
// name; yellow the text and the latest station's dot; white the information line.
constexpr uint32_t black = 0x000000, grey = 0x444444, red = 0xFF4444, yellow = 0xFFFF00, white = 0xFFFFFF;

// SetUp selects viewer b, resets the start values and sources, empties the station store and
// centres a zoom-10 view on position 0, 0. The headless surface and the label font are created
// only once and then reused by later tests.
struct MapStationView : ::testing::Test {
  // Taken from the label font, so the expected pixel rows scale with its height rather than a
  // fixed number.
  int32_t lh = 0;  // label line height
  void SetUp() override {
    map_view.viewer = &map_viewer_b;
    map_station_start_values();
    map_default_sources();
    map_stations_init();
    map_view.stations.load()->count.store(0);
    map_view.quit.store(0);
    map_view.status_dirty.store(0);
    // The surface and the fixed label font, drawn with the surface's text
    // command: no coverage cache.
    win_surface* s = &map_view.surface;
    // The surface survives between tests: it is opened on the first run and afterwards only
    // resized when a test changed its size.
    if (s->thread_state.load() != win_headless) {
      s->width.store(W);
      s->height.store(H);
      ASSERT_EQ(win_open_headless(s), 0);
    } else if (s->width.load() != W || s->height.load() != H) {
      ASSERT_EQ(win_resize(s, W, H), 0);
    }
    if (map_view.label_font.handle == nullptr) {
      ASSERT_EQ(win_font_create(s, &map_view.label_font, map_label_face(), 15, map_font_weight, 0, 0), 0);
    }
    ASSERT_EQ(map_view.label_font.glyph_cache, nullptr);
    lh = map_view.label_font.height;
    win_clear(s, paper, 0);
    // Zoom 10 over the whole 400 x 300 window, then centred on latitude and longitude 0.
    map_viewport v{10, 0, 0, W, H};
    map_centre_on(&v, 0, 0);
    map_view_set(&v);
  }
  // Only one test turns txt_strict on; resetting it here keeps it from reaching later tests.
  void TearDown() override { txt_strict = false; }

  // A position that shows at window (x, y): the middle of the pixel.
  void position_at(int32_t x, int32_t y, int32_t* lat, int32_t* lon) {
    // Window x 200 maps to the view's centre x, since 200 - W / 2 is 0. Averaging the coordinates
    // of wx and wx + 1 aims at the middle of the pixel, so the dot lands on it. The int64 sum
    // cannot overflow.
    const map_viewport v = map_view_port();
    const int32_t wx = v.centre_x + x - W / 2, wy = v.centre_y + y - H / 2;
    *lon = static_cast<int32_t>((int64_t{map_x_to_lon(wx, 10)} + map_x_to_lon(wx + 1, 10)) / 2);
    *lat = static_cast<int32_t>((int64_t{map_y_to_lat(wy, 10)} + map_y_to_lat(wy + 1, 10)) / 2);
  }
  // Distance 1234, bearing 123 and frequency 14550000 are what TheInformationLine expects to read
  // back as 12.34 km, bearing 123 and 145.5.
  map_station station(int32_t x, int32_t y, const char* name, const char* text = "", int32_t kind = map_kind_station) {
    map_station r{};
    position_at(x, y, &r.lat, &r.lon);
    text_copy_n(r.name, name, map_station_name_max);
    text_copy_n(r.text, text, map_station_text_max);
    r.kind = kind;
    r.frequency = 14550000;
    r.distance = 1234;
    r.bearing = 123;
    return r;
  }
  map_station home(int32_t x, int32_t y) { return station(x, y, "*home*", "", map_kind_home); }
  // The records as a reading leaves them: numbered per kind.
  void draw(const std::vector<map_station>& records, int32_t list_end = 0) {
    map_station_store* s = map_view.stations.load();
    for (size_t i = 0; i < records.size(); i++) s->records[i] = records[i];
    s->count.store(static_cast<int32_t>(records.size()));
    s->list_end = list_end;
    map_station_number(s);
    win_clear(&map_view.surface, paper, 0);
    map_draw_station_overlay();
  }
  // Counts over the half-open rectangle x0..x1-1 by y0..y1-1.
  int32_t count(uint32_t colour, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    int32_t n = 0;
    for (int32_t y = y0; y < y1; y++)
      for (int32_t x = x0; x < x1; x++) n += map_test_pixel(x, y) == colour;
    return n;
  }
  // The label box is as wide as its widest line, so the tests find its left edge as the dot's x
  // minus half of this.
  int32_t widest(const map_station& r) {
    char lines[3][map_station_line_max];
    uint32_t colours[3];
    const int32_t n = map_station_label_lines(&r, lines, colours);
    int32_t w = 0;
    for (int32_t k = 0; k < n; k++) w = std::max(w, win_text_width(&map_view.label_font, lines[k]));
    return w;
  }
};

// The dot at (200, 120) is yellow out to radius 3 at x 202, ringed in black at 203. The label
// starts 5 rows below, at 125. The black outline lies one pixel outside the box at left - 1, right
// and bottom, and the grey one a pixel further out.
TEST_F(MapStationView, ADotAndItsLabelWithTwoOutlines) {
  const map_station r = station(200, 120, "Alpha FM", "on the hill");
  draw({r});
  EXPECT_EQ(map_test_pixel(200, 120), yellow) << "the latest station";
  EXPECT_EQ(map_test_pixel(202, 120), yellow) << "radius 3";
  EXPECT_EQ(map_test_pixel(203, 120), black) << "its ring";
  EXPECT_EQ(map_test_pixel(205, 120), paper);
  // Three lines from 5 below the dot: name, text, information.
  const int32_t top = 125, left = 200 - widest(r) / 2, right = left + widest(r), bottom = top + 3 * lh;
  EXPECT_EQ(map_test_pixel(left + 2, top - 1), grey) << "the grey outline's top row";
  EXPECT_EQ(map_test_pixel(left + 2, top - 2), paper);
  EXPECT_EQ(map_test_pixel(left + 2, bottom), black) << "the black outline's bottom row";
  EXPECT_EQ(map_test_pixel(left + 2, bottom + 1), grey) << "the grey one's";
  EXPECT_EQ(map_test_pixel(left + 2, bottom + 2), paper);
  EXPECT_EQ(map_test_pixel(left - 1, top + 5), black);
  EXPECT_EQ(map_test_pixel(left - 2, top + 5), grey);
  EXPECT_EQ(map_test_pixel(left - 3, top + 5), paper);
  EXPECT_EQ(map_test_pixel(right, top + 5), black);
  EXPECT_EQ(map_test_pixel(right + 1, top + 5), grey);
  EXPECT_EQ(map_test_pixel(right + 2, top + 5), paper);
  EXPECT_GT(count(red, left, top, right, top + lh), 10) << "the name";
  EXPECT_GT(count(yellow, left, top + lh, right, top + 2 * lh), 10) << "the text";
  EXPECT_GT(count(white, left, top + 2 * lh, right, bottom), 10) << "the information line";
  EXPECT_GT(count(black, left, top, right, bottom), 100) << "all on black";
  // The bottom 20 rows hold the attribution and are left out of the count.
  EXPECT_EQ(count(red, 0, bottom + 2, W, H - 20) + count(red, 0, 0, W, top), 0) << "nothing else";
}

// At y = H - 7 - 3 * lh the grey bottom row falls at H - 1, the last row, so the label still fits
// below. One pixel lower it would fall off the surface, so the label moves above with its top at y
// - 5 - 3 * lh.
TEST_F(MapStationView, AtTheBottomEdgeTheLabelGoesAbove) {
  struct row {
    int32_t y;
    bool above;
  };
  // Below fits while its grey outline's bottom row (y + 5 + 3 lines + 1) stays inside.
  const row rows[] = {{150, false}, {H - 7 - 3 * lh, false}, {H - 6 - 3 * lh, true}, {H - 2, true}};
  for (const row& w : rows) {
    SCOPED_TRACE(w.y);
    // Right of the attribution in the bottom-left corner.
    const map_station r = station(W - 50, w.y, "Alpha FM", "on the hill");
    draw({r});
    // The attribution's rightmost pixel in the bottom row is found by its colour, and the
    // assertion keeps the label's grey outline clear of it.
    int32_t attribution_end = 0;
    for (int32_t x = 0; x < W; x++)
      if (map_test_pixel(x, H - 1) == 0xE8E8E8) attribution_end = x;
    const int32_t left = W - 50 - widest(r) / 2;
    ASSERT_GT(left - 2, attribution_end);
    const int32_t top = w.above ? w.y - 5 - 3 * lh : w.y + 5;
    EXPECT_EQ(map_station_label_top(w.y, 3, lh, H), top);
    EXPECT_EQ(map_test_pixel(left + 2, top - 1), grey);
    EXPECT_EQ(map_test_pixel(left + 2, top + 3 * lh + 1), grey);
    EXPECT_GT(count(red, left, top, W, top + lh), 10) << "the name on the label's first line";
  }
}

// Stations 3 or 4 pixels from the left and right edges and 1 from the top still get a framed
// label, and the surface clips what lies outside.
TEST_F(MapStationView, LabelsAcrossAnEdgeAreDrawnAllTheSame) {
  struct row {
    int32_t x, y;
    const char* where;
  };
  const row rows[] = {{3, 150, "left"}, {W - 4, 150, "right"}, {200, 1, "top"}};
  for (const row& w : rows) {
    draw({station(w.x, w.y, "A long station name", "with its long text")});
    EXPECT_GT(count(red, 0, 0, W, H), 10) << w.where << ": the name is drawn";
    EXPECT_GT(count(grey, 0, 0, W, H), 20) << w.where << ": and framed";
  }
  // More than 100 pixels outside: nothing.
  draw({station(-101, 150, "Far out")});
  EXPECT_EQ(count(red, 0, 0, W, H), 0);
}

// The bearing goes before or after the distance as bearing_first says; the frequency 14550000
// shows as 145.5, followed by short_a and short_b.
TEST_F(MapStationView, TheInformationLine) {
  struct row {
    int32_t miles, shown, first;
    const char* line;
  };
  // 12.34 km = 7.667... miles, cut to hundredths.
  const row rows[] = {
      {0, 0, 0, "12.34 km 145.5 A1 B2"},     {1, 0, 0, "7.66 mi 145.5 A1 B2"},
      {0, 1, 1, "123\xB0 12.34 km 145.5 A1 B2"}, {0, 1, 0, "12.34 km 123\xB0 145.5 A1 B2"},
      {1, 1, 1, "123\xB0 7.66 mi 145.5 A1 B2"},
  };
  map_station r = station(200, 150, "Alpha FM", "on the hill");
  text_copy(r.short_a, "A1");
  text_copy(r.short_b, "B2");
  for (const row& w : rows) {
    map_view.distance_miles.store(w.miles);
    map_view.bearing_shown.store(w.shown);
    map_view.bearing_first.store(w.first);
    char lines[3][map_station_line_max];
    uint32_t colours[3];
    ASSERT_EQ(map_station_label_lines(&r, lines, colours), 3);
    EXPECT_STREQ(lines[0], "Alpha FM");
    EXPECT_STREQ(lines[1], "on the hill");
    EXPECT_STREQ(lines[2], w.line);
    EXPECT_EQ(colours[0], red);
    EXPECT_EQ(colours[1], yellow);
    EXPECT_EQ(colours[2], white);
  }
  // Empty lines are left out; the home has no information line.
  map_station bare = station(200, 150, "", "");
  char lines[3][map_station_line_max];
  uint32_t colours[3];
  ASSERT_EQ(map_station_label_lines(&bare, lines, colours), 1);
  EXPECT_EQ(colours[0], white);
  EXPECT_EQ(map_station_label_lines(&r, lines, colours), 3);
  const map_station h = home(200, 150);
  ASSERT_EQ(map_station_label_lines(&h, lines, colours), 1);
  EXPECT_STREQ(lines[0], "*home*");
}

// A station whose lat and lon are both 0 is not drawn, even though the view's centre (200, 150) is
// exactly where it would land. With the start value of max_index only the latest station and the
// home show; with all, the older stations are green. Once list_end is set, no station is yellow,
// and max_index 1 then shows none.
TEST_F(MapStationView, WhichStationsShow) {
  const std::vector<map_station> records = {home(100, 100), station(200, 200, "Nowhere"), station(200, 100, "Older"),
                                            station(300, 100, "Latest")};
  std::vector<map_station> with_nowhere = records;
  with_nowhere[1].lat = with_nowhere[1].lon = 0;
  map_view.overlay_mode.store(map_overlay_markers);
  draw(with_nowhere);
  EXPECT_EQ(map_test_pixel(100, 100), yellow) << "the home";
  EXPECT_EQ(map_test_pixel(300, 100), yellow) << "the latest station";
  EXPECT_EQ(map_test_pixel(200, 100), paper) << "max index 1: not the older one";
  map_view.max_index.store(map_index_all);
  draw(with_nowhere);
  EXPECT_EQ(map_test_pixel(200, 100), 0x00FF00u) << "every station: the older one green";
  EXPECT_EQ(map_test_pixel(200, 150), paper) << "the view is centred on 0, 0: no station there";
  // After an end line no station is the latest: none is yellow.
  draw(records, 1);
  EXPECT_EQ(map_test_pixel(100, 100), yellow) << "the home stays";
  EXPECT_EQ(map_test_pixel(300, 100), 0x00FF00u);
  EXPECT_EQ(map_test_pixel(200, 200), 0x00FF00u);
  map_view.max_index.store(1);
  draw(records, 1);
  EXPECT_EQ(map_test_pixel(300, 100), paper) << "latest only: no station at all";
}

// Markers mode draws the dots but no label frames. Hidden mode leaves every pixel above the
// attribution rows paper, which is what the count of at least W * (H - 20) checks.
TEST_F(MapStationView, OverlayModes) {
  const std::vector<map_station> records = {home(100, 100), station(300, 100, "Latest", "text")};
  map_view.overlay_mode.store(map_overlay_markers);
  draw(records);
  EXPECT_EQ(map_test_pixel(300, 100), yellow);
  EXPECT_EQ(count(grey, 0, 0, W, H - 20), 0) << "dots only";
  map_view.overlay_mode.store(map_overlay_hidden);
  draw(records);
  EXPECT_EQ(count(yellow, 0, 0, W, H - 20), 0) << "nothing but the attribution";
  EXPECT_GT(count(paper, 0, 0, W, H - 20), W * (H - 20) - 1);
}

// A name from the station file that starts with a byte of 128..159 looks
// like a stored text; the strict switch makes a damaged stored text crash.
// Drawn and measured, it stays a plain text.
TEST_F(MapStationView, NamesThatBeginLikeStoredTextsAreDrawnAsTheyAre) {
  txt_strict = true;
  // Both strings begin with a byte in 128..159. Drawing must still put the name in red and the
  // text in yellow in the two rows below the dot, and must leave the stored name unchanged.
  const map_station r = station(200, 120, "\x8AKlub", "\x9F text");
  draw({r});
  EXPECT_GT(count(red, 0, 125, W, 125 + lh), 5);
  EXPECT_GT(count(yellow, 0, 125 + lh, W, 125 + 2 * lh), 5);
  EXPECT_STREQ(map_view.stations.load()->records[0].name, "\x8AKlub");
}

// The key table ends at an entry whose first code is 0. Each key's text, plus a 10-pixel gap, must
// fit left of the position of its help column, and the extra rows are checked the same way.
TEST_F(MapStationView, HelpPanelOf21Rows) {
  const map_help_panel& p = map_station_help;
  EXPECT_EQ(map_help_panel_rows(&p), 21);
  // Every key fits left of its column's position, so nothing is drawn off the panel.
  for (const map_key_command* k = p.keys; k->codes[0] != 0; k++)
    EXPECT_LE(win_text_width(&map_view.label_font, txt_decipher(k->keys)) + 10, p.positions[k->help_column])
        << txt_decipher(k->keys);
  for (int32_t i = 0; i < p.extras; i++)
    EXPECT_LE(win_text_width(&map_view.label_font, txt_decipher(p.extra[i].keys)) + 10, p.positions[p.extra[i].column])
        << txt_decipher(p.extra[i].keys);
  constexpr int32_t w = 600, h = 400;
  // The panel is drawn on a larger surface; the next SetUp resizes it back to 400 x 300.
  ASSERT_EQ(win_resize(&map_view.surface, w, h), 0);
  win_clear(&map_view.surface, paper, 0);
  map_draw_station_help();
  int32_t left = 0, top = 0, width = 0, height = 0;
  // The panel is centred both ways, with its frame reaching 3 pixels beyond it on the top left and
  // 5 and 2 on the right and bottom.
  map_help_panel_place(&p, &left, &top, &width, &height);
  EXPECT_EQ(height, 21 * lh);
  EXPECT_EQ(top, (h - 21 * lh) / 2) << "centred";
  EXPECT_EQ(left, (w - width) / 2);
  EXPECT_EQ(map_test_pixel(left - 3, top - 3), map_colour_help);
  EXPECT_EQ(map_test_pixel(left - 4, top - 3), paper);
  EXPECT_EQ(map_test_pixel(left + width + 5, top + height + 2), map_colour_help);
  EXPECT_EQ(map_test_pixel(left + width + 6, top + height + 2), paper);
  EXPECT_GT(count(map_colour_help_title, left + 80, top, left + width, top + lh), 10) << "the title from 80";
  EXPECT_EQ(count(map_colour_help_title, left, top, left + 79, top + lh), 0);
  EXPECT_GT(count(yellow, left, top + 2 * lh, left + 53, top + 14 * lh), 50) << "12 keys right-aligned at 53";
  EXPECT_EQ(count(yellow, left + 54, top + 2 * lh, left + width, top + 14 * lh), 0);
  EXPECT_GT(count(white, left + 73, top + 2 * lh, left + width, top + 14 * lh), 200) << "their descriptions from 73";
  EXPECT_GT(count(yellow, left, top + 15 * lh, left + 171, top + 17 * lh), 20) << "2 panning keys before 171";
  EXPECT_GT(count(yellow, left, top + 18 * lh, left + 94, top + 21 * lh), 20) << "3 mouse rows before 94";
  EXPECT_EQ(count(yellow, left + 95, top + 18 * lh, left + width, top + 21 * lh), 0);
}

// d switches to kilometres and also brings back labels from hidden mode, returning view and status
// actions together; f and F turn reading off and on; a, l and m set max_index to all, 1 and 2.
TEST_F(MapStationView, Keys) {
  map_view.overlay_mode.store(map_overlay_hidden);
  EXPECT_EQ(map_apply_key('d'), map_act_view | map_act_status);
  EXPECT_EQ(map_view.distance_miles.load(), 0) << "D: kilometres";
  EXPECT_EQ(map_view.overlay_mode.load(), map_overlay_labels) << "and the labels back";
  EXPECT_EQ(map_apply_key('S'), map_act_view | map_act_status);
  EXPECT_EQ(map_view.distance_miles.load(), 1) << "S: miles again";
  map_apply_key('s');
  map_apply_key('D');
  EXPECT_EQ(map_view.distance_miles.load(), 1);
  map_apply_key('f');
  EXPECT_EQ(map_view.reading.load(), 0) << "F: reading off";
  map_apply_key('F');
  EXPECT_EQ(map_view.reading.load(), 1);
  map_apply_key('a');
  EXPECT_EQ(map_view.max_index.load(), map_index_all);
  map_apply_key('l');
  EXPECT_EQ(map_view.max_index.load(), 1);
  map_apply_key('m');
  EXPECT_EQ(map_view.max_index.load(), 2);
  // The first viewer's keys that have no meaning here do nothing.
  const int32_t unknown[] = {'b', 'B', 'g', 'i', 'n', 'p', '[', ']', 315, 316, 317, 318, 319};
  for (int32_t k : unknown) EXPECT_EQ(map_apply_key(k), 0) << k;
  EXPECT_EQ(map_view.max_index.load(), 2);
  EXPECT_EQ(map_view.show_all.load(), 1);
  // Escape sets quit and asks only for a view action.
  EXPECT_EQ(map_apply_key(27), map_act_view);
  EXPECT_EQ(map_view.quit.load(), 1);
}

// Both console events 0 and 1 are reported as handled and leave quit at 0.
TEST_F(MapStationView, InterruptKeysAreTakenAndDoNothing) {
  for (uint32_t event : {0u, 1u}) {
    EXPECT_EQ(map_console_handler(event), 1);
    EXPECT_EQ(map_view.quit.load(), 0);
  }
}

// The home record is not counted, so three records show as "2 stations". Turning reading off adds
// "[station file not read]", follow 0 drops "follow", and a numeric max_index shows as "last 7".
TEST_F(MapStationView, StatusLine) {
  char out[map_text_max];
  map_station_status_text(out, sizeof out);
  EXPECT_NE(std::string(out).find("mapview_b | 0 stations | latest | "), std::string::npos) << out;
  EXPECT_NE(std::string(out).find("| zoom 10 follow"), std::string::npos) << out;
  map_station_store* s = map_view.stations.load();
  const map_station recs[] = {home(100, 100), station(200, 100, "A"), station(300, 100, "B")};
  for (int32_t i = 0; i < 3; i++) s->records[i] = recs[i];
  s->count.store(3);
  map_view.reading.store(0);
  map_view.max_index.store(map_index_all);
  map_view.follow.store(0);
  map_station_status_text(out, sizeof out);
  EXPECT_NE(std::string(out).find("mapview_b [station file not read] | 2 stations | all | "), std::string::npos)
      << out;
  EXPECT_NE(std::string(out).find("| zoom 10"), std::string::npos) << out;
  EXPECT_EQ(std::string(out).find("follow"), std::string::npos) << out;
  map_view.max_index.store(7);
  map_station_status_text(out, sizeof out);
  EXPECT_NE(std::string(out).find("| last 7 |"), std::string::npos) << out;
}

}  // namespace
