// Window surface (window.cpp): a top-level window owned by a thread of its
// own, backed by 32-bit pixel buffers that any thread may draw into.
//
// Threads never talk to the window system directly: they change pixels in
// memory under the surface's pixel lock and ask for the changed area to be
// shown (win_flush, win_invalidate). Everything that must happen on the
// window's thread (title, placement, size, fonts, text, the icon) is a
// command, executed there synchronously (win_send). Keys typed into the
// window go to the console key queue, so the programs read one keyboard;
// pointer events go to the surface's mouse ring (mouse.h).
//
// A headless surface (win_open_headless) has the same buffers, drawing and
// commands without a window: commands run on the caller's thread. Tests and
// batch runs draw and read pixels with it.
//
// Lock order: command lock, then the process-wide window-system lock, then
// the pixel lock. Callers hold at most the command lock while the window
// thread works; a command is never sent while the caller holds the pixel lock
// (win_send refuses it).
//
// Texts are txt_in: plain texts (Latin-1) pass as they are, stored texts are
// deciphered on the way in.
//
// Results: 0 for success, 1 for failure, unless an operation says otherwise.
// win_send returns its command's own result, and 1 at once when the surface
// has no running window thread.
#pragma once
#include <semaphore.h>
#include <atomic>
#include "runtime/mouse.h"
#include "runtime/rt_types.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

// Thread state of a surface.
enum win_state : int32_t {
  win_starting = 0,  // win_open is waiting for the window thread
  win_failed = 1,    // the window could not be made (fail_reason says why)
  win_running = 2,   // window up
  win_ended = 3,     // closed; buffers gone, commands fail at once
  win_headless = 4,  // buffers without a window
};

// Why win_open failed.
enum win_failure : int32_t {
  win_fail_none = 0,
  win_fail_no_display = 1,  // no window system to show a window on
  win_fail_create = 2,      // the window system refused the window, or a size outside 1..win_max_side
  win_fail_timeout = 3,     // the window thread did not report within win_open_timeout_ms
  win_fail_size = 4,        // the window came up with another client size (stored in width, height)
  win_fail_busy = 5,        // the surface's previous window thread has not ended yet
};

enum win_command : int32_t {
  win_cmd_destroy = 1,
  win_cmd_set_title = 2,    // a: const char* (Latin-1)
  win_cmd_move_to = 3,      // a, b: x, y
  win_cmd_move_by = 4,      // a, b: dx, dy
  win_cmd_resize = 5,       // a, b: width, height
  win_cmd_font_create = 6,  // a: win_font*
  win_cmd_font_delete = 7,  // a: win_font*
  win_cmd_draw_text = 8,    // a: const win_text_request*
  win_cmd_call = 9,         // a: win_routine, b: its argument
  win_cmd_paint = 10,       // show pending changes now; result: pixels painted
  win_cmd_set_icon = 11,    // a: const win_icon*
  win_cmd_set_order = 12,   // a: 1 behind every other window, 0 in front of them
};
typedef int32_t (*win_routine)(intptr_t arg);

constexpr int32_t win_max_side = 16384;             // largest width or height of a surface
extern std::atomic<uint32_t> win_open_timeout_ms;  // win_open gives up on a silent window thread (30,000)
constexpr uint32_t win_open_note_ms = 5000;         // ... and says that it waits this often
constexpr int32_t win_settle_count = 10;            // size_settle after a resize
constexpr int32_t win_table_slots = 1024;           // windows of the process
constexpr int32_t win_inbox_slots = 256;            // window-system events waiting for the window thread

// One window-system event routed to the thread of its window.
struct win_input {
  int32_t kind;
  int32_t a, b, c, d;  // by kind
  int32_t modifiers;   // keyboard modifiers when the event came in
  char text[32];       // typed characters, Latin-1
};

