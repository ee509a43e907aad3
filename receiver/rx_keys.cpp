// Keyboard commands. Once per main-loop turn every pending key is read; keys
// change the state at once, and the device-facing effects (correction, gain,
// frequency) are applied together at the end of the turn, so a held arrow key
// costs one retune per turn however many steps it made.
//
// The keys are a table of {key, handler, help line}: the key help (? and the
// option help) is printed from the same table the keys are dispatched from.
#include "receiver/rx.h"

#include "receiver/rx_actions.h"
#include "receiver/rx_chain.h"
#include "receiver/rx_intake.h"
#include "receiver/rx_net.h"
#include "receiver/rx_program.h"
#include "receiver/rx_tables.h"
#include "receiver/rx_workers.h"

namespace {

// The limits are checked before a step, so the last step may pass them: from 50,010,000 Hz a
// 25,000 Hz step down gives 49,985,000, and only the later steps stop.
constexpr int32_t freq_low_limit = 50000000;    // Hz; arrow keys stop here
constexpr int32_t freq_high_limit = 999000000;  // Hz

// Set by frequency_step and cleared by rx_key_turn_begin and rx_key_turn_end; it makes the end of
// the turn retune once.
bool freq_moved;  // a frequency key moved freq_hz in this turn

// A negative step list entry counts by its absolute value.
int32_t step_magnitude() {
  int32_t s = rx.step_list[rx.step_index.load()];
  return s < 0 ? -s : s;
}

void change_filter(int32_t step) {
  rx_select_filter(rx.filter_index.load() + step);
  rx_print_filter();
  rx_key_level3();
}

// The channel scan owns the frequency, unless the program's arrows step it
// anyway.
void frequency_step(int32_t delta) {
  if (rx.scan_running.load() && !rx_prog->keys_during_scan) return;
  int32_t f = rx.freq_hz.load();
  if (delta < 0 ? f <= freq_low_limit : f >= freq_high_limit) return;
  rx.freq_hz.store(f + delta);
  rx.fast_steps.fetch_add(1);
  rx.cursor_hz.store(0);
  rx.title_dirty.store(true);
  freq_moved = true;
}

// Shared by [ and ]: snaps the tuned frequency to the new step, then counts a retune and marks the
// title.
void change_step(int32_t new_index) {
  rx.step_index.store(new_index);
  int32_t s = step_magnitude();
  txt_print(TX("Step %i Hz\n"), s);
  rx_snap_to_step();
  rx.cursor_hz.store(0);
  rx.retune_count.fetch_add(1);
  rx.title_dirty.store(true);
}

}  // namespace

// ---- handlers every receiver's table may use ----

void rx_key_level3() {
  rx_note_change(3);
  rx.status_dirty.store(true);
}

// Ending a pause does not use up the press: the same Esc then goes on to stop a scan or a worker,
// or to quit.
void rx_key_quit(int32_t) {
  if (rx.paused.load()) rx_set_pause(false);
  // A running worker is stopped first; only with none running does Esc quit.
  if (rx_prog->scan->running()) {
    rx_prog->scan->stop_wait();
    return;
  }
  if (rx_workers_stop_one()) return;
  rx.quit.store(true);
}

void rx_key_help(int32_t) { rx_print_key_help(); }

void rx_key_step_smaller(int32_t) {
  if (rx.step_index.load() > 0) change_step(rx.step_index.load() - 1);
}

void rx_key_step_larger(int32_t) {
  int32_t i = rx.step_index.load();
  // A larger step needs a nonzero entry at the next index, and that index must be below 99.
  if (i + 1 < 99 && rx.step_list[i + 1] != 0) change_step(i + 1);
}

void rx_key_left(int32_t) { frequency_step(-step_magnitude()); }
void rx_key_right(int32_t) { frequency_step(step_magnitude()); }
void rx_key_fine_left(int32_t) { frequency_step(-250); }
void rx_key_fine_right(int32_t) { frequency_step(250); }

void rx_key_volume(int32_t key) {
  // A running scan blocks the volume change unless the program allows keys during a scan; the
  // title is marked dirty either way.
  if (!rx.scan_running.load() || rx_prog->keys_during_scan) {
    rx_set_volume(rx.volume.load() + (key == con_key_up ? 1 : -1));
    rx_key_level3();
  }
  rx.title_dirty.store(true);
}

void rx_key_mute(int32_t) {
  rx_set_mute(!rx.mute.load());
  // Only switching mute on notes the change and sends the status to the network; unmuting stops
  // here.
  if (!rx.mute.load()) return;
  rx_key_level3();
  rx_net_send_status();
}

void rx_key_option_u(int32_t) {
  rx.disp_option_u.store(!rx.disp_option_u.load());
  rx_print_on_off(TX("Display option U"), rx.disp_option_u.load());
}

