// Conversion of the formats a device of the hardware layer delivers to the
// receivers' own (devices/soapy/hw_convert.h): each format's corners as a
// table (rounding halves up, clipping at both ends, not-a-number), I and Q
// kept apart or interleaved, the whole 16-bit range against a reference
// written as the plain formula, and every length from 0 to 40 samples, so
// that the wide vector steps, the narrow ones and the plain remainder all
// meet the formula.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devices/soapy/hw_convert.h"

namespace {

// Values in the device's own units laid out as its interleaved samples.
std::vector<uint8_t> raw_of(hw_format f, const std::vector<double>& v) {
  std::vector<uint8_t> raw(v.size() * hw_sample_bytes(f) / 2);
  for (size_t k = 0; k < v.size(); k++) {
    switch (f) {
      case hw_format::cu8: raw[k] = static_cast<uint8_t>(v[k]); break;
      case hw_format::cs8: raw[k] = static_cast<uint8_t>(static_cast<int8_t>(v[k])); break;
      case hw_format::cs16: {
        const int16_t s = static_cast<int16_t>(v[k]);
        std::memcpy(&raw[2 * k], &s, 2);
        break;
      }
      case hw_format::cf32: {
        const float s = static_cast<float>(v[k]);
        std::memcpy(&raw[4 * k], &s, 4);
        break;
      }
    }
  }
  return raw;
}

struct row {
  const char* what;
  hw_format format;
  double full_scale;
  std::vector<double> in;      // an even count: I, Q, I, Q ...
  std::vector<int> to_u8;
  std::vector<int> to_s16;
};

const row rows[] = {
    {"8-bit unsigned passes unchanged; to 16 bits exactly (v - 127.5) * 256", hw_format::cu8, 128,
     {0, 255, 127, 128}, {0, 255, 127, 128}, {-32640, 32640, -128, 128}},
    {"8-bit signed", hw_format::cs8, 128, {-128, 127, 0, -1}, {0, 255, 128, 127}, {-32768, 32512, 0, -256}},
    {"16-bit words of a 16-bit converter: halves up, 32,640 and above clip", hw_format::cs16, 32768,
     {-32768, 32767, 0, -129, 127, 128, 32639, 32640},
     {0, 255, 128, 127, 128, 129, 255, 255},
     {-32768, 32767, 0, -129, 127, 128, 32639, 32640}},
    {"16-bit words of a 12-bit converter: scaled, over-range clips", hw_format::cs16, 2048,
     {2048, -2048, 0, 1, 4096, -4096}, {255, 0, 128, 128, 255, 0}, {32767, -32767, 0, 16, 32767, -32768}},
    {"floats: halves up, clipping, not-a-number is the zero", hw_format::cf32, 1.0,
     {1.0, -1.0, 0.0, 0.5, -0.5, 2.0, -5.0, NAN}, {255, 0, 128, 191, 64, 255, 0, 128},
     {32767, -32767, 0, 16384, -16383, 32767, -32768, 0}},
};

TEST(HwConvert, FormatsToTheReceiversOwn) {
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const hw_conversion c{r.format, r.full_scale};
    const std::vector<uint8_t> raw = raw_of(r.format, r.in);
    const size_t n = r.in.size() / 2;
    std::vector<uint8_t> u8(2 * n);
    hw_to_u8(c, raw.data(), u8.data(), n);
    std::vector<int16_t> i(n), q(n);
    hw_to_s16(c, raw.data(), i.data(), q.data(), n);
    std::vector<int16_t> iq(2 * n);
    hw_to_s16_interleaved(c, raw.data(), iq.data(), n);
    for (size_t k = 0; k < 2 * n; k++) {
      SCOPED_TRACE(k);
      EXPECT_EQ(u8[k], r.to_u8[k]);
      EXPECT_EQ(k % 2 == 0 ? i[k / 2] : q[k / 2], r.to_s16[k]);
      EXPECT_EQ(iq[k], r.to_s16[k]);
    }
  }
}

