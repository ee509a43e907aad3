// Device front-end of recv_c. The only code that calls device library C.
//
// The support libraries are only tried (loaded and released again at once):
// the device library needs them, and a missing one is told apart from a
// missing device library. The device library is bound by entry-point name in
// table order, all 35 entries required. One ticket lock (the module lock,
// not re-entrant) is held around every library call, since tune commands
// reach the device from the network server's and the workers' threads as
// well as from the main thread. The library's thread calls the transfer
// callback, which counts itself in flight; the library is never unloaded
// while one runs.
#include "devices/dev_c.h"

#include <atomic>

#include "devices/dev_library.h"
#include "devices/dev_c_names.h"
#include "runtime/runtime.h"

namespace {

constexpr int32_t entry_count = 35;

// The entries the module calls, at their places in the binding order; the
// slots between them hold entries that are bound and never called.
struct entries {
  void* list_devices;                            // 1
  devc_lib_version_fn lib_version;               // 2
  devc_open_serial_fn open_serial;               // 3
  devc_open_first_fn open_first;                 // 4
  devc_close_fn close;                           // 5
  devc_sample_rates_fn sample_rates;             // 6
  devc_set_sample_rate_fn set_sample_rate;       // 7
  devc_start_fn start;                           // 8
  devc_stop_fn stop;                             // 9
  void* unused_10_14[5];
  devc_set_output_pin_fn set_output_pin;         // 15
  void* unused_16_22[7];
  devc_board_info_fn board_info;                 // 23
  devc_set_sample_type_fn set_sample_type;       // 24
  devc_set_frequency_fn set_frequency;           // 25
  devc_set_gain_fn set_gain[3];                  // 26, 27, 28
  void* unused_29_35[7];
};
static_assert(sizeof(entries) == entry_count * sizeof(void*), "one slot per entry");
static_assert(__builtin_offsetof(entries, set_output_pin) == 14 * sizeof(void*));
static_assert(__builtin_offsetof(entries, board_info) == 22 * sizeof(void*));
static_assert(__builtin_offsetof(entries, set_gain) == 25 * sizeof(void*));

const txt_stored entry_names[entry_count] = {
    DEV_C_ENTRY_1,  DEV_C_ENTRY_2,  DEV_C_ENTRY_3,  DEV_C_ENTRY_4,  DEV_C_ENTRY_5,  DEV_C_ENTRY_6,  DEV_C_ENTRY_7,
    DEV_C_ENTRY_8,  DEV_C_ENTRY_9,  DEV_C_ENTRY_10, DEV_C_ENTRY_11, DEV_C_ENTRY_12, DEV_C_ENTRY_13, DEV_C_ENTRY_14,
    DEV_C_ENTRY_15, DEV_C_ENTRY_16, DEV_C_ENTRY_17, DEV_C_ENTRY_18, DEV_C_ENTRY_19, DEV_C_ENTRY_20, DEV_C_ENTRY_21,
    DEV_C_ENTRY_22, DEV_C_ENTRY_23, DEV_C_ENTRY_24, DEV_C_ENTRY_25, DEV_C_ENTRY_26, DEV_C_ENTRY_27, DEV_C_ENTRY_28,
    DEV_C_ENTRY_29, DEV_C_ENTRY_30, DEV_C_ENTRY_31, DEV_C_ENTRY_32, DEV_C_ENTRY_33, DEV_C_ENTRY_34, DEV_C_ENTRY_35,
};

const txt_stored support_names[cdev_support_libraries] = {DEV_C_SUPPORT_1, DEV_C_SUPPORT_2, DEV_C_SUPPORT_3,
                                                          DEV_C_SUPPORT_4};

struct binding {
  sys_library library;
  int32_t loaded;
  int32_t ref_count;            // never below 0
  int32_t missing;
  union {
    entries fn;
    void* slot[entry_count];
  } entries;
  ticket_lock lock;             // module lock
};
binding bind;

// Module state, used under the module lock but for the callback's fields.
struct module_state {
  void* handle;                 // null: no device open
  int32_t streaming;            // the start entry returned 0
  std::atomic<cdev_sink> sink;  // the receiver's, read by the library's thread
  std::atomic<void*> context;
  std::atomic<int32_t> in_flight;  // library threads inside the transfer callback
};
module_state mod;

int32_t own_transfer(devc_transfer* t) {
  mod.in_flight.fetch_add(1, std::memory_order_acq_rel);
  if (cdev_sink f = mod.sink.load(std::memory_order_acquire); f && t) f(t->samples, t->sample_count, mod.context.load());
  mod.in_flight.fetch_sub(1, std::memory_order_acq_rel);
  return 0;
}

// The device library and its entry table, with the callbacks in flight.
const dev_library_table library_table = {entry_names, bind.entries.slot, entry_count, &mod.in_flight,
                                         cdev_unload_wait_ms};

// Drops the library mapping once no library thread runs inside the
// callback (about a second at most); the lock is the caller's.
void release_library() { dev_library_release(library_table, &bind.library); }

// The lock is the caller's; rc is 1 without a loaded library or open device.
bool usable() { return bind.loaded && mod.handle != nullptr; }

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Runs f(entries, handle) under the module lock on an open device.
template <class F>
int32_t with_device(F f) {
  thr_lock(&bind.lock);
  const int32_t rc = usable() ? f(bind.entries.fn, mod.handle) : 1;
  thr_unlock(&bind.lock);
  return rc;
}

// Stop and close under the lock; the handle and the streaming flag are
// cleared whatever the library answers, so nothing is closed twice.
void close_locked() {
  if (!bind.loaded || !mod.handle) return;
  if (mod.streaming) bind.entries.fn.stop(mod.handle);
  mod.streaming = 0;
  bind.entries.fn.close(mod.handle);
  mod.handle = nullptr;
}

}  // namespace

