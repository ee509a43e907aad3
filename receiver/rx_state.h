// The receiver's one process-wide state record, in sections by owner. Every
// field still reads as rx.name. A section's comment says which thread writes
// it; fields that another thread reads (or that two threads write) are
// atomics, the rest are plain. Later modules (display, network, station list,
// scan, workers) add a section of their own here.
//
// rx_defaults() gives every field its start value in one place; start-up and
// the tests use it (rx_reset() = rx_defaults() on the live record).
#pragma once
#include <atomic>
#include <cstdint>
#include "dsp/audio.h"
#include "dsp/demod.h"
#include "runtime/rt_types.h"
#include "runtime/snd.h"
#include "runtime/thr.h"

struct dsp_filter;
struct net_connection;

constexpr int32_t rx_watchdog_turns = 100;  // main-loop turns without device samples before a recovery

// Tuning: written by the actions module (main thread, and later the network,
// scan and worker threads under the retune lock); read everywhere.
struct rx_tuning_section {
  std::atomic<int32_t> freq_hz{99900000};     // Hz, the frequency the user asks for
  std::atomic<int32_t> tuned_hz{0};           // Hz, last passed to rx_retune (listening frequency)
  std::atomic<int32_t> device_hz{0};          // Hz, centre last programmed into the device; 0 = nothing tuned
  std::atomic<int32_t> offset_mode{1};        // -1, 0, +1: where the wanted signal lies relative to the centre
  std::atomic<int32_t> offset_side{0};        // -1, 0, +1: the side the last retune used
  std::atomic<int32_t> sample_rate{2400000};  // samples/s of the device
  std::atomic<int32_t> offset_hz{600000};     // Hz, sample_rate / 4
  std::atomic<int32_t> retune_count{0};       // retunes since start
  std::atomic<int32_t> retune_failures{0};    // retunes whose frequency the device refused
  std::atomic<int32_t> lookup_hold{0};        // station lookups held back for this many retunes
  std::atomic<int32_t> cursor_hz{0};          // the display's cursor frequency
  std::atomic<int32_t> step_index{0};         // index into step_list of the current step
  int32_t step_list[100];                     // Hz, signed; a 0 entry ends the list (main thread)
  std::atomic<int32_t> fast_steps{0};         // arrow-key steps since the last retune
  std::atomic<bool> wait_display{false};      // the next retune waits for the display
};

// Device: written by the main thread (start-up, keys, recovery); the status
// and the title read it.
struct rx_device_section {
  std::atomic<int32_t> device_index{-1};      // 0-based; -1 = first usable device
  char device_serial[1024];                   // from -i, then the chosen device's serial
  char device_maker[256];
  char device_product[256];
  txt_stored device_library_name;             // file name of the device library
  std::atomic<int32_t> tuner_type{0};
  int32_t gain_count;                         // entries of gain_table
  int32_t gain_table[100];                    // tenths of dB, ascending as the device lists them
  std::atomic<int32_t> gain_request{999};     // tenths of dB asked for by -g
  std::atomic<int32_t> gain_index{0};         // index into gain_table of the applied gain
  std::atomic<int32_t> gain_applied{0};       // tenths of dB, gain_table[gain_index] (0 without a table); the status reads it
  std::atomic<int32_t> gain_index_wanted{0};  // chosen by the gain keys
  std::atomic<int32_t> ppm_tenths{0};         // tenths of ppm, -9999..9999
  std::atomic<int32_t> ppm_wanted{0};         // tenths of ppm asked for by P and p
  std::atomic<bool> device_switch{false};     // -T, key t: the device's on/off switch
  std::atomic<int32_t> watchdog{rx_watchdog_turns};  // main-loop turns left without a device block
  std::atomic<bool> restarting{false};        // the device is being recovered
  std::atomic<int32_t> status_gains[3]{};     // the device's gain stages as the status carries them (+40, +42, +44); 0 where a family has none
};

