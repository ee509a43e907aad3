// Station list: the transmitters around the receiver. At start-up a thread
// of the lowest priority loads the stations of up to two comma-separated
// list files (settings lines 7 and 8) that lie within the station radius of
// the receiver, sorts them far to near, and then watches the tuned
// frequency: on each change it prints the stations on it, writes the nearest
// to the station file of the station map viewer (runtime/station_file.h) and
// hands it to the network server. It also keeps the station column map, which
// tells the spectrum display the station under each column.
//
// A list line holds, separated by commas:
//     MHz, MHz, "name", "text", latitude, longitude, [fields...,] "short a", "short b"[;x<tag>]
// Coordinates in decimal degrees; 0, 0 means no position. The second
// frequency may be left empty. A line may end in ";", any one character and
// a two-character tag.
//
// Two locks: the station lock here (the list, the column map and its count)
// and the network server's station copy; the processing thread takes
// neither, and the display asks for the map outside its pixel lock.
// Nothing here holds the retune lock.
#pragma once
#include <cstdint>
#include "receiver/rx_net.h"
#include "runtime/stored_text.h"

constexpr int32_t st_columns = 1024;      // entries of the column map (display columns)
constexpr int32_t st_match_10hz = 600;    // a station matches within +-6 kHz (units of 10 Hz)
constexpr int32_t st_line_max = 1023;     // characters of a list line; longer lines are dropped
constexpr int32_t st_line_room = st_line_max + 16 + 1;  // a line buffer: the line, the scan guard, the 0

// The search box around the receiver, ten-thousandths of a degree. Longitude
// differences are taken modulo 360 degrees, so a box may cross 180.
struct st_box {
  int32_t home_lat, home_lon;
  int32_t lat_span;   // half height
  int32_t lon_span;   // half width
  bool all_lon;       // the radius reaches a pole or all round: every longitude
};

// Address space reserved for the list (512 MiB; tests make it small).
// Loading stops with a note when it is full: lines without a position pass
// whatever the radius.
extern uint32_t st_arena_bytes;

// What became of one list line.
constexpr int32_t st_line_kept = 0;
constexpr int32_t st_line_dropped = 1;   // unreadable, or beyond the radius
constexpr int32_t st_line_skipped = 2;   // has a position outside the search box

void st_start();
void st_stop();
bool st_running();

// Bearing (whole degrees 0..359) and distance (hundredths of the settings
// unit) from point 1 to point 2, all in ten-thousandths of a degree.
void st_bearing_distance(int32_t lat1, int32_t lon1, int32_t lat2, int32_t lon2, int32_t* bearing,
                         int32_t* distance);
// The box around (lat, lon) that holds every point within radius
// (hundredths of a km, or of a mile when miles is set).
void st_search_box(int32_t lat, int32_t lon, int32_t radius, bool miles, st_box* box);
bool st_in_box(const st_box* box, int32_t lat, int32_t lon);
// One list line (in a buffer of st_line_room bytes, changed in place) into
// out, which the caller has zeroed. Returns st_line_kept, _dropped or
// _skipped.
int32_t st_parse_line(char* line, const st_box* box, rx_station_record* out);
// Replaces Unicode spaces in a list line (at most st_line_max characters) by
// blanks, with a note naming the kind of list and the line as read.
void st_spaces_to_blanks(char* line, txt_in list_kind);

// The station file writer: appends the record (null: the list-end line) with
// its matched frequency (units of 10 Hz) unless it was the last one written.
void st_write_file(const rx_station_record* record, int32_t matched_10hz);

// ---- the thread's steps, for tests and the benchmark ----
// Loads, sorts and writes the home line (thread step 1 to 6); returns the
// number of stations held.
int32_t st_load();
// Lookup of the tuned frequency: console lines, station file, network.
void st_lookup();
// Builds the column map for the present retune count.
void st_build_column_map();
// Frees the list (the map and the count with it).
void st_release();
// The list as held (far to near), and its length.
const rx_station_record* st_list();
int32_t st_count();
