// Device front-end of recv_a. The only code that calls device library A.
//
// The library is loaded by file name and bound by entry-point name in table
// order. One ticket lock (the module lock) is held around every library call
// except the blocking asynchronous read, which runs on a reader thread of its
// own at time-critical priority and hands each block to the chain's handler.
#include "devices/dev_a.h"

#include "devices/dev_a_names.h"
#include "runtime/runtime.h"

dev_record dev_table[dev_max_devices];

namespace {

typedef void* dev_lib_handle;
typedef void (*liba_callback)(uint8_t* block, uint32_t length, void* context);

// Bound entry points, in binding order.
struct liba_entries {
  uint32_t (*device_count)();
  const char* (*device_name)(uint32_t index);
  int32_t (*device_strings)(uint32_t index, char* maker, char* product, char* serial);
  int32_t (*open)(dev_lib_handle* handle, uint32_t index);
  int32_t (*close)(dev_lib_handle handle);
  int32_t (*set_test_mode)(dev_lib_handle handle, int32_t on);
  int32_t (*set_center_freq)(dev_lib_handle handle, uint32_t hz);
  int32_t (*set_aux_mode)(dev_lib_handle handle, int32_t on);
  int32_t (*tuner_type)(dev_lib_handle handle);
  int32_t (*tuner_gains)(dev_lib_handle handle, int32_t* gains);
  int32_t (*set_gain)(dev_lib_handle handle, int32_t gain);
  int32_t (*set_gain_mode)(dev_lib_handle handle, int32_t manual);
  int32_t (*set_sample_rate)(dev_lib_handle handle, uint32_t rate);
  int32_t (*set_option)(dev_lib_handle handle, int32_t value);
  int32_t (*set_tuner_option)(dev_lib_handle handle, int32_t value);
  int32_t (*reset_buffer)(dev_lib_handle handle);
  int32_t (*read_sync)(dev_lib_handle handle, void* buffer, int32_t length, int32_t* count);
  int32_t (*read_async)(dev_lib_handle handle, liba_callback callback, void* context, uint32_t count,
                        uint32_t length);
  int32_t (*cancel_async)(dev_lib_handle handle);
  int32_t (*read_config)(dev_lib_handle handle, uint8_t* buffer, uint32_t offset, uint32_t length);
  int32_t (*extra_1)(dev_lib_handle handle, int32_t value);
  int32_t (*extra_2)(dev_lib_handle handle, int32_t value);
  void* extra_3;
  int32_t (*set_switch)(dev_lib_handle handle, int32_t on);
};
constexpr int32_t liba_entry_count = 24;
static_assert(sizeof(liba_entries) == liba_entry_count * sizeof(void*), "one slot per entry");

enum entry_class { entry_required, entry_group, entry_switch };
struct entry_row {
  txt_stored name;
  entry_class kind;
};

// The 24 entry points in binding order: 20 required, a group of three that
// older library versions lack, and the on/off switch.
entry_row entry_rows[liba_entry_count] = {
    {DEV_A_ENTRY_1, entry_required},  {DEV_A_ENTRY_2, entry_required},  {DEV_A_ENTRY_3, entry_required},
    {DEV_A_ENTRY_4, entry_required},  {DEV_A_ENTRY_5, entry_required},  {DEV_A_ENTRY_6, entry_required},
    {DEV_A_ENTRY_7, entry_required},  {DEV_A_ENTRY_8, entry_required},  {DEV_A_ENTRY_9, entry_required},
    {DEV_A_ENTRY_10, entry_required}, {DEV_A_ENTRY_11, entry_required}, {DEV_A_ENTRY_12, entry_required},
    {DEV_A_ENTRY_13, entry_required}, {DEV_A_ENTRY_14, entry_required}, {DEV_A_ENTRY_15, entry_required},
    {DEV_A_ENTRY_16, entry_required}, {DEV_A_ENTRY_17, entry_required}, {DEV_A_ENTRY_18, entry_required},
    {DEV_A_ENTRY_19, entry_required}, {DEV_A_ENTRY_20, entry_required}, {DEV_A_ENTRY_21, entry_group},
    {DEV_A_ENTRY_22, entry_group},    {DEV_A_ENTRY_23, entry_group},    {DEV_A_ENTRY_24, entry_switch},
};

struct dev_binding {
  sys_library prerequisite;
  sys_library library;
  int32_t loaded;
  int32_t ref_count;
  union {
    liba_entries fn;
    void* slot[liba_entry_count];
  } entries;
  int32_t missing_required;
  int32_t missing_group;
  int32_t missing_switch;
  ticket_lock lock;  // module lock
};
dev_binding bind;

// Frequency avoidance table of tuner type 5 (kHz, low and high edge).
constexpr int32_t avoid_rows = 136;
constexpr int32_t avoid_khz[avoid_rows][2] = {
    {55818, 55848},   {57616, 57646},   {64816, 64846},   {68421, 68451},   {70219, 70249},
    {77419, 77449},   {82822, 82852},   {84620, 84650},   {86418, 86448},   {100816, 100848},
    {106221, 106251}, {108009, 108059}, {111624, 111664}, {115209, 115259}, {118804, 118864},
    {122410, 122460}, {124208, 124238}, {129610, 129660}, {140436, 140466}, {144001, 144061},
    {147606, 147666}, {149410, 149449}, {151212, 151262}, {153009, 153049}, {154793, 154864},
    {156267, 156282}, {156600, 156655}, {158146, 158465}, {160230, 160260}, {162007, 162067},
    {163820, 163834}, {165595, 165666}, {169195, 169263}, {171010, 171050}, {172795, 172867},
    {174353, 174307}, {176409, 176459}, {183609, 183659}, {194405, 194435}, {201605, 201665},
    {205211, 205241}, {208806, 208866}, {212401, 212461}, {226861, 226891}, {233974, 234092},
    {237599, 237629}, {241172, 241292}, {244838, 244868}, {248373, 248493}, {251999, 252069},
    {255575, 255654}, {259190, 259279}, {262776, 262884}, {269974, 270094}, {273601, 273670},
    {277176, 277226}, {280802, 280832}, {284376, 284486}, {288031, 288061}, {291576, 291696},
    {298856, 298886}, {302393, 302462}, {305977, 306087}, {309603, 309673}, {313228, 313268},
    {316833, 316863}, {320389, 320439}, {323994, 324034}, {327580, 327688}, {334810, 334850},
    {341966, 342093}, {345606, 345665}, {349192, 349270}, {352796, 352836}, {360007, 360037},
    {370773, 370891}, {374398, 374467}, {377972, 378092}, {381598, 381668}, {385172, 385292},
    {388799, 388839}, {396000, 396030}, {406775, 406835}, {410430, 410460}, {413976, 414094},
    {417601, 417660}, {421177, 421295}, {424792, 424832}, {442712, 442949}, {450037, 450077},
    {457116, 457346}, {464380, 464468}, {471550, 471750}, {478770, 478830}, {485962, 486148},
    {493171, 493300}, {500321, 500510}, {514723, 514911}, {522032, 522082}, {536374, 536493},
    {543526, 543752}, {550775, 550835}, {557927, 558143}, {565167, 565207}, {579646, 579686},
    {586886, 586916}, {593978, 594038}, {601140, 601170}, {608458, 608498}, {615717, 615747},
    {622790, 622860}, {630030, 630099}, {644319, 644549}, {665973, 666063}, {680395, 680493},
    {687722, 687752}, {701986, 702114}, {709176, 709236}, {716328, 716544}, {759717, 759747},
    {766781, 766811}, {773925, 774162}, {774712, 774950}, {788451, 788481}, {802803, 802833},
    {817204, 817283}, {824433, 824473}, {853196, 853276}, {860338, 860516}, {867578, 867696},
    {874712, 874950}, {903649, 903679}, {946793, 946833}, {1004485, 1004593}, {1033326, 1033356},
    {1062050, 1062080},
};
constexpr int32_t avoid_margin_hz = 25000;

bool index_ok(int32_t index) { return bind.loaded && index >= 0 && index < dev_max_devices; }

// Checks shared by the operations that reach the library for an open device.
dev_record* usable(int32_t index) {
  if (!index_ok(index)) return nullptr;
  dev_record* r = &dev_table[index];
  if (r->handle.load() == 0 || r->failed.load() != 0) return nullptr;
  return r;
}

// Runs one step for an open, usable device under the module lock; a device
// that cannot be used gets 1 and no library call.
template <class F>
int32_t with_device(int32_t index, F step) {
  dev_record* r = usable(index);
  if (!r) return 1;
  thr_lock(&bind.lock);
  int32_t rc = step(r);
  thr_unlock(&bind.lock);
  return rc;
}

dev_lib_handle lib_handle(const dev_record* r) { return reinterpret_cast<dev_lib_handle>(r->handle.load()); }

void release_libraries() {
  if (bind.library) sys_free_library(bind.library);
  if (bind.prerequisite) sys_free_library(bind.prerequisite);
  bind.library = nullptr;
  bind.prerequisite = nullptr;
  for (void*& s : bind.entries.slot) s = nullptr;
}

// Lock held. tuning = f - (f x c + 5,000,000) / 10,000,000, truncated toward zero.
int32_t apply_frequency(dev_record* r) {
  int32_t f = r->frequency.load();
  if (f == 0) return 0;
  return bind.entries.fn.set_center_freq(lib_handle(r),
                                         static_cast<uint32_t>(dev_corrected_frequency(f, r->correction.load())));
}

// Lock held. Both calls are always made; a refusal marks the device unusable.
int32_t apply_gain(dev_record* r) {
  int32_t i = r->wanted_gain_index;
  int32_t rc;
  if (i < 0) {
    rc = bind.entries.fn.set_gain_mode(lib_handle(r), 0);
  } else {
    rc = bind.entries.fn.set_gain_mode(lib_handle(r), r->gain_mode);
    rc |= bind.entries.fn.set_gain(lib_handle(r), r->gain_list[i]);
  }
  r->failed.fetch_or(rc);
  r->gain_index = i;
  r->gain_value = i < 0 ? dev_gain_auto_value : r->gain_list[i];
  return rc;
}

// The library's callback: hands the block to the receiver's intake, then ends
// the reading when a stop was asked for.
void block_trampoline(uint8_t* block, uint32_t length, void* context) {
  dev_record* r = static_cast<dev_record*>(context);
  if (r->sink) r->sink(block, length, r->sink_context);
  if (r->stop_requested.load(std::memory_order_relaxed)) bind.entries.fn.cancel_async(lib_handle(r));
}

uint32_t reader_thread(void* param) {
  dev_record* r = static_cast<dev_record*>(param);
  thr_lock(&bind.lock);
  bind.entries.fn.reset_buffer(lib_handle(r));
  thr_unlock(&bind.lock);
  thr_set_priority(thr_time_critical);
  r->stop_requested.store(0);
  r->running.store(1);
  bind.entries.fn.read_async(lib_handle(r), block_trampoline, r, static_cast<uint32_t>(r->buffer_count),
                             static_cast<uint32_t>(r->buffer_length));
  // A reading that ends without being asked to has lost its device.
  if (r->stop_requested.load() == 0) r->failed.fetch_or(1);
  r->stop_requested.store(0);
  r->running.store(0);
  thr_exit(0);
}

}  // namespace

