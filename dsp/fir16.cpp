// Sixteen-output FIR kernels: plain, AVX2 and AVX-512 copies.
#include "dsp/fir16.h"

#include "dsp/vector_clones.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(DSP_NO_VECTOR_CLONES)
#define DSP_FIR16_X86 1
#include <immintrin.h>
#else
#define DSP_FIR16_X86 0
#endif

// Two taps per pass of the vector loops halves their counting and branching.
#if defined(__clang__)
#define FIR16_UNROLL _Pragma("unroll 2")
#elif defined(__GNUC__)
#define FIR16_UNROLL _Pragma("GCC unroll 2")
#else
#define FIR16_UNROLL
#endif

namespace {

constexpr int32_t w = dsp_fir16_width;

void plain_plain(const int32_t* x, const int32_t* c, int32_t taps, int64_t* acc) {
  uint64_t a[w] = {};
  for (int32_t t = 0; t < taps; t++) {
    const int64_t ct = c[t];
    for (int32_t j = 0; j < w; j++) a[j] += static_cast<uint64_t>(ct * x[j + t]);
  }
  for (int32_t j = 0; j < w; j++) acc[j] = static_cast<int64_t>(a[j]);
}

void plain_folded(const int32_t* x, const int32_t* c, int32_t taps, int64_t* acc) {
  const int32_t mid = (taps - 1) / 2;
  uint64_t a[w];
  const int64_t cm = c[mid];
  for (int32_t j = 0; j < w; j++) a[j] = static_cast<uint64_t>(cm * x[j + mid]);
  for (int32_t k = 0; k < mid; k++) {
    const int64_t ck = c[k];
    const int32_t* lo = x + k;
    const int32_t* hi = x + taps - 1 - k;
    for (int32_t j = 0; j < w; j++) a[j] += static_cast<uint64_t>(ck * (lo[j] + hi[j]));
  }
  for (int32_t j = 0; j < w; j++) acc[j] = static_cast<int64_t>(a[j]);
}

#if DSP_FIR16_X86

// The coefficient is broadcast as 32-bit words: vpmuldq reads the low 32 bits
// of each 64-bit lane, signed, so both words of a lane may hold it.
//
// AVX2: four 64-bit lanes a register, four accumulators. The plain form
// widens 4 samples at a time (vpmovsxdq); the folded form adds the pairs as
// 8 x 32 bits and multiplies the even lanes, then the odd lanes shifted down,
// so its accumulators hold outputs 0, 2, 4, 6 | 1, 3, 5, 7 | 8, 10 .. | 9, 11 ..
__attribute__((target("avx2"))) void avx2_plain(const int32_t* x, const int32_t* c, int32_t taps,
                                                int64_t* acc) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  FIR16_UNROLL
  for (int32_t t = 0; t < taps; t++) {
    const __m256i ct = _mm256_set1_epi32(c[t]);
    const int32_t* p = x + t;
    a0 = _mm256_add_epi64(a0, _mm256_mul_epi32(_mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), ct));
    a1 = _mm256_add_epi64(a1, _mm256_mul_epi32(_mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4))), ct));
    a2 = _mm256_add_epi64(a2, _mm256_mul_epi32(_mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8))), ct));
    a3 = _mm256_add_epi64(a3, _mm256_mul_epi32(_mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12))), ct));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc), a0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + 4), a1);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + 8), a2);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + 12), a3);
}

