// Settings file of the first map viewer: a text file in the working
// directory, read at start and written back at exit. Numbers are read with
// text_parse_int, so a comment may follow them; texts are cut at the first
// ';' and trimmed. Where a line holds a pair the vertical value comes first.
//
//   line  content
//   1     window top, window left (screen pixels)
//   2     client height, client width (pixels, 100..4000)
//   3     label font height (pixels, 6..48)
//   4     zoom (0..18)
//   5     centre y, centre x (world pixels at that zoom, within [-W, 2W))
//   6     tile directory
//   7     position log directory
//   8     optional: speed unit, miles per hour when it starts with 'm'
//   9     optional: history window: a number with up to two decimals and a
//         unit word (min, hours, days, weeks); anything else: every record
//   10    optional: tile server URL template (tile_fetch.h)
//   11    optional: MBTiles file, looked in before a download
//   12    optional: tile fetch deadline, seconds with up to three decimals
//
// Lines 10-12 are the tile lines that both viewers put after their own
// last line (7-9 in the second viewer): an empty or missing one keeps its
// default (the default server, no MBTiles file, map_fetch_deadline_default_ms),
// and only the tile lines that were read are written back, empty ones empty.
//
// An older layout of five lines (client size, zoom, centre, tile directory,
// position log directory) is told by a marker on its first line.
//
// A value outside its range is brought into it with a note naming the line;
// a missing line, a line longer than map_text_max - 1 bytes, or a position
// log path that does not fit is fatal, naming the line. The file is written
// back through a temporary file renamed over it, so a crash while writing
// never leaves it half-written.
#pragma once
#include <cstdint>

#include "mapview/map_view.h"
#include "runtime/rt_types.h"
#include "runtime/stored_text.h"

constexpr int32_t map_tile_lines = 3;            // optional tile lines after a viewer's own
constexpr uint32_t map_deadline_min_ms = 100;    // bounds of the fetch deadline line
constexpr uint32_t map_deadline_max_ms = 600000;

struct map_tile_settings {
  char url[map_text_max];      // empty: the default server
  char mbtiles[map_text_max];  // empty: none
  uint32_t deadline_ms;        // the default when not given
  int32_t deadline_given;      // the deadline line held a number
  int32_t lines;               // tile lines read, 0..map_tile_lines
};

// Tile line index (0 URL, 1 MBTiles, 2 deadline) from its text (cut at
// ';' and trimmed in place); a deadline that cannot be read or lies
// outside its bounds is noted, naming the file and line, and the default
// or the nearest bound used.
void map_tile_line_read(int32_t index, char* text, map_tile_settings* t, const char* file, int32_t line);
// The tile lines that were read: 0 written, non-zero when a write failed.
int32_t map_tile_lines_write(fs_handle h, const map_tile_settings* t);
// The tile settings into map_view and back.
void map_tile_settings_use(const map_tile_settings* t);
void map_tile_settings_take(map_tile_settings* t);

struct map_settings {
  int32_t top, left;          // window position, screen pixels
  int32_t height, width;      // client size, pixels
  int32_t font_height;        // label font, pixels
  int32_t zoom;
  int32_t centre_y, centre_x;  // world pixels at zoom
  char tile_dir[map_text_max];
  char log_dir[map_text_max];
  char log_path[map_text_max];  // built from log_dir
  int32_t speed_mph;          // 1 miles, 0 kilometres per hour; -1 not given
  int32_t history_minutes;    // 0 not given
  int32_t older_layout;       // read from the five-line layout
  map_tile_settings tiles;    // lines 10-12
};

txt_stored map_settings_file_name();

// ---- reading and writing a settings file, as both viewers' layouts do ----

struct map_settings_file {
  fs_handle h;
  const char* name;
  int32_t line;  // number of the line last read
  char text[map_text_max + 1];
};
// Opens the file: fatal (naming it and the system's error) when it cannot.
void map_settings_open(map_settings_file* f, txt_in name);
// The next line; a missing or over-long one is fatal, naming it.
char* map_settings_line(map_settings_file* f);
// An optional line: null at the end of the file; an over-long one is fatal.
char* map_settings_optional(map_settings_file* f);
// A number at *p (moved past it), or start with a note naming the line.
int32_t map_settings_number(map_settings_file* f, const char** p, int32_t start);
// v within lo..hi, else the nearest bound with a note naming the line and what.
int32_t map_settings_bounded(const map_settings_file* f, txt_stored what, int32_t v, int32_t lo, int32_t hi);
// A text: cut at the first ';', blanks trimmed at both ends (in place).
char* map_settings_text(char* line);
void map_settings_read_text(map_settings_file* f, char* out);  // out: map_text_max bytes
// The lines both layouts share: client height and width; zoom; centre y
// and x (brought into [-W, 2W) at the zoom); the optional tile lines.
void map_settings_read_size(map_settings_file* f, int32_t* height, int32_t* width);
void map_settings_read_zoom(map_settings_file* f, int32_t* zoom);
void map_settings_read_centre(map_settings_file* f, int32_t zoom, int32_t* centre_y, int32_t* centre_x);
void map_settings_read_tile_lines(map_settings_file* f, map_tile_settings* t);

// A settings file being written: lines go to h, failures are ORed into bad,
// and commit renames the finished file over the old one.
struct map_settings_out {
  fs_handle h;
  const char* name;
  int32_t bad;
  char temporary[map_text_max + 8];
};
int32_t map_settings_create(txt_in name, map_settings_out* out);  // 0, or 1 when it cannot be made
int32_t map_settings_commit(map_settings_out* out);              // 0 written, 1 not (the old file stays)

// Reads a settings file (fatal when unusable, as above).
void map_settings_read(txt_in name, map_settings* out);
// Writes the nine-line layout: 0 written; 1 the file could not be made.
int32_t map_settings_write(txt_in name, const map_settings* in);

// Line 9: the history window in minutes; map_history_all for every record.
int32_t map_parse_history_line(const char* line);
// The history window as the status line and the settings file show it
// (out: at least 32 bytes).
void map_format_history(int32_t minutes, char* out);

// The first viewer's settings: read into map_view and its surface, and
// written from them (at exit; the process ends with code 1 when the file
// cannot be made).
void map_read_settings();
void map_write_settings();
