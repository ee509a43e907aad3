// Device library A over the vendor-neutral hardware layer: the entries that
// recv_a's front-end binds, for any receiver the layer supports. Blocks are
// 8-bit unsigned I/Q with their zero at 127.5, converted from the device's
// own format when that is wider (hw_convert.h).
//
// What a generic device cannot do:
//   tuner type        0 (unknown): no tuner option, no avoided frequencies
//   tuner option,
//   option            succeed and change nothing
//   auxiliary mode    off succeeds; on is refused (rc_error)
//   automatic gain    the device's own automatic gain when it has one;
//                     otherwise succeeds and the last manual gain stays
//   test mode         done here: blocks carry the byte counter instead of
//                     samples while the device keeps streaming, so the
//                     transfer test still measures the path to the receiver
//   configuration     zeros, with the last 8 characters of the serial as the
//   memory            tag at the odd places 55 ... 69
//   group of three,
//   switch            not exported (as in the older builds)
// A device that cannot run at recv_a's 2,400,000 samples/s is listed but
// refused at open, with a line on standard error naming its rates.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "devices/soapy/hw_soapy.h"

#define HWA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* who = "device library A";
constexpr uint32_t max_devices = 32;
constexpr double program_rate = 2400000;   // what recv_a runs at
constexpr int32_t max_gains = 100;
constexpr long read_wait_us = 200000;      // a cancel is seen within this

// Results (negative, as the receivers expect of this library).
constexpr int32_t rc_error = -1;     // refused or invalid argument
constexpr int32_t rc_busy = -2;      // a reading is already running
constexpr int32_t rc_access = -3;    // the device could not be opened
constexpr int32_t rc_no_device = -4; // no such device
constexpr int32_t rc_io = -5;        // the reading ended: the device is gone

typedef void (*read_callback)(unsigned char* block, uint32_t length, void* context);

struct hw_device {
  SoapySDR::Device* dev = nullptr;
  std::string serial;
  hw_stream stream;
  std::vector<int32_t> gains;          // tenths of dB
  bool has_agc = false;
  std::atomic<bool> test_mode{false};
  uint8_t counter = 0;
  std::atomic<bool> reading{false};
  std::atomic<bool> cancel{false};
  std::mutex lock;                     // settings against each other
};

std::mutex list_lock;
std::vector<SoapySDR::Kwargs> listed;  // as of the last count

void refresh_list() {
  std::lock_guard<std::mutex> g(list_lock);
  listed = hw_enumerate(max_devices);
}

bool listed_args(uint32_t index, SoapySDR::Kwargs& out) {
  std::lock_guard<std::mutex> g(list_lock);
  if (listed.empty()) listed = hw_enumerate(max_devices);
  if (index >= listed.size()) return false;
  out = listed[index];
  return true;
}

void copy_text(char* to, const std::string& from) {
  if (to) std::snprintf(to, 256, "%s", from.c_str());
}

// At most 100 values from the device's range in tenths of dB: its own step
// when that gives no more, else an even spread that keeps both ends.
std::vector<int32_t> gain_list(const hw_gain_range& r) {
  std::vector<int32_t> out;
  const int32_t lo = static_cast<int32_t>(std::lround(r.min * 10)), hi = static_cast<int32_t>(std::lround(r.max * 10));
  if (hi < lo) return out;
  if (hi == lo) return {lo};
  double step = r.step > 0 ? r.step * 10 : 10;
  if ((hi - lo) / step + 1 > max_gains) step = (hi - lo) / static_cast<double>(max_gains - 1);
  for (int32_t k = 0; k < max_gains; k++) {
    const int32_t v = static_cast<int32_t>(std::lround(lo + k * step));
    if (v >= hi) break;
    if (out.empty() || v != out.back()) out.push_back(v);
  }
  out.push_back(hi);
  return out;
}

hw_device* device_of(void* handle) { return static_cast<hw_device*>(handle); }

// The settings calls of the layer may throw; a throw is a refusal.
template <typename F>
int32_t guarded(F&& f) {
  return hw_guarded(who, rc_error, f);
}

