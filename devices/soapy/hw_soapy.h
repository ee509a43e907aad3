// What the hardware device libraries A, B and C share over the vendor-neutral
// hardware layer: the device list and its texts, the check of the sample
// rate a receiver needs, and a receive stream that hands out complex samples
// in one of the formats hw_convert.h turns into the receivers' own.
//
// Nothing here throws: the layer's exceptions are caught and reported on
// standard error with the library's name, and the caller gets a failure.
#pragma once
#include <SoapySDR/Device.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <initializer_list>
#include <string>
#include <vector>

#include "devices/soapy/hw_convert.h"

// The attached receivers (devices with at least one receive channel are not
// told apart here: a device the layer lists is listed), at most max of them.
std::vector<SoapySDR::Kwargs> hw_enumerate(size_t max);

// Texts of a listed device, from its key-value arguments.
std::string hw_maker(const SoapySDR::Kwargs& args);
std::string hw_product(const SoapySDR::Kwargs& args);
std::string hw_serial(const SoapySDR::Kwargs& args);

// Runs a call of the layer that may throw: a throw is reported on standard
// error with the library's name and gives `refused`; otherwise 0.
template <typename F>
int32_t hw_guarded(const char* who, int32_t refused, F&& f) {
  try {
    f();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", who, e.what());
    return refused;
  }
}

// Whether the device has the named setting (a switch such as "biastee").
bool hw_has_setting(SoapySDR::Device* dev, const char* key);

// Opens a listed device; null (and a line on standard error) on failure.
SoapySDR::Device* hw_make(const char* who, const SoapySDR::Kwargs& args);
// Opens a listed device for a receiver that runs at one of the rates. A
// device that runs at none is closed again: null, with *no_rate set and a
// line on standard error naming the device (as serial) and its rates.
SoapySDR::Device* hw_make_for(const char* who, const SoapySDR::Kwargs& args, const std::string& serial,
                              std::initializer_list<double> rates, bool* no_rate);
void hw_unmake(SoapySDR::Device* dev);

// Whether the device's first receive channel runs at rate: a rate it lists,
// or one inside a range it offers (on the range's grid when it has a step).
bool hw_runs_at(SoapySDR::Device* dev, double rate);
// Whether it runs at one of the rates a receiver takes. When at none, a line
// on standard error names the device, those rates and the rates it offers.
bool hw_rate_offered(const char* who, SoapySDR::Device* dev, const std::string& serial,
                     std::initializer_list<double> rates);

// Gain range of the first receive channel in dB.
struct hw_gain_range {
  double min = 0, max = 0, step = 0;
};
hw_gain_range hw_gains(SoapySDR::Device* dev);

// Results of hw_stream_read besides a sample count.
constexpr int hw_read_timeout = -1;   // nothing within the wait; try again
constexpr int hw_read_gone = -2;      // the stream failed: the device is gone

// A receive stream of the first channel. The format is the device's native
// one when hw_convert.h knows it, else 32-bit floats, which every device of
// the layer delivers.
struct hw_stream {
  SoapySDR::Device* dev = nullptr;
  SoapySDR::Stream* stream = nullptr;
  hw_conversion conv{hw_format::cf32, 1.0};
  std::vector<uint8_t> raw;           // samples in the device's format
  bool active = false;
};
bool hw_stream_open(const char* who, hw_stream& s, SoapySDR::Device* dev);
bool hw_stream_activate(hw_stream& s);
void hw_stream_deactivate(hw_stream& s);
void hw_stream_close(hw_stream& s);
// Reads n samples into s.raw (grown as needed), waiting at most timeout_us
// at a time. Returns n, hw_read_timeout (nothing came, or stop was set while
// waiting: what came is dropped) or hw_read_gone. Samples the device dropped
// (an overflow) are skipped.
int hw_stream_read(hw_stream& s, size_t n, long timeout_us, const std::atomic<bool>& stop);

// The loop of a library's stream thread: packets of n samples, each handed
// to packet() while it lies in s.raw in the device's format, until stop is
// set or the stream fails. Returns true when it failed: the device is gone.
template <typename F>
bool hw_stream_pump(hw_stream& s, size_t n, long timeout_us, const std::atomic<bool>& stop, F&& packet) {
  while (!stop.load()) {
    const int got = hw_stream_read(s, n, timeout_us, stop);
    if (got == hw_read_gone) return true;
    if (got != hw_read_timeout) packet();
  }
  return false;
}
