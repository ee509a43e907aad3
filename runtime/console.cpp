// Console set-up, keyboard input and console control events.
//
// Keys come from the controlling terminal (/dev/tty), so that they keep
// working while standard input carries a recording. The terminal runs in
// non-canonical, no-echo mode; the bytes it sends are decoded into key events
// (scan code of the US PC keyboard, modifier state, character), and every event
// goes through the one key-table lookup below, so a key means the same code
// whether it was typed in the terminal or described by any other source.
//
// Control events (Ctrl+C, Ctrl+Break, close, shutdown) arrive as signals that
// every thread keeps blocked; one control thread takes them with sigwait and
// calls the installed handlers outside signal context.
#include "runtime/con.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "runtime/fs.h"
#include "runtime/mem.h"
#include "runtime/stored_text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

// The standard descriptors behind the runtime's handles (descriptor + 1), so
// that text printed before con_init (tests, early failures) still arrives.
fs_handle con_std_in = 1;
fs_handle con_std_out = 2;
fs_handle con_std_err = 3;
bool con_redirected = false;

// ---------------------------------------------------------------------------
// Key table: 92 scan codes x (plain, Shift, Ctrl, Alt). 0 = no code; 255
// stands for the NUL key (code 0). Codes above 256 are 256 plus the extended
// code of the PC keyboard BIOS.

namespace {

constexpr int col_plain = 0;
constexpr int col_shift = 1;
constexpr int col_ctrl = 2;
constexpr int col_alt = 3;

struct key_table {
  uint16_t code[con_key_rows][4];
};

consteval key_table build_key_table() {
  key_table t{};
  auto row = [&t](int scan, int plain, int shift, int ctrl, int alt) {
    t.code[scan][col_plain] = static_cast<uint16_t>(plain);
    t.code[scan][col_shift] = static_cast<uint16_t>(shift);
    t.code[scan][col_ctrl] = static_cast<uint16_t>(ctrl);
    t.code[scan][col_alt] = static_cast<uint16_t>(alt);
  };
  row(1, 27, 27, 27, 283);  // Esc

  // Digit row 1..9, 0. Ctrl keeps the digit, except Ctrl+2: the NUL key.
  const char digits[] = "1234567890";
  const char shifted_digits[] = "!@#$%^&*()";
  for (int i = 0; i < 10; i++) {
    row(2 + i, digits[i], shifted_digits[i], i == 1 ? 255 : digits[i], 376 + i);
  }
  row(12, '-', '_', 398, 386);
  row(13, '=', '+', 400, 387);
  row(14, 8, 8, 8, 270);     // Backspace
  row(15, 9, 271, 404, 421); // Tab

  // Letters by keyboard row: Ctrl gives the control code, Alt 256 + scan.
  struct letter_row {
    int first_scan;
    const char* keys;
  };
  const letter_row letter_rows[] = {{16, "qwertyuiop"}, {30, "asdfghjkl"}, {44, "zxcvbnm"}};
  for (const letter_row& lr : letter_rows) {
    for (int i = 0; lr.keys[i] != 0; i++) {
      const int scan = lr.first_scan + i;
      const int c = lr.keys[i];
      row(scan, c, c - 'a' + 'A', c - 'a' + 1, 256 + scan);
    }
  }

  row(26, '[', '{', '[', 282);
  row(27, ']', '}', ']', 283);
  row(28, 13, 13, 13, 284);  // Enter
  row(39, ';', ':', ';', 295);
  row(40, '\'', '"', '\'', 296);
  row(41, '`', '~', '`', 297);
  row(43, '\\', '|', '\\', 299);
  row(51, ',', '<', ',', 307);
  row(52, '.', '>', '.', 308);
  row(53, '/', '?', 405, 309);
  row(55, '*', '*', 406, 311);  // keypad star
  row(57, ' ', ' ', ' ', ' ');

  for (int i = 0; i < 10; i++) row(59 + i, 315 + i, 340 + i, 350 + i, 360 + i);  // F1..F10

  // Navigation block and keypad: Shift changes nothing, Alt gives 356 + scan.
  struct pad_key {
    int scan, plain, ctrl;
  };
  const pad_key pad[] = {
      {71, 327, 375}, {72, 328, 397}, {73, 329, 388}, {74, '-', 398}, {75, 331, 371},
      {76, 332, 399}, {77, 333, 372}, {78, '+', 400}, {79, 335, 373}, {80, 336, 401},
      {81, 337, 374}, {82, 338, 402}, {83, 339, 403},
  };
  for (const pad_key& k : pad) row(k.scan, k.plain, k.plain, k.ctrl, 356 + k.scan);

  row(87, 389, 391, 393, 395);  // F11
  row(88, 390, 392, 394, 396);  // F12
  return t;
}

constexpr key_table con_keys = build_key_table();

// The key that types each ASCII character on the US keyboard (scan 0: none),
// taken from the table itself: the lowest scan code whose plain or Shift
// column holds the character, so '+' is Shift+= rather than keypad plus.
struct char_keys {
  uint8_t scan[128];
  bool shifted[128];
};

consteval char_keys build_char_keys() {
  char_keys k{};
  for (int scan = 0; scan < con_key_rows; scan++) {
    for (int col : {col_plain, col_shift}) {
      const int c = con_keys.code[scan][col];
      if (c > 0 && c < 128 && k.scan[c] == 0) {
        k.scan[c] = static_cast<uint8_t>(scan);
        k.shifted[c] = col == col_shift;
      }
    }
  }
  return k;
}

constexpr char_keys con_char_keys = build_char_keys();

constexpr uint32_t any_alt = con_left_alt | con_right_alt;
constexpr uint32_t any_ctrl = con_left_ctrl | con_right_ctrl;

}  // namespace