// One block of buf_len / 2 samples from the stream, converted (or the byte
// counter in test mode). 0, hw_read_timeout or hw_read_gone.
int fill_block(hw_device* d, uint8_t* block, uint32_t len) {
  const size_t n = len / 2;
  const int got = hw_stream_read(d->stream, n, read_wait_us, d->cancel);
  if (got < 0) return got;
  if (d->test_mode.load()) {
    uint8_t v = d->counter;
    for (uint32_t k = 0; k < len; k++) block[k] = v++;
    d->counter = v;
  } else {
    hw_to_u8(d->stream.conv, d->stream.raw.data(), block, n);
    if (len & 1) block[len - 1] = 128;
  }
  return 0;
}

}  // namespace

HWA_EXPORT uint32_t sima_get_device_count(void) {
  refresh_list();
  std::lock_guard<std::mutex> g(list_lock);
  return static_cast<uint32_t>(listed.size());
}

HWA_EXPORT const char* sima_get_device_name(uint32_t index) {
  static thread_local std::string name;
  SoapySDR::Kwargs args;
  name = listed_args(index, args) ? hw_product(args) : "";
  return name.c_str();
}

HWA_EXPORT int32_t sima_get_device_strings(uint32_t index, char* maker, char* product, char* serial) {
  SoapySDR::Kwargs args;
  if (!listed_args(index, args)) return rc_no_device;
  copy_text(maker, hw_maker(args));
  copy_text(product, hw_product(args));
  copy_text(serial, hw_serial(args));
  return 0;
}

HWA_EXPORT int32_t sima_open(void** handle, uint32_t index) {
  if (!handle) return rc_error;
  *handle = nullptr;
  SoapySDR::Kwargs args;
  if (!listed_args(index, args)) return rc_no_device;
  const std::string serial = hw_serial(args);
  bool no_rate = false;
  SoapySDR::Device* dev = hw_make_for(who, args, serial, {program_rate}, &no_rate);
  if (!dev) return rc_access;
  auto* d = new hw_device;
  d->dev = dev;
  d->serial = serial;
  d->gains = gain_list(hw_gains(dev));
  try {
    d->has_agc = dev->hasGainMode(SOAPY_SDR_RX, 0);
  } catch (const std::exception&) {
  }
  if (!hw_stream_open(who, d->stream, dev)) {
    hw_unmake(dev);
    delete d;
    return rc_access;
  }
  *handle = d;
  return 0;
}

HWA_EXPORT int32_t sima_close(void* handle) {
  hw_device* d = device_of(handle);
  if (!d) return rc_error;
  // A reading still running ends first, so that its thread never touches a
  // freed record.
  d->cancel = true;
  while (d->reading.load()) {
    struct timespec ts = {0, 1000000};
    nanosleep(&ts, nullptr);
  }
  hw_stream_close(d->stream);
  hw_unmake(d->dev);
  delete d;
  return 0;
}

HWA_EXPORT int32_t sima_set_test_mode(void* handle, int32_t on) {
  hw_device* d = device_of(handle);
  if (!d) return rc_error;
  d->test_mode = on != 0;
  return 0;
}

HWA_EXPORT int32_t sima_set_center_freq(void* handle, uint32_t hz) {
  hw_device* d = device_of(handle);
  if (!d) return rc_error;
  std::lock_guard<std::mutex> g(d->lock);
  bool in_range = false;
  try {
    for (const SoapySDR::Range& r : d->dev->getFrequencyRange(SOAPY_SDR_RX, 0))
      in_range = in_range || (hz >= r.minimum() && hz <= r.maximum());
  } catch (const std::exception&) {
    in_range = true;  // no range known: let the device decide
  }
  if (!in_range) return rc_error;
  return guarded([&] { d->dev->setFrequency(SOAPY_SDR_RX, 0, hz); });
}

HWA_EXPORT int32_t sima_set_aux_mode(void* handle, int32_t on) {
  if (!device_of(handle)) return rc_error;
  return on ? rc_error : 0;
}

HWA_EXPORT int32_t sima_get_tuner_type(void* handle) {
  (void)handle;
  return 0;
}

HWA_EXPORT int32_t sima_get_tuner_gains(void* handle, int32_t* gains) {
  hw_device* d = device_of(handle);
  if (!d) return 0;
  if (gains) std::copy(d->gains.begin(), d->gains.end(), gains);
  return static_cast<int32_t>(d->gains.size());
}

