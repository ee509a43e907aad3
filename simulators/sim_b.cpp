// Simulated device library B: 16-bit I/Q receivers that stream by
// themselves once initialised, calling the caller's stream callback with
// separate I and Q arrays from a thread of their own, and that take their
// settings from a parameter block the library owns and the caller changes
// field by field before asking for the changed fields to be applied. The
// samples are the shared scene (scene.h) synthesised at the tuned frequency
// and sample rate. Outside the receivers, loaded by them like a real device
// library; its behaviour is set by a scene file and the environment (see
// README.md next to this file). The records and call shapes are those of
// devices/dev_b_abi.h.
//
// Build variants (same source):
//   SIMB_NO_REQUIRED   lacks the last entry (uninit), so binding fails
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "devices/dev_b_abi.h"
#include "simulators/scene.h"

#define SIMB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using sim::sim_clock;

const sim::scene_env scene_env = {"simulated device B", "SIMB_SCENE", "SIMB_SCENE_TEXT", "SIMB_PACING"};

constexpr int device_limit = 64;            // configurable devices, beyond what a receiver lists
constexpr double rate_min = 2000000, rate_max = 10000000;
constexpr int32_t gain_reduction_max = 59;  // dB
constexpr double lna_step_db = 6;           // attenuation per LNA state, for gain_ref scenes
constexpr int32_t bandwidth_codes[] = {200, 300, 600, devb_bandwidth_1536, 5000, 6000, 7000, 8000};

// ---------------------------------------------------------------- scene ----

struct device_cfg {
  std::string serial;
  uint8_t hw = 3;             // an ordinary version: antenna, bias and notch
  int32_t tuner = 1;
  int32_t mode = 1;
};

struct scene_cfg {
  sim::scene band;            // stations, noise, pacing and the shared faults
  std::vector<device_cfg> devices;
  float api_version = 3.11f;
  uint32_t packet = 1250;     // samples per packet; 3,000,000/s does not divide into whole chunks of 1 ms
  double full_scale = 32767;  // amplitude of 0 dB
  bool gain_ref_given = false;  // without it the gain settings do not scale the scene
  int32_t gain_ref_gr = 0, gain_ref_lna = 0;
  // faults of this device
  int init_fail = 0;          // initialisations that fail; -1 = all
  bool refuse_gain_all = false;
  std::vector<int32_t> refuse_gain_values;   // gain reductions
  bool refuse_lna_all = false;
  std::vector<int32_t> refuse_lna_values;    // LNA states
};

device_cfg numbered_device(size_t index) {
  device_cfg d;
  char buf[16];
  std::snprintf(buf, sizeof buf, "SIMB%04d", static_cast<int>(index + 1));
  d.serial = buf;
  return d;
}

// LNA states run from 0 (most gain) to this value.
int32_t lna_state_max(uint8_t hw) { return hw == 1 ? 3 : 8; }

// Optional whole number at words[i]: absent gives `all`.
sim::verdict value_or_all(const std::vector<std::string>& w, int64_t lo, int64_t hi, bool& all,
                          std::vector<int32_t>& values, std::string& err) {
  if (w.size() < 2) {
    all = true;
    return sim::verdict::ok;
  }
  int64_t n;
  if (!sim::arg_int(w, 1, lo, hi, n, err)) return sim::verdict::bad;
  values.push_back(static_cast<int32_t>(n));
  return sim::verdict::ok;
}

