// Squelch and demodulation after the channel filter.
//
// Scale: the channel filter delivers values up to about 2^29. The normaliser
// brings FM blocks below 2^23 (so the discriminator's products stay well inside
// 64 bits) and AM blocks below 2^30. The discriminator still computes in 128
// bits: a block whose negative extreme is far larger than its positive one is
// not scaled down by the signed maximum, and its products must not wrap.
#include "dsp/demod.h"
#include <array>
#include <cmath>
#include "dsp/filters.h"
#include "dsp/front.h"
#include "dsp/window.h"
#include "runtime/err.h"
#include "runtime/stored_text.h"
#include "runtime/txt.h"


namespace {

// Transition class of (previous quadrant, current quadrant), quadrant code
// 2 x (I >= 0) + (Q >= 0): 0 same, 1 one step clockwise, 2 one step
// counter-clockwise, 3 opposite.
constexpr uint8_t transition_class[16] = {0, 1, 2, 3, 2, 0, 3, 1, 1, 3, 0, 2, 3, 2, 1, 0};

// Opposite-quadrant jumps per 48 chunks below which the phase detector calls
// the channel occupied, by filter index.
constexpr int32_t jump_limit_scan[5] = {1, 10, 13, 25, 40};
constexpr int32_t jump_limit[5] = {3, 20, 27, 45, 112};

// Spectrum detector layout by filter index: total width and sub-band width in
// bins of 93.75 Hz; six sub-bands centred on 0 Hz.
constexpr int32_t band_total[5] = {36, 72, 90, 114, 210};
constexpr int32_t band_width[5] = {6, 12, 15, 19, 35};

int32_t clamp_index(int32_t i) { return i < 0 ? 0 : (i > 4 ? 4 : i); }

int32_t significant_bits(uint32_t v) { return v == 0 ? 0 : 32 - __builtin_clz(v); }

int32_t clamp_audio(int64_t v) {
  return static_cast<int32_t>(v > 32767 ? 32767 : (v < -32767 ? -32767 : v));
}

// Phase detector and spectrum detector for one chunk with counter value c.
void squelch_detectors(dsp_squelch_state* sq, const int32_t* iq, int32_t n, int32_t c,
                       const dsp_squelch_settings& set, dsp_squelch_status* out) {
  const int32_t fi = clamp_index(set.filter_index);
  const bool scan = set.scan;

  if (c == 0)
    for (int32_t& t : sq->transitions) t = 0;
  dsp_phase_count(sq->transitions, iq, n);
  if (c == dsp_sq_period - 1)
    out->phase_hit.store(dsp_phase_decide(sq->transitions, fi, scan), std::memory_order_relaxed);

  if (!sq->plan) dsp_squelch_init(sq);
  if (c == 0)
    for (float& p : sq->power) p = 0;
  const int32_t per_chunk = dsp_sq_fft_size / 8;
  float* slot = sq->collect + 2 * (c % 8) * per_chunk;
  const int32_t take = n < per_chunk ? n : per_chunk;
  for (int32_t k = 0; k < 2 * take; k++) slot[k] = static_cast<float>(iq[k]);
  if (c % 8 == 7) {
    for (int32_t k = 0; k < dsp_sq_fft_size; k++) {
      sq->collect[2 * k] *= sq->window[k];
      sq->collect[2 * k + 1] *= sq->window[k];
    }
    dsp_fft.execute(sq->plan);
    dsp_fft_swap_halves(sq->spectrum, dsp_sq_fft_size);
    for (int32_t k = 0; k < dsp_sq_fft_size; k++) {
      const float re = sq->spectrum[2 * k], im = sq->spectrum[2 * k + 1];
      sq->power[k] += re * re + im * im;
    }
  }
  if (c == dsp_sq_period - 1)
    out->spectrum_hit.store(dsp_spectrum_decide(sq->power, fi, scan), std::memory_order_relaxed);
}

}  // namespace

