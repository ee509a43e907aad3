// Device front-end of recv_b. The only code that calls device library B.
//
// The library is loaded by file name and bound by entry-point name in table
// order. One ticket lock (the module lock, not re-entrant) is held around
// every library call; the procedures that need another one's work under the
// lock call its unlocked form. The library's own thread calls three
// callbacks of this module, which count themselves in flight and hand the
// packets and events on to the receiver's callbacks; the library is never
// unloaded while one of them runs.
#include "devices/dev_b.h"

#include <atomic>

#include "devices/dev_library.h"
#include "devices/dev_b_names.h"
#include "runtime/runtime.h"

namespace {

constexpr int32_t entry_count = 13;
constexpr int32_t sample_rate = 3000000;           // samples/s, the only rate of the family
constexpr int32_t hw_v1 = 1, hw_v2 = 2, hw_v255 = 255;
constexpr int32_t v1_low_band_hz = 60000000;       // below it version 1 needs LNA step 3 or more
constexpr int32_t high_band_hz = 420000000;        // from it version 2 (and open on others) needs step 3
constexpr int32_t high_band_lna_step = 3;

struct entries {
  devb_open_api_fn open_api;
  devb_close_api_fn close_api;
  devb_post_select_fn post_select;
  devb_api_version_fn api_version;
  devb_lock_api_fn lock_api;
  devb_unlock_api_fn unlock_api;
  devb_get_devices_fn get_devices;
  devb_select_device_fn select_device;
  devb_release_device_fn release_device;
  devb_get_params_fn get_params;
  devb_update_fn update;
  devb_init_fn init;
  devb_uninit_fn uninit;
};
static_assert(sizeof(entries) == entry_count * sizeof(void*), "one slot per entry");
// Events reach the receiver with the library's numbers.
static_assert(dev_event_removed == devb_event_removed);

const txt_stored entry_names[entry_count] = {
    DEV_B_ENTRY_1, DEV_B_ENTRY_2, DEV_B_ENTRY_3,  DEV_B_ENTRY_4,  DEV_B_ENTRY_5,  DEV_B_ENTRY_6, DEV_B_ENTRY_7,
    DEV_B_ENTRY_8, DEV_B_ENTRY_9, DEV_B_ENTRY_10, DEV_B_ENTRY_11, DEV_B_ENTRY_12, DEV_B_ENTRY_13,
};

struct binding {
  sys_library library;
  int32_t loaded;
  int32_t ref_count;            // never below 0
  int32_t missing_required;
  union {
    entries fn;
    void* slot[entry_count];
  } entries;
  ticket_lock lock;             // module lock
};
binding bind;

// Module state; every field but the callbacks' is used under the module lock.
struct module_state {
  devb_descriptor listed[devb_max_devices];   // bdev_count's list
  uint32_t listed_count;
  devb_descriptor open_list[devb_max_devices]; // bdev_open's own list; the selection points into it
  uint32_t open_count;
  devb_descriptor* selected;                  // null: no device
  char kept_serial[sizeof(devb_descriptor::serial)];
  int32_t streaming;                          // libb_init returned 0
  int32_t last_rc;
  devb_params* params;
  int32_t frequency;                          // Hz
  int32_t lna_step;
  int32_t gain_value;
  int32_t antenna;                            // 0 = A, 1 = B
  int32_t bias;
  int32_t notch;
  devb_callbacks own;                         // what the library calls
  // the receiver's callbacks, read by the library's thread
  std::atomic<dev_sample_sink16> stream;
  std::atomic<dev_sample_sink16> stream_b;
  std::atomic<dev_event_sink> event;
  std::atomic<void*> context;
  std::atomic<int32_t> in_flight;             // library threads inside a callback
};
module_state mod;

// Each callback counts itself in flight around the receiver's callback, so
// that unloading can wait until no library thread runs the library's code
// on its way back.
void own_stream(int16_t* i, int16_t* q, devb_stream_info*, uint32_t count, uint32_t, void*) {
  mod.in_flight.fetch_add(1, std::memory_order_acq_rel);
  if (dev_sample_sink16 f = mod.stream.load(std::memory_order_acquire)) f(i, q, count, mod.context.load());
  mod.in_flight.fetch_sub(1, std::memory_order_acq_rel);
}
void own_stream_b(int16_t* i, int16_t* q, devb_stream_info*, uint32_t count, uint32_t, void*) {
  mod.in_flight.fetch_add(1, std::memory_order_acq_rel);
  if (dev_sample_sink16 f = mod.stream_b.load(std::memory_order_acquire)) f(i, q, count, mod.context.load());
  mod.in_flight.fetch_sub(1, std::memory_order_acq_rel);
}
void own_event(int32_t event, int32_t, devb_event_info*, void*) {
  mod.in_flight.fetch_add(1, std::memory_order_acq_rel);
  if (dev_event_sink f = mod.event.load(std::memory_order_acquire)) f(event, mod.context.load());
  mod.in_flight.fetch_sub(1, std::memory_order_acq_rel);
}

int32_t hw_of(const devb_descriptor* d) { return d ? d->hw_version : 0; }

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

bool live() { return mod.selected != nullptr && mod.streaming != 0; }

int32_t update_locked(uint32_t flags) {
  mod.last_rc = bind.entries.fn.update(mod.selected->handle, mod.selected->tuner, flags, 0);
  return mod.last_rc;
}

// LNA step under the module lock. The step is clamped to the range of the
// selected device's hardware (0..3 on version 1, 0..8 otherwise); a refusal
// restores the step and the field.
int32_t set_lna_locked(int32_t step, int32_t* result) {
  const int32_t max = bdev_lna_max(hw_of(mod.selected));
  const int32_t old = mod.lna_step;
  mod.lna_step = clamp(step, 0, max);
  int32_t rc = 0;
  if (live()) {
    mod.params->rx->lna_state = static_cast<uint8_t>(max - mod.lna_step);
    rc = update_locked(devb_update_gain);
    if (rc != 0) {
      mod.lna_step = old;
      mod.params->rx->lna_state = static_cast<uint8_t>(max - clamp(old, 0, max));
    }
  }
  if (result) *result = mod.lna_step;
  return rc;
}

// The device library and its entry table, with the callbacks in flight.
const dev_library_table library_table = {entry_names, bind.entries.slot, entry_count, &mod.in_flight,
                                         bdev_unload_wait_ms};

// Drops the library mapping; the lock is the caller's. A library thread
// still inside one of our callbacks returns into the library's code: wait
// for it (about a second at most). One that will not leave keeps the
// library mapped rather than run released code.
void release_library() { dev_library_release(library_table, &bind.library); }

// Copies the serial of a listed descriptor into room of our own, always
// terminated whatever the library wrote.
void terminate_serials(devb_descriptor* list, uint32_t count) {
  for (uint32_t k = 0; k < count; k++) list[k].serial[sizeof list[k].serial - 1] = 0;
}

}  // namespace

