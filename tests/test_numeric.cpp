// Random ranges, the callback quicksort, the floored logarithm and bearings.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "runtime/num.h"

namespace {

// Both generators share this signature, so every test below can run each one through the same
// loop.
typedef int32_t (*range_fn)(int32_t, int32_t);

struct generator_case {
  const char* name;
  range_fn fn;
};

// The tests loop over this table and add the name to each failure message, which shows which
// generator failed.
const generator_case generators[] = {{"rnd_range", rnd_range}, {"rnd_range_mixed", rnd_range_mixed}};

TEST(Random, SingleValueRangeAlwaysGivesIt) {
  for (const auto& g : generators) {
    for (int k = 0; k < 1000; k++) ASSERT_EQ(g.fn(5, 5), 5) << g.name;
    for (int k = 0; k < 100; k++) ASSERT_EQ(g.fn(-7, -7), -7) << g.name;
  }
}

TEST(Random, MixedByteRangeNeverGivesZeroAndCoversAll) {
  // The drawn value is used directly as the index, so 256 slots cover 1..255; slot 0 stays unused.
  std::vector<int> seen(256, 0);
  for (int k = 0; k < 50000; k++) {
    const int32_t v = rnd_range_mixed(1, 255);
    ASSERT_GE(v, 1);
    ASSERT_LE(v, 255);
    seen[v]++;
  }
  for (int v = 1; v <= 255; v++) EXPECT_GT(seen[v], 0) << v;
}

TEST(Random, ValuesStayInRangeAndSpreadEvenly) {
  struct range_case {
    int32_t lo, hi;
  };
  // The wide range holds 65,537 values, and {1000, 1001} holds only two.
  const range_case ranges[] = {{0, 9}, {-32768, 32768}, {-3, 2}, {1000, 1001}};
  for (const auto& g : generators) {
    for (const auto& r : ranges) {
      // Computed in 64 bits because hi - lo + 1 would overflow int32 for a range such as
      // INT32_MIN..INT32_MAX.
      const int64_t span = int64_t{r.hi} - r.lo + 1;
      // At most 10 buckets; a smaller range gets one bucket per value, e.g. {-3, 2} has span 6 and
      // so 6 buckets.
      const int buckets = static_cast<int>(std::min<int64_t>(span, 10));
      std::vector<int> counts(buckets, 0);
      const int draws = 100000;
      for (int k = 0; k < draws; k++) {
        const int32_t v = g.fn(r.lo, r.hi);
        ASSERT_GE(v, r.lo) << g.name;
        ASSERT_LE(v, r.hi) << g.name;
        // Maps the offset from lo proportionally onto the buckets, e.g. in {-32768, 32768} the
        // value 0 has offset 32768, and 32768 * 10 / 65537 = 4.
        counts[static_cast<int>((int64_t{v} - r.lo) * buckets / span)]++;
      }
      // With 10 buckets the expected count is 10,000, so each bucket must land between 9,000 and
      // 11,000.
      const double expect = static_cast<double>(draws) / buckets;
      for (int b = 0; b < buckets; b++)
        EXPECT_NEAR(counts[b], expect, expect * 0.1) << g.name << " [" << r.lo << "," << r.hi << "] bucket " << b;
    }
  }
}

// A raw linear congruential low bit alternates; a mixed generator repeats the
// previous bit about half the time.
TEST(Random, LowBitsDoNotAlternate) {
  for (const auto& g : generators) {
    int repeats = 0;
    // One draw before the loop gives the first comparison a previous bit.
    int32_t prev = g.fn(0, 1);
    for (int k = 0; k < 20000; k++) {
      const int32_t v = g.fn(0, 1);
      repeats += v == prev;
      prev = v;
    }
    // There are 20,000 comparisons and half should repeat; a bit that strictly alternates would
    // score 0 and fail.
    EXPECT_NEAR(repeats, 10000, 1000) << g.name;
  }
}

TEST(Random, FullRangeAndEmptyRange) {
  for (const auto& g : generators) {
    bool neg = false, pos = false;
    for (int k = 0; k < 1000; k++) {
      // The span here is 2^32, which does not fit in int32, so this checks that such a range still
      // yields both signs.
      const int32_t v = g.fn(INT32_MIN, INT32_MAX);
      neg |= v < 0;
      pos |= v > 0;
    }
    EXPECT_TRUE(neg && pos) << g.name;
    EXPECT_EQ(g.fn(10, 3), 10) << g.name;  // hi below lo: only lo to give
  }
}

TEST(Random, ConcurrentDrawsStayInRange) {
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&bad, t] {
      for (int k = 0; k < 2000; k++) {  // contended draws wait in 1 ms steps
        // Odd-numbered threads use the mixed generator and even ones the plain one, so both are
        // drawn at the same time.
        const int32_t v = (t & 1) ? rnd_range_mixed(-100, 100) : rnd_range(-100, 100);
        if (v < -100 || v > 100) bad++;
      }
    });
  }
  // All threads are joined before bad is read, so every increment is counted.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- sort_quick ----

