// Control actions (see rx_actions.h for the locks and their order).
#include "receiver/rx_actions.h"

#include "dsp/filters.h"
#include "dsp/front16.h"
#include "receiver/rx_display.h"
#include "receiver/rx_intake.h"
#include "receiver/rx_net.h"
#include "receiver/rx_program.h"
#include "receiver/rx_state.h"
#include "runtime/runtime.h"

ticket_lock rx_retune_lock;
ticket_lock rx_worker_lock;

namespace {

const dev_ops* dev() { return rx_prog->device; }

void raise_level(std::atomic<int32_t>* level, ticket_lock* lock, int32_t to) {
  thr_lock(lock);
  const int32_t now = level->load();
  level->store(to == 0 ? 0 : (to > now ? to : now));
  thr_unlock(lock);
}

void print_gain(int32_t tenths) { txt_print(TX("Gain %.1i dB\n"), tenths); }

}  // namespace

int32_t rx_device_index() { return rx.file_input ? -1 : rx.device_index.load(); }

void rx_note_change(int32_t level) {
  raise_level(&rx.change_level, &rx.change_lock, level);
  raise_level(&rx.change_level_b, &rx.change_lock_b, level);
}

void rx_set_sample_rate(int32_t rate) {
  rx.sample_rate.store(rate);
  rx.offset_hz.store(rate / 4);
  txt_print(TX("Sample rate %,i samples/s\n"), rate);
  dsp16_prepare_rate(rate);  // before the stream: the first chunks must not wait for a design
  if (!rx.file_input && dev()->set_rate) dev()->set_rate(rx_device_index(), rate);
}

void rx_set_ppm(int32_t tenths) {
  txt_print(TX("Frequency correction %.1i ppm\n"), tenths);
  if (!rx.file_input && dev()->set_correction) dev()->set_correction(rx_device_index(), tenths);
  rx.display_dirty.store(true);
}

int32_t rx_set_gain_index(int32_t index) {
  if (index > rx.gain_count - 1) index = rx.gain_count - 1;
  if (index < 0) index = 0;
  rx.gain_index.store(index);
  // Other threads read the gain from here: the table itself is the main
  // thread's and is rewritten when a device comes back.
  rx.gain_applied.store(rx.gain_count > 0 ? rx.gain_table[index] : 0);
  rx.display_dirty.store(true);
  if (rx.gain_count <= 0 || rx.file_input || !dev()->set_gain) return 0;
  const int32_t rc = dev()->set_gain(rx_device_index(), rx.gain_table[index]);
  if (rc == 0) print_gain(rx.gain_table[index]);
  else txt_print(TX("The device refused the gain %.1i dB (code %i).\n"), rx.gain_table[index], rc);
  return rc == 0 ? 0 : 1;
}

int32_t rx_set_device_switch(int32_t on) {
  const int32_t rc = dev()->set_switch ? dev()->set_switch(rx_device_index(), dev_switch_main, on) : dev_missing_entry;
  if (rc == dev_missing_entry) {
    rx.device_switch.store(false);
    txt_print(TX("This device library has no device switch.\n"));
    txt_message_box(nullptr, 0x10040, rx_prog->name, TX("This device library has no device switch."));
    return 1;
  }
  txt_print(on ? TX("Device switch on\n") : TX("Device switch off\n"));
  return 0;
}