txt_stored dev_default_library_name() { return DEV_A_LIBRARY; }
txt_stored dev_alt_library_name() { return DEV_A_ALT_LIBRARY; }
txt_stored dev_prerequisite_library_name() { return DEV_A_PREREQUISITE; }

int32_t dev_load(txt_in library_name) {
  thr_lock(&bind.lock);
  if (bind.loaded) {
    bind.ref_count++;
    thr_unlock(&bind.lock);
    return dev_load_ok;
  }
  bind.prerequisite = sys_load_library(DEV_A_PREREQUISITE);
  if (!bind.prerequisite) {
    thr_unlock(&bind.lock);
    return dev_load_no_prerequisite;
  }
  bind.library = sys_load_library(library_name);
  if (!bind.library) {
    sys_free_library(bind.prerequisite);
    bind.prerequisite = nullptr;
    thr_unlock(&bind.lock);
    return dev_load_no_library;
  }
  bind.ref_count++;
  bind.missing_required = 0;
  bind.missing_group = 0;
  bind.missing_switch = 0;
  for (int32_t i = 0; i < liba_entry_count; i++) {
    void* p = sys_library_entry(bind.library, entry_rows[i].name);
    bind.entries.slot[i] = p;
    if (p) continue;
    switch (entry_rows[i].kind) {
      case entry_required: bind.missing_required = 1; break;
      case entry_group: bind.missing_group = 1; break;
      case entry_switch: bind.missing_switch = 1; break;
    }
  }
  if (bind.missing_required) {
    release_libraries();  // the lock is ours already; nothing here takes it again
    bind.ref_count = 0;
    bind.loaded = 0;
    thr_unlock(&bind.lock);
    return dev_load_no_library;
  }
  bind.loaded = 1;
  thr_unlock(&bind.lock);
  return dev_load_ok;
}

