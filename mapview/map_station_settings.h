// Settings file of the station map: a text file in the working directory,
// read at start and written back at exit, by the same line rules as the
// first viewer's (map_settings.h): numbers read with text_parse_int, texts
// cut at the first ';' and trimmed, the vertical value of a pair first.
//
//   line  content
//   1     client height, client width (pixels, 100..4000)
//   2     zoom (0..18)
//   3     centre y, centre x (world pixels at that zoom, within [-W, 2W))
//   4     tile directory
//   5     station file directory: the receiver's working directory
//   6     optional: distance and bearing, cut at ';' and read in upper case:
//         kilometres when it holds a K, else miles; the bearing is shown
//         when it holds a B, before the distance when the unit letter (K
//         or M) follows the B, else after it
//   7-9   optional: the tile lines (map_settings.h)
//
// A file of fewer than five lines is fatal, naming the missing line; so are
// an over-long line and a station file path that does not fit. Written back
// at exit: six lines (the options line from the toggles as they stand) and
// the tile lines that were read.
#pragma once
#include <cstdint>

#include "mapview/map_settings.h"

struct map_station_settings {
  int32_t height, width;         // client size, pixels
  int32_t zoom;
  int32_t centre_y, centre_x;    // world pixels at zoom
  char tile_dir[map_text_max];
  char station_dir[map_text_max];
  char station_path[map_text_max];  // built from station_dir
  int32_t options_given;         // line 6 was there
  int32_t distance_miles;        // 1 miles, 0 kilometres
  int32_t bearing_shown;
  int32_t bearing_first;         // the bearing before the distance
  map_tile_settings tiles;       // lines 7-9
};

txt_stored map_station_settings_file_name();

// Line 6 (cut at ';' and read in upper case).
void map_parse_station_options(const char* line, int32_t* distance_miles, int32_t* bearing_shown,
                               int32_t* bearing_first);
// Reads a settings file (fatal when unusable, as above).
void map_station_settings_read(txt_in name, map_station_settings* out);
// Writes the six-line layout and the tile lines: 0 written; 1 the file could not be made.
int32_t map_station_settings_write(txt_in name, const map_station_settings* in);

// The station map's settings: read into map_view and its surface (the
// window at the screen's corner), and written from them at exit (the process
// ends with code 1 when the file cannot be made).
void map_read_station_settings();
void map_write_station_settings();
