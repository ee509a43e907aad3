// Settings file of the first map viewer (layout in map_settings.h).
#include "mapview/map_settings.h"

#include <cstring>

#include "mapview/tile_fetch.h"
#include "runtime/err.h"
#include "runtime/fs.h"
#include "runtime/text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

namespace {

// Only the first line of the older five-line layout holds this.
txt_stored older_marker() { return TX("[layout 1]"); }

// Start values of what a line that cannot be read leaves.
constexpr int32_t start_height = 480;
constexpr int32_t start_width = 640;
constexpr int32_t start_font_height = 15;
constexpr int32_t start_centre = 128;  // the middle of the world at zoom 0

}  // namespace

// ---------------------------------------------------------------------------
// Reading lines

char* map_settings_line(map_settings_file* f) {
  // The count is raised before reading, so a missing line is reported under the number it would
  // have had.
  f->line++;
  // A count of map_text_max or more is fatal below, so every accepted line holds at most
  // map_text_max - 1 characters, which is what the message states.
  const int32_t n = fs_read_line(f->h, f->text, sizeof f->text);
  if (n < 0) {
    fs_close(f->h);
    // The handle is closed first because err_fatal ends the run.
    err_fatal(TX("Settings file %s: line %i is missing"), f->name, f->line);
  }
  if (n >= map_text_max) {
    fs_close(f->h);
    err_fatal(TX("Settings file %s: line %i is longer than %i characters"), f->name, f->line, map_text_max - 1);
  }
  return f->text;
}

// Unlike map_settings_line, the line count only moves once a line was actually read, so reaching
// the end of the file leaves f->line on the last real line.
char* map_settings_optional(map_settings_file* f) {
  const int32_t n = fs_read_line(f->h, f->text, sizeof f->text);
  if (n < 0) return nullptr;
  f->line++;
  if (n >= map_text_max) {
    fs_close(f->h);
    err_fatal(TX("Settings file %s: line %i is longer than %i characters"), f->name, f->line, map_text_max - 1);
  }
  return f->text;
}

// text_parse_int advances *p past the number, so calls in a row read the values of one line from
// left to right.
int32_t map_settings_number(map_settings_file* f, const char** p, int32_t start) {
  int32_t v = start;
  // If parsing fails, v is set back to start, whatever the parser may have left in it.
  if (text_parse_int(*p, p, &v) != 0) {
    txt_print(TX("Settings file %s: line %i: no number where one is expected, %i used\n"), f->name, f->line, start);
    v = start;
  }
  return v;
}

// Values outside the range become the nearest bound, e.g. v = 50 with lo 100 and hi 4000 gives
// 100, and a note is printed.
int32_t map_settings_bounded(const map_settings_file* f, txt_stored what, int32_t v, int32_t lo, int32_t hi) {
  if (v >= lo && v <= hi) return v;
  const int32_t to = v < lo ? lo : hi;
  txt_print(TX("Settings file %s: line %i: %s %i is outside %i..%i, %i used\n"), f->name, f->line, what, v, lo, hi,
            to);
  return to;
}

// The line is changed in place. For "  tiles ; dir" the ';' is cut and the right side trimmed
// first, and the pointer returned points past the leading blanks, giving "tiles".
char* map_settings_text(char* line) {
  char* cut = strchr(line, ';');
  if (cut != nullptr) *cut = 0;
  text_trim_right(line);
  return text_trim_left(line);
}

// The line is at most map_text_max - 1 characters, so it fits an out of map_text_max bytes.
void map_settings_read_text(map_settings_file* f, char* out) { strcpy(out, map_settings_text(map_settings_line(f))); }

void map_settings_read_size(map_settings_file* f, int32_t* height, int32_t* width) {
  // Height comes before width on the same line. Each number falls back to 480 or 640 on its own
  // and is then bounded.
  const char* p = map_settings_line(f);
  *height = map_settings_bounded(f, TX("height"), map_settings_number(f, &p, start_height), map_side_min, map_side_max);
  *width = map_settings_bounded(f, TX("width"), map_settings_number(f, &p, start_width), map_side_min, map_side_max);
}