void dev_unload() {
  // A reader still inside the library's blocking read (the device stopped
  // delivering while the call never returned) must leave it before the code
  // goes away. It is asked to end without the module lock held, since the
  // block handler on that thread may need the lock to cancel.
  bool busy = false;
  if (bind.loaded && bind.ref_count <= 1) {
    for (int32_t i = 0; i < dev_max_devices; i++) {
      dev_record* r = &dev_table[i];
      if (!r->running.load() || r->handle.load() == 0) continue;
      r->stop_requested.store(1);
      dev_cancel(i);
      for (int32_t w = 0; w < 2000 && r->running.load(); w++) thr_sleep_ms(1);
      if (r->running.load()) busy = true;
    }
  }
  thr_lock(&bind.lock);
  bind.ref_count--;
  if (bind.ref_count <= 0 && bind.loaded) {
    // A thread that would not leave keeps the library mapped rather than run
    // in released code.
    if (!busy) release_libraries();
    bind.loaded = 0;
  }
  if (bind.ref_count < 0) bind.ref_count = 0;
  thr_unlock(&bind.lock);
}

int32_t dev_loaded_count() { return bind.ref_count; }

void dev_clear_table() {
  for (dev_record& r : dev_table) {
    r.handle.store(0);
    r.failed.store(0);
    r.correction.store(0);
    r.frequency.store(0);
    r.gain_value = 0;
    r.gain_index = 0;
    r.wanted_gain_index = 0;
    r.sample_rate = 0;
    r.gain_mode = 0;
    r.gain_count = 0;
    mem_fill(r.gain_list, sizeof r.gain_list, 0);
    mem_fill(r.tag, sizeof r.tag, 0);
    r.sink = nullptr;
    r.sink_context = nullptr;
    r.buffer_count = 0;
    r.buffer_length = 0;
    r.running.store(0);
    r.stop_requested.store(0);
  }
}

