// Simulated device library C: 16-bit I/Q receivers known by a 64-bit serial
// number, which stream by themselves once started, calling the caller's
// transfer callback with a transfer record for every filled buffer of
// interleaved samples from a thread of their own. The samples are the shared
// scene (scene.h) synthesised at the tuned frequency and the chosen rate.
// Outside the receivers, loaded by them like a real device library; its
// behaviour is set by a scene file and the environment (see README.md next to
// this file). The records and call shapes are those of devices/dev_c_abi.h.
//
// The library needs its four support libraries (linked, found beside it).
// Entries are never expected to be called at once: a call that starts while
// another is still inside the library is logged as an overlap.
//
// Build variants (same source):
//   SIMC_NO_REQUIRED   lacks the last entry (exit_library), so binding fails
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/dev_c_entries.h"  // the call shapes the receiver relies on
#include "simulators/scene.h"

// Gives each entry C linkage and default visibility, so it can be looked up by name when the
// library is loaded dynamically, even in a build that hides its other symbols.
#define SIMC_EXPORT extern "C" __attribute__((visibility("default")))

// These come from the four support libraries. The load constructor calls all four, so each must
// resolve as soon as the library is loaded.
extern "C" int32_t simc_usb_present(void);
extern "C" int32_t simc_thread_present(void);
extern "C" int32_t simc_fir_present(void);
extern "C" int32_t simc_log_present(void);

