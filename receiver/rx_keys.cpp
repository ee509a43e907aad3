// Keyboard commands. Once per main-loop turn every pending key is read; keys
// change the state at once, and the device-facing effects (correction, gain,
// frequency) are applied together at the end of the turn, so a held arrow key
// costs one retune per turn however many steps it made.
#include "receiver/rx.h"

#include "devices/dev_a.h"
#include "dsp/demod.h"
#include "dsp/filters.h"
#include "dsp/intake.h"

namespace {

constexpr int32_t freq_low_limit = 50000000;    // Hz; arrow keys stop here
constexpr int32_t freq_high_limit = 999000000;  // Hz

bool freq_moved;  // a frequency key moved freq_hz in this turn

int32_t current_index() { return dev_index_of(dev_current.load()); }

void level3() {
  rx_note_change(3);
  rx.status_dirty.store(true);
}

int32_t step_magnitude() {
  int32_t s = rx.step_list[rx.step_index.load()];
  return s < 0 ? -s : s;
}

void print_on_off(txt_stored what, bool on) { txt_print(on ? TX("%s on\n") : TX("%s off\n"), what); }

void print_help() {
  txt_print(TX("\n\nrecv_a %i.%i keys\n"), rx_release_major, rx_release_minor);
  txt_print(TX("  0-9 . Enter   type a frequency in MHz, Enter tunes (Backspace edits)\n"
               "  Left Right    step down / up by the current step\n"
               "  Ctrl+Left/Right  step by 250 Hz\n"
               "  [ ]           smaller / larger step\n"
               "\n"
               "  Up Down       volume\n"
               "  Space         mute\n"
               "  N             noise filter off / 1 / 2\n"
               "  Q             squelch on / off\n"
               "  D             FM / AM\n"
               "  B b T         channel filter wider / narrower, filter table A / B\n"
               "\n"
               "  G g           gain up / down\n"
               "  P p           frequency correction up / down by 0.1 ppm\n"
               "  I             signal side of the device centre\n"
               "  t             device switch\n"
               "  A             frequency tracking (network output only)\n"
               "\n"
               "  R             record samples and audio\n"
               "  L             transfer test on / off\n"
               "  E             timing report mode\n"
               "  U M Z X       display options, redraw\n"
               "  S Y C V       scan, survey, directory workers\n"
               "  ?             this help\n"
               "  Esc           stop a worker, or quit\n"
               "\n"
               "Options: -h\n"));
}

void change_filter(int32_t step) {
  dsp_select_filter(rx.filter_index.load() + step);
  rx_print_filter();
  level3();
}

void toggle_pause() {
  while (static_cast<int64_t>(tim_now_ms()) < rx.pause_key_after_ms) thr_sleep_ms(1);
  bool on = !rx.paused.load();
  rx.paused.store(on);
  if (!rx.file_input) dev_set_test_mode(current_index(), on ? 1 : 0);
  if (!on) dsp_test_summary();
  int32_t d, mo, y, h, mi, s;
  tim_local_time(&d, &mo, &y, &h, &mi, &s);
  txt_print(on ? TX("%02i:%02i:%02i transfer test on\n") : TX("%02i:%02i:%02i transfer test off\n"), h, mi, s);
  level3();
}

void frequency_step(int32_t delta) {
  if (rx.scan_running.load()) return;
  int32_t f = rx.freq_hz.load();
  if (delta < 0 ? f <= freq_low_limit : f >= freq_high_limit) return;
  rx.freq_hz.store(f + delta);
  rx.fast_steps.fetch_add(1);
  rx.cursor_hz.store(0);
  rx.title_dirty.store(true);
  freq_moved = true;
}

void change_step(int32_t new_index) {
  rx.step_index.store(new_index);
  int32_t s = step_magnitude();
  txt_print(TX("Step %i Hz\n"), s);
  rx_snap_to_step();
  rx.cursor_hz.store(0);
  rx.retune_count.fetch_add(1);
  rx.title_dirty.store(true);
}

bool device_key_in_file_input() { return rx.file_input; }

}  // namespace