int32_t dev_count() {
  if (!bind.loaded) return 0;
  thr_lock(&bind.lock);
  int32_t n = static_cast<int32_t>(bind.entries.fn.device_count());
  thr_unlock(&bind.lock);
  return n;
}

int32_t dev_strings(int32_t index, char* maker, char* product, char* serial) {
  if (!index_ok(index)) return 1;
  // The library writes texts of its own length; they are taken into room of
  // our own and handed on cut to the callers' fields.
  static char m[4096], p[4096], s[4096];
  thr_lock(&bind.lock);
  m[0] = p[0] = s[0] = 0;
  int32_t rc = bind.entries.fn.device_strings(static_cast<uint32_t>(index), m, p, s);
  m[sizeof m - 1] = p[sizeof p - 1] = s[sizeof s - 1] = 0;
  text_copy_n(maker, m, dev_text_size - 1);
  text_copy_n(product, p, dev_text_size - 1);
  text_copy_n(serial, s, dev_text_size - 1);
  thr_unlock(&bind.lock);
  return rc;
}

int32_t dev_open(int32_t index) {
  if (!index_ok(index)) return 1;
  thr_lock(&bind.lock);
  dev_lib_handle h = nullptr;
  int32_t rc = bind.entries.fn.open(&h, static_cast<uint32_t>(index));
  if (rc != 0) {
    thr_unlock(&bind.lock);
    return rc;
  }
  dev_record* r = &dev_table[index];
  r->handle.store(reinterpret_cast<intptr_t>(h));
  r->failed.store(0);
  r->correction.store(0);
  r->frequency.store(0);
  r->gain_value = 0;
  r->gain_index = 0;
  r->wanted_gain_index = 0;
  r->sample_rate = 0;
  r->gain_count = 0;
  r->sink = nullptr;
  r->sink_context = nullptr;
  r->buffer_count = 0;
  r->buffer_length = 0;
  r->running.store(0);
  r->stop_requested.store(0);

  // The tag: the odd bytes of 16 bytes of configuration memory at offset 54.
  uint8_t config[16] = {};
  bind.entries.fn.read_config(h, config, 54, 16);
  for (int32_t i = 0; i < 8; i++) r->tag[i] = static_cast<char>(config[2 * i + 1]);
  r->tag[8] = 0;

  bind.entries.fn.close(h);
  h = nullptr;
  rc = bind.entries.fn.open(&h, static_cast<uint32_t>(index));
  if (rc != 0) {
    r->handle.store(0);
    thr_unlock(&bind.lock);
    return rc;
  }
  r->handle.store(reinterpret_cast<intptr_t>(h));
  r->gain_mode = 1;
  bind.entries.fn.set_gain_mode(h, 1);
  int32_t n = bind.entries.fn.tuner_gains(h, r->gain_list);
  r->gain_count = n < 0 ? 0 : (n > 100 ? 100 : n);
  bind.entries.fn.set_aux_mode(h, 0);
  bind.entries.fn.reset_buffer(h);
  thr_unlock(&bind.lock);
  return 0;
}

