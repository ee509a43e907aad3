// Device library B over the vendor-neutral hardware layer: the entries that
// recv_b's front-end binds (devices/dev_b_abi.h), for any receiver the layer
// supports. Every device is listed as hardware version 3: LNA states 0..8,
// a choice of antenna, a bias and a notch switch, and no tuning rules of
// its own. The library's stream thread reads the device and hands each
// packet to the stream callback as separate 16-bit I and Q arrays,
// converted from the device's own format when that differs (hw_convert.h).
//
// Settings on a generic device:
//   gain        the LNA step (8 - LNA state) picks the lower half of the
//               device's gain range in 8 equal steps, the gain value (59 -
//               gain reduction) adds the upper half in 59:
//               gain = min + span/2 * (8 - lna)/8 + span/2 * (59 - gr)/59
//   antenna     code 5 the device's first antenna, 6 its second; a device
//               with one antenna takes it for both at init and refuses 6 in
//               an update (devb_invalid)
//   bandwidth   code 1536 asks the device for 1,536,000 Hz when it has a
//               filter to set; other codes are taken as kHz
//   bias, notch the device's "biastee" and "notch" settings when it has
//               them; otherwise off is accepted, on ignored at init and
//               refused in an update (devb_invalid)
// A device that cannot run at recv_b's 3,000,000 samples/s is listed but
// refused at selection, with a line on standard error naming its rates.
// When the stream fails, the device is gone: event 2, and the stream ends.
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

#include "devices/dev_b_abi.h"
#include "devices/soapy/hw_soapy.h"

#define HWB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* who = "device library B";
constexpr double program_rate = 3000000;   // what recv_b runs at
constexpr uint8_t listed_hw_version = 3;
constexpr int32_t lna_states = 8;          // 0..8, 0 = most gain
constexpr int32_t gain_reduction_top = 59;
constexpr size_t packet_samples = 1536;    // samples per stream callback
constexpr long read_wait_us = 200000;      // a stop is seen within this
constexpr float interface_version = 3.11f;

struct hw_device {
  SoapySDR::Device* dev = nullptr;
  std::string serial;
  devb_device_params device{};
  devb_rx_params rx{};
  devb_params params{&device, &rx};
  std::vector<std::string> antennas;
  bool has_bias = false, has_notch = false, has_bandwidth = false;
  hw_gain_range gain;
  hw_stream stream;
  std::thread thread;
  std::atomic<bool> streaming{false};
  std::atomic<bool> stop{false};
  std::atomic<bool> gone{false};
  devb_callbacks callbacks{};
  void* context = nullptr;
  std::mutex lock;                     // settings against each other
};

std::mutex api_mutex;                  // the interface lock of lock_api/unlock_api
std::atomic<bool> api_locked{false};
std::mutex state_lock;                 // the list and the selection
std::vector<SoapySDR::Kwargs> listed;
hw_device* selected = nullptr;

template <typename F>
int32_t guarded(F&& f) {
  return hw_guarded(who, devb_refused, f);
}

// Checks of the fields an init or update reads; devb_ok when they fit.
int32_t check_gain(const devb_rx_params& p) {
  if (p.gain_reduction < 0 || p.gain_reduction > gain_reduction_top || p.lna_state > lna_states)
    return devb_out_of_range;
  return devb_ok;
}

double gain_db(const hw_device* d) {
  const double half = (d->gain.max - d->gain.min) / 2;
  const double lna_part = half * (lna_states - d->rx.lna_state) / lna_states;
  const double value_part = half * (gain_reduction_top - d->rx.gain_reduction) / gain_reduction_top;
  return d->gain.min + lna_part + value_part;
}

int32_t apply_gain(hw_device* d) {
  if (int32_t rc = check_gain(d->rx)) return rc;
  return guarded([&] { d->dev->setGain(SOAPY_SDR_RX, 0, gain_db(d)); });
}

int32_t apply_frequency(hw_device* d) {
  return guarded([&] { d->dev->setFrequency(SOAPY_SDR_RX, 0, d->rx.rf_hz); });
}

// strict: an update, which refuses what the device lacks; an init takes the
// device's only antenna instead.
int32_t apply_antenna(hw_device* d, bool strict) {
  if (d->rx.antenna_code != devb_antenna_a && d->rx.antenna_code != devb_antenna_b) return devb_invalid;
  size_t which = d->rx.antenna_code == devb_antenna_b ? 1 : 0;
  if (which >= d->antennas.size()) {
    if (strict) return devb_invalid;
    which = 0;
  }
  if (d->antennas.empty()) return devb_ok;
  return guarded([&] { d->dev->setAntenna(SOAPY_SDR_RX, 0, d->antennas[which]); });
}

