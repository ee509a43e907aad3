// 16-bit front end: every stage against a plain reference written here (the
// decimators and resamplers as direct convolutions over the whole input
// history, the shifter without any cache), the whole front end against the
// composition of those references, and the sample ring with packets and
// chunks split anywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "dsp/front.h"
#include "dsp/front16.h"
#include "tests/vector_target.h"
#include "dsp/ring16.h"

namespace {

using samples = std::vector<int32_t>;  // interleaved I, Q
using wide = std::vector<int64_t>;     // interleaved I, Q, 64-bit

std::unique_ptr<dsp_front16_state> fresh() { return std::make_unique<dsp_front16_state>(); }

int32_t sat(int64_t v) { return static_cast<int32_t>(std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, v))); }

int32_t round_away(int64_t s, int shift) {
  const int64_t half = int64_t{1} << (shift - 1), one = int64_t{1} << shift;
  return sat(s >= 0 ? (s + half) / one : (s - half) / one);
}

// ---- reference pieces ----

std::vector<int32_t> ref_cos_table() {
  std::vector<int32_t> t(16384);
  const float step = 0.02197265625f / 57.29578f;
  float angle = 0.0f;
  for (int i = 0; i < 16384; i++) {
    t[i] = static_cast<int32_t>(std::cos(static_cast<double>(angle)) * 65535.0);
    angle += step;
  }
  return t;
}

// The shifter, increment computed afresh on every call.
struct ref_shifter {
  uint32_t phase = 0;
  void run(int32_t* buf, int n, int64_t rate, int64_t hz) {
    static const std::vector<int32_t> table = ref_cos_table();
    if (hz == 0) return;
    const int64_t inc = ((hz * (int64_t{1} << 30) + rate / 2) / rate) & ((int64_t{1} << 30) - 1);
    for (int k = 0; k < n; k++) {
      const int idx = static_cast<int>(phase >> 16);
      const int64_t c = table[idx], s = table[(idx + 4096) % 16384];
      const int64_t i = buf[2 * k], q = buf[2 * k + 1];
      buf[2 * k] = static_cast<int32_t>((i * c - q * s) >> 16);
      buf[2 * k + 1] = static_cast<int32_t>((i * s + q * c) >> 16);
      phase = static_cast<uint32_t>((phase + inc) & ((1u << 30) - 1));
    }
  }
};

// Impulse response of an integrator-comb of the given order by 5: the box of
// five taps convolved with itself order times.
std::vector<int64_t> cic_weights(int order) {
  std::vector<int64_t> w = {1};
  for (int o = 0; o < order; o++) {
    std::vector<int64_t> next(w.size() + 4, 0);
    for (size_t k = 0; k < w.size(); k++)
      for (int j = 0; j < 5; j++) next[k + j] += w[k];
    w = next;
  }
  return w;
}

// A decimating or interpolating filter as a direct convolution over the whole
// history of one channel (hist[ch][t]); output at input index t.
int64_t convolve_at(const std::vector<int64_t>& h, const std::vector<int64_t>& x, int64_t t) {
  int64_t s = 0;
  for (size_t j = 0; j < h.size(); j++) {
    const int64_t at = t - static_cast<int64_t>(j);
    if (at >= 0) s += h[j] * x[static_cast<size_t>(at)];
  }
  return s;
}

// Integrator-comb by 5 as a convolution: keeps all inputs, emits an output
// after every fifth, saturated to 32 bits.
struct ref_cic {
  std::vector<int64_t> h;
  std::vector<int64_t> x[2];
  explicit ref_cic(int order) : h(cic_weights(order)) {}
  samples run(const int32_t* in, int n) {
    samples out;
    for (int k = 0; k < n; k++) {
      for (int ch = 0; ch < 2; ch++) x[ch].push_back(in[2 * k + ch]);
      const int64_t t = static_cast<int64_t>(x[0].size()) - 1;
      if (t % 5 == 4)
        for (int ch = 0; ch < 2; ch++) out.push_back(sat(convolve_at(h, x[ch], t)));
    }
    return out;
  }
};

// The second-order integrator-comb exactly as stated for 32-bit registers
// (wrapping modulo 2^32), for the cases where its output must agree.
struct ref_cic2_32 {
  uint32_t s1[2] = {}, s2[2] = {}, prev2[2] = {}, prev_c1[2] = {};
  int phase = 0;
  samples run(const int32_t* in, int n) {
    samples out;
    for (int k = 0; k < n; k++) {
      for (int ch = 0; ch < 2; ch++) {
        s1[ch] += static_cast<uint32_t>(in[2 * k + ch]);
        s2[ch] += s1[ch];
      }
      if (++phase == 5) {
        phase = 0;
        for (int ch = 0; ch < 2; ch++) {
          const uint32_t c1 = s2[ch] - prev2[ch];
          prev2[ch] = s2[ch];
          out.push_back(static_cast<int32_t>(c1 - prev_c1[ch]));
          prev_c1[ch] = c1;
        }
      }
    }
    return out;
  }
};

const std::vector<int64_t> fir_taps = [] {
  const int64_t half[25] = {517,    106,    -551,   -1354,  -404,   1868,   3153,   517,    -4594,
                            -6354,  159,    9636,   11418,  -1363,  -18545, -19286, 5177,   34488,
                            32537,  -13873, -68110, -63957, 35456,  192321, 311149};
  std::vector<int64_t> t(50);
  for (int k = 0; k < 25; k++) t[k] = t[49 - k] = half[k];
  return t;
}();