int32_t con_key_code(const con_key_event* ev) {
  const uint32_t state = ev->state;
  if (ev->ch != 0 && (state & (any_alt | any_ctrl)) == 0) {
    if (ev->ch == 9 && (state & con_shift) != 0) return 271;
    return ev->ch;
  }
  if (ev->scan >= con_key_rows) return -1;
  int col = col_plain;
  if (state & any_alt) {
    col = col_alt;
  } else if (state & any_ctrl) {
    col = col_ctrl;
  } else if (state & con_shift) {
    col = col_shift;
  }
  const int32_t v = con_keys.code[ev->scan][col];
  // Without character and modifier only the keys that have no character count.
  if (col == col_plain && v < 128) return -1;
  if (v == 0) return -1;
  return v == 255 ? 0 : v;
}

// ---------------------------------------------------------------------------
// Terminal byte decoder.

namespace {

constexpr int32_t seq_max = 32;  // longest parameter part of an escape sequence we wait for

con_key_event key_event(uint16_t scan, uint8_t ch, uint32_t state) {
  con_key_event ev{};
  ev.repeat = 1;
  ev.scan = scan;
  ev.ch = ch;
  ev.state = state;
  return ev;
}

// One byte as the key that sends it. Control bytes are Ctrl plus the key whose
// character they encode, except the keys with a control character of their own
// (Tab 9, Enter 13, Esc 27, Backspace 8 or 127).
con_key_event byte_event(uint8_t c, uint32_t state) {
  if (c == 8 || c == 127) return key_event(14, 8, state);
  if (c == 0) return key_event(3, 0, state | con_left_ctrl);  // Ctrl+2
  if (c < 128 && con_char_keys.scan[c] != 0) {
    return key_event(con_char_keys.scan[c], c, state | (con_char_keys.shifted[c] ? con_shift : 0));
  }
  if (c < 32) {
    uint8_t base = 0;
    if (c <= 26) {
      base = static_cast<uint8_t>('a' + c - 1);
    } else {
      const uint8_t others[] = {'\\', ']', '6', '-'};  // 28..31
      base = others[c - 28];
    }
    return key_event(con_char_keys.scan[base], c, state | con_left_ctrl);
  }
  return key_event(0, c, state);  // Latin-1 / UTF-8 bytes: characters without a key
}

// xterm modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl, 8 Meta).
uint32_t modifier_state(int32_t m) {
  if (m < 2 || m > 16) return 0;
  const uint32_t bits = static_cast<uint32_t>(m - 1);
  uint32_t state = 0;
  if (bits & 1) state |= con_shift;
  if (bits & (2 | 8)) state |= con_left_alt;
  if (bits & 4) state |= con_left_ctrl;
  return state;
}

// Key number of "ESC [ n ~" -> scan code (0: not a key we know).
uint16_t tilde_scan(int32_t n) {
  switch (n) {
    case 1: case 7: return 71;   // Home
    case 2: return 82;           // Insert
    case 3: return 83;           // Delete
    case 4: case 8: return 79;   // End
    case 5: return 73;           // Page Up
    case 6: return 81;           // Page Down
    case 11: case 12: case 13: case 14: case 15: return static_cast<uint16_t>(59 + n - 11);  // F1..F5
    case 17: case 18: case 19: case 20: case 21: return static_cast<uint16_t>(64 + n - 17);  // F6..F10
    case 23: return 87;          // F11
    case 24: return 88;          // F12
    default: return 0;
  }
}

// Keys named by the final byte of a cursor-style sequence (ESC [ x or ESC O x).
uint16_t final_scan(uint8_t f) {
  switch (f) {
    case 'A': return 72;
    case 'B': return 80;
    case 'C': return 77;
    case 'D': return 75;
    case 'H': return 71;
    case 'F': return 79;
    case 'E': case 'G': return 76;  // keypad 5
    case 'P': return 59;
    case 'Q': return 60;
    case 'R': return 61;
    case 'S': return 62;
    default: return 0;
  }
}

// Keypad in application mode (ESC O x): the character each key types.
uint8_t keypad_char(uint8_t f) {
  if (f >= 'p' && f <= 'y') return static_cast<uint8_t>('0' + f - 'p');
  switch (f) {
    case 'M': return 13;
    case 'j': return '*';
    case 'k': return '+';
    case 'l': return ',';
    case 'm': return '-';
    case 'n': return '.';
    case 'o': return '/';
    case 'X': return '=';
    default: return 0;
  }
}

constexpr int32_t need_more = -1;

// Parses a sequence after its introducer (ESC [ when csi, else ESC O).
// Returns the bytes used after the introducer, or need_more.
int32_t parse_sequence(const uint8_t* b, int32_t n, bool csi, con_key_event* ev, bool* has) {
  *has = false;
  if (n == 0) return need_more;
  if (csi && b[0] == '[') {  // Linux console F1..F5: ESC [ [ A..E
    if (n < 2) return need_more;
    if (b[1] >= 'A' && b[1] <= 'E') {
      *ev = key_event(static_cast<uint16_t>(59 + b[1] - 'A'), 0, 0);
      *has = true;
      return 2;
    }
    return 1;
  }
  int32_t params[4] = {0, 0, 0, 0};
  int32_t nparams = 0;
  bool in_sub = false;   // after ':' the rest of a field is a sub-parameter
  bool not_key = false;  // private marker or intermediate byte: a report, not a key
  int32_t i = 0;
  for (;; i++) {
    if (i == n) return i >= seq_max ? i : need_more;
    if (i >= seq_max) return i;  // overlong: dropped
    const uint8_t c = b[i];
    if (c >= 0x40 && c <= 0x7E) break;
    if (csi && c == '$' && !not_key) break;  // rxvt: Shift with a numbered key
    if (c >= '0' && c <= '9') {
      if (nparams == 0) nparams = 1;
      int32_t& p = params[nparams - 1];
      if (!in_sub && p < 100000) p = p * 10 + (c - '0');
    } else if (c == ';') {
      if (nparams == 0) nparams = 1;
      if (nparams < 4) nparams++;
      in_sub = false;
    } else if (c == ':') {
      in_sub = true;
    } else if (c >= 0x20 && c <= 0x3F) {
      not_key = true;  // '<' '=' '>' '?' markers, intermediates
    } else {
      return i;  // a control byte or high byte breaks the sequence off; it is read afresh
    }
  }
  const uint8_t f = b[i];
  const int32_t used = i + 1;
  if (not_key) return used;

  // The modifier is the last of up to two parameters ("1;5A", old "5A").
  const int32_t mod = nparams >= 2 ? params[1] : (nparams == 1 ? params[0] : 1);
  if (const uint16_t scan = final_scan(f); scan != 0) {
    *ev = key_event(scan, 0, modifier_state(mod));
    *has = true;
    return used;
  }
  if (f >= 'a' && f <= 'd') {  // rxvt: Shift (CSI) or Ctrl (SS3) with the arrows
    const uint16_t arrows[] = {72, 80, 77, 75};
    *ev = key_event(arrows[f - 'a'], 0, csi ? con_shift : con_left_ctrl);
    *has = true;
    return used;
  }
  if (csi) {
    if (f == 'Z') {
      *ev = key_event(15, 9, con_shift | modifier_state(nparams >= 2 ? params[1] : 1));
      *has = true;
    } else if (f == '~' || f == '$' || f == '^' || f == '@') {
      const uint16_t scan = tilde_scan(params[0]);
      if (scan != 0) {
        uint32_t state = modifier_state(nparams >= 2 ? params[1] : 1);
        if (f == '$') state = con_shift;
        if (f == '^') state = con_left_ctrl;
        if (f == '@') state = con_left_ctrl | con_shift;
        *ev = key_event(scan, 0, state);
        *has = true;
      }
    }
    return used;
  }
  if (const uint8_t c = keypad_char(f); c != 0) {
    *ev = byte_event(c, modifier_state(mod));
    if (c == '+') ev->scan = 78;
    if (c == '-') ev->scan = 74;
    if (c == '*') ev->scan = 55;
    *has = true;
  }
  return used;
}

// Decodes the key at the start of b (n >= 1). Returns the bytes used, 0 when
// the bytes may be the start of a longer sequence that has not fully arrived.
int32_t decode_one(const uint8_t* b, int32_t n, bool at_end, con_key_event* ev, bool* has) {
  *has = false;
  if (b[0] != 27) {
    *ev = byte_event(b[0], 0);
    *has = true;
    return 1;
  }
  if (n == 1) {
    if (!at_end) return 0;
    *ev = byte_event(27, 0);
    *has = true;
    return 1;
  }
  const uint8_t next = b[1];
  if (next == '[' || next == 'O') {
    const int32_t used = parse_sequence(b + 2, n - 2, next == '[', ev, has);
    if (used == need_more) {
      if (!at_end) return 0;
      if (n > 2) return n;  // a broken-off sequence: dropped
      *ev = byte_event(next, con_left_alt);  // Alt+[ or Alt+O
      *has = true;
      return 2;
    }
    if (used == 0) {  // introducer followed by a control byte: Alt plus the introducer
      *ev = byte_event(next, con_left_alt);
      *has = true;
    }
    return 2 + used;
  }
  if (next == 27) {
    // ESC ESC [ ... : some terminals send Alt with a function key this way.
    if (n == 2 && !at_end) return 0;
    if (n > 2 && (b[2] == '[' || b[2] == 'O')) {
      const int32_t used = decode_one(b + 1, n - 1, at_end, ev, has);
      if (used == 0) return 0;
      if (*has) ev->state |= con_left_alt;
      return 1 + used;
    }
    *ev = byte_event(27, con_left_alt);
    *has = true;
    return 2;
  }
  if (next >= 128) {  // ESC before a non-ASCII character: plain Esc, the character follows
    *ev = byte_event(27, 0);
    *has = true;
    return 1;
  }
  *ev = byte_event(next, con_left_alt);
  *has = true;
  return 2;
}

}  // namespace

