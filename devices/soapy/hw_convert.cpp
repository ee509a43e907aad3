// Sample conversion of the hardware device libraries (see hw_convert.h).
// The common cases (8-bit to 8-bit, the words of a 16-bit converter to 8 or
// 16 bits, 8-bit to 16-bit) are exact integer paths. Those that a
// receiver runs on every sample of a device of the other width (16 to 8
// bits for recv_a, 8 to 16 bits for recv_b, and interleaved for recv_c)
// also have vector forms, AVX2 when the processor has it and SSE2
// otherwise (SSE2 alone for the interleaved one), taken for whole groups of
// samples: the plain loops alone cost about a third of recv_a's whole chain
// (bench_chain's BM_conversion_share). The plain loops stay, for the
// remainder and as the reference; every form gives the same bytes.
#include "devices/soapy/hw_convert.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Nearest integer, halves up, clipped to lo..hi; not-a-number gives zero_at.
inline int32_t round_clip(double v, int32_t lo, int32_t hi, int32_t zero_at) {
  if (!(v == v)) return zero_at;
  const double r = std::floor(v + 0.5);
  if (r <= lo) return lo;
  if (r >= hi) return hi;
  return static_cast<int32_t>(r);
}

// 8-bit unsigned: zero at 127.5, full scale 127.5.
inline uint8_t u8_of(double unit) { return static_cast<uint8_t>(round_clip(unit * 127.5 + 127.5, 0, 255, 128)); }
// 16-bit signed: full scale 32,767.
inline int16_t s16_of(double unit) { return static_cast<int16_t>(round_clip(unit * 32767.0, -32768, 32767, 0)); }

bool is_16bit_scale(double full_scale) { return full_scale == 32768.0 || full_scale == 32767.0; }

#if defined(__x86_64__)
bool have_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

// 16-bit words to 8-bit, 8 complex samples (16 values) a step; returns how
// many complex samples it did. Flipping the sign bit makes the offset value
// s + 32,768; a saturating add of 128 rounds it (and holds 32,640 and above
// at the top) before the top byte is taken.
size_t s16_to_u8_sse2(const int16_t* s, uint8_t* out, size_t n) {
  const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
  const __m128i half = _mm_set1_epi16(128);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * k));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * k + 8));
    a = _mm_srli_epi16(_mm_adds_epu16(_mm_xor_si128(a, flip), half), 8);
    b = _mm_srli_epi16(_mm_adds_epu16(_mm_xor_si128(b, flip), half), 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), _mm_packus_epi16(a, b));
  }
  return k;
}

// The same 16 complex samples a step. The pack works within each 128-bit
// half, so the quarters are put back in order after it.
__attribute__((target("avx2"))) size_t s16_to_u8_avx2(const int16_t* s, uint8_t* out, size_t n) {
  const __m256i flip = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
  const __m256i half = _mm256_set1_epi16(128);
  size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * k));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * k + 16));
    a = _mm256_srli_epi16(_mm256_adds_epu16(_mm256_xor_si256(a, flip), half), 8);
    b = _mm256_srli_epi16(_mm256_adds_epu16(_mm256_xor_si256(b, flip), half), 8);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xd8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * k), packed);
  }
  return k;
}

// 8-bit to 16-bit I and Q, 8 complex samples (16 bytes) a step: the I bytes
// are the low halves of the 16-bit lanes, the Q bytes the high ones.
size_t u8_to_s16_sse2(const uint8_t* s, int16_t* i, int16_t* q, size_t n) {
  const __m128i low = _mm_set1_epi16(0x00ff);
  const __m128i zero_at = _mm_set1_epi16(32640);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * k));
    const __m128i iv = _mm_sub_epi16(_mm_slli_epi16(_mm_and_si128(x, low), 8), zero_at);
    const __m128i qv = _mm_sub_epi16(_mm_slli_epi16(_mm_srli_epi16(x, 8), 8), zero_at);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(i + k), iv);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(q + k), qv);
  }
  return k;
}