struct ref_fir {
  std::vector<int64_t> x[2];
  samples run(const int32_t* in, int n) {
    samples out;
    for (int k = 0; k < n; k++) {
      for (int ch = 0; ch < 2; ch++) x[ch].push_back(in[2 * k + ch]);
      const int64_t t = static_cast<int64_t>(x[0].size()) - 1;
      if (t % 2 == 1)
        for (int ch = 0; ch < 2; ch++) out.push_back(round_away(convolve_at(fir_taps, x[ch], t), 20));
    }
    return out;
  }
};

std::vector<int64_t> symmetric(const std::vector<int64_t>& half_to_centre) {
  const size_t n = 2 * half_to_centre.size() - 1;
  std::vector<int64_t> t(n);
  for (size_t k = 0; k < half_to_centre.size(); k++) t[k] = t[n - 1 - k] = half_to_centre[k];
  return t;
}

struct ref_resampler_def {
  int up, down, shift;
  std::vector<int64_t> taps;
};
const ref_resampler_def ref_4_5 = {
    4, 5, 21,
    symmetric({-11243,  -15979,  -23084,  -27742,  -27120,  -18828,  -1823,   22706,   50887,   76356,
               91251,   87889,   60940,   9558,    -61068,  -139281, -207894, -246703, -236084, -161124,
               -15485,  196048,  456834,  739949,  1011900, 1237800, 1387200, 1439400})};
const ref_resampler_def ref_6_5 = {
    6, 5, 24,
    symmetric({147968,   201121,   281325,   321442,   282198,   129529,   -153217,  -552760,
               -1017622, -1456782, -1747927, -1754675, -1351457, -451121,  969889,   2855725,
               5067503,  7395938,  9588616,  11386800, 12567200, 12978500})};

// The long filter's coefficients are designed by the code under test; their
// properties are checked on their own below, and the resampler mechanics are
// checked here with them.
const ref_resampler_def& ref_24_25() {
  static const ref_resampler_def def = [] {
    const int32_t* half = dsp16_long_filter();
    return ref_resampler_def{24, 25, 27, symmetric(std::vector<int64_t>(half, half + 126))};
  }();
  return def;
}

// Zero-stuffed stream and a phase counter stepped per upsampled sample.
struct ref_resampler {
  const ref_resampler_def& d;
  std::vector<int64_t> u[2];
  int64_t count = 1;
  explicit ref_resampler(const ref_resampler_def& def) : d(def) {}
  samples run(const int32_t* in, int n) {
    samples out;
    for (int k = 0; k < n; k++)
      for (int p = 0; p < d.up; p++) {
        for (int ch = 0; ch < 2; ch++) u[ch].push_back(p == 0 ? in[2 * k + ch] : 0);
        if (--count <= 0) {
          count += d.down;
          const int64_t t = static_cast<int64_t>(u[0].size()) - 1;
          for (int ch = 0; ch < 2; ch++) out.push_back(round_away(convolve_at(d.taps, u[ch], t), d.shift));
        }
      }
    return out;
  }
};

// The whole front end composed of the references.
struct ref_front16 {
  int64_t dc_i = 0, dc_q = 0, gain = 1024;
  ref_shifter shifter;
  ref_cic cic2{2}, cic5{5};
  ref_fir fir;
  std::unique_ptr<ref_resampler> rs_4_5 = std::make_unique<ref_resampler>(ref_4_5);
  std::unique_ptr<ref_resampler> rs_6_5 = std::make_unique<ref_resampler>(ref_6_5);
  std::unique_ptr<ref_resampler> rs_24_25 = std::make_unique<ref_resampler>(ref_24_25());

  samples convert(const std::vector<int16_t>& chunk) {
    const int n = static_cast<int>(chunk.size() / 2);
    int64_t si = 0, sq = 0;
    for (int k = 0; k < n; k++) {
      si += chunk[2 * k];
      sq += chunk[2 * k + 1];
    }
    const int64_t mi = si * 4096 / n, mq = sq * 4096 / n;
    dc_i += mi > dc_i ? 256 : mi < dc_i ? -256 : 0;
    dc_q += mq > dc_q ? 256 : mq < dc_q ? -256 : 0;
    samples a(2 * n);
    int64_t ai = 0, aq = 0;
    for (int k = 0; k < n; k++) {
      a[2 * k] = static_cast<int32_t>(chunk[2 * k] * int64_t{4096} - dc_i);
      a[2 * k + 1] = static_cast<int32_t>(chunk[2 * k + 1] * int64_t{4096} - dc_q);
      ai += std::abs(int64_t{a[2 * k]});
      aq += std::abs(int64_t{a[2 * k + 1]});
    }
    if (aq != 0) {
      const int64_t r = ai * 1024 / aq;
      gain += r > gain ? 1 : r < gain ? -1 : 0;
      gain = std::min<int64_t>(1074, std::max<int64_t>(974, gain));
    }
    if (gain < 1000 || gain > 1048)
      for (int k = 0; k < n; k++) a[2 * k + 1] = static_cast<int32_t>(a[2 * k + 1] * gain / 1024);
    return a;
  }

