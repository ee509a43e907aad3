// Simulated device library A: 8-bit I/Q receivers that synthesise a radio
// scene (FM and AM stations with speech-like audio, carriers, a four-level
// digital signal, noise) at the tuned centre frequency and sample rate.
// It sits outside the receivers and is loaded by them exactly like a real
// device library; its behaviour is set by a scene file and the environment
// (see README.md next to this file). The scene language and the synthesis
// are shared with the other simulated devices (scene.h).
//
// Build variants (same source):
//   SIMA_VARIANT_ALT   the alternative build; behaves the same
//   SIMA_NO_GROUP      lacks the group of three extra entries and the switch
//   SIMA_NO_SWITCH     lacks only the switch
//   SIMA_NO_REQUIRED   lacks one required entry (read_config)
#include <algorithm>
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
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "simulators/scene.h"

#define SIMA_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" uint32_t simusb_session_open(void);

typedef void (*sima_callback)(unsigned char* block, uint32_t length, void* context);

namespace {

using sim::sim_clock;

#ifdef SIMA_VARIANT_ALT
constexpr const char* sima_variant = "alternative";
#else
constexpr const char* sima_variant = "default";
#endif

// Result codes of this library (negative, as the hardware transport would give).
constexpr int32_t rc_error = -1;     // refused or invalid argument
constexpr int32_t rc_busy = -2;      // a reading is already running
constexpr int32_t rc_access = -3;    // the device could not be opened
constexpr int32_t rc_no_device = -4; // the device is gone
constexpr int32_t rc_io = -5;        // the reading ended by a transfer fault

// Levels are relative to the largest amplitude an 8-bit sample holds.
constexpr double full_scale = 127.5;

const sim::scene_env scene_env = {"simulated device A", "SIMA_SCENE", "SIMA_SCENE_TEXT", "SIMA_PACING"};

// ---------------------------------------------------------------- scene ----

struct device_cfg {
  std::string maker = "Simulated Radio Works";
  std::string product = "SR-A 8-bit receiver";
  std::string serial = "00000001";
  std::string tag = "SIMTAG01";
  int32_t tuner = 1;
  std::vector<int32_t> gains = {0,   10,  25,  40,  60,  80,  100, 125, 150, 175, 200,
                                230, 260, 290, 320, 350, 380, 410, 440, 470, 500};
};

struct scene_cfg {
  sim::scene band;            // stations, noise, pacing and the shared faults
  std::vector<device_cfg> devices = {device_cfg{}};
  int32_t gain_ref = 290;     // gain (tenths of dB) at which levels are as written
  uint32_t rate_min = 225000, rate_max = 3200000;
  // faults of this device
  std::vector<std::pair<int, int>> open_fail;  // (device, times; -1 = always)
  bool refuse_gain_all = false;
  std::vector<int32_t> refuse_gain_values;
  int64_t test_gap_every = 0, test_gap_bytes = 0;
};

// Fills the default texts of the device at list position `index`.
device_cfg numbered_device(size_t index) {
  device_cfg d;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08d", static_cast<int>(index + 1));
  d.serial = buf;
  std::snprintf(buf, sizeof buf, "SIMTAG%02d", static_cast<int>(index + 1));
  d.tag = buf;
  return d;
}

// The directives of this library; the shared ones are parsed by the scene.
sim::verdict apply_directive(scene_cfg& c, bool& devices_given, const std::vector<std::string>& w, std::string& err) {
  using sim::verdict;
  const std::string& k = w[0];
  int64_t n = 0;
  const sim::verdict listed = sim::device_directive(
      w, c.devices, devices_given, 32, numbered_device,
      [](device_cfg& d, const std::string& key, const std::string& val) {
        int64_t v;
        if (key == "maker") d.maker = sim::spaced_text(val);
        else if (key == "product") d.product = sim::spaced_text(val);
        else if (key == "serial") d.serial = val;
        else if (key == "tag") d.tag = val.substr(0, 8);
        else if (key == "tuner" && sim::parse_int(val, v) && v >= 0 && v < 100) d.tuner = static_cast<int32_t>(v);
        else if (key == "gains" && sim::parse_int_list(val, d.gains) && d.gains.size() <= 100) {}
        else if (key == "gains" && val.empty()) d.gains.clear();
        else return false;
        return true;
      },
      err);
  if (listed != verdict::unknown) return listed;
  if (k == "gain_ref") {
    if (!sim::arg_int(w, 1, -1000, 1000, n, err)) return verdict::bad;
    c.gain_ref = static_cast<int32_t>(n);
    return verdict::ok;
  }
  if (k == "rate_range") {
    int64_t lo, hi;
    if (!sim::arg_int(w, 1, 1000, 100000000, lo, err) || !sim::arg_int(w, 2, lo, 100000000, hi, err))
      return verdict::bad;
    c.rate_min = static_cast<uint32_t>(lo);
    c.rate_max = static_cast<uint32_t>(hi);
    return verdict::ok;
  }
  if (k == "open_fail") {
    int64_t dev, times = -1;
    if (!sim::arg_int(w, 1, 0, 31, dev, err)) return verdict::bad;
    if (w.size() > 2 && !sim::arg_int(w, 2, 1, 1000000, times, err)) return verdict::bad;
    c.open_fail.push_back({static_cast<int>(dev), static_cast<int>(times)});
    return verdict::ok;
  }
  if (k == "refuse_gain") {
    if (w.size() < 2) { c.refuse_gain_all = true; return verdict::ok; }
    if (!sim::arg_int(w, 1, INT32_MIN, INT32_MAX, n, err)) return verdict::bad;
    c.refuse_gain_values.push_back(static_cast<int32_t>(n));
    return verdict::ok;
  }
  if (k == "test_gap") {
    int64_t every, bytes;
    if (!sim::arg_int(w, 1, 1, INT64_C(1) << 40, every, err) || !sim::arg_int(w, 2, 1, 255, bytes, err))
      return verdict::bad;
    c.test_gap_every = every;
    c.test_gap_bytes = bytes;
    return verdict::ok;
  }
  return verdict::unknown;
}

// ------------------------------------------------------------ registry ----

struct sim_device;

struct registry {
  std::mutex lock;
  std::string cfg_text;        // what the current scene was built from
  std::shared_ptr<const scene_cfg> cfg;
  std::vector<sim::device_history> history;
  int tune_failures = 0;
  std::set<sim_device*> open_devices;
};

// Never destroyed: devices a receiver abandons (its recovery drops handles
// without closing them) stay reachable until the process ends.
registry& reg() {
  static registry* r = new registry;
  return *r;
}

__attribute__((format(printf, 1, 2))) void sim_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sim::vlog_line("SIMA_LOG", fmt, ap);
  va_end(ap);
}