__attribute__((target("avx2"))) size_t u8_to_s16_avx2(const uint8_t* s, int16_t* i, int16_t* q, size_t n) {
  const __m256i low = _mm256_set1_epi16(0x00ff);
  const __m256i zero_at = _mm256_set1_epi16(32640);
  size_t k = 0;
  for (; k + 16 <= n; k += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * k));
    const __m256i iv = _mm256_sub_epi16(_mm256_slli_epi16(_mm256_and_si256(x, low), 8), zero_at);
    const __m256i qv = _mm256_sub_epi16(_mm256_slli_epi16(_mm256_srli_epi16(x, 8), 8), zero_at);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(i + k), iv);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + k), qv);
  }
  return k;
}

// 8-bit to interleaved 16-bit values, 8 complex samples a step: each byte
// unpacked into the high half of a 16-bit lane is v * 256, less 32,640.
// The order of the values stays as it is, so SSE2 alone keeps this well
// below the receiver's path.
size_t u8_to_s16i_sse2(const uint8_t* s, int16_t* out, size_t n) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i zero_at = _mm_set1_epi16(32640);
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k), _mm_sub_epi16(_mm_unpacklo_epi8(zero, x), zero_at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * k + 8), _mm_sub_epi16(_mm_unpackhi_epi8(zero, x), zero_at));
  }
  return k;
}

size_t s16_to_u8_vector(const int16_t* s, uint8_t* out, size_t n) {
  const size_t done = have_avx2() ? s16_to_u8_avx2(s, out, n) : 0;
  return done + s16_to_u8_sse2(s + 2 * done, out + 2 * done, n - done);
}
size_t u8_to_s16_vector(const uint8_t* s, int16_t* i, int16_t* q, size_t n) {
  const size_t done = have_avx2() ? u8_to_s16_avx2(s, i, q, n) : 0;
  return done + u8_to_s16_sse2(s + 2 * done, i + done, q + done, n - done);
}
size_t u8_to_s16i_vector(const uint8_t* s, int16_t* out, size_t n) { return u8_to_s16i_sse2(s, out, n); }
#else
size_t u8_to_s16i_vector(const uint8_t*, int16_t*, size_t) { return 0; }
size_t s16_to_u8_vector(const int16_t*, uint8_t*, size_t) { return 0; }
size_t u8_to_s16_vector(const uint8_t*, int16_t*, int16_t*, size_t) { return 0; }
#endif

}  // namespace

size_t hw_sample_bytes(hw_format f) {
  switch (f) {
    case hw_format::cu8:
    case hw_format::cs8:
      return 2;
    case hw_format::cs16:
      return 4;
    case hw_format::cf32:
      return 8;
  }
  return 0;
}

bool hw_format_named(const char* name, hw_format* out) {
  struct row {
    const char* name;
    hw_format f;
  };
  static const row rows[] = {{"CU8", hw_format::cu8}, {"CS8", hw_format::cs8}, {"CS16", hw_format::cs16},
                             {"CF32", hw_format::cf32}};
  for (const row& r : rows)
    if (std::strcmp(name, r.name) == 0) {
      *out = r.f;
      return true;
    }
  return false;
}

void hw_to_u8(const hw_conversion& c, const void* in, uint8_t* out, size_t n) {
  const size_t values = 2 * n;
  switch (c.format) {
    case hw_format::cu8:
      std::memcpy(out, in, values);
      return;
    case hw_format::cs8: {
      // Two's complement with its top bit flipped is offset binary: -128 -> 0,
      // 0 -> 128, 127 -> 255.
      const uint8_t* s = static_cast<const uint8_t*>(in);
      for (size_t k = 0; k < values; k++) out[k] = static_cast<uint8_t>(s[k] ^ 0x80);
      return;
    }
    case hw_format::cs16: {
      const int16_t* s = static_cast<const int16_t*>(in);
      if (is_16bit_scale(c.full_scale)) {
        // (s + 32,768) / 256 rounded: the top byte of the offset value plus
        // its rounding bit; 32,640 and up would round to 256 and clip.
        for (size_t k = 2 * s16_to_u8_vector(s, out, n); k < values; k++) {
          const int32_t v = (static_cast<int32_t>(s[k]) + 32768 + 128) >> 8;
          out[k] = static_cast<uint8_t>(v > 255 ? 255 : v);
        }
        return;
      }
      const double unit = 1.0 / c.full_scale;
      for (size_t k = 0; k < values; k++) out[k] = u8_of(s[k] * unit);
      return;
    }
    case hw_format::cf32: {
      const float* s = static_cast<const float*>(in);
      const double unit = 1.0 / c.full_scale;
      for (size_t k = 0; k < values; k++) out[k] = u8_of(s[k] * unit);
      return;
    }
  }
}

