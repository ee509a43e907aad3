// Device library C over the vendor-neutral hardware layer: the entries that
// recv_c's front-end binds (devices/dev_c_abi.h), for any receiver the layer
// supports. Once started, the library's stream thread reads the device and
// calls the transfer callback with every 65,536 samples as interleaved
// signed 16-bit I/Q, converted from the device's own format when that
// differs (hw_convert.h). The library needs its four support libraries
// (linked, found beside it), as the receiver checks before loading it.
//
// What a generic device gives each entry:
//   serial number  the device's serial text read as hexadecimal when it is
//                  1..16 hexadecimal digits (and not zero); any other text
//                  (or the product name, without a serial) is hashed into
//                  64 bits (FNV-1a), so the number stays the same each time
//                  the device is listed
//   rate list      the device's rates: a fixed rate as it is, a range as its
//                  lower end, 2,500,000 and 3,000,000 when they lie on it,
//                  and its upper end
//   gain stages    the three stages (0..15 each) together pick the gain:
//                  gain = min + span * (stage 1 + stage 2 + stage 3) / 45
//   output pin     port 1, pin 13 is the device's "biastee" setting when it
//                  has one; other pins of port 1, and pin 13 without that
//                  setting, succeed without effect
//   sample type    2 (interleaved 16-bit) only; the others are refused
//   board info     board 0x48, firmware 0, the serial number above
//   the entries the receiver binds but never calls succeed without effect
//   on an open device (bias as the output pin; bandwidth the device's filter
//   when it has one), report what there is (streaming, the output pin,
//   firmware 0, no bandwidth list), or are refused where a generic device
//   has nothing to give (temperature, registers: devc_invalid)
// A device that can run at neither 2,500,000 nor 3,000,000 samples/s is
// listed but refused at open (devc_refused), with a line on standard error
// naming the rates it offers. When the stream fails the device is gone:
// transfers stop coming, as they do when such a device is unplugged, and
// every later call on it answers devc_gone until it is closed.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/dev_c_entries.h"  // the call shapes the receiver relies on
#include "devices/soapy/hw_soapy.h"

#define HWC_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int32_t simc_usb_present(void);
extern "C" int32_t simc_thread_present(void);
extern "C" int32_t simc_fir_present(void);
extern "C" int32_t simc_log_present(void);

