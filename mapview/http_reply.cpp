// Reader of a tile server's reply head (see http_reply.h for the accepted
// form). Every index is checked against len before it is read; numbers
// saturate at map_http_number_max, so no input overflows them.
#include "mapview/http_reply.h"

#include <cstring>

#include "runtime/stored_text.h"

namespace {

constexpr uint32_t status_prefix_len = 5;  // "HTTP/"
constexpr uint32_t status_line_min = 12;   // "HTTP/1.1 200"

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_space(uint8_t c) { return c == ' ' || c == '\t'; }
uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// Characters of a field name (a token).
bool is_token(uint8_t c) {
  if (c >= '0' && c <= '9') return true;
  if (lower(c) >= 'a' && lower(c) <= 'z') return true;
  return c != 0 && std::strchr(txt_decipher(TX("!#$%&'*+-.^_`|~")), c) != nullptr;
}

struct span {
  const uint8_t* p;
  uint32_t n;
};

bool name_is(span name, const char* want) {
  uint32_t i = 0;
  for (; want[i] != 0; i++) {
    if (i >= name.n || lower(name.p[i]) != static_cast<uint8_t>(want[i])) return false;
  }
  return i == name.n;
}

// Digits alone, saturating; -1 when empty or anything else is there.
int64_t read_number(span v) {
  if (v.n == 0) return -1;
  int64_t x = 0;
  for (uint32_t i = 0; i < v.n; i++) {
    if (!is_digit(v.p[i])) return -1;
    x = x * 10 + (v.p[i] - '0');
    if (x > map_http_number_max) x = map_http_number_max;
  }
  return x;
}

int32_t two_digits(const char* p) {
  if (!is_digit(static_cast<uint8_t>(p[0])) || !is_digit(static_cast<uint8_t>(p[1]))) return -1;
  return (p[0] - '0') * 10 + (p[1] - '0');
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar: the
// year is counted from March, so the leap day ends it, and the eras of 400
// years repeat exactly.
int64_t days_from_civil(int64_t y, int32_t m, int32_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The value of a header line: after the colon, without the spaces around it.
span trim(span v) {
  while (v.n > 0 && is_space(v.p[0])) {
    v.p++;
    v.n--;
  }
  while (v.n > 0 && is_space(v.p[v.n - 1])) v.n--;
  return v;
}

// The first bytes can already tell that no reply head follows: a server
// speaking something else is refused at once rather than at the deadline.
bool prefix_possible(const uint8_t* data, uint32_t len) {
  const char* prefix = txt_decipher(TX("HTTP/"));
  for (uint32_t i = 0; i < len && i < status_prefix_len; i++) {
    if (data[i] != static_cast<uint8_t>(prefix[i])) return false;
  }
  return true;
}

// The status line "HTTP/d.d NNN[ reason]": the status, or -1.
int32_t read_status(span line) {
  if (line.n < status_line_min || !prefix_possible(line.p, status_prefix_len)) return -1;
  const uint8_t* p = line.p + status_prefix_len;
  if (!is_digit(p[0]) || p[1] != '.' || !is_digit(p[2]) || p[3] != ' ') return -1;
  if (!is_digit(p[4]) || !is_digit(p[5]) || !is_digit(p[6])) return -1;
  if (line.n > status_line_min && p[7] != ' ') return -1;
  const int32_t status = (p[4] - '0') * 100 + (p[5] - '0') * 10 + (p[6] - '0');
  return status >= 100 ? status : -1;
}

// One header line; false when it is malformed.
bool read_field(span line, map_http_reply* out) {
  uint32_t colon = 0;
  while (colon < line.n && is_token(line.p[colon])) colon++;
  if (colon == 0 || colon >= line.n || line.p[colon] != ':') return false;
  const span name{line.p, colon};
  const span value = trim(span{line.p + colon + 1, line.n - colon - 1});
  if (name_is(name, txt_decipher(TX("content-length")))) {
    const int64_t n = read_number(value);
    if (n < 0) return false;
    if (out->content_length >= 0 && out->content_length != n) return false;
    out->content_length = n;
  } else if (name_is(name, txt_decipher(TX("transfer-encoding")))) {
    out->transfer_coded = 1;
  } else if (name_is(name, txt_decipher(TX("retry-after")))) {
    const int64_t n = read_number(value);
    if (n >= 0) {
      out->retry_after = n;
    } else {
      out->retry_at = map_http_parse_date(reinterpret_cast<const char*>(value.p), value.n);
    }
  } else if (name_is(name, txt_decipher(TX("date")))) {
    out->date = map_http_parse_date(reinterpret_cast<const char*>(value.p), value.n);
  }
  return true;
}

}  // namespace

int64_t map_http_parse_date(const char* t, uint32_t n) {
  const char* months = txt_decipher(TX("JanFebMarAprMayJunJulAugSepOctNovDec"));
  const char* days = txt_decipher(TX("MonTueWedThuFriSatSun"));
  if (n != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t[25] != ' ' || t[26] != 'G' || t[27] != 'M' || t[28] != 'T')
    return -1;
  bool day_name = false;
  for (int32_t i = 0; i < 7; i++) {
    if (t[0] == days[3 * i] && t[1] == days[3 * i + 1] && t[2] == days[3 * i + 2]) day_name = true;
  }
  int32_t month = 0;
  for (int32_t i = 0; i < 12; i++) {
    if (t[8] == months[3 * i] && t[9] == months[3 * i + 1] && t[10] == months[3 * i + 2]) month = i + 1;
  }
  const int32_t day = two_digits(t + 5);
  const int32_t century = two_digits(t + 12);
  const int32_t year_low = two_digits(t + 14);
  const int32_t hour = two_digits(t + 17);
  const int32_t minute = two_digits(t + 20);
  const int32_t second = two_digits(t + 23);
  if (!day_name || month == 0 || day < 1 || day > 31 || century < 0 || year_low < 0 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60)
    return -1;
  const int64_t days_since = days_from_civil(century * 100 + year_low, month, day);
  return days_since * 86400 + hour * 3600 + minute * 60 + second;
}

int32_t map_http_parse_reply(const uint8_t* data, uint32_t len, uint32_t room, map_http_reply* out) {
  *out = map_http_reply{0, 0, -1, 0, -1, -1, -1};
  if (!prefix_possible(data, len)) return map_http_malformed;
  uint32_t at = 0;
  bool first = true;
  for (;;) {
    uint32_t end = at;
    while (end < len && data[end] != '\n') end++;
    if (end >= len) return len >= room ? map_http_too_long : map_http_incomplete;
    span line{data + at, end - at};
    if (line.n > 0 && line.p[line.n - 1] == '\r') line.n--;
    for (uint32_t i = 0; i < line.n; i++) {
      if (line.p[i] == '\r' || line.p[i] == 0) return map_http_malformed;
    }
    at = end + 1;
    if (first) {
      out->status = read_status(line);
      if (out->status < 0) return map_http_malformed;
      first = false;
      continue;
    }
    if (line.n == 0) break;
    if (is_space(line.p[0]) || !read_field(line, out)) return map_http_malformed;
  }
  out->head_len = at;
  if (at > room || (out->content_length >= 0 && out->content_length > int64_t{room} - at)) return map_http_too_long;
  return map_http_complete;
}