void rx_enter_key(int32_t key) {
  int32_t n = text_len(rx.entry_text);
  if (key == con_key_enter) {
    int32_t hz = 0;
    int32_t rc = n ? text_parse_fixed(rx.entry_text, nullptr, 6, &hz) : 1;
    rx.entry_text[0] = 0;
    if (rc != 0) return;
    rx.rate60_mode.store(false);
    rx_note_change(7);
    rx.tuned_hz.store(hz);
    rx_retune(hz);
    rx.cursor_hz.store(0);
  } else if (key == con_key_backspace) {
    if (n > 0) rx.entry_text[n - 1] = 0;
  } else if (n < 10) {
    rx.entry_text[n] = static_cast<char>(key);
    rx.entry_text[n + 1] = 0;
  }
}

void rx_snap_to_step() {
  int32_t s = step_magnitude();
  if (s <= 0) return;
  int32_t t = rx.tuned_hz.load();
  int32_t snapped = s * ((s / 2 + t) / s);
  if (snapped == t) return;
  rx_note_change(7);
  rx.freq_hz.store(snapped);
  rx.tuned_hz.store(snapped);
  rx_retune(snapped);
}

void rx_key_turn_begin() {
  if (rx.title_dirty.load()) rx_update_title();
  rx.ppm_wanted.store(rx.ppm_tenths.load());
  rx.gain_index_wanted.store(rx.gain_index.load());
  if (!rx.scan_running.load()) rx.freq_hz.store(rx.tuned_hz.load());
  freq_moved = false;
}

void rx_key_turn_end() {
  if (rx.ppm_wanted.load() != rx.ppm_tenths.load()) {
    rx.ppm_tenths.store(rx.ppm_wanted.load());
    rx_set_ppm(rx.ppm_tenths.load());
    rx.title_dirty.store(true);
  }
  while (rx.gain_index_wanted.load() != rx.gain_index.load()) {
    int32_t step = rx.gain_index_wanted.load() > rx.gain_index.load() ? 1 : -1;
    if (!rx.file_input) dev_step_gain(current_index(), step);
    rx.gain_index.fetch_add(step);
    rx.display_dirty.store(true);
    level3();
    rx.title_dirty.store(true);
  }
  if (freq_moved) {
    rx.rate60_mode.store(false);
    rx.wait_display.store(true);
    rx_note_change(7);
    rx.tuned_hz.store(rx.freq_hz.load());
    rx_retune(rx.tuned_hz.load());
    rx.cursor_hz.store(0);
    rx.title_dirty.store(true);
    freq_moved = false;
  }
}

