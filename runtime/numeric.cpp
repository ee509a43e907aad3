// Random numbers, the callback quicksort, the floored logarithm and the
// great-circle bearing and distance.
#include <cmath>
#include <numbers>

#include "runtime/num.h"
#include "runtime/thr.h"

// ---------------------------------------------------------------------------
// Random numbers
//
// Generator A runs two 64-bit linear congruential sequences with different
// multipliers and mixes their sum through a 64-bit finaliser, which hides the
// weak low bits of each sequence. The states are advanced by compare-exchange
// so concurrent callers never share a step.
// Generator B keeps a 256-byte permutation in the manner of the RC4 key
// schedule, keyed once with the clock; it is stirred under a lock.

namespace {

constexpr uint64_t lcg1_mul = 6364136223846793005ull, lcg1_add = 1442695040888963407ull;
constexpr uint64_t lcg2_mul = 3935559000370003845ull, lcg2_add = 2691343689449507681ull;

std::atomic<uint64_t> gen_a1{0}, gen_a2{0};

uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

bool seed_a() {
  const uint64_t t = tim_now_ms();
  gen_a1.store(mix64(t), std::memory_order_relaxed);
  gen_a2.store(mix64(t ^ 0xA5A5A5A55A5A5A5Aull), std::memory_order_relaxed);
  return true;
}

uint64_t advance(std::atomic<uint64_t>* s, uint64_t mul, uint64_t add) {
  uint64_t old = s->load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = old * mul + add;
  } while (!s->compare_exchange_weak(old, next, std::memory_order_relaxed));
  return next;
}

uint64_t value_a() {
  static const bool seeded = seed_a();
  (void)seeded;
  const uint64_t x = advance(&gen_a1, lcg1_mul, lcg1_add);
  const uint64_t y = advance(&gen_a2, lcg2_mul, lcg2_add);
  return mix64(x + ((y << 29) | (y >> 35)));
}

struct rc_state {
  uint8_t s[256];
  uint8_t i, j;
  bool keyed;
};

rc_state gen_b;
ticket_lock gen_b_lock;

void key_b() {
  uint8_t key[16];
  const uint64_t t = tim_now_ms();
  const uint64_t u = tim_now_us();
  for (int k = 0; k < 8; k++) {
    key[k] = static_cast<uint8_t>(t >> (8 * k));
    key[k + 8] = static_cast<uint8_t>(u >> (8 * k));
  }
  for (int k = 0; k < 256; k++) gen_b.s[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; k++) {
    j = static_cast<uint8_t>(j + gen_b.s[k] + key[k % 16]);
    const uint8_t tmp = gen_b.s[k];
    gen_b.s[k] = gen_b.s[j];
    gen_b.s[j] = tmp;
  }
  gen_b.i = gen_b.j = 0;
  gen_b.keyed = true;
}

uint8_t byte_b() {
  gen_b.i = static_cast<uint8_t>(gen_b.i + 1);
  gen_b.j = static_cast<uint8_t>(gen_b.j + gen_b.s[gen_b.i]);
  const uint8_t tmp = gen_b.s[gen_b.i];
  gen_b.s[gen_b.i] = gen_b.s[gen_b.j];
  gen_b.s[gen_b.j] = tmp;
  return gen_b.s[static_cast<uint8_t>(gen_b.s[gen_b.i] + gen_b.s[gen_b.j])];
}

uint64_t value_b() {
  uint64_t v = 0;
  thr_lock(&gen_b_lock);
  if (!gen_b.keyed) {
    key_b();
    for (int k = 0; k < 768; k++) byte_b();  // the first outputs of such a schedule are biased
  }
  for (int k = 0; k < 8; k++) v = (v << 8) | byte_b();
  thr_unlock(&gen_b_lock);
  return v ^ value_a();
}

// lo + (r mod span) in 64-bit arithmetic, so the full 32-bit range works. An
// empty range (hi below lo) has only lo to give.
int32_t in_range(uint64_t r63, int32_t lo, int32_t hi) {
  if (hi <= lo) return lo;
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(hi) - lo) + 1;
  return static_cast<int32_t>(static_cast<int64_t>(lo) + static_cast<int64_t>(r63 % span));
}

}  // namespace

int32_t rnd_range(int32_t lo, int32_t hi) { return in_range(value_a() >> 1, lo, hi); }

int32_t rnd_range_mixed(int32_t lo, int32_t hi) { return in_range(value_b() >> 1, lo, hi); }

// ---------------------------------------------------------------------------
// Quicksort over callbacks. The middle element serves as pivot (moved to the
// end of the range), which keeps sorted and reversed input from degrading.
// Recursion goes into the left part only; the right part continues the loop.

void sort_quick(void* ctx, int32_t lo, int32_t hi, sort_compare_fn compare, sort_swap_fn swap) {
  while (lo < hi) {
    if (static_cast<int64_t>(hi) - lo + 1 > 3) {
      const int32_t mid = static_cast<int32_t>((static_cast<int64_t>(lo) + hi) / 2);
      swap(ctx, mid, hi);
    }
    int32_t i = lo;
    int32_t j = hi - 1;
    for (;;) {
      while (i <= j && compare(ctx, i, hi) < 0) i++;
      while (j >= i && compare(ctx, j, hi) >= 0) j--;
      if (i >= j) break;
      swap(ctx, i, j);
      i++;
      j--;
    }
    if (i != hi) swap(ctx, i, hi);
    sort_quick(ctx, lo, i - 1, compare, swap);
    lo = i + 1;
  }
}

// ---------------------------------------------------------------------------

float math_log10f(float x) { return x > 0.0f ? std::log10(x) : -999.9f; }

// Initial great-circle bearing (clockwise from north) and haversine distance
// on a sphere of radius 6371 km.
void geo_bearing_distance(double lat1, double lon1, double lat2, double lon2, double* bearing, double* distance_km) {
  const double rad = std::numbers::pi / 180.0;
  const double p1 = lat1 * rad, p2 = lat2 * rad, dl = (lon2 - lon1) * rad;
  const double y = std::cos(p2) * std::sin(dl);
  const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
  double b = std::atan2(y, x) / rad;
  if (b < 0) b += 360.0;
  *bearing = b;
  const double s1 = std::sin((p2 - p1) / 2), s2 = std::sin(dl / 2);
  const double h = s1 * s1 + std::cos(p1) * std::cos(p2) * s2 * s2;
  *distance_km = 2.0 * std::atan2(std::sqrt(h), std::sqrt(1.0 - h)) * 6371.0;
}
