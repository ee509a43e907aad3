// Sample conversion of the hardware device libraries: whatever complex
// format a device delivers, to the two forms the receivers take, 8-bit
// unsigned I/Q with its zero at 127.5 (library A), separate signed 16-bit I
// and Q arrays (library B) and interleaved signed 16-bit I/Q (library C).
//
// A format's full scale is the magnitude the device reports for its largest
// sample (32,768 for a 16-bit converter, 2,048 for a 12-bit one delivered in
// 16-bit words, 1.0 for floats). Conversion keeps levels relative to full
// scale: full scale becomes 127.5 around 127.5 in 8 bits and 32,767 in 16
// bits. Results are rounded to the nearest value (halves up) and clipped to
// the output range; a float that is not a number becomes the zero.
#pragma once
#include <cstddef>
#include <cstdint>

enum class hw_format { cu8, cs8, cs16, cf32 };

struct hw_conversion {
  hw_format format;
  double full_scale;   // the device's full scale in its own units
};

// Bytes of one complex sample of the format.
size_t hw_sample_bytes(hw_format f);
// The format named as the hardware layer names it ("CU8", "CS8", "CS16",
// "CF32"); false for any other.
bool hw_format_named(const char* name, hw_format* out);

// n complex samples, interleaved I then Q, to 2n bytes.
void hw_to_u8(const hw_conversion& c, const void* in, uint8_t* out, size_t n);
// n complex samples, interleaved I then Q, to separate arrays of n values.
void hw_to_s16(const hw_conversion& c, const void* in, int16_t* i, int16_t* q, size_t n);
// n complex samples to 2n values, I then Q, with the same values as hw_to_s16.
void hw_to_s16_interleaved(const hw_conversion& c, const void* in, int16_t* out, size_t n);