namespace {

using sim::sim_clock;

// Passed to read_sources and parse_sources to choose where this library's scene text and pacing
// come from.
const sim::scene_env scene_env = {"simulated device C", "SIMC_SCENE", "SIMC_SCENE_TEXT", "SIMC_PACING"};

// Most devices a scene may configure. default_scene also copies it into band.device_limit.
constexpr int device_limit = 32;
// Bounds the 'transfer' directive. The stream thread allocates 2 * transfer int16 values, so this
// ceiling also caps that buffer at 16,000,000 bytes.
constexpr int64_t transfer_max = 4000000;    // samples of one transfer, beyond any receiver's ring
// Longest list a 'rates' directive may give.
constexpr size_t rates_max = 1000;
// Amplitude handed to the synthesiser as 0 dB. No directive changes it, and the gain scale passed
// with it is always 1.0, so the set_gain entries never change the level.
constexpr double full_scale = 32767;

// ---------------------------------------------------------------- scene ----

struct device_cfg {
  // The 'serial' key refuses zero, so a configured serial is never 0.
  uint64_t serial = 0;
  // Reported by board_info. The 'board' key accepts 0 to 0xFFFF.
  uint32_t board = 0x43;
};

// Built from default_scene plus the directives whenever the scene text changes. After that it is
// shared read-only by the registry and by the device opened from it.
struct scene_cfg {
  sim::scene band;
  std::vector<device_cfg> devices;
  // Returned by lib_version. A 'lib_version' directive replaces all three parts.
  int32_t version[3] = {1, 0, 9};
  // Order matters: a newly opened device starts at the first rate, and sample_rates lists the
  // rates in this order.
  std::vector<uint32_t> rates = {10000000, 2500000, 3000000};
  int64_t transfer = 65536;   // samples per transfer
  // For example, 'bad_count 4 -1' makes transfers 4, 8, 12 and so on report a count of -1, while
  // buffer_bytes keeps the true size.
  int64_t bad_every = 0;      // every N-th transfer reports bad_value as its count (0: never)
  int32_t bad_value = -1;
  // Counted by registry::open_failures, which starts again from zero whenever the scene changes.
  int open_fail = 0;          // opens that fail; -1 = all
};

// Default serial for the device at a given index: consecutive values from a fixed base, so index 0
// and index 1 differ by one.
device_cfg numbered_device(size_t index) {
  device_cfg d;
  d.serial = 0x0000C0DE00000001ull + index;
  return d;
}

// Accepts 1 to 16 hex digits with no prefix, so the value cannot overflow 64 bits. For example,
// "1A" gives 26. Any other character fails and leaves out untouched.
bool parse_hex64(const std::string& s, uint64_t& out) {
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// Handles one scene line split into words. device_directive gets the first try and claims the
// device lines. Any key neither it nor this function knows returns unknown, leaving it to the
// caller.
sim::verdict apply_directive(scene_cfg& c, bool& devices_given, const std::vector<std::string>& w, std::string& err) {
  using sim::verdict;
  const std::string& k = w[0];
  int64_t n = 0;
  const verdict listed = sim::device_directive(
      w, c.devices, devices_given, device_limit, numbered_device,
      [](device_cfg& d, const std::string& key, const std::string& val) {
        int64_t v;
        if (key == "serial") return parse_hex64(val, d.serial) && d.serial != 0;
        // Any key other than serial and board, or a board outside 0 to 0xFFFF, counts as a bad
        // value.
        if (key != "board" || !sim::parse_int(val, v) || v < 0 || v > 0xFFFF) return false;
        d.board = static_cast<uint32_t>(v);
        return true;
      },
      err);
  if (listed != verdict::unknown) return listed;
  if (k == "lib_version") {
    int v[3];
    // Needs three dot-separated integers such as 2.1.0. Text after the third number is not
    // examined.
    if (w.size() < 2 || std::sscanf(w[1].c_str(), "%d.%d.%d", &v[0], &v[1], &v[2]) != 3) { err = "'lib_version' needs MAJOR.MINOR.REVISION"; return verdict::bad; }
    for (int i = 0; i < 3; i++) c.version[i] = v[i];
    return verdict::ok;
  }
  if (k == "rates") {
    std::vector<int32_t> list;
    // A list that passes replaces the defaults entirely, keeping the order given.
    if (w.size() < 2 || !sim::parse_int_list(w[1], list) || list.size() > rates_max) { err = "'rates' needs a list like 10000000,3000000"; return verdict::bad; }
    c.rates.clear();
    for (int32_t r : list) {
      // Zero or negative rates are refused; a rate is also the divisor of the pacing interval in
      // stream_main.
      if (r <= 0) { err = "rates are positive"; return verdict::bad; }
      c.rates.push_back(static_cast<uint32_t>(r));
    }
    return verdict::ok;
  }
  if (k == "transfer") {
    if (!sim::arg_int(w, 1, 1, transfer_max, n, err)) return verdict::bad;
    c.transfer = n;
    return verdict::ok;
  }
  if (k == "bad_count") {
    int64_t v;
    // Takes two arguments: the period N, at least 1, and the count to report, which may be any
    // 32-bit value including negatives.
    if (!sim::arg_int(w, 1, 1, 1000000000, n, err) || !sim::arg_int(w, 2, INT32_MIN, INT32_MAX, v, err)) return verdict::bad;
    c.bad_every = n;
    c.bad_value = static_cast<int32_t>(v);
    return verdict::ok;
  }
  if (k == "open_fail") {
    // With no number given, every open fails.
    if (w.size() < 2) { c.open_fail = -1; return verdict::ok; }
    if (!sim::arg_int(w, 1, 1, 1000000, n, err)) return verdict::bad;
    c.open_fail = static_cast<int>(n);
    return verdict::ok;
  }
  return verdict::unknown;
}

// The scene before any directive: one numbered device and a tuning range of 1 kHz to 2 GHz.
std::shared_ptr<scene_cfg> default_scene() {
  auto c = std::make_shared<scene_cfg>();
  c->band.freq_min = 1000;
  c->band.freq_max = 2000000000;
  c->band.device_limit = device_limit;
  c->devices.push_back(numbered_device(0));
  return c;
}

// --------------------------------------------------------------- device ----

struct sim_device {
  // Index into cfg->devices, and also the slot this device uses in the fault history.
  int cfg_index = 0;
  // Keeps the scene this device was opened from alive for as long as the device exists.
  std::shared_ptr<const scene_cfg> cfg;
  std::mutex lock;            // settings in force, read by the stream thread
  // Used until set_frequency succeeds.
  double rf_hz = 100000000;
  // open_device sets it to the first listed rate; set_sample_rate changes it.
  uint32_t rate = 0;
  int32_t sample_type = 0;
  // It stays true after the stream thread has ended by itself (through a removal, a stall or a
  // non-zero callback), until stop or close joins the thread.
  bool streaming = false;     // entry lock
  devc_transfer_fn callback = nullptr;
  void* context = nullptr;
  std::thread stream;
  // Written by the stream thread and read by entries without the device lock.
  std::atomic<bool> removed{false};
  std::atomic<int64_t> transfers{0};  // since open, over every stream
  sim::stream_stop stopper;
  sim::synth syn;
};

struct registry {
  std::mutex lock;            // every entry, for its whole call
  std::atomic<int> inside{0}; // entries running now, for the overlap check
  std::string cfg_text;
  std::shared_ptr<const scene_cfg> cfg;
  // Tunes refused so far, measured against band.tune_fail. It is reset when the scene changes.
  int tune_failures = 0;
  int open_failures = 0;
  sim_device* open = nullptr; // one device at a time
  sim::fault_history history;  // the stream thread marks a removal here
};

// Allocated once and never deleted, so no destructor runs at exit under a stream thread that is
// still going.
registry& reg() {
  static registry* r = new registry;
  return *r;
}

// The format attribute lets the compiler check each call's arguments against its format string.
__attribute__((format(printf, 1, 2))) void sim_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  sim::vlog_line("SIMC_LOG", fmt, ap);
  va_end(ap);
}

// One entry call: counts itself in, logs an overlap with another call, and
// holds the registry lock.
struct entry_call {
  registry& r;
  std::unique_lock<std::mutex> hold;
  // Counts itself in before taking the lock. A second call that is about to block on the lock is
  // therefore still seen and logged as an overlap.
  explicit entry_call(const char* name) : r(reg()) {
    if (r.inside.fetch_add(1) != 0) sim_log("overlap %s", name);
    hold = std::unique_lock<std::mutex>(r.lock);
  }
  // Unlocks before counting out. Locals are destroyed after the return value is built, so the
  // whole body of an entry lies inside the count.
  ~entry_call() {
    hold.unlock();
    r.inside.fetch_sub(1);
  }
};

// (Re)reads the scene while no device is open. A changed scene forgets the
// fault history; an unchanged one keeps it, so that a removed device stays
// away across the receiver's unload and reload of the library.
void refresh_scene_locked(registry& r) {
  // While a device is open the scene is left alone, so the device and the registry keep the same
  // scene.
  if (r.open && r.cfg) return;
  std::string text = sim::read_sources(scene_env);
  // Same text as before: the parsed scene, the failure counters and the removal history all stay.
  if (r.cfg && text == r.cfg_text) return;
  std::shared_ptr<scene_cfg> c = default_scene();
  bool devices_given = false;
  sim::parse_sources(scene_env, text, c->band, [&](const std::vector<std::string>& w, std::string& err) {
    return apply_directive(*c, devices_given, w, err);
  });
  r.cfg = c;
  r.cfg_text = text;
  r.tune_failures = 0;
  r.open_failures = 0;
  r.history.reset(c->devices.size());
}

// Asks the fault history whether device i is attached now. r.cfg must already be set.
bool present_locked(registry& r, size_t i) { return r.history.present(i, r.cfg->band); }

// Only the handle of the one open device is accepted; null or any other pointer gives nullptr.
sim_device* device_of(registry& r, void* handle) { return handle && handle == r.open ? r.open : nullptr; }

bool removal_due(sim_device* d, sim_clock::time_point start) {
  return reg().history.removal_due(static_cast<size_t>(d->cfg_index), d->cfg->band, d->transfers, start);
}

// Recorded both in the registry's history, which outlives the device, and on the device itself,
// which the entries check before answering devc_gone.
void mark_removed(sim_device* d) {
  reg().history.mark_removed(static_cast<size_t>(d->cfg_index));
  d->removed = true;
}

// The stream thread: one transfer after another, paced by absolute
// deadlines in real time, or back to back. A removal ends the stream
// without a word to the caller: transfers just stop coming.
void stream_main(sim_device* d) {
  const scene_cfg& c = *d->cfg;
  const size_t n = static_cast<size_t>(c.transfer);
  std::vector<int16_t> buf(2 * n);
  uint64_t number = 0;
  // Negative starting values force configure on the first pass, since neither the frequency nor
  // the rate is ever negative.
  double syn_rf = -1, syn_rate = -1;
  const auto start = sim_clock::now();
  auto deadline = start;
  int64_t this_stream = 0;
  while (!d->stopper.stop) {
    if (removal_due(d, start)) {
      mark_removed(d);
      sim_log("removed");
      break;
    }
    // A hung device: nothing more arrives, and only stop or close ends the thread.
    if (c.band.stall_after >= 0 && this_stream >= c.band.stall_after) {
      sim_log("stalled");
      d->stopper.wait();
      break;
    }
    double rf, rate;
    {
      std::lock_guard<std::mutex> g(d->lock);
      rf = d->rf_hz;
      rate = d->rate;
    }
    if (rf != syn_rf || rate != syn_rate) {
      d->syn.configure(c.band, rf, rate, 1.0, full_scale);
      syn_rf = rf;
      syn_rate = rate;
    }
    // Counts from 1. With bad_every 3, transfers 3, 6, 9 and so on are the bad ones.
    number++;
    const bool bad = c.bad_every > 0 && number % static_cast<uint64_t>(c.bad_every) == 0;
    // A transfer whose count is wrong carries no samples of the stream.
    if (!bad) d->syn.fill_s16(c.band, buf.data(), buf.data() + 1, 2, n);
    if (c.band.realtime) {
      // One transfer lasts n / rate seconds. For example, 65536 samples at 10,000,000 per second
      // give a deadline step of 6,553,600 ns.
      deadline = sim::next_deadline(deadline, std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(n) * 1e9 / rate)));
      // wait_until returns true once a stop is requested, so a stopped stream delivers nothing
      // more.
      if (d->stopper.wait_until(deadline)) break;
    }
    devc_transfer t{};
    t.device = d;
    t.samples = buf.data();
    t.sample_count = bad ? c.bad_value : static_cast<int32_t>(n);
    t.buffer_bytes = static_cast<int32_t>(4 * n);
    t.context = d->context;
    t.library_context = d;
    // A non-zero return from the caller ends the stream. streaming stays true until stop or close.
    if (d->callback(&t) != 0) break;
    this_stream++;
    d->transfers++;
  }
}