int32_t dev_close(int32_t index) {
  if (!index_ok(index)) return 1;
  dev_record* r = &dev_table[index];
  thr_lock(&bind.lock);
  if (r->handle.load() == 0) {
    thr_unlock(&bind.lock);
    return 1;
  }
  int32_t rc = bind.entries.fn.close(lib_handle(r));
  r->handle.store(0);
  thr_unlock(&bind.lock);
  return rc;
}

int32_t dev_failed(int32_t index) { return usable(index) ? 0 : 1; }

int32_t dev_has_switch() { return bind.entries.fn.set_switch ? 1 : 0; }

int32_t dev_set_switch(int32_t index, int32_t on) {
  return with_device(index, [&](dev_record* r) {
    return bind.entries.fn.set_switch ? bind.entries.fn.set_switch(lib_handle(r), on) : dev_missing_entry;
  });
}

int32_t dev_set_test_mode(int32_t index, int32_t on) {
  return with_device(index, [&](dev_record* r) {
    return bind.entries.fn.set_test_mode(lib_handle(r), on);
  });
}

int32_t dev_set_tuner_option(int32_t index, int32_t value) {
  return with_device(index, [&](dev_record* r) {
    return bind.entries.fn.set_tuner_option(lib_handle(r), value);
  });
}

int32_t dev_corrected_frequency(int32_t hz, int32_t tenths_ppm) {
  int64_t q = (static_cast<int64_t>(hz) * tenths_ppm + 5000000) / 10000000;
  return static_cast<int32_t>(hz - q);
}

int32_t dev_set_frequency(int32_t index, int32_t hz) {
  return with_device(index, [&](dev_record* r) {
    r->frequency.store(hz);
    return apply_frequency(r);
  });
}

int32_t dev_set_correction(int32_t index, int32_t tenths_ppm) {
  return with_device(index, [&](dev_record* r) {
    r->correction.store(tenths_ppm);
    return apply_frequency(r);
  });
}

int32_t dev_set_sample_rate(int32_t index, int32_t rate) {
  return with_device(index, [&](dev_record* r) {
    r->sample_rate = rate;
    return bind.entries.fn.set_sample_rate(lib_handle(r), static_cast<uint32_t>(rate));
  });
}

int32_t dev_tuner_type(int32_t index) {
  return with_device(index, [&](dev_record* r) {
    return bind.entries.fn.tuner_type(lib_handle(r));
  });
}

int32_t dev_gain_count(int32_t index) { return dev_table[index].gain_count; }
const int32_t* dev_gain_list(int32_t index) { return dev_table[index].gain_list; }

// Scanned from the last entry down, replacing only on a strictly smaller
// distance: ties go to the higher index.
int32_t dev_nearest_gain(int32_t index, int32_t value) {
  const dev_record* r = &dev_table[index];
  int64_t best = 999999999;
  int32_t best_index = 0;
  for (int32_t i = r->gain_count - 1; i >= 0; i--) {
    int64_t d = static_cast<int64_t>(value) - r->gain_list[i];
    if (d < 0) d = -d;
    if (d < best) {
      best = d;
      best_index = i;
    }
  }
  return best_index;
}

int32_t dev_set_gain_value(int32_t index, int32_t value) {
  return with_device(index, [&](dev_record* r) {
    r->wanted_gain_index = dev_nearest_gain(index, value);
    return apply_gain(r);
  });
}

int32_t dev_set_gain_auto(int32_t index) {
  return with_device(index, [&](dev_record* r) {
    r->wanted_gain_index = -1;
    return apply_gain(r);
  });
}

