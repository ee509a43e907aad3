// Station list: loading, the watch loop, the column map, the lookups and the
// station file (see rx_stations.h).
#include "receiver/rx_stations.h"

#include <atomic>
#include <cmath>
#include <numbers>

#include "dsp/display.h"
#include "receiver/rx_display.h"
#include "receiver/rx_state.h"
#include "runtime/runtime.h"
#include "runtime/station_file.h"

namespace {

constexpr uint32_t arena_step = 1u << 20;      // committed at a time
constexpr uint32_t poll_ms = 25;               // the watch loop's pause
constexpr double km_per_degree = 6371.0 * std::numbers::pi / 180.0;  // along a meridian
constexpr double km_per_mile = 1.609344;
constexpr double miles_per_km = 0.6213712096;
constexpr int64_t miles_per_km_e9 = 621371192;  // the station file's distances are in miles

// Appended after every line so that each scan for a comma or a quote ends
// inside the buffer, and a line short of fields parses as empty ones.
#define ST_SCAN_GUARD TX(",,\"\",\"\",,,\"\",\"\"")

struct station_module {
  ticket_lock lock;                       // the list, the column map and its count
  mem_arena arena;
  rx_station_record* start;               // the list; null when none is held
  rx_station_record* end;                 // one past the last record
  bool full;                              // the arena's limit stopped the loading
  std::atomic<bool> stop;
  thr_handle thread;
  rx_station_record home;                 // the first record written: the home line
  const rx_station_record* last_written;  // null at start and after a restart of the file
  const rx_station_record* column_map[st_columns];
  std::atomic<int32_t> column_map_count;  // retune_count the map was built for
  bool map_built;                         // the map belongs to column_map_count
};

station_module sm;
const rx_station_record end_record{};     // stands for "no station" as the last written record
char line_buffer[st_line_room];           // the loading thread's

bool use_miles() { return !rx.unit_km; }
bool bearing_first() { return rx.station_field_form == (rx.unit_km ? 'K' : 'M'); }

// ---------------------------------------------------------------------------
// Parsing

// The next c at or after p, or the terminating 0.
char* next_char(char* p, char c) {
  while (*p != 0 && *p != c) p++;
  return p;
}

// The text between the next two double quotes from p into out (at most n
// characters); returns the position after the closing quote, or null when
// the line ends first.
char* quoted(char* p, char* out, int32_t n) {
  char* open = next_char(p, '"');
  if (*open == 0) return nullptr;
  char* close = next_char(open + 1, '"');
  if (*close == 0) return nullptr;
  *close = 0;
  text_copy_n(out, open + 1, n);
  *close = '"';
  return close + 1;
}

struct sort_context {
  rx_station_record* list;
  int32_t* order;  // file order of each record
};

int32_t sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Far to near; equal distances by the first frequency, then file order.
int32_t compare_records(void* ctx, int32_t i, int32_t j) {
  auto* c = static_cast<sort_context*>(ctx);
  const rx_station_record& a = c->list[i];
  const rx_station_record& b = c->list[j];
  if (a.distance != b.distance) return sign(int64_t{b.distance} - a.distance);
  if (a.freq_a != b.freq_a) return sign(int64_t{a.freq_a} - b.freq_a);
  return sign(int64_t{c->order[i]} - c->order[j]);
}

void swap_records(void* ctx, int32_t i, int32_t j) {
  auto* c = static_cast<sort_context*>(ctx);
  const rx_station_record t = c->list[i];
  c->list[i] = c->list[j];
  c->list[j] = t;
  const int32_t o = c->order[i];
  c->order[i] = c->order[j];
  c->order[j] = o;
}

// Room for one more record at the list end, committed beforehand; null when
// the arena's limit is reached. A record taken but left empty by the last
// file is used first, so the list stays contiguous.
rx_station_record* take_record() {
  if (reinterpret_cast<uint8_t*>(sm.end + 1) <= sm.arena.next) return sm.end;
  const size_t used = static_cast<size_t>(sm.arena.next - sm.arena.base);
  if (used + sizeof(rx_station_record) > sm.arena.total) return nullptr;
  return static_cast<rx_station_record*>(mem_arena_take(&sm.arena, sizeof(rx_station_record)));
}

void load_file(fs_handle h, fs_reader* reader, int32_t* skipped, const st_box* box) {
  if (sm.full) return;
  fs_reader_init(reader, h);
  rx_station_record* next = take_record();
  if (next == nullptr) sm.full = true;
  while (!sm.full && !sm.stop.load()) {
    int32_t n = fs_reader_line(reader, line_buffer, st_line_max + 2);
    if (n < 0) break;
    if (n > st_line_max) {
      line_buffer[40] = 0;
      txt_print(TX("A station list line longer than %i characters is left out: %s...\n"), st_line_max, line_buffer);
      while (n > st_line_max) n = fs_reader_line(reader, line_buffer, st_line_max + 2);
      continue;
    }
    *next = rx_station_record{};
    const int32_t result = st_parse_line(line_buffer, box, next);
    if (result == st_line_skipped) (*skipped)++;
    if (result != st_line_kept) continue;
    sm.end = next + 1;
    next = take_record();
    if (next == nullptr) sm.full = true;
  }
  if (sm.full)
    txt_print(TX("The station list is full at %,i stations; the rest of the files is left out.\n"),
              static_cast<int32_t>(sm.end - sm.start));
}

void sort_list() {
  const int32_t count = static_cast<int32_t>(sm.end - sm.start);
  if (count < 2) return;
  auto* order = static_cast<int32_t*>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(count)));
  for (int32_t i = 0; i < count; i++) order[i] = i;
  sort_context ctx{sm.start, order};
  sort_quick(&ctx, 0, count - 1, compare_records, swap_records);
  mem_free(order);
}