// Runs with the registry lock held. The stream thread takes no registry lock itself, so the join
// can finish, but the thread must not enter an entry while this join runs.
void stop_stream(sim_device* d) {
  d->stopper.request();
  if (d->stream.joinable()) d->stream.join();
  d->streaming = false;
}

// Busy is checked before the failure fault, so calls refused as busy do not count toward
// open_fail. With open_fail 2, the first two real opens are refused and the third succeeds.
int32_t open_device(registry& r, size_t i, void** handle) {
  if (r.open) return devc_busy;
  const int fail = r.cfg->open_fail;
  if (fail < 0 || r.open_failures < fail) {
    r.open_failures++;
    return devc_refused;
  }
  auto* d = new sim_device;
  d->cfg_index = static_cast<int>(i);
  d->cfg = r.cfg;
  d->rate = r.cfg->rates.empty() ? 10000000 : r.cfg->rates.front();
  r.open = d;
  *handle = d;
  return devc_ok;
}

// The support libraries are really needed: the link keeps them loaded.
__attribute__((constructor)) void simc_loaded() {
  // Logs the load only when the four presence calls together return 4.
  if (simc_usb_present() + simc_thread_present() + simc_fir_present() + simc_log_present() == 4) sim_log("load");
}

// Shape of every entry the receiver binds but never calls.
int32_t unused_entry(const char* name, void* handle) {
  entry_call call(name);
  sim_log("%s", name);
  return device_of(call.r, handle) ? devc_ok : devc_invalid;
}

}  // namespace

