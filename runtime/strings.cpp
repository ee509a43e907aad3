// String and number utilities over zero-terminated 8-bit texts in caller
// buffers. Text arguments may be stored texts (deciphered in place first) or a
// value below 256 standing for that one character. Destination sizes are the
// caller's business.
#include <cstring>

#include "runtime/text.h"
#include "runtime/txt.h"

namespace {

// Class bits of one byte; the table below is built from this at compile time.
constexpr uint8_t class_of(unsigned c) {
  uint8_t k = 0;
  if (c >= 'A' && c <= 'Z') k |= text_upper_bit;
  if (c >= 'a' && c <= 'z') k |= text_lower_bit;
  if (c >= '0' && c <= '9') k |= text_digit_bit;
  if ((c >= 9 && c <= 13) || c == 32) k |= text_space_bit;
  if ((c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126)) {
    k |= text_punct_bit;
  }
  if (c <= 31 || c == 127) k |= text_control_bit;
  if (c == 32) k |= text_blank_bit;
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) k |= text_hex_bit;
  return k;
}

}  // namespace

#define TEXT_CLASS_ROW(r)                                                                                  \
  class_of(r * 16 + 0), class_of(r * 16 + 1), class_of(r * 16 + 2), class_of(r * 16 + 3),                  \
      class_of(r * 16 + 4), class_of(r * 16 + 5), class_of(r * 16 + 6), class_of(r * 16 + 7),              \
      class_of(r * 16 + 8), class_of(r * 16 + 9), class_of(r * 16 + 10), class_of(r * 16 + 11),            \
      class_of(r * 16 + 12), class_of(r * 16 + 13), class_of(r * 16 + 14), class_of(r * 16 + 15)

const uint8_t text_class[256] = {
    TEXT_CLASS_ROW(0),  TEXT_CLASS_ROW(1),  TEXT_CLASS_ROW(2),  TEXT_CLASS_ROW(3),
    TEXT_CLASS_ROW(4),  TEXT_CLASS_ROW(5),  TEXT_CLASS_ROW(6),  TEXT_CLASS_ROW(7),
    TEXT_CLASS_ROW(8),  TEXT_CLASS_ROW(9),  TEXT_CLASS_ROW(10), TEXT_CLASS_ROW(11),
    TEXT_CLASS_ROW(12), TEXT_CLASS_ROW(13), TEXT_CLASS_ROW(14), TEXT_CLASS_ROW(15),
};
#undef TEXT_CLASS_ROW

namespace {

inline unsigned char uc(char c) { return static_cast<unsigned char>(c); }
inline bool is_space(char c) { return (text_class[uc(c)] & text_space_bit) != 0; }
inline bool is_digit(char c) { return (text_class[uc(c)] & text_digit_bit) != 0; }
inline char lower(char c) { return (text_class[uc(c)] & text_upper_bit) ? static_cast<char>(c + 32) : c; }

// A text argument made plain: a value below 256 becomes a one-character text
// in one[] (the character 0, which is also the null pointer, an empty one);
// anything else is deciphered in place.
inline const char* arg_text(const char* t, char one[2]) {
  if (txt_is_char(t)) {
    one[0] = static_cast<char>(reinterpret_cast<uintptr_t>(t));
    one[1] = 0;
    return one;
  }
  return t;
}

// A text the routine works on in place or returns pointers into: a character
// value has no storage to point into, so it reads as an empty text (null).
inline char* own_text(const char* t) {
  if (txt_is_char(t)) return nullptr;
  return const_cast<char*>(t);
}

// Word stepping inside a text that is plain already (no deciphering of
// positions in its middle).
const char* skip_space_raw(const char* p) {
  while (is_space(*p)) p++;
  return *p != 0 ? p : nullptr;
}

const char* word_end_of(const char* w, bool quoting) {
  if (*w == 0) return w;
  if (quoting && *w == '"') {
    const char* q = strchr(w + 1, '"');
    return q != nullptr ? q : w + strlen(w) - 1;
  }
  while (w[1] != 0 && !is_space(w[1])) w++;
  return w;
}

// The n-th word (1 = first), or null if there are fewer.
const char* nth_word(const char* t, int32_t n, bool quoting) {
  if (n < 1) return nullptr;
  const char* p = skip_space_raw(t);
  for (int32_t i = 1; p != nullptr; i++) {
    if (i == n) return p;
    p = skip_space_raw(word_end_of(p, quoting) + 1);
  }
  return nullptr;
}

int32_t count_words(const char* t, bool quoting) {
  int32_t count = 0;
  for (const char* p = skip_space_raw(t); p != nullptr; p = skip_space_raw(word_end_of(p, quoting) + 1)) {
    count++;
  }
  return count;
}

int32_t copy_word(const char* t, int32_t n, char* out, bool quoting) {
  const char* text = own_text(t);
  const char* w = text != nullptr ? nth_word(text, n, quoting) : nullptr;
  if (w == nullptr) {
    out[0] = 0;
    return 1;
  }
  const char* e = word_end_of(w, quoting) + 1;
  if (quoting && *w == '"') {
    w++;
    if (e > w && e[-1] == '"') e--;
  }
  size_t len = static_cast<size_t>(e - w);
  memmove(out, w, len);
  out[len] = 0;
  return 0;
}

}  // namespace