// ---------------------------------------------------------------------------
// Station file

// A decimal number scaled by 10^decimals, with trailing zeros and then a
// trailing point cut.
void cut_decimal(char* out, txt_stored format, int64_t v) {
  txt_format(out, format, v);
  int32_t n = text_len(out);
  if (text_find(out, txt_char('.')) == nullptr) return;
  while (n > 0 && out[n - 1] == '0') out[--n] = 0;
  if (n > 0 && out[n - 1] == '.') out[--n] = 0;
}

int32_t open_station_file(fs_handle* h) {
  if (fs_open(STATION_FILE_NAME, 2, h) == 0) {
    fs_seek(*h, -1, -1);
    return 0;
  }
  if (fs_last_error() != 2) return 1;
  return fs_create(STATION_FILE_NAME, 0, h);
}

// One line, written in one piece, so a reader never sees half of it.
void append_line(fs_handle h, const rx_station_record* r, int32_t freq_10hz) {
  char lat[32], lon[32], mhz[32], line[400];
  cut_decimal(lat, TX("%~.4i"), r->lat);
  cut_decimal(lon, TX("%~.4i"), r->lon);
  cut_decimal(mhz, TX("%~.5i"), freq_10hz);
  const int64_t d = use_miles() ? r->distance : int64_t{r->distance} * miles_per_km_e9 / 1000000000;
  const int32_t n = txt_format(line, TX("%s %s %~.2i %s \"%s\" \"%s\" \"%s\" \"%s\"\n"), lat, lon, d, mhz, r->name,
                               r->text, r->short_a, r->short_b);
  fs_write_soft(h, line, static_cast<uint32_t>(n));
}

// ---------------------------------------------------------------------------
// Lookup lines

void pad_to(char* out, const char* text, int32_t width) {
  txt_format(out, TX("%> %s"), text);
  for (int32_t k = text_len(text); k < width; k++) txt_format(out, TX("%> "));
}

void append_bearing(char* out, int32_t bearing) { txt_format(out, TX("%>%3i deg "), bearing); }