// --------------------------------------------------------------- entries ----

SIMC_EXPORT int32_t simc_list_devices(uint64_t* serials, int32_t max) {
  // Returns the number of present devices even when it exceeds max, and writes at most max
  // serials. Passing a null serials pointer only counts them.
  entry_call call("list_devices");
  registry& r = call.r;
  refresh_scene_locked(r);
  int32_t n = 0;
  for (size_t i = 0; i < r.cfg->devices.size(); i++) {
    if (!present_locked(r, i)) continue;
    if (serials && n < max) serials[n] = r.cfg->devices[i].serial;
    n++;
  }
  sim_log("list_devices %d", n);
  return n;
}

SIMC_EXPORT int32_t simc_lib_version(int32_t* version3) {
  entry_call call("lib_version");
  sim_log("lib_version");
  if (!version3) return devc_invalid;
  refresh_scene_locked(call.r);
  for (int i = 0; i < 3; i++) version3[i] = call.r.cfg->version[i];
  return devc_ok;
}

SIMC_EXPORT int32_t simc_open_serial(void** handle, uint32_t serial_low, uint32_t serial_high) {
  entry_call call("open_serial");
  registry& r = call.r;
  // For example, high 0x1 and low 0x2 give 0x0000000100000002.
  const uint64_t serial = uint64_t{serial_high} << 32 | serial_low;
  auto result = [&](int32_t rc) {
    sim_log("open_serial %016llX rc=%d", static_cast<unsigned long long>(serial), rc);
    return rc;
  };
  if (!handle) return result(devc_invalid);
  *handle = nullptr;
  refresh_scene_locked(r);
  for (size_t i = 0; i < r.cfg->devices.size(); i++)
    if (r.cfg->devices[i].serial == serial && present_locked(r, i)) return result(open_device(r, i, handle));
  return result(devc_not_found);
}