void rx_key_noise(int32_t) {
  // Cycles 0, 1, 2 and back to 0.
  int32_t m = (rx.noise_mode.load() + 1) % 3;
  rx_set_noise_filter(m);
  txt_print(m == 0 ? TX("Noise filter off\n") : (m == 1 ? TX("Noise filter 3.3 kHz\n") : TX("Noise filter 2.5 kHz\n")));
  rx_key_level3();
}

void rx_key_fm_precise(int32_t) {
  rx_set_fm_precise(!rx.fm_precise.load());
  rx_print_on_off(TX("Precise FM discriminator"), rx.fm_precise.load());
  rx_key_level3();
}

void rx_key_side(int32_t) {
  // Mode 1 becomes -1 and any other value becomes 1. Retuning to the unchanged tuned_hz then puts
  // the signal on the other side of the device centre.
  int32_t m = rx.offset_mode.load() == 1 ? -1 : 1;
  rx.offset_mode.store(m);
  txt_print(m < 0 ? TX("Signal below the device centre\n") : TX("Signal above the device centre\n"));
  rx_note_change(3);
  rx_retune(rx.tuned_hz.load());
}

void rx_key_option_m(int32_t) { rx.disp_option_m.store(!rx.disp_option_m.load()); }
void rx_key_option_z(int32_t) { rx.disp_option_z.store(!rx.disp_option_z.load()); }

void rx_key_redraw(int32_t) {
  rx.display_dirty.store(true);
  txt_print(TX("Display redrawn\n"));
}

void rx_key_record(int32_t) { rx_set_recording(!rx.recording.load()); }

void rx_key_scan(int32_t key) { rx_prog->scan->start(key == 'Y' || key == 'y'); }

void rx_key_command_worker(int32_t) { rx_rc_start(); }
void rx_key_request_worker(int32_t) { rx_rv_start(); }

void rx_key_filter(int32_t key) { change_filter(key == 'b' ? -1 : 1); }

void rx_key_table(int32_t) {
  // Flips between tables 0 and 1, printed as A and B; change_filter(0) then re-selects the current
  // index in the new table.
  rx.filter_table.store(rx.filter_table.load() == 0 ? 1 : 0);
  txt_print(TX("Filter table %s, index %i\n"), txt_char('A' + rx.filter_table.load()), rx.filter_index.load());
  change_filter(0);
}

void rx_key_digits(int32_t key) {
  rx_enter_key(key);
  // Keeps freq_hz equal to tuned_hz, which Enter may just have changed. freq_moved stays false, so
  // the end of the turn does not retune again.
  rx.freq_hz.store(rx.tuned_hz.load());
  rx.title_dirty.store(true);
}

// ---- the 8-bit family's own keys: squelch, AM, gain table, correction,
// device switch, transfer test, timing report, frequency tracking ----

namespace {

void key_timing(int32_t) {
  if (rx.paused.load()) txt_print(TX("\n"));
  // Modes run 0, 1, 2: report only, load on, automatic. Only mode 1 forces the load thread on
  // here; in mode 2 the block handler switches it on when dsp_timing_feed asks.
  int32_t m = (rx.timing_mode.load() + 1) % 3;
  rx.timing_mode.store(m);
  txt_print(m == 0 ? TX("Timing: report only\n")
                   : (m == 1 ? TX("Timing: processor load on\n") : TX("Timing: automatic\n")));
  rx.cpu_load_on.store(m == 1);
}

void key_tracking(int32_t) {
  // Tracking serves the network client; without one it stays off.
  bool net = rx.net_shm_key.load() != 0 || rx.net_tcp_port.load() != 0;
  // Without network output this always stores false; with it, the key flips tracking.
  rx.afc_on.store(net && !rx.afc_on.load());
  rx.afc_key_changed.store(true);
  rx_print_on_off(TX("Frequency tracking"), rx.afc_on.load());
}

void key_squelch(int32_t) {
  rx_set_squelch(!rx.squelch_on.load());
  rx_print_on_off(TX("Squelch"), rx.squelch_on.load());
  rx_key_level3();
}

void key_mode(int32_t) {
  // Mode 1 becomes 2 and any other value becomes 1.
  rx_set_mode(rx.demod_mode.load() == 1 ? 2 : 1);
  txt_print(TX("Mode %s\n"), rx_mode_name(rx.demod_mode.load()));
}

// Only the wanted index moves, and it stays within 0 .. gain_count - 1; rx_keys_a_end programs the
// device.
void key_gain(int32_t key) {
  if (key == 'g') {
    if (rx.gain_index_wanted.load() > 0) rx.gain_index_wanted.fetch_sub(1);
  } else if (rx.gain_index_wanted.load() < rx.gain_count - 1) {
    rx.gain_index_wanted.fetch_add(1);
  }
  rx.title_dirty.store(true);
}

void key_correction(int32_t key) {
  // One press is one tenth of a ppm, with no bound here; rx_keys_a_end applies it.
  rx.ppm_wanted.fetch_add(key == 'p' ? -1 : 1);
  rx.title_dirty.store(true);
  rx_key_level3();
}

void key_switch(int32_t) {
  rx.device_switch.store(!rx.device_switch.load());
  // In file input only the flag flips; no device is told.
  if (!rx.file_input) rx_set_device_switch(rx.device_switch.load() ? 1 : 0);
}

void key_pause(int32_t) {
  while (static_cast<int64_t>(tim_now_ms()) < rx.pause_key_after_ms) thr_sleep_ms(1);
  const bool on = !rx.paused.load();
  rx_set_pause(on);
  int32_t d, mo, y, h, mi, s;
  tim_local_time(&d, &mo, &y, &h, &mi, &s);
  txt_print(on ? TX("%02i:%02i:%02i transfer test on\n") : TX("%02i:%02i:%02i transfer test off\n"), h, mi, s);
  rx_key_level3();
}

}  // namespace

