// The device contract: the one record of procedures through which the
// receiver core drives a device front-end. Front-end A (dev_a.cpp) fills it
// now; the front-ends of the 16-bit families fill the same record.
//
// Results: 0 for success; otherwise 1 or the device library's own code passed
// through. Entries a family lacks are null and the core skips them; an
// optional library entry that is missing answers dev_missing_entry.
//
// Indexes are 0-based device numbers of the loaded library. Texts are plain
// (they come from the library) and bounded to dev_text_size bytes.
#pragma once
#include <cstdint>
#include "runtime/stored_text.h"

constexpr int32_t dev_missing_entry = -99;   // an optional entry the library lacks
constexpr int32_t dev_text_size = 256;       // bytes of each maker, product and serial text
constexpr int32_t dev_max_gains = 100;       // gain values a device may list

// Results of load.
constexpr int32_t dev_load_ok = 0;
constexpr int32_t dev_load_no_prerequisite = 1;  // a library the device library needs is missing
constexpr int32_t dev_load_no_library = 2;

// Where the device's samples go: the receiver's intake. A block is the
// library's buffer and is valid only during the call.
typedef void (*dev_sample_sink)(uint8_t* block, uint32_t length, void* context);

// Where a 16-bit device's samples go (families B and C, which stream by
// themselves): count samples as separate I and Q arrays, valid only during
// the call, on the device library's thread.
typedef void (*dev_sample_sink16)(const int16_t* i, const int16_t* q, uint32_t count, void* context);
// Device events, on the device library's thread.
typedef void (*dev_event_sink)(int32_t event, void* context);
constexpr int32_t dev_event_removed = 2;   // the device is gone; no further samples

// What the status message and the title show of the open device.
struct dev_status {
  int32_t tuner_type;        // family-defined model code; 0 unknown
  txt_stored tuner_name;     // its name
};

// Program-defined gain stages and switches. A family gives each its meaning:
// A has one switch (on/off); B has an LNA step and a gain value (stages 0, 1),
// an antenna choice and two switches (0, 1, 2); C has three gain stages and an
// output pin.
constexpr int32_t dev_switch_main = 0;

struct dev_ops {
  txt_stored family;  // "A", "B", "C": for messages

  // library
  int32_t (*load)(txt_in library_name);  // dev_load_* results
  void (*unload)();                      // waits for the library's threads to leave it first
  void (*forget)();                      // recovery: forget every device record before reloading

  // devices
  int32_t (*count)();
  int32_t (*strings)(int32_t index, char* maker, char* product, char* serial);  // dev_text_size each
  int32_t (*open)(int32_t index);
  int32_t (*close)(int32_t index);
  // Configuration after every open (start-up and recovery alike): the
  // family's own settings such as a tuner mode. Fills the status.
  int32_t (*configure)(int32_t index, dev_status* status);

  // streaming
  int32_t (*start)(int32_t index, dev_sample_sink sink, void* context, int32_t blocks, uint32_t block_bytes);
  int32_t (*stop)(int32_t index);
  // Non-zero once the device is lost: A's failed flag, B's removed event,
  // C's transfer watchdog. The core also watches for blocks that stop coming.
  int32_t (*lost)(int32_t index);

  // tuning
  int32_t (*set_rate)(int32_t index, int32_t rate);
  int32_t (*set_correction)(int32_t index, int32_t tenths_ppm);
  int32_t (*set_frequency)(int32_t index, int32_t hz);
  // Non-zero when the centre hz should not be used (a tuner's weak spots):
  // the core then puts the wanted signal on the other side of the centre.
  int32_t (*avoid_centre)(int32_t index, int32_t hz, int32_t tenths_ppm);
  // Called after every retune (a family may need a mode set again).
  void (*after_tune)(int32_t index);

  // gain
  int32_t (*gain_count)(int32_t index);
  const int32_t* (*gain_list)(int32_t index);  // tenths of dB, gain_count entries
  int32_t (*set_gain)(int32_t index, int32_t tenths);
  int32_t (*set_stage)(int32_t index, int32_t stage, int32_t value);  // null in A
  int32_t (*set_switch)(int32_t index, int32_t which, int32_t on);   // dev_missing_entry when absent

  // transfer test: the device sends a byte counter instead of samples (A)
  int32_t (*set_test_mode)(int32_t index, int32_t on);

  // Nothing is wanted any more (a retune to 0 Hz): a device that streams by
  // itself stops until the next retune (C). Null where the stream goes on.
  void (*untuned)(int32_t index);
};