// The window thread's side of a surface; callers leave it alone.
struct win_port {
  thr_handle thread;
  std::atomic<uint32_t> thread_id;
  std::atomic<int32_t> abandoned;     // win_open gave up waiting: the thread takes itself down
  sem_t wake;                          // posted when a command, an event or a paint waits
  std::atomic<int32_t> wake_pending;
  sem_t done;                          // posted when a command has finished
  // The command in flight (handed over by cmd_pending / cmd_done).
  int32_t cmd;
  intptr_t cmd_a, cmd_b;
  int32_t cmd_result;
  std::atomic<int32_t> cmd_pending;
  std::atomic<int32_t> cmd_done;
  // Window-system objects (window thread only).
  void* window;
  void* renderer;
  void* texture;
  uint32_t window_id;
  int32_t texture_width, texture_height;
  int32_t text_after_key;  // 0: the last key-down may type a character; 1: it was a Ctrl/Alt chord
  // Routed events (inbox_lock).
  ticket_lock inbox_lock;
  uint32_t inbox_head, inbox_tail;
  win_input inbox[win_inbox_slots];
};

struct win_surface {
  uint32_t owner_words[2];             // not touched by the runtime
  ticket_lock pixel_lock;              // guards the buffers, their size and the pending paint box

  // ---- configuration, filled by the owner before win_open ----
  std::atomic<int32_t> x, y;           // screen position as the window system gives and takes it; follows moves (not while minimised)
  std::atomic<int32_t> width, height;  // client size wanted, then the size of the buffers
  int32_t double_buffered;             // drawing goes to a back buffer that win_flush publishes
  int32_t double_clicks;               // a second quick press is a double-click event
  int32_t frame_sizing;                // the window manager may resize it (the owner applies the size)
  int32_t start_minimised;             // the window is asked to come up minimised
  std::atomic<int32_t> text_direct;    // text is drawn without clearing the rest of its box first
  std::atomic<int32_t> no_immediate_update;  // text commands do not show their change
  std::atomic<int32_t> key_tag;        // scan-code part of keys typed into this window
  std::atomic<int32_t> scheme;         // colour scheme 0..3 (draw.h)
  std::atomic<int32_t> swap_colors;    // text foreground and background exchanged after the scheme
  std::atomic<int32_t> scheme_no_highlight;  // negative backgrounds are not highlights

  // ---- resize corner (mouse.cpp) ----
  std::atomic<int32_t> min_width, min_height, max_width, max_height;  // limits of a corner or frame resize; 0: none
  std::atomic<int32_t> corner_disabled;
  std::atomic<int32_t> corner_size;    // side of the corner square in pixels; 0: no corner
  std::atomic<int32_t> grip_style;     // 0: two triangles, 1: arrow
  std::atomic<uint32_t> grip_color_a, grip_color_b;
  std::atomic<uint64_t> grip_deadline_ms;  // grip shown until this time (tim_now_ms); 0: not shown
  int32_t dragging;                    // owner's thread: a corner drag is going on
  int32_t drag_width, drag_height, drag_x, drag_y;
  std::atomic<int32_t> requested_width, requested_height;  // asked for by a corner drag or the window manager
  std::atomic<int32_t> corner_steps;   // right clicks in the corner: + above its diagonal, - below

  // ---- state, cleared by win_open ----
  std::atomic<int32_t> thread_state;   // win_state
  std::atomic<int32_t> fail_reason;    // win_failure
  std::atomic<int32_t> close_requested;  // the user closed the window; it stays open
  std::atomic<int32_t> minimised;
  std::atomic<int32_t> size_settle;    // set to win_settle_count by resizes; the owner may count it down
  std::atomic<int32_t> position_changed;
  std::atomic<int32_t> frame_width, frame_height;  // window decoration around the client area, as known
  std::atomic<int32_t> painted;        // pixels shown since the owner last cleared it
  std::atomic<int64_t> painted_total;  // never cleared
  std::atomic<int32_t> mouse_activity; // button presses seen
  std::atomic<uint32_t> pixel_holder;  // thread holding the pixel lock, 0 when free

