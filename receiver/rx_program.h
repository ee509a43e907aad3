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
  const dev_ops* device;             // the device contract
  txt_stored device_library;         // file name of the default device library
  const rx_key_entry* keys;
  const rx_option_entry* options;
  int32_t sound_buffers;             // count and bytes of the player's buffers
  int32_t sound_buffer_bytes;
  int32_t loop_ms;                   // main-loop period
  // Checks of the files that ship with the program (companion files and the
  // known builds of the device library); fatal when one is wrong.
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

// Key and option tables of the receivers of the 8-bit family.
extern const rx_key_entry rx_keys_a[];
extern const rx_option_entry rx_options_a[];
