// Vector forms of the integrator-combs by 5 and the quarter-rate mix, shared
// by the 8-bit front end (32-bit registers) and the 16-bit one (64-bit).
// Included by those two kernel files only; everything here is inlined into
// their cloned kernels (vector_clones.h), which choose the instruction set.
//
// A vector holds four complex samples in eight lanes of T (I, Q alternating).
// Inputs are int32, reordered in 32-bit lanes and sign-extended to T for the
// arithmetic.
// Blocks of 20 samples (four groups of five, from a group boundary) are read
// as five vectors y[0..4] and turned into the five phases X_p (lanes 2 g,
// 2 g + 1: I and Q of sample 5 g + p of the block), from which each comb's
// per-group sums follow with plain lane-wise arithmetic.
#pragma once
#include <cstdint>

// The helpers below take and return vectors, but only inside the file that
// includes this one: no call between separately compiled code depends on the
// vector extension's calling convention, which the compiler would otherwise
// note (at the end of the file, hence no pop).
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace dsp_blocks {

template <typename T>
struct lanes_of {
  typedef T type __attribute__((vector_size(8 * sizeof(T))));
};
template <typename T>
using lanes = typename lanes_of<T>::type;

typedef int32_t int32x8 __attribute__((vector_size(32)));
typedef int64_t int64x8 __attribute__((vector_size(64)));

// 32-bit lanes as lanes of T, sign-extended.
template <typename T>
[[gnu::always_inline]] inline lanes<T> widen(lanes<uint32_t> v) {
  if constexpr (sizeof(T) == 4) {
    return v;
  } else {
    return __builtin_convertvector(__builtin_convertvector(__builtin_convertvector(v, int32x8), int64x8), lanes<T>);
  }
}

[[gnu::always_inline]] inline lanes<uint32_t> load(const int32_t* p) {
  lanes<uint32_t> v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store(int32_t* p, int32x8 v) { __builtin_memcpy(p, &v, sizeof v); }

// How a comb's outputs become int32: the low 32 bits (the 8-bit front end,
// whose registers wrap at 32 bits), saturated to 32 bits (the 16-bit one's
// 64-bit registers), or saturated and then rounded by 2^-12, half away from
// zero.
enum class finish { wrap, saturate, saturate_round12 };

// One value, as put() below does it for eight (rounding not included).
template <finish how, typename T>
[[gnu::always_inline]] inline int32_t put_one(T v) {
  static_assert(how != finish::saturate_round12);
  if constexpr (how == finish::wrap) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  } else {
    const int64_t s = static_cast<int64_t>(v);
    return s > INT32_MAX ? INT32_MAX : s < INT32_MIN ? INT32_MIN : static_cast<int32_t>(s);
  }
}

template <finish how, typename T>
[[gnu::always_inline]] inline void put(int32_t* p, lanes<T> v) {
  if constexpr (how == finish::wrap) {
    store(p, __builtin_convertvector(v, int32x8));
  } else {
    int64x8 s = __builtin_convertvector(v, int64x8);
    const int64x8 hi = int64x8{} + INT32_MAX, lo = int64x8{} + INT32_MIN;
    s = s > hi ? hi : s;
    s = s < lo ? lo : s;
    const int32x8 w = __builtin_convertvector(s, int32x8);
    if constexpr (how == finish::saturate_round12) {
      // |w| (2^31 for the least) plus a half, shifted, and the sign put back
      typedef uint32_t uint32x8 __attribute__((vector_size(32)));
      const uint32x8 neg = __builtin_convertvector(w >> 31, uint32x8);
      const uint32x8 magnitude = (__builtin_convertvector(w, uint32x8) ^ neg) - neg;
      const uint32x8 q = (magnitude + 2048) >> 12;
      store(p, __builtin_convertvector((q ^ neg) - neg, int32x8));
    } else {
      store(p, w);
    }
  }
}

// Four samples of a vector that starts at a multiple of four samples from the
// mix's start hold its turns 0, step, 2 step, 3 step: step 1 multiplies by
// j^k (side +1), 3 by (-j)^k (side -1), 0 leaves them. A turn is a swap of I
// and Q and a negation (wrapping): j (I, Q) = (-Q, I), -j (I, Q) = (Q, -I).
template <int step, typename T>
[[gnu::always_inline]] inline lanes<T> quarter_turns(lanes<T> v) {
  if constexpr (step == 0) {
    return v;
  } else {
    const lanes<T> swapped = __builtin_shufflevector(v, v, 0, 1, 3, 2, 4, 5, 7, 6);
    constexpr T m = ~T{0};
    const lanes<T> neg = step == 1 ? lanes<T>{0, 0, m, 0, m, m, 0, m} : lanes<T>{0, 0, 0, m, m, m, m, 0};
    return (swapped ^ neg) - neg;
  }
}

// Channel ch of the sample at x times j^turn, one sample at a time.
[[gnu::always_inline]] inline int32_t turned(const int32_t* x, int32_t ch, int32_t turn) {
  const auto neg = [](int32_t v) { return static_cast<int32_t>(0u - static_cast<uint32_t>(v)); };
  switch (turn & 3) {
    case 0: return x[ch];
    case 1: return ch == 0 ? neg(x[1]) : x[0];
    case 2: return neg(x[ch]);
    default: return ch == 0 ? x[1] : neg(x[0]);
  }
}

// The four samples at p mixed in place.
template <int step>
[[gnu::always_inline]] inline void quarter_turns_at(int32_t* p) {
  store(p, __builtin_convertvector(quarter_turns<step, uint32_t>(load(p)), int32x8));
}

// Phase p of the block's four groups from its five vectors.
template <int p, typename T>
[[gnu::always_inline]] inline lanes<T> block_phase(const lanes<T>* y) {
  constexpr int s0 = p, s1 = p + 5, s2 = p + 10, s3 = p + 15;
  const lanes<T> lo = __builtin_shufflevector(y[s0 / 4], y[s1 / 4], 2 * (s0 % 4), 2 * (s0 % 4) + 1,
                                              8 + 2 * (s1 % 4), 9 + 2 * (s1 % 4), 0, 1, 2, 3);
  const lanes<T> hi = __builtin_shufflevector(y[s2 / 4], y[s3 / 4], 2 * (s2 % 4), 2 * (s2 % 4) + 1,
                                              8 + 2 * (s3 % 4), 9 + 2 * (s3 % 4), 0, 1, 2, 3);
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 8, 9, 10, 11);
}