// Inputs, outputs and control: set at start-up, flags from any thread.
struct rx_control_section {
  bool file_input;                            // samples come from a recording on standard input
  bool batch_mode;                            // -rf
  std::atomic<int32_t> net_shm_key{0};        // audio to a network client over shared memory
  std::atomic<int32_t> net_tcp_port{0};       // audio to a network client over TCP
  std::atomic<int32_t> sound_device{0};       // 0-based sound output device
  std::atomic<bool> quit{false};
  std::atomic<bool> stop_threads{false};
  std::atomic<bool> paused{false};            // transfer test: the device sends a byte counter
  std::atomic<bool> status_dirty{false};
  std::atomic<int32_t> change_level{0};       // what changed since the network client's last status
  std::atomic<int32_t> change_level_b{0};     // the same for the second reader
  ticket_lock change_lock;
  ticket_lock change_lock_b;
  std::atomic<bool> title_dirty{false};
  std::atomic<bool> display_dirty{false};
  char entry_text[12];                        // digits typed so far (main thread)
  int64_t pause_key_after_ms;                 // ms; key L is ignored before this time (main thread)
  char status_text[512];                      // running configuration, for crash reports (main thread)
};

// Chain: settings written by the actions module, read per chunk by the
// processing thread under dsp_lock; results written by the processing thread.
struct rx_chain_section {
  ticket_lock dsp_lock;                                  // block processing against filter changes
  std::atomic<bool> afc_on{false};                       // frequency tracking; the fine shift runs only when set
  std::atomic<int32_t> filter_table{0};                  // 0 = table A, 1 = table B
  std::atomic<int32_t> filter_index{1};                  // 0..4 within the table
  std::atomic<const dsp_filter*> filter_current{nullptr};  // the selected filter record
  std::atomic<int32_t> bw_forced{0};                     // Hz; 0, or the bandwidth every remote choice must use
  std::atomic<int32_t> demod_mode{2};                    // 1 amplitude, 2 frequency
  std::atomic<bool> fm_precise{false};                   // precise FM discriminator (option -d, key W)
  std::atomic<bool> rate60_mode{false};                  // 60,000 samples/s channel mode (keys, network client)
  bool rate60_chunk;                                     // copy of rate60_mode taken per chunk (processing thread)
  std::atomic<bool> digital_shown{false};                // the digital detector holds the channel: no audio
  std::atomic<bool> squelch_on{false};                   // option -q, key Q
  dsp_squelch_status sq;                                 // the squelch's decisions (the scan and display read them)
  // intake and diagnostics
  std::atomic<int32_t> timing_mode{2};                   // 0 report only, 1 processor-load thread on, 2 automatic
  std::atomic<bool> cpu_load_on{false};                  // the processor-load thread keeps one processor busy
  std::atomic<bool> ring_flush{false};                   // set by rx_retune; the processing thread drops the backlog
};

// Detector and frequency tracking: offset_factor and detector_off come from
// the network client, afc_key_changed from the A key; the processing thread
// writes offset_estimate, which the status and the title show.
struct rx_detect_section {
  std::atomic<int32_t> offset_factor{0};       // 1 with a valid handshake, else 0: offsets stay 0
  std::atomic<bool> detector_off{false};       // the client switched the detector off
  std::atomic<int32_t> offset_estimate{0};     // Hz, the tracked offset
  std::atomic<bool> afc_key_changed{false};    // the A key changed afc_on since the last evaluation
};

// Recording (key R): the processing thread opens and closes the files.
struct rx_recording_section {
  std::atomic<bool> recording{false};
  std::atomic<fs_handle> rec_iq_file{fs_null};      // ".IQ" raw chunks, null when closed
  std::atomic<fs_handle> rec_audio_file{fs_null};   // ".FM" audio after the noise filter, null when closed
};

// Audio: settings from the actions module, the rest the processing thread's
// (the player's callback frees buffers and counts underruns).
struct rx_audio_section {
  std::atomic<int32_t> noise_mode{0};            // 0 off, 1 (3.3 kHz) or 2 (2.5 kHz) noise filter
  std::atomic<int32_t> volume{100};              // percent, 0..500
  std::atomic<bool> mute{false};
  std::atomic<bool> first_after_retune{false};   // set by rx_retune; the next full buffer waits for the queue
  std::atomic<int64_t> audio_dropped{0};         // samples dropped for want of a free sound buffer
  snd_player player;                             // 1 channel, 48,000 samples/s, 16 bits
  snd_buffer* sound_buffer;                      // buffer being filled, null when none
  uint32_t sound_write_pos;                      // bytes filled in sound_buffer
  dsp_noise_line<dsp_noise_taps_1> noise_line_1; // each keeps its state while the other runs
  dsp_noise_line<dsp_noise_taps_2> noise_line_2;
};

