// Squelch and demodulation: each integer stage against a plain reference
// written here from the arithmetic rules, the squelch decisions on their
// 48-chunk schedule, and the program stage's handling of the predecessor.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "dsp/demod.h"
#include "dsp/fft.h"
#include "dsp/filters.h"
#include "dsp/front.h"
#include "receiver/rx_state.h"

namespace {

// ---------------------------------------------------------------- references

uint64_t ref_isqrt(uint64_t v) {
  // Start near the answer, then step to the exact floor.
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<long double>(v)));
  while (r > 0 && static_cast<unsigned __int128>(r) * r > v) r--;
  while (static_cast<unsigned __int128>(r + 1) * (r + 1) <= v) r++;
  return r;
}

// Round to nearest with ties away from zero on the magnitude, then floor: the
// rule (v + h) >> s for v >= 0 and (v - h) >> s for v < 0 written as division.
int32_t ref_norm_value(int32_t v, int32_t s) {
  if (s == 0) return v;
  const long double h = std::ldexp(1.0L, s - 1);
  const long double x = v >= 0 ? (v + h) : (v - h);
  return static_cast<int32_t>(std::floor(x / std::ldexp(1.0L, s)));
}

int32_t ref_fm(__int128 pi, __int128 pq, __int128 ci, __int128 cq, __int128 k) {
  const __int128 x = pi * cq - ci * pq;
  const __int128 y = ci * pi + cq * pq;
  if (x == 0 && y == 0) return 0;
  const __int128 a = x < 0 ? -x : x;
  __int128 t;
  if (y >= 0)
    t = k - k * (y - a) / (y + a);
  else
    t = 3 * k - k * (y + a) / (a - y);
  __int128 r = t - 2 * k;
  if (r > 32767) r = 32767;
  if (r < -32767) r = -32767;
  return static_cast<int32_t>(x >= 0 ? r : -r);
}

// The AM detector exactly as its steps read, the divisor stepping by one.
struct ref_am {
  int64_t divisor = 1, mean = 0, low = 0, quiet = 0;
  int16_t step(int64_t i, int64_t q) {
    const int64_t c = static_cast<int64_t>(ref_isqrt(static_cast<uint64_t>(i * i + q * q)));
    int64_t n = c / divisor - 32000;
    int64_t d = n - mean;
    while (d > 32000) {
      divisor++;
      n = c / divisor - 32000;
      d = n - mean;
      low = 0;
    }
    if (n > 0) {
      low = 0;
    } else {
      low++;
      if (low == 100) {
        if (quiet <= 48000 && divisor > 50) divisor = divisor * 9999 / 10000;
        low = 0;
      }
    }
    if (c <= 2000000) {
      quiet++;
      if (quiet > 48000) {
        divisor = 2048;
        low = 0;
      }
    } else {
      quiet = 0;
      if (divisor == 2048) divisor = 50;
    }
    mean = mean * 1020 / 1024 + n / 256;
    return static_cast<int16_t>(d > 32767 ? 32767 : (d < -32767 ? -32767 : d));
  }
};

// Quadrant positions counter-clockwise from the first quadrant; the class is
// 0 same, 1 clockwise, 2 counter-clockwise, 3 opposite.
int32_t ref_class(int32_t pi, int32_t pq, int32_t ci, int32_t cq) {
  auto pos = [](int32_t i, int32_t q) {
    if (i >= 0 && q >= 0) return 0;
    if (i < 0 && q >= 0) return 1;
    if (i < 0) return 2;
    return 3;
  };
  const int32_t step = (pos(ci, cq) - pos(pi, pq) + 4) % 4;
  return step == 0 ? 0 : step == 1 ? 2 : step == 2 ? 3 : 1;
}

std::vector<int32_t> tone_block(int32_t n, double cycles_per_sample, double amplitude, double phase0 = 0) {
  std::vector<int32_t> v(2 * n);
  for (int32_t k = 0; k < n; k++) {
    const double ph = phase0 + 2 * M_PI * cycles_per_sample * k;
    v[2 * k] = static_cast<int32_t>(std::lround(amplitude * std::cos(ph)));
    v[2 * k + 1] = static_cast<int32_t>(std::lround(amplitude * std::sin(ph)));
  }
  return v;
}

class DemodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rx_prog = &recv_a_program;
    rx_select_table(0);
    rx_select_filter(1);
    rx.filter_table.store(0);
    rx_select_filter(1);
    rx.squelch_on.store(false);
    rx.sq.eval_count.store(0);
    rx.sq.open_count.store(0);
    rx.sq.closed_count.store(0);
    rx.sq.phase_hit.store(0);
    rx.sq.spectrum_hit.store(0);
    rx.demod_mode.store(2);
    rx.rate60_chunk = false;
    rx.digital_shown.store(false);
    rx_listeners.digital_detector = nullptr;
    rx_listeners.spectrum_estimate = nullptr;
    rx_listeners.scan_running = nullptr;
    rx_demod = dsp_demod_state{};
  }
};