__attribute__((target("avx2"))) inline __m256i load8(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2"))) void avx2_folded(const int32_t* x, const int32_t* c, int32_t taps,
                                                 int64_t* acc) {
  const int32_t mid = (taps - 1) / 2;
  const __m256i cm = _mm256_set1_epi32(c[mid]);
  const __m256i m0 = load8(x + mid), m1 = load8(x + mid + 8);
  __m256i e0 = _mm256_mul_epi32(m0, cm), o0 = _mm256_mul_epi32(_mm256_srli_epi64(m0, 32), cm);
  __m256i e1 = _mm256_mul_epi32(m1, cm), o1 = _mm256_mul_epi32(_mm256_srli_epi64(m1, 32), cm);
  FIR16_UNROLL
  for (int32_t k = 0; k < mid; k++) {
    const __m256i ck = _mm256_set1_epi32(c[k]);
    const int32_t* lo = x + k;
    const int32_t* hi = x + taps - 1 - k;
    const __m256i p0 = _mm256_add_epi32(load8(lo), load8(hi));
    const __m256i p1 = _mm256_add_epi32(load8(lo + 8), load8(hi + 8));
    e0 = _mm256_add_epi64(e0, _mm256_mul_epi32(p0, ck));
    o0 = _mm256_add_epi64(o0, _mm256_mul_epi32(_mm256_srli_epi64(p0, 32), ck));
    e1 = _mm256_add_epi64(e1, _mm256_mul_epi32(p1, ck));
    o1 = _mm256_add_epi64(o1, _mm256_mul_epi32(_mm256_srli_epi64(p1, 32), ck));
  }
  alignas(32) int64_t e[8], o[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(e), e0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(e + 4), e1);
  _mm256_store_si256(reinterpret_cast<__m256i*>(o), o0);
  _mm256_store_si256(reinterpret_cast<__m256i*>(o + 4), o1);
  for (int32_t j = 0; j < w / 2; j++) {
    acc[2 * j] = e[j];
    acc[2 * j + 1] = o[j];
  }
}

// GCC 12's AVX-512 headers leave the upper part of a broadcast or widening
// "undefined" on purpose, which its own uninitialised-value check reports.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// AVX-512: eight 64-bit lanes a register, two accumulators, the same two
// forms as AVX2.
__attribute__((target("avx512f"))) void avx512_plain(const int32_t* x, const int32_t* c, int32_t taps,
                                                     int64_t* acc) {
  __m512i a0 = _mm512_setzero_si512(), a1 = a0;
  FIR16_UNROLL
  for (int32_t t = 0; t < taps; t++) {
    const __m512i ct = _mm512_set1_epi32(c[t]);
    const int32_t* p = x + t;
    a0 = _mm512_add_epi64(a0, _mm512_mul_epi32(_mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))), ct));
    a1 = _mm512_add_epi64(a1, _mm512_mul_epi32(_mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8))), ct));
  }
  _mm512_storeu_si512(acc, a0);
  _mm512_storeu_si512(acc + 8, a1);
}

__attribute__((target("avx512f"))) void avx512_folded(const int32_t* x, const int32_t* c, int32_t taps,
                                                      int64_t* acc) {
  const int32_t mid = (taps - 1) / 2;
  const __m512i cm = _mm512_set1_epi32(c[mid]);
  const __m512i m = _mm512_loadu_si512(x + mid);
  __m512i e = _mm512_mul_epi32(m, cm), o = _mm512_mul_epi32(_mm512_srli_epi64(m, 32), cm);
  FIR16_UNROLL
  for (int32_t k = 0; k < mid; k++) {
    const __m512i ck = _mm512_set1_epi32(c[k]);
    const __m512i p = _mm512_add_epi32(_mm512_loadu_si512(x + k), _mm512_loadu_si512(x + taps - 1 - k));
    e = _mm512_add_epi64(e, _mm512_mul_epi32(p, ck));
    o = _mm512_add_epi64(o, _mm512_mul_epi32(_mm512_srli_epi64(p, 32), ck));
  }
  // e holds outputs 0, 2 .. 14 and o 1, 3 .. 15: interleave them back.
  const __m512i lo_idx = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
  const __m512i hi_idx = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
  _mm512_storeu_si512(acc, _mm512_permutex2var_epi64(e, lo_idx, o));
  _mm512_storeu_si512(acc + 8, _mm512_permutex2var_epi64(e, hi_idx, o));
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

struct chooser {
  dsp_fir16_ops copies[3];
  int32_t count = 0;
  const dsp_fir16_ops* chosen = nullptr;
  chooser() {
    copies[count++] = {"plain", plain_plain, plain_folded};
#if DSP_FIR16_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) copies[count++] = {"avx2", avx2_plain, avx2_folded};
    if (__builtin_cpu_supports("avx512f")) copies[count++] = {"avx512", avx512_plain, avx512_folded};
#endif
    chosen = &copies[count - 1];
  }
};

const chooser& choice() {
  static const chooser c;   // chosen on first use, thread-safe
  return c;
}

}  // namespace

const dsp_fir16_ops& dsp_fir16() { return *choice().chosen; }

const dsp_fir16_ops* dsp_fir16_copies(int32_t* n) {
  *n = choice().count;
  return choice().copies;
}