int32_t dev_step_gain(int32_t index, int32_t step) {
  return with_device(index, [&](dev_record* r) {
    int32_t w = r->wanted_gain_index + step;
    if (w < 0) w = 0;
    if (w > r->gain_count - 1) w = r->gain_count - 1;
    r->wanted_gain_index = w;
    return apply_gain(r);
  });
}

int32_t dev_start_reading(int32_t index, dev_sample_sink sink, void* context, int32_t count, uint32_t length) {
  dev_record* r = usable(index);
  if (!r) return 1;
  if (r->running.load()) return r->failed.load();
  r->sink = sink;
  r->sink_context = context;
  r->buffer_count = count;
  r->buffer_length = length;
  if (thr_start(reader_thread, r, nullptr, nullptr) != 0) {
    r->failed.fetch_or(1);
    return r->failed.load();
  }
  while (!r->running.load() && !r->failed.load()) thr_sleep_ms(1);
  thr_sleep_ms(100);
  return r->failed.load();
}

int32_t dev_stop_reading(int32_t index) {
  if (!index_ok(index)) return 1;
  dev_record* r = &dev_table[index];
  if (r->handle.load() == 0) return 1;
  if (!r->running.load()) return r->failed.load();
  r->stop_requested.store(1);
  // The block handler cancels the reading when it sees the request; a device
  // that delivers nothing more is cancelled here after a grace period so the
  // stop cannot hang.
  for (int32_t w = 0; r->running.load(); w++) {
    if (w == 1000) dev_cancel(index);
    thr_sleep_ms(1);
  }
  return 0;
}

int32_t dev_cancel(int32_t index) {
  if (!index_ok(index)) return 1;
  dev_record* r = &dev_table[index];
  thr_lock(&bind.lock);
  int32_t rc = bind.entries.fn.cancel_async(lib_handle(r));
  thr_unlock(&bind.lock);
  return rc;
}


int32_t dev_in_avoid_window(int32_t tuner_type, int32_t hz, int32_t tenths_ppm) {
  if (tuner_type != 5) return 0;
  int64_t f = dev_corrected_frequency(hz, tenths_ppm);
  for (int32_t i = avoid_rows - 1; i >= 0; i--) {
    int64_t low = static_cast<int64_t>(avoid_khz[i][0]) * 1000;
    int64_t high = static_cast<int64_t>(avoid_khz[i][1]) * 1000;
    if (low - avoid_margin_hz < f && f < high + avoid_margin_hz) return 1;
  }
  return 0;
}

// ---- the contract ----

namespace {

// Names of the tuner types the device reports; codes outside 0..6 print name 0.
const txt_stored tuner_names[7] = {TX("unknown"), TX("T1"), TX("T2"), TX("T3"), TX("T4"), TX("T5"), TX("T6")};
constexpr int32_t tuner_with_special_mode = 1;  // needs its tuner option after every open and retune

int32_t a_configure(int32_t index, dev_status* status) {
  const int32_t type = dev_tuner_type(index);
  status->tuner_type = type;
  status->tuner_name = tuner_names[(type < 0 || type > 6) ? 0 : type];
  if (type == tuner_with_special_mode && dev_set_tuner_option(index, 1) != 0) {
    txt_print(TX("The tuner's special mode could not be switched on.\n"));
    return 1;
  }
  return 0;
}

int32_t a_avoid_centre(int32_t index, int32_t hz, int32_t tenths_ppm) {
  // A library with the switch drives a tuner without the weak spots.
  if (dev_has_switch()) return 0;
  return dev_in_avoid_window(dev_tuner_type(index), hz, tenths_ppm);
}

void a_after_tune(int32_t index) {
  if (dev_tuner_type(index) == tuner_with_special_mode) dev_set_tuner_option(index, 1);
}

int32_t a_set_switch(int32_t index, int32_t which, int32_t on) {
  return which == dev_switch_main ? dev_set_switch(index, on) : dev_missing_entry;
}

}  // namespace

const dev_ops dev_a_ops = {
    TX("A"),
    dev_load,
    dev_unload,
    dev_clear_table,
    dev_count,
    dev_strings,
    dev_open,
    dev_close,
    a_configure,
    dev_start_reading,
    dev_stop_reading,
    dev_failed,
    dev_set_sample_rate,
    dev_set_correction,
    dev_set_frequency,
    a_avoid_centre,
    a_after_tune,
    dev_gain_count,
    dev_gain_list,
    dev_set_gain_value,
    nullptr,
    a_set_switch,
    dev_set_test_mode,
    nullptr,
};