// ---------------------------------------------------------------- kernels

TEST(DemodKernel, IntegerSquareRootIsExact) {
  const uint64_t cases[] = {0, 1, 2, 3, 4, 8, 9, 15, 16, 17, 99, 100, 4294967295ull,
                            4294967296ull, (1ull << 62) - 1, 1ull << 62, 0xFFFFFFFE00000001ull,
                            0xFFFFFFFE00000000ull, UINT64_MAX, 2000000ull * 2000000ull,
                            2000000ull * 2000000ull - 1};
  for (uint64_t v : cases) EXPECT_EQ(dsp_isqrt64(v), ref_isqrt(v)) << v;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; i++) {
    const uint64_t v = rng() >> (rng() % 64);
    ASSERT_EQ(dsp_isqrt64(v), ref_isqrt(v)) << v;
  }
}

TEST(DemodKernel, FrequencyNormaliserRoundsAsWritten) {
  struct norm_case {
    std::vector<int32_t> in;
    int32_t shift;
  };
  const norm_case cases[] = {
      {{(1 << 23) - 1, -5, 3, -(1 << 28)}, 0},       // signed maximum below 2^23: untouched, whatever the negatives
      {{1 << 23, -1, -2, -3}, 1},                     // -1 -> -1, -2 -> -2, -3 -> -2
      {{(1 << 24) + 3, 1, -1, -4}, 2},
      {{(1 << 29) + 12345, -7, 6, -(1 << 29)}, 7},
      {{INT32_MAX, INT32_MIN, 1, -1}, 8},
      {{-9, -3, -1, -100}, 0},                        // all negative: no shift
  };
  for (const norm_case& c : cases) {
    dsp_demod_state st;
    std::vector<int32_t> v = c.in;
    EXPECT_EQ(dsp_normalise(&st, v.data(), static_cast<int32_t>(v.size() / 2), 2), c.shift);
    for (size_t k = 0; k < v.size(); k++) EXPECT_EQ(v[k], ref_norm_value(c.in[k], c.shift)) << k;
  }
  // Random blocks: shift from the signed maximum, each value by the rule.
  std::mt19937 rng(3);
  for (int rep = 0; rep < 200; rep++) {
    std::vector<int32_t> v(128);
    const int32_t bits = 8 + rep % 23;
    for (int32_t& x : v) x = static_cast<int32_t>(rng() % (2u << bits)) - (1 << bits);
    std::vector<int32_t> in = v;
    int32_t m = INT32_MIN;
    for (int32_t x : in) m = std::max(m, x);
    int32_t s = 0;
    for (int64_t q = m > 0 ? (m >> 23) : 0; q > 0; q >>= 1) s++;
    dsp_demod_state st;
    ASSERT_EQ(dsp_normalise(&st, v.data(), 64, 2), s);
    for (size_t k = 0; k < v.size(); k++) ASSERT_EQ(v[k], ref_norm_value(in[k], s));
  }
}

TEST(DemodKernel, AmplitudeNormaliserHoldsALargerShift) {
  dsp_demod_state st;
  std::vector<int32_t> big = {1 << 30, 3, -3, 5};
  std::vector<int32_t> small = {1000, -1001, 7, -7};
  std::vector<int32_t> v = big;
  EXPECT_EQ(dsp_normalise(&st, v.data(), 2, 1), 1);
  EXPECT_EQ(v, (std::vector<int32_t>{1 << 29, 2, -2, 3}));
  // The shift stays for 5,000 more chunks, then follows the block again.
  for (int32_t chunk = 1; chunk <= 5000; chunk++) {
    v = small;
    ASSERT_EQ(dsp_normalise(&st, v.data(), 2, 1), 1) << chunk;
  }
  v = small;
  EXPECT_EQ(dsp_normalise(&st, v.data(), 2, 1), 0);
  EXPECT_EQ(v, small);
  // Below 2^30 no shift at all, and a negative extreme never counts.
  v = {-(1 << 30) - 5, 100, -200, 300};
  EXPECT_EQ(dsp_normalise(&st, v.data(), 2, 1), 0);
}

