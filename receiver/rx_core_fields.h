// Fields of start-up, main loop, keys, options and settings.
#pragma once
#include <atomic>
#include <cstdint>
#include "runtime/thr.h"
#include "runtime/stored_text.h"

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
  txt_stored device_library_name;           // file name of the device library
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

  // keys
  std::atomic<int32_t> ppm_wanted{0};       // tenths of ppm asked for by P and p
  std::atomic<int32_t> gain_index_wanted{0};
  std::atomic<int32_t> step_index{0};       // index into step_list of the current step
  int32_t step_list[100];                   // Hz, signed; a 0 entry ends the list
  std::atomic<int32_t> fast_steps{0};       // arrow-key steps since the last retune
  std::atomic<bool> wait_display{false};    // the next retune waits for the display
  std::atomic<bool> device_switch{false};   // -T, key t: the device's on/off switch

  // settings and options kept for the display, the station list, the scan and
  // the directory workers
  int32_t disp_width;                       // bins
  int32_t fft_size;                         // points of the wideband transform
  int32_t disp_fps;                         // display frames per second
  int32_t disp_place_a, disp_place_b;       // the display window's placement values
  std::atomic<bool> disp_option_u{false};
  std::atomic<bool> disp_option_z{true};
  std::atomic<bool> disp_option_m{false};
  int32_t console_option;                   // -_: bit 0 console, bit 1 display minimised
  char data_dir[264];                       // base directory of workers and station files
  char station_file_1[264];
  char station_file_2[264];
  bool unit_km;                             // distances in km, else miles
  bool station_field_shown;                 // the extra station field
  int32_t station_field_form;               // 'K' or 'M' placement of that field, 0 none
  int32_t station_radius;                   // hundredths of a km or mile
  int32_t rx_lat, rx_lon;                   // receiver position, 1e-4 degree
  bool opt_rc, opt_rv, opt_scan;            // workers to start at start-up
  int32_t scan_list_number;                 // -y
  std::atomic<bool> survey_form{false};
  std::atomic<bool> scan_running{false};
  std::atomic<int32_t> lookup_hold{0};      // station lookups held back for this many retunes
  std::atomic<int32_t> retune_count{0};
  int32_t net_scale;                        // handshake-derived scale of the network client
  std::atomic<int32_t> cursor_hz{0};        // the display's cursor frequency
};
