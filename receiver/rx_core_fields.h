// Fields of start-up, main loop, keys, options and settings.
#pragma once
#include <atomic>
#include <cstdint>
#include "runtime/thr.h"

struct rx_core_fields {
  // tuning
  std::atomic<int32_t> freq_hz{99900000};   // Hz, the frequency the user asks for
  std::atomic<int32_t> tuned_hz{0};         // Hz, last passed to rx_retune (listening frequency)
  std::atomic<int32_t> device_hz{0};        // Hz, centre last programmed into the device
  std::atomic<int32_t> offset_mode{1};      // -1, 0, +1: where the wanted signal lies relative to the centre
  std::atomic<int32_t> offset_side{0};      // -1, 0, +1: the side the last retune used
  std::atomic<int32_t> sample_rate{2400000};  // samples/s of the device
  std::atomic<int32_t> offset_hz{600000};   // Hz, sample_rate / 4

  // device
  std::atomic<int32_t> device_index{-1};    // 0-based; -1 = first usable device
  char device_serial[1024];                 // from -i, then the chosen device's serial
  char device_maker[256];
  char device_product[256];
  const char* device_library_name;          // file name of the device library
  std::atomic<int32_t> tuner_type{0};
  int32_t gain_count;
  int32_t gain_table[64];                   // tenths of dB, ascending
  std::atomic<int32_t> gain_request{999};   // tenths of dB asked for by -g
  std::atomic<int32_t> gain_index{0};       // index into gain_table of the applied gain
  std::atomic<int32_t> ppm_tenths{0};       // tenths of ppm, -9999..9999

  // inputs and outputs
  bool file_input;                          // samples come from a recording on standard input
  bool batch_mode;                          // -rf
  std::atomic<int32_t> net_shm_key{0};      // audio to a network client over shared memory
  std::atomic<int32_t> net_tcp_port{0};     // audio to a network client over TCP
  std::atomic<int32_t> sound_device{0};     // 0-based sound output device

  // control flags
  std::atomic<bool> quit{false};
  std::atomic<bool> stop_threads{false};
  std::atomic<bool> paused{false};
  std::atomic<int32_t> watchdog{100};       // main-loop turns without a device block
  std::atomic<bool> restarting{false};
  std::atomic<bool> status_dirty{false};
  std::atomic<int32_t> change_level{0};
  std::atomic<int32_t> change_level_b{0};
  ticket_lock change_lock;
  ticket_lock change_lock_b;
  std::atomic<bool> title_dirty{false};
  std::atomic<bool> display_dirty{false};
  char entry_text[12];                      // digits typed so far
  int64_t pause_key_after_ms;               // ms; key L is ignored before this time
  char status_text[512];                    // running configuration, for crash reports
  ticket_lock dsp_lock;                     // block processing against filter changes
};
