// Settings file of the station map (layout in map_station_settings.h).
#include "mapview/map_station_settings.h"

#include <cstring>

#include "mapview/map_stations.h"
#include "mapview/tile_fetch.h"
#include "runtime/err.h"
#include "runtime/fs.h"
#include "runtime/text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

namespace {

// Fixed value that map_read_station_settings puts into map_view.font_height, whatever the file
// says.
constexpr int32_t station_font_height = 15;  // the label font's height is fixed
// A settings file that cannot be used is reported this long before the end;
// later fatal errors (the window) end the program at once.
constexpr uint32_t settings_fatal_delay_ms = 4000;

// Line 6 as written back: no bearing, bearing first, bearing last.
txt_stored options_format(int32_t bearing_shown, int32_t bearing_first) {
  // Each format places the unit letter and B in the order that map_parse_station_options reads
  // back. "B%s" with "K" writes "BK", where the K follows the B, so it reads as bearing first. The
  // explanation after ';' also holds K, M and B, which is why the parser cuts at ';' before
  // searching.
  if (!bearing_shown) return TX("%s ; distance in K (km) or M (miles); B before or after it: bearing first or last\n");
  if (bearing_first) return TX("B%s ; bearing first, then the distance in K (km) or M (miles)\n");
  return TX("%sB ; distance in K (km) or M (miles), then the bearing\n");
}
txt_stored unit_letter(int32_t miles) { return miles ? TX("M") : TX("K"); }

}  // namespace

// Relative name, so the file is looked up in the working directory.
txt_stored map_station_settings_file_name() { return TX("mapview_b.ini"); }

void map_parse_station_options(const char* line, int32_t* distance_miles, int32_t* bearing_shown,
                               int32_t* bearing_first) {
  // The line is copied into a local buffer of at most map_text_max characters, so cutting and
  // upper-casing never touch the caller's text.
  char text[map_text_max + 1];
  text_copy_n(text, line, map_text_max);
  if (char* cut = strchr(text, ';'); cut != nullptr) *cut = 0;
  text_upper(text);
  *distance_miles = strchr(text, 'K') == nullptr ? 1 : 0;
  // b points at the first B, so the unit letter is looked for only after it. "KB" finds no K after
  // the B, giving the bearing last.
  const char* b = strchr(text, 'B');
  *bearing_shown = b != nullptr ? 1 : 0;
  *bearing_first = b != nullptr && strchr(b, *distance_miles ? 'M' : 'K') != nullptr ? 1 : 0;
}

void map_station_settings_read(txt_in name, map_station_settings* s) {
  // Zeroing leaves options_given and both bearing toggles at 0, and miles plus the default fetch
  // deadline are set before any line is read. These defaults stand when the optional lines are
  // absent.
  memset(s, 0, sizeof *s);
  s->distance_miles = 1;
  s->tiles.deadline_ms = map_fetch_deadline_default_ms;
  map_settings_file f;
  map_settings_open(&f, name);
  map_settings_read_size(&f, &s->height, &s->width);
  map_settings_read_zoom(&f, &s->zoom);
  map_settings_read_centre(&f, s->zoom, &s->centre_y, &s->centre_x);
  map_settings_read_text(&f, s->tile_dir);
  map_settings_read_text(&f, s->station_dir);
  // The open file is closed before err_fatal because err_fatal does not come back here.
  if (!map_build_station_path(s->station_dir, s->station_path)) {
    fs_close(f.h);
    err_fatal(TX("Settings file %s: line %i: the station file's path would be longer than %i characters"), f.name,
              f.line, map_text_max - 1);
  }
  if (const char* options = map_settings_optional(&f); options != nullptr) {
    s->options_given = 1;
    map_parse_station_options(options, &s->distance_miles, &s->bearing_shown, &s->bearing_first);
    map_settings_read_tile_lines(&f, &s->tiles);
  }
  fs_close(f.h);
}

int32_t map_station_settings_write(txt_in name, const map_station_settings* s) {
  map_settings_out out;
  if (map_settings_create(name, &out) != 0) return 1;
  const fs_handle h = out.h;
  // Every write's result is ORed into bad, which is handed to map_settings_commit through out.bad.
  // The commit's return value is the function's result.
  int32_t bad = 0;
  bad |= txt_fprint(h, TX("%i %i ; window height and width (pixels)\n"), s->height, s->width);
  bad |= txt_fprint(h, TX("%i ; zoom (0..18)\n"), s->zoom);
  bad |= txt_fprint(h, TX("%i %i ; centre y and x (world pixels at that zoom)\n"), s->centre_y, s->centre_x);
  bad |= txt_fprint(h, TX("%s ; tile directory\n"), s->tile_dir);
  bad |= txt_fprint(h, TX("%s ; station file directory (the receiver's working directory)\n"), s->station_dir);
  bad |= txt_fprint(h, options_format(s->bearing_shown, s->bearing_first), unit_letter(s->distance_miles));
  bad |= map_tile_lines_write(h, &s->tiles);
  out.bad = bad;
  return map_settings_commit(&out);
}

void map_read_station_settings() {
  // The delay covers only the settings read; it is reset to 0 afterwards so later fatal errors end
  // at once.
  err_fatal_delay_ms.store(settings_fatal_delay_ms);
  map_station_settings s;
  map_station_settings_read(map_station_settings_file_name(), &s);
  err_fatal_delay_ms.store(0);
  map_view.surface.x.store(0);
  map_view.surface.y.store(0);
  map_view.surface.height.store(s.height);
  map_view.surface.width.store(s.width);
  map_view.font_height = station_font_height;
  map_view.zoom.store(s.zoom);
  map_view.centre_x.store(s.centre_x);
  map_view.centre_y.store(s.centre_y);
  strcpy(map_view.tile_dir, s.tile_dir);
  strcpy(map_view.station_dir, s.station_dir);
  strcpy(map_view.station_path, s.station_path);
  if (s.options_given) {
    map_view.distance_miles.store(s.distance_miles);
    map_view.bearing_shown.store(s.bearing_shown);
    map_view.bearing_first.store(s.bearing_first);
  }
  map_tile_settings_use(&s.tiles);
}

void map_write_station_settings() {
  // Value-initialised, so station_path and options_given stay zero; the writer uses neither.
  map_station_settings s{};
  s.height = map_view.surface.height.load();
  s.width = map_view.surface.width.load();
  s.zoom = map_view.zoom.load();
  s.centre_y = map_view.centre_y.load();
  s.centre_x = map_view.centre_x.load();
  strcpy(s.tile_dir, map_view.tile_dir);
  strcpy(s.station_dir, map_view.station_dir);
  s.distance_miles = map_view.distance_miles.load();
  s.bearing_shown = map_view.bearing_shown.load();
  s.bearing_first = map_view.bearing_first.load();
  map_tile_settings_take(&s.tiles);
  // The process ends with code 1, and no caller sees a failure result.
  if (map_station_settings_write(map_station_settings_file_name(), &s) != 0) {
    txt_print(TX("Settings file %s cannot be written\n"), map_station_settings_file_name());
    sys_exit(1);
  }
}