struct sort_fixture {
  std::vector<int> v;
  // The default lo 0, hi -1 is an empty range, so any index is flagged until the real bounds are
  // set.
  int32_t lo = 0, hi = -1;
  bool out_of_range = false;
  // Records a stray index instead of asserting, because it runs inside sort_quick; the flag is
  // checked after the sort returns.
  void check(int32_t i) {
    if (i < lo || i > hi) out_of_range = true;
  }
};

int32_t compare_ints(void* ctx, int32_t i, int32_t j) {
  auto* f = static_cast<sort_fixture*>(ctx);
  f->check(i);
  f->check(j);
  const int a = f->v[i], b = f->v[j];
  // Returns -1, 0 or 1; equal keys give 0, which the duplicate-heavy inputs exercise.
  return a < b ? -1 : (a > b ? 1 : 0);
}

void swap_ints(void* ctx, int32_t i, int32_t j) {
  auto* f = static_cast<sort_fixture*>(ctx);
  f->check(i);
  f->check(j);
  std::swap(f->v[i], f->v[j]);
}

// Sorts v[lo..hi] and checks that the range matches std::sort, the elements
// outside it are untouched and no callback strays outside the range.
void sort_and_check(std::vector<int> data, int32_t lo, int32_t hi, const char* what) {
  sort_fixture f;
  f.v = data;
  f.lo = lo;
  f.hi = hi;
  // The fixture is the context pointer, and both callbacks cast it back to reach v and the bounds.
  sort_quick(&f, lo, hi, compare_ints, swap_ints);
  std::vector<int> expect = data;
  // An empty range (hi below lo, e.g. 4, 3) leaves the expected vector unchanged.
  if (hi >= lo) std::sort(expect.begin() + lo, expect.begin() + hi + 1);
  EXPECT_EQ(f.v, expect) << what << " n=" << data.size();
  EXPECT_FALSE(f.out_of_range) << what << " n=" << data.size();
}

TEST(SortQuick, MatchesStdSortOnRandomDataWithDuplicates) {
  std::mt19937 rng(12345);
  for (int n : {2, 3, 4, 5, 6, 7, 16, 17, 100, 1000, 5000}) {
    for (int round = 0; round < 5; round++) {
      std::vector<int> data(n);
      // Keys come from 0..n/3, so each appears about three times; for n = 2 the max with 1 gives
      // keys 0..1.
      std::uniform_int_distribution<int> d(0, std::max(1, n / 3));
      for (auto& x : data) x = d(rng);
      sort_and_check(data, 0, n - 1, "random");
    }
  }
}

TEST(SortQuick, ShapedInputs) {
  const int n = 2000;
  std::vector<int> sorted(n), reversed(n), equal(n, 7), organ(n), sawtooth(n);
  for (int i = 0; i < n; i++) {
    sorted[i] = i;
    reversed[i] = n - i;
    // Rises up to n/2 - 1 and then falls from n/2 down to 1, e.g. i = 1000 gives 1000 and i = 1999
    // gives 1.
    organ[i] = i < n / 2 ? i : n - i;
    sawtooth[i] = i % 10;
  }
  sort_and_check(sorted, 0, n - 1, "sorted");
  sort_and_check(reversed, 0, n - 1, "reversed");
  sort_and_check(equal, 0, n - 1, "equal keys");
  sort_and_check(organ, 0, n - 1, "organ pipe");
  sort_and_check(sawtooth, 0, n - 1, "sawtooth");
}

