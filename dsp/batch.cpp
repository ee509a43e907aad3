// Batch signal search (see batch.h).
#include "dsp/batch.h"

#include <cmath>
#include "dsp/window.h"
#include "runtime/err.h"
#include "runtime/mem.h"

namespace {

constexpr int32_t segments = 15;
constexpr int32_t segment_step = 32768;   // neighbours overlap by half
constexpr int32_t groups = dsp_batch_points / 4;
constexpr int32_t floor_rounds = 2000;
constexpr int32_t floor_first_group = 13311, floor_last_group = 3072;
constexpr int32_t exclusion_bins = 120;
constexpr double q_full_scale = 2097152.0;  // the strongest bin's scaled power

// Half away from zero, as the search rounds.
int32_t round_half_away(double v) { return static_cast<int32_t>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

int32_t dc_step(int32_t dc, int64_t mean) { return dc + (mean > dc ? 1 : (mean < dc ? -1 : 0)); }

}  // namespace

void dsp_batch_init(dsp_batch_state* st) {
  if (st->plan) return;
  dsp_fft_require();
  st->segment = static_cast<float*>(dsp_fft.alloc(2 * sizeof(float) * dsp_batch_points));
  if (!st->segment) err_fatal(TX("out of memory for the batch transform"));
  st->window = static_cast<float*>(mem_alloc(sizeof(float) * dsp_batch_points));
  st->converted = static_cast<int32_t*>(mem_alloc(sizeof(int32_t) * 2 * dsp_batch_samples));
  st->power = static_cast<double*>(mem_alloc(sizeof(double) * dsp_batch_points));
  st->q = static_cast<int32_t*>(mem_alloc(sizeof(int32_t) * dsp_batch_points));
  st->marks = static_cast<uint8_t*>(mem_alloc(dsp_batch_points));
  st->value = static_cast<int32_t*>(mem_alloc(sizeof(int32_t) * dsp_batch_points));
  dsp_flat_top_window_rounded(st->window, dsp_batch_points);
  // Whatever the settings' transform size, the search plans its own.
  st->plan = dsp_fft_plan_forward(dsp_batch_points, st->segment, st->segment);
  if (!st->plan) err_fatal(TX("the FFT library could not plan a %i-point transform"), dsp_batch_points);
}

int32_t dsp_batch_width(int32_t pass_hz) { return pass_hz == 4000 ? 15 : (pass_hz == 9500 ? 38 : 30); }

int32_t dsp_batch_offset_hz(int32_t bin) {
  return static_cast<int32_t>(static_cast<int64_t>(bin - dsp_batch_first_bin) * 1500000 / 40960);
}

int32_t dsp_batch_analyse(dsp_batch_state* st, const uint8_t* file, int32_t width) {
  // DC: each estimate moves one unit toward the file's mean, then every
  // sample is converted as the front end does.
  int64_t sum_i = 0, sum_q = 0;
  for (int32_t k = 0; k < dsp_batch_samples; k++) {
    sum_i += file[2 * k];
    sum_q += file[2 * k + 1];
  }
  st->dc_i = dc_step(st->dc_i, sum_i * 128 / dsp_batch_samples);
  st->dc_q = dc_step(st->dc_q, sum_q * 128 / dsp_batch_samples);
  for (int32_t k = 0; k < dsp_batch_samples; k++) {
    st->converted[2 * k] = file[2 * k] * 128 - st->dc_i;
    st->converted[2 * k + 1] = file[2 * k + 1] * 128 - st->dc_q;
  }

  // Summed powers of 15 windowed, half-overlapping segments.
  for (int32_t b = 0; b < dsp_batch_points; b++) st->power[b] = 0;
  for (int32_t s = segments; s >= 1; s--) {
    const int32_t* in = st->converted + 2 * static_cast<int64_t>(s) * segment_step;
    for (int32_t k = 0; k < dsp_batch_points; k++) {
      st->segment[2 * k] = static_cast<float>(in[2 * k]) * st->window[k];
      st->segment[2 * k + 1] = static_cast<float>(in[2 * k + 1]) * st->window[k];
    }
    dsp_fft.execute(st->plan);
    for (int32_t b = 0; b < dsp_batch_points; b++) {
      const double re = st->segment[2 * b], im = st->segment[2 * b + 1];
      st->power[b] += re * re + im * im;
    }
  }
  // 0 Hz to the middle.
  for (int32_t b = 0; b < dsp_batch_points / 2; b++) {
    const double t = st->power[b];
    st->power[b] = st->power[b + dsp_batch_points / 2];
    st->power[b + dsp_batch_points / 2] = t;
  }

  // Scaled powers; an empty spectrum has nothing to scale against.
  double largest = 0;
  for (int32_t b = 0; b < dsp_batch_points; b++) largest = st->power[b] > largest ? st->power[b] : largest;
  if (!(largest > 0) || !std::isfinite(largest)) return dsp_batch_no_spectrum;
  const double scale = q_full_scale / largest;
  for (int32_t b = 0; b < dsp_batch_points; b++) st->q[b] = round_half_away(st->power[b] * scale);

  // Noise floor: the mean of the 2,000 smallest non-zero groups. Rounds
  // that find no group left add 0, so a nearly empty band has a low floor.
  static int32_t g[groups];
  for (int32_t k = 0; k < groups; k++)
    g[k] = st->q[4 * k] + st->q[4 * k + 1] + st->q[4 * k + 2] + st->q[4 * k + 3];
  int64_t total = 0;
  for (int32_t round = 0; round < floor_rounds; round++) {
    int32_t best = -1;
    for (int32_t k = floor_first_group; k >= floor_last_group; k--)
      if (g[k] != 0 && (best < 0 || g[k] < g[best])) best = k;
    if (best < 0) continue;
    total += g[best];
    g[best] = 0;
  }
  st->floor_total = total;
  st->floor = static_cast<int32_t>(total / floor_rounds);
  for (int32_t k = 0; k < groups; k++) {
    const int32_t gk = st->q[4 * k] + st->q[4 * k + 1] + st->q[4 * k + 2] + st->q[4 * k + 3];
    const uint8_t m = static_cast<int64_t>(gk) > static_cast<int64_t>(st->floor) * 40 ? 1 : 0;
    for (int32_t j = 0; j < 4; j++) st->marks[4 * k + j] = m;
  }

  // Peak values: the two windows around the bin against the outer two.
  for (int32_t b = 0; b < dsp_batch_points; b++) st->value[b] = 0;
  for (int32_t b = dsp_batch_first_bin; b <= dsp_batch_last_bin; b++) {
    if (!st->marks[b]) continue;
    int64_t s[6];
    for (int32_t i = 0; i < 6; i++) {
      s[i] = 1;
      const int32_t from = b + (i - 3) * width;
      for (int32_t j = 0; j < width; j++) s[i] += st->q[from + j];
    }
    const int64_t v = (s[2] + s[3]) * 100 / (s[0] + s[5]);
    st->value[b] = v < 250 ? 0 : static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v);
  }

  // Picking: the strongest first; each shuts out 120 bins on either side.
  int32_t picked = 0;
  for (;;) {
    int32_t best = -1;
    for (int32_t b = dsp_batch_last_bin; b >= dsp_batch_first_bin; b--)
      if (st->value[b] > 0 && (best < 0 || st->value[b] > st->value[best])) best = b;
    if (best < 0) break;
    for (int32_t d = 1; d <= exclusion_bins; d++) {
      if (best - d >= 0) st->value[best - d] = st->value[best - d] < 0 ? st->value[best - d] : 0;
      if (best + d < dsp_batch_points) st->value[best + d] = st->value[best + d] < 0 ? st->value[best + d] : 0;
    }
    st->value[best] = -st->value[best];
    if (++picked >= dsp_batch_max_peaks) break;
  }
  return picked;
}

int32_t dsp_batch_peak_bin(const dsp_batch_state* st, int32_t bin, int32_t width) {
  int32_t best = bin;
  for (int32_t b = bin - width; b < bin + width; b++)
    if (b >= 0 && b < dsp_batch_points && st->q[b] > st->q[best]) best = b;
  return best;
}