  samples run(const std::vector<int16_t>& chunk, int rate, int side, int shift) {
    samples a = convert(chunk);
    const int n = static_cast<int>(a.size() / 2);
    if (std::abs(shift) > 1000) shifter.run(a.data(), n, rate, shift);
    if (side != 0) {
      // sample k times j^k (side +1) or (-j)^k (side -1)
      for (int k = 0; k < n; k++) {
        const int64_t i = a[2 * k], q = a[2 * k + 1];
        const int turn = (side == -1 ? 4 - k % 4 : k % 4) % 4;
        const int64_t ri[4] = {i, -q, -i, q}, rq[4] = {q, i, -q, -i};
        a[2 * k] = static_cast<int32_t>(static_cast<uint32_t>(ri[turn]));
        a[2 * k + 1] = static_cast<int32_t>(static_cast<uint32_t>(rq[turn]));
      }
    }
    samples b = cic2.run(a.data(), n);
    for (auto& v : b) v = round_away(v, 12);
    samples c = cic5.run(b.data(), static_cast<int>(b.size() / 2));
    samples d = fir.run(c.data(), static_cast<int>(c.size() / 2));
    const int m = static_cast<int>(d.size() / 2);
    if (m == 60) d = rs_4_5->run(d.data(), m);
    if (m == 40) d = rs_6_5->run(d.data(), m);
    if (m == 50) d = rs_24_25->run(d.data(), m);
    const int out_rate = rate / 50 * 48 / m;
    if (shift != 0 && std::abs(shift) <= 1000) shifter.run(d.data(), static_cast<int>(d.size() / 2), out_rate, shift);
    return d;
  }
};

// A chunk of complex tones (frequency Hz, amplitude in 16-bit steps) plus
// noise, starting at sample t0.
std::vector<int16_t> tones(int n, int64_t t0, int rate, std::vector<std::pair<double, double>> parts, double noise,
                           std::mt19937& rng) {
  std::normal_distribution<double> g(0.0, noise);
  std::vector<int16_t> out(2 * n);
  for (int k = 0; k < n; k++) {
    double i = noise > 0 ? g(rng) : 0, q = noise > 0 ? g(rng) : 0;
    for (auto [f, amp] : parts) {
      const double ph = 2 * std::numbers::pi * f * static_cast<double>(t0 + k) / rate;
      i += amp * std::cos(ph);
      q += amp * std::sin(ph);
    }
    out[2 * k] = static_cast<int16_t>(std::lround(std::clamp(i, -32768.0, 32767.0)));
    out[2 * k + 1] = static_cast<int16_t>(std::lround(std::clamp(q, -32768.0, 32767.0)));
  }
  return out;
}

// ---- chunk sizes ----

TEST(Front16, ChunkSizesByRateAndMode) {
  struct row {
    int rate;
    bool rate60;
    int values;
  };
  for (row r : {row{3000000, false, 6000}, row{3000000, true, 4800}, row{2500000, false, 5000},
                row{2500000, true, 4000}, row{2400000, false, 0}}) {
    SCOPED_TRACE(r.rate);
    EXPECT_EQ(dsp16_chunk_values(r.rate, r.rate60), r.values);
  }
  EXPECT_EQ(dsp16_resampler_for(60), &dsp16_resample_4_5);
  EXPECT_EQ(dsp16_resampler_for(40), &dsp16_resample_6_5);
  EXPECT_EQ(dsp16_resampler_for(50), &dsp16_resample_24_25);
  EXPECT_EQ(dsp16_resampler_for(48), nullptr);
}

// ---- DC and balance ----

TEST(Front16, ConstantInputDcClimbsBy256UntilOutputIsZero) {
  auto st = fresh();
  const int16_t v = 5;  // 5 x 4,096 = 20,480 = 80 steps of 256
  std::vector<int16_t> chunk(6000, v);
  samples out(6000);
  for (int c = 1; c <= 80; c++) {
    dsp16_convert(st.get(), chunk.data(), 3000, out.data());
    ASSERT_EQ(st->dc_i, 256 * c);
    ASSERT_EQ(st->dc_q, 256 * c);
    ASSERT_EQ(out[0], v * 4096 - 256 * c);
  }
  dsp16_convert(st.get(), chunk.data(), 3000, out.data());
  EXPECT_EQ(st->dc_i, v * 4096);
  for (int32_t x : out) ASSERT_EQ(x, 0);
}

TEST(Front16, FixedDcFormKeepsItsOffsetsAndSkipsBalance) {
  auto st = fresh();
  st->track_dc = false;
  st->dc_i = -2048;
  st->dc_q = -1024;
  std::vector<int16_t> chunk(5000);
  for (int k = 0; k < 2500; k++) {
    chunk[2 * k] = 7;
    chunk[2 * k + 1] = static_cast<int16_t>(k % 2 ? 1 : -1);
  }
  samples out(5000);
  for (int c = 0; c < 3; c++) dsp16_convert(st.get(), chunk.data(), 2500, out.data());
  EXPECT_EQ(st->dc_i, -2048);
  EXPECT_EQ(st->iq_gain, 1024);
  EXPECT_EQ(out[0], 7 * 4096 + 2048);
  EXPECT_EQ(out[1], -4096 + 1024);
}

