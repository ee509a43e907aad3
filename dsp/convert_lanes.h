// The magnitude pass of both front ends' conversions: sums of |I| and |Q|
// of the converted samples in[j] x scale - estimate (I and Q alternating),
// and with `write` the samples themselves. Included by the two conversion
// kernels only, inlined into their cloned copies (vector_clones.h).
#pragma once
#include <cstdint>

// With `narrow` set the caller vouches that `blocks` values of each lane sum
// within 32 bits: the values then go in blocks of 16 (one lane each), 32-bit
// partial sums that the vector unit adds twice as wide as 64-bit ones.
// Otherwise, and for the values after the last whole block, one by one in
// 64 bits. abs_sum[0] and [1] receive the two sums.
template <bool write, int32_t scale, int32_t blocks, typename Sample>
[[gnu::always_inline]] inline void convert_magnitudes(const Sample* in, int32_t n, int32_t dc_i, int32_t dc_q,
                                                      bool narrow, int32_t* out, int64_t* abs_sum) {
  constexpr int32_t lanes = 16;
  const int32_t values = 2 * n, whole = narrow ? values - values % lanes : 0;
  abs_sum[0] = abs_sum[1] = 0;
  int32_t dc[lanes];
  for (int32_t l = 0; l < lanes; l++) dc[l] = l & 1 ? dc_q : dc_i;
  for (int32_t j0 = 0; j0 < whole; j0 += lanes * blocks) {
    const int32_t j1 = whole - j0 < lanes * blocks ? whole : j0 + lanes * blocks;
    uint32_t part[lanes] = {};
    for (int32_t j = j0; j < j1; j += lanes)
      for (int32_t l = 0; l < lanes; l++) {
        const int32_t v = in[j + l] * scale - dc[l];
        if constexpr (write) out[j + l] = v;
        part[l] += static_cast<uint32_t>(v < 0 ? -v : v);
      }
    for (int32_t l = 0; l < lanes; l++) abs_sum[l & 1] += part[l];
  }
  for (int32_t j = whole; j < values; j++) {
    const int32_t v = in[j] * scale - (j & 1 ? dc_q : dc_i);
    if constexpr (write) out[j] = v;
    abs_sum[j & 1] += v < 0 ? -int64_t{v} : v;
  }
}