int32_t text_len(txt_in t) {
  char one[2];
  return static_cast<int32_t>(strlen(arg_text(t, one)));
}

char* text_copy(char* dst, txt_in t) {
  char one[2];
  const char* s = arg_text(t, one);
  memmove(dst, s, strlen(s) + 1);
  return dst;
}

char* text_copy_raw(char* dst, txt_in src) {
  memmove(dst, src, strlen(src) + 1);
  return dst;
}

char* text_copy_n(char* dst, txt_in t, int32_t n) {
  char one[2];
  const char* s = arg_text(t, one);
  size_t len = n > 0 ? strnlen(s, static_cast<size_t>(n)) : 0;
  memmove(dst, s, len);
  dst[len] = 0;
  return dst;
}

char* text_append(char* dst, txt_in t) {
  char one[2];
  const char* s = arg_text(t, one);
  memmove(dst + strlen(dst), s, strlen(s) + 1);
  return dst;
}

char* text_insert(char* pos, txt_in t) {
  char one[2];
  const char* s = arg_text(t, one);
  size_t len = strlen(s);
  memmove(pos + len, pos, strlen(pos) + 1);
  memcpy(pos, s, len);
  return pos;
}

int32_t text_compare(txt_in a, txt_in b) {
  char one_a[2];
  char one_b[2];
  int r = strcmp(arg_text(a, one_a), arg_text(b, one_b));  // compares as unsigned bytes
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int32_t text_compare_n(txt_in a, txt_in b, int32_t n) {
  if (n <= 0) return 0;
  char one_a[2];
  char one_b[2];
  int r = strncmp(arg_text(a, one_a), arg_text(b, one_b), static_cast<size_t>(n));
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int32_t text_compare_nocase(txt_in a, txt_in b) {
  char one_a[2];
  char one_b[2];
  const char* p = arg_text(a, one_a);
  const char* q = arg_text(b, one_b);
  for (;; p++, q++) {
    int32_t d = static_cast<int32_t>(uc(lower(*p))) - static_cast<int32_t>(uc(lower(*q)));
    if (d != 0 || *p == 0) return d;
  }
}

char* text_find(txt_in t, txt_in sub) {
  char* s = own_text(t);
  if (s == nullptr) return nullptr;
  char one[2];
  const char* what = arg_text(sub, one);
  if (*what == 0) return nullptr;
  return strstr(s, what);
}

int32_t text_replace_all(char* t, txt_in find, txt_in repl) {
  char* s = own_text(t);
  if (s == nullptr) return 0;
  char one_f[2];
  char one_r[2];
  const char* f = arg_text(find, one_f);
  const char* r = arg_text(repl, one_r);
  size_t flen = strlen(f);
  size_t rlen = strlen(r);
  if (flen == 0) return 0;
  int32_t count = 0;
  for (char* p = strstr(s, f); p != nullptr; p = strstr(p, f)) {
    memmove(p + rlen, p + flen, strlen(p + flen) + 1);
    memcpy(p, r, rlen);
    p += rlen;  // the search goes on after the inserted replacement
    count++;
  }
  return count;
}

char* text_upper(char* t) {
  char* s = own_text(t);
  if (s == nullptr) return t;
  for (char* p = s; *p != 0; p++) {
    if (text_class[uc(*p)] & text_lower_bit) *p = static_cast<char>(*p - 32);
  }
  return s;
}

int32_t text_trim_right(char* t) {
  char* s = own_text(t);
  if (s == nullptr) return 0;
  size_t len = strlen(s);
  size_t n = len;
  while (n > 0 && is_space(s[n - 1])) n--;
  s[n] = 0;
  return static_cast<int32_t>(len);
}

char* text_trim_left(char* t) {
  char* s = own_text(t);
  if (s == nullptr) return t;
  char* p = s;
  while (is_space(*p)) p++;
  if (p != s) memmove(s, p, strlen(p) + 1);
  return s;
}

char* text_skip_space(txt_in t) {
  char* p = own_text(t);
  if (p == nullptr) return nullptr;
  while (is_space(*p)) p++;
  return *p != 0 ? p : nullptr;
}

char* text_skip_blank(txt_in t) {
  char* p = own_text(t);
  if (p == nullptr) return const_cast<char*>(t.p);
  while (is_space(*p)) p++;
  return p;
}

char* text_word_end(txt_in word) { return const_cast<char*>(word_end_of(word, true)); }

int32_t text_word_count(txt_in t) {
  const char* s = own_text(t);
  return s != nullptr ? count_words(s, true) : 0;
}

int32_t text_word_copy(txt_in t, int32_t n, char* out) { return copy_word(t, n, out, true); }

int32_t text_token_count(txt_in t) {
  const char* s = own_text(t);
  return s != nullptr ? count_words(s, false) : 0;
}

char* text_token_nth(txt_in t, int32_t n) {
  const char* s = own_text(t);
  return s != nullptr ? const_cast<char*>(nth_word(s, n, false)) : nullptr;
}

int32_t text_token_copy(txt_in t, int32_t n, char* out) { return copy_word(t, n, out, false); }

// The value is written only when the result is 0; the end output, when
// asked for, is always set: after the digits, or at the start when no
// number was found.
int32_t text_parse_int(txt_in t, const char** end, int32_t* value) {
  const char* p = own_text(t);
  if (p == nullptr) {
    if (end != nullptr) *end = t;
    return 2;
  }
  const char* start = p;
  while (is_space(*p)) p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;
  if (!is_digit(*p)) {
    if (end != nullptr) *end = start;
    return 2;
  }
  // Accumulated on the negative side, where the range reaches -2147483648.
  int32_t acc = 0;
  int32_t result = 0;
  for (; is_digit(*p); p++) {
    int32_t d = *p - '0';
    if (result != 0) continue;  // overflowed: only step over the remaining digits
    if (acc < (INT32_MIN + d) / 10) {
      result = 1;
    } else {
      acc = acc * 10 - d;
    }
  }
  if (result == 0 && !negative && acc == INT32_MIN) result = 1;
  if (end != nullptr) *end = p;
  if (result == 0) *value = negative ? acc : -acc;
  return result;
}

int32_t text_parse_fixed(txt_in t, const char** end, int32_t decimals, int32_t* value) {
  const char* p = own_text(t);
  if (p == nullptr) {
    if (end != nullptr) *end = t;
    return 1;
  }
  if (decimals < 0) decimals = 0;
  while (is_space(*p)) p++;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') p++;

  constexpr int64_t limit = INT32_MAX;
  int64_t mag = 0;
  bool any_digit = false;
  bool overflow = false;
  bool in_fraction = false;
  int32_t fraction_digits = 0;
  bool round_up = false;
  bool rounding_seen = false;
  for (;; p++) {
    if (*p == '.') {
      if (in_fraction) {
        if (end != nullptr) *end = p;
        return 2;
      }
      in_fraction = true;
      continue;
    }
    if (!is_digit(*p)) break;
    any_digit = true;
    int32_t d = *p - '0';
    if (in_fraction && fraction_digits >= decimals) {
      if (!rounding_seen) round_up = d >= 5;  // the first dropped digit decides
      rounding_seen = true;
      continue;
    }
    if (in_fraction) fraction_digits++;
    if (!overflow) {
      mag = mag * 10 + d;
      overflow = mag > limit;
    }
  }
  if (end != nullptr) *end = p;
  for (; fraction_digits < decimals && !overflow; fraction_digits++) {
    mag *= 10;
    overflow = mag > limit;
  }
  if (!overflow && round_up) {
    mag++;
    overflow = mag > limit;
  }
  if (!any_digit || overflow) return 1;
  *value = static_cast<int32_t>(negative ? -mag : mag);
  return 0;
}

int32_t text_parse_hex(txt_in t, const char** end, uint64_t* value) {
  const char* p = own_text(t);
  if (p == nullptr) {
    if (end != nullptr) *end = t;
    return 2;
  }
  const char* start = p;
  while (is_space(*p)) p++;
  uint64_t acc = 0;
  int32_t result = 2;
  for (; text_class[uc(*p)] & text_hex_bit; p++) {
    if (result == 1) continue;
    unsigned c = uc(*p);
    unsigned d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    if (acc >> 60 != 0) {
      result = 1;
    } else {
      acc = (acc << 4) | d;
      result = 0;
    }
  }
  if (end != nullptr) *end = result == 2 ? start : p;
  if (result == 0) *value = acc;
  return result;
}

// Replaces each UTF-8 encoded space character by one plain space. Texts of
// plain ASCII are left alone without a second look.
int32_t text_spaces_to_ascii(char* t) {
  char* s = own_text(t);
  if (s == nullptr) return 0;
  const unsigned char* q = reinterpret_cast<const unsigned char*>(s);
  while (*q != 0 && *q < 128) q++;
  if (*q == 0) return 0;

  int32_t count = 0;
  unsigned char* r = reinterpret_cast<unsigned char*>(s);
  unsigned char* w = r;
  while (*r != 0) {
    size_t seq = 0;
    if (r[0] == 0xC2 && r[1] == 0xA0) {
      seq = 2;
    } else if (r[0] == 0xE1 && ((r[1] == 0x9A && r[2] == 0x80) || (r[1] == 0xA0 && r[2] == 0x8E))) {
      seq = 3;
    } else if (r[0] == 0xE2 && r[1] == 0x80 &&
               ((r[2] >= 0x80 && r[2] <= 0x8B) || r[2] == 0xA8 || r[2] == 0xA9 || r[2] == 0xAF)) {
      seq = 3;
    } else if (r[0] == 0xE2 && r[1] == 0x81 && r[2] == 0x9F) {
      seq = 3;
    } else if (r[0] == 0xE3 && r[1] == 0x80 && r[2] == 0x80) {
      seq = 3;
    }
    if (seq != 0) {
      *w++ = ' ';
      r += seq;
      count++;
    } else {
      *w++ = *r++;
    }
  }
  *w = 0;
  return count;
}

int32_t text_make_visible(char* t, int32_t size) {
  // Rewritten from the end so each character moves once; a text that would
  // outgrow its buffer loses its tail, never its terminator.
  int32_t n = text_len(t), extra = 0;
  for (int32_t i = 0; i < n; i++) {
    const uint8_t c = static_cast<uint8_t>(t[i]);
    if ((c < 32 && c != '\n' && c != '\t') || c == 127) extra++;
  }
  if (extra == 0) return n;
  int32_t out = n + extra;
  if (out > size - 1) out = size - 1;
  t[out] = 0;
  int32_t w = n + extra;  // where the character would go without the limit
  for (int32_t i = n - 1; i >= 0; i--) {
    const uint8_t c = static_cast<uint8_t>(t[i]);
    if ((c < 32 && c != '\n' && c != '\t') || c == 127) {
      w -= 2;
      if (w + 1 < out) t[w + 1] = static_cast<char>(c == 127 ? '?' : c + 64);
      if (w < out) t[w] = '^';
    } else {
      w -= 1;
      if (w < out) t[w] = static_cast<char>(c);
    }
  }
  return out;
}