SIMC_EXPORT int32_t simc_open_first(void** handle) {
  entry_call call("open_first");
  registry& r = call.r;
  auto result = [&](int32_t rc) {
    sim_log("open_first rc=%d", rc);
    return rc;
  };
  if (!handle) return result(devc_invalid);
  *handle = nullptr;
  refresh_scene_locked(r);
  for (size_t i = 0; i < r.cfg->devices.size(); i++)
    if (present_locked(r, i)) return result(open_device(r, i, handle));
  return result(devc_not_found);
}

// Closing ends a stream still running first.
SIMC_EXPORT int32_t simc_close(void* handle) {
  entry_call call("close");
  sim_log("close");
  sim_device* d = device_of(call.r, handle);
  if (!d) return devc_invalid;
  // The thread is joined before the delete, so it never touches freed memory.
  if (d->streaming) stop_stream(d);
  call.r.open = nullptr;
  delete d;
  return devc_ok;
}

SIMC_EXPORT int32_t simc_sample_rates(void* handle, uint32_t* buffer, uint32_t count) {
  entry_call call("sample_rates");
  sim_device* d = device_of(call.r, handle);
  const std::vector<uint32_t>& rates = call.r.cfg ? call.r.cfg->rates : std::vector<uint32_t>{};
  sim_log(count == 0 ? "sample_rates 0 listed=%zu" : "sample_rates %zu", count == 0 ? rates.size() : size_t{count});
  if (!d || !buffer) return devc_invalid;
  if (d->removed) return devc_gone;
  // With count 0, the number of rates is written to buffer[0]. A caller can ask for the size first
  // and then fetch the list.
  if (count == 0) {
    buffer[0] = static_cast<uint32_t>(rates.size());
    return devc_ok;
  }
  // Asking for more rates than exist is invalid; asking for fewer returns the first count of them.
  if (count > rates.size()) return devc_invalid;
  for (uint32_t k = 0; k < count; k++) buffer[k] = rates[k];
  return devc_ok;
}

SIMC_EXPORT int32_t simc_set_sample_rate(void* handle, uint32_t rate) {
  entry_call call("set_sample_rate");
  sim_device* d = device_of(call.r, handle);
  int32_t rc = devc_invalid;
  if (d && d->removed) rc = devc_gone;
  else if (d) {
    rc = devc_refused;
    // Only an exact match with a listed rate is taken. Otherwise the call is refused and the rate
    // stays. A running stream picks up the new rate at its next transfer.
    for (uint32_t r : d->cfg->rates)
      if (r == rate) rc = devc_ok;
    if (rc == devc_ok) {
      std::lock_guard<std::mutex> g(d->lock);
      d->rate = rate;
    }
  }
  sim_log("set_sample_rate %u rc=%d", rate, rc);
  return rc;
}