//                 key                 exact  file   paused handler           help
const rx_key_entry rx_keys_a[] = {
    {rx_entry_keys,     false, false, false, rx_key_digits,       TX("0-9 . Enter      type a frequency in MHz, Enter tunes (Backspace edits)")},
    {con_key_left,      false, true,  false, rx_key_left,         TX("Left Right       step down / up by the current step")},
    {con_key_right,     false, true,  false, rx_key_right,        TX("")},
    {con_key_ctrl_left, false, true,  false, rx_key_fine_left,    TX("Ctrl+Left/Right  step by 250 Hz")},
    {con_key_ctrl_right,false, true,  false, rx_key_fine_right,   TX("")},
    {'[',               false, true,  false, rx_key_step_smaller, TX("[ ]              smaller / larger step")},
    {']',               false, true,  false, rx_key_step_larger,  TX("")},
    {con_key_up,        false, true,  false, rx_key_volume,       TX("Up Down          volume")},
    {con_key_down,      false, true,  false, rx_key_volume,       TX("")},
    {' ',               false, true,  false, rx_key_mute,         TX("Space            mute")},
    {'N',               false, true,  false, rx_key_noise,        TX("N                noise filter off / 1 / 2")},
    {'Q',               false, true,  false, key_squelch,         TX("Q                squelch on / off")},
    {'D',               false, true,  false, key_mode,            TX("D                FM / AM")},
    {'W',               false, true,  false, rx_key_fm_precise,   TX("W                precise FM discriminator on / off")},
    {'B',               false, true,  false, rx_key_filter,       TX("B b              channel filter wider / narrower")},
    {'T',               true,  true,  false, rx_key_table,        TX("T                filter table A / B")},
    {'G',               false, false, false, key_gain,            TX("G g              gain up / down")},
    {'P',               false, false, false, key_correction,      TX("P p              frequency correction up / down by 0.1 ppm")},
    {'I',               false, false, false, rx_key_side,         TX("I                signal side of the device centre")},
    {'t',               true,  true,  false, key_switch,          TX("t                device switch")},
    {'A',               false, true,  false, key_tracking,        TX("A                frequency tracking (network output only)")},
    {'R',               false, true,  false, rx_key_record,       TX("R                record samples and audio")},
    {'L',               false, true,  true,  key_pause,           TX("L                transfer test on / off")},
    {'E',               false, true,  true,  key_timing,          TX("E                timing report mode")},
    {'U',               false, true,  false, rx_key_option_u,     TX("U M Z X          display options, redraw")},
    {'M',               false, true,  false, rx_key_option_m,     TX("")},
    {'Z',               false, true,  false, rx_key_option_z,     TX("")},
    {'X',               false, true,  false, rx_key_redraw,       TX("")},
    {'S',               false, false, false, rx_key_scan,         TX("S Y              channel scan, survey")},
    {'Y',               false, false, false, rx_key_scan,         TX("")},
    {'C',               false, false, false, rx_key_command_worker, TX("C V              directory command / request worker")},
    {'V',               false, false, false, rx_key_request_worker, TX("")},
    {'?',               false, true,  false, rx_key_help,         TX("? /              this help")},
    {'/',               false, true,  false, rx_key_help,         TX("")},
    {con_key_esc,       false, true,  true,  rx_key_quit,         TX("Esc              stop a worker, or quit")},
    {0, false, false, false, nullptr, TX("")},
};

void rx_print_key_help() {
  txt_print(TX("\n\n%s %i.%i keys\n"), rx_prog->name, rx_prog->release_major, rx_prog->release_minor);
  rx_print_key_lines(TX("  "));
  txt_print(TX("\nOptions: -h\n"));
  txt_print(TX("Display frames asked for %u, collected %u\n"), rx.frames_requested.load(), rx.frames_completed.load());
}

