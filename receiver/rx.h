// Receiver core: start-up, main loop, retune, keys, options and settings.
#pragma once
#include "receiver/rx_state.h"
#include "runtime/runtime.h"

// Release number of the receiver, shown in the banner, help and crash reports.
constexpr int32_t rx_release_major = 1;
constexpr int32_t rx_release_minor = 0;

int32_t rx_main();
void rx_startup();
void rx_retune(int32_t hz);
void rx_note_change(int32_t level);
void rx_set_sample_rate(int32_t rate);
void rx_set_ppm(int32_t tenths);
void rx_set_gain_index(int32_t index);
void rx_set_device_switch(int32_t on);
void rx_update_title();
void rx_status_text();
void rx_check_device_library(txt_stored name);
int32_t rx_console_event(uint32_t type);
[[noreturn]] void rx_vfatal(txt_in fmt, const txt_arg* args, int32_t nargs);
template <class... A>
[[noreturn]] void rx_fatal(txt_in fmt, A... a) {
  const txt_arg args[sizeof...(A) + 1] = {txt_pack(a)..., txt_arg{0}};
  rx_vfatal(fmt, args, sizeof...(A));
}

// Keys (rx_keys.cpp).
bool rx_keyboard();
void rx_enter_key(int32_t key);
void rx_snap_to_step();
void rx_handle_key(int32_t key);  // one key of a turn (tests drive it)
void rx_key_turn_begin();
void rx_key_turn_end();

// Options and settings (rx_options.cpp).
void rx_read_settings();
void rx_parse_options(const char* text);
void rx_option_defaults();
void rx_print_filter();  // table, index and bandwidth of the selected channel filter