void map_settings_read_zoom(map_settings_file* f, int32_t* zoom) {
  const char* p = map_settings_line(f);
  *zoom = map_settings_bounded(f, TX("zoom"), map_settings_number(f, &p, map_zoom_min), map_zoom_min, map_zoom_max);
}

// The centre within [-W, 2W) of the world at the zoom, computed in 64 bits
// (2W at zoom 18 does not fit 32).
void map_settings_read_centre(map_settings_file* f, int32_t zoom, int32_t* centre_y, int32_t* centre_x) {
  const char* p = map_settings_line(f);
  // The default scales with the zoom: at zoom 3 it is 128 << 3 = 1024. y is read before x, as in
  // the file.
  const int32_t y = map_settings_number(f, &p, start_centre << zoom);
  const int32_t x = map_settings_number(f, &p, start_centre << zoom);
  map_viewport v{zoom, x, y, 0, 0};
  // Clamping happens on a viewport copy, and comparing it with the values read shows whether a
  // note is needed.
  map_clamp_centre(&v);
  if (v.centre_x != x || v.centre_y != y) {
    // w is kept in 64 bits so that 2 * w - 1 does not overflow at the highest zoom.
    const int64_t w = map_world_size(zoom);
    txt_print(TX("Settings file %s: line %i: centre %i %i is outside %~i..%~i, %i %i used\n"), f->name, f->line, y,
              x, -w, 2 * w - 1, v.centre_y, v.centre_x);
  }
  *centre_x = v.centre_x;
  *centre_y = v.centre_y;
}

void map_settings_read_tile_lines(map_settings_file* f, map_tile_settings* t) {
  // At most map_tile_lines optional lines are read, and reading stops at the end of the file. The
  // loop index chooses each line's role: URL, MBTiles file, or deadline.
  for (int32_t i = 0; i < map_tile_lines; i++) {
    char* line = map_settings_optional(f);
    if (line == nullptr) break;
    map_tile_line_read(i, line, t, f->name, f->line);
  }
}

void map_settings_open(map_settings_file* f, txt_in name) {
  f->name = name;
  f->line = 0;
  if (fs_open(name, map_open_read, &f->h) != 0) {
    // The error number is taken right after the failed open, before any printing is done.
    const int32_t e = fs_last_error();
    txt_print(TX("Settings file %s cannot be opened: error %i\n"), f->name, e);
    err_fatal(TX("Settings file %s is needed to start"), f->name);
  }
}

// Written to a temporary file first, renamed over the settings file once
// every line is in.
int32_t map_settings_create(txt_in name, map_settings_out* out) {
  // The name is truncated to map_text_max - 1 bytes before ".new" is added. temporary has 8 spare
  // bytes for the suffix and its terminator.
  text_copy_n(out->temporary, name, map_text_max - 1);
  out->temporary[map_text_max - 1] = 0;
  text_append(out->temporary, TX(".new"));
  out->name = name;
  out->bad = 0;
  // The handle starts as fs_null so the struct is in a known state even when creation fails.
  out->h = fs_null;
  return fs_create(out->temporary, fs_read_access | fs_write_access, &out->h) != 0 ? 1 : 0;
}

int32_t map_settings_commit(map_settings_out* out) {
  // A failed flush counts like a failed line. The handle is closed in every case.
  out->bad |= fs_flush(out->h) != 0;
  fs_close(out->h);
  // The rename is tried only when every write succeeded. On any failure the temporary file is
  // deleted and the old settings file stays as it was.
  if (out->bad != 0 || fs_replace(out->temporary, out->name) != 0) {
    fs_delete(out->temporary);
    return 1;
  }
  return 0;
}