namespace {

constexpr const char* who = "device library C";
constexpr double rate_low = 2500000, rate_high = 3000000;   // what recv_c runs at
constexpr int32_t library_version[3] = {1, 1, 0};
constexpr size_t max_devices = 32;
constexpr size_t transfer_samples = 65536;   // divides the receiver's ring of 50 transfers
constexpr long read_wait_us = 200000;        // a stop is seen within this
constexpr uint32_t board_id = 0x48;
constexpr int32_t stage_sum_max = 3 * devc_gain_max;
constexpr int32_t pin_count = 32;            // pins of port 1

struct hw_device {
  SoapySDR::Device* dev = nullptr;
  uint64_t serial = 0;
  std::string serial_text;
  hw_stream stream;
  hw_gain_range gain;
  bool has_bias = false, has_bandwidth = false;
  std::vector<uint32_t> rates;
  int32_t sample_type = devc_sample_int16;
  uint32_t stages[3] = {0, 0, 0};
  int32_t pin = 0;                     // pin 13 as last set
  std::thread thread;
  std::atomic<bool> streaming{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> gone{false};
  devc_transfer_fn callback = nullptr;
  void* context = nullptr;
};

// Every entry holds it for its whole call; the stream thread never takes
// it, so stopping the stream under it cannot wait on a callback that waits
// on the lock.
std::mutex lock;
hw_device* open_device = nullptr;    // one device at a time

uint64_t fnv1a(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

uint64_t serial_number(const SoapySDR::Kwargs& args) {
  const std::string s = hw_serial(args);
  if (!s.empty() && s.size() <= 16 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    const uint64_t v = std::stoull(s, nullptr, 16);
    if (v != 0) return v;
  }
  const uint64_t h = fnv1a(s.empty() ? hw_product(args) : s);
  return h != 0 ? h : 1;   // 0 means "the first device" to a receiver
}

std::string serial_hex(uint64_t serial) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(serial));
  return text;
}

template <typename F>
int32_t guarded(F&& f, int32_t refused = devc_refused) {
  return hw_guarded(who, refused, f);
}

void add_rate(std::vector<uint32_t>& list, double rate) {
  if (rate < 1 || rate > 4294967295.0) return;
  const uint32_t r = static_cast<uint32_t>(std::lround(rate));
  for (uint32_t have : list)
    if (have == r) return;
  list.push_back(r);
}

std::vector<uint32_t> rate_list(SoapySDR::Device* dev) {
  std::vector<uint32_t> out;
  try {
    for (const SoapySDR::Range& r : dev->getSampleRateRange(SOAPY_SDR_RX, 0)) {
      add_rate(out, r.minimum());
      for (double rate : {rate_low, rate_high})
        if (rate > r.minimum() && rate < r.maximum() && hw_runs_at(dev, rate)) add_rate(out, rate);
      add_rate(out, r.maximum());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: reading the sample rates: %s\n", who, e.what());
  }
  return out;
}

double gain_db(const hw_device* d) {
  const double sum = d->stages[0] + d->stages[1] + d->stages[2];
  return d->gain.min + (d->gain.max - d->gain.min) * sum / stage_sum_max;
}

int32_t write_bias(hw_device* d, int32_t on) {
  if (!d->has_bias) return devc_ok;
  return guarded([&] { d->dev->writeSetting("biastee", on ? "true" : "false"); });
}

void stream_thread(hw_device* d) {
  std::vector<int16_t> samples(2 * transfer_samples);
  devc_transfer t{};
  t.device = d;
  t.samples = samples.data();
  t.sample_count = static_cast<int32_t>(transfer_samples);
  t.buffer_bytes = static_cast<int32_t>(4 * transfer_samples);
  t.context = d->context;
  t.library_context = d;
  bool go_on = true;
  const bool gone = hw_stream_pump(d->stream, transfer_samples, read_wait_us, d->stop, [&] {
    if (!go_on) return;
    hw_to_s16_interleaved(d->stream.conv, d->stream.raw.data(), samples.data(), transfer_samples);
    // A callback that answers other than 0 wants no more transfers.
    go_on = d->callback(&t) == 0;
  });
  if (gone) {
    d->gone = true;
    std::fprintf(stderr, "%s: device %s is gone\n", who, d->serial_text.c_str());
  }
}

void end_stream(hw_device* d) {
  if (!d->streaming.load()) return;
  d->stop = true;
  if (d->thread.joinable()) d->thread.join();
  hw_stream_deactivate(d->stream);
  d->streaming = false;
}

// Opens a listed device for the caller; the lock is the caller's.
int32_t open_listed(const SoapySDR::Kwargs& args, void** handle) {
  if (open_device) return devc_busy;
  const uint64_t serial = serial_number(args);
  bool no_rate = false;
  SoapySDR::Device* dev = hw_make_for(who, args, serial_hex(serial), {rate_low, rate_high}, &no_rate);
  if (!dev) return no_rate ? devc_refused : devc_not_found;
  auto* d = new hw_device;
  d->dev = dev;
  d->serial = serial;
  d->serial_text = serial_hex(serial);
  d->gain = hw_gains(dev);
  d->rates = rate_list(dev);
  d->has_bias = hw_has_setting(dev, "biastee");
  try {
    d->has_bandwidth = !dev->getBandwidthRange(SOAPY_SDR_RX, 0).empty();
  } catch (const std::exception&) {
  }
  if (!hw_stream_open(who, d->stream, dev)) {
    hw_unmake(dev);
    delete d;
    return devc_refused;
  }
  open_device = d;
  *handle = d;
  return devc_ok;
}

// The open device the handle names (the lock is the caller's), else null.
hw_device* device_of(void* handle) { return handle && handle == open_device ? open_device : nullptr; }

// Runs f(device) under the lock for an entry on the open device that the
// handle names: devc_invalid for any other handle, devc_gone once the
// device is gone.
template <typename F>
int32_t on_device(void* handle, F&& f) {
  std::lock_guard<std::mutex> g(lock);
  hw_device* d = device_of(handle);
  if (!d) return devc_invalid;
  if (d->gone.load()) return devc_gone;
  return f(d);
}

// An entry that a generic device takes without effect.
int32_t without_effect(void* handle) {
  return on_device(handle, [](hw_device*) { return devc_ok; });
}

int32_t set_stage(int stage, void* handle, uint32_t value) {
  return on_device(handle, [&](hw_device* d) {
    if (value > static_cast<uint32_t>(devc_gain_max)) return devc_invalid;
    d->stages[stage - 1] = value;
    return guarded([&] { d->dev->setGain(SOAPY_SDR_RX, 0, gain_db(d)); });
  });
}

// The device's list in the receiver's serial numbers; the lock is the caller's.
int32_t list_serials(uint64_t* serials, int32_t max) {
  const std::vector<SoapySDR::Kwargs> found = hw_enumerate(max_devices);
  for (size_t k = 0; k < found.size() && serials && static_cast<int32_t>(k) < max; k++)
    serials[k] = serial_number(found[k]);
  return static_cast<int32_t>(found.size());
}

// The support libraries are really needed: a library without them does not
// load, and each is called once it has.
__attribute__((constructor)) void hwc_loaded() {
  if (simc_usb_present() + simc_thread_present() + simc_fir_present() + simc_log_present() != 4)
    std::fprintf(stderr, "%s: a support library answers wrongly\n", who);
}

}  // namespace

// ---------------------------------------------------------------- entries ----

HWC_EXPORT int32_t simc_list_devices(uint64_t* serials, int32_t max) {
  std::lock_guard<std::mutex> g(lock);
  return list_serials(serials, max);
}

HWC_EXPORT int32_t simc_lib_version(int32_t* version3) {
  if (!version3) return devc_invalid;
  for (int k = 0; k < 3; k++) version3[k] = library_version[k];
  return devc_ok;
}

HWC_EXPORT int32_t simc_open_serial(void** handle, uint32_t serial_low, uint32_t serial_high) {
  if (!handle) return devc_invalid;
  *handle = nullptr;
  const uint64_t serial = uint64_t{serial_high} << 32 | serial_low;
  std::lock_guard<std::mutex> g(lock);
  if (open_device) return devc_busy;
  for (const SoapySDR::Kwargs& args : hw_enumerate(max_devices))
    if (serial_number(args) == serial) return open_listed(args, handle);
  return devc_not_found;
}

HWC_EXPORT int32_t simc_open_first(void** handle) {
  if (!handle) return devc_invalid;
  *handle = nullptr;
  std::lock_guard<std::mutex> g(lock);
  if (open_device) return devc_busy;
  const std::vector<SoapySDR::Kwargs> found = hw_enumerate(max_devices);
  if (found.empty()) return devc_not_found;
  return open_listed(found.front(), handle);
}

// Closing ends a stream still running first.
HWC_EXPORT int32_t simc_close(void* handle) {
  std::lock_guard<std::mutex> g(lock);
  hw_device* d = device_of(handle);
  if (!d) return devc_invalid;
  end_stream(d);
  hw_stream_close(d->stream);
  hw_unmake(d->dev);
  delete d;
  open_device = nullptr;
  return devc_ok;
}

HWC_EXPORT int32_t simc_sample_rates(void* handle, uint32_t* buffer, uint32_t count) {
  return on_device(handle, [=](hw_device* d) {
    if (!buffer || count > d->rates.size()) return devc_invalid;
    if (count == 0)
      buffer[0] = static_cast<uint32_t>(d->rates.size());
    else
      std::memcpy(buffer, d->rates.data(), count * sizeof(uint32_t));
    return devc_ok;
  });
}

HWC_EXPORT int32_t simc_set_sample_rate(void* handle, uint32_t rate) {
  return on_device(handle, [=](hw_device* d) {
    if (!hw_runs_at(d->dev, rate)) return devc_refused;
    return guarded([&] { d->dev->setSampleRate(SOAPY_SDR_RX, 0, rate); });
  });
}

HWC_EXPORT int32_t simc_start(void* handle, devc_transfer_fn callback, void* context) {
  return on_device(handle, [=](hw_device* d) {
    if (!callback || d->sample_type != devc_sample_int16) return devc_invalid;
    if (d->streaming.load()) return devc_busy;
    if (!hw_stream_activate(d->stream)) return devc_gone;
    d->callback = callback;
    d->context = context;
    d->stop = false;
    d->streaming = true;
    d->thread = std::thread(stream_thread, d);
    return devc_ok;
  });
}

HWC_EXPORT int32_t simc_stop(void* handle) {
  std::lock_guard<std::mutex> g(lock);
  hw_device* d = device_of(handle);
  if (!d) return devc_invalid;
  if (!d->streaming.load()) return devc_not_streaming;
  end_stream(d);
  return devc_ok;
}

HWC_EXPORT int32_t simc_is_streaming(void* handle) {
  std::lock_guard<std::mutex> g(lock);
  hw_device* d = device_of(handle);
  if (!d) return devc_invalid;
  return d->streaming.load() && !d->gone.load() ? 1 : 0;
}

HWC_EXPORT int32_t simc_set_packing(void* handle, int32_t) { return without_effect(handle); }

HWC_EXPORT int32_t simc_set_bias(void* handle, int32_t on) {
  return on_device(handle, [=](hw_device* d) { return write_bias(d, on); });
}

// A generic device has no sensor or register to read.
HWC_EXPORT int32_t simc_read_temperature(void* handle, float*) {
  return on_device(handle, [](hw_device*) { return devc_invalid; });
}

HWC_EXPORT int32_t simc_read_register(void* handle, uint32_t, uint32_t*) { return simc_read_temperature(handle, nullptr); }

HWC_EXPORT int32_t simc_set_output_pin(void* handle, int32_t port, int32_t pin, int32_t value) {
  return on_device(handle, [=](hw_device* d) {
    if (port != devc_pin_port || pin < 0 || pin >= pin_count || (value != 0 && value != 1)) return devc_invalid;
    if (pin != devc_pin_number) return devc_ok;
    const int32_t rc = write_bias(d, value);
    if (rc == devc_ok) d->pin = value;
    return rc;
  });
}

HWC_EXPORT int32_t simc_write_register(void* handle, uint32_t, uint32_t) { return without_effect(handle); }

HWC_EXPORT int32_t simc_get_output_pin(void* handle, int32_t port, int32_t pin, int32_t* value) {
  return on_device(handle, [=](hw_device* d) {
    if (!value || port != devc_pin_port || pin < 0 || pin >= pin_count) return devc_invalid;
    *value = pin == devc_pin_number ? d->pin : 0;
    return devc_ok;
  });
}

HWC_EXPORT int32_t simc_set_lna_loop(void* handle, int32_t) { return without_effect(handle); }
HWC_EXPORT int32_t simc_set_mixer_loop(void* handle, int32_t) { return without_effect(handle); }
HWC_EXPORT int32_t simc_set_lo_offset(void* handle, int32_t) { return without_effect(handle); }

HWC_EXPORT const char* simc_error_name(int32_t rc) {
  switch (rc) {
    case devc_ok: return "ok";
    case devc_invalid: return "invalid argument";
    case devc_not_found: return "no such device";
    case devc_busy: return "busy";
    case devc_refused: return "refused by the device";
    case devc_not_streaming: return "not streaming";
    case devc_gone: return "device gone";
    default: return "error";
  }
}

HWC_EXPORT int32_t simc_serial_list(uint64_t* serials, int32_t max) { return simc_list_devices(serials, max); }

HWC_EXPORT int32_t simc_board_info(void* handle, devc_board_info* info) {
  return on_device(handle, [=](hw_device* d) {
    if (!info) return devc_invalid;
    std::memset(info, 0, sizeof *info);
    info->board_id = board_id;
    info->serial_high = static_cast<uint32_t>(d->serial >> 32);
    info->serial_low = static_cast<uint32_t>(d->serial);
    return devc_ok;
  });
}

HWC_EXPORT int32_t simc_set_sample_type(void* handle, int32_t format) {
  return on_device(handle, [=](hw_device* d) {
    if (d->streaming.load()) return devc_busy;
    if (format != devc_sample_int16) return devc_invalid;
    d->sample_type = format;
    return devc_ok;
  });
}

HWC_EXPORT int32_t simc_set_frequency(void* handle, uint64_t hz) {
  return on_device(handle, [=](hw_device* d) {
    return guarded([&] { d->dev->setFrequency(SOAPY_SDR_RX, 0, static_cast<double>(hz)); }, devc_invalid);
  });
}

HWC_EXPORT int32_t simc_set_gain_1(void* handle, uint32_t value) { return set_stage(1, handle, value); }
HWC_EXPORT int32_t simc_set_gain_2(void* handle, uint32_t value) { return set_stage(2, handle, value); }
HWC_EXPORT int32_t simc_set_gain_3(void* handle, uint32_t value) { return set_stage(3, handle, value); }

HWC_EXPORT int32_t simc_set_bandwidth(void* handle, uint32_t hz) {
  return on_device(handle, [=](hw_device* d) {
    if (!d->has_bandwidth) return devc_ok;
    return guarded([&] { d->dev->setBandwidth(SOAPY_SDR_RX, 0, hz); });
  });
}

// No list of bandwidths: a count of 0.
HWC_EXPORT int32_t simc_get_bandwidths(void* handle, uint32_t* buffer, uint32_t count) {
  return on_device(handle, [=](hw_device*) {
    if (!buffer || count != 0) return devc_invalid;
    buffer[0] = 0;
    return devc_ok;
  });
}

HWC_EXPORT int32_t simc_reset(void* handle) { return without_effect(handle); }

HWC_EXPORT int32_t simc_firmware_version(void* handle, uint32_t* version) {
  return on_device(handle, [=](hw_device*) {
    if (!version) return devc_invalid;
    *version = 0;
    return devc_ok;
  });
}

HWC_EXPORT int32_t simc_set_decimation(void* handle, uint32_t) { return without_effect(handle); }
HWC_EXPORT int32_t simc_set_clock_source(void* handle, int32_t) { return without_effect(handle); }

// Ends the library's use of the hardware: the open device is closed.
HWC_EXPORT int32_t simc_exit_library(void) {
  void* handle = nullptr;
  {
    std::lock_guard<std::mutex> g(lock);
    handle = open_device;
  }
  if (handle) simc_close(handle);
  return devc_ok;
}