SIMC_EXPORT int32_t simc_start(void* handle, devc_transfer_fn callback, void* context) {
  entry_call call("start");
  sim_device* d = device_of(call.r, handle);
  auto result = [&](int32_t rc) {
    sim_log("start rate=%u rc=%d", d ? d->rate : 0, rc);
    return rc;
  };
  if (!d || !callback) return result(devc_invalid);
  if (d->removed) return result(devc_gone);
  if (d->streaming) return result(devc_busy);
  // start accepts only devc_sample_int16 as the sample type, which set_sample_type sets.
  if (d->sample_type != devc_sample_int16) return result(devc_invalid);
  d->callback = callback;
  d->context = context;
  // Cleared before the thread starts, so a previous stop request cannot end the new stream at
  // once.
  d->stopper.stop = false;
  d->streaming = true;
  d->stream = std::thread(stream_main, d);
  return result(devc_ok);
}

SIMC_EXPORT int32_t simc_stop(void* handle) {
  entry_call call("stop");
  sim_log("stop");
  sim_device* d = device_of(call.r, handle);
  if (!d) return devc_invalid;
  // Also reached after stop or close has already joined the stream.
  if (!d->streaming) return devc_not_streaming;
  stop_stream(d);
  return devc_ok;
}

SIMC_EXPORT int32_t simc_is_streaming(void* handle) { return unused_entry("is_streaming", handle); }
SIMC_EXPORT int32_t simc_set_packing(void* handle, int32_t) { return unused_entry("set_packing", handle); }
SIMC_EXPORT int32_t simc_set_bias(void* handle, int32_t) { return unused_entry("set_bias", handle); }
SIMC_EXPORT int32_t simc_read_temperature(void* handle, float*) { return unused_entry("read_temperature", handle); }
SIMC_EXPORT int32_t simc_read_register(void* handle, uint32_t, uint32_t*) { return unused_entry("read_register", handle); }

SIMC_EXPORT int32_t simc_set_output_pin(void* handle, int32_t port, int32_t pin, int32_t value) {
  entry_call call("set_output_pin");
  sim_log("set_output_pin %d %d %d", port, pin, value);
  sim_device* d = device_of(call.r, handle);
  if (!d) return devc_invalid;
  if (d->removed) return devc_gone;
  // Accepts only devc_pin_port, pins 0 to 31 and values 0 or 1. Nothing is stored.
  return port == devc_pin_port && pin >= 0 && pin < 32 && (value == 0 || value == 1) ? devc_ok : devc_invalid;
}

SIMC_EXPORT int32_t simc_write_register(void* handle, uint32_t, uint32_t) { return unused_entry("write_register", handle); }
SIMC_EXPORT int32_t simc_get_output_pin(void* handle, int32_t, int32_t, int32_t*) { return unused_entry("get_output_pin", handle); }
SIMC_EXPORT int32_t simc_set_lna_loop(void* handle, int32_t) { return unused_entry("set_lna_loop", handle); }
SIMC_EXPORT int32_t simc_set_mixer_loop(void* handle, int32_t) { return unused_entry("set_mixer_loop", handle); }
SIMC_EXPORT int32_t simc_set_lo_offset(void* handle, int32_t) { return unused_entry("set_lo_offset", handle); }
// The same text for every code.
SIMC_EXPORT const char* simc_error_name(int32_t) { return "error"; }
// Another name for list_devices, with the same overlap logging and counting.
SIMC_EXPORT int32_t simc_serial_list(uint64_t* serials, int32_t max) { return simc_list_devices(serials, max); }