int32_t apply_switch(hw_device* d, bool present, const char* key, uint8_t on, bool strict) {
  if (on > 1) return devb_out_of_range;
  if (!present) return on && strict ? devb_invalid : devb_ok;
  return guarded([&] { d->dev->writeSetting(key, on ? "true" : "false"); });
}

void stream_thread(hw_device* d) {
  std::vector<int16_t> i(packet_samples), q(packet_samples);
  devb_stream_info info{};
  uint32_t reset = 1;
  const bool gone = hw_stream_pump(d->stream, packet_samples, read_wait_us, d->stop, [&] {
    hw_to_s16(d->stream.conv, d->stream.raw.data(), i.data(), q.data(), packet_samples);
    info.packet++;
    if (d->callbacks.stream) d->callbacks.stream(i.data(), q.data(), &info, packet_samples, reset, d->context);
    info.first_sample += packet_samples;
    reset = 0;
  });
  if (gone) {
    d->gone = true;
    devb_event_info ev{};
    if (d->callbacks.event) d->callbacks.event(devb_event_removed, 1, &ev, d->context);
  }
}

void end_stream(hw_device* d) {
  if (!d->streaming.load()) return;
  d->stop = true;
  if (d->thread.joinable()) d->thread.join();
  hw_stream_close(d->stream);
  d->streaming = false;
}

void release(hw_device* d) {
  end_stream(d);
  hw_unmake(d->dev);
  delete d;
}

hw_device* device_of(void* handle) {
  std::lock_guard<std::mutex> g(state_lock);
  return handle && handle == selected ? selected : nullptr;
}

}  // namespace

HWB_EXPORT int32_t simb_open_api(void) { return devb_ok; }

HWB_EXPORT int32_t simb_close_api(void) {
  std::lock_guard<std::mutex> g(state_lock);
  if (selected) release(selected);
  selected = nullptr;
  return devb_ok;
}

HWB_EXPORT int32_t simb_post_select(void* handle, int32_t option) {
  if (!device_of(handle)) return devb_invalid;
  return option == 0 ? devb_ok : devb_invalid;
}

HWB_EXPORT int32_t simb_api_version(float* version) {
  if (!version) return devb_invalid;
  *version = interface_version;
  return devb_ok;
}

HWB_EXPORT int32_t simb_lock_api(void) {
  api_mutex.lock();
  api_locked = true;
  return devb_ok;
}

HWB_EXPORT int32_t simb_unlock_api(void) {
  if (!api_locked.exchange(false)) return devb_wrong_state;
  api_mutex.unlock();
  return devb_ok;
}

HWB_EXPORT int32_t simb_get_devices(devb_descriptor* list, uint32_t* count, uint32_t max) {
  if (!list || !count) return devb_invalid;
  std::lock_guard<std::mutex> g(state_lock);
  listed = hw_enumerate(max);
  for (uint32_t k = 0; k < listed.size(); k++) {
    devb_descriptor& d = list[k];
    std::memset(&d, 0, sizeof d);
    std::snprintf(d.serial, sizeof d.serial, "%s", hw_serial(listed[k]).c_str());
    d.hw_version = listed_hw_version;
    d.tuner = 1;
    d.mode = 1;
    d.library_ref = k;
  }
  *count = static_cast<uint32_t>(listed.size());
  return devb_ok;
}

HWB_EXPORT int32_t simb_select_device(devb_descriptor* desc) {
  if (!desc) return devb_invalid;
  SoapySDR::Kwargs args;
  {
    std::lock_guard<std::mutex> g(state_lock);
    if (selected) return devb_wrong_state;
    if (desc->library_ref >= listed.size()) return devb_invalid;
    args = listed[desc->library_ref];
  }
  const std::string serial = hw_serial(args);
  bool no_rate = false;
  SoapySDR::Device* dev = hw_make_for(who, args, serial, {program_rate}, &no_rate);
  if (!dev) return no_rate ? devb_refused : devb_gone;
  auto* d = new hw_device;
  d->dev = dev;
  d->serial = serial;
  d->gain = hw_gains(dev);
  try {
    d->antennas = dev->listAntennas(SOAPY_SDR_RX, 0);
    d->has_bandwidth = !dev->getBandwidthRange(SOAPY_SDR_RX, 0).empty();
  } catch (const std::exception&) {
  }
  d->has_bias = hw_has_setting(dev, "biastee");
  d->has_notch = hw_has_setting(dev, "notch");
  // The plain channel a caller starts from.
  d->device.sample_rate = program_rate;
  d->rx.bandwidth_code = devb_bandwidth_1536;
  d->rx.gain_reduction = 40;
  d->rx.rf_hz = 100000000;
  d->rx.antenna_code = devb_antenna_a;
  {
    std::lock_guard<std::mutex> g(state_lock);
    selected = d;
  }
  desc->handle = d;
  return devb_ok;
}

