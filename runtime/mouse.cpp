// Mouse events of a window surface and its resize corner.
//
// The ring keeps room for what matters most when the owner falls behind:
// moves stop win_mouse_button_reserve entries short of a full ring, so button
// and wheel events are still kept; a dropped move is remembered, and the
// reader makes up one move at the latest position once the ring is empty, so
// the owner's idea of the pointer catches up. Nothing is ever overwritten
// while unread: a lost release would leave a drag stuck.
#include "runtime/draw.h"
#include "runtime/mouse.h"
#include "runtime/thr.h"
#include "runtime/win.h"

namespace {

uint64_t pack_position(int32_t x, int32_t y) {
  return static_cast<uint64_t>(static_cast<uint32_t>(x)) | (static_cast<uint64_t>(static_cast<uint32_t>(y)) << 32);
}

void unpack_position(uint64_t v, int32_t* x, int32_t* y) {
  *x = static_cast<int32_t>(static_cast<uint32_t>(v));
  *y = static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
}

// Writer side (window thread).
void append(win_mouse_ring* r, int32_t code, int32_t x, int32_t y) {
  constexpr uint32_t slots = win_mouse_slots;
  const uint32_t w = r->write_pos.load(std::memory_order_relaxed);
  const uint32_t used = (w + slots - r->read_pos.load(std::memory_order_acquire)) % slots;
  const bool move = code == win_ev_move;
  if (used >= (move ? slots - 1 - win_mouse_button_reserve : slots - 1)) {
    if (move) r->move_dropped.store(1, std::memory_order_relaxed);
    return;
  }
  r->ring[w] = win_mouse_entry{code, x, y};
  r->write_pos.store((w + 1) % slots, std::memory_order_release);
  // A later event carries its own position: no move needs making up before it.
  if (!move) r->move_dropped.store(0, std::memory_order_relaxed);
}

int32_t clamp_requested(int32_t v, int32_t lo, int32_t hi) {
  if (v < lo) v = lo;
  if (hi > 0 && v > hi) v = hi;
  return v < 1 ? 1 : v;
}

// The corner's share of an event: true when the corner consumed it.
bool corner_takes(win_surface* s, int32_t code, int32_t x, int32_t y) {
  const int32_t size = s->corner_size.load();
  if (size <= 0 || s->corner_disabled.load()) return false;
  const int32_t w = s->width.load(), h = s->height.load();
  const bool in_corner = x >= w - size && y >= h - size;
  if (in_corner) s->grip_deadline_ms.store(tim_now_ms() + win_grip_show_ms);
  if (in_corner && code == win_ev_left_down) {
    s->dragging = 1;
    s->drag_width = w;
    s->drag_height = h;
    s->drag_x = x;
    s->drag_y = y;
  }
  if (s->dragging) {
    s->requested_width.store(clamp_requested(s->drag_width + x - s->drag_x, s->min_width.load(), s->max_width.load()));
    s->requested_height.store(
        clamp_requested(s->drag_height + y - s->drag_y, s->min_height.load(), s->max_height.load()));
    // Any left release ends the drag, whatever keys were held with it.
    if ((code & ~win_ev_modifiers) == win_ev_left_up) s->dragging = 0;
    return true;
  }
  if (in_corner && (code == win_ev_right_down || code == win_ev_right_double)) {
    // The diagonal from the corner square's top right to its bottom left
    // splits it: clicks below it step down, on or above it step up.
    if (size - (w - x) < h - y)
      s->corner_steps.fetch_sub(1);
    else
      s->corner_steps.fetch_add(1);
    return true;
  }
  return false;
}

void draw_grip_held(win_surface* s, int32_t left, int32_t top, int32_t size) {
  const uint32_t a = s->grip_color_a.load(), b = s->grip_color_b.load();
  const int32_t w = s->width.load(std::memory_order_relaxed);
  if (s->grip_style.load() == 0) {
    for (int32_t r = 0; r < size; r++) {
      uint32_t* row = s->draw + static_cast<size_t>(top + r) * w + left;
      for (int32_t c = 0; c < size; c++) row[c] = c + r < size ? a : b;
    }
    return;
  }
  for (int32_t r = 0; r < size; r++) {
    uint32_t* row = s->draw + static_cast<size_t>(top + r) * w + left;
    for (int32_t c = 0; c < size; c++) row[c] = a;
  }
  const int32_t g = size / 10 > 0 ? size / 10 : 1;
  const int32_t x0 = left + g, y0 = top + g, x1 = left + size - 1 - g, y1 = top + size - 1 - g;
  const int32_t head = 4 * g;
  for (int32_t i = 0; i < g; i++) {
    win_line_held(s, x0 + i, y0, x1, y1 - i, b);
    win_line_held(s, x0, y0 + i, x1 - i, y1, b);
    win_line_held(s, x0, y0 + i, x0 + head, y0 + i, b);
    win_line_held(s, x0 + i, y0, x0 + i, y0 + head, b);
    win_line_held(s, x1 - head, y1 - i, x1, y1 - i, b);
    win_line_held(s, x1 - i, y1 - head, x1 - i, y1, b);
  }
}

}  // namespace