TEST(DemodKernel, DiscriminatorMatchesReference) {
  // Fixed steps: zero input, no step, quarter turn, half turn, both signs.
  const int32_t k = 200000000 / 7600;
  struct fm_case {
    int32_t pi, pq, ci, cq;
  };
  const fm_case cases[] = {
      {0, 0, 0, 0},     {1000, 0, 1000, 0},  {1000, 0, 0, 1000},  {1000, 0, -1000, 0},
      {1000, 0, 0, -1000}, {1000, 0, 707, 707}, {1000, 0, 707, -707}, {0, 0, 5, 9},
      {-3, 4, -4, -3},  {1 << 22, 1 << 22, -(1 << 22), 1 << 22}, {8388607, -8388607, -8388607, -8388607},
      // At and beyond the normaliser's range, where the 64-bit form gives way.
      {8388608, -8388607, -8388607, 8388608}, {-8388608, 8388607, 3, -8388608},
      {INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX}, {INT32_MIN, 1, INT32_MAX, -1},
  };
  for (const fm_case& c : cases)
    EXPECT_EQ(dsp_fm_value(c.pi, c.pq, c.ci, c.cq, k), ref_fm(c.pi, c.pq, c.ci, c.cq, k))
        << c.pi << "," << c.pq << " -> " << c.ci << "," << c.cq;
  EXPECT_EQ(dsp_fm_value(0, 0, 0, 0, k), 0);
  EXPECT_EQ(dsp_fm_value(1000, 0, 0, 1000, k), 0);  // a quarter turn is the centre
  // Random normalised samples over every filter's gain.
  std::mt19937 rng(11);
  const int32_t passbands[] = {3000, 4000, 6103, 6104, 7600, 9500, 12500, 20000, 22000};
  for (int32_t pass : passbands) {
    const int32_t kk = 200000000 / pass;
    for (int i = 0; i < 5000; i++) {
      auto r = [&] { return static_cast<int32_t>(rng() % (1u << 24)) - (1 << 23); };
      const int32_t a = r(), b = r(), c = r(), d = r();
      ASSERT_EQ(dsp_fm_value(a, b, c, d, kk), ref_fm(a, b, c, d, kk));
    }
  }
}

TEST(DemodKernel, DiscriminatorCarriesThePredecessorAcrossBlocks) {
  std::vector<int32_t> v = tone_block(128, 0.27, 3e6, 0.4);
  const int32_t k = 200000000 / 12500;
  struct form_case {
    dsp_fm_form form;
    std::function<int32_t(int32_t, int32_t, int32_t, int32_t)> value;
  };
  const form_case forms[] = {
      {dsp_fm_standard, [&](int32_t a, int32_t b, int32_t c, int32_t d) { return ref_fm(a, b, c, d, k); }},
      {dsp_fm_precise, [&](int32_t a, int32_t b, int32_t c, int32_t d) { return dsp_fm_value_precise(a, b, c, d, k); }},
  };
  for (const form_case& f : forms) {
    dsp_demod_state whole, split;
    whole.fm_prev_i = split.fm_prev_i = 123;
    whole.fm_prev_q = split.fm_prev_q = -456;
    std::vector<int16_t> out_whole(128), out_split(128);
    dsp_fm_demod(&whole, v.data(), 128, 12500, out_whole.data(), f.form);
    dsp_fm_demod(&split, v.data(), 64, 12500, out_split.data(), f.form);
    dsp_fm_demod(&split, v.data() + 128, 64, 12500, out_split.data() + 64, f.form);
    EXPECT_EQ(out_whole, out_split);
    EXPECT_EQ(out_whole[0], f.value(123, -456, v[0], v[1]));
    for (int32_t j = 1; j < 128; j++)
      ASSERT_EQ(out_whole[j], f.value(v[2 * j - 2], v[2 * j - 1], v[2 * j], v[2 * j + 1])) << f.form << " " << j;
  }
}

// ---------------------------------------------------------------- the precise discriminator

// The precise value before rounding and clamping, from the library's
// arctangent in extended precision.
long double ref_fm_precise(int32_t pi, int32_t pq, int32_t ci, int32_t cq, int32_t k) {
  const __int128 x = __int128{pi} * cq - __int128{ci} * pq;
  const __int128 y = __int128{ci} * pi + __int128{cq} * pq;
  if (x == 0 && y == 0) return 0;
  const long double ax = static_cast<long double>(x < 0 ? -x : x), ly = static_cast<long double>(y);
  const long double v = dsp_fm_precise_gain * k * (std::atan2(ax, ly) - std::acos(-1.0L) / 2);
  return x >= 0 ? v : -v;
}

int32_t round_clamp(long double v) {
  const long double r = std::round(v);  // halves away from zero
  return static_cast<int32_t>(std::clamp(r, -32767.0L, 32767.0L));
}

// The kernel gives the correctly rounded value, except where the exact one
// lies within five thousandths of a step of a half (there it may round the
// other way). Returns whether the value was one of those.
bool expect_precise(int32_t pi, int32_t pq, int32_t ci, int32_t cq, int32_t k) {
  const long double v = ref_fm_precise(pi, pq, ci, cq, k);
  const int32_t got = dsp_fm_value_precise(pi, pq, ci, cq, k);
  const long double frac = std::fabs(v - std::trunc(v));
  const bool near_half = std::fabs(frac - 0.5L) < 5e-3L && std::fabs(v) < 32767;
  if (near_half)
    EXPECT_LE(std::abs(got - round_clamp(v)), 1);
  else
    EXPECT_EQ(got, round_clamp(v)) << pi << "," << pq << " -> " << ci << "," << cq << " k " << k;
  return near_half;
}