// The registers of an integrator-comb of order 2 by 5, [0] I, [1] Q: both
// integrators, the second at the last output, and the first comb's value then.
template <typename T>
struct comb2_regs {
  T s1[2], s2[2], last2[2], last_c1[2];
};

// Order 2 by 5 over `blocks` blocks from `in` (mixed by `step` on reading),
// four outputs per block written to out + 8 blk as `how` says. Over group m of
// inputs x0..x4 the integrators advance as
//   s2 += 5 s1 + B,   s1 += A,   A = x0 + .. + x4,   B = 5 x0 + 4 x1 + 3 x2 + 2 x3 + x4
// (exact modulo 2^bits), so output m, (s2 - last2) - last_c1, is B_m - B_(m-1)
// + 5 A_(m-1): independent of the registers once one group is known. The
// registers are brought up to date from running sums of A and B at the end.
template <int step, finish how, typename T>
[[gnu::always_inline]] inline void comb2_blocks(comb2_regs<T>& r, const int32_t* in, int32_t blocks, int32_t* out) {
  // C = 5 A - B of the group before, in lanes 6 and 7; before the first
  // group it stands for the registers: output 0 is (s2 + 5 s1 + B - last2) - last_c1.
  lanes<T> carry = {};
  for (int32_t ch = 0; ch < 2; ch++) carry[6 + ch] = 5 * r.s1[ch] + r.s2[ch] - r.last2[ch] - r.last_c1[ch];
  lanes<T> sum_a = {}, run_run_a = {}, sum_b = {};
  for (int32_t blk = 0; blk < blocks; blk++) {
    // mixed and reordered in 32 bits (the mix's negations wrap there, as
    // dsp_quarter_mix's do), then widened for the sums
    lanes<uint32_t> y[5];
    for (int32_t v = 0; v < 5; v++) y[v] = quarter_turns<step, uint32_t>(load(in + 40 * blk + 8 * v));
    lanes<T> a = widen<T>(block_phase<0, uint32_t>(y)), b = a;
    a += widen<T>(block_phase<1, uint32_t>(y));
    b += a;
    a += widen<T>(block_phase<2, uint32_t>(y));
    b += a;
    a += widen<T>(block_phase<3, uint32_t>(y));
    b += a;
    a += widen<T>(block_phase<4, uint32_t>(y));
    b += a;
    const lanes<T> c = (a << 2) + a - b;
    put<how, T>(out + 8 * blk, b + __builtin_shufflevector(carry, c, 6, 7, 8, 9, 10, 11, 12, 13));
    carry = c;
    sum_a += a;
    run_run_a += sum_a;
    sum_b += b;
  }
  // Over the M = 4 blocks groups j, s1 grows by the sum of A and s2 by that
  // of 5 S1_j + B_j, where S1_j, s1 before group j, sums to M s1 + sum (M - 1
  // - j) A_j. With j = 4 blk + g, M - 1 - j = 4 (blocks - blk) - (1 + g), and
  // run_run_a holds sum (blocks - blk) A per lane.
  for (int32_t ch = 0; ch < 2; ch++) {
    T sa = 0, sb = 0, weighted = 0;
    for (int32_t g = 0; g < 4; g++) {
      sa += sum_a[2 * g + ch];
      sb += sum_b[2 * g + ch];
      weighted += 4 * run_run_a[2 * g + ch] - static_cast<T>(1 + g) * sum_a[2 * g + ch];
    }
    const T m = 4 * static_cast<T>(blocks);
    const T s2 = r.s2[ch] + 5 * (m * r.s1[ch] + weighted) + sb;
    r.s1[ch] += sa;
    r.s2[ch] = r.last2[ch] = s2;
    r.last_c1[ch] = 5 * r.s1[ch] - carry[6 + ch];   // c1 of the last group
  }
}