  // ---- pixel buffers (pixel lock) ----
  // 0x00RRGGBB, top-down rows of exactly width pixels. draw is back when
  // double buffered, else shown. Null when the surface is not open.
  uint32_t* shown;
  uint32_t* back;
  uint32_t* draw;
  int32_t invalid_left, invalid_top, invalid_right, invalid_bottom;  // waiting to be painted; empty when left >= right

  ticket_lock command_lock;            // one command and its result at a time
  win_port port;
  win_mouse_ring mouse;
};

// The image win_cmd_set_icon takes.
struct win_icon {
  const uint32_t* pixels;  // 0xAARRGGBB, top-down rows
  int32_t width, height;
};

// ---- life ----
int32_t win_open(win_surface* s);           // 0: window up with the wanted client size; fail_reason on 1
int32_t win_open_headless(win_surface* s);  // 0: buffers of width x height; 1: a size outside 1..win_max_side
int32_t win_close(win_surface* s);          // 0; waits until the window thread has ended

// ---- commands ----
int32_t win_send(win_surface* s, int32_t command, intptr_t a, intptr_t b);
int32_t win_set_title(win_surface* s, txt_in text);
void win_vset_title_fmt(win_surface* s, txt_in fmt, const txt_arg* args, int32_t nargs);
template <class... A>
void win_set_title_fmt(win_surface* s, txt_in fmt, A... a) {
  const txt_arg args[sizeof...(A) + 1] = {txt_pack(a)..., txt_arg{0}};
  win_vset_title_fmt(s, fmt, args, sizeof...(A));
}
int32_t win_move(win_surface* s, int32_t x, int32_t y);       // 1 while minimised
int32_t win_move_by(win_surface* s, int32_t dx, int32_t dy);  // 1 while minimised
int32_t win_resize(win_surface* s, int32_t width, int32_t height);  // 0: exactly that size; buffers black
int32_t win_set_icon(win_surface* s, const uint32_t* argb, int32_t width, int32_t height);
int32_t win_call(win_surface* s, win_routine routine, intptr_t arg);  // the routine's result
// Puts the window behind all others (to_back 1) or in front of them (0),
// without moving or sizing it; 1 where the window system cannot restack it.
int32_t win_set_order(win_surface* s, int32_t to_back);
// Window thread, video lock held: lowers the window system's window (an SDL
// window) below its siblings; 1 where that cannot be done.
int32_t win_native_lower(void* window);

// ---- pixels ----
// The pixel lock, noting its holder so that a command sent while holding it
// is refused rather than waited for.
inline void win_lock(win_surface* s) {
  thr_lock(&s->pixel_lock);
  s->pixel_holder.store(thr_current_id(), std::memory_order_relaxed);
}
inline void win_unlock(win_surface* s) {
  s->pixel_holder.store(0, std::memory_order_relaxed);
  thr_unlock(&s->pixel_lock);
}
// Publishes the back buffer's changes inside [left, right) x [top, bottom):
// 1 if something changed (it is then shown), 0 if nothing did. Without double
// buffering the whole window is shown again and the result is 1 (0 once the
// surface has no buffers).
int32_t win_flush(win_surface* s, int32_t left, int32_t top, int32_t right, int32_t bottom);
void win_clear(win_surface* s, int32_t colour, int32_t show_now);  // colour through the scheme, as a background
// Marks an area to be shown (clipped to the surface); the window thread paints it soon.
void win_invalidate(win_surface* s, int32_t left, int32_t top, int32_t right, int32_t bottom);
void win_invalidate_held(win_surface* s, int32_t left, int32_t top, int32_t right, int32_t bottom);  // pixel lock held
void win_invalidate_all(win_surface* s);
int32_t win_update(win_surface* s);  // paints what is pending now; pixels painted
// Takes the area waiting to be painted (a headless surface keeps it for the
// caller): 1 and the box if there was one, else 0.
int32_t win_take_invalid(win_surface* s, int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);

// Keys of the window, by the console's key table: the code a key-down gives
// (-1: none; characters come as typed text). PC scan code, modifiers as in
// con_key_event.
int32_t win_key_code(int32_t scan, uint32_t state);