TEST(DemodKernel, PreciseDiscriminatorAtChosenAngles) {
  const int32_t k = 200000000 / 22000;  // the widest filter: no clamping even at the fold
  const long double g = dsp_fm_precise_gain * k, quarter = std::acos(-1.0L) / 2;
  struct angle_case {
    int32_t pi, pq, ci, cq;
    long double expected;  // before rounding
  };
  const angle_case cases[] = {
      {0, 0, 0, 0, 0},                  // no signal
      {0, 0, 5, 9, 0},                  // a zero predecessor
      {5, 9, 0, 0, 0},                  // a zero sample
      {1000, 0, 0, 1000, 0},            // a quarter turn: the centre
      {-7, 3, -3, -7, 0},               // the same step elsewhere on the circle
      {1000, 0, 1000, 0, -g * quarter},  // no step: the lower end of the fold
      {1000, 0, -1000, 0, g * quarter},  // a half turn: the upper end
      {1000, 0, 707, 707, -g * quarter / 2},
      {1000, 0, -707, 707, g * quarter / 2},
      {1000, 0, 707, -707, g * quarter / 2},  // below the axis: the fold mirrors it
      {1000, 0, -1000, 1, g * (quarter - std::atan2(1.0L, 1000.0L))},    // just short of +pi
      {1000, 0, -1000, -1, -g * (quarter - std::atan2(1.0L, 1000.0L))},  // just past it: the sign flips
      {1 << 22, 0, 0, 1 << 22, 0},
      {8388607, -8388607, -8388607, -8388607, 0},
  };
  for (const angle_case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pi << "," << c.pq << " -> " << c.ci << "," << c.cq);
    EXPECT_EQ(dsp_fm_value_precise(c.pi, c.pq, c.ci, c.cq, k), round_clamp(c.expected));
    EXPECT_NEAR(static_cast<double>(ref_fm_precise(c.pi, c.pq, c.ci, c.cq, k)), static_cast<double>(c.expected),
                1e-6);
  }
  // A narrow filter clamps the fold's ends to full scale.
  EXPECT_EQ(dsp_fm_value_precise(1000, 0, 1000, 0, 200000000 / 4000), -32767);
  EXPECT_EQ(dsp_fm_value_precise(1000, 0, -1000, 0, 200000000 / 4000), 32767);
}

TEST(DemodKernel, PreciseDiscriminatorMatchesTheMeasuredAngle) {
  // The largest samples there are, where the products need all 64 bits.
  const int32_t extremes[][4] = {
      {INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX}, {INT32_MIN, 1, INT32_MAX, -1},
      {INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN}, {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MIN},
      {8388608, -8388607, -8388607, 8388608},       {1, 0, 0, 1},
      {1, 0, -1, 0},                                {-1, -1, 1, 1},
  };
  for (const auto& e : extremes) expect_precise(e[0], e[1], e[2], e[3], 200000000 / 22000);
  // Random samples in the normaliser's range, in the full range and tiny
  // ones, over every filter's gain.
  std::mt19937 rng(23);
  const int32_t passbands[] = {4000, 6103, 7600, 9500, 12500, 22000};
  const uint32_t spans[] = {1u << 24, 0, 1u << 4};
  int32_t near_half = 0, total = 0;
  for (int32_t pass : passbands)
    for (uint32_t span : spans)
      for (int i = 0; i < 3000; i++) {
        auto r = [&] {
          return span == 0 ? static_cast<int32_t>(rng()) : static_cast<int32_t>(rng() % span) - static_cast<int32_t>(span / 2);
        };
        const int32_t a = r(), b = r(), c = r(), d = r();
        near_half += expect_precise(a, b, c, d, 200000000 / pass);
        total++;
        if (HasFailure()) return;
      }
  EXPECT_LT(near_half, total / 100);
}

