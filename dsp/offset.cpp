// Offset memory and the channel spectrum estimate (see detect.h).
//
// The estimate compares the power in the upper and the lower half of the
// passband over 90 spectra of 512 samples (0.96 s at 48,000 samples/s) and
// moves the remembered offset toward the stronger half by a step that grows
// with the imbalance. A flat passband (small spread) never moves it.
#include <cmath>
#include "dsp/detect.h"
#include "dsp/window.h"
#include "runtime/err.h"

namespace {

constexpr int32_t points = 512;
constexpr int32_t spectra_per_evaluation = 90;

// Adds the power of `bins` transform outputs to as many accumulated bins.
void add_power(float* power, const float* spectrum, int32_t bins) {
  for (int32_t k = 0; k < bins; k++) {
    const float re = spectrum[2 * k], im = spectrum[2 * k + 1];
    power[k] += re * re + im * im;
  }
}

}  // namespace

void dsp_offset_clear(dsp_offset_memory* m) { *m = dsp_offset_memory{}; }

void dsp_offset_store(dsp_offset_memory* m, int32_t device_hz, int32_t offset) {
  int32_t slot = -1;
  for (int32_t i = dsp_offset_entries - 1; i >= 0 && slot < 0; i--)
    if (m->key[i] == 0 || m->key[i] == device_hz) slot = i;
  if (slot < 0) {
    dsp_offset_clear(m);
    slot = dsp_offset_entries - 1;
  }
  m->key[slot] = device_hz;
  m->offset[slot] = offset;
}

int32_t dsp_offset_lookup(const dsp_offset_memory* m, int32_t device_hz) {
  for (int32_t i = dsp_offset_entries - 1; i >= 0; i--)
    if (m->key[i] == device_hz) return m->offset[i];
  return 0;
}

void dsp_spec_init(dsp_spec_state* st) {
  if (st->plan) return;
  dsp_fft_require();
  const size_t bytes = 2 * sizeof(float) * points;
  st->collect = static_cast<float*>(dsp_fft.alloc(bytes));
  st->spectrum = static_cast<float*>(dsp_fft.alloc(bytes));
  if (!st->collect || !st->spectrum) err_fatal(TX("out of memory for the channel spectrum estimate"));
  // Flat-top: the estimate weighs power, not shape.
  dsp_flat_top_window_rounded(st->window, points);
  st->plan = dsp_fft_plan_forward(points, st->collect, st->spectrum);
  if (!st->plan) err_fatal(TX("the FFT library could not plan a %i-point transform"), points);
  for (int32_t k = 0; k < 2 * points; k++) st->collect[k] = st->spectrum[k] = 0;
}

void dsp_spec_accumulate(dsp_spec_state* st, const int32_t* iq, int32_t n) {
  if (!st->plan) dsp_spec_init(st);
  int32_t i = 0;
  while (i < n) {
    // Windowed as it is collected (the same single rounding as afterwards),
    // a run at a time up to the end of the chunk or of the spectrum.
    const int32_t run = n - i < points - st->fill ? n - i : points - st->fill;
    const float* w = st->window + st->fill;
    float* c = st->collect + 2 * st->fill;
    const int32_t* x = iq + 2 * i;
    for (int32_t j = 0; j < run; j++) {
      c[2 * j] = static_cast<float>(x[2 * j]) * w[j];
      c[2 * j + 1] = static_cast<float>(x[2 * j + 1]) * w[j];
    }
    i += run;
    st->fill += run;
    if (st->fill < points) break;
    dsp_fft.execute(st->plan);
    // 0 Hz at bin 256: the transform's upper half (negative frequencies)
    // goes first.
    add_power(st->power, st->spectrum + points, points / 2);
    add_power(st->power + points / 2, st->spectrum, points / 2);
    st->count++;
    st->fill = 0;
  }
}

void dsp_spec_evaluate(dsp_spec_state* st, dsp_offset_memory* mem, const dsp_det_settings& set,
                       dsp_det_tracking* track) {
  // 1. A retune starts the accumulation again at the remembered offset.
  if (set.device_hz != st->device_hz) {
    st->device_hz = set.device_hz;
    st->count = 0;
    for (float& p : st->power) p = 0;
    track->shift_hz = track->offset_estimate = dsp_offset_lookup(mem, set.device_hz);
    return;
  }
  if (st->count < spectra_per_evaluation) return;
  st->count = 0;

  // 3.-4. The passband's bins, scaled down, their mean and relative spread.
  int32_t m = set.pass_hz / 250;
  if (m > points / 2) m = points / 2;
  if (m < 1) m = 1;
  double sum = 0;
  for (int32_t i = 0; i < m; i++) {
    st->power[256 + i] *= 1e-10f;
    st->power[255 - i] *= 1e-10f;
    sum += st->power[256 + i] + st->power[255 - i];
  }
  const float mean = static_cast<float>(sum / (2 * m));
  float var = 0;
  for (int32_t i = 0; i < m; i++) {
    const float a = st->power[256 + i] - mean, b = st->power[255 - i] - mean;
    var += a * a + b * b;
  }
  // A silent passband (mean 0, or not a number) has no spread to judge: the
  // offset then stays where it is instead of creeping by the symmetric step.
  const bool judged = mean > 0 && std::isfinite(mean);
  const float spread = judged ? std::sqrt(var / static_cast<float>(2 * m)) / mean : 0.0f;

  // 5.-6. Direction and step from the halves' powers.
  float upper = 1, lower = 1;
  for (int32_t i = 0; i < m; i++) {
    upper += st->power[256 + i];
    lower += st->power[256 - i];
  }
  const int32_t d = upper >= lower ? 1 : -1;
  const float ratio = upper >= lower ? upper / lower : lower / upper;
  int32_t step = 250;
  if (ratio < 2.0f) step = 100;
  if (ratio < 1.4f) step = 10;
  if (ratio < 1.2f) step = 5;
  if (ratio < 1.1f) step = 1;
  if (ratio < 1.0f) step = 0;
  if (!judged || spread <= 0.4f) step = 0;

  // 7. The new offset, remembered for this frequency.
  const int32_t factor = set.offset_factor == 1 ? 1 : 0;
  track->shift_hz = set.afc_on ? (dsp_offset_lookup(mem, set.device_hz) + d * step) * factor : 0;
  dsp_offset_store(mem, set.device_hz, track->shift_hz);
  track->offset_estimate = track->shift_hz;
  for (float& p : st->power) p = 0;

  // 8. The A key or a runaway offset starts the memory afresh.
  if (st->afc_key_changed || track->shift_hz > 100000 || track->shift_hz < -100000) {
    st->afc_key_changed = false;
    dsp_offset_clear(mem);
    track->shift_hz = track->offset_estimate = 0;
  }
}