TEST(Front16, BalanceGainRisesToItsLimitAndCorrectsPast1048) {
  auto st = fresh();
  ref_front16 ref;
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> u(-8000, 8000);
  std::vector<int16_t> chunk(6000);
  samples out(6000);
  for (int c = 1; c <= 60; c++) {
    for (int k = 0; k < 3000; k++) {
      const int q = u(rng);
      chunk[2 * k] = static_cast<int16_t>(2 * q);  // I twice as large as Q
      chunk[2 * k + 1] = static_cast<int16_t>(q);
    }
    const samples want = ref.convert(chunk);
    dsp16_convert(st.get(), chunk.data(), 3000, out.data());
    ASSERT_EQ(out, want) << "chunk " << c;
    ASSERT_EQ(st->iq_gain, std::min(1024 + c, 1074));
    if (st->iq_gain <= 1048) {
      ASSERT_EQ(out[1], chunk[1] * 4096 - st->dc_q);
    }
  }
  EXPECT_EQ(st->iq_gain, 1074);
}

// The conversion at full scale from estimates and gains at the edges of its
// forms: the estimates each side of 2^27 (below it the magnitudes sum in
// 32-bit parts), the gain each side of the window where no correction runs
// (inside it the samples are written in the summing pass), and chunk sizes
// that end inside a block of the vector form.
TEST(Front16, ConversionFromEdgeEstimatesAndGains) {
  struct tc {
    const char* name;
    int32_t dc, gain;
    int spread;                   // inputs uniform in +-spread; 32,768: the rails only
  };
  const tc cases[] = {{"rails, estimates just inside", (1 << 27) - 1, 1024, 32768},
                      {"rails, estimates at 2^27", 1 << 27, 1024, 32768},
                      {"random, estimates far below", -(1 << 29), 1024, 30000},
                      {"gain at 1,001", 0, 1001, 20000},
                      {"gain at 1,000", 0, 1000, 20000},
                      {"gain at 1,047", 0, 1047, 20000},
                      {"gain at 1,048", 0, 1048, 20000}};
  for (const tc& c : cases) {
    auto st = fresh();
    ref_front16 ref;
    st->dc_i = st->dc_q = c.dc;
    ref.dc_i = ref.dc_q = c.dc;
    st->iq_gain = c.gain;
    ref.gain = c.gain;
    std::mt19937 rng(c.gain + c.spread);
    std::uniform_int_distribution<int> u(-std::min(c.spread, 32767), std::min(c.spread, 32767));
    for (int n : {3000, 7, 2500, 1, 333}) {
      std::vector<int16_t> chunk(2 * n);
      for (size_t j = 0; j < chunk.size(); j++)
        chunk[j] = static_cast<int16_t>(c.spread == 32768 ? (rng() & 1 ? 32767 : -32768) : u(rng) / (j % 2 ? 2 : 1));
      samples out(2 * n);
      ASSERT_EQ(dsp16_convert(st.get(), chunk.data(), n, out.data()), n);
      ASSERT_EQ(out, ref.convert(chunk)) << c.name << ", chunk of " << n;
      ASSERT_EQ(st->iq_gain, ref.gain) << c.name;
      ASSERT_EQ(st->dc_i, ref.dc_i) << c.name;
    }
  }
}

// ---- integrator-combs near full scale ----

// A full-scale carrier on the tuned frequency is a constant after the mix:
// its 25-fold sum needs 33 bits. The 32-bit registers hand out a wrapped
// value of the wrong sign; the 64-bit ones saturate.
TEST(Front16, FullScaleCarrierOnTuneSaturatesWithoutSignFlip) {
  for (int sign : {1, -1}) {
    SCOPED_TRACE(sign);
    auto st = fresh();
    ref_cic ref(2);
    ref_cic2_32 stated;
    samples in(2 * 3000);
    for (int k = 0; k < 3000; k++) {
      in[2 * k] = sign * 32767 * 4096;
      in[2 * k + 1] = -sign * 30000 * 4096;
    }
    samples out(2 * 600);
    ASSERT_EQ(dsp16_cic2(st.get(), in.data(), 3000, out.data()), 600);
    EXPECT_EQ(out, ref.run(in.data(), 3000));
    const samples wrapped = stated.run(in.data(), 3000);
    // Once the response has built up (two outputs), every output is pinned
    // at the limit of its own sign, where the 32-bit form flips.
    for (int m = 2; m < 600; m++) {
      ASSERT_EQ(out[2 * m], sign > 0 ? INT32_MAX : INT32_MIN);
      ASSERT_EQ(out[2 * m + 1], sign > 0 ? INT32_MIN : INT32_MAX);
      ASSERT_LT(int64_t{wrapped[2 * m]} * sign, 0);
    }
  }
}

// 500 kHz off the tuned frequency the decimator attenuates the full-scale
// carrier enough that the stated 32-bit arithmetic fits: bit-exact with it.
TEST(Front16, FullScaleCarrier500kHzOffMatchesStated32BitArithmetic) {
  auto st = fresh();
  ref_cic ref(2);
  ref_cic2_32 stated;
  std::mt19937 rng(1);
  for (int c = 0; c < 4; c++) {
    const auto raw = tones(3000, 3000 * c, 3000000, {{500000.0, 32767.0}}, 0, rng);
    samples in(6000);
    for (int k = 0; k < 6000; k++) in[k] = raw[k] * 4096;
    samples out(1200);
    ASSERT_EQ(dsp16_cic2(st.get(), in.data(), 3000, out.data()), 600);
    const samples want = stated.run(in.data(), 3000);
    ASSERT_EQ(out, want);
    ASSERT_EQ(out, ref.run(in.data(), 3000));
    bool large = false;
    for (int32_t v : out) large |= std::abs(int64_t{v}) > (int64_t{1} << 26);
    EXPECT_TRUE(large) << "the carrier should still be near full scale";
  }
}