int32_t con_decode_bytes(const uint8_t* bytes, int32_t n, bool at_end, con_key_event* events,
                         int32_t max, int32_t* consumed) {
  int32_t pos = 0;
  int32_t count = 0;
  while (pos < n && count < max) {
    con_key_event ev{};
    bool has = false;
    const int32_t used = decode_one(bytes + pos, n - pos, at_end, &ev, &has);
    if (used == 0) break;
    pos += used;
    if (has) events[count++] = ev;
  }
  if (consumed != nullptr) *consumed = pos;
  return count;
}

// ---------------------------------------------------------------------------
// Terminal state.

namespace {

int con_tty = -1;                       // descriptor of /dev/tty, -1 without terminal
termios con_tty_saved{};                // modes found at start, written once before any thread
std::atomic<bool> con_tty_raw{false};   // our modes are in force
std::atomic<bool> con_isig{false};      // keys raise control events (processed input)
std::atomic<bool> con_title_pushed{false};
// Terminal title stack: save the terminal's own title, bring it back.
const char* con_push_title = "";
const char* con_pop_title = "";

bool tty_foreground() {
  return con_tty >= 0 && tcgetpgrp(con_tty) == getpgrp();
}

// Non-canonical, no echo; the interrupt keys raise signals only while
// processed input is on. Output processing stays as it was.
void tty_apply_raw() {
  if (!tty_foreground()) return;  // a background job must not touch the terminal
  termios t = con_tty_saved;
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  if (con_isig.load(std::memory_order_relaxed)) t.c_lflag |= ISIG;
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(con_tty, TCSANOW, &t) == 0) con_tty_raw.store(true, std::memory_order_release);
}

