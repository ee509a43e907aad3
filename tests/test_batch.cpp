// Batch signal search on generated one-second recordings: narrow carriers at
// chosen bins in noise, found at the right bins and levels whatever the bin.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsp/batch.h"

namespace {

// A one-second recording: carriers (bin, amplitude in input steps) over
// complex noise of the given deviation, as 8-bit offset-binary I/Q.
std::vector<uint8_t> recording(const std::vector<std::pair<double, double>>& carriers, double noise, uint64_t seed = 7) {
  std::vector<uint8_t> out(dsp_batch_file_bytes);
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, noise > 0 ? noise : 1e-9);
  // Each carrier as a rotating phasor, renewed from its exact phase now and
  // then so rounding never drifts.
  std::vector<std::complex<double>> rot, step;
  for (const auto& [bin, amp] : carriers) {
    rot.push_back(amp);
    step.push_back(std::polar(1.0, 2 * M_PI * (bin - 32768) / 65536));
  }
  for (int32_t k = 0; k < dsp_batch_samples; k++) {
    double i = 0, q = 0;
    for (size_t c = 0; c < rot.size(); c++) {
      if (k % 4096 == 0) rot[c] = std::polar(carriers[c].second, 2 * M_PI * (carriers[c].first - 32768) * k / 65536);
      i += rot[c].real();
      q += rot[c].imag();
      rot[c] *= step[c];
    }
    if (noise > 0) {
      i += g(rng);
      q += g(rng);
    }
    out[2 * static_cast<size_t>(k)] = static_cast<uint8_t>(std::clamp(std::lround(127.5 + i), 0L, 255L));
    out[2 * static_cast<size_t>(k) + 1] = static_cast<uint8_t>(std::clamp(std::lround(127.5 + q), 0L, 255L));
  }
  return out;
}

// The reported bins of the picked peaks, in rising frequency.
std::vector<int32_t> picked_bins(const dsp_batch_state& st, int32_t width = 30) {
  std::vector<int32_t> bins;
  for (int32_t b = dsp_batch_first_bin; b <= dsp_batch_last_bin; b++)
    if (st.value[b] != 0) bins.push_back(dsp_batch_peak_bin(&st, b, width));
  return bins;
}

struct batch : ::testing::Test {
  static dsp_batch_state st;  // the buffers are allocated once, as in the program
  void SetUp() override {
    char why[512];
    ASSERT_EQ(dsp_fft_load(why), 0) << why;
    dsp_fft_flags = dsp_fft_quick_flags;
    dsp_batch_init(&st);
  }
};
dsp_batch_state batch::st;

TEST_F(batch, CarriersAreFoundAtTheirBinsOddOrEven) {
  struct carrier_case {
    double bin;
  };
  const carrier_case cases[] = {{20001}, {20000}, {40001}, {40000}, {30123}};
  double level[5];
  int32_t n = 0;
  for (const carrier_case& c : cases) {
    SCOPED_TRACE(c.bin);
    const std::vector<uint8_t> f = recording({{c.bin, 12}}, 6);
    ASSERT_EQ(dsp_batch_analyse(&st, f.data(), dsp_batch_width(12500)), 1);
    const std::vector<int32_t> bins = picked_bins(st);
    ASSERT_EQ(bins.size(), 1u);
    EXPECT_NEAR(bins[0], c.bin, 1);
    level[n++] = 10 * std::log10(st.power[static_cast<int32_t>(c.bin)]);
  }
  // Odd and even bins at the same level: powers are summed, not amplitudes.
  EXPECT_NEAR(level[0], level[1], 1.0);
  EXPECT_NEAR(level[2], level[3], 1.0);
}

TEST_F(batch, TheStrongerOfTwoNeighboursWins) {
  const std::vector<uint8_t> f = recording({{30000, 6}, {30100, 14}}, 5);
  ASSERT_EQ(dsp_batch_analyse(&st, f.data(), dsp_batch_width(12500)), 1);
  const std::vector<int32_t> bins = picked_bins(st);
  ASSERT_EQ(bins.size(), 1u);
  EXPECT_NEAR(bins[0], 30100, 1);
  // 300 bins apart both are reported, in rising frequency.
  const std::vector<uint8_t> g = recording({{30000, 12}, {30300, 14}}, 5);
  ASSERT_EQ(dsp_batch_analyse(&st, g.data(), dsp_batch_width(12500)), 2);
  const std::vector<int32_t> two = picked_bins(st);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NEAR(two[0], 30000, 1);
  EXPECT_NEAR(two[1], 30300, 1);
}

TEST_F(batch, NoiseSilenceAndImpulsesGiveNothing) {
  // Noise alone stays below 40 times its floor; a silent file has no
  // spectrum to scale; a single impulse spreads flat (only the converted
  // file's DC residue, at 0 Hz, may stand out).
  const std::vector<uint8_t> noise = recording({}, 8);
  EXPECT_EQ(dsp_batch_analyse(&st, noise.data(), dsp_batch_width(12500)), 0);
  std::vector<uint8_t> impulse(dsp_batch_file_bytes, 128);
  impulse[2 * 500000] = 255;
  impulse[2 * 500000 + 1] = 0;
  const int32_t n = dsp_batch_analyse(&st, impulse.data(), dsp_batch_width(4000));
  EXPECT_LE(n, 1);
  for (int32_t b : picked_bins(st, 15)) EXPECT_NEAR(b, 32768, 15);
  // After many files of one constant level the DC estimates reach it, and
  // the converted file is then exactly zero.
  std::vector<uint8_t> flat(dsp_batch_file_bytes, 128);
  int32_t r = 0;
  for (int32_t k = 0; k < 200 && r != dsp_batch_no_spectrum; k++) r = dsp_batch_analyse(&st, flat.data(), 30);
  EXPECT_EQ(r, dsp_batch_no_spectrum);
}

TEST(BatchTables, WidthAndOffset) {
  EXPECT_EQ(dsp_batch_width(4000), 15);
  EXPECT_EQ(dsp_batch_width(9500), 38);
  EXPECT_EQ(dsp_batch_width(12500), 30);
  EXPECT_EQ(dsp_batch_offset_hz(12288), 0);
  EXPECT_EQ(dsp_batch_offset_hz(12289), 36);        // 36.62 Hz, truncated
  EXPECT_EQ(dsp_batch_offset_hz(12288 + 40960), 1500000);
}

}  // namespace