// (Re)reads the scene when no device is open. A changed scene also forgets
// the fault history; an unchanged one keeps it, so that an unplugged device
// stays away across the receiver's unload and reload of the library.
void refresh_scene_locked(registry& r) {
  if (!r.open_devices.empty() && r.cfg) return;
  std::string text = sim::read_sources(scene_env);
  if (r.cfg && text == r.cfg_text) return;
  auto c = std::make_shared<scene_cfg>();
  bool devices_given = false;
  sim::parse_sources(scene_env, text, c->band,
                     [&](const std::vector<std::string>& w, std::string& err) {
                       return apply_directive(*c, devices_given, w, err);
                     });
  r.cfg = c;
  r.cfg_text = text;
  r.history.assign(c->devices.size(), sim::device_history{});
  r.tune_failures = 0;
}

// Maps a list position to a configured device; -1 when there is none.
int listed_device_locked(registry& r, uint32_t index) {
  uint32_t pos = 0;
  for (size_t i = 0; i < r.cfg->devices.size(); i++) {
    if (!sim::device_present(r.history[i], r.cfg->band)) continue;
    if (pos == index) return static_cast<int>(i);
    pos++;
  }
  return -1;
}

uint32_t listed_count_locked(registry& r) {
  uint32_t n = 0;
  for (size_t i = 0; i < r.cfg->devices.size(); i++)
    if (sim::device_present(r.history[i], r.cfg->band)) n++;
  return n;
}