sim::verdict apply_directive(scene_cfg& c, bool& devices_given, const std::vector<std::string>& w, std::string& err) {
  using sim::verdict;
  const std::string& k = w[0];
  int64_t n = 0;
  const verdict listed = sim::device_directive(
      w, c.devices, devices_given, device_limit, numbered_device,
      [](device_cfg& d, const std::string& key, const std::string& val) {
        int64_t v;
        if (key == "serial" && !val.empty() && val.size() < sizeof(devb_descriptor::serial)) d.serial = val;
        else if (key == "hw" && sim::parse_int(val, v) && v >= 0 && v <= 255) d.hw = static_cast<uint8_t>(v);
        else if (key == "tuner" && sim::parse_int(val, v) && v >= 0 && v < 100) d.tuner = static_cast<int32_t>(v);
        else if (key == "mode" && sim::parse_int(val, v) && v >= 0 && v < 100) d.mode = static_cast<int32_t>(v);
        else return false;
        return true;
      },
      err);
  if (listed != verdict::unknown) return listed;
  if (k == "api_version") {
    double v;
    if (w.size() < 2 || !sim::parse_num(w[1], v) || v <= 0 || v >= 100) { err = "'api_version' needs a number like 3.11"; return verdict::bad; }
    c.api_version = static_cast<float>(v);
    return verdict::ok;
  }
  if (k == "packet") {
    if (!sim::arg_int(w, 1, 1, 65536, n, err)) return verdict::bad;
    c.packet = static_cast<uint32_t>(n);
    return verdict::ok;
  }
  if (k == "full_scale") {
    if (!sim::arg_int(w, 1, 1, 32767, n, err)) return verdict::bad;
    c.full_scale = static_cast<double>(n);
    return verdict::ok;
  }
  if (k == "gain_ref") {
    int64_t gr, lna;
    if (!sim::arg_int(w, 1, 0, gain_reduction_max, gr, err) || !sim::arg_int(w, 2, 0, 8, lna, err)) return verdict::bad;
    c.gain_ref_given = true;
    c.gain_ref_gr = static_cast<int32_t>(gr);
    c.gain_ref_lna = static_cast<int32_t>(lna);
    return verdict::ok;
  }
  if (k == "init_fail") {
    if (w.size() < 2) { c.init_fail = -1; return verdict::ok; }
    if (!sim::arg_int(w, 1, 1, 1000000, n, err)) return verdict::bad;
    c.init_fail = static_cast<int>(n);
    return verdict::ok;
  }
  if (k == "refuse_gain") return value_or_all(w, 0, gain_reduction_max, c.refuse_gain_all, c.refuse_gain_values, err);
  if (k == "refuse_lna") return value_or_all(w, 0, 8, c.refuse_lna_all, c.refuse_lna_values, err);
  return verdict::unknown;
}

std::shared_ptr<scene_cfg> default_scene() {
  auto c = std::make_shared<scene_cfg>();
  c->band.freq_min = 1000;
  c->band.freq_max = 2000000000;
  c->band.device_limit = device_limit;
  c->devices.push_back(numbered_device(0));
  return c;
}

// --------------------------------------------------------------- device ----

// A selected device. The caller writes the parameter block; the library
// copies what it applies into the settings in force, which only the stream
// thread reads, so the caller's writes never race with the synthesis.
struct sim_device {
  int cfg_index = 0;
  std::shared_ptr<const scene_cfg> cfg;
  const device_cfg* dev = nullptr;
  devb_device_params dev_params{};
  devb_rx_params rx{};
  devb_params params{&dev_params, &rx};

  std::mutex lock;            // the settings in force and the pending notes below
  double rf_hz = 0;
  double rate = 0;
  int32_t gain_reduction = 0;
  int32_t lna_state = 0;
  uint32_t changed = 0;       // flags applied since the last packet
  bool gain_event = false;    // a gain change waits to be announced

  bool initialised = false;   // between init and uninit (entry lock)
  devb_callbacks cb{};
  void* context = nullptr;
  std::thread stream;
  std::atomic<bool> removed{false};
  std::atomic<int64_t> packets{0};  // since selection, over every stream
  sim::stream_stop stopper;
  sim::synth syn;
};

struct registry {
  // Held by every entry for its whole call, including the wait for a stream
  // thread to end; the stream thread itself never takes it.
  std::mutex lock;
  bool api_open = false;
  std::string cfg_text;       // what the current scene was built from
  std::shared_ptr<const scene_cfg> cfg;
  int tune_failures = 0;
  int init_failures = 0;
  sim_device* selected = nullptr;  // one device at a time

  sim::fault_history history;  // the stream thread marks a removal here

  std::mutex api_mutex;       // the caller's lock of the interface
  std::condition_variable api_free;
  bool api_locked = false;
};

// Never destroyed: a stream still running when the process ends keeps its
// registry.
registry& reg() {
  static registry* r = new registry;
  return *r;
}

__attribute__((format(printf, 1, 2))) void sim_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sim::vlog_line("SIMB_LOG", fmt, ap);
  va_end(ap);
}

// (Re)reads the scene while no device is selected. A changed scene forgets
// the fault history; an unchanged one keeps it, so that a removed device
// stays away across the receiver's unload and reload of the library.
void refresh_scene_locked(registry& r) {
  if (r.selected && r.cfg) return;
  std::string text = sim::read_sources(scene_env);
  if (r.cfg && text == r.cfg_text) return;
  std::shared_ptr<scene_cfg> c = default_scene();
  bool devices_given = false;
  sim::parse_sources(scene_env, text, c->band,
                     [&](const std::vector<std::string>& w, std::string& err) {
                       return apply_directive(*c, devices_given, w, err);
                     });
  r.cfg = c;
  r.cfg_text = text;
  r.tune_failures = 0;
  r.init_failures = 0;
  r.history.reset(c->devices.size());
}

