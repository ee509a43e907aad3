// Device front-end B: loads device library B, lists its devices, opens one by
// its serial text, and changes its settings through the library's parameter
// block. The device streams by itself once open: the library's thread calls
// the module's callbacks, which hand the packets and events to the
// receiver's sinks (stream, second stream, events; event 2 = removed).
//
// Results: 0 for success; 1 when the library is not loaded or no device
// matches; otherwise the library's own code passed through. The setters take
// the receiver's device argument first and ignore it (one open device).
#pragma once
#include <cstdint>
#include "devices/dev_b_abi.h"
#include "devices/dev_contract.h"
#include "runtime/stored_text.h"

constexpr int32_t bdev_load_no_library = 1;     // library file not loadable
constexpr int32_t bdev_load_missing_entry = 2;  // an entry point missing
constexpr int32_t bdev_gain_max = 59;           // gain values 0..59 (sent as 59 - value)
constexpr int32_t bdev_unload_wait_ms = 1000;   // longest wait for callbacks to leave before unloading

int32_t bdev_load();
void bdev_unload();
int32_t bdev_api_version(float* version);   // writes 0.0 first; -1 when not loaded
int32_t bdev_count();                        // devices listed (at most 16); 0 when the call fails
// Fields of a listed device, or of the opened one; the serial stays valid
// until the next listing. Nothing is checked or asked of the library.
void bdev_device_info(int32_t index, const char** serial, int32_t* hw_version, int32_t* tuner, int32_t* mode);
void bdev_selected_info(const char** serial, int32_t* hw_version, int32_t* tuner, int32_t* mode);
int32_t bdev_open(const char* serial, dev_sample_sink16 stream, dev_sample_sink16 stream_b, dev_event_sink event,
                  void* context);
const char* bdev_selected_serial();
void bdev_close();

int32_t bdev_set_antenna(int32_t device, int32_t b_input);
int32_t bdev_set_bias(int32_t device, int32_t on);
int32_t bdev_set_notch(int32_t device, int32_t on);
int32_t bdev_set_frequency(int32_t device, int32_t hz);
int32_t bdev_lna_step(int32_t device);
int32_t bdev_set_lna_step(int32_t device, int32_t step, int32_t* result);
int32_t bdev_set_gain(int32_t device, int32_t value, int32_t* result);
// Highest LNA step of a hardware version (1: 3; others: 8).
int32_t bdev_lna_max(int32_t hw_version);
// Library callbacks still running inside the receiver's callbacks.
int32_t bdev_callbacks_in_flight();
txt_stored bdev_library_name();
