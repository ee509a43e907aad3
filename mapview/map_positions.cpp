// Position records and tracks: reading the position log into the record
// store, numbering each station's track from both ends, identities and the
// selection of what the map shows.
//
// The store is never edited in place while others may read it: each reload
// fills the spare store and swaps it in under the tile-list lock, so the
// overlay and the status line see either the old records or the new ones.
#include "mapview/map_positions.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "mapview/map_lines.h"
#include "mapview/map_view.h"
#include "runtime/fs.h"
#include "runtime/mem.h"
#include "runtime/net.h"
#include "runtime/text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

namespace {

// Name of the position log in its directory; its writer uses the same.
txt_stored log_file_name() { return TX("positions.log"); }
// The 37 symbols of packed names; symbol 0 is the blank. Its writer uses the same.
txt_stored name_alphabet() { return TX(" ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"); }

inline bool is_blank(char c) { return (text_class[static_cast<unsigned char>(c)] & text_space_bit) != 0 && c != 0; }
inline bool is_digit(char c) { return (text_class[static_cast<unsigned char>(c)] & text_digit_bit) != 0; }

// Storage made once (map_positions_init) and reused by every reload.
map_store stores[2];
map_line_reader* reader = nullptr;
uint64_t* sort_keys = nullptr;
char* line_buffer = nullptr;      // map_line_max + 1 bytes
char* first_unicode = nullptr;    // the first line whose spaces were replaced, as it was

// Exactly one character of any kind between two numbers; the line's end is none.
bool skip_one(const char** p) {
  if (**p == 0) return false;
  (*p)++;
  return true;
}

bool read_int(const char** p, int32_t* v) {
  const char* end = *p;
  const int32_t r = text_parse_int(*p, &end, v);
  *p = end;
  return r == 0;
}

bool read_fixed(const char** p, int32_t decimals, int32_t* v) {
  const char* end = *p;
  const int32_t r = text_parse_fixed(*p, &end, decimals, v);
  *p = end;
  return r == 0;
}

void reverse_records(map_record* r, int32_t from, int32_t to) {
  for (int32_t i = from, j = to - 1; i < j; i++, j--) std::swap(r[i], r[j]);
}

}  // namespace