// A 1 kHz tone at 2,500 Hz deviation, sampled at 48,000/s around a quarter
// turn per sample as the chain hands it over: the fundamental and the third
// harmonic of each form's output over 100 periods.
struct tone_measure {
  double fundamental, third;
};
tone_measure measure_tone(dsp_fm_form form, int32_t pass_hz) {
  constexpr int32_t n = 4800;
  std::vector<int32_t> iq(2 * n + 2);  // from sample -1, the first one's predecessor
  for (int32_t j = -1; j < n; j++) {
    const double ph = M_PI / 2 * j + 2.5 * std::sin(2 * M_PI * j / 48);
    iq[2 * j + 2] = static_cast<int32_t>(std::lround(4000000 * std::cos(ph)));
    iq[2 * j + 3] = static_cast<int32_t>(std::lround(4000000 * std::sin(ph)));
  }
  dsp_demod_state st;
  st.fm_prev_i = iq[0];
  st.fm_prev_q = iq[1];
  std::vector<int16_t> out(n);
  dsp_fm_demod(&st, iq.data() + 2, n, pass_hz, out.data(), form);
  auto amplitude = [&](int32_t harmonic) {
    std::complex<double> sum = 0;
    for (int32_t j = 0; j < n; j++) sum += static_cast<double>(out[j]) * std::polar(1.0, -2 * M_PI * harmonic * j / 48);
    return std::abs(sum) * 2 / n;
  };
  return {amplitude(1), amplitude(3)};
}

TEST(DemodKernel, PreciseDiscriminatorKeepsTheLevelWithoutDistortion) {
  for (int32_t pass : {7600, 12500}) {
    SCOPED_TRACE(pass);
    const tone_measure standard = measure_tone(dsp_fm_standard, pass);
    const tone_measure precise = measure_tone(dsp_fm_precise, pass);
    // The same level: a switch of forms is not heard as a jump.
    EXPECT_NEAR(20 * std::log10(precise.fundamental / standard.fundamental), 0.0, 0.05);
    // The standard form's third harmonic is about 28 dB down; the precise
    // form's is at the level of the output's rounding.
    EXPECT_GT(20 * std::log10(standard.third / standard.fundamental), -32.0);
    EXPECT_LT(20 * std::log10(precise.third / precise.fundamental), -75.0);
  }
}

TEST(DemodKernel, AmDetectorMatchesReference) {
  // Envelope stretches: a strong carrier with modulation (the divisor grows
  // to fit), a quiet stretch longer than one second (divisor 2,048 on the
  // 48,001st quiet sample), then a carrier again (divisor 50), and a weak
  // carrier where the divisor shrinks by 9,999/10,000 steps.
  struct stretch {
    int32_t samples;
    double carrier;
    double depth;
  };
  const stretch plan[] = {{3000, 3e8, 0.5}, {48010, 1e6, 0.3}, {2000, 2e8, 0.5}, {20000, 2.5e6, 0.2},
                          {500, 1.1e9, 0.9}, {1000, 0, 0}};
  dsp_demod_state st;
  ref_am ref;
  int64_t t = 0;
  for (const stretch& s : plan) {
    std::vector<int32_t> v(2 * 64);
    for (int32_t done = 0; done < s.samples; done += 64) {
      for (int32_t j = 0; j < 64; j++, t++) {
        const double env = s.carrier * (1 + s.depth * std::sin(2 * M_PI * t / 48.0));
        v[2 * j] = static_cast<int32_t>(env * std::cos(0.3 * t));
        v[2 * j + 1] = static_cast<int32_t>(env * std::sin(0.3 * t));
      }
      std::vector<int16_t> out(64);
      dsp_am_demod(&st, v.data(), 64, out.data());
      for (int32_t j = 0; j < 64; j++) {
        ASSERT_EQ(out[j], ref.step(v[2 * j], v[2 * j + 1])) << "sample " << t - 64 + j;
      }
      ASSERT_EQ(st.am_divisor, ref.divisor);
      ASSERT_EQ(st.am_mean, ref.mean);
    }
  }
}

TEST(DemodKernel, AmQuietRuleSwitchesTheDivisor) {
  dsp_demod_state st;
  std::vector<int32_t> quiet(2 * 64, 1000), loud(2 * 64, 100000000);
  std::vector<int16_t> out(64);
  // 48,000 quiet samples leave the divisor alone; the 48,001st sets 2,048.
  for (int32_t k = 0; k < 750; k++) dsp_am_demod(&st, quiet.data(), 64, out.data());
  EXPECT_NE(st.am_divisor, 2048);
  dsp_am_demod(&st, quiet.data(), 1, out.data());
  EXPECT_EQ(st.am_divisor, 2048);
  // The first louder sample sets 50 (after it was detected with 2,048).
  dsp_am_demod(&st, loud.data(), 1, out.data());
  EXPECT_GE(st.am_divisor, 50);
  ref_am ref;
  ref.divisor = 2048;
  ref.quiet = 48001;
  ref.mean = 0;
  dsp_demod_state st2;
  st2.am_divisor = 2048;
  st2.am_quiet_count = 48001;
  dsp_am_demod(&st2, loud.data(), 1, out.data());
  EXPECT_EQ(out[0], ref.step(loud[0], loud[1]));
  EXPECT_EQ(st2.am_divisor, ref.divisor);
}

