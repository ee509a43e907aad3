// rtcheck: self-check of the base runtime.
//
//   rtcheck             prints a few runtime facts (redirection, clocks, a
//                       formatted line), then the code of every key pressed
//                       until Esc or q, so the key decoding can be checked in
//                       a real terminal.
//   rtcheck --selftest  runs a few runtime operations without a person and
//                       exits 0 when all of them gave the expected results.
#include <cstring>

#include "runtime/runtime.h"

namespace {

bool rtcheck_selftest_mode = false;

void print_facts() {
  txt_print(TX("output redirected: %s\n"), con_redirected ? TX("yes") : TX("no"));
  txt_print(TX("terminal for keys: %s\n"), con_has_terminal() ? TX("yes") : TX("no"));
  txt_print(TX("tick clock: %~u ms, microsecond clock: %~u us\n"), tim_tick_ms(), tim_now_us());
  int32_t day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  tim_local_time(&day, &month, &year, &hour, &minute, &second);
  txt_print(TX("local time: %04i-%02i-%02i %02i:%02i:%02i\n"), year, month, day, hour, minute, second);
  txt_print(TX("formatted: [%,i] [%.2i] [%5I] [%-3i]\n"), 1234567, -7, 42, 0);
}

int32_t show_keys() {
  if (!con_has_terminal()) {
    txt_print(TX("no terminal: no keys to show\n"));
    return 0;
  }
  con_set_title(TX("rtcheck: press keys"));
  txt_print(TX("press keys; Esc or q ends\n"));
  for (;;) {
    int32_t scan = 0;
    const int32_t key = con_read_key(&scan);
    if (key == -1) {
      thr_sleep_ms(1);
      continue;
    }
    txt_print(TX("key %i scan %i\n"), key, scan);
    if (key == 27 || key == 'q') return 0;
  }
}

int32_t failures = 0;

void check(bool ok, txt_stored what) {
  if (!ok) {
    txt_fprint(con_std_err, TX("selftest failed: %s\n"), what);
    failures++;
  }
}

int32_t selftest() {
  char buf[256];
  txt_format(buf, TX("%,i|%.2i|%5I|"), 12345, -7, 42);
  check(strcmp(buf, "12,345|-0.07|42   |") == 0, TX("formatting"));

  const uint64_t tick0 = tim_tick_ms();
  const uint64_t us0 = tim_now_us();
  thr_sleep_ms(3);
  check(tim_tick_ms() >= tick0, TX("tick clock"));
  check(tim_now_us() > us0, TX("microsecond clock"));

  auto* block = static_cast<uint8_t*>(mem_alloc(8192));
  bool zero = true;
  for (int i = 0; i < 8192; i++) zero = zero && block[i] == 0;
  check(zero, TX("zero-filled page memory"));

  // Bytes through the terminal decoder and the key table: Up, Ctrl+Left, F1, Shift+Tab, 'a'.
  const uint8_t bytes[] = {27, '[', 'A', 27, '[', '1', ';', '5', 'D', 27, 'O', 'P', 27, '[', 'Z', 'a'};
  con_feed_bytes(bytes, sizeof bytes);
  const int32_t expected[] = {328, 371, 315, 271, 'a'};
  bool keys_ok = true;
  for (int32_t want : expected) keys_ok = keys_ok && con_poll_key() == want;
  check(keys_ok, TX("key decoding"));

  check(con_push_key(65, 30) == 0 && con_push_key(66, 48) == 0, TX("key queue push"));
  int32_t scan = 0;
  const bool first = con_read_key(&scan) == 65 && scan == 30;
  const bool second = con_read_key(&scan) == 66 && scan == 48;
  check(first && second, TX("key queue order"));

  if (failures == 0) txt_print(TX("selftest: ok\n"));
  return failures == 0 ? 0 : 1;
}

int32_t rtcheck_main() {
  if (rtcheck_selftest_mode) return selftest();
  print_facts();
  return show_keys();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--selftest") == 0) {
      rtcheck_selftest_mode = true;
    } else {
      txt_fprint(fs_from_fd(2), TX("rtcheck: unknown option %s (known: --selftest)\n"), argv[i]);
      return 2;
    }
  }
  return con_run_program(argc, argv, rtcheck_main);
}