bool matches(const rx_station_record& r, int32_t lo, int32_t hi, int32_t* matched) {
  if (r.freq_a >= lo && r.freq_a <= hi) {
    *matched = r.freq_a;
    return true;
  }
  if (r.freq_b >= lo && r.freq_b <= hi) {
    *matched = r.freq_b;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The thread

bool survey_active() { return rx.scan_running.load() && rx.survey_form.load(); }

void watch() {
  bool remembered = false;
  int32_t remembered_hz = 0;
  while (!sm.stop.load()) {
    if (rx.lookup_hold.load() > 0) {
      thr_sleep_ms(poll_ms);
      continue;
    }
    if (survey_active()) {
      remembered = true;
      remembered_hz = rx.tuned_hz.load();
      thr_sleep_ms(poll_ms);
      continue;
    }
    if (sm.column_map_count.load() != rx.retune_count.load() && tim_now_ms() > rx.column_map_time.load()) {
      st_build_column_map();
      continue;
    }
    const int32_t hz = rx.tuned_hz.load();
    if (hz == 0 || (remembered && hz == remembered_hz) || (rx.scan_running.load() && rx.sq.open_count.load() < 1)) {
      thr_sleep_ms(poll_ms);
      continue;
    }
    remembered = true;
    remembered_hz = hz;
    st_lookup();
  }
}

uint32_t st_thread(void*) {
  thr_set_priority(thr_lowest);
  if (st_load() == 0) sm.stop.store(true);
  watch();
  st_release();
  return 0;
}

// ---- display seams ----

bool map_current() {
  return sm.start != nullptr && sm.map_built && sm.column_map_count.load() == rx.retune_count.load();
}

bool station_columns(uint8_t* stations, int32_t width) {
  thr_lock(&sm.lock);
  const bool current = map_current();
  if (current)
    for (int32_t c = 0; c < width; c++) stations[c] = c < st_columns && sm.column_map[c] != nullptr ? 1 : 0;
  thr_unlock(&sm.lock);
  return current;
}

bool station_at(int32_t column, disp_station_label* out) {
  if (column < 0 || column >= st_columns) return false;
  thr_lock(&sm.lock);
  const rx_station_record* r = map_current() ? sm.column_map[column] : nullptr;
  if (r != nullptr) {
    text_copy(out->name, r->name);
    text_copy(out->text, r->text);
    text_copy(out->short_a, r->short_a);
    text_copy(out->short_b, r->short_b);
    text_copy(out->tag, r->tag);
    out->has_position = r->lat != 0 && r->lon != 0;
    out->distance = r->distance;
    out->bearing = r->bearing;
  }
  thr_unlock(&sm.lock);
  return r != nullptr;
}

}  // namespace

uint32_t st_arena_bytes = 512u << 20;

// ---------------------------------------------------------------------------

void st_bearing_distance(int32_t lat1, int32_t lon1, int32_t lat2, int32_t lon2, int32_t* bearing,
                         int32_t* distance) {
  double b, d;
  geo_bearing_distance(lat1 * 0.0001, lon1 * 0.0001, lat2 * 0.0001, lon2 * 0.0001, &b, &d);
  *bearing = static_cast<int32_t>(b + 0.5) % 360;
  if (use_miles()) d *= miles_per_km;
  *distance = static_cast<int32_t>(d * 100 + 0.5);
}

// The spans follow from the radius in degrees of a meridian; the longitude
// span widens by 1 / cos of the box's latitude farthest from the equator,
// and covers every longitude once that reaches a pole. A small margin
// leaves the decision at the edge to the exact distance.
void st_search_box(int32_t lat, int32_t lon, int32_t radius, bool miles, st_box* box) {
  const double km = radius / 100.0 * (miles ? km_per_mile : 1.0);
  const double lat_deg = km / km_per_degree * 1.01 + 0.001;
  box->home_lat = lat;
  box->home_lon = lon;
  box->lat_span = static_cast<int32_t>(std::ceil(std::fmin(lat_deg, 180.0) * 10000));
  const double far_lat = std::fabs(lat * 0.0001) + lat_deg;
  box->all_lon = far_lat >= 89.99;
  double lon_deg = 180.0;
  if (!box->all_lon) lon_deg = lat_deg / std::cos(far_lat * std::numbers::pi / 180.0);
  if (lon_deg >= 180.0) box->all_lon = true;
  box->lon_span = box->all_lon ? 1800000 : static_cast<int32_t>(std::ceil(lon_deg * 10000));
}

bool st_in_box(const st_box* box, int32_t lat, int32_t lon) {
  if (std::llabs(int64_t{lat} - box->home_lat) > box->lat_span) return false;
  if (box->all_lon) return true;
  int64_t d = (int64_t{lon} - box->home_lon) % 3600000;
  if (d < -1800000) d += 3600000;
  if (d > 1800000) d -= 3600000;
  return std::llabs(d) <= box->lon_span;
}

void st_spaces_to_blanks(char* line, txt_in list_kind) {
  // Only lines with bytes of 0x80 and above can hold Unicode spaces.
  bool high = false;
  for (const char* p = line; *p; p++) high |= static_cast<unsigned char>(*p) >= 0x80;
  if (!high) return;
  char as_read[st_line_room];
  text_copy_n(as_read, line, st_line_room - 1);
  const int32_t replaced = text_spaces_to_ascii(line);
  if (replaced > 0)
    txt_print(TX("%i Unicode space%s replaced by blanks in the %s line: %s\n"), replaced,
              replaced == 1 ? TX("") : TX("s"), list_kind, as_read);
}

int32_t st_parse_line(char* line, const st_box* box, rx_station_record* r) {
  st_spaces_to_blanks(line, TX("station list"));
  const int32_t len = text_len(line);
  // The tag: the last two characters, when the fourth from the end is ";".
  if (len >= 4 && line[len - 4] == ';') text_copy_n(r->tag, line + len - 2, 2);
  text_append(line, ST_SCAN_GUARD);

  char* p = next_char(line, ',');
  if (*p) p = next_char(p + 1, ',');
  if (*p == 0) return st_line_dropped;
  char* after_name = quoted(p, r->name, static_cast<int32_t>(sizeof r->name) - 1);
  if (after_name == nullptr) return st_line_dropped;
  char* after_text = quoted(after_name, r->text, static_cast<int32_t>(sizeof r->text) - 1);
  if (after_text == nullptr || *after_text == 0) return st_line_dropped;

  const char* end = nullptr;
  int32_t lat, lon;
  if (text_parse_fixed(after_text + 1, &end, 4, &lat) != 0 || *end == 0) return st_line_dropped;
  if (text_parse_fixed(end + 1, &end, 4, &lon) != 0) return st_line_dropped;
  if (lat != 0 && lon != 0) {
    if (!st_in_box(box, lat, lon)) return st_line_skipped;
    int32_t bearing, distance;
    st_bearing_distance(box->home_lat, box->home_lon, lat, lon, &bearing, &distance);
    if (distance > rx.station_radius) return st_line_dropped;
    r->bearing = static_cast<int16_t>(bearing);
    r->distance = distance;
  }
  r->lat = lat;
  r->lon = lon;
  char* q = quoted(const_cast<char*>(end), r->short_a, static_cast<int32_t>(sizeof r->short_a) - 1);
  if (q != nullptr) quoted(q, r->short_b, static_cast<int32_t>(sizeof r->short_b) - 1);

  if (text_parse_fixed(line, &end, 5, &r->freq_a) != 0 || *end == 0) return st_line_dropped;
  // An empty second frequency is none.
  const char* second = end + 1;
  if (*text_skip_blank(second) == ',') r->freq_b = 0;
  else if (text_parse_fixed(second, &end, 5, &r->freq_b) != 0) return st_line_dropped;
  return st_line_kept;
}

int32_t st_load() {
  thr_lock(&sm.lock);
  st_box box;
  st_search_box(rx.rx_lat, rx.rx_lon, rx.station_radius, use_miles(), &box);
  fs_handle files[2] = {fs_null, fs_null};
  const char* names[2] = {rx.station_file_1, rx.station_file_2};
  int32_t opened = 0;
  for (int32_t i = 0; i < 2; i++)
    if (names[i][0] != 0 && fs_open_shared(names[i], 0, &files[i]) == 0) opened++;
    else files[i] = fs_null;
  const bool quiet = rx.paused.load();
  if (opened == 0) {
    if (!quiet && (names[0][0] != 0 || names[1][0] != 0))
      txt_print(TX("Station list: %s %s not found.\n"), names[0], names[1]);
    if (!quiet && names[0][0] == 0 && names[1][0] == 0) txt_print(TX("Station list: no files named.\n"));
  } else {
    if (!quiet) txt_print(TX("Loading the station list\n"));
    sm.start = static_cast<rx_station_record*>(mem_arena_reserve(&sm.arena, st_arena_bytes, arena_step));
    sm.end = sm.start;
    sm.full = false;
    auto* reader = static_cast<fs_reader*>(mem_alloc(sizeof(fs_reader)));
    int32_t skipped = 0;
    for (fs_handle h : files) {
      if (h == fs_null) continue;
      load_file(h, reader, &skipped, &box);
      fs_close(h);
    }
    mem_free(reader);
    const int32_t count = static_cast<int32_t>(sm.end - sm.start);
    if (count > 0) {
      if (!quiet) txt_print(TX("%,i stations kept of %,i in the search box\n"), count, count + skipped);
      sort_list();
      // The home record is still empty: the home line fills it.
      rx_station_record home{};
      home.lat = rx.rx_lat;
      home.lon = rx.rx_lon;
      text_copy(home.name, STATION_HOME_MARKER);
      st_write_file(&home, 0);
      sm.last_written = &sm.home;
    }
  }
  sm.column_map_count.store(rx.retune_count.load() - 1);
  sm.map_built = false;
  const int32_t count = sm.start ? static_cast<int32_t>(sm.end - sm.start) : 0;
  thr_unlock(&sm.lock);
  if (count == 0) st_release();
  return count;
}

void st_release() {
  thr_lock(&sm.lock);
  mem_arena_release(&sm.arena);
  sm.start = sm.end = nullptr;
  sm.map_built = false;
  for (auto& c : sm.column_map) c = nullptr;
  sm.home = rx_station_record{};
  sm.last_written = nullptr;
  thr_unlock(&sm.lock);
}

const rx_station_record* st_list() { return sm.start; }
int32_t st_count() { return sm.start ? static_cast<int32_t>(sm.end - sm.start) : 0; }

void st_start() {
  if (thr_running(&sm.thread)) return;
  sm.stop.store(false);
  disp_seams.station_columns.store(station_columns, std::memory_order_release);
  disp_seams.station_at.store(station_at, std::memory_order_release);
  if (thr_start(st_thread, nullptr, nullptr, &sm.thread) != 0) txt_print(TX("The station list thread cannot be started.\n"));
}

void st_stop() {
  if (!thr_running(&sm.thread)) return;
  sm.stop.store(true);
  while (thr_running(&sm.thread)) thr_sleep_ms(1);
}

bool st_running() { return thr_running(&sm.thread) != 0; }

// Columns are matched from the right so that, the list running far to near,
// a column keeps the nearest station with a position on its frequency, else
// the first one without.
void st_build_column_map() {
  thr_lock(&sm.lock);
  if (sm.start == nullptr) {
    thr_unlock(&sm.lock);
    return;
  }
  const int32_t count = rx.retune_count.load();
  sm.map_built = false;
  for (auto& c : sm.column_map) c = nullptr;
  int32_t column_10hz[st_columns];
  int32_t i = rx.step_index.load();
  if (i < 0 || i > 98) i = 0;
  const int64_t s = rx.step_list[i] < 0 ? -int64_t{rx.step_list[i]} : (rx.step_list[i] > 0 ? rx.step_list[i] : 1);
  const int64_t bin_x100 = dsp_disp_column_x100(rx.sample_rate.load(), rx.disp_width);
  const int64_t base = int64_t{rx.device_hz.load()} - 2 * int64_t{rx.offset_hz.load()};
  for (int32_t c = st_columns - 1; c >= 0; c--) {
    const int64_t x = (c * bin_x100 + 50) / 100 + base;
    column_10hz[c] = static_cast<int32_t>((x + s / 2) / s * s / 10);
  }
  for (const rx_station_record* r = sm.start; r < sm.end; r++) {
    if (rx.retune_count.load() != count) {
      thr_unlock(&sm.lock);
      return;
    }
    for (int32_t c = st_columns - 1; c >= 0; c--) {
      const int32_t f = column_10hz[c];
      const bool on = (r->freq_a >= f - st_match_10hz && r->freq_a <= f + st_match_10hz) ||
                      (r->freq_b >= f - st_match_10hz && r->freq_b <= f + st_match_10hz);
      if (on && (r->lat != 0 || sm.column_map[c] == nullptr)) sm.column_map[c] = r;
    }
  }
  sm.map_built = true;
  sm.column_map_count.store(count);
  thr_unlock(&sm.lock);
}

void st_lookup() {
  const int32_t f = rx.tuned_hz.load() / 10;
  const int32_t lo = f - st_match_10hz, hi = f + st_match_10hz;
  int32_t found = 0, name_width = 0, text_width = 0, matched;
  for (const rx_station_record* r = sm.end; r-- > sm.start;) {
    if (!matches(*r, lo, hi, &matched)) continue;
    found++;
    if (text_len(r->name) > name_width) name_width = text_len(r->name);
    if (text_len(r->text) > text_width) text_width = text_len(r->text);
  }
  const rx_station_record* candidate = nullptr;
  int32_t candidate_10hz = 0;
  const bool quiet = rx.paused.load();
  const bool bearing = rx.station_field_shown;
  for (const rx_station_record* r = sm.start; r < sm.end; r++) {
    if (!matches(*r, lo, hi, &matched)) continue;
    char line[400];
    line[0] = 0;
    if (r->lat == 0 || r->lon == 0) {
      txt_format(line, TX("    "));
    } else {
      candidate = r;
      candidate_10hz = matched;
      if (bearing && bearing_first()) append_bearing(line, r->bearing);
      const int32_t d = r->distance;
      if (d <= 999) txt_format(line, TX("%>%6.2i"), d);
      else if (d <= 9994) txt_format(line, TX("%>%6.1i"), (d + 5) / 10);
      else txt_format(line, TX("%>%6i"), (d + 50) / 100);
      txt_format(line, use_miles() ? TX("%> mi ") : TX("%> km "));
      if (bearing && !bearing_first()) append_bearing(line, r->bearing);
    }
    txt_format(line, TX("%>%.5i"), matched);
    pad_to(line, r->name, name_width);
    pad_to(line, r->text, text_width);
    txt_format(line, TX("%> %s %s"), r->short_a, r->short_b);
    text_trim_right(line);
    if (!quiet) txt_print(TX("%s\n"), line);
  }
  if (!quiet) txt_print(TX("%i station%s\n"), found, found == 1 ? TX("") : TX("s"));
  if (candidate != nullptr) {
    st_write_file(candidate, candidate_10hz);
    rx_net_queue_station(candidate, candidate_10hz);
  } else {
    st_write_file(nullptr, 0);
  }
}

void st_write_file(const rx_station_record* record, int32_t matched_10hz) {
  if (sm.home.name[0] == 0 && record != nullptr) sm.home = *record;
  const rx_station_record* r = record != nullptr ? record : &end_record;
  if (r == sm.last_written) return;
  sm.last_written = r;
  rx_station_record none{};
  if (record == nullptr) {
    text_copy(none.name, STATION_END_MARKER);
    r = &none;
  }
  fs_handle h;
  if (open_station_file(&h) != 0) return;
  if (fs_tell(h) > station_file_limit) {
    // Over-large: it starts over with the home line. A file that cannot be
    // deleted is emptied instead.
    fs_close(h);
    if (fs_delete(STATION_FILE_NAME) != 0 && fs_create(STATION_FILE_NAME, 0, &h) == 0) fs_close(h);
    if (open_station_file(&h) != 0) return;
    append_line(h, &sm.home, 0);
  }
  append_line(h, r, matched_10hz);
  fs_close(h);
}