TEST(DemodKernel, PhaseTransitionsAndDecision) {
  std::mt19937 rng(5);
  int32_t counts[4] = {};
  int32_t expect[4] = {};
  std::vector<int32_t> v(2 * 64);
  for (int rep = 0; rep < 50; rep++) {
    for (int32_t& x : v) x = static_cast<int32_t>(rng() % 2001) - 1000;
    if (rep == 0)
      for (int32_t& x : v) x = x >= 0 ? 0 : x;  // zeros sit in the upper half planes
    dsp_phase_count(counts, v.data(), 64);
    for (int32_t k = 1; k < 64; k++) expect[ref_class(v[2 * k - 2], v[2 * k - 1], v[2 * k], v[2 * k + 1])]++;
  }
  for (int32_t c = 0; c < 4; c++) EXPECT_EQ(counts[c], expect[c]) << c;
  EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3], 50 * 63);

  struct decide_case {
    int32_t same, cw, ccw, opposite, filter, scan, expect;
  };
  const decide_case cases[] = {
      {0, 300, 99, 500, 1, 0, 1},   // 300 / 100 = 3 > 2: one direction dominates
      {0, 300, 100, 500, 1, 0, 0},  // 300 / 101 = 2
      {0, 10, 400, 500, 4, 0, 1},
      {0, 200, 200, 19, 1, 0, 1},   // fewer jumps than 20
      {0, 200, 200, 20, 1, 0, 0},
      {0, 200, 200, 9, 1, 1, 1},    // scan threshold 10
      {0, 200, 200, 10, 1, 1, 0},
      {0, 200, 200, 111, 4, 0, 1},
      {0, 200, 200, 2, 0, 0, 1},
      {0, 200, 200, 3, 0, 0, 0},
      {0, 200, 200, 0, 0, 1, 1},
      {0, 200, 200, 1, 0, 1, 0},
      {0, 200, 200, 44, 3, 0, 1},
      {0, 200, 200, 26, 2, 0, 1},
      {0, 200, 200, 27, 2, 0, 0},
  };
  for (const decide_case& c : cases) {
    const int32_t t[4] = {c.same, c.cw, c.ccw, c.opposite};
    EXPECT_EQ(dsp_phase_decide(t, c.filter, c.scan != 0), c.expect)
        << c.cw << " " << c.ccw << " " << c.opposite << " f" << c.filter << " s" << c.scan;
  }
}

TEST(DemodKernel, SpectrumDecision) {
  // Sub-bands for filter index 1: 72 bins from bin 220, six of 12 bins.
  auto spectrum = [](std::vector<double> bands, int32_t total, int32_t width) {
    std::vector<float> p(512, 0.0f);
    const int32_t start = 256 - total / 2;
    for (int32_t i = 0; i < 6; i++)
      for (int32_t k = 0; k < width; k++) p[start + i * width + k] = static_cast<float>(bands[i] / width);
    p[10] = 1e9f;  // outside the six sub-bands: never weighed
    return p;
  };
  struct spec_case {
    std::vector<double> bands;
    int32_t filter, scan, expect;
  };
  const spec_case cases[] = {
      {{1, 1, 1, 1, 1, 1}, 1, 0, 0},          // flat: R = 100
      {{1, 1, 2, 2, 1, 1}, 1, 0, 1},          // R = 200
      {{1, 1, 1.9, 1.9, 1, 1}, 1, 0, 0},      // R = 190
      {{1, 1, 3, 3, 1, 1}, 1, 1, 0},          // R = 300 with the scan's 400
      {{1, 1, 4, 4, 1, 1}, 1, 1, 1},
      {{0, 5, 1, 0, 5, 0}, 1, 0, 1},          // outer bands empty: v0 becomes 1
      {{0, 0, 0, 0, 0, 0}, 1, 0, 0},          // nothing at all
      {{1, 1, 2, 2, 1, 1}, 0, 0, 1},
      {{1, 1, 2, 2, 1, 1}, 4, 0, 1},
      {{2, 1, 2, 2, 1, 2}, 3, 0, 0},          // R = 100
  };
  const int32_t totals[5] = {36, 72, 90, 114, 210}, widths[5] = {6, 12, 15, 19, 35};
  for (const spec_case& c : cases) {
    std::vector<float> p = spectrum(c.bands, totals[c.filter], widths[c.filter]);
    EXPECT_EQ(dsp_spectrum_decide(p.data(), c.filter, c.scan != 0), c.expect)
        << c.bands[2] << " f" << c.filter << " s" << c.scan;
  }
}

