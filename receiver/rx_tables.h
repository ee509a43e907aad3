// The handlers that the programs' key and option tables are made of. Each
// program composes its tables (rx_program.h) from these and from handlers of
// its own; the 8-bit family's tables (rx_keys_a, rx_options_a) are made the
// same way.
#pragma once
#include <cstdint>
#include "runtime/stored_text.h"

// ---- keys (rx_keys.cpp); each handler gets the key as typed ----
constexpr int32_t rx_entry_keys = -2;  // table code for 0-9, '.', Backspace and Enter

void rx_key_digits(int32_t key);        // the frequency entry
void rx_key_left(int32_t key);          // step down / up by the current step
void rx_key_right(int32_t key);
void rx_key_fine_left(int32_t key);     // step by 250 Hz
void rx_key_fine_right(int32_t key);
void rx_key_step_smaller(int32_t key);  // [ ]
void rx_key_step_larger(int32_t key);
void rx_key_volume(int32_t key);        // Up, Down
void rx_key_mute(int32_t key);
void rx_key_noise(int32_t key);         // noise filter off / 1 / 2
void rx_key_fm_precise(int32_t key);    // precise FM discriminator on / off
void rx_key_side(int32_t key);          // signal side of the device centre
void rx_key_filter(int32_t key);        // B wider, b narrower
void rx_key_table(int32_t key);         // filter table A / B
void rx_key_record(int32_t key);
void rx_key_option_u(int32_t key);      // display options and redraw
void rx_key_option_m(int32_t key);
void rx_key_option_z(int32_t key);
void rx_key_redraw(int32_t key);
void rx_key_scan(int32_t key);          // S scan, Y survey
void rx_key_command_worker(int32_t key);
void rx_key_request_worker(int32_t key);
void rx_key_help(int32_t key);
void rx_key_quit(int32_t key);          // stops a worker, or quits
// A change the network client hears of with its next status.
void rx_key_level3();

// ---- options (rx_options.cpp); each handler gets the whole word and the
// value after the letter ----
// A help line that waits for a key on a terminal.
constexpr txt_stored rx_help_pause{nullptr};
[[noreturn]] void rx_bad_option(const char* word);
// The value as an integer within lo..hi, else fatal naming the word.
int32_t rx_option_int(const char* word, const char* value, int32_t lo, int32_t hi);
// The value as 0 or 1.
bool rx_option_switch(const char* word, const char* value);
void rx_print_on_off(txt_stored what, bool on);

void rx_opt_help(const char* word, const char* value);
void rx_opt_output(const char* word, const char* value);     // -o, -oT
void rx_opt_frequency(const char* word, const char* value);
void rx_opt_noise(const char* word, const char* value);
void rx_opt_volume(const char* word, const char* value);
void rx_opt_fm_precise(const char* word, const char* value);  // -d
void rx_opt_window(const char* word, const char* value);     // -wsl
void rx_opt_u(const char* word, const char* value);
void rx_opt_z(const char* word, const char* value);
void rx_opt_scan(const char* word, const char* value);
void rx_opt_console(const char* word, const char* value);    // -_
// The 16-bit families' forms: -b takes only the bandwidths of the filters
// themselves; -t names the table for the next filter selection without
// selecting one; -r starts a directory worker (there is no batch search).
void rx_opt_bandwidth_exact(const char* word, const char* value);
void rx_opt_table_alone(const char* word, const char* value);
void rx_opt_directory_workers(const char* word, const char* value);