txt_stored bdev_library_name() { return DEV_B_LIBRARY; }

int32_t bdev_lna_max(int32_t hw_version) { return hw_version == hw_v1 ? 3 : 8; }

int32_t bdev_callbacks_in_flight() { return mod.in_flight.load(); }

int32_t bdev_load() {
  thr_lock(&bind.lock);
  if (bind.loaded) {
    bind.ref_count++;
    thr_unlock(&bind.lock);
    return 0;
  }
  const int32_t rc = dev_library_load(DEV_B_LIBRARY, library_table, &bind.library);
  bind.missing_required = rc == dev_library_entry_missing;
  if (rc != 0) {
    bind.ref_count = 0;
    bind.loaded = 0;
    thr_unlock(&bind.lock);
    return rc == dev_library_not_loaded ? bdev_load_no_library : bdev_load_missing_entry;
  }
  bind.ref_count++;
  bind.loaded = 1;
  bind.entries.fn.open_api();
  thr_unlock(&bind.lock);
  return 0;
}

void bdev_unload() {
  thr_lock(&bind.lock);
  bind.ref_count--;
  if (bind.ref_count <= 0 && bind.loaded) {
    release_library();
    bind.loaded = 0;
    // A selection does not outlive the library that made it.
    mod.selected = nullptr;
    mod.streaming = 0;
    mod.params = nullptr;
  }
  if (bind.ref_count < 0) bind.ref_count = 0;
  thr_unlock(&bind.lock);
}

int32_t bdev_api_version(float* version) {
  *version = 0.0f;
  if (!bind.loaded) return -1;
  thr_lock(&bind.lock);
  const int32_t rc = bind.entries.fn.api_version(version);
  thr_unlock(&bind.lock);
  return rc;
}

int32_t bdev_count() {
  if (!bind.loaded) return 0;
  thr_lock(&bind.lock);
  bind.entries.fn.lock_api();
  mod.listed_count = 0;
  const int32_t rc = bind.entries.fn.get_devices(mod.listed, &mod.listed_count, devb_max_devices);
  bind.entries.fn.unlock_api();
  // A library that reports more than the list holds is taken at its first 16.
  if (mod.listed_count > devb_max_devices) mod.listed_count = devb_max_devices;
  if (rc != 0) mod.listed_count = 0;
  terminate_serials(mod.listed, mod.listed_count);
  const int32_t n = static_cast<int32_t>(mod.listed_count);
  thr_unlock(&bind.lock);
  return n;
}