namespace {

void read_dirs(map_settings_file* f, map_settings* s) {
  map_settings_read_text(f, s->tile_dir);
  map_settings_read_text(f, s->log_dir);
  // Tile directory comes first, then the log directory, and the log path is built from the latter.
  // A path that does not fit is fatal, naming the log line.
  if (!map_build_log_path(s->log_dir, s->log_path)) {
    fs_close(f->h);
    err_fatal(TX("Settings file %s: line %i: the position log's path would be longer than %i characters"), f->name,
              f->line, map_text_max - 1);
  }
}

void read_older_layout(txt_in name, map_settings* s) {
  // The file is opened again and read from its first line, because map_settings_read has already
  // consumed that line. Fields this layout lacks keep the start values map_settings_read set.
  map_settings_file f;
  map_settings_open(&f, name);
  map_settings_read_size(&f, &s->height, &s->width);
  map_settings_read_zoom(&f, &s->zoom);
  map_settings_read_centre(&f, s->zoom, &s->centre_y, &s->centre_x);
  read_dirs(&f, s);
  fs_close(f.h);
  s->older_layout = 1;
}

}  // namespace

txt_stored map_settings_file_name() { return TX("mapview_a.ini"); }

void map_settings_read(txt_in name, map_settings* s) {
  // After zeroing, speed -1 means "not given", history 0 means "not given", and the deadline has
  // its default. These values survive when the optional lines are absent.
  memset(s, 0, sizeof *s);
  s->font_height = start_font_height;
  s->speed_mph = -1;
  s->tiles.deadline_ms = map_fetch_deadline_default_ms;
  map_settings_file f;
  map_settings_open(&f, name);
  const char* p = map_settings_line(&f);
  if (text_find(p, older_marker()) != nullptr) {
    fs_close(f.h);
    read_older_layout(name, s);
    return;
  }
  // Window top and left default to 0 and are not bounded.
  s->top = map_settings_number(&f, &p, 0);
  s->left = map_settings_number(&f, &p, 0);
  map_settings_read_size(&f, &s->height, &s->width);
  p = map_settings_line(&f);
  s->font_height = map_settings_bounded(&f, TX("font height"), map_settings_number(&f, &p, start_font_height),
                                        map_font_min, map_font_max);
  map_settings_read_zoom(&f, &s->zoom);
  map_settings_read_centre(&f, s->zoom, &s->centre_y, &s->centre_x);
  read_dirs(&f, s);
  if (const char* unit = map_settings_optional(&f); unit != nullptr) {
    // Only the first non-blank character counts: "mph" gives 1, while "km/h" or an empty line
    // gives 0.
    s->speed_mph = *text_skip_blank(unit) == 'm' ? 1 : 0;
    // The history line and then the tile lines are read only when the line before them exists,
    // since they follow it in order.
    if (char* history = map_settings_optional(&f); history != nullptr) {
      s->history_minutes = map_parse_history_line(history);
      map_settings_read_tile_lines(&f, &s->tiles);
    }
  }
  fs_close(f.h);
}

// The number in hundredths times the unit's minutes (64 bits: a large
// number of weeks overflows 32), divided by 100. The unit words are looked
// for before the comment only: the comment names them all.
int32_t map_parse_history_line(const char* line) {
  char text[map_text_max + 1];
  // Working on a copy keeps the caller's line unchanged by the cut and the upper-casing.
  // Upper-casing lets the unit words match in any case.
  text_copy_n(text, line, map_text_max);
  text[map_text_max] = 0;
  if (char* cut = strchr(text, ';'); cut != nullptr) *cut = 0;
  text_upper(text);
  int32_t hundredths = 0;
  // The number is read with two decimals, so "1.5 hours" gives 150 hundredths, and 150 * 60 / 100
  // = 90 minutes.
  if (text_parse_fixed(text, nullptr, 2, &hundredths) != 0) return map_history_all;
  int64_t minutes;
  if (text_find(text, TX("HOUR")) != nullptr)
    minutes = int64_t{hundredths} * 60 / 100;
  else if (text_find(text, TX("DAY")) != nullptr)
    minutes = int64_t{hundredths} * 1440 / 100;
  else if (text_find(text, TX("WEEK")) != nullptr)
    minutes = int64_t{hundredths} * 10080 / 100;
  else if (text_find(text, TX("MIN")) != nullptr)
    minutes = hundredths / 100;
  else
    return map_history_all;
  // Results below one minute, such as "0.5 min" giving 50 / 100 = 0, or above map_history_top,
  // mean every record.
  if (minutes < 1 || minutes > map_history_top) return map_history_all;
  return static_cast<int32_t>(minutes);
}