// --------------------------------------------------------------- device ----

struct sim_device {
  int cfg_index = 0;
  std::shared_ptr<const scene_cfg> cfg;
  std::mutex lock;             // settings below
  uint32_t freq = 100000000;
  uint32_t rate = 2400000;
  int32_t gain = 0;
  int32_t gain_manual = 0;
  int32_t test_mode = 0;
  int32_t aux_mode = 0;
  int32_t option = 0;
  int32_t tuner_option = 0;
  int32_t switch_on = 0;
  uint8_t counter = 0;
  int64_t blocks = 0;          // blocks delivered since open (all readings)
  sim::synth syn;
  bool syn_valid = false;
  uint32_t syn_freq = 0, syn_rate = 0;
  double syn_gain = 0;
  std::atomic<bool> dead{false};     // unplugged while open: stays unusable
  std::atomic<bool> reading{false};
  std::atomic<bool> cancel{false};
  std::mutex wait_lock;
  std::condition_variable wake;
};

// Looks up a live handle and whether its device is still attached.
// Returns 0, rc_error for an unknown handle or rc_no_device for a gone one.
int32_t check_handle(void* h, sim_device** out) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  auto* d = static_cast<sim_device*>(h);
  if (!d || !r.open_devices.count(d)) return rc_error;
  *out = d;
  if (d->dead || r.cfg != d->cfg) return rc_no_device;
  return 0;
}

void mark_gone(sim_device* d) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  if (r.cfg != d->cfg) return;
  sim::device_history& hist = r.history[d->cfg_index];
  hist.gone = true;
  hist.fired = true;
  hist.gone_at = sim_clock::now();
  for (sim_device* other : r.open_devices)
    if (other->cfg_index == d->cfg_index) other->dead = true;
}

bool gone_fault_due(sim_device* d, int64_t blocks_this_read, sim_clock::time_point read_start) {
  const scene_cfg& c = *d->cfg;
  if (c.band.gone_device >= 0 && c.band.gone_device != d->cfg_index) return false;
  {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.cfg != d->cfg || r.history[d->cfg_index].fired) return false;
  }
  if (c.band.gone_after >= 0 && d->blocks >= c.band.gone_after) return true;
  (void)blocks_this_read;
  if (c.band.gone_after_ms >= 0 && sim_clock::now() - read_start >= std::chrono::milliseconds(c.band.gone_after_ms))
    return true;
  return false;
}

// The settings are read under the device lock; the synthesis itself runs
// without it (the synthesiser belongs to the one reading thread), so that
// setting calls from the receiver never wait for a block to be made.
void fill_block(sim_device* d, uint8_t* buf, uint32_t len, bool count_block) {
  uint32_t freq, rate;
  double gscale;
  {
    std::lock_guard<std::mutex> g(d->lock);
    const scene_cfg& c = *d->cfg;
    if (d->test_mode) {
      if (count_block && c.test_gap_every > 0 && d->blocks > 0 && d->blocks % c.test_gap_every == 0)
        d->counter = static_cast<uint8_t>(d->counter + c.test_gap_bytes);
      uint8_t v = d->counter;
      for (uint32_t k = 0; k < len; k++) buf[k] = v++;
      d->counter = v;
      return;
    }
    double gain_db10 = d->gain_manual ? d->gain : c.gain_ref;
    gscale = std::pow(10.0, (gain_db10 - c.gain_ref) / 200.0);
    freq = d->freq;
    rate = d->rate;
  }
  const scene_cfg& c = *d->cfg;
  if (!d->syn_valid || d->syn_freq != freq || d->syn_rate != rate || d->syn_gain != gscale) {
    d->syn.configure(c.band, freq, rate, gscale, full_scale);
    d->syn_valid = true;
    d->syn_freq = freq;
    d->syn_rate = rate;
    d->syn_gain = gscale;
  }
  d->syn.fill_u8(c.band, buf, len / 2);
  if (len & 1) buf[len - 1] = 128;
}

