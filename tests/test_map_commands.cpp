// Commands and status line of the first map viewer: every key pushed into
// the console's key queue and read by map_poll_input, the mouse (drag,
// click, double-clicks, releases with keys held), the resize corner's font
// and size requests, the close button, and the status line's parts.
#include <functional>

#include "mapview/map_settings.h"
#include "runtime/con.h"
#include "runtime/mouse.h"
#include "tests/library_leaks.h"
#include "tests/map_test.h"

namespace {

// The test surface is 400 by 300, so its middle is at (200, 150), which the double-click numbers
// use.
constexpr int32_t W = 400, H = 300;

struct MapCommands : ::testing::Test {
  map_test_dir dir;
  void SetUp() override {
    // Every test starts with an empty key queue, no pending window events, no size or close
    // request, zoom 5 centred at (4096, 4096), and four reports from three stations.
    map_test_reset(dir.path);
    map_test_surface(W, H);
    while (con_read_key(nullptr) != -1) {
    }
    while (win_next_event(&map_view.surface, nullptr, nullptr) != 0) {
    }
    map_view.surface.requested_width.store(0);
    map_view.surface.requested_height.store(0);
    map_view.surface.close_requested.store(0);
    view(5, 4096, 4096);
    // Three stations: 5 (two reports), 10.0.0.1, 9.
    map_test_store({map_test_record(5, 5100000, 0), map_test_record(5, 5110000, 100000),
                    map_test_record(0x0A000001, 5200000, 200000), map_test_record(9, 5000000, -100000)});
    // Record 2 holds 0x0A000001 and is marked as an address, so the status line shows it as
    // 10.0.0.1.
    map_view.store.load()->records[2].is_address = 1;
  }
  void view(int32_t zoom, int32_t cx, int32_t cy) {
    map_view.zoom.store(zoom);
    map_view.centre_x.store(cx);
    map_view.centre_y.store(cy);
  }
  // Pushes keys, polls once: (result, status marked).
  std::pair<int32_t, int32_t> keys(std::initializer_list<int32_t> codes) {
    for (int32_t c : codes) EXPECT_EQ(con_push_key(c, 0), 0);
    map_view.status_dirty.store(0);
    const int32_t r = map_poll_input();
    return {r, map_view.status_dirty.exchange(0)};
  }
  // Builds the message and hands it to win_mouse_event, the same entry point the window's mouse
  // input uses.
  void mouse(win_mouse_kind kind, int32_t button, uint32_t buttons, int32_t x, int32_t y, int32_t mods = 0) {
    win_mouse_msg m{kind, button, buttons, mods, x, y, 0};
    win_mouse_event(&map_view.surface, &m);
  }
};

// One case: codes are all pushed before a single poll. before adjusts the state after SetUp, and
// check reads the state after the poll.
struct key_case {
  std::vector<int32_t> codes;
  std::function<void()> before;
  std::function<void()> check;
  int32_t result;  // map_poll_input
  int32_t status;  // status line marked
  const char* what;
};

// Worked numbers: '+' doubles the centre (4096 to 8192 at zoom 6) and '-' halves it (to 2048).
// Zoom stays within 0 to 18, and a refused zoom returns 0 with no status mark. Each Space steps
// the overlay down from 2 through 1 and 0 and back to 2. Arrows pan by 32, Ctrl+arrows by 1. '['
// adds 5 minutes and forces a reload; ']' takes off 1.
TEST_F(MapCommands, EveryKey) {
  auto& v = map_view;
  const key_case cases[] = {
      {{27}, [] {}, [&] { EXPECT_EQ(v.quit.load(), 1); }, 1, 0, "Esc quits"},
      {{' '}, [] {}, [&] { EXPECT_EQ(v.overlay_mode.load(), 1); }, 1, 1, "Space: labels to markers"},
      {{' ', ' '}, [] {}, [&] { EXPECT_EQ(v.overlay_mode.load(), 0); }, 1, 1, "Space twice: nothing"},
      {{' ', ' ', ' '}, [] {}, [&] { EXPECT_EQ(v.overlay_mode.load(), 2); }, 1, 1, "and back to labels"},
      {{'+'}, [&] { v.follow.store(1); },
       [&] {
         EXPECT_EQ(v.zoom.load(), 6);
         EXPECT_EQ(v.centre_x.load(), 8192);
         EXPECT_EQ(v.follow.load(), 1);
       },
       1, 1, "+ zooms in; follow mode stays"},
      {{'='}, [] {}, [&] { EXPECT_EQ(v.zoom.load(), 6); }, 1, 1, "= as +"},
      {{'+'}, [&] { v.zoom.store(18); }, [&] { EXPECT_EQ(v.zoom.load(), 18); }, 0, 0, "+ at 18: nothing at all"},
      {{'-'}, [] {},
       [&] {
         EXPECT_EQ(v.zoom.load(), 4);
         EXPECT_EQ(v.centre_y.load(), 2048);
       },
       1, 1, "- zooms out"},
      {{'_'}, [] {}, [&] { EXPECT_EQ(v.zoom.load(), 4); }, 1, 1, "_ as -"},
      {{'-'}, [&] { v.zoom.store(0); }, [&] { EXPECT_EQ(v.zoom.load(), 0); }, 0, 0, "- at 0: nothing at all"},
      {{'/'}, [] {}, [&] { EXPECT_EQ(v.help.load(), 1); }, 1, 0, "/ shows the help"},
      {{'?', '?'}, [] {}, [&] { EXPECT_EQ(v.help.load(), 0); }, 1, 0, "? twice hides it again"},
      {{'a'}, [&] { v.max_index.store(3); v.overlay_mode.store(0); },
       [&] {
         EXPECT_EQ(v.max_index.load(), map_index_all);
         EXPECT_EQ(v.overlay_mode.load(), 2);
       },
       1, 1, "A: every index, the overlay back"},
      {{'B'}, [] {},
       [&] {
         EXPECT_EQ(v.window_back.load(), 1);
         EXPECT_EQ(v.surface.position_changed.load(), 0);
       },
       0, 0, "B sends the window back: no view change"},
      {{'b', 'b'}, [] {}, [&] { EXPECT_EQ(v.window_back.load(), 0); }, 0, 0, "twice: in front again"},
      {{'b'}, [&] { v.window_back.store(1); v.surface.position_changed.store(1); },
       [&] { EXPECT_EQ(v.window_back.load(), 1); }, 0, 0, "moved meanwhile: it starts from the front"},
      {{'F'}, [] {}, [&] { EXPECT_EQ(v.reading.load(), 0); }, 1, 1, "F: reading off"},
      {{'g'}, [&] { v.show_all.store(0); }, [&] { EXPECT_EQ(v.show_all.load(), 1); }, 1, 1, "G: every station"},
      {{'I'}, [] {},
       [&] {
         EXPECT_EQ(v.selected.load(), 5u);
         EXPECT_EQ(v.show_all.load(), 0);
         EXPECT_EQ(v.selected_count.load(), 2);
       },
       1, 1, "I selects the first station when none is"},
      {{'i'}, [&] { v.selected.store(9); }, [&] { EXPECT_EQ(v.selected.load(), 9u); }, 1, 1, "I keeps a selection"},
      {{'L'}, [] {}, [&] { EXPECT_EQ(v.max_index.load(), 1); }, 1, 1, "L: latest only"},
      {{'l', 'm'}, [] {}, [&] { EXPECT_EQ(v.max_index.load(), 2); }, 1, 1, "M after L: 2"},
      {{'M'}, [&] { v.max_index.store(999); }, [&] { EXPECT_EQ(v.max_index.load(), 1000); }, 1, 1, "M up to 1000"},
      {{'M'}, [&] { v.max_index.store(1000); }, [&] { EXPECT_EQ(v.max_index.load(), 1000); }, 0, 0,
       "M at 1000: nothing"},
      {{'a', 'm'}, [] {}, [&] { EXPECT_EQ(v.max_index.load(), map_index_all); }, 1, 1, "M after A: nothing"},
      {{'N'}, [&] { v.selected.store(5); },
       [&] {
         EXPECT_EQ(v.selected.load(), 9u);
         EXPECT_EQ(v.show_all.load(), 0);
       },
       1, 1, "N: the next station"},
      {{'n', 'n'}, [&] { v.selected.store(5); },
       [&] {
         EXPECT_EQ(v.selected.load(), 0x0A000001u);
         EXPECT_EQ(v.selected_is_address.load(), 1);
       },
       1, 1, "N twice, to the address"},
      {{'P'}, [&] { v.selected.store(9); }, [&] { EXPECT_EQ(v.selected.load(), 5u); }, 1, 1, "P: the previous"},
      {{'S'}, [&] { v.overlay_mode.store(0); v.follow.store(1); },
       [&] {
         EXPECT_EQ(v.speed_mph.load(), 0);
         EXPECT_EQ(v.overlay_mode.load(), 2);
         EXPECT_EQ(v.zoom.load(), 5) << "no fit";
       },
       1, 1, "S: km/h, the overlay back"},
      {{'t'}, [] {}, [&] { EXPECT_EQ(v.tile_grid.load(), 1); }, 1, 0, "T: the tile grid"},
      {{'Z'}, [] {},
       [&] {
         EXPECT_EQ(v.follow.load(), 1);
         EXPECT_GT(v.zoom.load(), 5) << "fitted to the stations";
       },
       1, 1, "Z: follow mode fits the view"},
      {{'z'}, [&] { v.follow.store(1); }, [&] { EXPECT_EQ(v.follow.load(), 0); }, 1, 1, "Z again: off"},
      {{'['}, [&] { v.history_minutes.store(30); },
       [&] {
         EXPECT_EQ(v.history_minutes.load(), 35);
         EXPECT_EQ(v.force_reload.load(), 1);
       },
       1, 1, "[ longer"},
      {{']'}, [&] { v.history_minutes.store(30); }, [&] { EXPECT_EQ(v.history_minutes.load(), 29); }, 1, 1,
       "] shorter"},
      {{315}, [&] { v.overlay_mode.store(0); },
       [&] {
         EXPECT_EQ(v.show_identity.load(), 0);
         EXPECT_EQ(v.overlay_mode.load(), 2);
       },
       1, 0, "F1: the station line"},
      {{316}, [] {}, [&] { EXPECT_EQ(v.show_index.load(), 0); }, 1, 0, "F2: the number line"},
      {{317}, [] {}, [&] { EXPECT_EQ(v.show_datetime.load(), 0); }, 1, 0, "F3: date and time"},
      {{318}, [] {}, [&] { EXPECT_EQ(v.show_speed.load(), 0); }, 1, 0, "F4: speed"},
      {{319}, [] {}, [&] { EXPECT_EQ(v.show_course.load(), 1); }, 1, 0, "F5: course"},
      {{328, 328}, [&] { v.follow.store(1); },
       [&] {
         EXPECT_EQ(v.centre_y.load(), 4096 - 64);
         EXPECT_EQ(v.follow.load(), 0);
       },
       1, 1, "Up twice"},
      {{336}, [] {}, [&] { EXPECT_EQ(v.centre_y.load(), 4096 + 32); }, 1, 1, "Down"},
      {{331}, [] {}, [&] { EXPECT_EQ(v.centre_x.load(), 4096 - 32); }, 1, 1, "Left"},
      {{333}, [] {}, [&] { EXPECT_EQ(v.centre_x.load(), 4096 + 32); }, 1, 1, "Right"},
      {{397}, [] {}, [&] { EXPECT_EQ(v.centre_y.load(), 4095); }, 1, 1, "Ctrl+Up"},
      {{401}, [] {}, [&] { EXPECT_EQ(v.centre_y.load(), 4097); }, 1, 1, "Ctrl+Down"},
      {{371}, [] {}, [&] { EXPECT_EQ(v.centre_x.load(), 4095); }, 1, 1, "Ctrl+Left"},
      {{372}, [] {}, [&] { EXPECT_EQ(v.centre_x.load(), 4097); }, 1, 1, "Ctrl+Right"},
      {{331}, [&] { view(0, -256, 0); }, [&] { EXPECT_EQ(v.centre_x.load(), -256); }, 1, 1,
       "the centre stays within [-W, 2W)"},
      {{'q', 'x', 500}, [] {}, [&] { EXPECT_EQ(v.quit.load(), 0); }, 0, 0, "other keys: nothing"},
  };
  for (const key_case& c : cases) {
    // SetUp runs again for each case, so every case starts from the same view, queue and stations.
    SetUp();
    c.before();
    for (int32_t code : c.codes) ASSERT_EQ(con_push_key(code, 0), 0);
    map_view.status_dirty.store(0);
    EXPECT_EQ(map_poll_input(), c.result) << c.what;
    EXPECT_EQ(map_view.status_dirty.load(), c.status) << c.what;
    c.check();
    // One poll reads every queued key, including keys it does not know.
    EXPECT_EQ(con_read_key(nullptr), -1) << c.what << ": every key was read";
  }
}

TEST_F(MapCommands, TheHelpPanelListsEveryKeyOfTheTable) {
  int32_t rows = 0, panning = 0;
  // Walks the table until an entry whose first code is 0 and counts entries by help column: 24 in
  // column 1 and 2 elsewhere.
  for (const map_key_command* k = map_keys_a; k->codes[0] != 0; k++) (k->help_column == 1 ? rows : panning)++;
  EXPECT_EQ(rows, 24);
  EXPECT_EQ(panning, 2);
}

// The drag runs from (100, 100) to (150, 120), and the map centre moves the opposite way by 50 and
// 20. Dragging turns follow mode off, and the release ends the drag.
TEST_F(MapCommands, DragMovesTheMap) {
  map_view.follow.store(1);
  mouse(win_msg_move, 0, 0, 100, 100);
  mouse(win_msg_down, win_ev_left, 1, 100, 100);
  mouse(win_msg_move, 0, 1, 130, 110);
  mouse(win_msg_move, 0, 1, 150, 120);
  mouse(win_msg_up, win_ev_left, 0, 150, 120);
  EXPECT_EQ(map_poll_input(), 1);
  EXPECT_EQ(map_view.centre_x.load(), 4096 - 50);
  EXPECT_EQ(map_view.centre_y.load(), 4096 - 20);
  EXPECT_EQ(map_view.follow.load(), 0);
  EXPECT_EQ(map_view.dragging, 0);
  EXPECT_EQ(map_view.status_dirty.load(), 1) << "the pointer moved";
}

// A press and release in the same place is a click and leaves follow mode on. A drag that ends
// where it started moves nothing and also keeps follow mode.
TEST_F(MapCommands, AClickLeavesFollowModeOn) {
  map_view.follow.store(1);
  mouse(win_msg_move, 0, 0, 100, 100);
  mouse(win_msg_down, win_ev_left, 1, 100, 100);
  mouse(win_msg_up, win_ev_left, 0, 100, 100);
  map_poll_input();
  EXPECT_EQ(map_view.follow.load(), 1);
  // Away and back before the release: follow mode comes back with it.
  mouse(win_msg_down, win_ev_left, 1, 100, 100);
  mouse(win_msg_move, 0, 1, 120, 100);
  mouse(win_msg_move, 0, 1, 100, 100);
  mouse(win_msg_up, win_ev_left, 0, 100, 100);
  map_poll_input();
  EXPECT_EQ(map_view.follow.load(), 1);
  EXPECT_EQ(map_view.centre_x.load(), 4096);
}

// The left release ends the drag even with Shift held. A later move with no button down does not
// pan.
TEST_F(MapCommands, AnyLeftReleaseEndsTheDrag) {
  mouse(win_msg_move, 0, 0, 100, 100);
  mouse(win_msg_down, win_ev_left, 1, 100, 100);
  mouse(win_msg_move, 0, 1, 110, 100);
  mouse(win_msg_up, win_ev_left, 0, 110, 100, win_ev_shift);
  map_poll_input();
  EXPECT_EQ(map_view.dragging, 0) << "released with Shift held";
  const int32_t x = map_view.centre_x.load();
  mouse(win_msg_move, 0, 0, 200, 100);
  map_poll_input();
  EXPECT_EQ(map_view.centre_x.load(), x) << "moving afterwards does not drag";
}

// A left double-click at (300, 200) is 100 right and 50 down from the middle (200, 150). That map
// point becomes the centre and is doubled for zoom 6: (4096 + 100) × 2 and (4096 + 50) × 2. Follow
// mode goes off.
TEST_F(MapCommands, DoubleClicksZoom) {
  map_view.follow.store(1);
  EXPECT_EQ(map_apply_mouse(win_ev_left_double, 300, 200), map_act_view | map_act_status);
  EXPECT_EQ(map_view.zoom.load(), 6);
  EXPECT_EQ(map_view.centre_x.load(), (4096 + 300 - 200) * 2);
  EXPECT_EQ(map_view.centre_y.load(), (4096 + 200 - 150) * 2);
  EXPECT_EQ(map_view.follow.load(), 0);
  EXPECT_EQ(map_apply_mouse(win_ev_right_double, 10, 10), map_act_view | map_act_status);
  EXPECT_EQ(map_view.zoom.load(), 5);
  view(0, 128, 128);
  EXPECT_EQ(map_apply_mouse(win_ev_right_double, 10, 10), 0) << "at zoom 0 nothing at all";
  view(18, 128, 128);
  EXPECT_EQ(map_apply_mouse(win_ev_left_double, 10, 10), 0) << "at zoom 18 nothing at all";
  // With Ctrl held, the double-click is left alone and returns 0.
  EXPECT_EQ(map_apply_mouse(win_ev_left_double | win_ev_ctrl, 10, 10), 0) << "with Ctrl: not ours";
  EXPECT_EQ(map_apply_mouse(win_ev_move, 10, 10), map_act_status) << "a move marks the status line";
}

// A key that changes the view ends the pass with the mouse press still pending. The press is
// handled in the next poll, which starts the drag.
TEST_F(MapCommands, KeysThatChangeTheViewLeaveTheMouseForTheNextPass) {
  mouse(win_msg_move, 0, 0, 100, 100);
  mouse(win_msg_down, win_ev_left, 1, 100, 100);
  ASSERT_EQ(con_push_key(333, 0), 0);
  EXPECT_EQ(map_poll_input(), 1);
  EXPECT_EQ(map_view.dragging, 0) << "the press waits";
  map_poll_input();
  EXPECT_EQ(map_view.dragging, 1);
}

TEST_F(MapCommands, TheCloseButtonActsAsEsc) {
  map_view.surface.close_requested.store(1);
  EXPECT_EQ(map_poll_input(), 1);
  EXPECT_EQ(map_view.quit.load(), 1);
  EXPECT_EQ(map_view.surface.close_requested.load(), 0);
}

// 20 corner steps give a 20-pixel font with a glyph cache and a corner size of 80. Requests are
// held to 6 to 48, and the held value is written back to corner_steps. A width request with height
// 0 keeps the height at H and writes it into requested_height.
TEST_F(MapCommands, TheCornerStepsTheFontAndSizesTheWindow) {
  win_surface* s = &map_view.surface;
  s->corner_steps.store(20);
  EXPECT_EQ(map_poll_input(), 1);
  EXPECT_EQ(map_view.label_font.height, 20);
  EXPECT_EQ(map_view.font_height, 20);
  EXPECT_NE(map_view.label_font.glyph_cache, nullptr);
  EXPECT_EQ(s->corner_size.load(), 80);
  s->corner_steps.store(100);
  map_poll_input();
  EXPECT_EQ(map_view.label_font.height, 48) << "at most 48";
  EXPECT_EQ(s->corner_steps.load(), 48);
  s->corner_steps.store(2);
  map_poll_input();
  EXPECT_EQ(map_view.label_font.height, 6) << "at least 6";
  EXPECT_EQ(map_poll_input(), 0) << "nothing more to do";

  s->requested_width.store(500);
  s->requested_height.store(0);
  EXPECT_EQ(map_poll_input(), 1);
  EXPECT_EQ(s->width.load(), 500);
  EXPECT_EQ(s->height.load(), H);
  EXPECT_EQ(s->requested_height.load(), H);
  // Puts the test surface back for the following tests.
  map_test_surface(W, H, 0xFFFFFF, 15);
}

// The parts are joined by " | ": name, stations, reports, track length, index filter, pointer
// position, and zoom with any follow flag. 150 minutes shows as "2.5 hours", and a centre at -200
// shows "outside the map".
TEST_F(MapCommands, StatusLine) {
  char text[1024];
  view(0, 128, 128);
  mouse(win_msg_move, 0, 0, 200, 150);
  // Takes the move from the window's event queue before the line is built. The pointer is at the
  // surface middle over centre (128, 128) at zoom 0, which shows 0.00000 0.00000.
  win_next_event(&map_view.surface, nullptr, nullptr);
  map_status_text(text, sizeof text);
  EXPECT_STREQ(text, "mapview_a | 3 stations | 4 reports | whole tracks | all | 0.00000 0.00000 | zoom 0");

  map_view.reading.store(0);
  map_view.show_all.store(0);
  map_view.selected.store(0x0A000001);
  map_view.selected_is_address.store(1);
  map_view.selected_count.store(1);
  map_view.max_index.store(1);
  map_view.history_minutes.store(150);
  map_view.follow.store(1);
  view(0, -200, -200);
  map_status_text(text, sizeof text);
  EXPECT_STREQ(text,
               "mapview_a [log not read] | 3 stations | 10.0.0.1: 1 reports | latest only | 2.5 hours | outside the map "
               "| zoom 0 follow");
  map_view.max_index.store(3);
  // With 40 bytes of room the text is cut to 39 characters plus the terminator.
  map_status_text(text, 40);
  EXPECT_EQ(strlen(text), 39u) << "never beyond its room";
  map_status_text(text, sizeof text);
  EXPECT_NE(strstr(text, "| last 3 |"), nullptr) << text;

  // A pass with the mark set returns 1 and clears it; the next pass has nothing to do and returns
  // 0.
  map_view.status_dirty.store(1);
  EXPECT_EQ(map_status_pass(), 1);
  EXPECT_EQ(map_view.status_dirty.load(), 0);
  EXPECT_EQ(map_status_pass(), 0);
}

}  // namespace