txt_stored cdev_library_name(int32_t load_result) {
  if (load_result >= 1 && load_result <= cdev_support_libraries) return support_names[load_result - 1];
  return DEV_C_LIBRARY;
}

int32_t cdev_callbacks_in_flight() { return mod.in_flight.load(); }

int32_t cdev_load() {
  thr_lock(&bind.lock);
  if (bind.loaded) {
    bind.ref_count++;
    thr_unlock(&bind.lock);
    return 0;
  }
  for (int32_t k = 0; k < cdev_support_libraries; k++) {
    sys_library support = sys_load_library(support_names[k]);
    if (!support) {
      thr_unlock(&bind.lock);
      return k + 1;
    }
    sys_free_library(support);
  }
  const int32_t rc = dev_library_load(DEV_C_LIBRARY, library_table, &bind.library);
  bind.missing = rc == dev_library_entry_missing;
  if (rc != 0) {
    bind.ref_count = 0;
    bind.loaded = 0;
    thr_unlock(&bind.lock);
    return rc == dev_library_not_loaded ? cdev_load_no_library : cdev_load_missing_entry;
  }
  bind.ref_count++;
  bind.loaded = 1;
  thr_unlock(&bind.lock);
  return 0;
}

void cdev_unload() {
  thr_lock(&bind.lock);
  bind.ref_count--;
  if (bind.ref_count <= 0 && bind.loaded) {
    // A device does not outlive the library that opened it.
    close_locked();
    release_library();
    bind.loaded = 0;
  }
  if (bind.ref_count < 0) bind.ref_count = 0;
  thr_unlock(&bind.lock);
}

int32_t cdev_version(int32_t* major, int32_t* minor, int32_t* revision) {
  int32_t v[3] = {0, 0, 0};
  int32_t rc = -1;
  thr_lock(&bind.lock);
  if (bind.loaded) rc = bind.entries.fn.lib_version(v);
  thr_unlock(&bind.lock);
  *major = v[0];
  *minor = v[1];
  *revision = v[2];
  return rc;
}