void bdev_device_info(int32_t index, const char** serial, int32_t* hw_version, int32_t* tuner, int32_t* mode) {
  const devb_descriptor& d = mod.listed[clamp(index, 0, devb_max_devices - 1)];
  *serial = d.serial;
  *hw_version = d.hw_version;
  *tuner = d.tuner;
  *mode = d.mode;
}

void bdev_selected_info(const char** serial, int32_t* hw_version, int32_t* tuner, int32_t* mode) {
  static const devb_descriptor none = {};
  const devb_descriptor* d = mod.selected ? mod.selected : &none;
  *serial = d->serial;
  *hw_version = d->hw_version;
  *tuner = d->tuner;
  *mode = d->mode;
}

const char* bdev_selected_serial() { return mod.kept_serial; }

int32_t bdev_open(const char* serial, dev_sample_sink16 stream, dev_sample_sink16 stream_b, dev_event_sink event,
                  void* context) {
  thr_lock(&bind.lock);
  if (!bind.loaded || mod.selected) {
    thr_unlock(&bind.lock);
    return 1;
  }
  entries& fn = bind.entries.fn;
  fn.lock_api();
  mod.open_count = 0;
  int32_t rc = fn.get_devices(mod.open_list, &mod.open_count, devb_max_devices);
  fn.unlock_api();
  if (rc != 0) mod.open_count = 0;
  if (mod.open_count > devb_max_devices) mod.open_count = devb_max_devices;
  terminate_serials(mod.open_list, mod.open_count);

  // The later of two devices with the same serial wins: search from the end.
  devb_descriptor* chosen = nullptr;
  if (mod.open_count > 0 && (!serial || serial[0] == 0)) chosen = &mod.open_list[0];
  for (int32_t k = static_cast<int32_t>(mod.open_count) - 1; !chosen && k >= 0; k--)
    if (text_compare(mod.open_list[k].serial, serial) == 0) chosen = &mod.open_list[k];
  if (!chosen) {
    thr_unlock(&bind.lock);
    return 1;
  }

  // Each step's result is checked: a device that cannot be selected, set up
  // or described is released again and not used.
  rc = fn.select_device(chosen);
  if (rc != 0) {
    mod.last_rc = rc;
    thr_unlock(&bind.lock);
    return rc;
  }
  mod.params = nullptr;
  rc = fn.post_select(chosen->handle, 0);
  if (rc == 0) rc = fn.get_params(chosen->handle, &mod.params);
  if (rc == 0 && (!mod.params || !mod.params->device || !mod.params->rx)) rc = 1;
  if (rc != 0) {
    fn.release_device(chosen);
    mod.params = nullptr;
    mod.last_rc = rc;
    thr_unlock(&bind.lock);
    return rc;
  }
  mod.selected = chosen;
  text_copy_n(mod.kept_serial, chosen->serial, static_cast<int32_t>(sizeof mod.kept_serial) - 1);

  devb_rx_params& rx = *mod.params->rx;
  mod.params->device->sample_rate = sample_rate;
  rx.bandwidth_code = devb_bandwidth_1536;
  rx.if_code = 0;
  rx.dc_correction = 0;
  rx.iq_correction = 0;
  rx.sync_mode = 0;
  rx.gain_loop = 0;
  rx.rf_hz = mod.frequency;
  rx.gain_reduction = bdev_gain_max - mod.gain_value;
  const int32_t hw = chosen->hw_version;
  if (hw == hw_v1) {
    mod.lna_step = 2;
  } else if (hw == hw_v255) {
    mod.lna_step = 3;
    rx.bias_v255 = static_cast<uint8_t>(mod.bias);
  } else {
    if (mod.frequency >= high_band_hz && mod.lna_step < high_band_lna_step) mod.lna_step = high_band_lna_step;
    mod.lna_step = clamp(mod.lna_step, 0, bdev_lna_max(hw));
    rx.antenna_code = mod.antenna + devb_antenna_a;
    rx.bias = static_cast<uint8_t>(mod.bias);
    rx.notch = static_cast<uint8_t>(mod.notch);
  }
  rx.lna_state = static_cast<uint8_t>(bdev_lna_max(hw) - mod.lna_step);

  mod.stream.store(stream, std::memory_order_release);
  mod.stream_b.store(stream_b, std::memory_order_release);
  mod.event.store(event, std::memory_order_release);
  mod.context.store(context);
  mod.own = {own_stream, own_stream_b, own_event};
  rc = fn.init(chosen->handle, &mod.own, nullptr);
  mod.streaming = rc == 0;
  mod.last_rc = rc;
  thr_unlock(&bind.lock);
  return rc;
}