void tty_write(const char* bytes, size_t n) {
  if (con_tty < 0) return;
  while (n > 0) {
    const ssize_t w = write(con_tty, bytes, n);
    if (w <= 0) return;  // a terminal that cannot take it now loses the bytes
    bytes += w;
    n -= static_cast<size_t>(w);
  }
}

// Input bytes not yet decoded and events not yet translated (keyboard thread only).
uint8_t con_in[256];
int32_t con_in_len = 0;
con_key_event con_events[64];
int32_t con_event_pos = 0;
int32_t con_event_len = 0;

void fill_input() {
  if (con_in_len >= static_cast<int32_t>(sizeof con_in) || !tty_foreground()) return;
  const ssize_t r = read(con_tty, con_in + con_in_len, sizeof con_in - static_cast<size_t>(con_in_len));
  if (r > 0) con_in_len += static_cast<int32_t>(r);
}

bool wait_input(uint32_t ms) {
  if (!tty_foreground()) return false;
  pollfd p{con_tty, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(ms)) > 0 && (p.revents & POLLIN) != 0;
}

// Decodes the pending bytes; returns whether any byte was used.
bool decode_pending(bool at_end) {
  int32_t used = 0;
  con_event_len = con_decode_bytes(con_in, con_in_len, at_end, con_events,
                                   static_cast<int32_t>(sizeof con_events / sizeof con_events[0]), &used);
  con_event_pos = 0;
  if (used > 0) {
    memmove(con_in, con_in + used, static_cast<size_t>(con_in_len - used));
    con_in_len -= used;
  }
  return used > 0;
}