uint32_t dsp_isqrt64(uint64_t v) {
  // Digit by digit, two bits of v per result bit; exact for every v.
  uint64_t root = 0;
  uint64_t bit = uint64_t{1} << 62;
  while (bit > v) bit >>= 2;
  while (bit != 0) {
    if (v >= root + bit) {
      v -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return static_cast<uint32_t>(root);
}

int32_t dsp_normalise(dsp_demod_state* st, int32_t* iq, int32_t n, int32_t mode) {
  // Largest signed value, not the largest magnitude.
  int32_t m = INT32_MIN;
  for (int32_t k = 0; k < 2 * n; k++) m = iq[k] > m ? iq[k] : m;
  const uint32_t top = m > 0 ? static_cast<uint32_t>(m) : 0;
  int32_t s;
  if (mode == 1) {
    // AM: a larger shift is taken at once and held for 5,000 chunks, so the
    // level does not pump with the modulation.
    s = significant_bits(top >> 30);
    if (s > st->norm_shift) {
      st->norm_hold = dsp_norm_hold_chunks;
    } else if (st->norm_hold > 0) {
      st->norm_hold--;
      s = st->norm_shift;
    }
    st->norm_shift = s;
  } else {
    s = significant_bits(top >> 23);
  }
  if (s > 0) {
    const int64_t h = int64_t{1} << (s - 1);
    for (int32_t k = 0; k < 2 * n; k++) {
      const int64_t v = iq[k];
      iq[k] = static_cast<int32_t>(v >= 0 ? (v + h) >> s : (v - h) >> s);
    }
  }
  return s;
}

namespace {

// The value of dsp_fm_value in 64-bit arithmetic, for samples below 2^23 in
// size and k below 2^15 (the normaliser's range and every filter's k): the
// products are below 2^46, x and y below 2^47 and k times a difference of
// two of them below 2^63, so each step gives what the 128-bit form gives.
int32_t fm_value_narrow(int64_t pi, int64_t pq, int64_t ci, int64_t cq, int64_t k) {
  const int64_t x = pi * cq - ci * pq;
  const int64_t y = ci * pi + cq * pq;
  if (x == 0 && y == 0) return 0;
  const int64_t a = x < 0 ? -x : x;
  const int64_t t = y >= 0 ? k - k * (y - a) / (y + a) : 3 * k - k * (y + a) / (a - y);
  const int32_t r = clamp_audio(t - 2 * k);
  return x >= 0 ? r : -r;
}

bool narrow_sample(int32_t v) { return v > -(1 << 23) && v < (1 << 23); }

}  // namespace

int32_t dsp_fm_value(int32_t pi, int32_t pq, int32_t ci, int32_t cq, int32_t k) {
  if (narrow_sample(pi) && narrow_sample(pq) && narrow_sample(ci) && narrow_sample(cq) && k >= 0 && k < (1 << 15))
    return fm_value_narrow(pi, pq, ci, cq, k);
  // x and y: imaginary and real part of the sample times the conjugate of its
  // predecessor. t approximates 4k/pi times the phase step by a rational
  // function per half plane: 0 at no step, 2k at a quarter turn, 4k at half.
  using wide = __int128;
  const wide x = wide{pi} * cq - wide{ci} * pq;
  const wide y = wide{ci} * pi + wide{cq} * pq;
  if (x == 0 && y == 0) return 0;
  const wide a = x < 0 ? -x : x;
  const wide kk = k;
  const wide t = y >= 0 ? kk - kk * (y - a) / (y + a) : 3 * kk - kk * (y + a) / (a - y);
  const int32_t r = clamp_audio(static_cast<int64_t>(t - 2 * kk));
  return x >= 0 ? r : -r;
}

// ---- the precise discriminator ----
//
// The standard discriminator's rational form lets its gain fall from 2k per
// radian at the quarter turn to k an eighth of a turn away, which puts the
// third harmonic of a 1 kHz tone at 2,500 Hz deviation 28 dB below the tone:
// above the noise of any signal more than about 20 dB above the noise in
// 12.5 kHz. The precise form measures the angle of the conjugate
// product by CORDIC vectoring in integers: the point is turned into the first
// quadrant, scaled so that its larger coordinate has 30 significant bits, and
// turned towards the real axis by +-atan(2^-i) for i = 0..30, summing the
// turns. The angle comes out in units of pi / 2^31 (a half turn is 2^31).
// Its error is the sum of the table's roundings (below 16 units) and of the
// shifts' truncations (at most one unit of the coordinates' 30 bits a turn):
// below 5e-8 rad, a few thousandths of an output step at the narrowest
// filter's gain, so the output is the correctly rounded value except within
// that distance of a half.

namespace {

constexpr int32_t cordic_steps = 31;  // atan(2^-30) is the last turn above half a unit

// atan(t) by its series, for t <= 1/2 (the terms fall by 4 each).
constexpr double atan_series(double t) {
  double sum = 0, power = t;
  for (int32_t n = 0; n < 40; n++, power *= t * t) sum += (n % 2 ? -power : power) / (2 * n + 1);
  return sum;
}

// atan(2^-i) in units of pi / 2^31, rounded.
constexpr std::array<int64_t, cordic_steps> cordic_turns = [] {
  std::array<int64_t, cordic_steps> t{};
  t[0] = int64_t{1} << 29;  // atan(1) = pi / 4
  double step = 1;
  for (int32_t i = 1; i < cordic_steps; i++) {
    step /= 2;
    t[i] = static_cast<int64_t>(atan_series(step) * 2147483648.0 / 3.14159265358979323846 + 0.5);
  }
  return t;
}();
static_assert(cordic_turns[1] == 316933406 && cordic_turns[2] == 167458907 && cordic_turns[3] == 85004756);
static_assert(cordic_turns[30] == 1);

// The gain times pi / 2^31 (the angle's unit) in units of 2^-63.
constexpr int64_t fm_precise_scale =
    static_cast<int64_t>(dsp_fm_precise_gain * 3.14159265358979323846 * 4294967296.0 + 0.5);
static_assert(fm_precise_scale == 21610057889);

int32_t bit_length(unsigned __int128 v) {
  const uint64_t hi = static_cast<uint64_t>(v >> 64), lo = static_cast<uint64_t>(v);
  if (hi != 0) return 128 - __builtin_clzll(hi);
  return lo == 0 ? 0 : 64 - __builtin_clzll(lo);
}

// Angle of the point (y, a), a >= 0, not both 0, in units of pi / 2^31:
// 0 (on the positive real axis) .. 2^31 (on the negative one).
int64_t half_turn_angle(__int128 y, __int128 a) {
  // Into the first quadrant: a point left of the imaginary axis is turned a
  // quarter turn clockwise first.
  int64_t z = 0;
  unsigned __int128 px, py;
  if (y < 0) {
    px = static_cast<unsigned __int128>(a);
    py = static_cast<unsigned __int128>(-y);
    z = int64_t{1} << 30;
  } else {
    px = static_cast<unsigned __int128>(y);
    py = static_cast<unsigned __int128>(a);
  }
  // 30 significant bits for the larger coordinate: the CORDIC gain (1.65)
  // and the first quadrant's diagonal keep every value below 2^32.
  const int32_t shift = bit_length(px | py) - 30;
  if (shift > 0) {
    px >>= shift;
    py >>= shift;
  } else {
    px <<= -shift;
    py <<= -shift;
  }
  // Each turn's direction is a sign mask m (0: clockwise, -1: counter-
  // clockwise), applied as (d ^ m) - m: the direction follows the signal, so
  // a branch on it would be mispredicted half the time. A point on the real
  // axis stays there.
  int64_t x = static_cast<int64_t>(px), v = static_cast<int64_t>(py);
  for (int32_t i = 0; i < cordic_steps; i++) {
    const int64_t m = -static_cast<int64_t>(v < 0), on = -static_cast<int64_t>(v != 0);
    const int64_t dx = (v >> i) & on, dv = (x >> i) & on, dz = cordic_turns[i] & on;
    x += (dx ^ m) - m;
    v -= (dv ^ m) - m;
    z += (dz ^ m) - m;
  }
  return z;
}

}  // namespace

int32_t dsp_fm_value_precise(int32_t pi, int32_t pq, int32_t ci, int32_t cq, int32_t k) {
  using wide = __int128;
  const wide x = wide{pi} * cq - wide{ci} * pq;
  const wide y = wide{ci} * pi + wide{cq} * pq;
  if (x == 0 && y == 0) return 0;
  // gain x k x (angle - pi/2) with the angle in units of pi / 2^31: k times
  // (z - 2^30) times fm_precise_scale / 2^63 (below 2^96 in size for any k,
  // so the rounded value is below 2^33), rounded half away from zero.
  const wide v = wide{k} * (half_turn_angle(y, x < 0 ? -x : x) - (int64_t{1} << 30)) * fm_precise_scale;
  const wide half = wide{1} << 62;
  const wide rounded = v >= 0 ? (v + half) >> 63 : -((half - v) >> 63);
  const int32_t r = clamp_audio(static_cast<int64_t>(rounded));
  return x >= 0 ? r : -r;
}

namespace {

template <int32_t (*value)(int32_t, int32_t, int32_t, int32_t, int32_t)>
void fm_run(dsp_demod_state* st, const int32_t* iq, int32_t n, int32_t k, int16_t* out) {
  int32_t pi = st->fm_prev_i, pq = st->fm_prev_q;
  for (int32_t j = 0; j < n; j++) {
    const int32_t ci = iq[2 * j], cq = iq[2 * j + 1];
    out[j] = static_cast<int16_t>(value(pi, pq, ci, cq, k));
    pi = ci;
    pq = cq;
  }
  st->fm_prev_i = pi;
  st->fm_prev_q = pq;
}

}  // namespace

void dsp_fm_demod(dsp_demod_state* st, const int32_t* iq, int32_t n, int32_t pass_hz, int16_t* out,
                  dsp_fm_form form) {
  const int32_t k = 200000000 / (pass_hz > 0 ? pass_hz : 1);
  if (form == dsp_fm_precise)
    fm_run<dsp_fm_value_precise>(st, iq, n, k, out);
  else
    fm_run<dsp_fm_value>(st, iq, n, k, out);
}

void dsp_am_demod(dsp_demod_state* st, const int32_t* iq, int32_t n, int16_t* out) {
  int64_t divisor = st->am_divisor;
  int64_t mean = st->am_mean;
  int32_t low = st->am_low_count;
  int32_t quiet = st->am_quiet_count;
  for (int32_t j = 0; j < n; j++) {
    const int64_t i = iq[2 * j], q = iq[2 * j + 1];
    const int64_t c = dsp_isqrt64(static_cast<uint64_t>(i * i) + static_cast<uint64_t>(q * q));
    // The divisor grows until the deviation from the mean fits 32,000:
    // c / divisor - 32,000 - mean > 32,000 means c / divisor > limit. The
    // smallest divisor that satisfies it is computed at once (c / divisor
    // falls as the divisor grows, so stepping by one would end there too).
    const int64_t limit = 64000 + mean;
    if (c / divisor > limit) {
      divisor = limit < 0 ? c + 1 : c / (limit + 1) + 1;
      low = 0;
    }
    const int64_t level = c / divisor - 32000;
    const int64_t d = level - mean;
    if (level > 0) {
      low = 0;
    } else if (++low == 100) {
      if (quiet <= dsp_am_quiet_limit && divisor > 50) divisor = divisor * 9999 / 10000;
      low = 0;
    }
    if (c <= 2000000) {
      // Counting stops just above the limit: the decisions only ask "above".
      if (quiet <= dsp_am_quiet_limit) quiet++;
      if (quiet > dsp_am_quiet_limit) {
        divisor = 2048;
        low = 0;
      }
    } else {
      quiet = 0;
      if (divisor == 2048) divisor = 50;
    }
    mean = mean * 1020 / 1024 + level / 256;
    out[j] = static_cast<int16_t>(clamp_audio(d));
  }
  st->am_divisor = static_cast<int32_t>(divisor);
  st->am_mean = static_cast<int32_t>(mean);
  st->am_low_count = low;
  st->am_quiet_count = quiet;
}

void dsp_phase_count(int32_t transitions[4], const int32_t* iq, int32_t n) {
  if (n <= 0) return;
  uint32_t prev = 2u * (iq[0] >= 0) + (iq[1] >= 0);
  for (int32_t k = 1; k < n; k++) {
    const uint32_t cur = 2u * (iq[2 * k] >= 0) + (iq[2 * k + 1] >= 0);
    transitions[transition_class[prev * 4 + cur]]++;
    prev = cur;
  }
}

int32_t dsp_phase_decide(const int32_t transitions[4], int32_t filter_index, bool scan) {
  const int32_t a = transitions[1], b = transitions[2];
  if (a / (b + 1) > 2 || b / (a + 1) > 2) return 1;  // a steady rotation in one direction
  const int32_t fi = clamp_index(filter_index);
  return transitions[3] < (scan ? jump_limit_scan[fi] : jump_limit[fi]) ? 1 : 0;
}

int32_t dsp_spectrum_decide(const float* power, int32_t filter_index, bool scan) {
  // Power in the two middle sub-bands against the two outer ones, each sub-band
  // normalised to a share of 100,000,000 of the six together.
  const int32_t fi = clamp_index(filter_index);
  const int32_t m = band_total[fi], w = band_width[fi];
  const int32_t start = dsp_sq_fft_size / 2 - m / 2;
  float total = 0;
  for (int32_t k = start; k < start + 6 * w; k++) total += power[k];
  const float scale = total == 0 ? 0.0f : 100000000.0f / total;
  int64_t v[6];
  for (int32_t i = 0; i < 6; i++) {
    float sum = 0;
    for (int32_t k = start + i * w; k < start + i * w + w; k++) sum += power[k];
    v[i] = static_cast<int64_t>(scale * sum);
  }
  if (v[0] + v[5] == 0) v[0] = 1;
  const int64_t ratio = (v[2] + v[3]) * 100 / (v[0] + v[5]);
  return ratio >= (scan ? 400 : 200) ? 1 : 0;
}

void dsp_squelch_init(dsp_squelch_state* sq) {
  if (sq->plan) return;
  dsp_fft_require();
  const size_t bytes = 2 * sizeof(float) * dsp_sq_fft_size;
  sq->collect = static_cast<float*>(dsp_fft.alloc(bytes));
  sq->spectrum = static_cast<float*>(dsp_fft.alloc(bytes));
  if (!sq->collect || !sq->spectrum) err_fatal(TX("out of memory for the squelch transform"));
  // Flat-top (amplitude errors below 0.01 dB): a carrier between bins keeps its power.
  dsp_flat_top_window_rounded(sq->window, dsp_sq_fft_size);
  // Patient planning may use the buffers as scratch: plan before filling them.
  sq->plan = dsp_fft_plan_forward(dsp_sq_fft_size, sq->collect, sq->spectrum);
  if (!sq->plan) err_fatal(TX("the FFT library could not plan a %i-point transform"), dsp_sq_fft_size);
  for (int32_t k = 0; k < 2 * dsp_sq_fft_size; k++) {
    sq->collect[k] = 0;
    sq->spectrum[k] = 0;
  }
}

void dsp_squelch_step(dsp_squelch_state* sq, const int32_t* iq, int32_t n, const dsp_squelch_settings& set,
                      dsp_squelch_status* out) {
  int32_t seen = out->eval_count.load(std::memory_order_relaxed);
  const int32_t c = seen < 0 || seen >= dsp_sq_period ? 0 : seen;
  const bool on = set.on;
  if (on) {
    squelch_detectors(sq, iq, n, c, set, out);
  } else {
    out->phase_hit.store(1, std::memory_order_relaxed);
    out->spectrum_hit.store(1, std::memory_order_relaxed);
    out->closed.store(false, std::memory_order_relaxed);
    out->closed_count.store(0, std::memory_order_relaxed);
    out->open_count.store(dsp_sq_open_when_off, std::memory_order_relaxed);
  }
  // A retune clears the counter from the main thread; if it did so since the
  // load above, its 0 stands and this chunk takes no decision.
  const int32_t next = (c + 1) % dsp_sq_period;
  if (!out->eval_count.compare_exchange_strong(seen, next, std::memory_order_relaxed)) return;
  if (!on || next != dsp_sq_period - 1) return;
  // Decide with the results set at the end of the previous period.
  const bool signal = out->phase_hit.load(std::memory_order_relaxed) != 0 ||
                      out->spectrum_hit.load(std::memory_order_relaxed) != 0;
  if (signal) {
    out->closed.store(false, std::memory_order_relaxed);
    out->closed_count.store(0, std::memory_order_relaxed);
    out->open_count.fetch_add(1, std::memory_order_relaxed);
  } else {
    out->closed.store(true, std::memory_order_relaxed);
    out->closed_count.fetch_add(1, std::memory_order_relaxed);
    out->open_count.store(0, std::memory_order_relaxed);
  }
}

