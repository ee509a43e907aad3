// The entries of device library C that the receiver calls, declared in the
// call shapes of dev_c_abi.h. Every build of the library includes this
// header, so a definition of another shape does not compile. The receiver
// binds the entries by name at run time and does not include it.
#pragma once
#include <type_traits>

#include "devices/dev_c_abi.h"

#define DEVC_ENTRY extern "C" __attribute__((visibility("default")))

DEVC_ENTRY std::remove_pointer_t<devc_lib_version_fn> simc_lib_version;
DEVC_ENTRY std::remove_pointer_t<devc_open_serial_fn> simc_open_serial;
DEVC_ENTRY std::remove_pointer_t<devc_open_first_fn> simc_open_first;
DEVC_ENTRY std::remove_pointer_t<devc_close_fn> simc_close;
DEVC_ENTRY std::remove_pointer_t<devc_sample_rates_fn> simc_sample_rates;
DEVC_ENTRY std::remove_pointer_t<devc_set_sample_rate_fn> simc_set_sample_rate;
DEVC_ENTRY std::remove_pointer_t<devc_start_fn> simc_start;
DEVC_ENTRY std::remove_pointer_t<devc_stop_fn> simc_stop;
DEVC_ENTRY std::remove_pointer_t<devc_set_output_pin_fn> simc_set_output_pin;
DEVC_ENTRY std::remove_pointer_t<devc_board_info_fn> simc_board_info;
DEVC_ENTRY std::remove_pointer_t<devc_set_sample_type_fn> simc_set_sample_type;
DEVC_ENTRY std::remove_pointer_t<devc_set_frequency_fn> simc_set_frequency;
DEVC_ENTRY std::remove_pointer_t<devc_set_gain_fn> simc_set_gain_1;
DEVC_ENTRY std::remove_pointer_t<devc_set_gain_fn> simc_set_gain_2;
DEVC_ENTRY std::remove_pointer_t<devc_set_gain_fn> simc_set_gain_3;