__attribute__((constructor)) void sima_loaded() { sim_log("load %s", sima_variant); }

}  // namespace

// --------------------------------------------------------------- entries ----

SIMA_EXPORT uint32_t sima_get_device_count(void) {
  registry& r = reg();
  uint32_t n;
  {
    std::lock_guard<std::mutex> g(r.lock);
    refresh_scene_locked(r);
    n = listed_count_locked(r);
  }
  sim_log("get_device_count");
  return n;
}

SIMA_EXPORT const char* sima_get_device_name(uint32_t index) {
  registry& r = reg();
  int dev;
  {
    std::lock_guard<std::mutex> g(r.lock);
    refresh_scene_locked(r);
    dev = listed_device_locked(r, index);
  }
  sim_log("get_device_name %u", index);
  if (dev < 0) return "";
#ifdef SIMA_VARIANT_ALT
  return "Simulated receiver A (alternative build)";
#else
  return "Simulated receiver A";
#endif
}

SIMA_EXPORT int32_t sima_get_device_strings(uint32_t index, char* maker, char* product, char* serial) {
  registry& r = reg();
  sim_log("get_device_strings %u", index);
  std::lock_guard<std::mutex> g(r.lock);
  refresh_scene_locked(r);
  int dev = listed_device_locked(r, index);
  if (dev < 0) return rc_error;
  const device_cfg& d = r.cfg->devices[static_cast<size_t>(dev)];
  if (maker) std::snprintf(maker, 256, "%s", d.maker.c_str());
  if (product) std::snprintf(product, 256, "%s", d.product.c_str());
  if (serial) std::snprintf(serial, 256, "%s", d.serial.c_str());
  return 0;
}

SIMA_EXPORT int32_t sima_open(void** handle, uint32_t index) {
  sim_log("open %u", index);
  if (!handle) return rc_error;
  *handle = nullptr;
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  refresh_scene_locked(r);
  int dev = listed_device_locked(r, index);
  if (dev < 0) return rc_no_device;
  for (const auto& f : r.cfg->open_fail) {
    if (f.first != dev) continue;
    sim::device_history& h = r.history[static_cast<size_t>(dev)];
    if (f.second < 0 || h.open_failures < f.second) {
      h.open_failures++;
      return rc_access;
    }
  }
  simusb_session_open();
  auto* d = new sim_device;
  d->cfg_index = dev;
  d->cfg = r.cfg;
  r.open_devices.insert(d);
  *handle = d;
  return 0;
}

SIMA_EXPORT int32_t sima_close(void* handle) {
  sim_log("close");
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc == rc_error) return rc_error;
  // A reading still running on this device is ended first, so that its
  // thread never touches a freed record.
  d->cancel = true;
  d->wake.notify_all();
  while (d->reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.open_devices.erase(d);
  }
  delete d;
  return 0;
}

#define SIMA_SETTER(name, field, fmt)                       \
  SIMA_EXPORT int32_t sima_##name(void* handle, int32_t v) { \
    sim_log(#name " " fmt, v);                               \
    sim_device* d = nullptr;                                 \
    int32_t rc = check_handle(handle, &d);                   \
    if (rc) return rc;                                       \
    std::lock_guard<std::mutex> g(d->lock);                  \
    d->field = v;                                            \
    return 0;                                                \
  }

