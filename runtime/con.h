// Console set-up, keys and control events (console.cpp).
#pragma once
#include "runtime/rt_types.h"

// Standard handles and the redirection flag, set by con_init.
extern fs_handle con_std_in;
extern fs_handle con_std_out;
extern fs_handle con_std_err;
extern bool con_redirected;  // standard output and standard error are of different kinds

void con_init();
void con_enable_ctrl_c();
int32_t con_read_key(int32_t* scan_code);  // -1 when no key is pending
int32_t con_poll_key();
int32_t con_poll_key_idle();               // sleeps 1 ms before returning -1
int32_t con_push_key(int32_t key, int32_t scan_code);  // 0 queued, 1 queue full

// One decoded key event, as the terminal decoder and the window deliver them.
struct con_key_event {
  uint16_t repeat;     // repeat count, at least 1
  uint16_t scan;       // PC scan code 0..91
  uint8_t ch;          // character delivered, 0 for none
  uint32_t state;      // modifier bits: 0x1/0x2 Alt, 0x4/0x8 Ctrl, 0x10 Shift
};
void con_push_key_repeat(const con_key_event* ev, int32_t key);

// Control events: 0 Ctrl+C, 1 Ctrl+Break, 2 close, 6 shutdown. The handler
// returns non-zero when it handled the event.
typedef int32_t (*con_ctrl_handler)(uint32_t event);
int32_t con_set_ctrl_handler(con_ctrl_handler handler);

// Restores the terminal modes changed by con_init (run at exit, fatal error, crash).
void con_restore();

void con_set_title(const char* text);  // console title (xterm escape on a terminal)
void con_beep();                        // warning beep (BEL to the terminal)

// Program entry of every program: con_init, con_enable_ctrl_c, then main_routine;
// its result is the exit code.
int con_run_program(int argc, char** argv, int32_t (*main_routine)());