// Display: the display thread draws; rx_retune, the mouse step (main thread)
// and the chain's feed (processing thread) meet it here. The display lock
// guards the centre, the re-layout flag and the drawing state of
// rx_display.cpp.
struct rx_display_section {
  ticket_lock display_lock;
  std::atomic<bool> display_up{false};             // a window exists: retunes may wait for its frames
  std::atomic<bool> display_ack{false};            // set after every drawn frame (rx_retune waits for it)
  std::atomic<int32_t> reset_frames{0};            // 2 after a retune, counted down per drawn frame
  std::atomic<int32_t> fast_hold{0};               // 16,384-point frames still to draw while stepping fast
  std::atomic<uint32_t> frames_requested{0};       // frames asked of the feed
  std::atomic<uint32_t> frames_completed{0};       // frames the feed has filled
  std::atomic<int32_t> frame_size{0};              // points of the frame being collected
  std::atomic<int32_t> frame_fill{0};              // points collected so far
  std::atomic<uint32_t> display_generation{0};     // counts retunes; a frame collected across one is dropped
  std::atomic<int32_t> paint_idle{10};             // frames to draw before checking that the window paints
  std::atomic<int32_t> cursor_x{0};                // pixel column of the cursor
  std::atomic<int32_t> cursor_y{0};                // pixel row of the cursor
  int32_t display_centre_hz;                       // Hz, the listening frequency of the last retune (display lock)
  bool display_relayout;                           // the side changed: the peak hold starts afresh (display lock)
};

// Settings and options kept for the display, the station list, the scan and
// the directory workers (read at start-up, then read-only).
struct rx_settings_section {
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
};

// Network server (rx_net.cpp). The server thread owns the connection and
// the handshake; the send path owns the accumulation buffers (processing
// thread, or the batch search); rx_retune arms the skip counters. The
// handshake's offset factor reaches the detector through offset_factor
// (rx_detect_section), which the server keeps current.
struct rx_net_section {
  std::atomic<net_connection*> net_conn{nullptr};  // the client's connection, null between clients (changed under send_lock)
  std::atomic<bool> client_connected{false};   // a client is served; cleared under send_lock before its connection goes
  std::atomic<bool> net_stop{false};           // asks the server thread to end
  ticket_lock send_lock;                       // every send, and the connection's release
  std::atomic<uint32_t> challenge_c1{0};       // the words of the last challenge
  std::atomic<uint32_t> challenge_c2{0};
  std::atomic<int32_t> handshake_budget{0};    // audio samples / 10 plus symbols until the reply's values lapse; >= -1
  std::atomic<int32_t> reply_offset_factor{0}; // 1 or 0, from the last challenge reply
  std::atomic<int32_t> reply_symbol_scale{1};  // >= 1, from the last challenge reply
  std::atomic<int32_t> audio_skip{0};          // audio messages still to drop (armed by rx_retune and by symbols)
  std::atomic<int32_t> symbol_skip{0};         // symbol messages still to drop (armed by rx_retune and by audio)
  std::atomic<bool> station_changed{false};    // a station waits to be sent
  ticket_lock station_copy_lock;               // the station copy of rx_net.cpp
};

// Station list and channel scan (rx_stations.cpp, rx_scan.cpp).
struct rx_station_section {
  std::atomic<uint64_t> column_map_time{0};  // ms (tim_now_ms); the column map is not rebuilt before this
  std::atomic<int32_t> survey_wait{0};       // 999 while the survey waits for a frame (scan and display threads)
  std::atomic<int32_t> survey_retune{0};     // retune_count of the survey's last retune
};

struct rx_state : rx_tuning_section,
                  rx_device_section,
                  rx_control_section,
                  rx_chain_section,
                  rx_detect_section,
                  rx_recording_section,
                  rx_audio_section,
                  rx_display_section,
                  rx_settings_section,
                  rx_net_section,
                  rx_station_section {};

extern rx_state rx;

// Start values of every field (fields without one are zero).
void rx_defaults(rx_state* st);
// The live record back to its start values; nothing may run on it meanwhile.
void rx_reset();