HWA_EXPORT int32_t sima_set_tuner_gain(void* handle, int32_t tenths) {
  hw_device* d = device_of(handle);
  if (!d) return rc_error;
  std::lock_guard<std::mutex> g(d->lock);
  return guarded([&] { d->dev->setGain(SOAPY_SDR_RX, 0, tenths / 10.0); });
}

HWA_EXPORT int32_t sima_set_tuner_gain_mode(void* handle, int32_t manual) {
  hw_device* d = device_of(handle);
  if (!d) return rc_error;
  if (!d->has_agc) return 0;
  std::lock_guard<std::mutex> g(d->lock);
  return guarded([&] { d->dev->setGainMode(SOAPY_SDR_RX, 0, manual == 0); });
}

HWA_EXPORT int32_t sima_set_sample_rate(void* handle, uint32_t rate) {
  hw_device* d = device_of(handle);
  if (!d) return rc_error;
  std::lock_guard<std::mutex> g(d->lock);
  if (!hw_runs_at(d->dev, rate)) return rc_error;
  return guarded([&] { d->dev->setSampleRate(SOAPY_SDR_RX, 0, rate); });
}

HWA_EXPORT int32_t sima_set_option(void* handle, int32_t) { return device_of(handle) ? 0 : rc_error; }
HWA_EXPORT int32_t sima_set_tuner_option(void* handle, int32_t) { return device_of(handle) ? 0 : rc_error; }
HWA_EXPORT int32_t sima_reset_buffer(void* handle) { return device_of(handle) ? 0 : rc_error; }

HWA_EXPORT int32_t sima_read_sync(void* handle, void* buf, int32_t len, int32_t* n_read) {
  if (n_read) *n_read = 0;
  hw_device* d = device_of(handle);
  if (!d || !buf || len < 0) return rc_error;
  if (d->reading.exchange(true)) return rc_busy;
  d->cancel = false;
  int rc = hw_stream_activate(d->stream) ? hw_read_timeout : hw_read_gone;
  for (int tries = 0; rc == hw_read_timeout && tries < 5; tries++)
    rc = fill_block(d, static_cast<uint8_t*>(buf), static_cast<uint32_t>(len));
  d->reading = false;
  if (rc != 0) return rc == hw_read_gone ? rc_io : rc_error;
  if (n_read) *n_read = len;
  return 0;
}

HWA_EXPORT int32_t sima_read_async(void* handle, read_callback cb, void* ctx, uint32_t buf_num, uint32_t buf_len) {
  hw_device* d = device_of(handle);
  if (!d || !cb) return rc_error;
  if (buf_num == 0) buf_num = 15;
  if (buf_len == 0) buf_len = 262144;
  if (buf_num > 64 || buf_len > (64u << 20) || (buf_len & 1)) return rc_error;
  if (d->reading.exchange(true)) return rc_busy;
  d->cancel = false;
  std::vector<std::vector<uint8_t>> bufs(buf_num, std::vector<uint8_t>(buf_len));
  int32_t rc = hw_stream_activate(d->stream) ? 0 : rc_io;
  for (uint32_t next = 0; rc == 0 && !d->cancel.load();) {
    const int got = fill_block(d, bufs[next].data(), buf_len);
    if (got == hw_read_timeout) continue;
    if (got == hw_read_gone) {
      rc = rc_io;
      break;
    }
    cb(bufs[next].data(), buf_len, ctx);
    next = (next + 1) % buf_num;
  }
  hw_stream_deactivate(d->stream);
  d->reading = false;
  return rc;
}

HWA_EXPORT int32_t sima_cancel_async(void* handle) {
  hw_device* d = device_of(handle);
  if (!d || !d->reading.load()) return rc_error;
  d->cancel = true;
  return 0;
}

// Configuration memory: 256 bytes; the tag sits at the odd places 55 ... 69.
HWA_EXPORT int32_t sima_read_config(void* handle, uint8_t* data, uint32_t offset, uint32_t len) {
  hw_device* d = device_of(handle);
  if (!d || !data || offset > 256 || len > 256 - offset) return rc_error;
  uint8_t mem[256] = {};
  const std::string& s = d->serial;
  const std::string tag = s.size() > 8 ? s.substr(s.size() - 8) : s;
  for (size_t k = 0; k < 8; k++) mem[55 + 2 * k] = k < tag.size() ? static_cast<uint8_t>(tag[k]) : ' ';
  std::memcpy(data, mem + offset, len);
  return 0;
}