// Up to 119 minutes as minutes; below two days as hours with up to two
// decimals (trailing zeros and point removed); below four weeks as whole
// days; up to 52 weeks as whole weeks; above that every record.
void map_format_history(int32_t minutes, char* out) {
  if (minutes > map_history_top) {
    text_copy(out, TX("all"));
  } else if (minutes < 120) {
    txt_format(out, TX("%i min"), minutes);
  } else if (minutes < 2880) {
    // The value is hundredths of an hour: 150 minutes gives 250, formatted as 2.50. Stripping
    // trailing zeros leaves "2.5", and 120 minutes becomes "2".
    int32_t n = txt_format(out, TX("%.2i"), minutes * 100 / 60);
    while (out[n - 1] == '0') out[--n] = 0;
    if (out[n - 1] == '.') out[--n] = 0;
    text_append(out, TX(" hours"));
  } else if (minutes < 40320) {
    // Whole days are truncated: 4000 minutes gives 2 days.
    txt_format(out, TX("%i days"), minutes / 1440);
  } else {
    txt_format(out, TX("%i weeks"), minutes / 10080);
  }
}

int32_t map_settings_write(txt_in name, const map_settings* s) {
  map_settings_out out;
  // When the temporary file cannot be made, nothing is written and the old file is untouched.
  if (map_settings_create(name, &out) != 0) return 1;
  const fs_handle h = out.h;
  char history[32];
  // A history of 0 (not given) is written as "0 min", which map_parse_history_line reads back as
  // map_history_all.
  map_format_history(s->history_minutes, history);
  int32_t bad = 0;
  bad |= txt_fprint(h, TX("%i %i ; window top and left (screen pixels)\n"), s->top, s->left);
  bad |= txt_fprint(h, TX("%i %i ; window height and width (pixels)\n"), s->height, s->width);
  bad |= txt_fprint(h, TX("%i ; label font height (pixels)\n"), s->font_height);
  bad |= txt_fprint(h, TX("%i ; zoom (0..18)\n"), s->zoom);
  bad |= txt_fprint(h, TX("%i %i ; centre y and x (world pixels at that zoom)\n"), s->centre_y, s->centre_x);
  bad |= txt_fprint(h, TX("%s ; tile directory\n"), s->tile_dir);
  bad |= txt_fprint(h, TX("%s ; position log directory\n"), s->log_dir);
  bad |= txt_fprint(h, TX("%s ; speed unit: mph or km/h\n"), s->speed_mph ? TX("mph") : TX("km/h"));
  bad |= txt_fprint(h, TX("%s ; history window: min, hours, days, weeks or all\n"), history);
  bad |= map_tile_lines_write(h, &s->tiles);
  out.bad = bad;
  // Whether the file is replaced depends on the ORed failures.
  return map_settings_commit(&out);
}

void map_read_settings() {
  map_settings s;
  map_settings_read(map_settings_file_name(), &s);
  map_view.surface.y.store(s.top);
  map_view.surface.x.store(s.left);
  map_view.surface.height.store(s.height);
  map_view.surface.width.store(s.width);
  map_view.font_height = s.font_height;
  map_view.zoom.store(s.zoom);
  map_view.centre_x.store(s.centre_x);
  map_view.centre_y.store(s.centre_y);
  strcpy(map_view.tile_dir, s.tile_dir);
  strcpy(map_view.log_dir, s.log_dir);
  strcpy(map_view.log_path, s.log_path);
  // Speed and history are applied only when their lines were given, so otherwise map_view keeps
  // its own values.
  if (s.speed_mph >= 0) map_view.speed_mph.store(s.speed_mph);
  if (s.history_minutes != 0) map_view.history_minutes.store(s.history_minutes);
  map_tile_settings_use(&s.tiles);
}