bool next_event(con_key_event* ev) {
  // Bounded, so that a terminal sending endless reports cannot hold the caller.
  for (int round = 0; round < 8; round++) {
    if (con_event_pos < con_event_len) {
      *ev = con_events[con_event_pos++];
      return true;
    }
    fill_input();
    if (con_in_len == 0) return false;
    if (decode_pending(false)) continue;
    // Only the start of an escape sequence is there: give the terminal a
    // moment to send the rest, else it is the Esc key (or Alt+key) alone.
    if (wait_input(con_escape_wait_ms)) continue;
    decode_pending(true);
  }
  return false;
}

// ---------------------------------------------------------------------------
// Pending-key queue. The window thread pushes keys while the keyboard thread
// takes them, so the packed array is guarded by a lock.

uint32_t con_queue[con_queue_slots];
ticket_lock con_queue_lock;

int32_t queue_push(int32_t key, int32_t scan_code) {
  const uint32_t slot = (static_cast<uint32_t>(key) << 16) | (static_cast<uint32_t>(scan_code) & 0xFFFFu);
  int32_t result = 1;
  thr_lock(&con_queue_lock);
  for (int32_t i = 0; i < con_queue_slots; i++) {
    if (con_queue[i] == 0) {
      con_queue[i] = slot;
      result = 0;
      break;
    }
  }
  thr_unlock(&con_queue_lock);
  return result;
}

