// Mouse events of a surface: the codes of pointer messages, made-up releases,
// the wheel's position, the resize corner's drag and steps, a full ring, the
// ring between two threads, and the grip.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/draw.h"
#include "runtime/mouse.h"
#include "runtime/win.h"

namespace {

// An event as win_next_event reports it; operator== compares the code and both coordinates, so
// whole vectors of events can be compared in one EXPECT_EQ.
struct event {
  int32_t code, x, y;
  bool operator==(const event& o) const { return code == o.code && x == o.x && y == o.y; }
};

// Prints the code in hex, the notation the expected cases use, so failure messages can be read
// against them.
std::ostream& operator<<(std::ostream& os, const event& e) {
  return os << std::hex << "0x" << e.code << std::dec << "@" << e.x << "," << e.y;
}

// The builders fill win_mouse_msg by position: message kind, button, buttons held after the
// message, modifiers, x, y and wheel delta.
win_mouse_msg move(int32_t x, int32_t y, uint32_t buttons = 0, int32_t mods = 0) {
  return win_mouse_msg{win_msg_move, 0, buttons, mods, x, y, 0};
}
// held_after is the button mask after the message; the cases use 1 for left, 2 for right and 4 for
// middle.
win_mouse_msg down(int32_t button, int32_t x, int32_t y, uint32_t held_after, int32_t mods = 0) {
  return win_mouse_msg{win_msg_down, button, held_after, mods, x, y, 0};
}
win_mouse_msg up(int32_t button, int32_t x, int32_t y, uint32_t held_after, int32_t mods = 0) {
  return win_mouse_msg{win_msg_up, button, held_after, mods, x, y, 0};
}
win_mouse_msg twice(int32_t button, int32_t x, int32_t y, uint32_t held_after) {
  return win_mouse_msg{win_msg_double, button, held_after, 0, x, y, 0};
}
win_mouse_msg wheel(int32_t delta, int32_t mods = 0) {
  // The position a wheel message brings is not a client position.
  return win_mouse_msg{win_msg_wheel, 0, 0, mods, 9999, -9999, delta};
}

// Each test gets a fresh 400×300 headless surface, which is closed again in TearDown.
struct mouse : ::testing::Test {
  std::unique_ptr<win_surface> s = std::make_unique<win_surface>();
  void SetUp() override {
    s->width = 400;
    s->height = 300;
    ASSERT_EQ(win_open_headless(s.get()), 0);
  }
  void TearDown() override { win_close(s.get()); }
  void feed(const std::vector<win_mouse_msg>& msgs) {
    for (const win_mouse_msg& m : msgs) win_mouse_event(s.get(), &m);
  }
  // Reads events until win_next_event returns 0, which means the ring is empty, and returns them
  // all in order.
  std::vector<event> take() {
    std::vector<event> out;
    for (;;) {
      event e{};
      e.code = win_next_event(s.get(), &e.x, &e.y);
      if (e.code == 0) return out;
      out.push_back(e);
    }
  }
};

struct sequence_case {
  const char* name;
  std::vector<win_mouse_msg> msgs;
  std::vector<event> events;
};

// The cases show a move event 0x800 coming first whenever a button message arrives at a new
// position, and a buttonless move after a press producing a release at the last position before
// the move itself.
TEST_F(mouse, codes_made_up_releases_and_the_wheel) {
  const sequence_case cases[] = {
      {"click where the pointer is", {move(10, 10), down(win_ev_left, 10, 10, 1), up(win_ev_left, 10, 10, 0)},
       {{0x800, 10, 10}, {0x41, 10, 10}, {0x21, 10, 10}}},
      {"press elsewhere brings a move first", {down(win_ev_left, 12, 14, 1), up(win_ev_left, 12, 14, 0)},
       {{0x800, 12, 14}, {0x41, 12, 14}, {0x21, 12, 14}}},
      {"release lost outside, move back in",
       {move(10, 10), down(win_ev_left, 10, 10, 1), move(20, 20, 0)},
       {{0x800, 10, 10}, {0x41, 10, 10}, {0x21, 10, 10}, {0x800, 20, 20}}},
      {"two releases lost at once, in button order",
       {move(5, 5), down(win_ev_right, 5, 5, 2), down(win_ev_left, 5, 5, 3), move(6, 6, 0)},
       {{0x800, 5, 5}, {0x42, 5, 5}, {0x41, 5, 5}, {0x21, 5, 5}, {0x22, 5, 5}, {0x800, 6, 6}}},
      {"modifiers on the message, none on what is made up",
       {move(1, 1), down(win_ev_left, 1, 1, 1, win_ev_ctrl), move(2, 2, 0, win_ev_ctrl), up(win_ev_right, 2, 2, 0, win_ev_shift)},
       {{0x800, 1, 1}, {0x241, 1, 1}, {0x21, 1, 1}, {0xA00, 2, 2}, {0x122, 2, 2}}},
      {"double clicks",
       {move(3, 4), down(win_ev_left, 3, 4, 1), up(win_ev_left, 3, 4, 0), twice(win_ev_left, 3, 4, 1),
        up(win_ev_left, 3, 4, 0), twice(win_ev_right, 3, 4, 2), up(win_ev_right, 3, 4, 0),
        twice(win_ev_middle, 3, 4, 4), up(win_ev_middle, 3, 4, 0)},
       {{0x800, 3, 4}, {0x41, 3, 4}, {0x21, 3, 4}, {0x81, 3, 4}, {0x21, 3, 4}, {0x82, 3, 4}, {0x22, 3, 4},
        {0x84, 3, 4}, {0x24, 3, 4}}},
      {"middle button", {move(7, 7), down(win_ev_middle, 7, 7, 4), up(win_ev_middle, 7, 7, 0)},
       {{0x800, 7, 7}, {0x44, 7, 7}, {0x24, 7, 7}}},
      {"wheel at the last client position", {move(30, 40), wheel(120), wheel(-120, win_ev_shift), wheel(0)},
       {{0x800, 30, 40}, {0x08, 30, 40}, {0x110, 30, 40}, {0x08, 30, 40}}},
      {"a release seen is not made up again", {move(9, 9), down(win_ev_left, 9, 9, 1), up(win_ev_left, 9, 9, 0), move(9, 10, 0)},
       {{0x800, 9, 9}, {0x41, 9, 9}, {0x21, 9, 9}, {0x800, 9, 10}}},
  };
  // The reset between cases keeps earlier held buttons and positions from producing extra events
  // in the next case.
  for (const sequence_case& c : cases) {
    win_mouse_reset(s.get());
    feed(c.msgs);
    EXPECT_EQ(take(), c.events) << c.name;
  }
  // After the last case the ring is empty; the read still returns 0 but reports the last position,
  // (9, 10), and null pointers are accepted.
  int32_t x = -1, y = -1;
  EXPECT_EQ(win_next_event(s.get(), &x, &y), 0);
  EXPECT_EQ(x, 9);
  EXPECT_EQ(y, 10);
  EXPECT_EQ(win_next_event(s.get(), nullptr, nullptr), 0);
}

// A 16-pixel corner on a 400×300 surface covers x 384 to 399 and y 284 to 299; the opening move to
// (200, 150) is drained so every test starts with the pointer at a known position.
struct corner : mouse {
  void SetUp() override {
    mouse::SetUp();
    s->corner_size = 16;
    s->min_width = 100;
    s->min_height = 100;
    s->max_width = 450;
    s->max_height = 330;
    feed({move(200, 150)});
    take();
  }
};

TEST_F(corner, drag_follows_the_pointer_within_the_limits) {
  struct step {
    win_mouse_msg msg;
    int32_t want_w, want_h;
  };
  // The requested size is the pointer plus the 10-pixel gap between the press at (390, 290) and
  // the edges at (400, 300); for example (420, 310) gives 430×320, and it is clamped to 100–450 by
  // 100–330.
  const step steps[] = {
      {down(win_ev_left, 390, 290, 1), 400, 300},   {move(420, 310, 1), 430, 320},
      {move(1000, 1000, 1), 450, 330},              {move(0, 0, 1), 100, 100},
      {down(win_ev_right, 350, 250, 3), 360, 260},  {up(win_ev_right, 350, 250, 1), 360, 260},
      {move(380, 270, 1, win_ev_ctrl), 390, 280},
  };
  // A plain move into the corner is reported as usual; only the left press starts the drag.
  feed({move(390, 290)});
  EXPECT_EQ(take(), (std::vector<event>{{0x800, 390, 290}})) << "a move is not the corner's";
  for (const step& st : steps) {
    win_mouse_event(s.get(), &st.msg);
    EXPECT_EQ(take(), std::vector<event>{}) << "consumed while dragging";
    EXPECT_EQ(s->requested_width.load(), st.want_w);
    EXPECT_EQ(s->requested_height.load(), st.want_h);
  }
  EXPECT_EQ(s->corner_steps.load(), 0) << "right clicks during a drag do not step";
  // While dragging, a deadline is set for the grip to be shown.
  EXPECT_NE(s->grip_deadline_ms.load(), 0u);
  // A release with Shift held ends the drag as well.
  feed({up(win_ev_left, 380, 270, 0, win_ev_shift)});
  EXPECT_EQ(take(), std::vector<event>{});
  EXPECT_EQ(s->dragging, 0);
  // Once the drag ends, a press outside the corner passes as a normal press, and the last
  // requested size, 390, stays.
  feed({move(50, 60), down(win_ev_left, 50, 60, 1)});
  EXPECT_EQ(take(), (std::vector<event>{{0x800, 50, 60}, {0x41, 50, 60}}));
  EXPECT_EQ(s->requested_width.load(), 390);
}

TEST_F(corner, a_lost_release_ends_the_drag) {
  // The move with buttons held is consumed by the drag and requests 405 + 5 = 410; the buttonless
  // move that follows ends it.
  feed({down(win_ev_left, 395, 295, 1), move(405, 305, 1), move(405, 305, 0), move(100, 100, 0)});
  // The made-up release at (405, 305) ends the drag; the moves around it pass.
  EXPECT_EQ(take(), (std::vector<event>{{0x800, 395, 295}, {0x800, 405, 305}, {0x800, 100, 100}}));
  EXPECT_EQ(s->dragging, 0);
  EXPECT_EQ(s->requested_width.load(), 410);
}

TEST_F(corner, right_clicks_step_on_either_side_of_the_diagonal) {
  struct click {
    int32_t x, y;
    bool double_click;
    int32_t steps_after;
  };
  // Each click changes corner_steps by one, upward or downward; the running totals 1, 0, −1, 0, −1
  // show this.
  const click clicks[] = {
      {399, 285, false, 1},   // 16 - 1 = 15 is not below 300 - 285 = 15: up
      {386, 290, false, 0},   // 16 - 14 = 2 is below 10: down
      {387, 291, true, -1},   // a double-click steps too
      {399, 299, false, 0},   // the bottom-right pixel: up
      {384, 284, false, -1},  // the top-left pixel: 16 - 16 = 0 below 16: down
  };
  for (const click& c : clicks) {
    const win_mouse_msg m = c.double_click ? twice(win_ev_right, c.x, c.y, 2) : down(win_ev_right, c.x, c.y, 2);
    feed({m, up(win_ev_right, c.x, c.y, 0)});
    // The move to the click and the release are not the corner's: they come through.
    EXPECT_EQ(take(), (std::vector<event>{{0x800, c.x, c.y}, {0x22, c.x, c.y}})) << c.x << "," << c.y;
    EXPECT_EQ(s->corner_steps.load(), c.steps_after) << c.x << "," << c.y;
  }
  // x = 383 is one pixel left of the corner's first column, 384, so the right press passes as
  // 0x42.
  feed({down(win_ev_right, 383, 290, 2)});
  EXPECT_EQ(take(), (std::vector<event>{{0x800, 383, 290}, {0x42, 383, 290}})) << "left of the corner";
}

TEST_F(corner, switched_off_or_modified_presses_pass) {
  // A press with Ctrl held in the corner is not taken, and passes with the modifier bit set, as
  // 0x241.
  feed({down(win_ev_left, 395, 295, 1, win_ev_ctrl), up(win_ev_left, 395, 295, 0)});
  EXPECT_EQ(take(), (std::vector<event>{{0x800, 395, 295}, {0x241, 395, 295}, {0x21, 395, 295}}));
  s->corner_disabled = 1;
  feed({down(win_ev_left, 396, 296, 1)});
  EXPECT_EQ(take(), (std::vector<event>{{0x800, 396, 296}, {0x41, 396, 296}}));
  s->corner_disabled = 0;
  s->corner_size = 0;
  feed({up(win_ev_left, 396, 296, 0)});
  // With the size set to 0 the release passes as well; no move comes before it, because the
  // position has not changed.
  EXPECT_EQ(take(), (std::vector<event>{{0x21, 396, 296}}));
  // A width of 0 means that no size was ever requested.
  EXPECT_EQ(s->requested_width.load(), 0);
}

// Unread events are never overwritten. Moves stop short of a full ring and
// the latest position is made up once the ring is read empty; button events
// still find room.
TEST_F(mouse, full_ring_keeps_buttons_and_the_latest_position) {
  // With moves alone, the ring fills only up to its slot count minus one minus the button reserve.
  const int32_t kept_moves = win_mouse_slots - 1 - win_mouse_button_reserve;
  // The first kept_moves moves stay; the rest are dropped, and one move made up at the latest
  // position, (1099, 199), follows once the ring is read empty.
  for (int32_t i = 0; i < 1100; i++) feed({move(i, i % 300)});
  std::vector<event> got = take();
  ASSERT_EQ(got.size(), static_cast<size_t>(kept_moves + 1));
  for (int32_t i = 0; i < kept_moves; i++) ASSERT_EQ(got[i], (event{0x800, i, i % 300})) << i;
  EXPECT_EQ(got.back(), (event{0x800, 1099, 1099 % 300})) << "made up at the latest position";

  for (int32_t i = 0; i < 1100; i++) feed({move(i, 7)});
  // The ring is already full of moves, but the press and release still fit in the reserved slots,
  // after the kept moves.
  feed({down(win_ev_left, 5, 5, 1), up(win_ev_left, 5, 5, 0)});
  got = take();
  ASSERT_EQ(got.size(), static_cast<size_t>(kept_moves + 2));
  EXPECT_EQ(got[kept_moves], (event{0x41, 5, 5}));
  EXPECT_EQ(got[kept_moves + 1], (event{0x21, 5, 5}));

  // Nothing but button events: the oldest are kept, in order, and the ring
  // takes no more than it holds.
  for (int32_t i = 0; i < 600; i++) feed({down(win_ev_left, 5, 5, 1), up(win_ev_left, 5, 5, 0)});
  got = take();
  // 1,200 button events go in, but only win_mouse_slots − 1 come out, the oldest first,
  // alternating press and release.
  ASSERT_EQ(got.size(), static_cast<size_t>(win_mouse_slots - 1));
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i].code, i % 2 == 0 ? 0x41 : 0x21) << i;
}