void bdev_close() {
  thr_lock(&bind.lock);
  if (bind.loaded && mod.selected) {
    mod.streaming = 0;
    bind.entries.fn.uninit(mod.selected->handle);
    bind.entries.fn.release_device(mod.selected);
    mod.selected = nullptr;
    mod.params = nullptr;
  }
  if (bind.loaded) bind.entries.fn.close_api();
  thr_unlock(&bind.lock);
}

int32_t bdev_set_frequency(int32_t, int32_t hz) {
  thr_lock(&bind.lock);
  mod.frequency = hz;
  if (!bind.loaded) {
    thr_unlock(&bind.lock);
    return 1;
  }
  // Low bands on version 1 and high bands on version 2 need at least LNA
  // step 3. The rule reads the selected device's version, so it runs here,
  // under the lock, and only once a device is selected.
  const int32_t hw = hw_of(mod.selected);
  if (mod.selected && mod.lna_step < high_band_lna_step &&
      ((hw == hw_v1 && hz < v1_low_band_hz) || (hw == hw_v2 && hz >= high_band_hz)))
    set_lna_locked(high_band_lna_step, nullptr);
  int32_t rc = 0;
  if (live()) {
    mod.params->rx->rf_hz = hz;
    rc = update_locked(devb_update_frequency);
  }
  thr_unlock(&bind.lock);
  return rc;
}

int32_t bdev_lna_step(int32_t) {
  thr_lock(&bind.lock);
  const int32_t s = mod.lna_step;
  thr_unlock(&bind.lock);
  return s;
}

int32_t bdev_set_lna_step(int32_t, int32_t step, int32_t* result) {
  thr_lock(&bind.lock);
  if (!bind.loaded) {
    mod.lna_step = clamp(step, 0, bdev_lna_max(0));
    if (result) *result = mod.lna_step;
    thr_unlock(&bind.lock);
    return 1;
  }
  const int32_t rc = set_lna_locked(step, result);
  thr_unlock(&bind.lock);
  return rc;
}

int32_t bdev_set_gain(int32_t, int32_t value, int32_t* result) {
  thr_lock(&bind.lock);
  const int32_t old = mod.gain_value;
  mod.gain_value = clamp(value, 0, bdev_gain_max);
  int32_t rc = bind.loaded ? 0 : 1;
  if (bind.loaded && live()) {
    mod.params->rx->gain_reduction = bdev_gain_max - mod.gain_value;
    rc = update_locked(devb_update_gain);
    if (rc != 0) {
      mod.gain_value = old;
      mod.params->rx->gain_reduction = bdev_gain_max - old;
    }
  }
  if (result) *result = mod.gain_value;
  thr_unlock(&bind.lock);
  return rc;
}

// Antenna and the notch exist on the ordinary hardware versions only (not 1
// or 255); the bias switch sits at its own offset on version 255. Each
// setter stores its value and, on a streaming device of a version that has
// the switch, writes its field and applies it.
namespace {
template <class W>
int32_t set_switch(int32_t* stored, int32_t value, bool (*has)(int32_t hw), W write, uint32_t flag) {
  thr_lock(&bind.lock);
  *stored = value ? 1 : 0;
  int32_t rc = bind.loaded ? 0 : 1;
  const int32_t hw = hw_of(mod.selected);
  if (bind.loaded && live() && has(hw)) {
    write(*mod.params->rx, hw, *stored);
    rc = update_locked(flag);
  }
  thr_unlock(&bind.lock);
  return rc;
}
bool ordinary_version(int32_t hw) { return hw != hw_v1 && hw != hw_v255; }
bool has_bias(int32_t hw) { return hw != hw_v1; }
}  // namespace

int32_t bdev_set_antenna(int32_t, int32_t b_input) {
  return set_switch(
      &mod.antenna, b_input, ordinary_version,
      [](devb_rx_params& rx, int32_t, int32_t v) { rx.antenna_code = v + devb_antenna_a; }, devb_update_antenna);
}

int32_t bdev_set_bias(int32_t, int32_t on) {
  return set_switch(
      &mod.bias, on, has_bias,
      [](devb_rx_params& rx, int32_t hw, int32_t v) { (hw == hw_v255 ? rx.bias_v255 : rx.bias) = static_cast<uint8_t>(v); },
      devb_update_bias);
}

int32_t bdev_set_notch(int32_t, int32_t on) {
  return set_switch(
      &mod.notch, on, ordinary_version,
      [](devb_rx_params& rx, int32_t, int32_t v) { rx.notch = static_cast<uint8_t>(v); }, devb_update_notch);
}