void rx_print_key_lines(txt_stored indent) {
  // Entries with an empty help text print nothing, so a key paired with the one before it shares
  // that entry's line. The table ends at the first null handler.
  for (const rx_key_entry* e = rx_prog->keys; e->handler; e++)
    if (txt_decipher(e->help)[0] != 0) txt_print(TX("%s%s\n"), indent, e->help);
}

void rx_enter_key(int32_t key) {
  int32_t n = text_len(rx.entry_text);
  if (key == con_key_enter) {
    int32_t hz = 0;
    // The text is parsed with six fixed decimals, so MHz text gives Hz: 98.5 gives 98,500,000. An
    // empty entry counts as a failure. The entry is cleared either way, so bad text is discarded
    // and the frequency stays as it was.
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
  // Rounds to the nearest multiple, with halves going up. The sum is done in 64 bits so it cannot
  // overflow. Example: step 12,500 and 100,006,300 Hz give 100,012,550 / 12,500 = 8001, times
  // 12,500 = 100,012,500.
  int32_t snapped = static_cast<int32_t>(s * ((s / 2 + int64_t{t}) / s));
  if (snapped == t) return;
  rx_note_change(7);
  rx.freq_hz.store(snapped);
  rx.tuned_hz.store(snapped);
  rx_retune(snapped);
}

void rx_keys_a_begin() {
  // The wanted values start from the applied ones, so the keys of this turn step from what the
  // device already has.
  rx.ppm_wanted.store(rx.ppm_tenths.load());
  rx.gain_index_wanted.store(rx.gain_index.load());
}

void rx_keys_a_end() {
  // The correction is applied in one call, however many presses the turn had.
  if (rx.ppm_wanted.load() != rx.ppm_tenths.load()) {
    rx.ppm_tenths.store(rx.ppm_wanted.load());
    rx_set_ppm(rx.ppm_tenths.load());
    rx.title_dirty.store(true);
  }
  // Only a key changes gain_index_wanted, so the device is re-programmed only
  // when a key asked for another gain, one list step at a time.
  while (rx.gain_index_wanted.load() != rx.gain_index.load()) {
    // Steps one list index at a time toward the wanted gain. A failed device call resets the
    // wanted index to the last one that worked and stops. In file input the index moves with no
    // device call.
    const int32_t step = rx.gain_index_wanted.load() > rx.gain_index.load() ? 1 : -1;
    const int32_t next = rx.gain_index.load() + step;
    if (!rx.file_input && rx_set_gain_index(next) != 0) {
      rx.gain_index_wanted.store(rx.gain_index.load());
      break;
    }
    rx.gain_index.store(next);
    rx.display_dirty.store(true);
    rx_key_level3();
    rx.title_dirty.store(true);
  }
}

void rx_key_turn_begin() {
  // The title is redrawn at the start of a turn, so changes marked in the previous turn show now.
  if (rx.title_dirty.load()) rx_update_title();
  if (rx_prog->keys_begin) rx_prog->keys_begin();
  // While a scan runs it owns freq_hz, so the key turn does not reset it.
  if (!rx.scan_running.load()) rx.freq_hz.store(rx.tuned_hz.load());
  freq_moved = false;
}

void rx_key_turn_end() {
  if (rx_prog->keys_end) rx_prog->keys_end();
  // All frequency keys of the turn yield one retune: three Right presses at a 25,000 Hz step move
  // freq_hz by 75,000 Hz and tune once.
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
  // Entry keys bypass the table; while paused or in file input they are dropped.
  if (key == con_key_enter || key == con_key_backspace || key == '.' || (key >= '0' && key <= '9')) {
    if (!rx.paused.load() && !rx.file_input) rx_key_digits(key);
    return;
  }
  // Letters act on both cases except where the case selects the action.
  const int32_t upper = (key >= 'a' && key <= 'z') ? key - 32 : key;
  for (const rx_key_entry* e = rx_prog->keys; e->handler; e++) {
    // The entry-key row never matches here. Rows with exact_case, such as T and t, match only
    // their own case.
    if (e->key == rx_entry_keys || (e->exact_case ? e->key != key : e->key != upper)) continue;
    // The first matching row decides: if pause or file input bars it, the key is dropped without
    // trying later rows.
    if (rx.paused.load() && !e->while_paused) return;
    if (rx.file_input && !e->in_file_input) return;
    e->handler(key);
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
    // Quit returns at once, before rx_key_turn_end, so the frequency, gain and correction still
    // pending from this turn are not applied and any further keys stay unread.
    if (rx.quit.load()) return true;
  }
  rx_key_turn_end();
  return any;
}