TEST(HwConvert, FormatNamesOfTheLayer) {
  struct name_row {
    const char* name;
    bool known;
    hw_format f;
  } names[] = {{"CU8", true, hw_format::cu8},   {"CS8", true, hw_format::cs8},  {"CS16", true, hw_format::cs16},
               {"CF32", true, hw_format::cf32}, {"CS12", false, hw_format::cu8}, {"cs16", false, hw_format::cu8}};
  for (const name_row& n : names) {
    hw_format f = hw_format::cu8;
    EXPECT_EQ(hw_format_named(n.name, &f), n.known) << n.name;
    if (n.known) {
      EXPECT_EQ(f, n.f) << n.name;
    }
  }
}

// Every 16-bit value against the formula: (s + 32,768) / 256 rounded to the
// nearest, halves up, at most 255.
TEST(HwConvert, Every16BitValueRoundsToTheNearest8BitOne) {
  std::vector<int16_t> all(65536);
  for (int v = -32768; v <= 32767; v++) all[static_cast<size_t>(v + 32768)] = static_cast<int16_t>(v);
  std::vector<uint8_t> out(all.size());
  hw_to_u8({hw_format::cs16, 32768}, all.data(), out.data(), all.size() / 2);
  for (int v = -32768; v <= 32767; v++) {
    const double want = std::min(255.0, std::floor((v + 32768) / 256.0 + 0.5));
    ASSERT_EQ(out[static_cast<size_t>(v + 32768)], want) << v;
  }
}

// The two conversions with vector forms, at every length from 0 to 40
// complex samples and at odd places in the buffers, against the formulas:
// 16 to 8 bits (s + 32,768) / 256 rounded, halves up, at most 255; 8 to 16
// bits (v - 127.5) * 256, I and Q apart and interleaved.
TEST(HwConvert, EveryLengthAndPlaceMeetsTheFormula) {
  // The ends, the values either side of a rounding step and of the clipping
  // point, cycled so that each meets every lane of a vector step.
  const int16_t edges[] = {-32768, 32767, 32639, 32640, -129, -128, 127, 128, 0, -1, 384, -32641, 255};
  std::vector<int16_t> words(2 * 48);
  std::vector<uint8_t> bytes(2 * 48);
  for (size_t k = 0; k < words.size(); k++) {
    words[k] = edges[k % std::size(edges)];
    bytes[k] = static_cast<uint8_t>(k * 37 + 11);
  }
  for (size_t at = 0; at < 3; at++) {
    for (size_t n = 0; n <= 40; n++) {
      SCOPED_TRACE(testing::Message() << "at " << at << ", " << n << " samples");
      std::vector<uint8_t> u8(2 * n + 1, 0xa5);
      hw_to_u8({hw_format::cs16, 32768}, words.data() + 2 * at, u8.data(), n);
      for (size_t k = 0; k < 2 * n; k++) {
        const int v = words[2 * at + k];
        ASSERT_EQ(u8[k], std::min(255.0, std::floor((v + 32768) / 256.0 + 0.5))) << k;
      }
      EXPECT_EQ(u8[2 * n], 0xa5);  // nothing written past the end
      std::vector<int16_t> i(n + 1, 77), q(n + 1, 77);
      hw_to_s16({hw_format::cu8, 128}, bytes.data() + 2 * at, i.data(), q.data(), n);
      for (size_t k = 0; k < n; k++) {
        ASSERT_EQ(i[k], (bytes[2 * at + 2 * k] - 127.5) * 256) << k;
        ASSERT_EQ(q[k], (bytes[2 * at + 2 * k + 1] - 127.5) * 256) << k;
      }
      EXPECT_EQ(i[n], 77);
      EXPECT_EQ(q[n], 77);
      std::vector<int16_t> iq(2 * n + 1, 77);
      hw_to_s16_interleaved({hw_format::cu8, 128}, bytes.data() + 2 * at, iq.data(), n);
      for (size_t k = 0; k < 2 * n; k++) ASSERT_EQ(iq[k], (bytes[2 * at + k] - 127.5) * 256) << k;
      EXPECT_EQ(iq[2 * n], 77);
    }
  }
}

}  // namespace
