// Sample conversion of the hardware device libraries (see hw_convert.h).
// Each inner loop is one straight pass the compiler can vectorise; the
// common cases (8-bit to 8-bit, 16-bit words of a 16-bit converter to
// 16-bit) are exact integer paths.
#include "devices/soapy/hw_convert.h"

#include <cmath>
#include <cstring>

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
        for (size_t k = 0; k < values; k++) {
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

void hw_to_s16(const hw_conversion& c, const void* in, int16_t* i, int16_t* q, size_t n) {
  switch (c.format) {
    case hw_format::cu8: {
      // (v - 127.5) * 256 exactly: 0 -> -32,640, 255 -> 32,640.
      const uint8_t* s = static_cast<const uint8_t*>(in);
      for (size_t k = 0; k < n; k++) {
        i[k] = static_cast<int16_t>((2 * s[2 * k] - 255) * 128);
        q[k] = static_cast<int16_t>((2 * s[2 * k + 1] - 255) * 128);
      }
      return;
    }
    case hw_format::cs8: {
      const int8_t* s = static_cast<const int8_t*>(in);
      for (size_t k = 0; k < n; k++) {
        i[k] = static_cast<int16_t>(s[2 * k] * 256);
        q[k] = static_cast<int16_t>(s[2 * k + 1] * 256);
      }
      return;
    }
    case hw_format::cs16: {
      const int16_t* s = static_cast<const int16_t*>(in);
      if (is_16bit_scale(c.full_scale)) {
        for (size_t k = 0; k < n; k++) {
          i[k] = s[2 * k];
          q[k] = s[2 * k + 1];
        }
        return;
      }
      const double unit = 1.0 / c.full_scale;
      for (size_t k = 0; k < n; k++) {
        i[k] = s16_of(s[2 * k] * unit);
        q[k] = s16_of(s[2 * k + 1] * unit);
      }
      return;
    }
    case hw_format::cf32: {
      const float* s = static_cast<const float*>(in);
      const double unit = 1.0 / c.full_scale;
      for (size_t k = 0; k < n; k++) {
        i[k] = s16_of(s[2 * k] * unit);
        q[k] = s16_of(s[2 * k + 1] * unit);
      }
      return;
    }
  }
}