// Integrator-comb of order 5 by 5 as the 21-tap filter it equals modulo
// 2^bits (five cascaded five-sample boxes h, taken after every fifth input):
// output m is the sum over d = 0..4 of G_d of group m - d, where G_d = sum
// over p of h(5 d + 4 - p) x_p over the group's inputs.
template <typename T>
[[gnu::always_inline]] inline void comb5_block_sums(const int32_t* x, lanes<T>* g) {
  lanes<uint32_t> y[5];
  for (int32_t v = 0; v < 5; v++) y[v] = load(x + 8 * v);
  const lanes<T> x0 = widen<T>(block_phase<0, uint32_t>(y)), x1 = widen<T>(block_phase<1, uint32_t>(y));
  const lanes<T> x2 = widen<T>(block_phase<2, uint32_t>(y)), x3 = widen<T>(block_phase<3, uint32_t>(y));
  const lanes<T> x4 = widen<T>(block_phase<4, uint32_t>(y));
  g[0] = 70 * x0 + 35 * x1 + 15 * x2 + 5 * x3 + x4;
  g[1] = 365 * x0 + 320 * x1 + 255 * x2 + 185 * x3 + 121 * x4;
  g[2] = 185 * x0 + 255 * x1 + 320 * x2 + 365 * x3 + 381 * x4;
  g[3] = 5 * x0 + 15 * x1 + 35 * x2 + 70 * x3 + 121 * x4;
  g[4] = x4;
}

// The filter's taps, for inputs taken one by one.
constexpr int32_t comb5_taps[21] = {1,   5,   15,  35,  70,  121, 185, 255, 320, 365, 381,
                                    365, 320, 255, 185, 121, 70,  35,  15,  5,   1};

// Order 5 by 5 over `blocks` blocks from `in`, the 20 inputs before them in
// `line` (oldest first); four outputs per block written to out + 8 blk as `how` says.
template <finish how, typename T>
[[gnu::always_inline]] inline void comb5_blocks(const int32_t* line, const int32_t* in, int32_t blocks, int32_t* out) {
  lanes<T> prev[5];
  comb5_block_sums<T>(line, prev);
  for (int32_t blk = 0; blk < blocks; blk++) {
    lanes<T> g[5];
    comb5_block_sums<T>(in + 40 * blk, g);
    put<how, T>(out + 8 * blk, g[0] + __builtin_shufflevector(prev[1], g[1], 6, 7, 8, 9, 10, 11, 12, 13) +
                           __builtin_shufflevector(prev[2], g[2], 4, 5, 6, 7, 8, 9, 10, 11) +
                           __builtin_shufflevector(prev[3], g[3], 2, 3, 4, 5, 6, 7, 8, 9) + prev[4]);
    for (int32_t d = 1; d < 5; d++) prev[d] = g[d];
  }
}

// The whole order-5 comb over n inputs: `line` holds the last 20 inputs of
// whole groups and then the `phase` (0..4) inputs of the group begun (room
// for 25 samples, interleaved); returns the outputs written.
template <finish how, typename T>
[[gnu::always_inline]] inline int32_t comb5_run(int32_t* line, int32_t& phase, const int32_t* in, int32_t n,
                                                int32_t* out) {
  int32_t m = 0, k = 0;
  auto one = [&](int32_t k) {
    line[2 * (20 + phase)] = in[2 * k];
    line[2 * (20 + phase) + 1] = in[2 * k + 1];
    if (++phase < 5) return;
    phase = 0;
    // the 21 newest inputs end at line entry 24
    for (int32_t ch = 0; ch < 2; ch++) {
      T s = 0;
      for (int32_t i = 0; i < 21; i++)
        s += static_cast<T>(comb5_taps[i]) * static_cast<T>(static_cast<int64_t>(line[2 * (24 - i) + ch]));
      out[2 * m + ch] = put_one<how, T>(s);
    }
    m++;
    for (int32_t j = 0; j < 40; j++) line[j] = line[j + 10];
  };
  for (; k < n && phase != 0; k++) one(k);
  const int32_t blocks = (n - k) / 20;
  if (blocks > 0) {
    comb5_blocks<how, T>(line, in + 2 * k, blocks, out + 2 * m);
    k += 20 * blocks;
    m += 4 * blocks;
    for (int32_t j = 0; j < 40; j++) line[j] = in[2 * (k - 20) + j];
  }
  for (; k < n; k++) one(k);
  return m;
}

}  // namespace dsp_blocks