TEST(SortQuick, EmptySingleAndSubranges) {
  std::vector<int> data = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  sort_and_check(data, 0, -1, "empty");
  sort_and_check(data, 4, 3, "empty inside");
  sort_and_check(data, 5, 5, "single");
  sort_and_check(data, 2, 7, "middle part");
  sort_and_check(data, 8, 9, "last two");
}

TEST(SortQuick, EveryPermutationOfSmallRanges) {
  for (int n = 1; n <= 6; n++) {
    std::vector<int> p(n);
    // Starting sorted lets next_permutation visit each distinct arrangement once, e.g. 90 for n =
    // 6 (6! / 2^3).
    for (int i = 0; i < n; i++) p[i] = i / 2;  // with duplicates
    do {
      sort_and_check(p, 0, n - 1, "permutation");
    } while (std::next_permutation(p.begin(), p.end()));
  }
}

// ---- logarithm and bearings ----

TEST(MathLog10f, ValuesAndFloor) {
  struct log_case {
    float x;
    float expect;
  };
  // Zero, -0, negative and NaN inputs all expect -999.9; log10 2 is about 0.30103.
  const log_case cases[] = {
      {0.0f, -999.9f}, {-1.0f, -999.9f}, {-0.0f, -999.9f}, {NAN, -999.9f}, {1000.0f, 3.0f},
      {1.0f, 0.0f},    {0.01f, -2.0f},   {1e-30f, -30.0f}, {2.0f, 0.30103f}};
  for (const auto& c : cases) EXPECT_NEAR(math_log10f(c.x), c.expect, 1e-5f) << c.x;
}

TEST(GeoBearingDistance, CompassPointsAndDistances) {
  struct geo_case {
    double lat1, lon1, lat2, lon2;
    double bearing, distance;
  };
  // About 111.195 km, so a degree of longitude on the equator matches a degree of latitude.
  const double deg_km = 6371.0 * M_PI / 180.0;  // one degree along a great circle
  const geo_case cases[] = {
      {0, 0, 1, 0, 0.0, deg_km},
      {0, 0, 0, 1, 90.0, deg_km},
      {0, 0, -1, 0, 180.0, deg_km},
      {0, 0, 0, -1, 270.0, deg_km},
      {0, 0, 0, 180, 90.0, 6371.0 * M_PI},
      {10, 20, 10, 20, 0.0, 0.0},
      // atan(cos 1 degree) for the north-east diagonal
      {0, 0, 1, 1, std::atan(std::cos(M_PI / 180.0)) * 180.0 / M_PI, -1},
  };
  for (const auto& c : cases) {
    double b = -1, d = -1;
    geo_bearing_distance(c.lat1, c.lon1, c.lat2, c.lon2, &b, &d);
    EXPECT_NEAR(b, c.bearing, 1e-9) << c.lat2 << "," << c.lon2;
    EXPECT_GE(b, 0.0);
    EXPECT_LT(b, 360.0);
    // A negative distance marks a case, such as the diagonal, whose distance is not checked.
    if (c.distance >= 0) {
      EXPECT_NEAR(d, c.distance, 1e-6) << c.lat2 << "," << c.lon2;
    }
  }
  double b, d;
  geo_bearing_distance(0, 0, 0, 1, &b, &d);
  // Pins the absolute scale: one equatorial degree is 111.19 km within 5 m.
  EXPECT_NEAR(d, 111.19, 0.005);
}

TEST(GeoBearingDistance, DistanceIsSymmetricAndBearingsReverse) {
  double b1, d1, b2, d2;
  // The first point is north-east of the second, so the outbound bearing points south-west and the
  // return bearing points north-east.
  geo_bearing_distance(52.52, 13.40, 48.85, 2.35, &b1, &d1);
  geo_bearing_distance(48.85, 2.35, 52.52, 13.40, &b2, &d2);
  EXPECT_NEAR(d1, d2, 1e-9);
  EXPECT_GT(b1, 180.0);  // westward
  EXPECT_LT(b2, 90.0);   // north-eastward
}

}  // namespace
