// The sixteen-output FIR kernels: every copy this processor runs (plain,
// AVX2, AVX-512) gives exactly the sums of a straightforward 64-bit loop,
// with the filters' own coefficients and with full 32-bit coefficients, on
// random and full-scale samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dsp/filters.h"
#include "dsp/fir16.h"
#include "dsp/front.h"

namespace {

constexpr int32_t w = dsp_fir16_width;

// acc[j] = sum c[t] x[j + t], modulo 2^64.
std::vector<int64_t> ref_sums(const std::vector<int32_t>& x, const std::vector<int32_t>& c) {
  std::vector<int64_t> acc(w);
  for (int32_t j = 0; j < w; j++) {
    uint64_t s = 0;
    for (size_t t = 0; t < c.size(); t++) s += static_cast<uint64_t>(int64_t{c[t]} * x[j + t]);
    acc[j] = static_cast<int64_t>(s);
  }
  return acc;
}

struct coef_case {
  std::string name;
  std::vector<int32_t> c;
};

std::vector<coef_case> coefficient_sets() {
  dsp_filters_design();
  std::vector<coef_case> sets;
  for (int32_t t = 0; t < 2; t++)
    for (int32_t i = 0; i < dsp_filter_count; i++) {
      const dsp_filter& f = dsp_filter_tables[t][i];
      sets.push_back({"table " + std::to_string(t) + " filter " + std::to_string(i), {f.coef, f.coef + f.taps}});
    }
  sets.push_back({"decimating filter", {dsp_fir_coef, dsp_fir_coef + dsp_fir_taps}});
  // Symmetric sets of full 32-bit coefficients, odd tap counts from 1.
  std::mt19937 rng(16);
  for (int32_t taps : {1, 3, 25, 349}) {
    std::vector<int32_t> c(taps);
    for (int32_t k = 0; k <= taps / 2; k++) c[k] = c[taps - 1 - k] = static_cast<int32_t>(rng());
    c[0] = c[taps - 1] = INT32_MIN;
    sets.push_back({"full-range coefficients, " + std::to_string(taps) + " taps", c});
  }
  return sets;
}

// Input patterns over n samples: random within [-amp, amp - 1], every sample
// at one end of the range, and the signs that make every product of the
// window add up (the largest sum the coefficients allow).
std::vector<std::vector<int32_t>> input_patterns(size_t n, int64_t amp, const std::vector<int32_t>& c,
                                                 std::mt19937& rng) {
  std::uniform_int_distribution<int64_t> d(-amp, amp - 1);
  std::vector<int32_t> random(n), low(n, static_cast<int32_t>(-amp)), high(n, static_cast<int32_t>(amp - 1)),
      aligned(n);
  for (auto& v : random) v = static_cast<int32_t>(d(rng));
  for (size_t k = 0; k < n; k++) {
    const int32_t ck = c[k % c.size()];
    aligned[k] = ck < 0 ? static_cast<int32_t>(-amp) : static_cast<int32_t>(amp - 1);
  }
  return {random, low, high, aligned};
}

class Fir16Copy : public ::testing::TestWithParam<const char*> {
 protected:
  const dsp_fir16_ops* ops = nullptr;
  void SetUp() override {
    int32_t n = 0;
    const dsp_fir16_ops* copies = dsp_fir16_copies(&n);
    for (int32_t i = 0; i < n; i++)
      if (std::strcmp(copies[i].name, GetParam()) == 0) ops = &copies[i];
    if (ops == nullptr) GTEST_SKIP() << "this processor does not run the " << GetParam() << " copy";
  }
};

TEST_P(Fir16Copy, PlainFormMatchesTheReferenceOnFullRangeSamples) {
  std::mt19937 rng(1);
  for (const coef_case& cs : coefficient_sets()) {
    const size_t n = cs.c.size() + w - 1;
    for (const auto& x : input_patterns(n, int64_t{1} << 31, cs.c, rng)) {
      std::vector<int64_t> got(w);
      ops->plain(x.data(), cs.c.data(), static_cast<int32_t>(cs.c.size()), got.data());
      ASSERT_EQ(got, ref_sums(x, cs.c)) << cs.name;
    }
  }
}

TEST_P(Fir16Copy, FoldedFormMatchesTheReferenceWhilePairSumsFit32Bits) {
  std::mt19937 rng(2);
  for (const coef_case& cs : coefficient_sets()) {
    if (cs.c.size() % 2 == 0) continue;   // the folded form takes odd tap counts
    const size_t n = cs.c.size() + w - 1;
    for (int64_t amp : {int64_t{1} << 30, int64_t{3000}}) {
      for (const auto& x : input_patterns(n, amp, cs.c, rng)) {
        std::vector<int64_t> got(w);
        ops->folded(x.data(), cs.c.data(), static_cast<int32_t>(cs.c.size()), got.data());
        ASSERT_EQ(got, ref_sums(x, cs.c)) << cs.name << ", samples within " << amp;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Copies, Fir16Copy, ::testing::Values("plain", "avx2", "avx512"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

TEST(Fir16Choice, TheChosenCopyIsTheWidestThisProcessorRuns) {
  int32_t n = 0;
  const dsp_fir16_ops* copies = dsp_fir16_copies(&n);
  ASSERT_GE(n, 1);
  EXPECT_STREQ(copies[0].name, "plain");
  EXPECT_EQ(&dsp_fir16(), &copies[n - 1]);
}

}  // namespace
