// Shared pieces of the hardware device libraries (see hw_soapy.h).
#include "devices/soapy/hw_soapy.h"

#include <SoapySDR/Errors.hpp>
#include <SoapySDR/Formats.hpp>

#include <cmath>
#include <cstdio>
#include <exception>

namespace {

// Returns the value of the first key, in the order given, that is present with non-empty text, or
// "" when none is; an empty manufacturer is skipped just like a missing one, so {"manufacturer":
// "", "vendor": "X"} gives "X".
std::string first_of(const SoapySDR::Kwargs& args, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = args.find(k);
    if (it != args.end() && !it->second.empty()) return it->second;
  }
  return "";
}

void report(const char* who, const char* what, const std::exception& e) {
  std::fprintf(stderr, "%s: %s: %s\n", who, what, e.what());
}

}  // namespace

// A throw from the layer leaves the list empty, so the caller sees no devices plus a line on
// standard error; cutting to max keeps the layer's first entries.
std::vector<SoapySDR::Kwargs> hw_enumerate(size_t max) {
  std::vector<SoapySDR::Kwargs> found;
  try {
    found = SoapySDR::Device::enumerate();
  } catch (const std::exception& e) {
    report("hardware layer", "listing the devices", e);
  }
  if (found.size() > max) found.resize(max);
  return found;
}

// Falls back to the driver name only when neither manufacturer nor vendor has text.
std::string hw_maker(const SoapySDR::Kwargs& args) {
  std::string s = first_of(args, {"manufacturer", "vendor"});
  return s.empty() ? first_of(args, {"driver"}) : s;
}
std::string hw_product(const SoapySDR::Kwargs& args) { return first_of(args, {"product", "label", "driver"}); }
std::string hw_serial(const SoapySDR::Kwargs& args) { return first_of(args, {"serial"}); }

// A throw while reading the settings counts as not having the setting.
bool hw_has_setting(SoapySDR::Device* dev, const char* key) {
  try {
    for (const SoapySDR::ArgInfo& a : dev->getSettingInfo())
      if (a.key == key) return true;
  } catch (const std::exception&) {
  }
  return false;
}

SoapySDR::Device* hw_make(const char* who, const SoapySDR::Kwargs& args) {
  try {
    return SoapySDR::Device::make(args);
  } catch (const std::exception& e) {
    report(who, "opening the device", e);
  }
  return nullptr;
}

// *no_rate stays false when opening itself fails, so the caller can tell a failed open (null,
// false) from a device without a usable rate (null, true).
SoapySDR::Device* hw_make_for(const char* who, const SoapySDR::Kwargs& args, const std::string& serial,
                              std::initializer_list<double> rates, bool* no_rate) {
  *no_rate = false;
  SoapySDR::Device* dev = hw_make(who, args);
  if (dev && !hw_rate_offered(who, dev, serial, rates)) {
    hw_unmake(dev);
    *no_rate = true;
    return nullptr;
  }
  return dev;
}

void hw_unmake(SoapySDR::Device* dev) {
  if (!dev) return;
  try {
    SoapySDR::Device::unmake(dev);
  } catch (const std::exception&) {
  }
}