int64_t map_day_number(int32_t day, int32_t month, int32_t year) {
  static constexpr int32_t before[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  const int32_t m = month < 1 ? 1 : month > 12 ? 12 : month;
  const int64_t y = int64_t{year} - 1;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return y * 365 + y / 4 - y / 100 + y / 400 + before[m - 1] + (leap && m > 2 ? 1 : 0) + day;
}

int64_t map_seconds(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
  return map_day_number(day, month, year) * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
}

int32_t map_parse_identity(const char** pos, uint32_t* identity, int32_t* is_address) {
  const char* p = *pos;
  while (is_blank(*p)) p++;
  const char* end = p;
  int32_t dots = 0;
  for (; *end != 0 && !is_blank(*end); end++) dots += *end == '.';
  if (dots == 0) {
    if (!is_digit(*p)) return 1;
    uint64_t v = 0;
    for (const char* q = p; q < end; q++) {
      if (!is_digit(*q)) return 1;
      v = v * 10 + static_cast<uint64_t>(*q - '0');
      if (v > UINT32_MAX) return 1;
    }
    *identity = static_cast<uint32_t>(v);
    *is_address = 0;
  } else if (dots == 3) {
    const char* after = p;
    uint32_t address = 0;
    if (net_parse_ipv4(p, &after, &address) != 0 || after != end) return 1;
    *identity = address;
    *is_address = 1;
  } else {
    return 1;
  }
  *pos = end;
  return 0;
}

// Names: identity - 930,656,043 in base 37, most significant digit first,
// each digit a symbol of the alphabet, trailing blanks removed. From 10^9 on
// the value is at least 37^5, so a name has six or seven symbols.
void map_identity_text(uint32_t identity, int32_t is_address, char* out) {
  if (is_address) {
    text_copy_n(out, net_format_ipv4(identity), map_identity_text_max - 1);
    out[map_identity_text_max - 1] = 0;
    return;
  }
  if (identity < map_name_first) {
    txt_format(out, TX("%u"), identity);
    return;
  }
  const char* alphabet = txt_decipher(name_alphabet());
  char digits[16];
  int32_t n = 0;
  for (uint32_t v = identity - map_name_base; v != 0; v /= map_name_radix) digits[n++] = alphabet[v % map_name_radix];
  int32_t len = 0;
  while (n > 0) out[len++] = digits[--n];
  while (len > 0 && out[len - 1] == ' ') len--;
  out[len] = 0;
}

// Six numbers: year, month, day each after exactly one character behind the
// one before; hour after the blanks; minute and second each after exactly
// one character. The ranges are checked before any time arithmetic.
map_line_result map_parse_report(const char* line, int64_t cut_off, map_record* out) {
  const int32_t words = text_word_count(line);
  if (words < 5) return map_line_few_words;
  const char* p = line;
  int32_t year, month, day, hour, minute, second;
  if (!read_int(&p, &year) || !skip_one(&p) || !read_int(&p, &month) || !skip_one(&p) || !read_int(&p, &day) ||
      !read_int(&p, &hour) || !skip_one(&p) || !read_int(&p, &minute) || !skip_one(&p) || !read_int(&p, &second))
    return map_line_bad_time;
  if (year < map_year_first || year > map_year_last || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return map_line_bad_time;
  const int64_t time = map_seconds(year, month, day, hour, minute, second);
  if (time < cut_off) return map_line_too_old;

  map_record r{};
  if (map_parse_identity(&p, &r.identity, &r.is_address) != 0) return map_line_bad_identity;
  if (!read_fixed(&p, 5, &r.lat) || !read_fixed(&p, 5, &r.lon)) return map_line_bad_position;

  // A decimal point anywhere from the speed on makes it kilometres per hour
  // with up to 3 fraction digits (= metres per hour); else whole knots.
  r.speed = map_speed_none;
  if (words > 5) {
    if (strchr(p, '.') != nullptr) {
      if (!read_fixed(&p, 3, &r.speed)) return map_line_bad_speed;
    } else {
      int32_t knots;
      if (!read_int(&p, &knots)) return map_line_bad_speed;
      const int64_t metres = int64_t{knots} * map_knot;
      if (metres < -1 || metres > map_speed_max) return map_line_out_of_range;
      r.speed = static_cast<int32_t>(metres);
    }
  }
  r.course = map_speed_none;
  if (words > 6 && !read_int(&p, &r.course)) return map_line_bad_course;

  if (r.lat < -9000000 || r.lat > 9000000 || r.lon < -18000000 || r.lon > 18000000) return map_line_out_of_range;
  if (r.speed != map_speed_none && (r.speed < -1 || r.speed > map_speed_max)) return map_line_out_of_range;
  if (r.course != map_speed_none && (r.course < -1 || r.course > 359)) return map_line_out_of_range;

  r.year = year;
  r.month = month;
  r.day = day;
  r.hour = hour;
  r.minute = minute;
  r.second = second;
  r.time = time;
  r.index_oldest = 1;
  r.index_newest = 1;
  r.window_x = map_not_drawn;
  r.window_y = map_not_drawn;
  *out = r;
  return map_line_ok;
}

// Sorting (identity, position in the store) puts each track's records next
// to each other in log order; a run of k records then gets the indexes
// 1..k from the oldest and k..1 from the newest. O(n log n) whatever the
// number of identities.
int32_t map_number_records(map_record* records, int32_t n, uint64_t* keys) {
  for (int32_t i = 0; i < n; i++) keys[i] = (uint64_t{records[i].identity} << 32) | static_cast<uint32_t>(i);
  std::sort(keys, keys + n);
  int32_t identities = 0;
  for (int32_t a = 0; a < n;) {
    const uint64_t id = keys[a] >> 32;
    int32_t b = a;
    while (b < n && keys[b] >> 32 == id) b++;
    const int32_t k = b - a;
    for (int32_t j = 0; j < k; j++) {
      map_record* r = &records[static_cast<uint32_t>(keys[a + j])];
      r->index_oldest = j + 1;
      r->index_newest = k - j;
    }
    identities++;
    a = b;
  }
  return identities;
}

// Steps: a minute up to half an hour, 5 minutes up to an hour, 10 up to two
// hours, 15 up to six hours, an hour up to two days, a day up to four weeks,
// a week up to 52 weeks, then every record.
namespace {
struct history_band {
  int32_t from, to;  // minutes within the band (inclusive)
  int32_t step;
};
constexpr history_band history_bands[] = {
    {1, 30, 1},         {30, 60, 5},         {60, 120, 10},          {120, 360, 15},
    {360, 2880, 60},    {2880, 40320, 1440}, {40320, map_history_top, 10080},
};
}  // namespace

int32_t map_history_step_longer(int32_t h) {
  if (h < 1) return 1;
  if (h > map_history_top) return h;
  if (h == map_history_top) return map_history_top + 1;
  for (const history_band& b : history_bands)
    if (h >= b.from && h < b.to) return h + b.step;
  return h;
}

int32_t map_history_step_shorter(int32_t h) {
  if (h <= 1) return 1;
  if (h > map_history_top) return map_history_top;
  for (const history_band& b : history_bands)
    if (h > b.from && h <= b.to) return h - b.step;
  return h;
}

int64_t map_history_cut_off(int64_t now, int32_t minutes) {
  if (minutes < 1 || minutes > map_history_top) return INT64_MIN;
  return now - int64_t{minutes} * 60;
}

// ---------------------------------------------------------------------------
// The first viewer's store

void map_positions_init() {
  if (reader != nullptr) return;
  for (map_store& s : stores) {
    s.records = static_cast<map_record*>(mem_alloc(sizeof(map_record) * map_store_records));
    s.count.store(0);
    s.identities.store(0);
    s.oldest = INT64_MAX;
  }
  reader = static_cast<map_line_reader*>(mem_alloc(sizeof(map_line_reader)));
  sort_keys = static_cast<uint64_t*>(mem_alloc(sizeof(uint64_t) * map_store_records));
  line_buffer = static_cast<char*>(mem_alloc(map_line_max + 1));
  first_unicode = static_cast<char*>(mem_alloc(map_line_max + 1));
  map_view.store.store(&stores[0]);
  map_view.spare = &stores[1];
  map_view.log_stamp = map_file_stamp{};
}

int32_t map_reload_positions() {
  int32_t day, month, year, hour, minute, second;
  tim_local_time(&day, &month, &year, &hour, &minute, &second);
  return map_reload_positions_at(map_seconds(year, month, day, hour, minute, second));
}

int32_t map_reload_positions_at(int64_t now) {
  if (!map_view.reading.load()) return 0;
  map_file_stamp stamp;
  if (map_file_look(map_view.log_path, &stamp) != 0) return 0;
  const int64_t cut_off = map_history_cut_off(now, map_view.history_minutes.load());
  map_view.cut_off = cut_off;
  map_store* shown = map_view.store.load();
  if (shown->oldest >= cut_off && !map_view.force_reload.load() && map_file_same(&map_view.log_stamp, &stamp))
    return 0;

  fs_handle h = fs_null;
  if (fs_open(map_view.log_path, map_open_read, &h) != 0) return 0;
  map_view.force_reload.store(0);

  // The store is filled as a ring: once full, each new report takes the
  // place of the oldest, so a log longer than the store shows its newest.
  map_store* s = map_view.spare;
  map_record* records = s->records;
  map_line_start(reader, h);
  int64_t accepted = 0;
  int32_t spaces = 0, spaced_lines = 0;
  for (map_line_got k; (k = map_line_next(reader, line_buffer)) != map_got_none;) {
    if (k == map_got_too_long) continue;
    for (const unsigned char* q = reinterpret_cast<unsigned char*>(line_buffer); *q != 0; q++) {
      if (*q < 0x80) continue;
      if (spaced_lines == 0) strcpy(first_unicode, line_buffer);
      const int32_t n = text_spaces_to_ascii(line_buffer);
      if (n > 0) {
        spaces += n;
        spaced_lines++;
      }
      break;
    }
    if (map_parse_report(line_buffer, cut_off, &records[accepted % map_store_records]) == map_line_ok) accepted++;
  }
  fs_close(h);

  int32_t count = static_cast<int32_t>(accepted < map_store_records ? accepted : map_store_records);
  if (accepted > map_store_records) {
    const int32_t k = static_cast<int32_t>(accepted % map_store_records);
    reverse_records(records, 0, k);
    reverse_records(records, k, map_store_records);
    reverse_records(records, 0, map_store_records);
  }
  // Read to its end first: the program that writes the log starts a new one.
  if (accepted >= map_store_delete_at) fs_delete(map_view.log_path);
  map_view.log_stamp = stamp;

  int64_t oldest = INT64_MAX;
  for (int32_t i = 0; i < count; i++) oldest = std::min(oldest, records[i].time);
  s->oldest = oldest;
  const int32_t identities = map_number_records(records, count, sort_keys);
  s->count.store(count);
  s->identities.store(identities);

  thr_lock(&map_view.tile_lock);
  map_view.spare = map_view.store.exchange(s);
  thr_unlock(&map_view.tile_lock);

  if (spaced_lines > 0) {
    text_make_visible(first_unicode, map_line_max + 1);
    txt_print(TX("Position log: %i Unicode spaces replaced in %i lines, the first: %s\n"), spaces, spaced_lines,
              first_unicode);
  }
  txt_print(TX("Position log: %i reports of %i stations\n"), count, identities);
  map_count_selected();
  map_fit_view();
  map_view.status_dirty.store(1);
  return 1;
}

bool map_record_shown(const map_record* r) {
  return (map_view.show_all.load(std::memory_order_relaxed) ||
          r->identity == map_view.selected.load(std::memory_order_relaxed)) &&
         r->index_newest <= map_view.max_index.load(std::memory_order_relaxed);
}

void map_positions_fit_bounds(map_geo_bounds* b) {
  const map_store* s = map_view.store.load();
  for (int32_t i = 0, n = s->count.load(); i < n; i++) {
    const map_record* r = &s->records[i];
    if (map_record_shown(r)) map_bounds_add(b, r->lat, r->lon);
  }
}

void map_select_next_identity() {
  const map_store* s = map_view.store.load();
  const uint32_t sel = map_view.selected.load();
  const map_record* best = nullptr;
  for (int32_t i = 0, n = s->count.load(); i < n; i++) {
    const map_record* r = &s->records[i];
    if (r->identity > sel && (best == nullptr || r->identity < best->identity)) best = r;
  }
  if (best != nullptr) {
    map_view.selected.store(best->identity);
    map_view.selected_is_address.store(best->is_address);
  }
  map_count_selected();
}

void map_select_prev_identity() {
  const uint32_t sel = map_view.selected.load();
  if (sel == 0) {
    map_select_next_identity();
    return;
  }
  const map_store* s = map_view.store.load();
  const map_record* best = nullptr;
  for (int32_t i = 0, n = s->count.load(); i < n; i++) {
    const map_record* r = &s->records[i];
    if (r->identity < sel && r->identity > 0 && (best == nullptr || r->identity > best->identity)) best = r;
  }
  if (best != nullptr) {
    map_view.selected.store(best->identity);
    map_view.selected_is_address.store(best->is_address);
  }
  map_count_selected();
}

void map_count_selected() {
  const uint32_t sel = map_view.selected.load();
  int32_t n = 0;
  if (sel != 0) {
    const map_store* s = map_view.store.load();
    for (int32_t i = 0, count = s->count.load(); i < count; i++) n += s->records[i].identity == sel;
  }
  map_view.selected_count.store(n);
}

void map_history_longer() {
  map_view.history_minutes.store(map_history_step_longer(map_view.history_minutes.load()));
  map_view.force_reload.store(1);
}

void map_history_shorter() {
  map_view.history_minutes.store(map_history_step_shorter(map_view.history_minutes.load()));
  map_view.force_reload.store(1);
}

bool map_build_log_path(const char* dir, char* out) {
  return map_file_path(dir, txt_decipher(log_file_name()), out, map_text_max);
}
