// The device record of front-end A. The front-end (dev_a.cpp) owns the table
// of 32 records; nothing above the devices layer sees it.
#pragma once
#include <atomic>
#include <cstdint>
#include "devices/dev_contract.h"


struct dev_record {
  std::atomic<intptr_t> handle;        // the library's handle; 0 = not open
  std::atomic<int32_t> failed;         // non-zero: unusable until opened again
  std::atomic<int32_t> correction;     // tenths of ppm
  std::atomic<int32_t> frequency;      // Hz, wanted centre; 0 = nothing tuned
  int32_t gain_value;                  // list value last applied; -9999 automatic
  int32_t gain_index;                  // list index last applied; -1 automatic
  int32_t wanted_gain_index;           // chosen by the last gain operation; -1 automatic
  int32_t sample_rate;                 // samples/s last given to the library
  int32_t gain_mode;                   // 1 manual
  int32_t gain_count;
  int32_t gain_list[100];              // tenths of dB, in the library's order
  char tag[9];                         // from the configuration memory at open
  // reading
  dev_sample_sink sink;                // the receiver's intake
  void* sink_context;
  int32_t buffer_count;
  int32_t buffer_length;               // bytes
  std::atomic<int32_t> running;        // the reader thread is inside the blocking read
  std::atomic<int32_t> stop_requested;
};

constexpr int32_t dev_max_devices = 32;    // records in the device table
extern dev_record dev_table[dev_max_devices];
int32_t dev_cancel(int32_t index);         // makes a running asynchronous read return
