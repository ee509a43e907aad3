// Sixteen outputs of an integer FIR at a time: the two inner loops of the
// channel filter and the decimating filter, vectorised across the outputs
// (one coefficient broadcast against 16 consecutive windows, accumulators in
// registers). Every product is 32 x 32 -> 64 bits, which the vector unit
// multiplies directly (no emulated 64 x 64-bit multiply), and the sums are
// 64-bit, wrapping modulo 2^64 like the plain loops they replace, so every
// copy gives the same integers as the plain code.
//
// Copies: plain C++, AVX2 and AVX-512, the widest the processor runs chosen
// once, on first use (the plain copy in builds without vector clones, see
// vector_clones.h). All copies are listed for the tests.
#pragma once
#include <cstdint>

constexpr int32_t dsp_fir16_width = 16;   // outputs per call

struct dsp_fir16_ops {
  const char* name;   // "plain", "avx2", "avx512"
  // acc[j] = sum over t < taps of c[t] x[j + t], for j = 0..15; x holds
  // taps + 15 samples.
  void (*plain)(const int32_t* x, const int32_t* c, int32_t taps, int64_t* acc);
  // The symmetric form over an odd number of taps, pairs folded:
  // acc[j] = c[mid] x[j + mid] + sum over k < mid of c[k] (x[j + k] +
  // x[j + taps - 1 - k]), mid = (taps - 1) / 2. Each pair sum must fit 32
  // bits (samples within -2^30 .. 2^30 - 1); x holds taps + 15 samples.
  void (*folded)(const int32_t* x, const int32_t* c, int32_t taps, int64_t* acc);
};

// The copy this processor runs.
const dsp_fir16_ops& dsp_fir16();
// Every copy the processor can run (plain first); n receives the count.
const dsp_fir16_ops* dsp_fir16_copies(int32_t* n);