TEST(DemodKernel, TransformLoadsAndCentresZeroHertz) {
  ASSERT_EQ(dsp_fft_load(nullptr), 0);
  // Kept for the whole run, like the program's own transforms.
  static float* in = static_cast<float*>(dsp_fft.alloc(512 * 8));
  static float* out = static_cast<float*>(dsp_fft.alloc(512 * 8));
  static dsp_fft_plan plan = dsp_fft_plan_forward(512, in, out);
  ASSERT_NE(plan, nullptr);
  // A tone 10 bins above 0 Hz lands on bin 266 after the halves are exchanged.
  for (int32_t k = 0; k < 512; k++) {
    in[2 * k] = static_cast<float>(std::cos(2 * M_PI * 10 * k / 512));
    in[2 * k + 1] = static_cast<float>(std::sin(2 * M_PI * 10 * k / 512));
  }
  dsp_fft.execute(plan);
  dsp_fft_swap_halves(out, 512);
  int32_t best = 0;
  for (int32_t k = 0; k < 512; k++)
    if (std::hypot(out[2 * k], out[2 * k + 1]) > std::hypot(out[2 * best], out[2 * best + 1])) best = k;
  EXPECT_EQ(best, 266);
  EXPECT_NEAR(out[2 * 266], 512.0, 0.01);
}

// ---------------------------------------------------------------- squelch schedule

// Runs chunks through the squelch; returns the chunk indexes (0-based) after
// which a decision was taken, with the open count after each.
struct decision {
  int32_t chunk;
  int32_t open_count;
  bool closed;
};

std::vector<decision> run_squelch(int32_t chunks, const std::function<std::vector<int32_t>(int32_t)>& source) {
  std::vector<decision> d;
  for (int32_t c = 0; c < chunks; c++) {
    const int32_t before_open = rx.sq.open_count.load(), before_closed = rx.sq.closed_count.load();
    std::vector<int32_t> v = source(c);
    rx_test_squelch_step(v.data(), 64);
    if (rx.sq.open_count.load() != before_open || rx.sq.closed_count.load() != before_closed)
      d.push_back({c, rx.sq.open_count.load(), rx.sq.closed.load()});
  }
  return d;
}

std::vector<int32_t> noise_chunk(std::mt19937& rng, double sigma) {
  std::normal_distribution<double> g(0, sigma);
  std::vector<int32_t> v(128);
  for (int32_t& x : v) x = static_cast<int32_t>(g(rng));
  return v;
}

TEST_F(DemodTest, SquelchOffAdvancesTheCounterWithoutDeciding) {
  rx.sq.eval_count.store(40);
  std::vector<int32_t> v(128, 0);
  for (int32_t c = 0; c < 100; c++) {
    rx_test_squelch_step(v.data(), 64);
    ASSERT_EQ(rx.sq.eval_count.load(), (41 + c) % 48);
    ASSERT_EQ(rx.sq.open_count.load(), 999);
    ASSERT_EQ(rx.sq.closed_count.load(), 0);
    ASSERT_FALSE(rx.sq.closed.load());
    ASSERT_EQ(rx.sq.phase_hit.load(), 1);
    ASSERT_EQ(rx.sq.spectrum_hit.load(), 1);
  }
}

TEST_F(DemodTest, SquelchDecidesEvery48ChunksWithThePreviousResults) {
  rx.squelch_on.store(true);
  // A steady carrier 1 kHz above the channel centre from the first chunk.
  const double step = 1000.0 / 48000;
  auto carrier = [&](int32_t c) { return tone_block(64, step, 2e7, 2 * M_PI * step * 64 * c); };
  std::vector<decision> d = run_squelch(48 * 4, carrier);
  // Decisions after chunks 46, 94, 142, 190: the first one still sees the
  // zero results from before any period ended.
  ASSERT_EQ(d.size(), 4u);
  const int32_t expect_chunk[4] = {46, 94, 142, 190};
  const int32_t expect_open[4] = {0, 1, 2, 3};
  for (int32_t i = 0; i < 4; i++) {
    EXPECT_EQ(d[i].chunk, expect_chunk[i]);
    EXPECT_EQ(d[i].open_count, expect_open[i]);
  }
  EXPECT_TRUE(d[0].closed);
  EXPECT_FALSE(d[3].closed);
  EXPECT_EQ(rx.sq.phase_hit.load(), 1);  // one rotation direction dominates
}

TEST_F(DemodTest, SquelchStaysClosedOnNoiseAndRetuneRestartsThePeriod) {
  rx.squelch_on.store(true);
  std::mt19937 rng(1);
  auto noise = [&](int32_t) { return noise_chunk(rng, 1e6); };
  std::vector<decision> d = run_squelch(48 * 4, noise);
  ASSERT_EQ(d.size(), 4u);
  for (const decision& x : d) {
    EXPECT_TRUE(x.closed);
    EXPECT_EQ(x.open_count, 0);
  }
  EXPECT_EQ(rx.sq.closed_count.load(), 4);
  EXPECT_EQ(rx.sq.phase_hit.load(), 0);
  EXPECT_EQ(rx.sq.spectrum_hit.load(), 0);
  // A retune mid-period clears the counter: the next decision is 47 chunks on.
  std::vector<int32_t> v = noise_chunk(rng, 1e6);
  for (int32_t c = 0; c < 20; c++) rx_test_squelch_step(v.data(), 64);
  rx.sq.eval_count.store(0);
  const int32_t closed_before = rx.sq.closed_count.load();
  for (int32_t c = 0; c < 46; c++) rx_test_squelch_step(v.data(), 64);
  EXPECT_EQ(rx.sq.closed_count.load(), closed_before);
  rx_test_squelch_step(v.data(), 64);
  EXPECT_EQ(rx.sq.closed_count.load(), closed_before + 1);
}