int32_t cdev_open(uint64_t serial) {
  thr_lock(&bind.lock);
  if (!bind.loaded || mod.handle) {
    thr_unlock(&bind.lock);
    return 1;
  }
  void* handle = nullptr;
  const int32_t rc = serial != 0 ? bind.entries.fn.open_serial(&handle, static_cast<uint32_t>(serial),
                                                               static_cast<uint32_t>(serial >> 32))
                                 : bind.entries.fn.open_first(&handle);
  // A failed open leaves no handle behind, whatever the library wrote.
  mod.handle = rc == 0 ? handle : nullptr;
  mod.streaming = 0;
  thr_unlock(&bind.lock);
  return rc == 0 && !handle ? 1 : rc;
}

bool cdev_is_open() {
  thr_lock(&bind.lock);
  const bool open = usable();
  thr_unlock(&bind.lock);
  return open;
}

void cdev_close() {
  thr_lock(&bind.lock);
  close_locked();
  thr_unlock(&bind.lock);
}

int32_t cdev_board_serial(uint64_t* serial) {
  *serial = 0;
  return with_device([serial](entries& fn, void* h) {
    devc_board_info info{};
    const int32_t rc = fn.board_info(h, &info);
    if (rc == 0) *serial = uint64_t{info.serial_high} << 32 | info.serial_low;
    return rc;
  });
}

int32_t cdev_set_sample_type(int32_t format) {
  return with_device([format](entries& fn, void* h) { return fn.set_sample_type(h, format); });
}

int32_t cdev_sample_rates(int32_t* rates, int32_t* count, int32_t* listed) {
  *count = 0;
  *listed = 0;
  return with_device([=](entries& fn, void* h) {
    uint32_t n = 0;
    int32_t rc = fn.sample_rates(h, &n, 0);
    if (rc != 0) return rc;
    *listed = static_cast<int32_t>(n > INT32_MAX ? INT32_MAX : n);
    // The reported number only sizes the second call up to the room here.
    const uint32_t take = n > cdev_max_rates ? cdev_max_rates : n;
    uint32_t got[cdev_max_rates] = {};
    if (take > 0) rc = fn.sample_rates(h, got, take);
    if (rc != 0) return rc;
    for (uint32_t k = 0; k < take; k++) rates[k] = static_cast<int32_t>(got[k] > INT32_MAX ? 0 : got[k]);
    *count = static_cast<int32_t>(take);
    return 0;
  });
}

int32_t cdev_set_sample_rate(int32_t rate) {
  return with_device([rate](entries& fn, void* h) { return fn.set_sample_rate(h, static_cast<uint32_t>(rate)); });
}

int32_t cdev_set_frequency(int64_t hz) {
  return with_device([hz](entries& fn, void* h) { return fn.set_frequency(h, static_cast<uint64_t>(hz)); });
}

int32_t cdev_set_gain(int32_t stage, int32_t value) {
  if (stage < 1 || stage > 3) return 1;
  const uint32_t v = static_cast<uint32_t>(clamp(value, 0, devc_gain_max));
  return with_device([stage, v](entries& fn, void* h) { return fn.set_gain[stage - 1](h, v); });
}

int32_t cdev_set_output_pin(int32_t on) {
  return with_device([on](entries& fn, void* h) { return fn.set_output_pin(h, devc_pin_port, devc_pin_number, on ? 1 : 0); });
}

int32_t cdev_start(cdev_sink sink, void* context) {
  return with_device([=](entries& fn, void* h) {
    if (mod.streaming) return 0;
    mod.sink.store(sink, std::memory_order_release);
    mod.context.store(context);
    const int32_t rc = fn.start(h, own_transfer, nullptr);
    mod.streaming = rc == 0;
    return rc;
  });
}

int32_t cdev_stop() {
  return with_device([](entries& fn, void* h) {
    if (!mod.streaming) return 0;
    mod.streaming = 0;
    return fn.stop(h);
  });
}

bool cdev_streaming() {
  thr_lock(&bind.lock);
  const bool s = usable() && mod.streaming;
  thr_unlock(&bind.lock);
  return s;
}
