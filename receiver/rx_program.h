// The program record: everything that makes one receiver program differ from
// another, chosen by its main file (programs/recv_*.cpp). The core reads the
// program's name, files, sample format, device contract, front end, tables
// and timing from here and names no program itself.
#pragma once
#include <cstdint>
#include "devices/dev_contract.h"
#include "runtime/stored_text.h"

struct rx_front_end;

// One key of the main loop. A letter entry acts on both cases unless
// `exact_case` is set; the handler gets the key as typed.
struct rx_key_entry {
  int32_t key;                     // key code (letters upper case); 0 ends the table
  bool exact_case;
  bool in_file_input;              // also acts while a recording plays
  bool while_paused;               // also acts during the transfer test
  void (*handler)(int32_t key);
  txt_stored help;                 // help line; empty: printed with the entry before
};

// One option letter. The handler gets the whole word (for messages) and the
// value after the letter. An entry without a letter is a help line only
// (heading, blank line); one whose help is null is a pause for a key.
struct rx_option_entry {
  char letter;
  void (*handler)(const char* word, const char* value);
  txt_stored help;
};

// The device side of a program's life, called by the core at fixed points:
// the device branch of start-up (everything from loading the library to the
// first tune; fatal on failure), one look at the device per main-loop turn
// (watchdog, restart or recovery), and the device's end at shutdown, after
// everything that tunes has stopped. `close` returns the exit code.
struct rx_device_flow {
  void (*open)();
  void (*watch)();
  int32_t (*close)();
};
// The flow of devices behind the indexed contract (dev_ops): selection by
// number or serial, a gain table, the block watchdog and the restart from
// the library upwards.
extern const rx_device_flow rx_flow_indexed;

// The channel scan a program runs. Keys S (and Y), option -s, Esc, the
// directory workers and the network client's tune command start and stop it
// through these; `install` sets its stop hook and listeners at start-up.
struct rx_scan_form {
  void (*install)();
  void (*start)(bool survey);
  void (*stop_wait)();
  bool (*running)();
};
// The list scan with squelch, gains, modes, hold times and the survey form
// (rx_scan.h), and the reduced scan of fixed dwells (rx_scan_dwell.h).
extern const rx_scan_form rx_scan_squelched;
extern const rx_scan_form rx_scan_dwelling;

struct rx_program {
  txt_stored name;                   // program name, caption of its boxes
  txt_stored description;            // one line after the name in the banner and help
  txt_stored settings_file;          // read from the working directory
  int32_t release_major, release_minor;
  int32_t sample_bits;               // 8 or 16
  int32_t sample_rate;               // samples/s of the device
  int32_t chunk_bytes;               // bytes of one chunk of the chain (8-bit intake)
  int32_t block_count;               // device blocks the library cycles through
  uint32_t block_bytes;              // bytes of one device block
  const rx_front_end* front;         // the front end the chunk procedure runs (rx_chain.h)
  bool playback;                     // plays recordings from standard input; its ".IQ" files carry their header
  bool am;                           // offers amplitude demodulation (else always FM)
  uint64_t ring_bytes;               // 16-bit sample ring, allocated before start-up (0: the 8-bit intake's own)
  // The 16-bit front end's DC: tracked chunk by chunk with the I/Q balance,
  // or a fixed offset (dc_i, dc_q in 1/4,096 of an input step) and no
  // balance correction.
  bool dc_fixed;
  int32_t dc_i, dc_q;
  uint32_t (*processing)(void*);     // the processing thread (intake and chunk procedure)
  const dev_ops* device;             // the device contract
  const rx_device_flow* flow;        // what start-up, the main loop and shutdown do with the device
  txt_stored device_library;         // file name of the default device library
  int32_t tune_attempts;             // tries of the device frequency per retune
  bool tune_lost_device;             // a retune still programs a device reported lost (else does nothing)

  // Settings file line 1: its role in messages, and its parser (the line
  // comes cut at its first ';' and trimmed).
  txt_stored settings_line_1_role;
  void (*settings_line_1)(char* line);
  const rx_key_entry* keys;
  const rx_option_entry* options;
  // The device-facing half of a keyboard turn: the wanted values the keys
  // change are taken from the device's at the turn's start and applied at
  // its end, before the frequency step.
  void (*keys_begin)();
  void (*keys_end)();
  bool keys_during_scan;             // arrows and volume keys act while the channel scan runs
  const rx_scan_form* scan;          // the channel scan of keys S and Y and option -s

  // Installs the detector listeners (digital detector, spectrum estimate)
  // before the processing thread runs.
  void (*detectors)();
  bool client_switches_detector;     // the challenge reply's switch field may turn the detector off
  bool status_names_scan;            // the status reports a running channel scan as worker 1
  bool title_gain;                   // the title shows the correction and the gain
  int32_t server_priority;           // thr_priority of the network server thread
  int32_t sound_buffers;             // count and bytes of the player's buffers
  int32_t sound_buffer_bytes;
  int32_t loop_ms;                   // main-loop period
  bool loop_idle_only;               // the main loop sleeps only after a turn without a key
  bool priority_first;               // raises the priority class before anything else (always at the end)
  bool load_thread;                  // the processor-load thread runs
  int32_t display_place_a, display_place_b;  // defaults of the display window's placement (-wsl)
  // Checks of the files that ship with the program (companion files and the
  // known builds of the device library); fatal when one is wrong. A program
  // without a library check has a null check_library.
  void (*check_companions)();
  void (*check_library)(txt_stored name);
  // Explains a device library that cannot be loaded and ends the program
  // (never returns; the attribute belongs to the function, not the pointer).
  void (*library_missing)(txt_stored name, int32_t load_result);
  // The library a device model needs, given the one in use; returns `current`
  // when it is the right one.
  txt_stored (*library_for_model)(const char* maker, const char* product, txt_stored current);
};

// The program running; set by rx_main before anything else.
extern const rx_program* rx_prog;

// Key and option tables of the receivers of the 8-bit family, their
// keyboard turn (correction and gain index) and their settings line 1 (the
// sample rate).
extern const rx_key_entry rx_keys_a[];
extern const rx_option_entry rx_options_a[];
void rx_keys_a_begin();
void rx_keys_a_end();
void rx_settings_rate_line(char* line);
