// Device front-end A: loads device library A, lists and opens its devices,
// programs them and runs the reader thread that delivers blocks. The receiver
// core sees it only through dev_a_ops (devices/dev_contract.h); the dev_
// procedures below are for the front-end's own tests.
// Every operation returns 0 for success; library result codes pass through.
#pragma once
#include "devices/dev_record.h"
#include "runtime/stored_text.h"

constexpr int32_t dev_gain_auto_value = -9999;

// The device contract filled by this front-end.
extern const dev_ops dev_a_ops;

int32_t dev_load(txt_in library_name);
void dev_unload();
int32_t dev_count();
int32_t dev_strings(int32_t index, char* maker, char* product, char* serial);
int32_t dev_open(int32_t index);
int32_t dev_close(int32_t index);
int32_t dev_failed(int32_t index);
int32_t dev_has_switch();
int32_t dev_set_switch(int32_t index, int32_t on);
int32_t dev_set_test_mode(int32_t index, int32_t on);
int32_t dev_set_tuner_option(int32_t index, int32_t value);
int32_t dev_set_frequency(int32_t index, int32_t hz);
int32_t dev_set_correction(int32_t index, int32_t tenths_ppm);
int32_t dev_set_sample_rate(int32_t index, int32_t rate);
int32_t dev_tuner_type(int32_t index);
int32_t dev_gain_count(int32_t index);
const int32_t* dev_gain_list(int32_t index);
int32_t dev_nearest_gain(int32_t index, int32_t value);
int32_t dev_set_gain_value(int32_t index, int32_t value);
int32_t dev_set_gain_auto(int32_t index);
int32_t dev_step_gain(int32_t index, int32_t step);
int32_t dev_start_reading(int32_t index, dev_sample_sink sink, void* context, int32_t count, uint32_t length);
int32_t dev_stop_reading(int32_t index);
int32_t dev_in_avoid_window(int32_t tuner_type, int32_t hz, int32_t tenths_ppm);
int32_t dev_corrected_frequency(int32_t hz, int32_t tenths_ppm);  // what the tuner is given
void dev_clear_table();  // forget every device record (recovery reloads the library)
int32_t dev_loaded_count();  // the reference count of the loaded library (for diagnostics)

// Names of the libraries this front-end loads (stored texts).
txt_stored dev_default_library_name();
txt_stored dev_alt_library_name();
txt_stored dev_prerequisite_library_name();