bool present_locked(registry& r, size_t i) { return r.history.present(i, r.cfg->band); }

sim_device* device_of(registry& r, void* handle) {
  return handle && handle == r.selected ? r.selected : nullptr;
}

double gain_scale(const scene_cfg& c, int32_t gain_reduction, int32_t lna_state) {
  if (!c.gain_ref_given) return 1.0;
  double db = (c.gain_ref_gr - gain_reduction) + lna_step_db * (c.gain_ref_lna - lna_state);
  return std::pow(10.0, db / 20.0);
}

bool removal_due(sim_device* d, sim_clock::time_point start) {
  return reg().history.removal_due(static_cast<size_t>(d->cfg_index), d->cfg->band, d->packets, start);
}

void mark_removed(sim_device* d) {
  reg().history.mark_removed(static_cast<size_t>(d->cfg_index));
  d->removed = true;
}

// The stream thread: one packet after another, paced by absolute deadlines
// in real time so that synthesis time does not add up, or back to back.
// Callbacks are called with no library lock held.
void stream_main(sim_device* d) {
  const scene_cfg& c = *d->cfg;
  const int32_t tuner = d->dev->tuner;
  std::vector<int16_t> ib(c.packet), qb(c.packet);
  bool syn_valid = false;
  double syn_rf = 0, syn_rate = 0, syn_gain = 0;
  uint32_t first_sample = 0, packet_no = 0, reset = 1;
  const auto start = sim_clock::now();
  auto deadline = start;
  int64_t this_stream = 0;
  while (!d->stopper.stop) {
    if (removal_due(d, start)) {
      mark_removed(d);
      sim_log("removed");
      sim_log("event %d", devb_event_removed);
      devb_event_info info{};
      d->cb.event(devb_event_removed, tuner, &info, d->context);
      break;
    }
    if (c.band.stall_after >= 0 && this_stream >= c.band.stall_after) {
      // A hung device: nothing arrives, only uninit ends the stream.
      sim_log("stalled");
      d->stopper.wait();
      break;
    }
    double rf, rate, gscale;
    uint32_t changed;
    bool gain_event;
    devb_event_info gain_info{};
    {
      std::lock_guard<std::mutex> g(d->lock);
      rf = d->rf_hz;
      rate = d->rate;
      gscale = gain_scale(c, d->gain_reduction, d->lna_state);
      changed = d->changed;
      gain_event = d->gain_event;
      gain_info.gain_reduction = d->gain_reduction;
      gain_info.lna_state = d->lna_state;
      d->changed = 0;
      d->gain_event = false;
    }
    if (gain_event) {
      sim_log("event %d", devb_event_gain);
      d->cb.event(devb_event_gain, tuner, &gain_info, d->context);
    }
    if (!syn_valid || syn_rf != rf || syn_rate != rate || syn_gain != gscale) {
      d->syn.configure(c.band, rf, rate, gscale, c.full_scale);
      syn_valid = true;
      syn_rf = rf;
      syn_rate = rate;
      syn_gain = gscale;
    }
    d->syn.fill_s16(c.band, ib.data(), qb.data(), 1, c.packet);
    if (c.band.realtime) {
      deadline = sim::next_deadline(deadline, std::chrono::nanoseconds(static_cast<int64_t>(c.packet * 1e9 / rate)));
      if (d->stopper.wait_until(deadline)) break;
    }
    devb_stream_info info{first_sample, ++packet_no, changed, 0};
    d->cb.stream(ib.data(), qb.data(), &info, c.packet, reset, d->context);
    reset = 0;
    first_sample += c.packet;
    this_stream++;
    d->packets++;
  }
}

// Ends a running stream; the entry lock is held, which the stream thread
// never needs, so the join cannot wait on the caller.
void stop_stream(sim_device* d) {
  d->stopper.request();
  if (d->stream.joinable()) d->stream.join();
  d->initialised = false;
}

void drop_selected(registry& r) {
  sim_device* d = r.selected;
  if (!d) return;
  if (d->initialised) stop_stream(d);
  r.selected = nullptr;
  delete d;
}

bool in_list(const std::vector<int32_t>& values, int32_t v) {
  for (int32_t x : values)
    if (x == v) return true;
  return false;
}

