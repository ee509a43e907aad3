// Channel scan: steps through the channels of a list file. The ordinary form
// (key S, option -s1) tunes each channel with its own mode, gain and filter,
// forces the squelch on and stays while the squelch finds a signal (and for
// the channel's hold time after it); watch channels tell the network client
// at once and stay while entries lie in the hold folder. The survey form
// (key Y) tunes each channel of the survey list with the device centred on
// it and records one wideband frame of the display per channel and pass into
// a survey file per frequency; it needs the display.
//
// A list line: MHz, then the channel name (first word, at most 14
// characters), then any text; ";" starts a comment. Keywords (rx_scan_names.h)
// may stand anywhere:
//     145.500 RPT-NORTH /HOLD 3.5 /GAIN 28.0 /BW 12.5  north repeater
//     118.100 TOWER-AM                                 airport tower
//     156.800 MARINE16 /NOHOLD                         distress and calling
//     #END
//
// Survey file (little-endian), one record per pass, no file header:
//     0  "SRV" and a zero byte       4  packed local time (as a recording's)
//     8  frequency, Hz (int32)      12  gain word: tenths of dB in the low 22
//    16  one byte per display column:    bits, 0x5DC00000 added
//        200 minus its row (1..200; higher is stronger)
//
// Starts and stops happen under rx_worker_lock; the scan retunes through
// rx_retune like the keys do.
#pragma once
#include <atomic>
#include <cstdint>
#include "runtime/rt_types.h"

constexpr int32_t scan_capacity = 10240;      // channels of a list
constexpr int32_t scan_keep_gain = 9999;      // scan_gain: keep the current gain
constexpr int32_t scan_name_max = 14;
constexpr int32_t scan_text_max = 63;
constexpr uint32_t survey_gain_marker = 0x5DC00000;
constexpr uint32_t survey_gain_field = 0x003FFFFF;
constexpr int32_t survey_header_bytes = 16;
constexpr int32_t survey_waiting = 999;       // survey_wait while a frame is awaited

struct scan_channel {
  bool scan_am;          // the name holds the AM keyword: mode 1, else 2
  bool scan_watch;       // the name holds a watch keyword
  bool scan_no_hold;     // the line holds the no-hold keyword
  int32_t scan_gain;     // tenths of dB; scan_keep_gain = keep
  int32_t scan_freq;     // Hz, above 0
  int32_t scan_bw;       // Hz; 0 = by name
  int32_t scan_hold_ms;  // ms after the last signal; 0 = none
  char scan_name[scan_name_max + 1];
  char scan_text[scan_text_max + 1];
};

// A loaded list: how many channels, and of them watch channels.
struct scan_list {
  scan_channel* channels;  // room for scan_capacity
  int32_t count;
  int32_t watch_count;
};

// The list file's name for the form (survey: with list number n when not 0).
void scan_list_name(bool survey, int32_t number, char* out);
// Reads the list file into list (whose channels the caller provides);
// gain_keyword: the device has a gain table (else gain keywords are
// ignored). Returns 0, or 1 when the file does not open (a message names it).
int32_t scan_load_list(txt_in name, bool gain_keyword, scan_list* list);
// One list line (changed in place) into out; false when it holds no
// channel. *end is set when it holds the end keyword.
bool scan_parse_line(char* line, bool gain_keyword, scan_channel* out, bool* end);
// The notes after a scan list is read: none in it, or how many watch
// channels and how many others.
void scan_print_counts(const scan_list* list);

void scan_start(bool survey);
// Stops the scan and waits for its end; after a survey, the receiver is
// tuned back to its frequency with the usual offset. Takes rx_worker_lock.
void scan_stop_wait();
bool scan_is_running();
// Installs the stop hook and the chain's and display's listeners.
void scan_install();
// True when the hold folder holds an entry other than a directory or a dot
// entry.
bool scan_hold_folder_busy();