SIMA_SETTER(set_test_mode, test_mode, "%d")
SIMA_SETTER(set_aux_mode, aux_mode, "%d")
SIMA_SETTER(set_option, option, "%d")
SIMA_SETTER(set_tuner_option, tuner_option, "%d")

SIMA_EXPORT int32_t sima_set_center_freq(void* handle, uint32_t freq) {
  sim_log("set_center_freq %u", freq);
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.tune_failures < d->cfg->band.tune_fail) {
      r.tune_failures++;
      return rc_error;
    }
  }
  if (freq < d->cfg->band.freq_min || freq > d->cfg->band.freq_max) return rc_error;
  std::lock_guard<std::mutex> g(d->lock);
  d->freq = freq;
  return 0;
}

SIMA_EXPORT int32_t sima_get_tuner_type(void* handle) {
  sim_log("get_tuner_type");
  sim_device* d = nullptr;
  if (check_handle(handle, &d)) return 0;
  return d->cfg->devices[static_cast<size_t>(d->cfg_index)].tuner;
}

SIMA_EXPORT int32_t sima_get_tuner_gains(void* handle, int32_t* gains) {
  sim_log("get_tuner_gains");
  sim_device* d = nullptr;
  if (check_handle(handle, &d)) return 0;
  const std::vector<int32_t>& list = d->cfg->devices[static_cast<size_t>(d->cfg_index)].gains;
  if (gains) std::copy(list.begin(), list.end(), gains);
  return static_cast<int32_t>(list.size());
}

SIMA_EXPORT int32_t sima_set_tuner_gain(void* handle, int32_t gain) {
  sim_log("set_tuner_gain %d", gain);
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  const scene_cfg& c = *d->cfg;
  if (c.refuse_gain_all) return rc_error;
  for (int32_t v : c.refuse_gain_values)
    if (v == gain) return rc_error;
  std::lock_guard<std::mutex> g(d->lock);
  d->gain = gain;
  return 0;
}

SIMA_EXPORT int32_t sima_set_tuner_gain_mode(void* handle, int32_t manual) {
  sim_log("set_tuner_gain_mode %d", manual);
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  std::lock_guard<std::mutex> g(d->lock);
  d->gain_manual = manual != 0;
  return 0;
}

SIMA_EXPORT int32_t sima_set_sample_rate(void* handle, uint32_t rate) {
  sim_log("set_sample_rate %u", rate);
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  if (rate < d->cfg->rate_min || rate > d->cfg->rate_max) return rc_error;
  std::lock_guard<std::mutex> g(d->lock);
  d->rate = rate;
  return 0;
}

SIMA_EXPORT int32_t sima_reset_buffer(void* handle) {
  sim_log("reset_buffer");
  sim_device* d = nullptr;
  return check_handle(handle, &d);
}

SIMA_EXPORT int32_t sima_read_sync(void* handle, void* buf, int32_t len, int32_t* n_read) {
  sim_log("read_sync %d", len);
  if (n_read) *n_read = 0;
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  if (!buf || len < 0) return rc_error;
  if (d->reading) return rc_busy;
  fill_block(d, static_cast<uint8_t*>(buf), static_cast<uint32_t>(len), false);
  if (n_read) *n_read = len;
  return 0;
}

