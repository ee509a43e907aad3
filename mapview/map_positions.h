// Position records and tracks of the first map viewer: the position log that
// another program appends to, the record store rebuilt from it, each
// station's reports numbered from both ends of its track, the stations'
// identities, and the selection of what the map shows.
//
// Position log: one report per line, at most map_line_max bytes (map_lines.h),
// words separated by blanks, words beyond the seventh ignored:
//   1 date      year, month, day, each after exactly one character of any kind
//   2 time      hour, minute, second likewise; local time
//   3 identity  a dotted IPv4 address, or an unsigned decimal number; numbers
//               from 1,000,000,000 on carry names (map_identity_text)
//   4 latitude  decimal degrees, up to 5 fraction digits used (more are rounded)
//   5 longitude likewise
//   6 speed     optional: a whole number of knots, or with a decimal point
//               (anywhere in the rest of the line) kilometres per hour
//   7 course    optional: whole degrees
// A line without its line feed is still being written: it is left for the
// next reading. Lines that do not parse or fail a range check are skipped.
//
// Results: 0 for success unless an operation says otherwise.
#pragma once
#include <atomic>
#include <cstdint>

#include "mapview/map_geo.h"
#include "runtime/rt_types.h"

constexpr int32_t map_store_records = 100000;        // records the store holds, whatever their size
constexpr int32_t map_store_delete_at = 99999;       // a log with this many reports in the window is deleted
constexpr int32_t map_identity_text_max = 32;        // bytes of an identity's text with its terminator
constexpr uint32_t map_name_base = 930656043;        // identity - this = the name's base-37 value (10^9 - 37^5)
constexpr uint32_t map_name_first = 1000000000;      // identities from here on are names
constexpr int32_t map_name_radix = 37;               // symbols of the name alphabet
constexpr int32_t map_speed_none = -999999999;       // speed or course not given
constexpr int32_t map_speed_max = 400000;            // metres per hour (400 km/h)
constexpr int32_t map_knot = 1852;                   // metres per hour in a knot
constexpr int32_t map_not_drawn = -9999;             // window position of a record the overlay left out
constexpr int32_t map_year_first = 2014;             // reports are accepted from this year ...
constexpr int32_t map_year_last = 2099;              // ... to this one
constexpr int32_t map_history_top = 524160;          // minutes (52 weeks); above: every record
constexpr int32_t map_history_all = 26000000;        // start value: every record
constexpr int32_t map_index_all = 0x10000000;        // max index shown: every record of a track

// One accepted report.
struct map_record {
  int32_t year, month, day, hour, minute, second;  // local time as written in the log
  uint32_t identity;
  int32_t is_address;    // 1 when written as a dotted IPv4 address
  int32_t index_oldest;  // 1 for the oldest record of its identity in the store, 2 for the next ...
  int32_t index_newest;  // 1 for the newest record of its identity, 2 for the one before ...
  int32_t lat, lon;      // 1e-5 degree
  int32_t speed;         // metres per hour; -1 none; map_speed_none not given
  int32_t course;        // degrees 0..359; -1 none; map_speed_none not given
  int32_t window_x;      // where the overlay last drew it; map_not_drawn (redraw thread, tile-list lock)
  int32_t window_y;
  int64_t time;          // seconds count of the report (map_seconds)
};

// A record store: records[0..count) in log order, oldest report first.
struct map_store {
  map_record* records;               // map_store_records entries
  std::atomic<int32_t> count;        // records held
  std::atomic<int32_t> identities;   // distinct identities among them
  int64_t oldest;                    // seconds count of the oldest record; INT64_MAX when empty
};

// ---- pure procedures (any thread, no shared state) ----

// Gregorian day count: days of the years before, of the months before (month
// clamped to 1..12), plus the day. Only differences are used.
int64_t map_day_number(int32_t day, int32_t month, int32_t year);
// Seconds count: day number x 86400 + hour x 3600 + minute x 60 + second.
int64_t map_seconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);

// Reads the identity word at *pos (blanks skipped first) and moves *pos past
// it: 0 = identity and address flag set; 1 = not an identity.
int32_t map_parse_identity(const char** pos, uint32_t* identity, int32_t* is_address);
// The display text of an identity (out: map_identity_text_max bytes).
void map_identity_text(uint32_t identity, int32_t is_address, char* out);

// Why a log line was not taken.
enum map_line_result : int32_t {
  map_line_ok = 0,
  map_line_few_words = 1,   // fewer than 5 words
  map_line_bad_time = 2,    // date or time unreadable or out of range
  map_line_too_old = 3,     // before the cut-off
  map_line_bad_identity = 4,
  map_line_bad_position = 5,
  map_line_bad_speed = 6,
  map_line_bad_course = 7,
  map_line_out_of_range = 8,  // position, speed or course out of range
};
// One log line (Unicode spaces already replaced) into a record; cut_off:
// reports before this seconds count are refused. Sets both indexes to 1 and
// the window position to map_not_drawn.
map_line_result map_parse_report(const char* line, int64_t cut_off, map_record* out);

// Numbers the records of each identity from both ends of its track and
// returns the number of identities. keys: room for n values.
int32_t map_number_records(map_record* records, int32_t n, uint64_t* keys);

// The history window one step longer / shorter (minutes).
int32_t map_history_step_longer(int32_t minutes);
int32_t map_history_step_shorter(int32_t minutes);
// The earliest seconds count a history window keeps at time now; every
// record for a window above map_history_top or below 1.
int64_t map_history_cut_off(int64_t now, int32_t minutes);

// ---- the first viewer's records (main thread unless said otherwise) ----

// The position log's path: the directory, a separator unless it ends in
// one, then the log's name (an empty directory is the working directory).
// false when it would not fit map_text_max bytes.
bool map_build_log_path(const char* dir, char* out);
// Allocates both stores and the reading buffers once.
void map_positions_init();
// Re-reads the position log when it changed, the oldest record aged out of
// the history window, or a reload was asked for: 1 = the store was rebuilt
// (the view must be redrawn), 0 = nothing changed.
int32_t map_reload_positions();
int32_t map_reload_positions_at(int64_t now);  // the same at a given seconds count
// Whether a record is among those the overlay and the follow mode show.
bool map_record_shown(const map_record* r);
// The box of the shown records (follow mode).
void map_positions_fit_bounds(map_geo_bounds* b);
// Selection.
void map_select_next_identity();
void map_select_prev_identity();
void map_count_selected();
// History window steps; both ask for a reload.
void map_history_longer();
void map_history_shorter();
