// Stations of the station map: the station file read into a store
// (map_stations.h).
//
// The store is never edited in place while others may read it: each reload
// fills the spare store and swaps it in under the tile-list lock, so the
// overlay and the status line see either the old list or the new one.
#include "mapview/map_stations.h"

#include <cstring>

#include "mapview/map_view.h"
#include "runtime/fs.h"
#include "runtime/mem.h"
#include "runtime/num.h"
#include "runtime/station_file.h"
#include "runtime/text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

namespace {

constexpr double degrees_per_unit = 0.00001;  // 1e-5 degree

// The n-th word (1 = first; a word in double quotes may hold blanks, the
// quotes removed) into field with at most max characters. word: scratch of
// map_line_max + 1 bytes, which holds any word of a line.
void copy_word(const char* line, int32_t n, char* word, char* field, int32_t max) {
  text_word_copy(line, n, word);
  text_copy_n(field, word, max);
}

// A number word of at most decimals fraction digits used, with nothing after it.
bool number_word(const char* line, int32_t n, char* word, int32_t decimals, int32_t* v) {
  text_word_copy(line, n, word);
  const char* end = word;
  return text_parse_fixed(word, &end, decimals, v) == 0 && *text_skip_blank(end) == 0;
}

bool is_marker(const char* word, txt_stored marker) { return text_compare(word, marker) == 0; }

}  // namespace

void map_bearing_distance(int32_t home_lat, int32_t home_lon, int32_t lat, int32_t lon, int32_t* bearing,
                          int32_t* distance) {
  double b = 0, km = 0;
  geo_bearing_distance(home_lat * degrees_per_unit, home_lon * degrees_per_unit, lat * degrees_per_unit,
                       lon * degrees_per_unit, &b, &km);
  *bearing = static_cast<int32_t>(b + 0.5) % 360;
  *distance = static_cast<int32_t>(km * 100 + 0.5);
}

void map_format_frequency(int32_t frequency, char* out) {
  int32_t n = txt_format(out, TX("%~.6i"), int64_t{frequency} * 10);
  while (n > 0 && out[n - 1] == '0') out[--n] = 0;
  if (n > 0 && out[n - 1] == '.') out[--n] = 0;
}

map_station_result map_parse_station_line(const char* line, map_station* out, char* word) {
  const int32_t words = text_word_count(line);
  if (words < map_station_words) return map_station_few_words;
  text_word_copy(line, 5, word);
  if (is_marker(word, STATION_END_MARKER)) return map_station_end_line;
  map_station r{};
  r.kind = is_marker(word, STATION_HOME_MARKER) ? map_kind_home : map_kind_station;
  if (!number_word(line, 1, word, 5, &r.lat) || !number_word(line, 2, word, 5, &r.lon))
    return map_station_bad_position;
  int32_t written_distance = 0;
  if (!number_word(line, 3, word, 2, &written_distance)) return map_station_bad_distance;
  if (!number_word(line, 4, word, 5, &r.frequency)) return map_station_bad_frequency;
  copy_word(line, 5, word, r.name, map_station_name_max);
  copy_word(line, 6, word, r.text, map_station_text_max);
  if (words > 6) copy_word(line, 7, word, r.short_a, map_station_short_max);
  if (words > 7) copy_word(line, 8, word, r.short_b, map_station_short_max);
  r.index_oldest = r.index_newest = 1;
  *out = r;
  return map_station_ok;
}

void map_station_fill_start(map_station_store* s) {
  s->count.store(0);
  s->home_lat = s->home_lon = 0;
  s->list_end = 0;
  s->full = 0;
}

// A home line replaces whatever came before it. A station takes the place
// at the list's end, after the earlier station on its frequency (never the
// home record) has left the list; only a station on a new frequency makes
// the list longer, and that is refused once it is full.
bool map_station_add(map_station_store* s, const map_station* r) {
  int32_t n = s->count.load(std::memory_order_relaxed);
  map_station* records = s->records;
  if (r->kind == map_kind_home) {
    s->home_lat = r->lat;
    s->home_lon = r->lon;
    n = 0;
  } else {
    int32_t i = 0;
    while (i < n && (records[i].kind != map_kind_station || records[i].frequency != r->frequency)) i++;
    if (i < n) {
      memmove(&records[i], &records[i + 1], sizeof(map_station) * static_cast<size_t>(n - i - 1));
      n--;
    } else if (n >= map_station_fill_max) {
      s->full = 1;
      return false;
    }
  }
  records[n] = *r;
  map_bearing_distance(s->home_lat, s->home_lon, r->lat, r->lon, &records[n].bearing, &records[n].distance);
  s->count.store(n + 1, std::memory_order_relaxed);
  return true;
}

