// The detector and the spectrum estimate as listeners of the chunk procedure.
#include "receiver/rx_detect.h"

#include "receiver/rx_actions.h"
#include "receiver/rx_chain.h"
#include "receiver/rx_program.h"
#include "receiver/rx_state.h"

// Processing-thread state; rx_offsets is shared by both detectors and the spectrum estimate, so
// all three steer the same offset memory.
dsp_det_state rx_det;
dsp_det16_state rx_det16;
dsp_spec_state rx_spec;
dsp_offset_memory rx_offsets;

namespace {

// The 16-bit detector looks only through channel filters of this passband, Hz.
constexpr int32_t det16_pass_low = 9500;
constexpr int32_t det16_pass_high = 12500;

// A fresh snapshot of the receiver's settings on each call; pass_hz is 0 while no channel filter
// has been chosen yet.
dsp_det_settings settings_now() {
  const dsp_filter* f = rx.filter_current.load(std::memory_order_relaxed);
  return dsp_det_settings{rx.device_hz.load(std::memory_order_relaxed), rx.afc_on.load(std::memory_order_relaxed),
                          rx.offset_factor.load(std::memory_order_relaxed), f ? f->pass_hz : 0,
                          rx.demod_mode.load(std::memory_order_relaxed), rx.rate60_chunk};
}

// The offset of the program's front end.
int32_t* shift() { return rx_prog->front->shift_hz; }

// changed starts false, so only the kernel can raise it; take_tracking then acts on it.
dsp_det_tracking tracking_now() {
  return dsp_det_tracking{*shift(), rx.offset_estimate.load(std::memory_order_relaxed), false};
}

// Writes the shift back into the running front end's shift_hz, so the next chunk's coarse shift
// uses the new offset. A change records change level 4 and marks the status for redrawing.
void take_tracking(const dsp_det_tracking& t) {
  *shift() = t.shift_hz;
  rx.offset_estimate.store(t.offset_estimate, std::memory_order_relaxed);
  if (t.changed) {
    rx_note_change(4);
    rx.status_dirty.store(true, std::memory_order_relaxed);
  }
}

}  // namespace

int32_t rx_detect_chunk(const int32_t* iq, int32_t n, bool run) {
  // Clearing the level when off keeps a lock from an earlier chunk from lingering.
  if (!run || rx.detector_off.load(std::memory_order_relaxed)) {
    rx_det.level = 0;
    return 0;
  }
  dsp_det_tracking t = tracking_now();
  const bool ready = dsp_det_process(&rx_det, &rx_offsets, iq, n, settings_now(), &t);
  take_tracking(t);
  // ready means a full block of symbols, so the network client gets whole blocks only.
  if (ready)
    if (auto send = rx_listeners.net_symbols.load(std::memory_order_acquire)) send(rx_det.symbols, dsp_det_symbols);
  return rx_det.level;
}

int32_t rx_detect16_chunk(const int32_t* iq, int32_t n, bool run) {
  const dsp_filter* f = rx.filter_current.load(std::memory_order_relaxed);
  const int32_t pass = f ? f->pass_hz : 0;
  // Both passband bounds are inclusive. The lock is cleared whenever this detector does not run,
  // so a later run starts unlocked.
  if (!run || rx.detector_off.load(std::memory_order_relaxed) || pass < det16_pass_low || pass > det16_pass_high) {
    rx_det16.locked = false;
    return 0;
  }
  dsp_det_tracking t = tracking_now();
  const bool ready =
      dsp_detector16(&rx_det16, &rx_offsets, iq, n, rx.device_hz.load(std::memory_order_relaxed), &t);
  take_tracking(t);
  if (ready)
    if (auto send = rx_listeners.net_symbols.load(std::memory_order_acquire)) send(rx_det16.batch, dsp_det16_batch);
  return rx_det16.locked ? dsp_digital_level : 0;
}

void rx_spectrum_chunk(const int32_t* iq, int32_t n) {
  // exchange consumes the key flag, so each key change reaches the estimate once.
  if (rx.afc_key_changed.exchange(false, std::memory_order_relaxed)) rx_spec.afc_key_changed = true;
  dsp_spec_accumulate(&rx_spec, iq, n);
  dsp_det_tracking t = tracking_now();
  dsp_spec_evaluate(&rx_spec, &rx_offsets, settings_now(), &t);
  take_tracking(t);
}

void rx_spectrum_install() {
  dsp_spec_init(&rx_spec);
  // The release store comes after the plan, so the processing thread sees a planned estimate.
  rx_listeners.spectrum_estimate.store(rx_spectrum_chunk, std::memory_order_release);
}

void rx_detect16_install() {
  dsp_det16_reset(&rx_det16);
  // Both installs write the same digital_detector slot: whichever runs last is the detector.
  rx_listeners.digital_detector.store(rx_detect16_chunk, std::memory_order_release);
  rx_spectrum_install();
}

void rx_detect_install() {
  dsp_det_reset(&rx_det);
  rx_listeners.digital_detector.store(rx_detect_chunk, std::memory_order_release);
  rx_spectrum_install();
}
