// Binary interface of device library C on 64-bit Linux: the records the
// library and device module C exchange, the call shapes of the entries the
// receiver calls and the codes they use. Both sides include this one header,
// so a layout can only change for both at once; the static_asserts pin every
// offset the module reads.
//
// The transfer record starts with the device handle, which is pointer-sized
// here, so the sample address that follows it sits at offset 8 and is 8 bytes
// wide; the sample count moves from offset 12 to offset 16. The
// identification block holds no pointers and keeps its 24 bytes.
//
// Results: 0 for success, otherwise one of the negative codes below, which
// the module passes through to its callers.
#pragma once

#include <cstdint>

constexpr int32_t devc_ok = 0;
constexpr int32_t devc_invalid = -2;       // bad argument or unknown handle
constexpr int32_t devc_not_found = -5;     // no (such) device attached
constexpr int32_t devc_busy = -6;          // the device is open elsewhere, or already streaming
constexpr int32_t devc_refused = -9;       // the hardware refused (a failed open, a rate it lacks)
constexpr int32_t devc_not_streaming = -10;
constexpr int32_t devc_gone = -1000;       // the device has been removed

constexpr int32_t devc_sample_int16 = 2;   // sample format: interleaved signed 16-bit I, Q
constexpr int32_t devc_pin_port = 1;       // the output pin the receiver switches: port 1, pin 13
constexpr int32_t devc_pin_number = 13;
constexpr int32_t devc_gain_max = 15;      // each of the three gain stages takes 0..15
// The version the receiver needs at least: major << 16 | minor << 8 | revision.
constexpr int32_t devc_version_needed = 0x10008;

// Filled by the board information entry.
struct devc_board_info {
  uint32_t board_id;           // 0
  uint32_t firmware;           // 4
  uint32_t part[2];            // 8
  uint32_t serial_high;        // 16: high half of the 64-bit serial number
  uint32_t serial_low;         // 20: low half
};
static_assert(sizeof(devc_board_info) == 24);
static_assert(__builtin_offsetof(devc_board_info, serial_high) == 16);
static_assert(__builtin_offsetof(devc_board_info, serial_low) == 20);

// Passed to the transfer callback for every filled buffer, valid during the
// call only.
struct devc_transfer {
  void* device;                // 0: the handle of the streaming device
  int16_t* samples;            // 8: interleaved I, Q
  int32_t sample_count;        // 16: complex samples in the buffer (as the library reports it)
  int32_t buffer_bytes;        // 20: size of the library's buffer
  uint64_t dropped;            // 24: buffers the library could not hand over since the start
  void* context;               // 32: the context given to the start entry
  void* library_context;       // 40: the library's own
};
static_assert(sizeof(devc_transfer) == 48);
static_assert(__builtin_offsetof(devc_transfer, samples) == 8);
static_assert(__builtin_offsetof(devc_transfer, sample_count) == 16);

// Returns 0 to go on streaming.
typedef int32_t (*devc_transfer_fn)(devc_transfer* transfer);

// The entries the receiver calls, by their place in the binding order; the
// other 20 are bound and not called.
typedef int32_t (*devc_lib_version_fn)(int32_t* version3);                              // 2
typedef int32_t (*devc_open_serial_fn)(void** handle, uint32_t serial_low, uint32_t serial_high);  // 3
typedef int32_t (*devc_open_first_fn)(void** handle);                                    // 4
typedef int32_t (*devc_close_fn)(void* handle);                                          // 5
typedef int32_t (*devc_sample_rates_fn)(void* handle, uint32_t* buffer, uint32_t count); // 6
typedef int32_t (*devc_set_sample_rate_fn)(void* handle, uint32_t rate);                 // 7
typedef int32_t (*devc_start_fn)(void* handle, devc_transfer_fn callback, void* context);  // 8
typedef int32_t (*devc_stop_fn)(void* handle);                                           // 9
typedef int32_t (*devc_set_output_pin_fn)(void* handle, int32_t port, int32_t pin, int32_t value);  // 15
typedef int32_t (*devc_board_info_fn)(void* handle, devc_board_info* info);              // 23
typedef int32_t (*devc_set_sample_type_fn)(void* handle, int32_t format);                // 24
typedef int32_t (*devc_set_frequency_fn)(void* handle, uint64_t hz);                     // 25
typedef int32_t (*devc_set_gain_fn)(void* handle, uint32_t value);                       // 26, 27, 28
