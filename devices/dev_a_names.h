// Names of device library A, its alternative build, its prerequisite and its
// 24 entry points in binding order (stored texts).
#pragma once
#include "runtime/stored_text.h"

#define DEV_A_LIBRARY TX("libsima.so")             // default device library
#define DEV_A_ALT_LIBRARY TX("libsima_alt.so")     // alternative library for one device model
#define DEV_A_PREREQUISITE TX("libsimusb.so")      // library the device library depends on

#define DEV_A_ENTRY_1 TX("sima_get_device_count")
#define DEV_A_ENTRY_2 TX("sima_get_device_name")
#define DEV_A_ENTRY_3 TX("sima_get_device_strings")
#define DEV_A_ENTRY_4 TX("sima_open")
#define DEV_A_ENTRY_5 TX("sima_close")
#define DEV_A_ENTRY_6 TX("sima_set_test_mode")
#define DEV_A_ENTRY_7 TX("sima_set_center_freq")
#define DEV_A_ENTRY_8 TX("sima_set_aux_mode")
#define DEV_A_ENTRY_9 TX("sima_get_tuner_type")
#define DEV_A_ENTRY_10 TX("sima_get_tuner_gains")
#define DEV_A_ENTRY_11 TX("sima_set_tuner_gain")
#define DEV_A_ENTRY_12 TX("sima_set_tuner_gain_mode")
#define DEV_A_ENTRY_13 TX("sima_set_sample_rate")
#define DEV_A_ENTRY_14 TX("sima_set_option")
#define DEV_A_ENTRY_15 TX("sima_set_tuner_option")
#define DEV_A_ENTRY_16 TX("sima_reset_buffer")
#define DEV_A_ENTRY_17 TX("sima_read_sync")
#define DEV_A_ENTRY_18 TX("sima_read_async")
#define DEV_A_ENTRY_19 TX("sima_cancel_async")
#define DEV_A_ENTRY_20 TX("sima_read_config")
#define DEV_A_ENTRY_21 TX("sima_extra_1")
#define DEV_A_ENTRY_22 TX("sima_extra_2")
#define DEV_A_ENTRY_23 TX("sima_extra_3")
#define DEV_A_ENTRY_24 TX("sima_set_switch")
