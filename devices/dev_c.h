// Device front-end C: makes sure the four support libraries can be loaded,
// loads device library C and binds its 35 entries, opens one device by its
// 64-bit serial number (or the first one), reads its board information and
// rate list, sets it up and starts and stops its stream. The device streams
// by itself once started: the library's thread calls the module's transfer
// callback, which hands each buffer of interleaved 16-bit I/Q to the
// receiver's sink.
//
// Results: 0 for success; 1 when the library is not loaded or no device is
// open; otherwise the library's own code passed through (devc_* codes).
#pragma once
#include <cstdint>
#include "devices/dev_c_abi.h"
#include "runtime/stored_text.h"

// cdev_load results besides 0: 1..4 the support library of that place in the
// load order cannot be loaded, 5 the device library itself, 6 an entry point
// is missing (the library is released again).
constexpr int32_t cdev_support_libraries = 4;
constexpr int32_t cdev_load_no_library = 5;
constexpr int32_t cdev_load_missing_entry = 6;
constexpr int32_t cdev_max_rates = 64;          // rates read from a device's list
constexpr int32_t cdev_unload_wait_ms = 1000;   // longest wait for callbacks to leave before unloading

// Where the samples go, on the library's thread: `count` as the library
// reports it (the sink checks it), interleaved I, Q, valid during the call.
typedef void (*cdev_sink)(const int16_t* samples, int32_t count, void* context);

int32_t cdev_load();
void cdev_unload();
// The file a load result names: the support library 1..4 or the device
// library (5 and 6).
txt_stored cdev_library_name(int32_t load_result);
// Version of the loaded library; -1 (and zeros) when not loaded.
int32_t cdev_version(int32_t* major, int32_t* minor, int32_t* revision);

// Opens the device of that serial number, or the first one for 0.
int32_t cdev_open(uint64_t serial);
bool cdev_is_open();
// Closes the open device (its stream stopped first); the handle is cleared
// whatever the library answers.
void cdev_close();
// The serial number from the open device's board information.
int32_t cdev_board_serial(uint64_t* serial);
int32_t cdev_set_sample_type(int32_t format);
// The device's rate list: *listed receives the number the device reports,
// rates[] the first of them, at most cdev_max_rates (*count of them).
int32_t cdev_sample_rates(int32_t* rates, int32_t* count, int32_t* listed);
int32_t cdev_set_sample_rate(int32_t rate);
int32_t cdev_set_frequency(int64_t hz);
// Stage 1..3, value clamped to 0..15.
int32_t cdev_set_gain(int32_t stage, int32_t value);
int32_t cdev_set_output_pin(int32_t on);   // port 1, pin 13
// Starts the stream unless it runs; streaming is set only when the library
// started it. Stop ends a running stream.
int32_t cdev_start(cdev_sink sink, void* context);
int32_t cdev_stop();
bool cdev_streaming();
// Library threads still running inside the module's transfer callback.
int32_t cdev_callbacks_in_flight();