void map_station_saw_end(map_station_store* s) { s->list_end = 1; }
void map_station_saw_other(map_station_store* s) { s->list_end = 0; }

void map_station_number(map_station_store* s) {
  const int32_t n = s->count.load(std::memory_order_relaxed);
  int32_t total[3] = {0, 0, 0};
  for (int32_t i = 0; i < n; i++) {
    map_station& r = s->records[i];
    r.index_oldest = ++total[r.kind == map_kind_home ? map_kind_home : map_kind_station];
  }
  for (int32_t i = 0; i < n; i++) {
    map_station& r = s->records[i];
    r.index_newest = total[r.kind == map_kind_home ? map_kind_home : map_kind_station] - r.index_oldest + 1;
    if (s->list_end && r.kind == map_kind_station) r.index_newest++;
  }
}

int32_t map_station_read_file(const char* path, map_station_store* s, map_line_reader* reader, char* line,
                              char* word) {
  fs_handle h = fs_null;
  if (fs_open(path, map_open_read, &h) != 0) return 1;
  map_station_fill_start(s);
  map_line_start(reader, h);
  for (map_line_got k; (k = map_line_next(reader, line)) != map_got_none;) {
    if (k == map_got_too_long) continue;
    map_station r;
    const map_station_result got = map_parse_station_line(line, &r, word);
    if (got == map_station_few_words) continue;
    if (got == map_station_end_line) {
      map_station_saw_end(s);
      continue;
    }
    map_station_saw_other(s);
    if (got == map_station_ok && !map_station_add(s, &r)) break;
  }
  fs_close(h);
  map_station_number(s);
  return 0;
}

// ---------------------------------------------------------------------------
// The station map's store

namespace {

map_station_store stores[2];
map_line_reader* reader = nullptr;
char* line_buffer = nullptr;  // map_line_max + 1 bytes
char* word_buffer = nullptr;

}  // namespace

bool map_build_station_path(const char* dir, char* out) {
  return map_file_path(dir, txt_decipher(STATION_FILE_NAME), out, map_text_max);
}

void map_stations_init() {
  if (reader != nullptr) return;
  for (map_station_store& s : stores) {
    s.records = static_cast<map_station*>(mem_alloc(sizeof(map_station) * map_station_slots));
    map_station_fill_start(&s);
  }
  reader = static_cast<map_line_reader*>(mem_alloc(sizeof(map_line_reader)));
  line_buffer = static_cast<char*>(mem_alloc(map_line_max + 1));
  word_buffer = static_cast<char*>(mem_alloc(map_line_max + 1));
  map_view.stations.store(&stores[0]);
  map_view.stations_spare = &stores[1];
  map_view.station_stamp = map_file_stamp{};
}

int32_t map_reload_stations() {
  if (!map_view.reading.load()) return 0;
  map_file_stamp stamp;
  if (map_file_look(map_view.station_path, &stamp) != 0) return 0;
  if (map_file_same(&map_view.station_stamp, &stamp)) return 0;
  map_station_store* s = map_view.stations_spare;
  if (map_station_read_file(map_view.station_path, s, reader, line_buffer, word_buffer) != 0) return 0;
  map_view.station_stamp = stamp;

  thr_lock(&map_view.tile_lock);
  map_view.stations_spare = map_view.stations.exchange(s);
  thr_unlock(&map_view.tile_lock);

  const int32_t count = s->count.load();
  if (s->full)
    txt_print(TX("Station file %s: %i records held, the rest of it is not read\n"), map_view.station_path, count);
  txt_print(TX("Station file: %i records\n"), count);
  map_fit_view();
  map_view.status_dirty.store(1);
  return 1;
}

bool map_station_shown(const map_station* r) {
  return (r->lat != 0 || r->lon != 0) && r->index_newest <= map_view.max_index.load(std::memory_order_relaxed);
}

void map_stations_fit_bounds(map_geo_bounds* b) {
  const map_station_store* s = map_view.stations.load();
  for (int32_t i = 0, n = s->count.load(); i < n; i++) {
    const map_station* r = &s->records[i];
    if (map_station_shown(r)) map_bounds_add(b, r->lat, r->lon);
  }
}
