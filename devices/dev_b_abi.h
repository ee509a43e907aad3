// Binary interface of device library B on 64-bit Linux: the records the
// library and device module B exchange, the call shapes of its 13 entries
// (in binding order) and the codes they use. Both sides include this one
// header, so a layout can only change for both at once; the static_asserts
// pin every offset the module reads or writes.
//
// The device handle is pointer-sized here. It sits at offset 88 of the
// 96-byte descriptor, which an 8-byte handle still fits, so the descriptor
// keeps its size and every other offset. The parameter block holds no
// pointers and keeps its offsets; only the pair of pointers that leads to it
// grows to 16 bytes.
//
// Results: 0 for success, otherwise one of the positive codes below, which
// the module passes through to its callers.
#pragma once

#include <cstdint>

// Result codes of the library's entries.
constexpr int32_t devb_ok = 0;
constexpr int32_t devb_refused = 1;        // the hardware refused (failed initialisation, refused setting)
constexpr int32_t devb_invalid = 2;        // bad argument, unknown handle, flag or tuner
constexpr int32_t devb_out_of_range = 3;   // a parameter outside what the hardware takes
constexpr int32_t devb_wrong_state = 4;    // call out of order (interface not open, not streaming, ...)
constexpr int32_t devb_gone = 5;           // the device has been removed

// Change flags of the update entry: which fields of the receive-channel
// parameters to apply.
constexpr uint32_t devb_update_bias = 0x80;          // bias switch (offset 108; 104 on hardware version 255)
constexpr uint32_t devb_update_antenna = 0x200;      // antenna input code (offset 116)
constexpr uint32_t devb_update_notch = 0x400;        // notch switch (offset 120)
constexpr uint32_t devb_update_gain = 0x8000;        // gain reduction and LNA state (offsets 12 and 16)
constexpr uint32_t devb_update_frequency = 0x20000;  // RF frequency (offset 40)

// Event numbers passed to the event callback.
constexpr int32_t devb_event_gain = 0;     // a gain change has taken effect
constexpr int32_t devb_event_removed = 2;  // the device was removed; no further packets

constexpr int32_t devb_antenna_a = 5;      // antenna input codes
constexpr int32_t devb_antenna_b = 6;
constexpr int32_t devb_bandwidth_1536 = 1536;  // the channel bandwidth code the receiver uses
constexpr uint32_t devb_max_devices = 16;      // descriptors the receiver's list holds

// One listed device (96 bytes), filled by the library's device list.
struct devb_descriptor {
  char serial[64];             // 0: zero-terminated
  uint8_t hw_version;          // 64: 1, 2 and 255 are told apart from the others
  uint8_t reserved0[3];
  int32_t tuner;               // 68: passed back to the update entry
  int32_t mode;                // 72: reported only
  uint32_t library_ref;        // 76: the library's own mark of the entry; callers leave it alone
  uint8_t reserved1[8];
  void* handle;                // 88: valid after selection
};
static_assert(sizeof(devb_descriptor) == 96);
static_assert(__builtin_offsetof(devb_descriptor, hw_version) == 64);
static_assert(__builtin_offsetof(devb_descriptor, tuner) == 68);
static_assert(__builtin_offsetof(devb_descriptor, mode) == 72);
static_assert(__builtin_offsetof(devb_descriptor, handle) == 88);

// Device parameters: the first record of the parameter block.
struct devb_device_params {
  uint8_t reserved0[8];
  double sample_rate;          // 8: samples per second
  uint8_t reserved1[16];
};
static_assert(sizeof(devb_device_params) == 32);
static_assert(__builtin_offsetof(devb_device_params, sample_rate) == 8);