TEST_F(mouse, ring_wraps_around) {
  int32_t next = 0;
  // Each round adds 7 clicks at new x values, which gives a move, a press and a release each, 21
  // events in all; 700 rounds push 14,700 events through the ring, so its positions wrap many
  // times.
  for (int round = 0; round < 700; round++) {
    for (int i = 0; i < 7; i++) {
      feed({down(win_ev_left, next, 1, 1), up(win_ev_left, next, 1, 0)});
      next++;
    }
    const std::vector<event> got = take();
    ASSERT_EQ(got.size(), 21u);
    EXPECT_EQ(got[0], (event{0x800, next - 7, 1}));
    EXPECT_EQ(got[20], (event{0x21, next - 1, 1}));
  }
}

// One thread writes while another reads: every event arrives once, in order.
TEST_F(mouse, writer_and_reader_threads) {
  constexpr int32_t count = 200000;
  std::thread writer([&] {
    for (int32_t i = 0; i < count; i++) {
      // Stay clear of the ring's end, as a reader that keeps up would.
      while ((s->mouse.write_pos.load() + win_mouse_slots - s->mouse.read_pos.load()) % win_mouse_slots > 800)
        std::this_thread::yield();
      const win_mouse_msg m = i % 2 == 0 ? down(win_ev_left, 3, 3, 1) : up(win_ev_left, 3, 3, 0);
      win_mouse_event(s.get(), &m);
    }
  });
  int32_t seen = 0;
  bool in_order = true;
  bool moved = false;
  while (seen < count) {
    int32_t x, y;
    const int32_t code = win_next_event(s.get(), &x, &y);
    if (code == 0) {
      std::this_thread::yield();
      continue;
    }
    // The reset left the pointer somewhere other than (3, 3), so one move comes before the first
    // press; the later presses are at the same spot and bring no move.
    if (code == 0x800 && !moved) {
      moved = true;  // the first press moves the pointer from where it was reset
      continue;
    }
    // Events must alternate between left press 0x41 and left release 0x21, all at (3, 3).
    in_order &= code == (seen % 2 == 0 ? 0x41 : 0x21) && x == 3 && y == 3;
    seen++;
  }
  writer.join();
  EXPECT_TRUE(in_order);
  // Once the writer has finished and all events have been read, the ring must be empty.
  EXPECT_EQ(win_next_event(s.get(), nullptr, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Grip

struct grip : ::testing::Test {
  std::unique_ptr<win_surface> s = std::make_unique<win_surface>();
  // A 60×40 surface with a 20-pixel corner, which occupies x 40 to 59 and y 20 to 39; the final
  // win_take_invalid clears the region invalidated by opening, so later checks see only what the
  // grip marks.
  void open(bool double_buffered) {
    s->width = 60;
    s->height = 40;
    s->double_buffered = double_buffered;
    ASSERT_EQ(win_open_headless(s.get()), 0);
    s->corner_size = 20;
    s->grip_color_a = 0x888888;
    s->grip_color_b = 0xF0F000;
    int32_t l, t, r, b;
    win_take_invalid(s.get(), &l, &t, &r, &b);
  }
  void TearDown() override { win_close(s.get()); }
};

TEST_F(grip, expiry_is_reported_once) {
  open(false);
  // A deadline of 1 ms has already passed: the first call reports the expiry, clears the deadline
  // and draws nothing, and the second call reports nothing.
  s->grip_deadline_ms = 1;
  EXPECT_EQ(win_grip(s.get()), 1);
  EXPECT_EQ(s->grip_deadline_ms.load(), 0u);
  EXPECT_EQ(win_grip(s.get()), 0);
  EXPECT_EQ(win_get_pixel(s.get(), 59, 39), 0u) << "nothing drawn";
}

TEST_F(grip, triangles_in_the_corner_square) {
  open(true);
  // UINT64_MAX never expires, so the grip is drawn; with double buffering the pixels are read from
  // the shown buffer.
  s->grip_deadline_ms = UINT64_MAX;
  EXPECT_EQ(win_grip(s.get()), 0);
  // In the corner square, pixels with c + r < 20 form the upper-left triangle in grip_color_a, and
  // the rest are grip_color_b.
  for (int32_t r = 0; r < 20; r++)
    for (int32_t c = 0; c < 20; c++)
      ASSERT_EQ(s->shown[(20 + r) * 60 + 40 + c], c + r < 20 ? 0x888888u : 0xF0F000u) << c << "," << r;
  // The pixels just above the square, (59, 19), and just left of it, (39, 39), stay unpainted.
  EXPECT_EQ(s->shown[19 * 60 + 59], 0u);
  EXPECT_EQ(s->shown[39 * 60 + 39], 0u);
  int32_t l, t, r, b;
  ASSERT_EQ(win_take_invalid(s.get(), &l, &t, &r, &b), 1);
  // The invalidated rectangle is exactly the corner square, with right and bottom exclusive: 40,
  // 20 to 60, 40.
  EXPECT_EQ(std::vector<int32_t>({l, t, r, b}), std::vector<int32_t>({40, 20, 60, 40}));
}

TEST_F(grip, arrow_form) {
  open(false);
  s->grip_style = 1;
  s->grip_deadline_ms = UINT64_MAX;
  EXPECT_EQ(win_grip(s.get()), 0);
  // g = 2: the inset square runs from (42, 22) to (57, 37).
  EXPECT_EQ(win_get_pixel(s.get(), 40, 20), 0x888888u) << "square's corner";
  EXPECT_EQ(win_get_pixel(s.get(), 42, 22), 0xF0F000u) << "diagonal's start";
  EXPECT_EQ(win_get_pixel(s.get(), 57, 37), 0xF0F000u) << "diagonal's end";
  EXPECT_EQ(win_get_pixel(s.get(), 50, 22), 0xF0F000u) << "head, horizontal stroke (4g = 8 long)";
  EXPECT_EQ(win_get_pixel(s.get(), 51, 22), 0x888888u);
  EXPECT_EQ(win_get_pixel(s.get(), 57, 29), 0xF0F000u) << "tail, vertical stroke";
  EXPECT_EQ(win_get_pixel(s.get(), 39, 39), 0u);
}

// A 41-pixel corner does not fit in the 40-pixel-high surface, so nothing is drawn and no region
// is invalidated.
TEST_F(grip, corner_larger_than_the_window) {
  open(false);
  s->corner_size = 41;
  s->grip_deadline_ms = UINT64_MAX;
  EXPECT_EQ(win_grip(s.get()), 0);
  int32_t l, t, r, b;
  EXPECT_EQ(win_take_invalid(s.get(), &l, &t, &r, &b), 0);
}

}  // namespace