void map_write_settings() {
  // Value-initialisation leaves log_path empty. It is not written, because the reader rebuilds it
  // from log_dir.
  map_settings s{};
  s.top = map_view.surface.y.load();
  s.left = map_view.surface.x.load();
  s.height = map_view.surface.height.load();
  s.width = map_view.surface.width.load();
  s.font_height = map_view.font_height;
  s.zoom = map_view.zoom.load();
  s.centre_y = map_view.centre_y.load();
  s.centre_x = map_view.centre_x.load();
  strcpy(s.tile_dir, map_view.tile_dir);
  strcpy(s.log_dir, map_view.log_dir);
  s.speed_mph = map_view.speed_mph.load();
  s.history_minutes = map_view.history_minutes.load();
  map_tile_settings_take(&s.tiles);
  if (map_settings_write(map_settings_file_name(), &s) != 0) {
    txt_print(TX("Settings file %s cannot be written\n"), map_settings_file_name());
    // A failed write ends the process with code 1, after the message.
    sys_exit(1);
  }
}

void map_tile_line_read(int32_t index, char* text, map_tile_settings* t, const char* file, int32_t line) {
  const char* value = map_settings_text(text);
  // lines is set before the value is parsed, so even an unreadable deadline line counts as read
  // and is written back.
  t->lines = index + 1;
  if (index == 0) {
    strcpy(t->url, value);
  } else if (index == 1) {
    strcpy(t->mbtiles, value);
  } else if (*value != 0) {
    int32_t ms = 0;
    const char* end = nullptr;
    // The deadline is read as seconds with three decimals, so "2.5" is 2500 ms. Any non-blank text
    // after the number rejects the line.
    if (text_parse_fixed(value, &end, 3, &ms) != 0 || *text_skip_blank(end) != 0) {
      txt_print(TX("Settings file %s: line %i: no number of seconds; the fetch deadline stays %.3i s\n"), file, line,
                static_cast<int32_t>(t->deadline_ms));
      return;
    }
    t->deadline_given = 1;
    const int32_t lo = static_cast<int32_t>(map_deadline_min_ms), hi = static_cast<int32_t>(map_deadline_max_ms);
    // Out-of-range values are clamped, e.g. "0.05" gives 50 ms, which becomes 100. deadline_given
    // stays set after clamping.
    t->deadline_ms = static_cast<uint32_t>(ms < lo ? lo : ms > hi ? hi : ms);
    if (ms < lo || ms > hi)
      txt_print(TX("Settings file %s: line %i: fetch deadline %.3i s is outside %.3i..%.3i s, %.3i s used\n"), file,
                line, ms, lo, hi, static_cast<int32_t>(t->deadline_ms));
  }
}

int32_t map_tile_lines_write(fs_handle h, const map_tile_settings* t) {
  int32_t bad = 0;
  // Only as many tile lines are written as were read, so a file without them gets none.
  if (t->lines > 0) bad |= txt_fprint(h, TX("%s ; tile server URL (empty: the default)\n"), t->url);
  if (t->lines > 1) bad |= txt_fprint(h, TX("%s ; MBTiles file (empty: none)\n"), t->mbtiles);
  if (t->lines > 2 && t->deadline_given)
    bad |= txt_fprint(h, TX("%.3i ; tile fetch deadline (seconds)\n"), static_cast<int32_t>(t->deadline_ms));
  else if (t->lines > 2)
    bad |= txt_fprint(h, TX(" ; tile fetch deadline (seconds; empty: %i)\n"),
                      static_cast<int32_t>(map_fetch_deadline_default_ms / 1000));
  return bad;
}

void map_tile_settings_use(const map_tile_settings* t) {
  // This function and map_tile_settings_take mirror each other field by field.
  strcpy(map_view.tile_url, t->url);
  strcpy(map_view.mbtiles_path, t->mbtiles);
  map_view.fetch_deadline_ms = t->deadline_ms;
  map_view.fetch_deadline_given = t->deadline_given;
  map_view.tile_lines = t->lines;
}

void map_tile_settings_take(map_tile_settings* t) {
  strcpy(t->url, map_view.tile_url);
  strcpy(t->mbtiles, map_view.mbtiles_path);
  t->deadline_ms = map_view.fetch_deadline_ms;
  t->deadline_given = map_view.fetch_deadline_given;
  t->lines = map_view.tile_lines;
}