// Receive-channel parameters: the second record. The fields the receiver
// sets to 0 (offsets 4, 20, 72, 73, 80) select the plain behaviour of the
// channel: zero intermediate frequency, no gain loop, no hardware DC or
// I/Q correction, free-running sampling.
struct devb_rx_params {
  int32_t bandwidth_code;      // 0: 1536 for the receiver's channel
  int32_t if_code;             // 4: 0 = zero intermediate frequency
  uint8_t reserved0[4];
  int32_t gain_reduction;      // 12: dB, 59 minus the receiver's gain value
  uint8_t lna_state;           // 16: 0 = most gain
  uint8_t reserved1[3];
  int32_t gain_loop;           // 20: 0 = off
  uint8_t reserved2[16];
  double rf_hz;                // 40: tuned frequency
  uint8_t reserved3[24];
  uint8_t dc_correction;       // 72: 0 = off
  uint8_t iq_correction;       // 73: 0 = off
  uint8_t reserved4[6];
  int32_t sync_mode;           // 80: 0 = free running
  uint8_t reserved5[20];
  uint8_t bias_v255;           // 104: bias switch of hardware version 255
  uint8_t reserved6[3];
  uint8_t bias;                // 108: bias switch of the other versions
  uint8_t reserved7[7];
  int32_t antenna_code;        // 116: 5 = input A, 6 = input B
  uint8_t notch;               // 120: notch switch
  uint8_t reserved8[7];
};
static_assert(sizeof(devb_rx_params) == 128);
static_assert(__builtin_offsetof(devb_rx_params, if_code) == 4);
static_assert(__builtin_offsetof(devb_rx_params, gain_reduction) == 12);
static_assert(__builtin_offsetof(devb_rx_params, lna_state) == 16);
static_assert(__builtin_offsetof(devb_rx_params, gain_loop) == 20);
static_assert(__builtin_offsetof(devb_rx_params, rf_hz) == 40);
static_assert(__builtin_offsetof(devb_rx_params, dc_correction) == 72);
static_assert(__builtin_offsetof(devb_rx_params, iq_correction) == 73);
static_assert(__builtin_offsetof(devb_rx_params, sync_mode) == 80);
static_assert(__builtin_offsetof(devb_rx_params, bias_v255) == 104);
static_assert(__builtin_offsetof(devb_rx_params, bias) == 108);
static_assert(__builtin_offsetof(devb_rx_params, antenna_code) == 116);
static_assert(__builtin_offsetof(devb_rx_params, notch) == 120);

// What the parameter entry hands out: the library owns both records.
struct devb_params {
  devb_device_params* device;
  devb_rx_params* rx;
};
static_assert(sizeof(devb_params) == 16);

// Passed with every packet.
struct devb_stream_info {
  uint32_t first_sample;       // number of the packet's first sample since initialisation (wraps)
  uint32_t packet;             // packets since initialisation, this one included
  uint32_t changed;            // update flags that took effect since the previous packet
  uint32_t reserved;
};
static_assert(sizeof(devb_stream_info) == 16);

// Passed with every event.
struct devb_event_info {
  int32_t gain_reduction;      // in force (gain events)
  int32_t lna_state;           // in force (gain events)
  uint32_t reserved[2];
};
static_assert(sizeof(devb_event_info) == 16);

// Stream callback: count samples as separate I and Q arrays, valid during
// the call only; reset is 1 for the first packet after initialisation;
// context is the one given to the initialisation entry.
typedef void (*devb_stream_fn)(int16_t* i, int16_t* q, devb_stream_info* info, uint32_t count, uint32_t reset,
                               void* context);
typedef void (*devb_event_fn)(int32_t event, int32_t tuner, devb_event_info* info, void* context);

// The callback triple given to the initialisation entry.
struct devb_callbacks {
  devb_stream_fn stream;       // every packet
  devb_stream_fn stream_b;     // second tuner's packets
  devb_event_fn event;
};
static_assert(sizeof(devb_callbacks) == 24);
static_assert(__builtin_offsetof(devb_callbacks, event) == 16);

// The 13 entries, in binding order.
typedef int32_t (*devb_open_api_fn)(void);
typedef int32_t (*devb_close_api_fn)(void);
typedef int32_t (*devb_post_select_fn)(void* handle, int32_t option);
typedef int32_t (*devb_api_version_fn)(float* version);
typedef int32_t (*devb_lock_api_fn)(void);
typedef int32_t (*devb_unlock_api_fn)(void);
typedef int32_t (*devb_get_devices_fn)(devb_descriptor* list, uint32_t* count, uint32_t max);
typedef int32_t (*devb_select_device_fn)(devb_descriptor* device);
typedef int32_t (*devb_release_device_fn)(devb_descriptor* device);
typedef int32_t (*devb_get_params_fn)(void* handle, devb_params** params);
typedef int32_t (*devb_update_fn)(void* handle, int32_t tuner, uint32_t flags, uint32_t flags_ext);
typedef int32_t (*devb_init_fn)(void* handle, devb_callbacks* callbacks, void* context);
typedef int32_t (*devb_uninit_fn)(void* handle);
