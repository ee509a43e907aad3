// Receiver core: start-up, the main loop, device recovery, keys, options and
// settings. The program's main file picks an rx_program and calls rx_main.
// See receiver/README.md for the threads, the chunk procedure and where new
// stages and listeners go.
#pragma once
#include "receiver/rx_actions.h"
#include "receiver/rx_program.h"
#include "receiver/rx_state.h"
#include "runtime/runtime.h"

// Runs the program: start-up, main loop, shutdown. Returns the exit code.
int32_t rx_main(const rx_program* program);
void rx_startup();
void rx_update_title();
void rx_status_text();
int32_t rx_console_event(uint32_t type);
[[noreturn]] void rx_vfatal(txt_in fmt, const txt_arg* args, int32_t nargs);
template <class... A>
[[noreturn]] void rx_fatal(txt_in fmt, A... a) {
  const txt_arg args[sizeof...(A) + 1] = {txt_pack(a)..., txt_arg{0}};
  rx_vfatal(fmt, args, sizeof...(A));
}

// Files that ship with the program are looked for beside it, as the device
// library loader does, whatever the working directory is. The identifier is
// 0 for a file that is missing or unreadable; the check is fatal for a
// missing file and, unless id is 0 (the file need only exist), for another
// build of it.
uint64_t rx_shipped_file_id(txt_in name);
void rx_check_shipped_file(txt_in name, uint64_t id);

// Keys (rx_keys.cpp).
bool rx_keyboard();
void rx_enter_key(int32_t key);
void rx_snap_to_step();
void rx_handle_key(int32_t key);  // one key of a turn (tests drive it)
void rx_key_turn_begin();
void rx_key_turn_end();
void rx_print_key_help();
void rx_print_key_lines(txt_stored indent);  // the help lines of the program's key table

// Options and settings (rx_options.cpp).
void rx_read_settings();
void rx_parse_options(const char* text);
