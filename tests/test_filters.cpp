// Channel filter bank: designed coefficients, the filter run against a literal
// per-sample reference, and the three ways of selecting a filter.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dsp/filters.h"
#include "receiver/rx_state.h"

namespace {

// ---- design ----

// Reference design from the rule, with the library's Bessel function.
std::vector<int64_t> ref_design(int pass, int stop, int taps) {
  // fc is a quarter of pass plus stop, and r is twice fc as a fraction of 48000. So pass 6000 and
  // stop 6000 give fc 3000 and r 0.125. beta is the Kaiser window's value for 60 dB of stopband
  // attenuation.
  const double fc = (pass + stop) / 4.0, r = 2 * fc / 48000, beta = 0.1102 * (60 - 8.7);
  const int mid = (taps - 1) / 2;
  std::vector<int64_t> h(taps);
  for (int n = 0; n < taps; n++) {
    const double x = n - mid;
    // Kaiser window at tap n. The argument 2n/(taps-1)-1 runs from -1 at the first tap to +1 at
    // the last, so the window is 1 at the centre and 1/I0(beta) at both ends. taps must be above
    // 1.
    const double w = std::cyl_bessel_i(0.0, beta * std::sqrt(1 - std::pow(2.0 * n / (taps - 1) - 1, 2))) /
                     std::cyl_bessel_i(0.0, beta);
    // The centre tap rounds r to seven decimals before scaling by 4e9, so every centre value is a
    // multiple of 400: 758333200 is 400 × 1895833. Other taps are the windowed r·sinc(r·x) scaled
    // by 4e9, so the taps sum to about 4e9.
    h[n] = x == 0 ? std::llround(4e9 * (std::round(r * 1e7) / 1e7))
                  : std::llround(4e9 * r * std::sin(std::numbers::pi * r * x) / (std::numbers::pi * r * x) * w);
  }
  return h;
}

// Spot values for the 117-tap filter of table A (taps 0 to 116, centre 58), plus the centres of
// two other filters, each within 300 units. Pairs such as 0/116 and 3/113 carry the same value
// because the taps mirror.
TEST(FilterDesign, KnownCoefficients) {
  dsp_filters_design();
  const dsp_filter& a1 = dsp_filter_tables[0][1];
  struct tc {
    const dsp_filter* f;
    int n;
    int64_t value;
  };
  const tc cases[] = {{&a1, 58, 758333200},  {&a1, 0, 5858},       {&a1, 1, 336534},
                      {&a1, 2, 700813},      {&a1, 3, 911246},     {&a1, 116, 5858},
                      {&a1, 113, 911246},    {&dsp_filter_tables[0][0], 87, 416666800},
                      {&dsp_filter_tables[1][4], 174, 1708333200}};
  for (const tc& c : cases) {
    EXPECT_NEAR(static_cast<double>(c.f->coef[c.n]), static_cast<double>(c.value), 300)
        << "tap " << c.n << " of the " << c.f->taps << "-tap filter";
  }
}

// Both tables, every filter: its tap count, each tap within 300 of ref_design, exact mirror
// symmetry, and a tap sum within 0.2% of 4e9.
TEST(FilterDesign, AllTenFollowTheRuleAndAreSymmetric) {
  dsp_filters_design();
  const int taps_a[5] = {175, 117, 117, 117, 175};
  for (int t = 0; t < 2; t++) {
    for (int i = 0; i < 5; i++) {
      const dsp_filter& f = dsp_filter_tables[t][i];
      ASSERT_NE(f.coef, nullptr);
      EXPECT_EQ(f.taps, t == 0 ? taps_a[i] : 349);
      const std::vector<int64_t> ref = ref_design(f.pass_hz, f.stop_hz, f.taps);
      int64_t sum = 0;
      for (int n = 0; n < f.taps; n++) {
        ASSERT_NEAR(static_cast<double>(f.coef[n]), static_cast<double>(ref[n]), 300)
            << "table " << t << " index " << i << " tap " << n;
        ASSERT_EQ(f.coef[n], f.coef[f.taps - 1 - n]);
        sum += f.coef[n];
      }
      // A sum of 4e9 gives a DC gain of 4e9/2^32, about 0.931, after the 32-bit shift;
      // ConstantInputComesOutAtTheFilterGain checks the same figure.
      EXPECT_NEAR(static_cast<double>(sum), 4e9, 4e9 * 0.002) << "table " << t << " index " << i;
    }
  }
}

// ---- filter run ----

// The run exactly as described: per sample, per channel, advance the position
// (wrapping at taps), store twice, sum the latest taps samples in 64 bits.
struct ref_filter {
  // Each sample is written at pos and pos + taps, so the latest taps samples always sit
  // contiguously at pos+1 … pos+taps with no wrap in the inner loop. 2 × 349 covers the longest
  // filter.
  int64_t line[2][2 * 349] = {};
  // One position for both channels, advanced once per stereo frame and kept across runs. A pos
  // left over from a longer filter is set back to 0 at the next sample, because pos >= taps.
  int pos = 0;
  void run(const dsp_filter& f, const std::vector<int32_t>& in, std::vector<int32_t>& out) {
    out.resize(in.size());
    for (size_t k = 0; k < in.size() / 2; k++) {
      pos++;
      if (pos >= f.taps) pos = 0;
      for (int ch = 0; ch < 2; ch++) {
        line[ch][pos] = line[ch][pos + f.taps] = in[2 * k + ch];
        uint64_t s = 0;
        // coef[0] meets the oldest sample at pos+1 and the last tap meets the newest. Summing in
        // unsigned makes a wrap modulo 2^64 well defined, as the kernel's accumulator does.
        for (int j = 0; j < f.taps; j++) s += static_cast<uint64_t>(f.coef[j] * line[ch][pos + 1 + j]);
        const int64_t sum = static_cast<int64_t>(s);
        // Round by adding 2^31 and taking the high word, then subtract 1 when the unrounded sum is
        // negative. For example, 5858 × -1 = -5858 gives a high word of 0, then -1.
        int64_t hi = static_cast<int64_t>(s + (uint64_t{1} << 31)) >> 32;
        if (sum < 0) hi -= 1;
        out[2 * k + ch] = static_cast<int32_t>(hi);
      }
    }
  }
};

// n frames of two interleaved samples, each uniform in [-amp, amp].
std::vector<int32_t> random_block(std::mt19937& rng, int n, int32_t amp) {
  std::uniform_int_distribution<int32_t> d(-amp, amp);
  std::vector<int32_t> v(2 * n);
  for (auto& x : v) x = d(rng);
  return v;
}

// One channel state and one reference carried through every step without a reset. Filters, block
// sizes and amplitudes change between calls, and the outputs and positions must stay identical.
TEST(FilterRun, MatchesReferenceAcrossCallSizesAmplitudesAndFilterChanges) {
  dsp_filters_design();
  struct step {
    int table, index, n;
    int32_t amp;   // above 2^30 the pair sums need 64 bits
  };
  const step steps[] = {{0, 1, 64, 1 << 28},  {0, 1, 64, 1 << 28},    {0, 1, 117, 5},
                        {0, 1, 1, 1000},      {0, 1, 300, 1 << 29},   {1, 4, 64, 1 << 28},
                        {1, 4, 349, 2000000000}, {1, 4, 64, 1 << 30}, {0, 0, 64, 1 << 27},
                        {0, 3, 17, 1 << 28},  {1, 0, 200, 100},       {0, 4, 64, INT32_MAX}};
  // Value-initialised, to start alongside the reference's zeroed line.
  auto st = std::make_unique<dsp_chan_state>();
  ref_filter ref;
  std::mt19937 rng(21);
  int s = 0;
  for (const step& c : steps) {
    const dsp_filter& f = dsp_filter_tables[c.table][c.index];
    const std::vector<int32_t> in = random_block(rng, c.n, c.amp);
    std::vector<int32_t> want, got(in.size());
    ref.run(f, in, want);
    // The return value is the number of frames processed.
    ASSERT_EQ(dsp_channel_filter_run(st.get(), &f, in.data(), got.data(), c.n), c.n);
    ASSERT_EQ(got, want) << "step " << s;
    EXPECT_EQ(st->pos, ref.pos);
    s++;
  }
}

TEST(FilterRun, EveryFilterMatchesReferenceAtFullScaleAndAnyCallSize) {
  // Each filter of both tables from a fresh line, over call sizes around the
  // 16-output groups and the longest run, with random samples inside the
  // folded form's range, then at its edges, then at the 32-bit limits (the
  // taps multiplied one by one).
  dsp_filters_design();
  // The call counter runs on across the three amplitudes. Nine sizes per amplitude means call % 3
  // == 1 always hits sizes 15, 64 and 300.
  const int sizes[] = {1, 15, 16, 17, 64, 255, 256, 300, 33};
  std::mt19937 rng(22);
  for (int t = 0; t < 2; t++) {
    for (int i = 0; i < dsp_filter_count; i++) {
      const dsp_filter& f = dsp_filter_tables[t][i];
      auto st = std::make_unique<dsp_chan_state>();
      ref_filter ref;
      int call = 0;
      for (int32_t amp : {1 << 29, (1 << 30) - 1, INT32_MAX}) {
        for (int n : sizes) {
          std::vector<int32_t> in = random_block(rng, n, amp);
          // Negative samples become -amp - 1 and the rest become amp. At INT32_MAX this reaches
          // INT32_MIN.
          if (call % 3 == 1) for (auto& v : in) v = v < 0 ? -amp - 1 : amp;   // the edges
          std::vector<int32_t> want, got(in.size());
          ref.run(f, in, want);
          ASSERT_EQ(dsp_channel_filter_run(st.get(), &f, in.data(), got.data(), n), n);
          ASSERT_EQ(got, want) << "table " << t << " index " << i << " call " << call << " of " << n;
          call++;
        }
      }
    }
  }
}

TEST(FilterRun, RoundsNegativeSumsAsHighWordMinusOne) {
  // A single impulse through the 117-tap filter: the outputs are the high
  // words of coefficient x v + 2^31, minus 1 where the sum is negative.
  dsp_filters_design();
  const dsp_filter& f = dsp_filter_tables[0][1];
  for (int32_t v : {1, -1, 3, -3, 100000, -100000}) {
    auto st = std::make_unique<dsp_chan_state>();
    // 117 frames, so the impulse passes through all 117 taps. Only the left channel is checked.
    std::vector<int32_t> in(2 * 117, 0), out(in.size());
    in[0] = v;
    in[1] = -v;
    dsp_channel_filter_run(st.get(), &f, in.data(), out.data(), 117);
    for (int k = 0; k < 117; k++) {
      // the impulse reaches tap taps - 1 - k at output k
      const int64_t sum = static_cast<int64_t>(f.coef[116 - k]) * v;
      // The same rounding as ref_filter, applied to a single product.
      const int64_t want = ((sum + (int64_t{1} << 31)) >> 32) - (sum < 0 ? 1 : 0);
      ASSERT_EQ(out[2 * k], want) << v << " at " << k;
    }
    if (v == -1) {
      EXPECT_EQ(out[0], -1);   // 5,858 x -1: -1, not 0
    }
  }
}

// Eight calls of 64 frames give 512 frames, more than the 349 taps, so the whole line holds the
// constant by the last output.
TEST(FilterRun, ConstantInputComesOutAtTheFilterGain) {
  dsp_filters_design();
  auto st = std::make_unique<dsp_chan_state>();
  const dsp_filter& f = dsp_filter_tables[1][2];
  std::vector<int32_t> in(2 * 64), out(in.size());
  for (int k = 0; k < 64; k++) {
    in[2 * k] = 1000000;
    in[2 * k + 1] = -1000000;
  }
  for (int call = 0; call < 8; call++) dsp_channel_filter_run(st.get(), &f, in.data(), out.data(), 64);
  int64_t sum = 0;
  for (int n = 0; n < f.taps; n++) sum += f.coef[n];
  // Positive sums round as the high word of sum + 2^31.
  const int64_t gain_out = (sum * 1000000 + (int64_t{1} << 31)) >> 32;
  EXPECT_EQ(out[126], gain_out);
  EXPECT_EQ(out[127], -gain_out - 1);   // the negative sum's extra -1
  // With a tap sum near 4e9, 1e6 × 4e9 / 2^32 is about 931,323.
  EXPECT_NEAR(static_cast<double>(gain_out), 931000.0, 2000.0);
}

// ---- selection ----

struct FilterSelection : ::testing::Test {
  // The receiver selection is global, so each test starts from table 0, index 1.
  void SetUp() override {
    rx_select_table(0);
    rx_select_filter(1);
    rx.filter_table = 0;
  }
};

TEST_F(FilterSelection, DefaultsAreTableAIndexOne) {
  EXPECT_EQ(rx.filter_index.load(), 1);
  EXPECT_EQ(rx.filter_current.load(), &dsp_filter_tables[0][1]);
  EXPECT_EQ(rx.filter_current.load()->pass_hz, 7600);
}

TEST_F(FilterSelection, IndexWrapsOnceIntoRange) {
  // An index outside 0..4 moves by one step of 5: -5 → 0 and 9 → 4.
  const int cases[][2] = {{-1, 4}, {5, 0}, {0, 0}, {4, 4}, {-5, 0}, {9, 4}, {2, 2}};
  for (const auto& c : cases) {
    rx_select_filter(c[0]);
    EXPECT_EQ(rx.filter_index.load(), c[1]) << c[0];
    EXPECT_EQ(rx.filter_current.load(), &dsp_filter_tables[0][c[1]]) << c[0];
  }
}

TEST_F(FilterSelection, TableBIsUsedWhenSelected) {
  rx.filter_table = 1;
  rx_select_filter(4);
  EXPECT_EQ(rx.filter_current.load(), &dsp_filter_tables[1][4]);
  EXPECT_EQ(rx.filter_current.load()->pass_hz, 20000);
  rx_select_filter_by_bw(7600);   // chosen on table A's widths, applied in table B
  EXPECT_EQ(rx.filter_current.load(), &dsp_filter_tables[1][1]);
}

TEST_F(FilterSelection, ByBandwidthNearestWithTiesToTheHigherIndex) {
  // Boundary pairs show ties going to the higher index: 5800 picks 1 but 5799 picks 0, and 11000
  // picks 3 but 10999 picks 2. The int32 extremes land on the end indexes.
  const int cases[][2] = {{8550, 2},   {30000, 4}, {0, 0},     {4000, 0},   {5800, 1},
                          {5799, 0},   {11000, 3}, {10999, 2}, {17250, 4},  {17249, 3},
                          {-20000, 0}, {12500, 3}, {INT32_MAX, 4}, {INT32_MIN, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(dsp_filter_index_by_bw(c[0]), c[1]) << c[0] << " Hz";
    rx_select_filter_by_bw(c[0]);
    EXPECT_EQ(rx.filter_index.load(), c[1]) << c[0] << " Hz";
  }
}

TEST_F(FilterSelection, ByKeywordsLaterGroupsOverride) {
  struct tc {
    const char* text;
    int index;
  };
  // A description with no keyword gives index 3. Matching ignores case, as "dmr" and "DMR" show.
  const tc cases[] = {
      {"", 3},
      {"Police channel 7", 3},
      {"dmr", 1},
      {"Taxi NFM 12k5", 1},
      {"nxdn", 0},
      {"dPMR446", 0},
      {"repeater 6K25", 0},
      {"DMR 6K25", 1},          // keyword 9 comes after keyword 1
      {"NXDN wide", 3},         // the last keyword overrides everything
      {"Airband ATIS", 2},
      {"POCSAG 20k", 1},        // keyword 14 after keyword 3
      {"murs ch 3", 2},
      {"marine 16", 3},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(dsp_filter_index_by_text(c.text), c.index) << '"' << c.text << '"';
    rx_select_filter_by_text(c.text);
    EXPECT_EQ(rx.filter_index.load(), c.index) << '"' << c.text << '"';
  }
}

// A keyword past the examined prefix is not seen, so the default 3 comes back. The same keyword at
// the start picks 1.
TEST_F(FilterSelection, LongDescriptionsAreCutNotOverrun) {
  std::string text(2000, 'x');
  text += "DMR";   // beyond the part that is looked at
  EXPECT_EQ(dsp_filter_index_by_text(text.c_str()), 3);
  EXPECT_EQ(dsp_filter_index_by_text(("DMR" + text).c_str()), 1);
}

}  // namespace