// The parameter checks shared by init and update; 0 or a result code.
int32_t check_gain(const sim_device* d, int32_t gr, int32_t lna) {
  if (gr < 0 || gr > gain_reduction_max) return devb_out_of_range;
  if (lna < 0 || lna > lna_state_max(d->dev->hw)) return devb_out_of_range;
  return devb_ok;
}

int32_t check_frequency(const sim_device* d, double hz) {
  const sim::scene& band = d->cfg->band;
  if (!std::isfinite(hz) || hz < band.freq_min || hz > band.freq_max) return devb_out_of_range;
  return devb_ok;
}

int32_t bias_of(const sim_device* d) { return d->dev->hw == 255 ? d->rx.bias_v255 : d->rx.bias; }

bool has_antenna_choice(const sim_device* d) { return d->dev->hw != 1 && d->dev->hw != 255; }

__attribute__((constructor)) void simb_loaded() { sim_log("load"); }

}  // namespace

// --------------------------------------------------------------- entries ----

SIMB_EXPORT int32_t simb_open_api(void) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  sim_log("open_api");
  refresh_scene_locked(r);
  r.api_open = true;
  return devb_ok;
}

// Closing the interface releases a device still selected.
SIMB_EXPORT int32_t simb_close_api(void) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  sim_log("close_api");
  if (!r.api_open) return devb_wrong_state;
  drop_selected(r);
  r.api_open = false;
  return devb_ok;
}

SIMB_EXPORT int32_t simb_post_select(void* handle, int32_t option) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  sim_log("post_select %d", option);
  if (!device_of(r, handle) || option != 0) return devb_invalid;
  return devb_ok;
}

SIMB_EXPORT int32_t simb_api_version(float* version) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  sim_log("api_version");
  if (!version) return devb_invalid;
  refresh_scene_locked(r);
  *version = r.cfg->api_version;
  return devb_ok;
}

// The interface lock is the caller's: it is held from one call to the
// other, possibly by another thread than the one that releases it.
SIMB_EXPORT int32_t simb_lock_api(void) {
  registry& r = reg();
  sim_log("lock_api");
  std::unique_lock<std::mutex> lk(r.api_mutex);
  r.api_free.wait(lk, [&r] { return !r.api_locked; });
  r.api_locked = true;
  return devb_ok;
}

SIMB_EXPORT int32_t simb_unlock_api(void) {
  registry& r = reg();
  sim_log("unlock_api");
  {
    std::lock_guard<std::mutex> g(r.api_mutex);
    if (!r.api_locked) return devb_wrong_state;
    r.api_locked = false;
  }
  r.api_free.notify_one();
  return devb_ok;
}

// Lists at most `max` attached devices; more than that are left out.
SIMB_EXPORT int32_t simb_get_devices(devb_descriptor* list, uint32_t* count, uint32_t max) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  if (!r.api_open || !list || !count) {
    sim_log("get_devices %u listed=0", max);
    return r.api_open ? devb_invalid : devb_wrong_state;
  }
  refresh_scene_locked(r);
  uint32_t n = 0;
  for (size_t i = 0; i < r.cfg->devices.size() && n < max; i++) {
    if (!present_locked(r, i)) continue;
    const device_cfg& dc = r.cfg->devices[i];
    devb_descriptor& e = list[n++];
    std::memset(&e, 0, sizeof e);
    std::snprintf(e.serial, sizeof e.serial, "%s", dc.serial.c_str());
    e.hw_version = dc.hw;
    e.tuner = dc.tuner;
    e.mode = dc.mode;
    e.library_ref = static_cast<uint32_t>(i + 1);  // 0 never names a device
    if (r.selected && r.selected->cfg_index == static_cast<int>(i)) e.handle = r.selected;
  }
  *count = n;
  sim_log("get_devices %u listed=%u", max, n);
  return devb_ok;
}