int32_t rx_retune(int32_t hz) {
  if (rx.paused.load()) return 1;
  // A device that is lost and cannot be tuned: everything stays as it is
  // until the device is back (its recovery tunes it again).
  if (!rx.file_input && !rx_prog->tune_lost_device && dev()->lost && dev()->lost(rx_device_index())) return 1;
  thr_lock(&rx_retune_lock);
  if (rx.lookup_hold.load() > 0) rx.lookup_hold.fetch_sub(1);
  rx.ring_flush.store(true);
  // The network client's first audio or symbol message after a retune would
  // mix the old frequency into the new: it is dropped.
  rx.audio_skip.store(1);
  rx.symbol_skip.store(1);
  rx.status_dirty.store(true);
  rx.sq.eval_count.store(0);
  const int32_t index = rx_device_index();
  if (hz == 0) {
    if (!rx.file_input && dev()->untuned) dev()->untuned(index);
    rx.device_hz.store(0);
    disp_retuned(0, false, false, false);
    thr_unlock(&rx_retune_lock);
    // Nothing tuned means no audio to carry the status: it goes now.
    rx_net_send_status();
    return 0;
  }

  // The centre is computed in 64 bits: a frequency near the top of the
  // 32-bit range plus the offset must be refused, not wrapped.
  int32_t side = rx.offset_mode.load();
  const int64_t off = rx.offset_hz.load();
  auto centre = [&](int32_t s) { return s < 0 ? int64_t{hz} - off : (s == 0 ? int64_t{hz} : int64_t{hz} + off); };
  int64_t dev_hz = centre(side);
  if (!rx.file_input && dev()->avoid_centre && dev_hz > 0 && dev_hz <= INT32_MAX &&
      dev()->avoid_centre(index, static_cast<int32_t>(dev_hz), rx.ppm_tenths.load())) {
    side = side == 1 ? -1 : 1;
    dev_hz = centre(side);
  }
  if (dev_hz <= 0 || dev_hz > INT32_MAX) {
    txt_print(TX("%,i Hz cannot be tuned: the device centre would be out of range.\n"), hz);
    thr_unlock(&rx_retune_lock);
    return 1;
  }
  const bool side_changed = side != rx.offset_side.load();
  if (side_changed) rx.display_dirty.store(true);
  rx.offset_side.store(side);
  rx.device_hz.store(static_cast<int32_t>(dev_hz));
  rx.retune_count.fetch_add(1);
  int32_t result = 0;
  if (!rx.file_input) {
    int32_t rc = 1;
    for (int32_t attempt = 0; attempt < rx_prog->tune_attempts && rc != 0; attempt++)
      rc = dev()->set_frequency(index, static_cast<int32_t>(dev_hz));
    if (rc != 0) {
      rx.retune_failures.fetch_add(1);
      txt_print(TX("The device refused the centre %,i Hz (code %i).\n"), static_cast<int32_t>(dev_hz), rc);
      result = 1;
    }
    if (dev()->after_tune) dev()->after_tune(index);
  }
  rx.cursor_hz.store(0);
  rx.first_after_retune.store(true);
  // A device that streams by itself has no reading to start.
  if (!rx.file_input && dev()->start)
    dev()->start(index, rx_block_handler, nullptr, rx_prog->block_count, rx_prog->block_bytes);
  // Arrow-key steps wait for a frame of the new band (never without a window).
  disp_retuned(hz, side_changed, rx.fast_steps.load() >= 4, rx.wait_display.load());
  rx.fast_steps.store(0);
  rx.wait_display.store(false);
  thr_unlock(&rx_retune_lock);
  return result;
}

void rx_select_filter(int32_t index) {
  dsp_filters_design();
  index %= dsp_filter_count;
  if (index < 0) index += dsp_filter_count;
  const int32_t table = rx.filter_table.load(std::memory_order_relaxed) != 0 ? 1 : 0;
  thr_lock(&rx.dsp_lock);
  rx.filter_index.store(index, std::memory_order_relaxed);
  rx.filter_current.store(&dsp_filter_tables[table][index], std::memory_order_release);
  thr_unlock(&rx.dsp_lock);
}

void rx_select_filter_by_bw(int32_t hz) {
  dsp_filters_design();
  rx_select_filter(dsp_filter_index_by_bw(hz));
}

void rx_select_filter_by_text(txt_in text) { rx_select_filter(dsp_filter_index_by_text(text)); }

void rx_select_table(int32_t table) {
  rx.filter_table.store(table != 0 ? 1 : 0);
  rx_select_filter(rx.filter_index.load());
}

void rx_print_filter() {
  const dsp_filter* f = &dsp_filter_tables[rx.filter_table.load()][rx.filter_index.load()];
  txt_print(TX("Channel filter %s%i: %i.%i kHz\n"), txt_char('A' + rx.filter_table.load()), rx.filter_index.load(),
            f->pass_hz / 1000, f->pass_hz % 1000 / 100);
}

void rx_set_mode(int32_t mode) {
  rx.demod_mode.store(mode == 1 && rx_prog->am ? 1 : 2);
  rx.title_dirty.store(true);
}

void rx_set_fm_precise(bool on) {
  rx.fm_precise.store(on);
  rx.title_dirty.store(true);
}

void rx_set_volume(int32_t percent) {
  rx.volume.store(percent < 0 ? 0 : (percent > 500 ? 500 : percent));
  rx.title_dirty.store(true);
}

void rx_set_mute(bool on) {
  rx.mute.store(on);
  rx.title_dirty.store(true);
}

void rx_set_noise_filter(int32_t mode) {
  rx.noise_mode.store(mode < 0 || mode > 2 ? 0 : mode);
  rx.title_dirty.store(true);
}

void rx_set_squelch(bool on) {
  rx.squelch_on.store(on);
  rx.title_dirty.store(true);
}

void rx_set_recording(bool on) {
  rx.recording.store(on);
  rx.title_dirty.store(true);
}

void rx_set_pause(bool on) {
  if (rx.paused.load() == on) return;
  rx.paused.store(on);
  if (!rx.file_input && dev()->set_test_mode) dev()->set_test_mode(rx_device_index(), on ? 1 : 0);
  if (!on) rx_test_summary();
}