SIMC_EXPORT int32_t simc_board_info(void* handle, devc_board_info* info) {
  entry_call call("board_info");
  sim_log("board_info");
  sim_device* d = device_of(call.r, handle);
  if (!d || !info) return devc_invalid;
  if (d->removed) return devc_gone;
  // Looked up through cfg_index in the scene the device was opened from.
  const device_cfg& dc = d->cfg->devices[static_cast<size_t>(d->cfg_index)];
  std::memset(info, 0, sizeof *info);
  info->board_id = dc.board;
  info->firmware = 0x0102;
  info->serial_high = static_cast<uint32_t>(dc.serial >> 32);
  info->serial_low = static_cast<uint32_t>(dc.serial);
  return devc_ok;
}

SIMC_EXPORT int32_t simc_set_sample_type(void* handle, int32_t format) {
  entry_call call("set_sample_type");
  sim_device* d = device_of(call.r, handle);
  // The format cannot change while streaming. Any format from 0 to 3 is accepted here, but start
  // still requires int16.
  int32_t rc = !d ? devc_invalid : d->removed ? devc_gone : d->streaming ? devc_busy : format >= 0 && format <= 3 ? devc_ok : devc_invalid;
  if (rc == devc_ok) d->sample_type = format;
  sim_log("set_sample_type %d rc=%d", format, rc);
  return rc;
}

SIMC_EXPORT int32_t simc_set_frequency(void* handle, uint64_t hz) {
  entry_call call("set_frequency");
  registry& r = call.r;
  sim_device* d = device_of(r, handle);
  int32_t rc = devc_ok;
  if (!d) rc = devc_invalid;
  else if (d->removed) rc = devc_gone;
  else if (hz < d->cfg->band.freq_min || hz > d->cfg->band.freq_max) rc = devc_invalid;
  else if (r.tune_failures < d->cfg->band.tune_fail) {
    r.tune_failures++;
    rc = devc_refused;
  } else {
    std::lock_guard<std::mutex> g(d->lock);
    // The stream thread reconfigures the synthesiser at its next transfer.
    d->rf_hz = static_cast<double>(hz);
  }
  sim_log("set_frequency %llu rc=%d", static_cast<unsigned long long>(hz), rc);
  return rc;
}

namespace {
// Checks the handle and range only. The value is not stored and never changes the synthesised
// level.
int32_t set_gain(int stage, void* handle, uint32_t value) {
  char name[16];
  std::snprintf(name, sizeof name, "set_gain_%d", stage);
  entry_call call(name);
  sim_log("%s %u", name, value);
  sim_device* d = device_of(call.r, handle);
  if (!d) return devc_invalid;
  if (d->removed) return devc_gone;
  return value <= static_cast<uint32_t>(devc_gain_max) ? devc_ok : devc_invalid;
}
}  // namespace

SIMC_EXPORT int32_t simc_set_gain_1(void* handle, uint32_t value) { return set_gain(1, handle, value); }
SIMC_EXPORT int32_t simc_set_gain_2(void* handle, uint32_t value) { return set_gain(2, handle, value); }
SIMC_EXPORT int32_t simc_set_gain_3(void* handle, uint32_t value) { return set_gain(3, handle, value); }

SIMC_EXPORT int32_t simc_set_bandwidth(void* handle, uint32_t) { return unused_entry("set_bandwidth", handle); }
SIMC_EXPORT int32_t simc_get_bandwidths(void* handle, uint32_t*, uint32_t) { return unused_entry("get_bandwidths", handle); }
SIMC_EXPORT int32_t simc_reset(void* handle) { return unused_entry("reset", handle); }
SIMC_EXPORT int32_t simc_firmware_version(void* handle, uint32_t*) { return unused_entry("firmware_version", handle); }
SIMC_EXPORT int32_t simc_set_decimation(void* handle, uint32_t) { return unused_entry("set_decimation", handle); }
SIMC_EXPORT int32_t simc_set_clock_source(void* handle, int32_t) { return unused_entry("set_clock_source", handle); }
#ifndef SIMC_NO_REQUIRED
// Passes no handle, so device_of never matches and this entry always returns devc_invalid.
SIMC_EXPORT int32_t simc_exit_library(void) { return unused_entry("exit_library", nullptr); }
#endif