// ---------------------------------------------------------------- program stage

TEST_F(DemodTest, ZeroInputGivesSilentFmAndSteadyCarrierGivesItsOffset) {
  int16_t audio[80];
  for (int32_t k = 0; k < 128; k++) rx_front.a[k] = 0;
  ASSERT_EQ(rx_demodulate(audio), 64);
  for (int32_t k = 0; k < 64; k++) ASSERT_EQ(audio[k], 0) << k;
  // A carrier at 0 Hz sits on the discriminator's quarter turn after the mix.
  std::vector<int32_t> dc(128);
  for (int32_t k = 0; k < 64; k++) {
    dc[2 * k] = 3000000;
    dc[2 * k + 1] = -1000000;
  }
  std::copy(dc.begin(), dc.end(), rx_front.a);
  ASSERT_EQ(rx_demodulate(audio), 64);
  for (int32_t k = 1; k < 64; k++) ASSERT_EQ(audio[k], 0) << k;
  // +1 kHz above the centre: after the mix a step of 13/48 of a turn, which
  // the rational rule maps to 3K - K (cos + sin) / (sin - cos) - 2K > 0.
  std::vector<int32_t> up = tone_block(64, 1000.0 / 48000, 3e6);
  std::copy(up.begin(), up.end(), rx_front.a);
  ASSERT_EQ(rx_demodulate(audio), 64);
  const double k = 200000000 / 7600;
  const double theta = 2 * M_PI * 13.0 / 48.0;
  const double expect = k - k * (std::cos(theta) + std::sin(theta)) / (std::sin(theta) - std::cos(theta));
  EXPECT_GT(expect, 0);
  for (int32_t j = 1; j < 64; j++) ASSERT_NEAR(audio[j], expect, 3) << j;
}

TEST_F(DemodTest, HeldBackChunksLeaveThePredecessor) {
  std::vector<int32_t> first = tone_block(64, 0.01, 1e6);
  std::copy(first.begin(), first.end(), rx_front.a);
  int16_t audio[80];
  ASSERT_EQ(rx_demodulate(audio), 64);
  const int32_t pi = rx_demod.fm_prev_i, pq = rx_demod.fm_prev_q;
  // The last sample after mix (sample 63: times -j) and normaliser (no shift).
  EXPECT_EQ(pi, first[127]);
  EXPECT_EQ(pq, -first[126]);
  // With the squelch closed the chunk produces nothing and changes nothing.
  rx.squelch_on.store(true);
  rx.sq.open_count.store(0);
  std::vector<int32_t> other = tone_block(64, 0.2, 5e6);
  std::copy(other.begin(), other.end(), rx_front.a);
  EXPECT_EQ(rx_demodulate(audio), 0);
  EXPECT_EQ(rx_demod.fm_prev_i, pi);
  EXPECT_EQ(rx_demod.fm_prev_q, pq);
}

TEST_F(DemodTest, DetectorHookHoldsTheChannelAndNamesTheMode) {
  static int32_t level;
  static bool last_run;
  rx_listeners.digital_detector = [](const int32_t*, int32_t, bool run) {
    last_run = run;
    return level;
  };
  int16_t audio[80];
  rx.net_tcp_port.store(0);
  level = 0;
  for (int32_t k = 0; k < 128; k++) rx_front.a[k] = 1000 + k;
  EXPECT_EQ(rx_demodulate(audio), 64);
  EXPECT_FALSE(last_run);  // no network output: the detector idles
  EXPECT_STREQ(rx_mode_name(2), "FM");
  EXPECT_STREQ(rx_mode_name(1), "AM");
  rx.net_tcp_port.store(5000);
  level = 180;
  EXPECT_EQ(rx_demodulate(audio), 0);
  EXPECT_TRUE(last_run);
  EXPECT_TRUE(rx.digital_shown.load());
  EXPECT_STRNE(rx_mode_name(2), "FM");
  level = 179;
  EXPECT_EQ(rx_demodulate(audio), 64);
  EXPECT_STREQ(rx_mode_name(2), "FM");
  rx.demod_mode.store(1);
  rx_demodulate(audio);
  EXPECT_FALSE(last_run);  // amplitude mode never runs the detector
  rx.net_tcp_port.store(0);
}

}  // namespace