HWB_EXPORT int32_t simb_release_device(devb_descriptor* desc) {
  if (!desc) return devb_invalid;
  std::lock_guard<std::mutex> g(state_lock);
  if (!selected || desc->handle != selected) return devb_invalid;
  release(selected);
  selected = nullptr;
  desc->handle = nullptr;
  return devb_ok;
}

HWB_EXPORT int32_t simb_get_params(void* handle, devb_params** params) {
  hw_device* d = device_of(handle);
  if (!d || !params) return devb_invalid;
  *params = &d->params;
  return devb_ok;
}

HWB_EXPORT int32_t simb_update(void* handle, int32_t tuner, uint32_t flags, uint32_t flags_ext) {
  hw_device* d = device_of(handle);
  if (!d || tuner != 1 || flags_ext != 0) return devb_invalid;
  if (d->gone.load()) return devb_gone;
  if (!d->streaming.load()) return devb_wrong_state;
  const uint32_t known =
      devb_update_bias | devb_update_antenna | devb_update_notch | devb_update_gain | devb_update_frequency;
  if (flags & ~known) return devb_invalid;
  std::lock_guard<std::mutex> g(d->lock);
  int32_t rc = devb_ok;
  if (rc == devb_ok && (flags & devb_update_frequency)) rc = apply_frequency(d);
  if (rc == devb_ok && (flags & devb_update_gain)) rc = apply_gain(d);
  if (rc == devb_ok && (flags & devb_update_antenna)) rc = apply_antenna(d, true);
  if (rc == devb_ok && (flags & devb_update_bias)) rc = apply_switch(d, d->has_bias, "biastee", d->rx.bias, true);
  if (rc == devb_ok && (flags & devb_update_notch)) rc = apply_switch(d, d->has_notch, "notch", d->rx.notch, true);
  return rc;
}

HWB_EXPORT int32_t simb_init(void* handle, devb_callbacks* callbacks, void* context) {
  hw_device* d = device_of(handle);
  if (!d || !callbacks) return devb_invalid;
  if (d->gone.load()) return devb_gone;
  if (d->streaming.load()) return devb_wrong_state;
  if (d->device.sample_rate != program_rate) return devb_out_of_range;
  std::lock_guard<std::mutex> g(d->lock);
  int32_t rc = guarded([&] { d->dev->setSampleRate(SOAPY_SDR_RX, 0, d->device.sample_rate); });
  if (rc == devb_ok && d->has_bandwidth) {
    const double hz = d->rx.bandwidth_code * 1000.0;
    guarded([&] { d->dev->setBandwidth(SOAPY_SDR_RX, 0, hz); });  // a device without that filter keeps its own
  }
  if (rc == devb_ok) rc = apply_frequency(d);
  if (rc == devb_ok) rc = apply_gain(d);
  if (rc == devb_ok) rc = apply_antenna(d, false);
  if (rc == devb_ok) rc = apply_switch(d, d->has_bias, "biastee", d->rx.bias, false);
  if (rc == devb_ok) rc = apply_switch(d, d->has_notch, "notch", d->rx.notch, false);
  if (rc != devb_ok) return rc;
  if (!hw_stream_open(who, d->stream, d->dev)) return devb_refused;
  if (!hw_stream_activate(d->stream)) {
    hw_stream_close(d->stream);
    return devb_gone;
  }
  d->callbacks = *callbacks;
  d->context = context;
  d->stop = false;
  d->streaming = true;
  d->thread = std::thread(stream_thread, d);
  return devb_ok;
}

HWB_EXPORT int32_t simb_uninit(void* handle) {
  hw_device* d = device_of(handle);
  if (!d) return devb_invalid;
  if (!d->streaming.load()) return devb_wrong_state;
  end_stream(d);
  return devb_ok;
}