SIMB_EXPORT int32_t simb_select_device(devb_descriptor* desc) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  if (!desc) {
    sim_log("select_device");
    return devb_invalid;
  }
  char serial[sizeof desc->serial + 1] = {};
  std::memcpy(serial, desc->serial, sizeof desc->serial);
  sim_log("select_device %s device=%d", serial, static_cast<int>(desc->library_ref) - 1);
  if (!r.api_open || r.selected) return devb_wrong_state;
  if (!r.cfg || desc->library_ref == 0 || desc->library_ref > r.cfg->devices.size()) return devb_invalid;
  size_t i = desc->library_ref - 1;
  if (r.cfg->devices[i].serial != serial) return devb_invalid;
  if (!present_locked(r, i)) return devb_gone;
  auto* d = new sim_device;
  d->cfg_index = static_cast<int>(i);
  d->cfg = r.cfg;
  d->dev = &r.cfg->devices[i];
  // The block's values before the caller sets them: a plain narrow channel.
  d->dev_params.sample_rate = rate_min;
  d->rx.bandwidth_code = 200;
  d->rx.gain_reduction = 40;
  d->rx.lna_state = 0;
  d->rx.rf_hz = 200000000.0;
  d->rx.antenna_code = devb_antenna_a;
  r.selected = d;
  desc->handle = d;
  return devb_ok;
}

SIMB_EXPORT int32_t simb_release_device(devb_descriptor* desc) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  sim_log("release_device");
  if (!desc || !device_of(r, desc->handle)) return devb_invalid;
  drop_selected(r);
  desc->handle = nullptr;
  return devb_ok;
}

SIMB_EXPORT int32_t simb_get_params(void* handle, devb_params** params) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  sim_log("get_params");
  sim_device* d = device_of(r, handle);
  if (!d || !params) return devb_invalid;
  *params = &d->params;
  return devb_ok;
}

// Applies the fields that `flags` names, all or none: every field is
// checked (and the refusal faults tried) before any takes effect. Each call
// is logged with the values of the fields it names and its result.
SIMB_EXPORT int32_t simb_update(void* handle, int32_t tuner, uint32_t flags, uint32_t flags_ext) {
  constexpr uint32_t known = devb_update_bias | devb_update_antenna | devb_update_notch | devb_update_gain |
                             devb_update_frequency;
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  sim_device* d = device_of(r, handle);
  char fields[256] = "";
  if (d) {
    int used = 0;
    auto add = [&](const char* fmt, auto v) {
      if (used >= 0 && static_cast<size_t>(used) < sizeof fields)
        used += std::snprintf(fields + used, sizeof fields - static_cast<size_t>(used), fmt, v);
    };
    if (flags & devb_update_frequency) add(" rf=%.0f", d->rx.rf_hz);
    if (flags & devb_update_gain) {
      add(" gr=%d", d->rx.gain_reduction);
      add(" lna=%d", d->rx.lna_state);
    }
    if (flags & devb_update_antenna) add(" antenna=%d", d->rx.antenna_code);
    if (flags & devb_update_bias) add(" bias=%d", bias_of(d));
    if (flags & devb_update_notch) add(" notch=%d", d->rx.notch);
  }
  auto result = [&](int32_t rc) {
    sim_log("update %d 0x%x %u%s rc=%d", tuner, flags, flags_ext, fields, rc);
    return rc;
  };
  if (!d) return result(devb_invalid);
  if (d->removed) return result(devb_gone);
  if (!d->initialised) return result(devb_wrong_state);
  if (tuner != d->dev->tuner || flags_ext != 0 || (flags & ~known)) return result(devb_invalid);
  const scene_cfg& c = *d->cfg;
  const devb_rx_params& p = d->rx;
  int32_t rc = devb_ok;
  if (flags & devb_update_gain) {
    rc = check_gain(d, p.gain_reduction, p.lna_state);
    if (rc) return result(rc);
    std::lock_guard<std::mutex> lg(d->lock);
    if (p.gain_reduction != d->gain_reduction && (c.refuse_gain_all || in_list(c.refuse_gain_values, p.gain_reduction)))
      return result(devb_refused);
    if (p.lna_state != d->lna_state && (c.refuse_lna_all || in_list(c.refuse_lna_values, p.lna_state)))
      return result(devb_refused);
  }
  if (flags & devb_update_frequency) {
    if ((rc = check_frequency(d, p.rf_hz))) return result(rc);
  }
  if (flags & devb_update_antenna) {
    if (!has_antenna_choice(d)) return result(devb_invalid);
    if (p.antenna_code != devb_antenna_a && p.antenna_code != devb_antenna_b) return result(devb_out_of_range);
  }
  if ((flags & devb_update_bias) && bias_of(d) > 1) return result(devb_out_of_range);
  if ((flags & devb_update_notch) && p.notch > 1) return result(devb_out_of_range);
  // The tuning fault comes last, so that it counts only calls that would
  // otherwise have tuned.
  if ((flags & devb_update_frequency) && r.tune_failures < c.band.tune_fail) {
    r.tune_failures++;
    return result(devb_refused);
  }
  std::lock_guard<std::mutex> lg(d->lock);
  if (flags & devb_update_frequency) d->rf_hz = p.rf_hz;
  if (flags & devb_update_gain) {
    d->gain_reduction = p.gain_reduction;
    d->lna_state = p.lna_state;
    d->gain_event = true;
  }
  d->changed |= flags;
  return result(devb_ok);
}