void win_mouse_reset(win_surface* s) {
  win_mouse_ring* r = &s->mouse;
  r->write_pos.store(0);
  r->read_pos.store(0);
  r->last_pos.store(0);
  r->last_buttons = 0;
  r->move_dropped.store(0);
}

void win_mouse_event(win_surface* s, const win_mouse_msg* m) {
  win_mouse_ring* r = &s->mouse;
  int32_t last_x, last_y;
  unpack_position(r->last_pos.load(std::memory_order_relaxed), &last_x, &last_y);

  // Buttons that went up where the window could not see it.
  for (const int32_t bit : {win_ev_left, win_ev_right, win_ev_middle}) {
    const bool was_down = (r->last_buttons & static_cast<uint32_t>(bit)) != 0;
    const bool is_down = (m->buttons & static_cast<uint32_t>(bit)) != 0;
    const bool own_release = m->kind == win_msg_up && m->button == bit;
    if (was_down && !is_down && !own_release) append(r, win_ev_released | bit, last_x, last_y);
  }

  int32_t x = m->x, y = m->y;
  int32_t code = win_ev_move;
  switch (m->kind) {
    case win_msg_move: break;
    case win_msg_down: code = win_ev_pressed | m->button; break;
    case win_msg_up: code = win_ev_released | m->button; break;
    case win_msg_double: code = win_ev_double | m->button; break;
    case win_msg_wheel:
      // The wheel's own position would be in screen pixels: the pointer's
      // last client position stands for it.
      x = last_x;
      y = last_y;
      code = m->wheel >= 0 ? win_ev_wheel_forward : win_ev_wheel_back;
      break;
  }
  if (m->kind != win_msg_move && (x != last_x || y != last_y)) append(r, win_ev_move, x, y);
  append(r, code | (m->modifiers & win_ev_modifiers), x, y);
  r->last_buttons = m->buttons;
  r->last_pos.store(pack_position(x, y), std::memory_order_release);
}

int32_t win_next_event(win_surface* s, int32_t* x, int32_t* y) {
  win_mouse_ring* r = &s->mouse;
  for (;;) {
    const uint32_t rd = r->read_pos.load(std::memory_order_relaxed);
    int32_t code, ex, ey;
    if (rd == r->write_pos.load(std::memory_order_acquire)) {
      unpack_position(r->last_pos.load(std::memory_order_acquire), &ex, &ey);
      if (r->move_dropped.exchange(0, std::memory_order_relaxed) == 0) {
        if (x != nullptr) *x = ex;
        if (y != nullptr) *y = ey;
        return 0;
      }
      code = win_ev_move;
    } else {
      const win_mouse_entry e = r->ring[rd];
      r->read_pos.store((rd + 1) % win_mouse_slots, std::memory_order_release);
      code = e.code;
      ex = e.x;
      ey = e.y;
    }
    if (corner_takes(s, code, ex, ey)) continue;
    if (x != nullptr) *x = ex;
    if (y != nullptr) *y = ey;
    return code;
  }
}

void win_mouse_position(const win_surface* s, int32_t* x, int32_t* y) {
  unpack_position(s->mouse.last_pos.load(std::memory_order_acquire), x, y);
}

int32_t win_grip(win_surface* s) {
  uint64_t deadline = s->grip_deadline_ms.load();
  if (tim_now_ms() >= deadline) {
    // A corner event may renew the deadline meanwhile: only the one seen here is taken.
    if (deadline == 0 || s->grip_deadline_ms.compare_exchange_strong(deadline, 0)) return deadline != 0 ? 1 : 0;
  }
  const int32_t size = s->corner_size.load();
  if (size <= 0) return 0;
  win_lock(s);
  const int32_t w = s->width.load(std::memory_order_relaxed), h = s->height.load(std::memory_order_relaxed);
  if (s->draw == nullptr || w < size || h < size) {
    win_unlock(s);
    return 0;
  }
  const int32_t left = w - size, top = h - size;
  draw_grip_held(s, left, top, size);
  win_unlock(s);
  if (s->double_buffered)
    win_flush(s, left, top, w, h);
  else
    win_invalidate(s, left, top, w, h);
  win_update(s);
  return 0;
}
