// Console set-up, keys and control events (console.cpp).
// Results: key reads return the key code, -1 for none; others 0 for success.
#pragma once
#include "runtime/rt_types.h"

// Standard handles and the redirection flag, set by con_init.
extern fs_handle con_std_in;
extern fs_handle con_std_out;
extern fs_handle con_std_err;
extern bool con_redirected;  // standard output and standard error are of different kinds

// Key codes the programs switch on (256 + the keyboard's extended code for
// keys without a character).
constexpr int32_t con_key_backspace = 8;
constexpr int32_t con_key_enter = 13;
constexpr int32_t con_key_esc = 27;
constexpr int32_t con_key_up = 328;
constexpr int32_t con_key_left = 331;
constexpr int32_t con_key_right = 333;
constexpr int32_t con_key_down = 336;
constexpr int32_t con_key_ctrl_left = 371;
constexpr int32_t con_key_ctrl_right = 372;

void con_init();
void con_enable_ctrl_c();
int32_t con_read_key(int32_t* scan_code);  // -1 when no key is pending
int32_t con_poll_key();
int32_t con_poll_key_idle();               // sleeps 1 ms before returning -1
int32_t con_push_key(int32_t key, int32_t scan_code);  // 0 queued, 1 queue full

constexpr int32_t con_queue_slots = 256;   // pending-key queue: key code << 16 | scan code, 0 = empty

// Modifier bits of a key event.
constexpr uint32_t con_right_alt = 0x1;
constexpr uint32_t con_left_alt = 0x2;
constexpr uint32_t con_right_ctrl = 0x4;
constexpr uint32_t con_left_ctrl = 0x8;
constexpr uint32_t con_shift = 0x10;

// One decoded key event, as the terminal decoder and the window deliver them.
struct con_key_event {
  uint16_t repeat;     // repeat count, at least 1
  uint16_t scan;       // PC scan code 0..91
  uint8_t ch;          // character delivered, 0 for none
  uint32_t state;      // modifier bits: 0x1/0x2 Alt, 0x4/0x8 Ctrl, 0x10 Shift
};
void con_push_key_repeat(const con_key_event* ev, int32_t key);

// The key code of one key-down event by the key table: a character without
// Alt or Ctrl gives itself (Shift+Tab 271), every other key its table entry;
// -1 when the event yields no code.
int32_t con_key_code(const con_key_event* ev);
constexpr int32_t con_key_rows = 92;   // scan codes 0..91 have table rows

// Terminal input decoder: turns the bytes a VT/xterm-style terminal sends into
// key events. Stops before a sequence that may still be incomplete unless
// at_end says no more bytes follow (then a lone ESC is the Esc key).
// Returns the number of events written; *consumed = bytes used.
int32_t con_decode_bytes(const uint8_t* bytes, int32_t n, bool at_end, con_key_event* events,
                         int32_t max, int32_t* consumed);
constexpr uint32_t con_escape_wait_ms = 30;  // a lone ESC with nothing after it this long is Esc

// Takes bytes as if the terminal had sent them; con_read_key decodes them.
// Returns how many were taken (the input buffer holds 256 bytes).
int32_t con_feed_bytes(const uint8_t* bytes, int32_t n);
bool con_has_terminal();  // con_init found a controlling terminal to read keys from

// Control events: 0 Ctrl+C, 1 Ctrl+Break, 2 close, 6 shutdown. The handler
// returns non-zero when it handled the event.
typedef int32_t (*con_ctrl_handler)(uint32_t event);
int32_t con_set_ctrl_handler(con_ctrl_handler handler);  // 1 installed, 0 table full; null: ignore Ctrl+C
constexpr int32_t con_ctrl_handler_slots = 8;

// Restores the terminal modes changed by con_init (run at exit, fatal error,
// crash). Safe inside a signal handler.
void con_restore();

void con_set_title(txt_in text);  // console title (xterm escape on a terminal)
void con_beep();                        // warning beep (BEL to the terminal)

// Program entry of every program: con_init, con_enable_ctrl_c, then main_routine;
// its result is the exit code.
int con_run_program(int argc, char** argv, int32_t (*main_routine)());