void rx_handle_key(int32_t key) {
  if (rx.paused.load() && key != con_key_esc && key != 'L' && key != 'l' && key != 'E' && key != 'e') return;
  // Letters act on both cases except where the case selects the action.
  int32_t k = (key >= 'a' && key <= 'z') ? key - 32 : key;
  switch (k) {
    case con_key_esc:
      if (rx.paused.load()) {
        rx.paused.store(false);
        if (!rx.file_input) dev_set_test_mode(current_index(), 0);
        dsp_test_summary();
      }
      rx.quit.store(true);
      return;
    case '?':
    case '/':
      print_help();
      return;
    case '[':
      if (rx.step_index.load() > 0) change_step(rx.step_index.load() - 1);
      return;
    case ']': {
      int32_t i = rx.step_index.load();
      if (i + 1 < 99 && rx.step_list[i + 1] != 0) change_step(i + 1);
      return;
    }
    case con_key_left: frequency_step(-step_magnitude()); return;
    case con_key_right: frequency_step(step_magnitude()); return;
    case con_key_ctrl_left: frequency_step(-250); return;
    case con_key_ctrl_right: frequency_step(250); return;
    case con_key_up:
    case con_key_down:
      if (!rx.scan_running.load()) {
        int32_t v = rx.volume.load() + (k == con_key_up ? 1 : -1);
        rx.volume.store(v < 0 ? 0 : (v > 500 ? 500 : v));
        level3();
      }
      rx.title_dirty.store(true);
      return;
    case ' ':
      rx.mute.store(!rx.mute.load());
      rx.title_dirty.store(true);
      if (rx.mute.load()) level3();
      return;
    case 'E': {
      if (rx.paused.load()) txt_print(TX("\n"));
      int32_t m = (rx.timing_mode.load() + 1) % 3;
      rx.timing_mode.store(m);
      txt_print(m == 0 ? TX("Timing: report only\n")
                       : (m == 1 ? TX("Timing: processor load on\n") : TX("Timing: automatic\n")));
      rx.cpu_load_on.store(m == 1);
      return;
    }
    case 'A': {
      // Tracking serves the network client; without one it stays off.
      bool net = rx.net_shm_key.load() != 0 || rx.net_tcp_port.load() != 0;
      rx.afc_on.store(net && !rx.afc_on.load());
      print_on_off(TX("Frequency tracking"), rx.afc_on.load());
      return;
    }
    case 'Q':
      rx.squelch_on.store(!rx.squelch_on.load());
      print_on_off(TX("Squelch"), rx.squelch_on.load());
      rx.title_dirty.store(true);
      level3();
      return;
    case 'U':
      rx.disp_option_u.store(!rx.disp_option_u.load());
      print_on_off(TX("Display option U"), rx.disp_option_u.load());
      return;
    case 'N': {
      int32_t m = (rx.noise_mode.load() + 1) % 3;
      rx.noise_mode.store(m);
      txt_print(m == 0 ? TX("Noise filter off\n") : (m == 1 ? TX("Noise filter 3.3 kHz\n") : TX("Noise filter 2.5 kHz\n")));
      rx.title_dirty.store(true);
      level3();
      return;
    }
    case 'I': {
      if (device_key_in_file_input()) return;
      int32_t m = rx.offset_mode.load() == 1 ? -1 : 1;
      rx.offset_mode.store(m);
      txt_print(m < 0 ? TX("Signal below the device centre\n") : TX("Signal above the device centre\n"));
      rx_note_change(3);
      rx_retune(rx.tuned_hz.load());
      return;
    }
    case 'M': rx.disp_option_m.store(!rx.disp_option_m.load()); return;
    case 'X':
      rx.display_dirty.store(true);
      txt_print(TX("Display redrawn\n"));
      return;
    case 'Z': rx.disp_option_z.store(!rx.disp_option_z.load()); return;
    case 'D': {
      int32_t m = rx.demod_mode.load() == 1 ? 2 : 1;
      rx.demod_mode.store(m);
      txt_print(TX("Mode %s\n"), dsp_mode_name(m));
      rx.title_dirty.store(true);
      return;
    }
    case 'R':
      rx.recording.store(!rx.recording.load());
      rx.title_dirty.store(true);
      return;
    case 'G':
      if (device_key_in_file_input()) return;
      if (key == 'g') {
        if (rx.gain_index_wanted.load() > 0) rx.gain_index_wanted.fetch_sub(1);
      } else if (rx.gain_index_wanted.load() < rx.gain_count - 1) {
        rx.gain_index_wanted.fetch_add(1);
      }
      rx.title_dirty.store(true);
      return;
    case 'P':
      if (device_key_in_file_input()) return;
      rx.ppm_wanted.fetch_add(key == 'p' ? -1 : 1);
      rx.title_dirty.store(true);
      level3();
      return;
    case 'Y':
    case 'S':
    case 'C':
    case 'V':
      if (device_key_in_file_input()) return;
      txt_print(TX("The scan and the directory workers are not available in this version.\n"));
      return;
    case 'B': change_filter(key == 'b' ? -1 : 1); return;
    case 'T':
      if (key == 't') {
        rx.device_switch.store(!rx.device_switch.load());
        if (!rx.file_input) rx_set_device_switch(rx.device_switch.load() ? 1 : 0);
        return;
      }
      rx.filter_table.store(rx.filter_table.load() == 0 ? 1 : 0);
      txt_print(TX("Filter table %s, index %i\n"), txt_char('A' + rx.filter_table.load()), rx.filter_index.load());
      change_filter(0);
      return;
    case 'L': toggle_pause(); return;
    default:
      if ((key >= '0' && key <= '9') || key == '.' || key == con_key_backspace || key == con_key_enter) {
        if (rx.file_input) return;
        rx_enter_key(key);
        rx.freq_hz.store(rx.tuned_hz.load());
        rx.title_dirty.store(true);
      }
      return;
  }
}

bool rx_keyboard() {
  rx_key_turn_begin();
  bool any = false;
  for (;;) {
    int32_t key = con_poll_key();
    if (key < 0) break;
    any = true;
    rx_handle_key(key);
    if (rx.quit.load()) return true;
  }
  rx_key_turn_end();
  return any;
}