bool queue_pop(uint32_t* slot) {
  thr_lock(&con_queue_lock);
  const uint32_t first = con_queue[0];
  if (first != 0) {
    mem_move(con_queue + 1, con_queue, sizeof con_queue - sizeof con_queue[0]);
    con_queue[con_queue_slots - 1] = 0;
  }
  thr_unlock(&con_queue_lock);
  *slot = first;
  return first != 0;
}

}  // namespace

int32_t con_push_key(int32_t key, int32_t scan_code) {
  return queue_push(key, scan_code);
}

void con_push_key_repeat(const con_key_event* ev, int32_t key) {
  for (int32_t i = 1; i < ev->repeat; i++) {
    if (queue_push(key, ev->scan) != 0) return;  // full: further copies are dropped
  }
}

int32_t con_read_key(int32_t* scan_code) {
  uint32_t slot = 0;
  if (queue_pop(&slot)) {
    if (scan_code != nullptr) *scan_code = static_cast<int32_t>(slot & 0xFFFFu);
    return static_cast<int32_t>(slot >> 16);
  }
  if (scan_code != nullptr) *scan_code = 0;
  con_key_event ev{};
  while (next_event(&ev)) {
    const int32_t code = con_key_code(&ev);
    if (code < 0) continue;
    if (scan_code != nullptr) *scan_code = ev.scan;
    con_push_key_repeat(&ev, code);
    return code;
  }
  return -1;
}

int32_t con_poll_key() {
  return con_read_key(nullptr);
}

int32_t con_poll_key_idle() {
  const int32_t key = con_read_key(nullptr);
  if (key == -1) thr_sleep_ms(1);
  return key;
}

int32_t con_feed_bytes(const uint8_t* bytes, int32_t n) {
  const int32_t room = static_cast<int32_t>(sizeof con_in) - con_in_len;
  const int32_t take = n < room ? n : room;
  if (take <= 0) return 0;
  memcpy(con_in + con_in_len, bytes, static_cast<size_t>(take));
  con_in_len += take;
  return take;
}

bool con_has_terminal() {
  return con_tty >= 0;
}

// ---------------------------------------------------------------------------
// Control events.

namespace {

std::atomic<con_ctrl_handler> con_handlers[con_ctrl_handler_slots];
std::atomic<int32_t> con_handler_count{0};
std::atomic<bool> con_ctrl_c_ignored{false};

// The signals taken by the control thread. Stop and continue are among them so
// that the terminal gets its own modes back while the job is stopped.
sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGTSTP, SIGCONT}) {
    struct sigaction old {};
    // A signal the parent set to be ignored (nohup, background jobs) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  return set;
}

sigset_t con_control_set;

uint32_t control_event_of(int sig) {
  switch (sig) {
    case SIGINT: return 0;
    case SIGQUIT: return 1;
    case SIGHUP: return 2;
    default: return 6;  // SIGTERM
  }
}

bool dispatch(uint32_t event) {
  if (event == 0 && con_ctrl_c_ignored.load(std::memory_order_acquire)) return true;
  const int32_t n = con_handler_count.load(std::memory_order_acquire);
  for (int32_t i = (n < con_ctrl_handler_slots ? n : con_ctrl_handler_slots) - 1; i >= 0; i--) {
    const con_ctrl_handler h = con_handlers[i].load(std::memory_order_acquire);
    if (h != nullptr && h(event) != 0) return true;
  }
  return false;
}

// The signal's own action (ending the process), with the terminal given back first.
[[noreturn]] void default_action(int sig) {
  con_restore();
  signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void* control_thread(void*) {
  for (;;) {
    int sig = 0;
    if (sigwait(&con_control_set, &sig) != 0) continue;
    if (sig == SIGTSTP) {
      con_restore();
      kill(getpid(), SIGSTOP);
      continue;
    }
    if (sig == SIGCONT) {
      if (con_tty >= 0) tty_apply_raw();
      continue;
    }
    const uint32_t event = control_event_of(sig);
    const bool handled = dispatch(event);
    // Close and shutdown end the process once the handlers have had their
    // time, as the system does; the others end it only when nobody took them.
    if (!handled || event == 2 || event == 6) default_action(sig);
  }
  return nullptr;
}

uint32_t fd_kind(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  return st.st_mode & S_IFMT;
}

}  // namespace