SIMA_EXPORT int32_t sima_read_async(void* handle, sima_callback cb, void* ctx, uint32_t buf_num, uint32_t buf_len) {
  sim_log("read_async %u %u", buf_num, buf_len);
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  if (!cb) return rc_error;
  if (buf_num == 0) buf_num = 15;
  if (buf_len == 0) buf_len = 262144;
  if (buf_num > 64 || buf_len > (64u << 20) || (buf_len & 1)) return rc_error;
  if (d->reading.exchange(true)) return rc_busy;
  d->cancel = false;

  std::vector<std::vector<uint8_t>> bufs(buf_num, std::vector<uint8_t>(buf_len));
  const auto start = sim_clock::now();
  auto deadline = start;
  uint32_t next = 0;
  int64_t this_read = 0;
  rc = 0;
  for (;;) {
    if (d->cancel) break;
    if (check_handle(handle, &d) == rc_no_device) { rc = rc_io; break; }
    if (gone_fault_due(d, this_read, start)) {
      mark_gone(d);
      rc = rc_io;
      sim_log("unplugged");
      break;
    }
    if (d->cfg->band.stall_after >= 0 && this_read >= d->cfg->band.stall_after) {
      // A hung transfer: nothing arrives, only a cancel ends the reading.
      std::unique_lock<std::mutex> lk(d->wait_lock);
      d->wake.wait(lk, [d] { return d->cancel.load(); });
      break;
    }
    uint8_t* block = bufs[next].data();
    fill_block(d, block, buf_len, true);
    if (d->cfg->band.realtime) {
      uint32_t rate;
      {
        std::lock_guard<std::mutex> g(d->lock);
        rate = d->rate;
      }
      deadline += std::chrono::nanoseconds(static_cast<int64_t>(buf_len / 2 * 1e9 / rate));
      auto now = sim_clock::now();
      if (now > deadline + std::chrono::seconds(1)) deadline = now;  // fell far behind: no burst
      std::unique_lock<std::mutex> lk(d->wait_lock);
      d->wake.wait_until(lk, deadline, [d] { return d->cancel.load(); });
      if (d->cancel) break;
    }
    cb(block, buf_len, ctx);
    {
      std::lock_guard<std::mutex> g(d->lock);
      d->blocks++;
    }
    this_read++;
    next = (next + 1) % buf_num;
  }
  d->reading = false;
  sim_log("read_async_end %d", rc);
  return rc;
}

SIMA_EXPORT int32_t sima_cancel_async(void* handle) {
  sim_log("cancel_async");
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc == rc_error) return rc;
  if (!d->reading) return rc_error;
  {
    std::lock_guard<std::mutex> g(d->wait_lock);
    d->cancel = true;
  }
  d->wake.notify_all();
  return 0;
}

#ifndef SIMA_NO_REQUIRED
// Configuration memory: 256 bytes; the device tag sits at the odd places
// 55, 57, ... 69 (two-byte characters from 54 on).
SIMA_EXPORT int32_t sima_read_config(void* handle, uint8_t* data, uint32_t offset, uint32_t len) {
  sim_log("read_config %u %u", offset, len);
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  if (!data || offset > 256 || len > 256 - offset) return rc_error;
  uint8_t mem[256];
  std::memset(mem, 0xff, sizeof mem);
  mem[0] = 0x28;
  mem[1] = 0x32;
  const std::string& tag = d->cfg->devices[static_cast<size_t>(d->cfg_index)].tag;
  mem[52] = 18;
  mem[53] = 3;
  for (int k = 0; k < 8; k++) {
    mem[54 + 2 * k] = 0;
    mem[55 + 2 * k] = k < static_cast<int>(tag.size()) ? static_cast<uint8_t>(tag[static_cast<size_t>(k)]) : ' ';
  }
  std::memcpy(data, mem + offset, len);
  return 0;
}
#endif

#ifndef SIMA_NO_GROUP
SIMA_EXPORT int32_t sima_extra_1(void* handle, int32_t v) {
  sim_log("extra_1 %d", v);
  sim_device* d = nullptr;
  return check_handle(handle, &d);
}

SIMA_EXPORT int32_t sima_extra_2(void* handle, int32_t v) {
  sim_log("extra_2 %d", v);
  sim_device* d = nullptr;
  return check_handle(handle, &d);
}

SIMA_EXPORT int32_t sima_extra_3(void* handle, int32_t v) {
  sim_log("extra_3 %d", v);
  sim_device* d = nullptr;
  return check_handle(handle, &d);
}
#endif

#if !defined(SIMA_NO_GROUP) && !defined(SIMA_NO_SWITCH)
SIMA_SETTER(set_switch, switch_on, "%d")
#endif
