// Mouse events of a window surface and its resize corner (mouse.cpp).
//
// The window thread turns the pointer messages of its window into compact
// events in a ring inside the surface record; the owner's thread takes them
// with win_next_event whenever it polls. On the way, releases the window never
// saw are made up (so the owner never sees a button stuck down), and a square
// corner at the bottom right of the client area lets the user drag a new size
// or step a counter with the right button, without a sizing frame.
//
// Results: win_next_event returns an event code, 0 when none is pending;
// win_grip returns 1 when a shown grip has just expired, else 0.
#pragma once
#include <atomic>
#include "runtime/rt_types.h"

struct win_surface;

// Event code bits. A button event is the button (1 left, 2 right, 4 middle)
// with one of pressed, released or double-click; the wheel has no button.
constexpr int32_t win_ev_left = 0x1;
constexpr int32_t win_ev_right = 0x2;
constexpr int32_t win_ev_middle = 0x4;
constexpr int32_t win_ev_wheel_forward = 0x08;
constexpr int32_t win_ev_wheel_back = 0x10;
constexpr int32_t win_ev_released = 0x20;
constexpr int32_t win_ev_pressed = 0x40;
constexpr int32_t win_ev_double = 0x80;
constexpr int32_t win_ev_shift = 0x100;  // Shift held
constexpr int32_t win_ev_ctrl = 0x200;   // Ctrl held
constexpr int32_t win_ev_move = 0x800;
constexpr int32_t win_ev_modifiers = win_ev_shift | win_ev_ctrl;
// The codes the programs switch on.
constexpr int32_t win_ev_left_down = 0x41, win_ev_left_up = 0x21, win_ev_left_double = 0x81;
constexpr int32_t win_ev_right_down = 0x42, win_ev_right_up = 0x22, win_ev_right_double = 0x82;
constexpr int32_t win_ev_middle_down = 0x44, win_ev_middle_up = 0x24, win_ev_middle_double = 0x84;

constexpr int32_t win_mouse_slots = 1024;          // ring entries; one stays free to tell full from empty
constexpr int32_t win_mouse_button_reserve = 128;  // slots kept for button and wheel events: moves stop short of them
constexpr uint64_t win_grip_show_ms = 2500;        // the grip stays this long after the pointer was in the corner

struct win_mouse_entry {
  int32_t code;
  int32_t x, y;  // client pixels
};

// One writer (the window thread) and one reader (the owner's thread), no lock:
// the writer stores an entry before advancing write_pos, the reader reads it
// before advancing read_pos.
struct win_mouse_ring {
  win_mouse_entry ring[win_mouse_slots];
  std::atomic<uint32_t> write_pos;      // next entry to write, 0..slots-1
  std::atomic<uint32_t> read_pos;       // next entry to read; equal to write_pos: empty
  std::atomic<uint64_t> last_pos;       // last pointer position: x in the low, y in the high 32 bits
  uint32_t last_buttons;                // window thread only: buttons held with the last message
  std::atomic<int32_t> move_dropped;    // a move was dropped for room; the reader makes one up at the end
};

// One pointer message as the window thread hands it over.
enum win_mouse_kind : int32_t { win_msg_move, win_msg_down, win_msg_up, win_msg_double, win_msg_wheel };
struct win_mouse_msg {
  win_mouse_kind kind;
  int32_t button;      // down, up, double: win_ev_left, win_ev_right or win_ev_middle
  uint32_t buttons;    // buttons held after this message: bit 0 left, 1 right, 2 middle
  int32_t modifiers;   // win_ev_shift | win_ev_ctrl as held
  int32_t x, y;        // client pixels; not used by the wheel, which reports no position of its own
  int32_t wheel;       // wheel: positive away from the user
};

void win_mouse_reset(win_surface* s);  // empties the ring and forgets the buttons and position
void win_mouse_event(win_surface* s, const win_mouse_msg* m);
int32_t win_next_event(win_surface* s, int32_t* x, int32_t* y);  // x, y may be null
void win_mouse_position(const win_surface* s, int32_t* x, int32_t* y);  // the last pointer position
int32_t win_grip(win_surface* s);