int32_t con_set_ctrl_handler(con_ctrl_handler handler) {
  if (handler == nullptr) {
    con_ctrl_c_ignored.store(true, std::memory_order_release);
    return 1;
  }
  const int32_t slot = con_handler_count.fetch_add(1, std::memory_order_acq_rel);
  if (slot >= con_ctrl_handler_slots) {
    con_handler_count.fetch_sub(1, std::memory_order_acq_rel);
    return 0;
  }
  con_handlers[slot].store(handler, std::memory_order_release);
  return 1;
}

void con_restore() {
  if (con_tty < 0) return;
  if (con_title_pushed.exchange(false)) tty_write(con_pop_title, strlen(con_pop_title));
  if (con_tty_raw.exchange(false)) tcsetattr(con_tty, TCSANOW, &con_tty_saved);
}

void con_init() {
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;

  con_std_in = fs_from_fd(0);
  con_std_out = fs_from_fd(1);
  con_std_err = fs_from_fd(2);
  fs_name_register(con_std_in, TX("standard input"));
  fs_name_register(con_std_out, TX("standard output"));
  fs_name_register(con_std_err, TX("standard error"));
  con_redirected = fd_kind(1) != fd_kind(2);

  // Blocked here, before any other thread exists, so that every later thread
  // inherits the mask and only the control thread receives them.
  con_control_set = control_signals();
  pthread_sigmask(SIG_BLOCK, &con_control_set, nullptr);

  // Deciphered now: con_restore may run inside a signal handler.
  con_push_title = txt_decipher(TX("\x1b[22;0t"));
  con_pop_title = txt_decipher(TX("\x1b[23;0t"));
  const int fd = open(txt_decipher(TX("/dev/tty")), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    if (isatty(fd) && tcgetattr(fd, &con_tty_saved) == 0) {
      con_isig.store((con_tty_saved.c_lflag & ISIG) != 0, std::memory_order_relaxed);
      con_tty = fd;
      tty_apply_raw();
    } else {
      close(fd);
    }
  }
  atexit(con_restore);

  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_create(&thread, &attr, control_thread, nullptr);
  pthread_attr_destroy(&attr);
}

void con_enable_ctrl_c() {
  con_isig.store(true, std::memory_order_relaxed);
  if (con_tty_raw.load(std::memory_order_acquire)) tty_apply_raw();
}

void con_set_title(txt_in text) {
  if (con_tty < 0 || text == nullptr || txt_is_char(text)) return;
  const char* plain = text;
  char buf[600];
  size_t n = 0;
  if (!con_title_pushed.exchange(true)) {
    // Keep the terminal's own title on its stack; con_restore brings it back.
    n = strlen(con_push_title);
    memcpy(buf, con_push_title, n);
  }
  buf[n++] = 27;
  buf[n++] = ']';
  buf[n++] = '0';
  buf[n++] = ';';
  // Control bytes in the text would end the escape early or start another one.
  for (size_t i = 0; plain[i] != 0 && n < sizeof buf - 1; i++) {
    const uint8_t c = static_cast<uint8_t>(plain[i]);
    buf[n++] = (c < 32 || c == 127) ? ' ' : (c >= 128 && c < 160) ? '?' : static_cast<char>(c);
  }
  buf[n++] = 7;
  tty_write(buf, n);
}

void con_beep() {
  const char bell = 7;
  tty_write(&bell, 1);
}

int con_run_program(int argc, char** argv, int32_t (*main_routine)()) {
  sys_set_command_line(argc, argv);
  con_init();
  con_enable_ctrl_c();
  const int32_t result = main_routine();
  con_restore();
  sys_exit(static_cast<uint32_t>(result));
}