SIMB_EXPORT int32_t simb_init(void* handle, devb_callbacks* callbacks, void* context) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  sim_device* d = device_of(r, handle);
  auto result = [&](int32_t rc) {
    if (!d) sim_log("init rc=%d", rc);
    else
      sim_log("init rate=%.0f bw=%d if=%d gr=%d lna=%d loop=%d rf=%.0f dc=%d iq=%d sync=%d antenna=%d bias=%d notch=%d rc=%d",
              d->dev_params.sample_rate, d->rx.bandwidth_code, d->rx.if_code, d->rx.gain_reduction,
              d->rx.lna_state, d->rx.gain_loop, d->rx.rf_hz, d->rx.dc_correction, d->rx.iq_correction,
              d->rx.sync_mode, d->rx.antenna_code, bias_of(d), d->rx.notch, rc);
    return rc;
  };
  if (!d) return result(devb_invalid);
  if (d->removed) return result(devb_gone);
  if (d->initialised) return result(devb_wrong_state);
  if (!callbacks || !callbacks->stream || !callbacks->event) return result(devb_invalid);
  const scene_cfg& c = *d->cfg;
  if (c.init_fail < 0 || r.init_failures < c.init_fail) {
    r.init_failures++;
    return result(devb_refused);
  }
  const double rate = d->dev_params.sample_rate;
  if (!(rate >= rate_min && rate <= rate_max)) return result(devb_out_of_range);
  bool bw_known = false;
  for (int32_t code : bandwidth_codes) bw_known |= code == d->rx.bandwidth_code;
  if (!bw_known) return result(devb_out_of_range);
  if (int32_t rc = check_gain(d, d->rx.gain_reduction, d->rx.lna_state)) return result(rc);
  if (int32_t rc = check_frequency(d, d->rx.rf_hz)) return result(rc);
  if (has_antenna_choice(d) && d->rx.antenna_code != devb_antenna_a && d->rx.antenna_code != devb_antenna_b)
    return result(devb_out_of_range);
  {
    std::lock_guard<std::mutex> lg(d->lock);
    d->rf_hz = d->rx.rf_hz;
    d->rate = rate;
    d->gain_reduction = d->rx.gain_reduction;
    d->lna_state = d->rx.lna_state;
    d->changed = 0;
    d->gain_event = false;
  }
  d->cb = *callbacks;
  d->context = context;
  d->stopper.stop = false;
  d->initialised = true;
  d->stream = std::thread(stream_main, d);
  return result(devb_ok);
}

#ifndef SIMB_NO_REQUIRED
SIMB_EXPORT int32_t simb_uninit(void* handle) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  sim_log("uninit");
  sim_device* d = device_of(r, handle);
  if (!d) return devb_invalid;
  if (!d->initialised) return devb_wrong_state;
  stop_stream(d);
  return devb_ok;
}
#endif

// The entries keep exactly the call shapes of the shared interface header.
static_assert(std::is_same_v<decltype(&simb_open_api), devb_open_api_fn>);
static_assert(std::is_same_v<decltype(&simb_close_api), devb_close_api_fn>);
static_assert(std::is_same_v<decltype(&simb_post_select), devb_post_select_fn>);
static_assert(std::is_same_v<decltype(&simb_api_version), devb_api_version_fn>);
static_assert(std::is_same_v<decltype(&simb_lock_api), devb_lock_api_fn>);
static_assert(std::is_same_v<decltype(&simb_unlock_api), devb_unlock_api_fn>);
static_assert(std::is_same_v<decltype(&simb_get_devices), devb_get_devices_fn>);
static_assert(std::is_same_v<decltype(&simb_select_device), devb_select_device_fn>);
static_assert(std::is_same_v<decltype(&simb_release_device), devb_release_device_fn>);
static_assert(std::is_same_v<decltype(&simb_get_params), devb_get_params_fn>);
static_assert(std::is_same_v<decltype(&simb_update), devb_update_fn>);
static_assert(std::is_same_v<decltype(&simb_init), devb_init_fn>);
#ifndef SIMB_NO_REQUIRED
static_assert(std::is_same_v<decltype(&simb_uninit), devb_uninit_fn>);
#endif