// A throw counts as not running at the rate. A step of zero or less takes any rate in the range.
// Otherwise the rate must lie within half a sample per second of the grid: with 1e6..3e6 and step
// 0.5e6, 2e6 gives remainder 0 and passes, while 2.25e6 gives remainder 0.25e6 and is skipped.
bool hw_runs_at(SoapySDR::Device* dev, double rate) {
  try {
    for (const SoapySDR::Range& r : dev->getSampleRateRange(SOAPY_SDR_RX, 0)) {
      if (rate < r.minimum() || rate > r.maximum()) continue;
      // A range with a step takes only its grid.
      if (r.step() <= 0 || std::fabs(std::remainder(rate - r.minimum(), r.step())) < 0.5) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// Returns at the first rate that fits; only when none fits are the ranges read again to build the
// report. Rates are joined as "2400000 or 2048000".
bool hw_rate_offered(const char* who, SoapySDR::Device* dev, const std::string& serial,
                     std::initializer_list<double> rates) {
  std::string wanted;
  for (double rate : rates) {
    if (hw_runs_at(dev, rate)) return true;
    char piece[32];
    std::snprintf(piece, sizeof piece, "%.0f", rate);
    wanted += (wanted.empty() ? "" : " or ") + std::string(piece);
  }
  std::string offered;
  try {
    for (const SoapySDR::Range& r : dev->getSampleRateRange(SOAPY_SDR_RX, 0)) {
      char piece[96];
      // A range of a single value is printed as one rate, others as min..max.
      if (r.minimum() == r.maximum())
        std::snprintf(piece, sizeof piece, "%.0f", r.minimum());
      else
        std::snprintf(piece, sizeof piece, "%.0f..%.0f", r.minimum(), r.maximum());
      offered += (offered.empty() ? "" : ", ") + std::string(piece);
    }
  } catch (const std::exception& e) {
    report(who, "reading the sample rates", e);
  }
  std::fprintf(stderr, "%s: device %s cannot run at %s samples/s; it offers %s samples/s\n", who, serial.c_str(),
               wanted.c_str(), offered.empty() ? "no rates" : offered.c_str());
  return false;
}

// A throw leaves min, max and step all at zero.
hw_gain_range hw_gains(SoapySDR::Device* dev) {
  hw_gain_range g;
  try {
    const SoapySDR::Range r = dev->getGainRange(SOAPY_SDR_RX, 0);
    g.min = r.minimum();
    g.max = r.maximum();
    g.step = r.step();
  } catch (const std::exception&) {
  }
  return g;
}

// s.dev is set before anything can fail, so deactivate and close can still reach the device. A
// native format hw_convert.h does not know, or a full scale that is not positive, falls back to
// floats at 1.0.
bool hw_stream_open(const char* who, hw_stream& s, SoapySDR::Device* dev) {
  s.dev = dev;
  try {
    double full_scale = 1.0;
    const std::string native = dev->getNativeStreamFormat(SOAPY_SDR_RX, 0, full_scale);
    hw_format f;
    if (hw_format_named(native.c_str(), &f) && full_scale > 0) {
      s.conv = {f, full_scale};
    } else {
      s.conv = {hw_format::cf32, 1.0};
    }
    const char* name = s.conv.format == hw_format::cu8    ? SOAPY_SDR_CU8
                       : s.conv.format == hw_format::cs8  ? SOAPY_SDR_CS8
                       : s.conv.format == hw_format::cs16 ? SOAPY_SDR_CS16
                                                          : SOAPY_SDR_CF32;
    s.stream = dev->setupStream(SOAPY_SDR_RX, name, {0});
  } catch (const std::exception& e) {
    report(who, "setting up the receive stream", e);
    s.stream = nullptr;
  }
  return s.stream != nullptr;
}

// Calling this twice is harmless. active becomes true only when the layer returns 0; without an
// open stream it fails.
bool hw_stream_activate(hw_stream& s) {
  if (!s.stream) return false;
  if (s.active) return true;
  try {
    s.active = s.dev->activateStream(s.stream) == 0;
  } catch (const std::exception&) {
    s.active = false;
  }
  return s.active;
}

void hw_stream_deactivate(hw_stream& s) {
  if (!s.stream || !s.active) return;
  try {
    s.dev->deactivateStream(s.stream);
  } catch (const std::exception&) {
  }
  s.active = false;
}

// The stream is deactivated before it is closed. s.dev is kept, but with the null stream a later
// activate fails until hw_stream_open runs again.
void hw_stream_close(hw_stream& s) {
  hw_stream_deactivate(s);
  if (s.stream) {
    try {
      s.dev->closeStream(s.stream);
    } catch (const std::exception&) {
    }
  }
  s.stream = nullptr;
}

// s.raw only grows. A timeout after part of a packet keeps waiting for the rest unless stop is
// set: with n = 1000 and 600 read, a timeout continues, but once stop is set it returns
// hw_read_timeout and drops the 600. An overflow retries without counting, and a throw or any
// other negative code means the device is gone.
int hw_stream_read(hw_stream& s, size_t n, long timeout_us, const std::atomic<bool>& stop) {
  const size_t bytes = hw_sample_bytes(s.conv.format);
  if (s.raw.size() < n * bytes) s.raw.resize(n * bytes);
  size_t got = 0;
  while (got < n) {
    void* buffs[1] = {s.raw.data() + got * bytes};
    int flags = 0;
    long long time_ns = 0;
    int rc;
    try {
      rc = s.dev->readStream(s.stream, buffs, n - got, flags, time_ns, timeout_us);
    } catch (const std::exception&) {
      rc = SOAPY_SDR_STREAM_ERROR;
    }
    if (rc > 0) {
      got += static_cast<size_t>(rc);
      continue;
    }
    if (rc == SOAPY_SDR_OVERFLOW) continue;
    if (rc == 0 || rc == SOAPY_SDR_TIMEOUT) {
      if (got == 0 || stop.load()) return hw_read_timeout;
      continue;
    }
    return hw_read_gone;
  }
  return static_cast<int>(got);
}
