// Front end: every stage against a plain reference computed here, sample by
// sample, in 64-bit arithmetic, and the whole chain on synthetic chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include "dsp/front.h"
#include "tests/vector_target.h"

namespace {

using samples = std::vector<int32_t>;   // interleaved I, Q

std::unique_ptr<dsp_front_state> fresh_state() { return std::make_unique<dsp_front_state>(); }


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

int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

int64_t ref_increment(int64_t hz, int64_t rate) {
  return ((hz * (int64_t{1} << 30) + rate / 2) / rate) & ((int64_t{1} << 30) - 1);
}

// Shifter state of the reference: one phase, one increment cache per form.
struct ref_shifter {
  uint32_t phase = 0;
  int64_t last_hz[2] = {0, 0};
  int64_t inc[2] = {0, 0};
  void run(samples& buf, int n, int rate, int hz, bool fine_allowed) {
    static const std::vector<int32_t> table = ref_cos_table();
    if (hz == 0) return;
    const int form = rate == 48000 ? 1 : 0;
    if (form == 1 && !fine_allowed) return;
    if (hz != last_hz[form]) {
      inc[form] = ref_increment(hz, rate);
      last_hz[form] = hz;
    }
    for (int k = 0; k < n; k++) {
      const int idx = static_cast<int>(phase >> 16);
      const int64_t c = table[idx], s = table[(idx + 4096) % 16384];
      const int64_t i = buf[2 * k], q = buf[2 * k + 1];
      if (form == 1) {
        buf[2 * k] = wrap32((i * c - q * s) >> 16);
        buf[2 * k + 1] = wrap32((i * s + q * c) >> 16);
      } else {
        buf[2 * k] = wrap32(i * c - q * s) >> 16;   // 32-bit products
        buf[2 * k + 1] = wrap32(i * s + q * c) >> 16;
      }
      phase = static_cast<uint32_t>((phase + inc[form]) % (int64_t{1} << 30));
    }
  }
};

// An integrator-comb decimator by 5 of order m is the FIR of m cascaded
// five-sample boxes, sampled after inputs 5, 10, 15 ...; the reference keeps
// the whole input history and evaluates that FIR directly.
struct ref_cic {
  std::vector<int64_t> h;
  std::vector<int64_t> hist[2];
  explicit ref_cic(int order) : h{1} {
    for (int o = 0; o < order; o++) {
      std::vector<int64_t> g(h.size() + 4, 0);
      for (size_t i = 0; i < h.size(); i++)
        for (int b = 0; b < 5; b++) g[i + b] += h[i];
      h = g;
    }
  }
  samples run(const samples& in) {
    samples out;
    for (size_t k = 0; k < in.size() / 2; k++) {
      hist[0].push_back(in[2 * k]);
      hist[1].push_back(in[2 * k + 1]);
      const int64_t t = static_cast<int64_t>(hist[0].size()) - 1;
      if ((t + 1) % 5 != 0) continue;
      for (int ch = 0; ch < 2; ch++) {
        int64_t s = 0;
        for (size_t j = 0; j < h.size(); j++)
          if (t - static_cast<int64_t>(j) >= 0) s += h[j] * hist[ch][t - j];
        out.push_back(wrap32(s));
      }
    }
    return out;
  }
};

const int64_t fir_coef_half[25] = {517,    106,    -551,   -1354,  -404,   1868,  3153,
                                   517,    -4594,  -6354,  159,    9636,   11418, -1363,
                                   -18545, -19286, 5177,   34488,  32537,  -13873, -68110,
                                   -63957, 35456,  192321, 311149};

struct ref_fir {
  std::vector<int64_t> hist[2];
  int64_t count = 0;
  samples run(const samples& in) {
    samples out;
    for (size_t k = 0; k < in.size() / 2; k++) {
      hist[0].push_back(in[2 * k]);
      hist[1].push_back(in[2 * k + 1]);
      count++;
      if (count % 2 != 0) continue;
      for (int ch = 0; ch < 2; ch++) {
        int64_t s = 0;
        for (int j = 0; j < 50; j++) {   // j = 0 is the newest sample
          const int64_t t = count - 1 - j;
          const int64_t c = fir_coef_half[j < 25 ? j : 49 - j];
          if (t >= 0) s += c * hist[ch][t];
        }
        out.push_back(wrap32(s >= 0 ? (s + (1 << 20)) >> 21 : (s - (1 << 20)) >> 21));
      }
    }
    return out;
  }
};

struct ref_convert {
  int64_t dc_i = 16305, dc_q = 16305, gain = 1024;
  samples run(const std::vector<uint8_t>& chunk) {
    const int64_t n = static_cast<int64_t>(chunk.size() / 2);
    int64_t si = 0, sq = 0;
    for (int64_t k = 0; k < n; k++) {
      si += chunk[2 * k];
      sq += chunk[2 * k + 1];
    }
    const int64_t mi = si * 128 / n, mq = sq * 128 / n;
    if (mi > dc_i) dc_i++;
    if (mi < dc_i) dc_i--;
    if (mq > dc_q) dc_q++;
    if (mq < dc_q) dc_q--;
    samples out(2 * n);
    int64_t ai = 0, aq = 0;
    for (int64_t k = 0; k < n; k++) {
      out[2 * k] = static_cast<int32_t>(chunk[2 * k] * 128 - dc_i);
      out[2 * k + 1] = static_cast<int32_t>(chunk[2 * k + 1] * 128 - dc_q);
      ai += std::llabs(out[2 * k]);
      aq += std::llabs(out[2 * k + 1]);
    }
    if (aq != 0) {
      const int64_t r = ai * 1024 / aq;
      if (r > gain) gain++;
      if (r < gain) gain--;
    }
    // the product as the stage states it: 32 bits, wrapping
    for (int64_t k = 0; k < n; k++) out[2 * k + 1] = wrap32(gain * out[2 * k + 1]) / 1024;
    return out;
  }
};

void ref_mix(samples& buf, int side) {
  for (size_t k = 0; k < buf.size() / 2; k++) {
    const int64_t i = buf[2 * k], q = buf[2 * k + 1];
    int64_t ni = i, nq = q;
    const int m = static_cast<int>(k % 4);
    // rotation by j^m (or (-j)^m for side -1)
    const int turn = side == -1 ? (4 - m) % 4 : m;
    if (turn == 1) { ni = -q; nq = i; }
    if (turn == 2) { ni = -i; nq = -q; }
    if (turn == 3) { ni = q; nq = -i; }
    buf[2 * k] = wrap32(ni);
    buf[2 * k + 1] = wrap32(nq);
  }
}

// The whole chain, stage by stage.
struct ref_chain {
  ref_convert conv;
  ref_shifter shifter;
  ref_cic cic2{2}, cic5{5};
  ref_fir fir;
  samples run(const std::vector<uint8_t>& chunk, int shift_hz, int side, bool afc) {
    samples a = conv.run(chunk);
    if (std::abs(shift_hz) > 1000) shifter.run(a, 3200, 2400000, shift_hz, afc);
    ref_mix(a, side);
    samples b = fir.run(cic5.run(cic2.run(a)));
    if (std::abs(shift_hz) <= 1000 && afc) shifter.run(b, 64, 48000, shift_hz, afc);
    return b;
  }
};

samples random_samples(std::mt19937& rng, int n, int32_t lo, int32_t hi) {
  std::uniform_int_distribution<int32_t> d(lo, hi);
  samples v(2 * n);
  for (auto& x : v) x = d(rng);
  return v;
}

std::vector<uint8_t> random_chunk(std::mt19937& rng, int mean_i, int mean_q, int spread) {
  std::vector<uint8_t> c(6400);
  std::uniform_int_distribution<int> d(-spread, spread);
  for (int k = 0; k < 3200; k++) {
    c[2 * k] = static_cast<uint8_t>(std::clamp(mean_i + d(rng), 0, 255));
    c[2 * k + 1] = static_cast<uint8_t>(std::clamp(mean_q + d(rng) / 2, 0, 255));
  }
  return c;
}

samples out_of(const dsp_front_state& st, int n) { return samples(st.b, st.b + 2 * n); }

// Bytes at and around full scale: 0 all 0, 1 all 255, 2 pairs of 0 and 255
// alternating, 3 random, 4 I at 255 and Q at 0.
std::vector<uint8_t> pattern_bytes(int pattern, int count, std::mt19937& rng) {
  std::vector<uint8_t> v(count);
  for (int j = 0; j < count; j++) {
    const int b = pattern == 0 ? 0 : pattern == 1 ? 255 : pattern == 2 ? (j % 4 < 2 ? 0 : 255)
                  : pattern == 3 ? static_cast<int>(rng() & 255) : (j % 2 == 0 ? 255 : 0);
    v[j] = static_cast<uint8_t>(b);
  }
  return v;
}

// ---- cosine table and increments ----

TEST(FrontCosine, TableMatchesItsFormulaAndKnownEntries) {
  const int32_t* t = dsp_cos_table();
  const std::vector<int32_t> ref = ref_cos_table();
  int64_t sum = 0;
  for (int i = 0; i < 16384; i++) {
    ASSERT_EQ(t[i], ref[i]) << "entry " << i;
    sum += t[i];
  }
  EXPECT_EQ(t[0], 65535);
  EXPECT_EQ(t[4096], 0);
  EXPECT_EQ(t[4097], -25);
  EXPECT_EQ(t[12288], -54);
  EXPECT_EQ(t[16383], 65534);
  EXPECT_EQ(sum, -272731);
}

TEST(FrontShift, IncrementsTruncateTowardZeroAndKeep30Bits) {
  struct tc {
    int32_t hz, rate;
    int64_t expected;   // before masking to 30 bits
    bool fine;
  };
  const tc cases[] = {
      {1000, 48000, 22369621, true},
      {-1000, 48000, -22369620, true},
      {1, 48000, 22370, true},
      {-1, 48000, -22369, true},
      {1001, 2400000, 447840, false},
      {-1001, 2400000, -447839, false},
      {100000, 2400000, 44739243, false},
  };
  for (const tc& c : cases) {
    auto st = fresh_state();
    st->afc_on = true;
    samples buf(8, 1000);
    dsp_shift_run(st.get(), buf.data(), 4, c.rate, c.hz);
    const uint32_t want = static_cast<uint32_t>(c.expected) & ((1u << 30) - 1);
    EXPECT_EQ(c.fine ? st->fine_inc : st->coarse_inc, want) << c.hz << " Hz at " << c.rate;
    EXPECT_EQ(st->nco_phase, (want * 4u) & ((1u << 30) - 1));
  }
}

TEST(FrontShift, BothFormsMatchReferenceAndShareThePhase) {
  std::mt19937 rng(7);
  auto st = fresh_state();
  st->afc_on = true;
  ref_shifter ref;
  // coarse, fine, coarse again with another frequency, fine at a negative one
  struct step {
    int rate, hz, n;
    int32_t lo, hi;
  };
  const step steps[] = {{2400000, 2500, 3200, -16384, 16383},
                        {48000, 700, 64, -2000000000, 2000000000},
                        {2400000, -40000, 3200, -23000, 23000},
                        {48000, -1000, 64, -900000000, 900000000},
                        {48000, -1000, 64, -5, 5}};
  for (const step& s : steps) {
    samples v = random_samples(rng, s.n, s.lo, s.hi);
    samples want = v;
    ref.run(want, s.n, s.rate, s.hz, true);
    dsp_shift_run(st.get(), v.data(), s.n, s.rate, s.hz);
    ASSERT_EQ(v, want) << s.hz << " Hz at " << s.rate;
    EXPECT_EQ(st->nco_phase, ref.phase);
  }
}

TEST(FrontShift, FineFormOnlyWithTrackingAndNothingAtZero) {
  auto st = fresh_state();
  samples v(128, 12345), keep = v;
  st->afc_on = false;
  dsp_shift_run(st.get(), v.data(), 64, 48000, 500);
  EXPECT_EQ(v, keep);
  st->afc_on = true;
  dsp_shift_run(st.get(), v.data(), 64, 48000, 0);
  EXPECT_EQ(v, keep);
  EXPECT_EQ(st->nco_phase, 0u);
  dsp_shift_run(st.get(), v.data(), 64, 48000, 500);
  EXPECT_NE(v, keep);
}

// ---- single stages ----

TEST(FrontStages, ConversionAndBalanceMatchReferenceOverManyChunks) {
  std::mt19937 rng(11);
  auto st = fresh_state();
  ref_convert ref;
  for (int chunk = 0; chunk < 40; chunk++) {
    // I louder than Q and both off-centre, so all three estimates move
    const auto c = random_chunk(rng, 140, 120, 100);
    samples got(6400);
    ASSERT_EQ(dsp_convert_run(st.get(), c.data(), 3200, got.data()), 3200);
    ASSERT_EQ(got, ref.run(c)) << "chunk " << chunk;
    ASSERT_EQ(st->dc_i, ref.dc_i);
    ASSERT_EQ(st->dc_q, ref.dc_q);
    ASSERT_EQ(st->iq_gain, ref.gain);
  }
  EXPECT_GT(st->iq_gain, 1024 + 30);
}

// Byte patterns at and around full scale, and estimates far from where a
// receiver keeps them (each side of the range the conversion's vector form
// takes; beyond it the general form runs).
TEST(FrontStages, ConversionAtFullScaleAndExtremeEstimates) {
  struct tc {
    const char* name;
    int pattern;                  // of pattern_bytes
    int32_t dc_i, dc_q, gain;
  };
  const tc cases[] = {
      {"zeros", 0, 16305, 16305, 1024},
      {"full scale", 1, 16305, 16305, 1024},
      {"alternating", 2, 16305, 16305, 1024},
      {"random", 3, 16305, 16305, 1024},
      {"I loud, Q dead", 4, 16305, 16305, 1024},
      {"estimates at the edge of the vector form", 3, 1 << 20, -(1 << 20), 1024},
      {"estimates just past it", 3, (1 << 20) + 1, -(1 << 20) - 1, 1024},
      {"estimates where I x 1,024 would wrap", 3, (1 << 21) + 5, -(1 << 21) - 5, 1024},
      {"estimates far past it", 2, 2000000000, -2000000000, 1024},
      {"gain whose product wraps", 3, 16305, 16305, 200000},
      {"negative gain", 1, 0, 32640, -5000},
      {"zero gain", 0, 32640, 0, 0},
  };
  for (const tc& c : cases) {
    std::mt19937 rng(c.pattern * 31 + c.gain);
    auto st = fresh_state();
    st->dc_i = c.dc_i;
    st->dc_q = c.dc_q;
    st->iq_gain = c.gain;
    ref_convert ref;
    ref.dc_i = c.dc_i;
    ref.dc_q = c.dc_q;
    ref.gain = c.gain;
    // whole chunks and sizes that end inside a block of the vector form
    for (int n : {3200, 1, 7, 8, 9, 333, 3200}) {
      const std::vector<uint8_t> bytes = pattern_bytes(c.pattern, 2 * n, rng);
      samples got(2 * n);
      ASSERT_EQ(dsp_convert_run(st.get(), bytes.data(), n, got.data()), n);
      ASSERT_EQ(got, ref.run(bytes)) << c.name << ", call of " << n;
      ASSERT_EQ(st->dc_i, ref.dc_i) << c.name;
      ASSERT_EQ(st->dc_q, ref.dc_q) << c.name;
      ASSERT_EQ(st->iq_gain, ref.gain) << c.name;
    }
  }
}

TEST(FrontStages, QuarterMixRotatesByQuarterTurns) {
  for (int side : {1, 0, -1}) {
    std::mt19937 rng(3);
    samples v = random_samples(rng, 400, -30000, 30000);
    samples want = v;
    ref_mix(want, side);
    dsp_quarter_mix(v.data(), 400, side);
    EXPECT_EQ(v, want) << "side " << side;
  }
}

TEST(FrontStages, IntegratorCombsMatchBoxFiltersAcrossOddCallSizes) {
  struct tc {
    int order;
    int32_t lo, hi;   // input range: order 5 wraps its 32-bit registers
  };
  for (const tc& c : {tc{2, -600000, 600000}, tc{5, -400000, 400000}, tc{5, -5, 5}}) {
    std::mt19937 rng(c.order * 100 + c.hi);
    auto st = fresh_state();
    ref_cic ref(c.order);
    for (int n : {640, 3, 7, 640, 1, 4, 10, 333}) {
      const samples in = random_samples(rng, n, c.lo, c.hi);
      samples out(2 * (n / 5 + 2));
      const int m = c.order == 2 ? dsp_cic2_run(st.get(), in.data(), n, out.data())
                                 : dsp_cic5_run(st.get(), in.data(), n, out.data());
      out.resize(2 * m);
      ASSERT_EQ(out, ref.run(in)) << "order " << c.order << " call of " << n;
    }
  }
}

// Both integrator-combs, and the first with the quarter-rate mix folded in,
// on inputs over the whole 32-bit range (their registers wrap), split into
// calls that start and end at every phase of the groups, of the mix's turns
// and of the blocks the vector form takes.
TEST(FrontStages, IntegratorCombsAtFullScaleAcrossCallSplits) {
  struct tc {
    const char* name;
    int order;
    int side;                     // with order 2: 2 for no mix, else the mix's side
    int values;                   // 0: random 32-bit, 1: INT32_MIN, 2: INT32_MAX, 3: alternating MIN/MAX
  };
  const tc cases[] = {
      {"comb 2, random", 2, 2, 0},      {"comb 2, minimum", 2, 2, 1},
      {"comb 5, random", 5, 2, 0},      {"comb 5, maximum", 5, 2, 2},
      {"comb 5, alternating", 5, 2, 3}, {"mix up + comb 2, random", 2, 1, 0},
      {"mix down + comb 2, random", 2, -1, 0}, {"mix (side 0) + comb 2, minimum", 2, 0, 1},
      {"mix down + comb 2, alternating", 2, -1, 3},
  };
  const int splits[] = {3200, 3, 7, 20, 40, 1, 19, 21, 333, 640, 4, 99, 3200, 2};
  for (const tc& c : cases) {
    std::mt19937 rng(c.order * 7 + c.side + c.values * 100);
    auto st = fresh_state();
    ref_cic ref(c.order);
    for (int n : splits) {
      samples in = random_samples(rng, n, INT32_MIN, INT32_MAX);
      for (size_t j = 0; j < in.size(); j++) {
        if (c.values == 1) in[j] = INT32_MIN;
        if (c.values == 2) in[j] = INT32_MAX;
        if (c.values == 3) in[j] = j % 3 == 0 ? INT32_MIN : INT32_MAX;
      }
      samples out(2 * (n / 5 + 1));
      samples want;
      int m = 0;
      if (c.order == 5) {
        m = dsp_cic5_run(st.get(), in.data(), n, out.data());
        want = ref.run(in);
      } else if (c.side == 2) {
        m = dsp_cic2_run(st.get(), in.data(), n, out.data());
        want = ref.run(in);
      } else {
        const samples kept = in;
        m = dsp_mix_cic2_run(st.get(), in.data(), n, c.side, out.data());
        ASSERT_EQ(in, kept) << c.name << ": the input stays unmixed";
        // as dsp_quarter_mix leaves it: samples past the last whole four unmixed
        samples mixed(in.begin(), in.begin() + 2 * (n & ~3));
        ref_mix(mixed, c.side);
        mixed.insert(mixed.end(), in.begin() + 2 * (n & ~3), in.end());
        want = ref.run(mixed);
      }
      out.resize(2 * m);
      ASSERT_EQ(out, want) << c.name << ", call of " << n;
    }
  }
}

TEST(FrontStages, MixFoldedIntoTheCombEqualsMixThenComb) {
  // The stages one after the other on one state, the folded form on another:
  // same outputs and same registers after every call, the integrators as the
  // plain sums over the mixed samples leave them.
  for (int side : {1, -1}) {
    std::mt19937 rng(side + 50);
    auto staged = fresh_state();
    auto folded = fresh_state();
    uint32_t s1[2] = {0, 0}, s2[2] = {0, 0};
    for (int n : {3200, 20, 4, 8, 3200, 640, 12, 3, 3200, 7, 640}) {
      samples in = random_samples(rng, n, -(1 << 21), 1 << 21);
      samples a(2 * (n / 5 + 1)), b(2 * (n / 5 + 1));
      const int mb = dsp_mix_cic2_run(folded.get(), in.data(), n, side, b.data());
      dsp_quarter_mix(in.data(), n, side);
      const int ma = dsp_cic2_run(staged.get(), in.data(), n, a.data());
      ASSERT_EQ(ma, mb);
      ASSERT_EQ(a, b) << "side " << side << ", call of " << n;
      for (int k = 0; k < n; k++)
        for (int ch = 0; ch < 2; ch++) {
          s1[ch] += static_cast<uint32_t>(in[2 * k + ch]);
          s2[ch] += s1[ch];
        }
      for (int ch = 0; ch < 2; ch++) {
        ASSERT_EQ(folded->cic2_int1[ch], s1[ch]);
        ASSERT_EQ(folded->cic2_int2[ch], s2[ch]);
        ASSERT_EQ(folded->cic2_int1[ch], staged->cic2_int1[ch]);
        ASSERT_EQ(folded->cic2_int2[ch], staged->cic2_int2[ch]);
        ASSERT_EQ(folded->cic2_last2[ch], staged->cic2_last2[ch]);
        ASSERT_EQ(folded->cic2_last_c1[ch], staged->cic2_last_c1[ch]);
      }
      ASSERT_EQ(folded->cic2_phase, staged->cic2_phase);
    }
  }
}

TEST(FrontStages, DecimatingFirMatchesReferenceWithFullRangeSamples) {
  std::mt19937 rng(5);
  auto st = fresh_state();
  ref_fir ref;
  for (int n : {128, 1, 3, 128, 60, 7}) {
    // full 32-bit samples: pair sums need 64 bits, and negative sums round
    // by the floor of (s - 2^20) / 2^21
    const samples in = random_samples(rng, n, INT32_MIN, INT32_MAX);
    samples out(2 * (n / 2 + 1));
    out.resize(2 * dsp_fir_decim_run(st.get(), in.data(), n, out.data()));
    ASSERT_EQ(out, ref.run(in)) << "call of " << n;
  }
}

TEST(FrontStages, DecimatingFirMatchesReferenceAtFullScale) {
  // The integrator-comb before it wraps to any 32-bit value, so full scale
  // is the whole range: every sample at either limit, and the signs that
  // line every product of a window up with its coefficient (the largest
  // sums, near 2^31 x 1,771,000 in magnitude), over calls that split the
  // 16-output groups and the 128-input pieces.
  auto aligned = [](int n, int shift, bool negate) {
    samples v(2 * n);
    for (int k = 0; k < n; k++) {
      const bool neg = (fir_coef_half[std::min((k + shift) % 50, 49 - (k + shift) % 50)] < 0) != negate;
      v[2 * k] = neg ? INT32_MIN : INT32_MAX;
      v[2 * k + 1] = neg ? INT32_MAX : INT32_MIN;
    }
    return v;
  };
  const samples patterns[] = {samples(2 * 300, INT32_MIN), samples(2 * 300, INT32_MAX), aligned(300, 0, false),
                              aligned(300, 1, true), aligned(300, 7, false)};
  for (const samples& pattern : patterns) {
    auto st = fresh_state();
    ref_fir ref;
    size_t at = 0;
    for (int n : {1, 129, 2, 33, 128, 7}) {
      const samples in(pattern.begin() + static_cast<ptrdiff_t>(at), pattern.begin() + static_cast<ptrdiff_t>(at + 2 * n));
      at += 2 * n;
      samples out(2 * (n / 2 + 1));
      out.resize(2 * dsp_fir_decim_run(st.get(), in.data(), n, out.data()));
      ASSERT_EQ(out, ref.run(in)) << "pattern " << (&pattern - patterns) << " call of " << n;
    }
  }
}

TEST(FrontStages, DecimatingFirRoundsNegativeSumsDownward) {
  // Small sums around zero: a negative sum s gives (s - 2^20) >> 21, which is
  // -1 for s = -517 where a symmetric rounding would give 0, and -2 for
  // s = 517 x -2,029 = -1,048,993 (symmetric: -1).
  auto st = fresh_state();
  const samples in = {0, 0, -1, -2029, 0, 0, 1, 2029};
  samples out(4);
  ASSERT_EQ(dsp_fir_decim_run(st.get(), in.data(), 4, out.data()), 2);
  // second output: 517 x 1 - 551 x -1 = 1,068 and 1,068 x 2,029 = 2,166,972
  EXPECT_EQ(out, (samples{-1, -2, 0, 1}));
}

TEST(FrontStages, ResamplerGivesFiveOutputsPerFourInputsAsReference) {
  const int64_t half[17] = {191958,   290494,   375007,   320943,   45237,    -478485,
                            -1175981, -1852939, -2215100, -1933225, -740391,  1465809,
                            4551700,  8135235,  11647100, 14454200, 16014200};
  std::mt19937 rng(9);
  auto st = fresh_state();
  std::vector<int64_t> up[2];   // the zero-stuffed stream
  for (int call = 0; call < 4; call++) {
    const samples in = random_samples(rng, 64, -1500000000, 1500000000);
    samples want;
    for (int k = 0; k < 64; k++) {
      for (int step = 0; step < 5; step++) {
        up[0].push_back(step == 0 ? in[2 * k] : 0);
        up[1].push_back(step == 0 ? in[2 * k + 1] : 0);
        const int64_t t = static_cast<int64_t>(up[0].size()) - 1;
        if (t % 4 != 0) continue;   // outputs at upsampled steps 0, 4, 8 ...
        for (int ch = 0; ch < 2; ch++) {
          int64_t s = 0;
          for (int j = 0; j < 34 && t - j >= 0; j++) s += half[j < 17 ? j : 33 - j] * up[ch][t - j];
          const int64_t h = int64_t{1} << 23, one = int64_t{1} << 24;
          want.push_back(static_cast<int32_t>(s >= 0 ? (s + h) / one : (s - h) / one));
        }
      }
    }
    samples out(2 * 81);
    out.resize(2 * dsp_resample_run(st.get(), in.data(), 64, out.data()));
    ASSERT_EQ(out.size(), 160u);
    ASSERT_EQ(out, want) << "call " << call;
  }
}

// ---- whole chain ----

TEST(FrontChain, MatchesReferenceForEachShiftCase) {
  struct tc {
    int shift_hz;
    bool afc;
    int side;
  };
  const tc cases[] = {{0, true, 1},    {1000, true, 1},  {1000, false, 1}, {1001, true, 1},
                      {1001, false, -1}, {-1000, true, -1}, {-1001, true, 0}, {-25000, true, 1},
                      {300, true, -1}};
  for (const tc& c : cases) {
    std::mt19937 rng(c.shift_hz + 77);
    auto st = fresh_state();
    st->shift_hz = c.shift_hz;
    st->afc_on = c.afc;
    st->offset_side = c.side;
    ref_chain ref;
    for (int chunk = 0; chunk < 6; chunk++) {
      const auto in = random_chunk(rng, 128 + chunk, 126, 127);
      ASSERT_EQ(dsp_front_run(st.get(), in.data()), 64);
      ASSERT_EQ(out_of(*st, 64), ref.run(in, c.shift_hz, c.side, c.afc))
          << "shift " << c.shift_hz << " afc " << c.afc << " side " << c.side << " chunk " << chunk;
    }
    // which shifter form ran shows in the increment caches
    const bool coarse = std::abs(c.shift_hz) > 1000;
    const bool fine = !coarse && c.afc && c.shift_hz != 0;
    EXPECT_EQ(st->coarse_hz, coarse ? c.shift_hz : 0) << c.shift_hz;
    EXPECT_EQ(st->fine_hz, fine ? c.shift_hz : 0) << c.shift_hz;
  }
}

TEST(FrontChain, MatchesReferenceAtFullScaleWithWidebandUnmixed) {
  // Bytes at the rails and estimates far off (the general conversion form);
  // the wideband half hands on converted, coarse-shifted, unmixed samples.
  struct tc {
    const char* name;
    int pattern;                  // of pattern_bytes
    int side, shift_hz;
    int32_t dc;
  };
  const tc cases[] = {{"zeros", 0, 1, 0, 16305},          {"full scale", 1, -1, 0, 16305},
                      {"alternating", 2, 1, 2500, 16305}, {"random", 3, -1, -5000, 16305},
                      {"random, far DC", 3, 1, 0, 1500000}, {"alternating, far DC", 2, -1, 0, -1500000}};
  for (const tc& c : cases) {
    std::mt19937 rng(c.pattern + 900);
    auto st = fresh_state();
    st->offset_side = c.side;
    st->shift_hz = c.shift_hz;
    st->dc_i = st->dc_q = c.dc;
    ref_chain ref;
    ref.conv.dc_i = ref.conv.dc_q = c.dc;
    for (int chunk = 0; chunk < 4; chunk++) {
      const std::vector<uint8_t> in = pattern_bytes(c.pattern, 6400, rng);
      ref_convert conv_copy = ref.conv;
      ref_shifter shift_copy = ref.shifter;
      samples wide = conv_copy.run(in);
      if (std::abs(c.shift_hz) > 1000) shift_copy.run(wide, 3200, 2400000, c.shift_hz, false);
      ASSERT_EQ(dsp_front_wideband(st.get(), in.data()), 3200);
      ASSERT_EQ(samples(st->a, st->a + 6400), wide) << c.name << ", chunk " << chunk;
      ASSERT_EQ(dsp_front_decimate(st.get()), 64);
      ASSERT_EQ(out_of(*st, 64), ref.run(in, c.shift_hz, c.side, false)) << c.name << ", chunk " << chunk;
    }
  }
}

TEST(FrontChain, ConstantMidScaleSettlesToZero) {
  auto st = fresh_state();
  st->offset_side = 1;
  const std::vector<uint8_t> chunk(6400, 128);
  for (int k = 1; k <= 79; k++) {
    dsp_front_run(st.get(), chunk.data());
    if (k == 78) {
      EXPECT_EQ(st->dc_i, 16383);
      EXPECT_EQ(st->dc_q, 16383);
    }
  }
  EXPECT_EQ(st->dc_i, 16384);
  EXPECT_EQ(st->dc_q, 16384);
  // From here the converted samples are all 0: sum |Q| is 0 and the gain
  // stays where it was.
  const int32_t gain = st->iq_gain;
  for (int k = 0; k < 3; k++) dsp_front_run(st.get(), chunk.data());
  EXPECT_EQ(st->iq_gain, gain);
  for (int v : out_of(*st, 64)) ASSERT_EQ(v, 0);
}

std::vector<uint8_t> carrier_chunk(int side) {
  // A carrier offset_hz below the centre (side +1) or above it (side -1):
  // exp(-+j pi k / 2) with amplitude 100.
  std::vector<uint8_t> c(6400);
  for (int k = 0; k < 3200; k++) {
    const double ph = (side == -1 ? 1 : -1) * std::numbers::pi / 2 * (k % 4);
    c[2 * k] = static_cast<uint8_t>(128 + std::lround(100 * std::cos(ph)));
    c[2 * k + 1] = static_cast<uint8_t>(128 + std::lround(100 * std::sin(ph)));
  }
  return c;
}

TEST(FrontChain, CarrierAtListeningFrequencyComesOutConstant) {
  for (int side : {1, -1}) {
    auto st = fresh_state();
    st->offset_side = side;
    const auto chunk = carrier_chunk(side);
    for (int k = 0; k < 100; k++) dsp_front_run(st.get(), chunk.data());
    const samples out = out_of(*st, 64);
    // 100 x 128 per input step; gain 25 x 3,125 x 880,222 / 2^21
    EXPECT_GT(out[0], 12800LL * 78125 * 880222 / 2097152 * 99 / 100) << side;
    for (int k = 1; k < 64; k++) {
      ASSERT_EQ(out[2 * k], out[0]) << "side " << side << " sample " << k;
      ASSERT_EQ(out[2 * k + 1], out[1]) << "side " << side << " sample " << k;
    }
    // the same carrier on the wrong side of the mix is a 1.2 MHz tone: no output
    auto other = fresh_state();
    other->offset_side = -side;
    for (int k = 0; k < 100; k++) dsp_front_run(other.get(), chunk.data());
    const samples o = out_of(*other, 64);
    for (int v : o) ASSERT_LT(std::abs(v), out[0] / 100) << side;
  }
}

TEST(FrontChain, WidebandHalfThenDecimationIsTheWholeFrontEnd) {
  // The chunk procedure hands the wideband samples on between the halves;
  // split or whole, the front end computes the same.
  auto whole = fresh_state();
  auto split = fresh_state();
  whole->shift_hz = split->shift_hz = 2500;
  std::vector<uint8_t> chunk(6400);
  for (int32_t round = 0; round < 3; round++) {
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<uint8_t>((i * 7 + round * 13) & 0xFF);
    ASSERT_EQ(dsp_front_run(whole.get(), chunk.data()), 64);
    ASSERT_EQ(dsp_front_wideband(split.get(), chunk.data()), 3200);
    ASSERT_EQ(dsp_front_decimate(split.get()), 64);
    for (int32_t k = 0; k < 128; k++) ASSERT_EQ(split->b[k], whole->b[k]) << round << " " << k;
  }
}

TEST(FrontChain, ResetRestoresStartValuesAndKeepsSettings) {
  auto st = fresh_state();
  st->offset_side = -1;
  std::vector<uint8_t> chunk(6400, 90);
  dsp_front_run(st.get(), chunk.data());
  dsp_front_reset(st.get());
  EXPECT_EQ(st->dc_i, 16305);
  EXPECT_EQ(st->iq_gain, 1024);
  EXPECT_EQ(st->rs_count, 1);
  for (int32_t v : st->cic5_line) ASSERT_EQ(v, 0);
  EXPECT_EQ(st->offset_side, -1);
}

}  // namespace
