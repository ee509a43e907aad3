// Stations of the station map: the station file that the receivers write
// (runtime/station_file.h), read into a store of station records, each with
// its bearing and distance from the home position.
//
// Station file: one line per change of the station a receiver hears, at most
// map_line_max bytes; words separated by blanks, a word in double quotes may
// hold blanks (the quotes are removed); at least 6 words, further ones after
// the eighth ignored:
//   1 latitude   decimal degrees, up to 5 fraction digits used
//   2 longitude  likewise
//   3 distance   from the writer's home, up to 2 fraction digits; it must be
//                readable, but the reader computes its own
//   4 frequency  MHz, up to 5 fraction digits
//   5 name       the home marker on a home line, the list-end marker on an
//                end line
//   6 text
//   7, 8         optional: the two short texts
// Every text is copied into its field with the field's bound; what does not
// fit is cut off. Texts from the file are plain texts, never stored ones.
//
// Reading the file fills the store from its start:
// - a good home line starts the list anew: it becomes the first record and
//   its position the home position (a home line that does not parse leaves
//   the list and the home as they were);
// - an end line sets the list-end flag (any other line of 6 words clears
//   it): the receiver hears no station now;
// - a station line adds a station; an earlier station on the same frequency
//   is removed first, so each frequency is held once, at its latest place;
// - a line that does not parse is skipped; a line without its line feed is
//   still being written and waits for the next reading (map_lines.h);
// - a station on a new frequency that finds map_station_fill_max records
//   held stops the reading; the file is left alone, as it belongs to its
//   writer.
// Then the records are numbered per kind from both ends of the list; with
// the list-end flag set every station's index from newest grows by one, so
// that none counts as the latest.
//
// Results: 0 for success unless an operation says otherwise.
#pragma once
#include <atomic>
#include <cstdint>

#include "mapview/map_geo.h"
#include "mapview/map_lines.h"

constexpr int32_t map_station_slots = 10000;    // records a store has room for
constexpr int32_t map_station_fill_max = 9999;  // records a reading holds at most
constexpr int32_t map_station_name_max = 31;    // characters of the name
constexpr int32_t map_station_text_max = 47;    // of the text
constexpr int32_t map_station_short_max = 15;   // of each short text (the receivers write up to 15)
constexpr int32_t map_station_words = 6;        // words a line needs
constexpr int32_t map_frequency_text_max = 24;  // bytes of a frequency's text with its terminator

enum map_station_kind : int32_t { map_kind_home = 1, map_kind_station = 2 };

// One accepted line.
struct map_station {
  int32_t lat, lon;      // 1e-5 degree
  int32_t frequency;     // 1e-5 MHz (five decimals as written)
  int32_t distance;      // hundredths of a kilometre from the home position
  int32_t bearing;       // whole degrees 0..359 from the home position
  char name[map_station_name_max + 1];
  char text[map_station_text_max + 1];
  char short_a[map_station_short_max + 1];  // empty when not given
  char short_b[map_station_short_max + 1];
  int32_t kind;          // map_station_kind
  int32_t index_oldest;  // 1 for the first of its kind in the list, 2 for the next ...
  int32_t index_newest;  // 1 for the last of its kind (2 for every station after an end line) ...
};

// A station store: records[0..count) in list order.
struct map_station_store {
  map_station* records;         // map_station_slots entries
  std::atomic<int32_t> count;   // records held
  int32_t home_lat, home_lon;   // of the last good home line; 0, 0 without one
  int32_t list_end;             // the last line of 6 words was an end line
  int32_t full;                 // reading stopped at map_station_fill_max records
};

// Why a line was not taken.
enum map_station_result : int32_t {
  map_station_ok = 0,
  map_station_few_words = 1,     // fewer than 6 words
  map_station_end_line = 2,      // the list-end marker: no record
  map_station_bad_position = 3,  // latitude or longitude unreadable
  map_station_bad_distance = 4,  // the distance word unreadable
  map_station_bad_frequency = 5,
};

// ---- pure procedures (any thread) ----

// Initial great-circle bearing (whole degrees 0..359) and distance
// (hundredths of a kilometre) from home to a position, all in 1e-5 degree.
void map_bearing_distance(int32_t home_lat, int32_t home_lon, int32_t lat, int32_t lon, int32_t* bearing,
                          int32_t* distance);
// A frequency (1e-5 MHz) as text: six decimals, then trailing zeros and a
// trailing point cut (14550000: "145.5"). out: map_frequency_text_max bytes.
void map_format_frequency(int32_t frequency, char* out);

// One line into a record: kind, position, frequency and texts; distance and
// bearing are left for the store (they need its home position); indexes 1.
// word: scratch of map_line_max + 1 bytes.
map_station_result map_parse_station_line(const char* line, map_station* out, char* word);

// Filling a store: empty it, then add each parsed record in file order.
// add: false when a station on a new frequency finds map_station_fill_max
// records held (it is not added, the store is marked full and reading stops).
void map_station_fill_start(map_station_store* s);
bool map_station_add(map_station_store* s, const map_station* r);
void map_station_saw_end(map_station_store* s);    // an end line was read
void map_station_saw_other(map_station_store* s);  // a line of 6 words that is no end line
// Numbers the records per kind; after an end line no station is the latest.
void map_station_number(map_station_store* s);

// Reads a whole station file into the store (filled anew): 0, or 1 when it
// cannot be opened. reader, line, word: the caller's buffers (a reader,
// map_line_max + 1 bytes twice).
int32_t map_station_read_file(const char* path, map_station_store* s, map_line_reader* reader, char* line,
                              char* word);

// ---- the station map's records (main thread unless said otherwise) ----

// The station file's path: the directory, a separator unless it ends in one,
// then the file's name. false when it would not fit map_text_max bytes.
bool map_build_station_path(const char* dir, char* out);
// Allocates both stores and the reading buffers once.
void map_stations_init();
// Re-reads the station file when it changed: 1 = the store was rebuilt (the
// view must be redrawn), 0 = nothing changed (reading off, no file, the
// same file as last time, or one that cannot be opened).
int32_t map_reload_stations();
// Whether a record is among those the overlay and the follow mode show
// (any thread): a position other than 0, 0 and an index from newest up to
// the max index shown.
bool map_station_shown(const map_station* r);
// The box of the shown records (follow mode).
void map_stations_fit_bounds(map_geo_bounds* b);