// Both decimators, the rounding between them and the FIR, fed in pieces of
// random length (the phases carry over), against the convolutions.
TEST(Front16, DecimatorsAndFirSplitAnywhere) {
  auto st = fresh();
  ref_cic r2(2), r5(5);
  ref_fir rf;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> big(-(1 << 27), (1 << 27) - 1);
  std::uniform_int_distribution<int32_t> mid(-(1 << 19), 1 << 19);
  std::uniform_int_distribution<int32_t> full(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int> len(0, 37);
  for (int piece = 0; piece < 200; piece++) {
    const int n = len(rng);
    samples a(2 * n), b(2 * n), c(2 * n);
    for (auto& v : a) v = big(rng);
    for (auto& v : b) v = mid(rng);
    for (auto& v : c) v = full(rng);
    samples o2(2 * n + 2), o5(2 * n + 2), of(2 * n + 2);
    o2.resize(2 * dsp16_cic2(st.get(), a.data(), n, o2.data()));
    o5.resize(2 * dsp16_cic5(st.get(), b.data(), n, o5.data()));
    of.resize(2 * dsp16_fir(st.get(), c.data(), n, of.data()));
    ASSERT_EQ(o2, r2.run(a.data(), n));
    ASSERT_EQ(o5, r5.run(b.data(), n));
    ASSERT_EQ(of, rf.run(c.data(), n));
  }
}

// Both decimators on inputs over the whole 32-bit range (outputs saturate),
// in whole chunks and in pieces that start and end at every phase of the
// groups and of the blocks of 20 the vector form takes.
TEST(Front16, DecimatorsAtFullScaleInChunksAndPieces) {
  struct tc {
    const char* name;
    int order;
    int values;                   // 0: random, 1: INT32_MIN, 2: INT32_MAX, 3: MIN/MAX alternating
  };
  const tc cases[] = {{"order 2, random", 2, 0},  {"order 2, minimum", 2, 1}, {"order 2, alternating", 2, 3},
                      {"order 5, random", 5, 0},  {"order 5, maximum", 5, 2}, {"order 5, alternating", 5, 3}};
  for (const tc& c : cases) {
    auto st = fresh();
    ref_cic ref(c.order);
    std::mt19937 rng(c.order * 10 + c.values);
    std::uniform_int_distribution<int32_t> full(INT32_MIN, INT32_MAX);
    for (int n : {3000, 600, 7, 20, 41, 1, 333, 19, 21, 2500, 3}) {
      samples in(2 * n), out(2 * (n / 5 + 1));
      for (size_t j = 0; j < in.size(); j++)
        in[j] = c.values == 0 ? full(rng) : c.values == 1 ? INT32_MIN : c.values == 2 ? INT32_MAX
                : j % 3 == 0 ? INT32_MIN : INT32_MAX;
      out.resize(2 * (c.order == 2 ? dsp16_cic2(st.get(), in.data(), n, out.data())
                                   : dsp16_cic5(st.get(), in.data(), n, out.data())));
      ASSERT_EQ(out, ref.run(in.data(), n)) << c.name << ", piece of " << n;
    }
  }
}

// The first decimator with its rounding in the same pass (the whole front
// end's form) against the decimator's reference rounded afterwards, on
// inputs at and near full scale, split anywhere.
TEST(Front16, CombWithRoundingEqualsCombThenRounding) {
  auto st = fresh();
  ref_cic r2(2);
  std::mt19937 rng(8);
  std::uniform_int_distribution<int32_t> full(INT32_MIN, INT32_MAX);
  std::uniform_int_distribution<int> len(0, 37), extreme(0, 3);
  for (int piece = 0; piece < 200; piece++) {
    const int n = len(rng);
    samples a(2 * n), out(2 * n + 2);
    for (auto& v : a) {
      const int e = extreme(rng);
      v = e == 0 ? INT32_MAX : e == 1 ? INT32_MIN : full(rng);
    }
    out.resize(2 * dsp16_cic2_round12(st.get(), a.data(), n, out.data()));
    samples want = r2.run(a.data(), n);
    dsp16_round12(want.data(), static_cast<int32_t>(want.size() / 2));
    ASSERT_EQ(out, want) << "piece " << piece;
  }
}

// The quarter-rate mix folded into the comb's reading against the mix in
// place followed by the comb, for every side, on buffers of chunk sizes and
// of sizes that take the unfolded way (not whole blocks of 20, or starting
// mid-group), with values at the limits (-2^31 stays -2^31 when negated).
TEST(Front16, MixFoldedIntoTheCombEqualsMixThenComb) {
  for (int side : {1, -1, 0, 2}) {
    SCOPED_TRACE(side);
    auto folded = fresh(), stages = fresh();
    std::mt19937 rng(12);
    std::uniform_int_distribution<int32_t> full(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int> extreme(0, 3);
    for (int n : {3000, 2500, 20, 40, 2000, 13, 7, 2400, 44, 16, 5, 3000}) {
      samples a(2 * n), out(2 * (n / 5 + 2)), want(2 * (n / 5 + 2));
      for (auto& v : a) {
        const int e = extreme(rng);
        v = e == 0 ? INT32_MAX : e == 1 ? INT32_MIN : full(rng);
      }
      samples mixed = a;
      out.resize(2 * dsp16_mix_cic2_round12(folded.get(), a.data(), n, side, out.data()));
      if (side != 0) dsp_quarter_mix(mixed.data(), n, side);
      want.resize(2 * dsp16_cic2_round12(stages.get(), mixed.data(), n, want.data()));
      ASSERT_EQ(out, want) << "n " << n;
    }
  }
}

// Worst cases of the value bounds the kernels rely on: the FIR decimator
// with every product of one sign at full scale (its 64-bit sum), and the
// second decimator at its largest chain input, 2^19 (31-bit output, never
// saturated).
TEST(Front16, KernelsAtTheirWorstCaseInputs) {
  const std::vector<int64_t>& c = fir_taps;
  for (int sign : {1, -1}) {
    SCOPED_TRACE(sign);
    auto st = fresh();
    ref_fir rf;
    samples in(2 * 50);
    for (int k = 0; k < 50; k++) {
      // the oldest input meets tap 49, the newest tap 0
      const bool up = (c[static_cast<size_t>(49 - k)] >= 0) == (sign > 0);
      in[2 * k] = up ? INT32_MAX : INT32_MIN;
      in[2 * k + 1] = up ? INT32_MIN : INT32_MAX;
    }
    samples out(2 * 25);
    ASSERT_EQ(dsp16_fir(st.get(), in.data(), 50, out.data()), 25);
    EXPECT_EQ(out, rf.run(in.data(), 50));
    EXPECT_EQ(out[48], sign > 0 ? INT32_MAX : INT32_MIN);  // saturated, same sign
    EXPECT_EQ(out[49], sign > 0 ? INT32_MIN : INT32_MAX);

    auto st5 = fresh();
    samples flat(2 * 50, sign * (1 << 19)), o5(2 * 10);
    ASSERT_EQ(dsp16_cic5(st5.get(), flat.data(), 50, o5.data()), 10);
    EXPECT_EQ(o5[18], sign * 3125 * (1 << 19));  // 1,638,400,000: within 31 bits
    EXPECT_EQ(o5[19], sign * 3125 * (1 << 19));
  }
}

TEST(Front16, RoundingIsHalfAwayFromZero) {
  struct row {
    int32_t in, out;
  };
  const row rows[] = {{2047, 0}, {2048, 1}, {-2047, 0}, {-2048, -1}, {6143, 1}, {6144, 2},
                      {-6144, -2}, {INT32_MAX, 524288}, {INT32_MIN, -524288}};
  for (row r : rows) {
    int32_t v[2] = {r.in, r.in};
    dsp16_round12(v, 1);
    EXPECT_EQ(v[0], r.out) << r.in;
  }
}

// ---- resamplers ----

// Each resampler of the family, its reference and its inputs per chunk.
struct resampler_row {
  const dsp16_resampler* rs;
  const ref_resampler_def* def;
  int per_chunk;
};
std::vector<resampler_row> resampler_rows() {
  return {{&dsp16_resample_4_5, &ref_4_5, 60}, {&dsp16_resample_6_5, &ref_6_5, 40},
          {&dsp16_resample_24_25, &ref_24_25(), 50}};
}

TEST(Front16, ResamplersMatchTheZeroStuffedConvolution) {
  for (const resampler_row& r : resampler_rows()) {
    SCOPED_TRACE(r.per_chunk);
    auto st = fresh();
    ref_resampler ref(*r.def);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int32_t> full(-(1 << 30), 1 << 30);
    // whole chunks: exactly 48 out each
    for (int c = 0; c < 5; c++) {
      samples in(2 * r.per_chunk), out(2 * 49);
      for (auto& v : in) v = full(rng);
      const int m = dsp16_resample(st.get(), r.rs, in.data(), r.per_chunk, out.data());
      ASSERT_EQ(m, 48);
      out.resize(2 * m);
      ASSERT_EQ(out, ref.run(in.data(), r.per_chunk));
    }
    // then pieces of any length
    std::uniform_int_distribution<int> len(0, 13);
    for (int p = 0; p < 100; p++) {
      const int n = len(rng);
      samples in(2 * n), out(2 * (n * 2 + 2));
      for (auto& v : in) v = full(rng);
      out.resize(2 * dsp16_resample(st.get(), r.rs, in.data(), n, out.data()));
      ASSERT_EQ(out, ref.run(in.data(), n));
    }
  }
}

// The naive form of every resampler, written from its definition over the
// whole stream at once: L - 1 zeros after each input, the full convolution
// with all taps (zeros included) at every upsampled step, and every M-th
// step kept, starting with the first.
samples naive_resample(const ref_resampler_def& d, const samples& in) {
  const int64_t n = static_cast<int64_t>(in.size() / 2);
  samples out;
  for (int64_t t = 0; t < n * d.up; t += d.down)
    for (int ch = 0; ch < 2; ch++) {
      int64_t s = 0;
      for (size_t j = 0; j < d.taps.size(); j++) {
        const int64_t at = t - static_cast<int64_t>(j);
        if (at >= 0 && at % d.up == 0) s += d.taps[j] * in[static_cast<size_t>(2 * (at / d.up) + ch)];
      }
      out.push_back(round_away(s, d.shift));
    }
  return out;
}

// Whole chunks (48 out of each) and then pieces of any length, with values
// up to full scale, against the naive form over everything fed in.
TEST(Front16, ResamplersMatchTheNaiveFormOverTheWholeStream) {
  for (const resampler_row& r : resampler_rows()) {
    SCOPED_TRACE(r.per_chunk);
    auto st = fresh();
    std::mt19937 rng(17);
    std::uniform_int_distribution<int32_t> full(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int> len(0, 61), extreme(0, 3);
    samples all_in, all_out;
    auto feed = [&](int n) {
      samples in(2 * n), out(2 * (n * 2 + 2));
      for (auto& v : in) {
        const int e = extreme(rng);  // a quarter of the values at the limits
        v = e == 0 ? INT32_MAX : e == 1 ? INT32_MIN : full(rng);
      }
      const int m = dsp16_resample(st.get(), r.rs, in.data(), n, out.data());
      all_in.insert(all_in.end(), in.begin(), in.end());
      all_out.insert(all_out.end(), out.begin(), out.begin() + 2 * m);
      return m;
    };
    for (int c = 0; c < 20; c++) ASSERT_EQ(feed(r.per_chunk), 48) << "chunk " << c;
    for (int p = 0; p < 40; p++) feed(len(rng));
    ASSERT_EQ(all_out, naive_resample(*r.def, all_in));
  }
}

// The long filter: the given centre values and outermost pair, symmetry, the
// sum 37.25 x 2^27, and the response over the upsampled rate (frequencies as
// fractions of it, levels against the gain at 0).
TEST(Front16, LongFilterHoldsItsGivenValuesSumAndResponse) {
  const int32_t* half = dsp16_long_filter();
  struct given {
    int tap;
    int32_t value;
  };
  const given values[] = {{125, 139367000}, {124, 139170000}, {123, 138579500}, {122, 137600000},
                          {121, 136234500}, {120, 134493500}, {119, 132385500}, {118, 129900000},
                          {117, 127117000}, {0, -4183805}};
  for (given g : values) EXPECT_EQ(half[g.tap], g.value) << "tap " << g.tap;
  const std::vector<int64_t> taps = symmetric(std::vector<int64_t>(half, half + 126));
  ASSERT_EQ(taps.size(), 251u);
  int64_t sum = 0;
  for (int64_t t : taps) sum += t;
  EXPECT_EQ(sum, int64_t{4999610368});  // 37.25 x 2^27
  EXPECT_EQ(static_cast<double>(sum) / (1 << 27), 37.25);

  auto level_db = [&](double f) {
    double h = 0;
    for (size_t k = 0; k < taps.size(); k++)
      h += static_cast<double>(taps[k]) * std::cos(2 * std::numbers::pi * f * (static_cast<double>(k) - 125.0));
    return 20 * std::log10(std::fabs(h) / static_cast<double>(sum));
  };
  double pass_low = 0, pass_high = 0, stop_high = -400;
  for (int k = 0; k <= 1000; k++) {
    const double v = level_db(0.01 * k / 1000);
    pass_low = std::min(pass_low, v);
    pass_high = std::max(pass_high, v);
  }
  for (int k = 0; k <= 48000; k++) stop_high = std::max(stop_high, level_db(0.02 + 0.48 * k / 48000));
  EXPECT_GE(pass_low, -0.5);
  EXPECT_LE(pass_high, 0.5);
  EXPECT_NEAR(level_db(0.015), -9.0, 0.5);
  EXPECT_LE(stop_high, -56.0);
}

// ---- whole front end ----

struct chain_case {
  int rate;
  bool rate60;
  int side;
  int shift;
};

void run_chain_case(const chain_case& cc, int chunks, const std::vector<std::pair<double, double>>& parts,
                    double noise) {
  auto st = fresh();
  st->sample_rate = cc.rate;
  st->rate60 = cc.rate60;
  st->offset_side = cc.side;
  st->shift_hz = cc.shift;
  ref_front16 ref;
  std::mt19937 rng(5);
  const int values = dsp16_chunk_values(cc.rate, cc.rate60);
  int64_t t = 0;
  for (int c = 0; c < chunks; c++) {
    const auto chunk = tones(values / 2, t, cc.rate, parts, noise, rng);
    t += values / 2;
    ASSERT_EQ(dsp_front16_wideband(st.get(), chunk.data(), values), values / 2);
    const int m = dsp_front16_decimate(st.get());
    ASSERT_EQ(m, 48) << "chunk " << c;
    const samples want = ref.run(chunk, cc.rate, cc.side, cc.shift);
    ASSERT_EQ(samples(st->b, st->b + 2 * m), want) << "chunk " << c;
  }
}

TEST(Front16, WholeFrontEndMatchesTheReferencesAt48PerChunk) {
  const chain_case cases[] = {
      {3000000, false, 1, 0},    {3000000, false, -1, 0},  {3000000, false, 0, 0},
      {3000000, false, 1, 1000}, {3000000, false, 1, 1001}, {3000000, false, -1, -2500},
      {3000000, true, 1, 0},     {3000000, true, 0, -700},  {2500000, true, 1, 300},
      {2500000, true, -1, 1500}, {2500000, false, 1, 0},    {2500000, false, -1, 800},
      {2500000, false, 0, -1001},
  };
  for (const chain_case& cc : cases) {
    SCOPED_TRACE(testing::Message() << cc.rate << (cc.rate60 ? " 60k" : "") << " side " << cc.side << " shift "
                                    << cc.shift);
    run_chain_case(cc, 6, {{-cc.rate / 4.0 * cc.side + 3000.0, 9000.0}, {410000.0, 20000.0}}, 300.0);
  }
}

// 2,500,000/s over many chunks: the 24/25 resampler's phase runs through its
// whole cycle (25 chunks) more than once, 48 outputs each time, with a
// near full-scale carrier beside the wanted signal.
TEST(Front16, At2500000EveryChunkYields48OverManyChunks) {
  run_chain_case({2500000, false, 1, 0}, 60, {{-625000.0 + 4000.0, 9000.0}, {-625000.0 + 21000.0, 22000.0}}, 300.0);
}

// The fine shift runs at 48,000 samples/s normally and at 60,000 in the
// 60,000/s mode. Toggling the mode with an offset in force must recompute the
// increment for the new rate.
TEST(Front16, RateModeToggleWithShiftUsesTheNewRate) {
  auto st = fresh();
  st->sample_rate = 3000000;
  st->shift_hz = 700;
  ref_front16 ref;
  std::mt19937 rng(9);
  int64_t t = 0;
  for (int c = 0; c < 8; c++) {
    st->rate60 = (c / 2) % 2 == 1;
    const int values = dsp16_chunk_values(3000000, st->rate60);
    const auto chunk = tones(values / 2, t, 3000000, {{-750000.0 + 2000.0, 12000.0}}, 200.0, rng);
    t += values / 2;
    dsp_front16_wideband(st.get(), chunk.data(), values);
    ASSERT_EQ(dsp_front16_decimate(st.get()), 48);
    ASSERT_EQ(samples(st->b, st->b + 96), ref.run(chunk, 3000000, 1, 700)) << "chunk " << c;
    ASSERT_EQ(st->inc_rate, st->rate60 ? 60000 : 48000);
  }
}

TEST(Front16, UnusableChunkSizesYieldNothing) {
  auto st = fresh();
  std::vector<int16_t> chunk(8000);
  EXPECT_EQ(dsp_front16_wideband(st.get(), chunk.data(), 8000), 0);  // larger than 3 ms worth of work area
  EXPECT_EQ(dsp_front16_decimate(st.get()), 0);
  // 2,250 samples leave 45 after the FIR: no resampler makes 48 of them
  EXPECT_EQ(dsp_front16_wideband(st.get(), chunk.data(), 4500), 2250);
  EXPECT_EQ(dsp_front16_decimate(st.get()), 0);
}

// ---- sample ring ----

TEST(Ring16, PacketsAndChunksSplitAnywhere) {
  std::vector<int16_t> memory(2 * 1000);
  dsp_ring16 ring;
  dsp_ring16_attach(&ring, memory.data(), memory.size() * 2);
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> packet(0, 300);
  const int values = 240;
  std::vector<int16_t> chunk(values);
  int filled = 0;
  int16_t next_written = 0, next_read = 0;
  int chunks = 0;
  while (chunks < 200) {
    const int n = packet(rng);
    if (ring.produced.load() - ring.consumed.load() + static_cast<uint64_t>(n) <= ring.capacity) {
      std::vector<int16_t> i(n), q(n);
      for (int k = 0; k < n; k++) {
        i[k] = next_written;
        q[k] = static_cast<int16_t>(~next_written);
        next_written++;
      }
      dsp_ring16_write(&ring, i.data(), q.data(), static_cast<uint32_t>(n));
    }
    const int before = filled;
    if (dsp_ring16_fill(&ring, chunk.data(), values, &filled)) {
      for (int k = 0; k < values / 2; k++) {
        ASSERT_EQ(chunk[2 * k], next_read);
        ASSERT_EQ(chunk[2 * k + 1], static_cast<int16_t>(~next_read));
        next_read++;
      }
      chunks++;
    } else {
      ASSERT_GE(filled, before);  // a partial chunk is kept
    }
  }
  EXPECT_EQ(ring.overruns.load(), 0u);
}

TEST(Ring16, OverrunJumpsToTheNewestDataAndCounts) {
  std::vector<int16_t> memory(2 * 100);
  dsp_ring16 ring;
  dsp_ring16_attach(&ring, memory.data(), memory.size() * 2);
  std::vector<int16_t> chunk(80);
  int filled = 0;
  std::vector<int16_t> i(30), q(30);
  for (int k = 0; k < 30; k++) i[k] = q[k] = static_cast<int16_t>(k);
  dsp_ring16_write(&ring, i.data(), q.data(), 30);
  EXPECT_FALSE(dsp_ring16_fill(&ring, chunk.data(), 80, &filled));
  EXPECT_EQ(filled, 60);
  // The reader stalls while the writer laps it.
  for (int p = 0; p < 5; p++) {
    for (int k = 0; k < 30; k++) i[k] = q[k] = static_cast<int16_t>(100 * (p + 1) + k);
    dsp_ring16_write(&ring, i.data(), q.data(), 30);
  }
  EXPECT_FALSE(dsp_ring16_fill(&ring, chunk.data(), 80, &filled));
  EXPECT_EQ(ring.overruns.load(), 1u);
  EXPECT_EQ(filled, 0);  // the partial chunk of old data is gone
  for (int k = 0; k < 10; k++) i[k] = q[k] = static_cast<int16_t>(900 + k);
  dsp_ring16_write(&ring, i.data(), q.data(), 10);
  std::vector<int16_t> big(80);
  filled = 0;
  ASSERT_TRUE(dsp_ring16_fill(&ring, big.data(), 20, &filled));
  EXPECT_EQ(big[0], 900);  // the newest data only
  EXPECT_EQ(big[18], 909);
}

}  // namespace