namespace {

// One value of the 8-bit formats in 16 bits: (v - 127.5) * 256 exactly for
// unsigned bytes (0 -> -32,640, 255 -> 32,640), v * 256 for signed ones.
inline int16_t s16_of_u8(uint8_t v) { return static_cast<int16_t>((2 * v - 255) * 128); }
inline int16_t s16_of_s8(int8_t v) { return static_cast<int16_t>(v * 256); }

// The 16-bit conversion of n complex samples, each I and Q handed to
// put(k, i, q). Where the words are already at 16-bit scale, copy() takes
// the whole block instead.
template <typename Put, typename Copy>
void to_s16(const hw_conversion& c, const void* in, size_t n, Put put, Copy copy) {
  switch (c.format) {
    case hw_format::cu8: {
      const uint8_t* s = static_cast<const uint8_t*>(in);
      for (size_t k = 0; k < n; k++) put(k, s16_of_u8(s[2 * k]), s16_of_u8(s[2 * k + 1]));
      return;
    }
    case hw_format::cs8: {
      const int8_t* s = static_cast<const int8_t*>(in);
      for (size_t k = 0; k < n; k++) put(k, s16_of_s8(s[2 * k]), s16_of_s8(s[2 * k + 1]));
      return;
    }
    case hw_format::cs16: {
      const int16_t* s = static_cast<const int16_t*>(in);
      if (is_16bit_scale(c.full_scale)) {
        copy(s);
        return;
      }
      const double unit = 1.0 / c.full_scale;
      for (size_t k = 0; k < n; k++) put(k, s16_of(s[2 * k] * unit), s16_of(s[2 * k + 1] * unit));
      return;
    }
    case hw_format::cf32: {
      const float* s = static_cast<const float*>(in);
      const double unit = 1.0 / c.full_scale;
      for (size_t k = 0; k < n; k++) put(k, s16_of(s[2 * k] * unit), s16_of(s[2 * k + 1] * unit));
      return;
    }
  }
}

}  // namespace

void hw_to_s16(const hw_conversion& c, const void* in, int16_t* i, int16_t* q, size_t n) {
  // The vector step takes whole groups of 8-bit samples; the rest goes
  // through the plain loop.
  size_t done = 0;
  if (c.format == hw_format::cu8) done = u8_to_s16_vector(static_cast<const uint8_t*>(in), i, q, n);
  to_s16(
      c, static_cast<const uint8_t*>(in) + done * hw_sample_bytes(c.format), n - done,
      [&](size_t k, int16_t iv, int16_t qv) {
        i[done + k] = iv;
        q[done + k] = qv;
      },
      [&](const int16_t* s) {
        for (size_t k = 0; k < n; k++) {
          i[k] = s[2 * k];
          q[k] = s[2 * k + 1];
        }
      });
}

void hw_to_s16_interleaved(const hw_conversion& c, const void* in, int16_t* out, size_t n) {
  // 8-bit samples in whole vector steps first, the rest below.
  size_t done = 0;
  if (c.format == hw_format::cu8) done = u8_to_s16i_vector(static_cast<const uint8_t*>(in), out, n);
  in = static_cast<const uint8_t*>(in) + done * hw_sample_bytes(c.format);
  out += 2 * done;
  n -= done;
  to_s16(
      c, in, n,
      [out](size_t k, int16_t iv, int16_t qv) {
        out[2 * k] = iv;
        out[2 * k + 1] = qv;
      },
      [out, n](const int16_t* s) { std::memcpy(out, s, 4 * n); });
}
