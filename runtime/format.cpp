// Formatted text output: the formatting engine and the writers on top of it.
//
// The engine is tuned for console tables of measurements: scaled integers
// printed as fixed point, thousands separators, zero shown as a dash or a
// blank, plural suffixes, column stops and appending to a text already in the
// buffer. All working storage is on the caller's stack, so any thread may
// format and print at any time.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "runtime/con.h"
#include "runtime/fs.h"
#include "runtime/stored_text.h"
#include "runtime/txt.h"

namespace {

constexpr int32_t max_padding = 2048;        // padding characters one conversion may insert
constexpr int32_t max_width = 2048;          // largest width a '*' argument may give
constexpr uint32_t write_chunk = 16384;      // input bytes converted and written at a time
constexpr int32_t print_buffer_size = 20480;  // txt_print / txt_fprint
constexpr int32_t debug_buffer_size = 2048;   // txt_debug_print

// Where the engine writes. size is the room of the buffer including its
// terminating zero; the unchecked engine uses the largest value.
struct fmt_sink {
  char* base;
  size_t size;
  size_t n;  // characters in the buffer, counted from base
};

inline void sink_put(fmt_sink& o, char c) {
  if (o.n + 1 < o.size) o.base[o.n++] = c;
}

inline void sink_repeat(fmt_sink& o, char c, int32_t count) {
  for (int32_t i = 0; i < count; i++) sink_put(o, c);
}

inline void sink_text(fmt_sink& o, const char* s, size_t len) {
  size_t room = o.size - 1 - o.n;
  if (len > room) len = room;
  memcpy(o.base + o.n, s, len);
  o.n += len;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits of v in the given base (10, 16 or 2), most significant first, no
// terminator; returns the count. out needs 64 bytes.
int32_t u64_digits(uint64_t v, uint32_t base, char* out) {
  const char* hex = txt_decipher(TX("0123456789ABCDEF"));
  char rev[64];
  int32_t n = 0;
  do {
    rev[n++] = hex[v % base];
    v /= base;
  } while (v != 0);
  for (int32_t i = 0; i < n; i++) out[i] = rev[n - 1 - i];
  return n;
}

// Flags and sizes of one conversion.
struct fmt_spec {
  bool zero_pad;
  bool wide;          // '~': the whole 64-bit slot
  bool group_large;   // ','
  bool group_always;  // ';'
  bool plus;
  bool dash_zero;     // '-'
  bool blank_zero;    // ' '
  bool left_justify;  // upper-case conversion
  int32_t width;
  int32_t precision;
};

// State of one engine call that conversions share.
struct fmt_call {
  const txt_arg* args;
  int32_t nargs;
  int32_t next_arg;
  bool last_suppressed;  // the last numeric conversion printed a suppressed zero
  bool last_one;         // the last number printed was exactly "1"
};

// Missing arguments read as 0, so a format asking for more than it was given
// prints zeros instead of reading past the argument array.
uint64_t take_arg(fmt_call& c) {
  uint64_t v = c.next_arg < c.nargs ? c.args[c.next_arg].v : 0;
  c.next_arg++;
  return v;
}

void pad_before(fmt_sink& o, const fmt_spec& f, int32_t len) {
  if (f.left_justify || f.width <= len) return;
  int32_t pad = f.width - len;
  sink_repeat(o, f.zero_pad ? '0' : ' ', pad > max_padding ? max_padding : pad);
}

void pad_after(fmt_sink& o, const fmt_spec& f, int32_t len) {
  if (!f.left_justify || f.width <= len) return;
  int32_t pad = f.width - len;
  sink_repeat(o, f.zero_pad ? '0' : ' ', pad > max_padding ? max_padding : pad);
}

void put_justified(fmt_sink& o, const fmt_spec& f, const char* s, int32_t len) {
  pad_before(o, f, len);
  sink_text(o, s, static_cast<size_t>(len));
  pad_after(o, f, len);
}

// A numeric conversion: digits of the magnitude plus a sign, then the
// suppressed-zero, plural, plus-sign, fixed-point and grouping rules, then
// padding. The text is written piece by piece (sign, integer part with
// separators, point, fraction) so no buffer is needed for long precisions.
void put_number(fmt_sink& o, fmt_call& c, fmt_spec f, bool negative, uint64_t magnitude, uint32_t base) {
  char digits[64];
  int32_t nd = u64_digits(magnitude, base, digits);
  bool is_zero = nd == 1 && digits[0] == '0';

  if ((f.dash_zero || f.blank_zero) && is_zero) {
    char z = f.dash_zero ? '-' : ' ';
    f.zero_pad = false;
    c.last_suppressed = true;
    put_justified(o, f, &z, 1);
    return;
  }
  c.last_suppressed = false;
  c.last_one = !negative && nd == 1 && digits[0] == '1';

  char sign = 0;
  if (negative) {
    sign = '-';
  } else if (f.plus && !is_zero) {
    sign = '+';
  }

  int32_t p = f.precision;
  // Integer part: the leading digits, or a single 0 when the precision
  // swallows them all (zeros are prepended until there are more than p).
  int32_t int_digits = p > 0 ? (nd > p ? nd - p : 1) : nd;
  int32_t lead_zero_frac = p > 0 && nd < p ? p - nd : 0;  // zeros opening the fraction
  int32_t before_point = int_digits + (sign ? 1 : 0);
  int32_t total_chars = before_point + (p > 0 ? 1 + p : 0);

  bool group;
  if (f.group_always) {
    group = true;
  } else if (f.group_large) {
    // A signed whole number of sign and four digits keeps its compact form.
    group = before_point > 4 && !(p == 0 && sign && total_chars == 5);
  } else {
    group = false;
  }
  int32_t commas = group ? (int_digits - 1) / 3 : 0;
  int32_t len = total_chars + commas;

  pad_before(o, f, len);
  if (sign) sink_put(o, sign);
  const char* d = digits;
  if (p > 0 && nd <= p) {
    sink_put(o, '0');
  } else {
    for (int32_t i = 0; i < int_digits; i++) {
      if (group && i > 0 && (int_digits - i) % 3 == 0) sink_put(o, ',');
      sink_put(o, d[i]);
    }
    d += int_digits;
  }
  if (p > 0) {
    sink_put(o, '.');
    sink_repeat(o, '0', lead_zero_frac);
    sink_text(o, d, static_cast<size_t>(p - lead_zero_frac));
  }
  pad_after(o, f, len);
}

// '%p': plural suffix chosen by the width and by whether the last number
// printed was "1". The stored suffix is the plural counterpart of "y".
void put_plural(fmt_sink& o, const fmt_call& c, int32_t width) {
  const char* suffix = txt_decipher(TX("ies"));
  switch (width) {
    case 0:
    case 1:
    case 2:
      if (!c.last_one) sink_text(o, suffix + 3 - width, static_cast<size_t>(width));
      break;
    case 3:
      if (c.last_one) {
        sink_put(o, 'y');
      } else {
        sink_text(o, suffix, 3);
      }
      break;
    case 4:
      if (c.last_one) sink_text(o, txt_decipher(TX("es")), 2);
      break;
    case 5:
      if (c.last_one) sink_put(o, 's');
      break;
    default:
      break;
  }
}

// Parses a decimal width; saturates far above the supported range so an
// over-long number cannot overflow.
int32_t parse_number(const char*& p) {
  int32_t v = 0;
  while (is_digit(*p)) {
    if (v < 1000000) v = v * 10 + (*p - '0');
    p++;
  }
  return v;
}

int32_t run_engine(fmt_sink& o, const char* fmt, const txt_arg* args, int32_t nargs) {
  char one[2];
  if (txt_is_char(fmt) && fmt != nullptr) {
    one[0] = static_cast<char>(reinterpret_cast<uintptr_t>(fmt));
    one[1] = 0;
    fmt = one;
  }
  const char* p = fmt;
  fmt_call c{args, nargs, 0, false, false};

  for (;;) {
    const char* run = p;
    while (*p != 0 && *p != '%') p++;
    sink_text(o, run, static_cast<size_t>(p - run));
    if (*p == 0) break;
    p++;  // past '%'

    char ch = *p;
    if (ch == '%') {
      sink_put(o, c.last_suppressed ? ' ' : '%');
      p++;
      continue;
    }
    if (ch == '>') {
      while (o.n + 1 < o.size && o.base[o.n] != 0) o.n++;
      p++;
      continue;
    }
    if (ch == 'W' || ch == 'w') {
      while (o.n > 0 && (o.base[o.n - 1] == ' ' || o.base[o.n - 1] == '\t')) o.n--;
      p++;
      continue;
    }

    fmt_spec f{};
    bool has_point = false;
    int32_t set_aside = 0;
    for (;;) {
      ch = *p;
      if (is_digit(ch)) {
        f.zero_pad = ch == '0';
        f.width = parse_number(p);
        continue;
      }
      if (ch == '*') {
        int32_t w = static_cast<int32_t>(static_cast<uint32_t>(take_arg(c)));
        if (w < 0 || w > max_width) {
          char msg[96];
          const txt_arg bad[1] = {txt_pack(w)};
          int32_t len = txt_vformat_n(msg, sizeof msg, TX("<bad width %i>"), bad, 1);
          sink_text(o, msg, static_cast<size_t>(len));
          w = 0;
        }
        f.width = w;
      } else if (ch == '~') {
        f.wide = true;
      } else if (ch == ',') {
        f.group_large = true;
      } else if (ch == ';') {
        f.group_always = true;
      } else if (ch == '+') {
        f.plus = true;
      } else if (ch == '.') {
        has_point = true;
        set_aside = f.width > 0 ? f.width : 1;
        f.width = 0;
      } else if (ch == '-') {
        f.dash_zero = true;
      } else if (ch == ' ') {
        f.blank_zero = true;
      } else {
        break;
      }
      p++;
    }
    if (has_point) {
      f.precision = f.width;
      f.width = set_aside;
    }
    if (ch == 0) break;  // the format ended inside the flags

    f.left_justify = ch >= 'A' && ch <= 'Z';
    char conv = f.left_justify ? static_cast<char>(ch + ('a' - 'A')) : ch;
    switch (conv) {
      case 's': {
        uint64_t v = take_arg(c);
        const char* t = reinterpret_cast<const char*>(static_cast<uintptr_t>(v));
        if (v == 0) {
          put_justified(o, f, "", 0);  // no text given: nothing but the padding
        } else if (v < 256) {
          char single = static_cast<char>(v);
          put_justified(o, f, &single, 1);
        } else {
          put_justified(o, f, t, static_cast<int32_t>(strlen(t)));
        }
        break;
      }
      case 'i':
      case 'l': {
        uint64_t v = take_arg(c);
        int64_t s = f.wide ? static_cast<int64_t>(v) : static_cast<int32_t>(static_cast<uint32_t>(v));
        uint64_t mag = s < 0 ? 0 - static_cast<uint64_t>(s) : static_cast<uint64_t>(s);
        put_number(o, c, f, s < 0, mag, 10);
        break;
      }
      case 'u':
      case 'x':
      case 'y':
      case 'b': {
        uint64_t v = take_arg(c);
        if (!f.wide) v = static_cast<uint32_t>(v);
        put_number(o, c, f, false, v, conv == 'u' ? 10 : conv == 'b' ? 2 : 16);
        break;
      }
      case 'p':
        put_plural(o, c, f.width);
        break;
      case 'o': {
        int32_t spaces = f.width > static_cast<int32_t>(o.n) ? f.width - static_cast<int32_t>(o.n) : 0;
        sink_repeat(o, ' ', spaces > max_padding ? max_padding : spaces);
        break;
      }
      default:
        // Unknown conversion: mark it and let the character print as text.
        sink_put(o, '?');
        continue;
    }
    p++;
  }
  o.base[o.n] = 0;
  return static_cast<int32_t>(o.n);
}

// Writes a plain text, line feeds as CR LF, in chunks; also to standard
// error when both is set. Returns 0, or 1 if any write was short.
int32_t write_plain(fs_handle h, bool also_std_err, const char* text) {
  if (h == fs_discard) return 0;
  char buf[2 * write_chunk];
  int32_t result = 0;
  const char* p = text;
  while (*p != 0) {
    uint32_t taken = 0;
    uint32_t n = 0;
    while (taken < write_chunk && p[taken] != 0) {
      if (p[taken] == '\n') buf[n++] = '\r';
      buf[n++] = p[taken++];
    }
    p += taken;
    // Console output whose reader has gone (a closed pipe) is dropped: the
    // program goes on; a short write to a file stays fatal.
    const bool console = h == con_std_out || h == con_std_err;
    if ((console ? fs_write_soft(h, buf, n) : fs_write(h, buf, n)) != static_cast<int32_t>(n)) result = 1;
    if (also_std_err && fs_write_soft(con_std_err, buf, n) != static_cast<int32_t>(n)) result = 1;
  }
  return result;
}

const char* plain_text(const char* text, char* one) {
  if (txt_is_char(text) && text != nullptr) {
    one[0] = static_cast<char>(reinterpret_cast<uintptr_t>(text));
    one[1] = 0;
    return one;
  }
  return text;
}

// The debug writer is wanted only while a debugger watches the process:
// -1 not yet known, 0 no, 1 yes.
std::atomic<int32_t> debug_wanted{-1};

bool debugger_attached() {
  int32_t known = debug_wanted.load(std::memory_order_relaxed);
  if (known >= 0) return known != 0;
  int32_t attached = 0;
  int fd = open(txt_decipher(TX("/proc/self/status")), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    ssize_t got = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (got > 0) {
      buf[got] = 0;
      const char* t = strstr(buf, txt_decipher(TX("TracerPid:")));
      if (t != nullptr) {
        t += 10;
        while (*t == ' ' || *t == '\t') t++;
        attached = *t != '0' ? 1 : 0;
      }
    }
  }
  debug_wanted.store(attached, std::memory_order_relaxed);
  return attached != 0;
}

}  // namespace

int32_t txt_vformat(char* out, txt_in fmt, const txt_arg* args, int32_t nargs) {
  fmt_sink o{out, SIZE_MAX, 0};
  return run_engine(o, fmt, args, nargs);
}

int32_t txt_vformat_n(char* out, int32_t size, txt_in fmt, const txt_arg* args, int32_t nargs) {
  if (size <= 0) return 0;
  fmt_sink o{out, static_cast<size_t>(size), 0};
  return run_engine(o, fmt, args, nargs);
}

int32_t txt_write(txt_in text) {
  char one[2];
  return write_plain(con_std_out, con_redirected, plain_text(text, one));
}

int32_t txt_write_to(fs_handle h, txt_in text) {
  if (h == txt_redirect_only) {
    if (!con_redirected) return 0;
    h = con_std_out;
  }
  char one[2];
  return write_plain(h, false, plain_text(text, one));
}

int32_t txt_vprint(txt_in fmt, const txt_arg* args, int32_t nargs) {
  char buf[print_buffer_size];
  buf[0] = 0;
  txt_vformat_n(buf, sizeof buf, fmt, args, nargs);
  // The formatted text is plain already: it must not be taken for a stored one.
  return write_plain(con_std_out, con_redirected, buf);
}

int32_t txt_vfprint(fs_handle h, txt_in fmt, const txt_arg* args, int32_t nargs) {
  if (h == txt_redirect_only) {
    if (!con_redirected) return 0;
    h = con_std_out;
  }
  if (h == fs_discard) return 0;
  char buf[print_buffer_size];
  buf[0] = 0;
  txt_vformat_n(buf, sizeof buf, fmt, args, nargs);
  return write_plain(h, false, buf);
}

void txt_vdebug_print(txt_in fmt, const txt_arg* args, int32_t nargs) {
  if (!debugger_attached()) return;
  char buf[debug_buffer_size];
  const char* prefix = txt_decipher(TX("debug: "));
  size_t plen = strlen(prefix);
  memcpy(buf, prefix, plen);
  buf[plen] = 0;
  int32_t n = txt_vformat_n(buf + plen, static_cast<int32_t>(sizeof buf - plen - 1), fmt, args, nargs);
  size_t len = plen + static_cast<size_t>(n);
  if (len == 0 || buf[len - 1] != '\n') buf[len++] = '\n';
  ssize_t ignored = write(2, buf, len);
  (void)ignored;
}

void txt_i64_to_dec(int64_t v, char* out) {
  uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (v < 0) *out++ = '-';
  out[u64_digits(mag, 10, out)] = 0;
}

void txt_u64_to_dec(uint64_t v, char* out) { out[u64_digits(v, 10, out)] = 0; }

void txt_u64_to_hex(uint64_t v, char* out) { out[u64_digits(v, 16, out)] = 0; }

void txt_u64_to_bin(uint64_t v, char* out) { out[u64_digits(v, 2, out)] = 0; }
