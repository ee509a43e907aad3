// The simulated device library B, loaded by path and driven as device
// module B drives it: list, select, fill the parameter block, initialise,
// apply changed fields, take the streamed packets and events.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devices/dev_b_abi.h"

namespace {

// Loads simulated library B with dlopen and drives it through the function types of
// devices/dev_b_abi.h, in the order device module B uses. The order is: open the interface, lock,
// list descriptors, unlock, select one, post-select, fetch the parameter block, fill it and init
// with callbacks. After that, update applies changed fields, and the session ends with uninit,
// release and close. stream_sink receives packets and events under a mutex and wakes the test
// thread, which waits with a bound and reads the collected data only under that lock. Each test
// sets its scene in SIMB_SCENE_TEXT before its first call, and TearDown closes the interface,
// which also ends any stream a test left running.
const std::string bin_dir = std::string(RX_TEST_BIN_DIR) + "/bin/";
// Every packet carries samples at this rate, so offsets beyond its half, 1.5 MHz, cannot show.
constexpr double rate = 3000000;
// The largest 16-bit sample value, used by level_db as its 0 dB reference.
constexpr double full_scale = 32767;
// open_streaming tunes to this frequency by default, and carrier offsets are measured from it.
constexpr double tuned_hz = 100000000;
// Samples kept for a spectrum: 10 ms, so every probe at a multiple of 100 Hz
// falls on a whole bin.
constexpr size_t dft_samples = 30000;

// load binds entries by index into this array, so reordering the names would bind the wrong
// symbols.
const char* const entry_names[13] = {
    "simb_open_api",   "simb_close_api", "simb_post_select",   "simb_api_version",    "simb_lock_api",
    "simb_unlock_api", "simb_get_devices", "simb_select_device", "simb_release_device", "simb_get_params",
    "simb_update",     "simb_init",       "simb_uninit"};

struct simb_lib {
  void* so = nullptr;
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

  template <typename F>
  void bind(F& f, const char* n) {
    // A failed ASSERT returns only from bind, so load carries on with the remaining entries.
    f = reinterpret_cast<F>(dlsym(so, n));
    ASSERT_NE(f, nullptr) << n;
  }
  // Binds in the receiver's order, through the call shapes of the shared header.
  void load(const std::string& file) {
    so = dlopen((bin_dir + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(so, nullptr) << dlerror();
    bind(open_api, entry_names[0]);
    bind(close_api, entry_names[1]);
    bind(post_select, entry_names[2]);
    bind(api_version, entry_names[3]);
    bind(lock_api, entry_names[4]);
    bind(unlock_api, entry_names[5]);
    bind(get_devices, entry_names[6]);
    bind(select_device, entry_names[7]);
    bind(release_device, entry_names[8]);
    bind(get_params, entry_names[9]);
    bind(update, entry_names[10]);
    bind(init, entry_names[11]);
    bind(uninit, entry_names[12]);
  }
};

// What the library's callbacks deliver, kept for the test thread.
struct stream_sink {
  std::mutex m;
  std::condition_variable cv;
  size_t keep_samples = 0;                 // samples kept from the first packets
  std::vector<std::complex<double>> x;
  std::vector<devb_stream_info> infos;     // of the first packets
  // One entry per kept packet, in step with infos.
  std::vector<uint32_t> counts, resets;
  // Counts every packet, including those beyond the 10,000 whose notes are kept.
  size_t packets = 0;
  size_t second_stream_packets = 0;
  // Extremes over every sample of every packet, starting from 0.
  int16_t lowest = 0, highest = 0;
  // events, event_infos and event_tuners stay in step, with one entry per event.
  std::vector<int32_t> events;
  std::vector<devb_event_info> event_infos;
  std::vector<int32_t> event_tuners;
  size_t packets_at_event = 0;             // packets before the first event 2

  // Called by the library for each packet. It keeps samples until keep_samples are held, tracks
  // the extremes over all samples, records the notes of the first 10,000 packets and wakes any
  // waiter.
  static void on_stream(int16_t* i, int16_t* q, devb_stream_info* info, uint32_t count, uint32_t reset, void* ctx) {
    auto* s = static_cast<stream_sink*>(ctx);
    std::lock_guard<std::mutex> g(s->m);
    for (uint32_t k = 0; k < count; k++) {
      if (s->x.size() < s->keep_samples) s->x.emplace_back(i[k], q[k]);
      s->lowest = std::min({s->lowest, i[k], q[k]});
      s->highest = std::max({s->highest, i[k], q[k]});
    }
    if (s->infos.size() < 10000) {
      s->infos.push_back(*info);
      s->counts.push_back(count);
      s->resets.push_back(reset);
    }
    s->packets++;
    s->cv.notify_all();
  }
  // Only counts packets; the stream test expects none to arrive on this second stream.
  static void on_stream_b(int16_t*, int16_t*, devb_stream_info*, uint32_t, uint32_t, void* ctx) {
    auto* s = static_cast<stream_sink*>(ctx);
    std::lock_guard<std::mutex> g(s->m);
    s->second_stream_packets++;
  }
  static void on_event(int32_t event, int32_t tuner, devb_event_info* info, void* ctx) {
    auto* s = static_cast<stream_sink*>(ctx);
    std::lock_guard<std::mutex> g(s->m);
    // The count check runs before the event is pushed, so only the first removal records the
    // packet count.
    if (event == devb_event_removed && std::count(s->events.begin(), s->events.end(), event) == 0)
      s->packets_at_event = s->packets;
    s->events.push_back(event);
    s->event_infos.push_back(*info);
    s->event_tuners.push_back(tuner);
    s->cv.notify_all();
  }
  // A library that stops delivering fails the test instead of hanging it;
  // the bound is far beyond any delivery and checks no timing.
  template <typename P>
  bool wait(P done) {
    std::unique_lock<std::mutex> lk(m);
    // The predicate runs while the lock is held, so it may read any field; a timeout returns
    // false, and callers wrap the call in ASSERT_TRUE.
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return done(*this); });
  }
  // Resets what a case measures. second_stream_packets, lowest, highest and packets_at_event keep
  // their values across calls.
  void clear(size_t keep) {
    std::lock_guard<std::mutex> g(m);
    keep_samples = keep;
    x.clear();
    infos.clear();
    counts.clear();
    resets.clear();
    packets = 0;
    events.clear();
    event_infos.clear();
    event_tuners.clear();
  }
};

class SimB : public ::testing::Test {
 protected:
  simb_lib lib;
  std::string log_path;
  // One entry beyond the most a listing may write; with 16 entries listed, list[16] is the entry
  // that must stay untouched.
  devb_descriptor list[devb_max_devices + 1];
  uint32_t count = 0;
  // Points into list; select_device writes the handle into that entry.
  devb_descriptor* selected = nullptr;
  // The block that get_params hands back. fill_block writes it before init, and tests change its
  // fields before calling update.
  devb_params* params = nullptr;
  stream_sink sink;
  // The stream, second-stream and event handlers, in the order the header defines.
  devb_callbacks callbacks{stream_sink::on_stream, stream_sink::on_stream_b, stream_sink::on_event};

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    log_path = (std::filesystem::temp_directory_path() /
                ("simb_log_" + std::to_string(getpid()) + "_" + info->name())).string();
    std::filesystem::remove(log_path);
    // Clears all four variables, so no scene or log setting from the environment reaches a test.
    for (const char* v : {"SIMB_LOG", "SIMB_SCENE", "SIMB_SCENE_TEXT", "SIMB_PACING"}) unsetenv(v);
    lib.load("libsimb.so");
  }
  // Closing the interface also ends a stream and releases the device, so
  // every test leaves the library as it found it.
  void TearDown() override {
    // The result is ignored, because many tests have already closed the interface; the call is
    // skipped if load did not bind close_api.
    if (lib.close_api) lib.close_api();
    std::filesystem::remove(log_path);
    unsetenv("SIMB_LOG");
  }
  // Each case names itself in the scene, so that the library sees a new
  // scene (and a fresh fault history) per case.
  void scene(const std::string& text, const std::string& case_name = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The case name keeps loop cases with equal text distinct, for example the "init fails always"
    // case of SimB.InitChecksTheParameterBlockAndItsFault.
    std::string t = text + "\n# " + info->test_suite_name() + "." + info->name() + " " + case_name;
    setenv("SIMB_SCENE_TEXT", t.c_str(), 1);
  }
  void list_devices(uint32_t max = devb_max_devices) {
    ASSERT_EQ(lib.open_api(), devb_ok);
    ASSERT_EQ(lib.lock_api(), devb_ok);
    // A listing returns fewer than 99 entries here, so a call that leaves count untouched fails
    // the caller's comparisons.
    count = 99;
    ASSERT_EQ(lib.get_devices(list, &count, max), devb_ok);
    ASSERT_EQ(lib.unlock_api(), devb_ok);
  }
  void select(uint32_t index) {
    ASSERT_LT(index, count);
    selected = &list[index];
    // select_device writes the handle into the descriptor, and post_select and get_params then
    // take that handle.
    ASSERT_EQ(lib.select_device(selected), devb_ok);
    ASSERT_NE(selected->handle, nullptr);
    ASSERT_EQ(lib.post_select(selected->handle, 0), devb_ok);
    ASSERT_EQ(lib.get_params(selected->handle, &params), devb_ok);
    ASSERT_NE(params, nullptr);
  }
  // The block as the receiver fills it before initialising.
  void fill_block(double rf_hz, int32_t gain_reduction = 29, uint8_t lna_state = 5) {
    params->device->sample_rate = rate;
    devb_rx_params& rx = *params->rx;
    rx.bandwidth_code = devb_bandwidth_1536;
    rx.if_code = 0;
    rx.gain_reduction = gain_reduction;
    rx.lna_state = lna_state;
    rx.gain_loop = 0;
    rx.rf_hz = rf_hz;
    rx.dc_correction = 0;
    rx.iq_correction = 0;
    rx.sync_mode = 0;
    rx.antenna_code = devb_antenna_a;
  }
  void open_streaming(double rf_hz = tuned_hz, uint32_t index = 0) {
    list_devices();
    select(index);
    // Version 1 refuses LNA states above 3, as the init cases show, so it gets state 1 while other
    // versions get state 5.
    fill_block(rf_hz, 29, selected->hw_version == 1 ? 1 : 5);
    ASSERT_EQ(lib.init(selected->handle, &callbacks, &sink), devb_ok);
  }
  void close_device() {
    // Undoes the opening steps in reverse: first the stream, then the device, then the interface.
    EXPECT_EQ(lib.uninit(selected->handle), devb_ok);
    EXPECT_EQ(lib.release_device(selected), devb_ok);
    EXPECT_EQ(lib.close_api(), devb_ok);
    selected = nullptr;
  }
  // Passes the selected entry's tuner and a second flag word of zero, the only second word that is
  // accepted.
  int32_t update(uint32_t flags) { return lib.update(selected->handle, selected->tuner, flags, 0); }
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::ifstream in(log_path);
    std::string l;
    while (std::getline(in, l))
      if (l != "load") lines.push_back(l);
    return lines;
  }
};

// Amplitude of the component at `hz` (single DFT bin, normalised).
double bin_amplitude(const std::vector<std::complex<double>>& x, double hz) {
  std::complex<double> acc = 0, rot = std::polar(1.0, -2 * M_PI * hz / rate), w = 1;
  for (const auto& v : x) {
    acc += v * w;
    w *= rot;
  }
  return std::abs(acc) / static_cast<double>(x.size());
}

// An amplitude of 3,276.7 reads -20 dB.
double level_db(double amplitude) { return 20 * std::log10(amplitude / full_scale); }

// ------------------------------------------------------------------------

TEST(SimBVariants, EachBuildExportsExactlyItsEntries) {
  struct variant {
    const char* file;
    std::set<std::string> missing;
  };
  const variant variants[] = {
      {"libsimb.so", {}},
      {"libsimb_noreq.so", {"simb_uninit"}},
  };
  for (const auto& v : variants) {
    void* so = dlopen((bin_dir + v.file).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(so, nullptr) << v.file << ": " << dlerror();
    for (const char* e : entry_names)
      EXPECT_EQ(dlsym(so, e) == nullptr, v.missing.count(e) == 1) << v.file << " " << e;
  }
}

TEST_F(SimB, ListsConfiguredDevicesInTheirDescriptors) {
  struct listed {
    std::string serial;
    int hw, tuner, mode;
  };
  struct list_case {
    const char* scene;
    uint32_t max;
    std::vector<listed> want;
  };
  std::vector<listed> twenty;
  for (int i = 1; i <= 20; i++) {
    char serial[16];
    std::snprintf(serial, sizeof serial, "SIMB%04d", i);
    twenty.push_back({serial, 3, 1, 1});
  }
  const list_case cases[] = {
      {"", 16, {{"SIMB0001", 3, 1, 1}}},
      {"devices 0", 16, {}},
      {"device serial=ONE hw=1 tuner=1 mode=1\ndevice serial=TWO hw=2 tuner=2 mode=4\n"
       "device serial=MAXV hw=255\ndevice serial=ODD hw=7 mode=2",
       16,
       {{"ONE", 1, 1, 1}, {"TWO", 2, 2, 4}, {"MAXV", 255, 1, 1}, {"ODD", 7, 1, 2}}},
      {"device serial=SAME hw=1\ndevice serial=SAME hw=2", 16, {{"SAME", 1, 1, 1}, {"SAME", 2, 1, 1}}},
      // More devices than the receiver's list holds: only as many as asked.
      {"devices 20", 16, std::vector<listed>(twenty.begin(), twenty.begin() + 16)},
      {"devices 20", 3, std::vector<listed>(twenty.begin(), twenty.begin() + 3)},
  };
  for (const auto& lc : cases) {
    SCOPED_TRACE(lc.scene);
    scene(lc.scene, std::to_string(lc.max));
    // The 0xA5 fill reveals any byte that the listing writes past its count.
    std::memset(list, 0xA5, sizeof list);
    list_devices(lc.max);
    ASSERT_EQ(count, lc.want.size());
    for (size_t i = 0; i < lc.want.size(); i++) {
      EXPECT_EQ(std::string(list[i].serial), lc.want[i].serial) << i;
      EXPECT_EQ(list[i].hw_version, lc.want[i].hw) << i;
      EXPECT_EQ(list[i].tuner, lc.want[i].tuner) << i;
      EXPECT_EQ(list[i].mode, lc.want[i].mode) << i;
      // A descriptor gets its handle only when it is selected.
      EXPECT_EQ(list[i].handle, nullptr) << "no handle before selection";
    }
    uint8_t beyond[sizeof(devb_descriptor)];
    std::memset(beyond, 0xA5, sizeof beyond);
    EXPECT_EQ(std::memcmp(&list[lc.want.size()], beyond, sizeof beyond), 0) << "written past the listed entries";
    // Each case closes the interface so the next case can open it under its own scene.
    EXPECT_EQ(lib.close_api(), devb_ok);
  }
}

TEST_F(SimB, SelectingADuplicateSerialSelectsThatEntry) {
  setenv("SIMB_LOG", log_path.c_str(), 1);
  scene("device serial=SAME hw=1\ndevice serial=SAME hw=2 tuner=2");
  list_devices();
  ASSERT_EQ(count, 2u);
  select(1);
  // The selected entry is the second one: its tuner number is the one the
  // update entry takes.
  fill_block(tuned_hz);
  ASSERT_EQ(lib.init(selected->handle, &callbacks, &sink), devb_ok);
  params->rx->rf_hz = 101000000;
  // update takes the tuner number of the selected entry, which is 2, not the 1 of the first entry.
  EXPECT_EQ(lib.update(selected->handle, 1, devb_update_frequency, 0), devb_invalid);
  EXPECT_EQ(lib.update(selected->handle, 2, devb_update_frequency, 0), devb_ok);
  // A second selection while one is held is refused; the list shows the handle.
  EXPECT_EQ(lib.select_device(&list[0]), devb_wrong_state);
  uint32_t n = 0;
  devb_descriptor again[devb_max_devices];
  // This listing runs without lock_api; it must show the held entry's handle and a null handle for
  // the other entry.
  ASSERT_EQ(lib.get_devices(again, &n, devb_max_devices), devb_ok);
  EXPECT_EQ(again[0].handle, nullptr);
  EXPECT_EQ(again[1].handle, selected->handle);
  close_device();
  auto lines = log_lines();
  // The log identifies the selection by serial and by list index 1.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "select_device SAME device=1"), lines.end());
}

TEST_F(SimB, ReportsTheInterfaceVersionOfTheScene) {
  struct version_case {
    const char* scene;
    float version;
  };
  const version_case cases[] = {{"", 3.11f}, {"api_version 3.10", 3.10f}, {"api_version 2.13", 2.13f}};
  for (const auto& vc : cases) {
    scene(vc.scene);
    float v = 0;
    ASSERT_EQ(lib.api_version(&v), devb_ok);
    EXPECT_EQ(v, vc.version) << vc.scene;
  }
  // A null output pointer is refused as invalid.
  EXPECT_EQ(lib.api_version(nullptr), devb_invalid);
}

TEST_F(SimB, CallsOutOfOrderAreRefused) {
  scene("pacing fast");
  // Listing before open_api and unlocking without a lock are both refused with wrong_state.
  EXPECT_EQ(lib.get_devices(list, &count, 16), devb_wrong_state) << "interface not open";
  EXPECT_EQ(lib.unlock_api(), devb_wrong_state) << "not locked";
  list_devices();
  EXPECT_EQ(lib.get_devices(nullptr, &count, 16), devb_invalid);
  // A copy of a listed entry with a different library_ref is not an entry the list made, so
  // selecting it is refused.
  devb_descriptor forged = list[0];
  forged.library_ref = 7;
  EXPECT_EQ(lib.select_device(&forged), devb_invalid) << "an entry the list did not make";
  select(0);
  void* h = selected->handle;
  int dummy = 0;
  EXPECT_EQ(lib.post_select(h, 1), devb_invalid);
  // The address of a local int is not a handle the library gave out.
  EXPECT_EQ(lib.get_params(&dummy, &params), devb_invalid) << "unknown handle";
  // update and uninit both need a successful init first.
  EXPECT_EQ(update(devb_update_frequency), devb_wrong_state) << "before init";
  EXPECT_EQ(lib.uninit(h), devb_wrong_state) << "before init";
  fill_block(tuned_hz);
  // The event handler is required: init refuses callbacks without one.
  devb_callbacks no_event{stream_sink::on_stream, nullptr, nullptr};
  EXPECT_EQ(lib.init(h, &no_event, &sink), devb_invalid);
  ASSERT_EQ(lib.init(h, &callbacks, &sink), devb_ok);
  EXPECT_EQ(lib.init(h, &callbacks, &sink), devb_wrong_state) << "already streaming";
  // 0x1 is not a field flag; a nonzero second flag word and a different tuner number are refused
  // too.
  EXPECT_EQ(lib.update(h, selected->tuner, 0x1, 0), devb_invalid) << "unknown flag";
  EXPECT_EQ(lib.update(h, selected->tuner, devb_update_frequency, 1), devb_invalid) << "second flag word";
  EXPECT_EQ(lib.update(h, selected->tuner + 1, devb_update_frequency, 0), devb_invalid) << "other tuner";
  EXPECT_EQ(update(devb_update_frequency), devb_ok);
  close_device();
}

TEST_F(SimB, InitChecksTheParameterBlockAndItsFault) {
  struct init_case {
    const char* name;
    const char* scene;
    void (*change)(devb_params&);
    int32_t rc;
  };
  // A null change leaves the block exactly as get_params returned it, which tests the library's
  // defaults; every other case fills the block and then alters one field. Version 1 accepts LNA
  // states only up to 3, the default version accepts 8, and version 255 ignores the antenna code.
  const init_case cases[] = {
      {"as the receiver fills it", "", [](devb_params&) {}, devb_ok},
      {"the library's own defaults", "", nullptr, devb_ok},
      {"init fails always", "init_fail", [](devb_params&) {}, devb_refused},
      {"rate too low", "", [](devb_params& p) { p.device->sample_rate = 1000000; }, devb_out_of_range},
      {"unknown bandwidth", "", [](devb_params& p) { p.rx->bandwidth_code = 1535; }, devb_out_of_range},
      {"gain reduction 60", "", [](devb_params& p) { p.rx->gain_reduction = 60; }, devb_out_of_range},
      {"LNA state 8 on an ordinary version", "", [](devb_params& p) { p.rx->lna_state = 8; }, devb_ok},
      {"LNA state 4 on version 1", "device hw=1", [](devb_params& p) { p.rx->lna_state = 4; }, devb_out_of_range},
      {"LNA state 3 on version 1", "device hw=1", [](devb_params& p) { p.rx->lna_state = 3; }, devb_ok},
      {"outside the tunable range", "freq_range 50000000 60000000", [](devb_params&) {}, devb_out_of_range},
      {"antenna code 7", "", [](devb_params& p) { p.rx->antenna_code = 7; }, devb_out_of_range},
      {"no antenna choice on version 255", "device hw=255", [](devb_params& p) { p.rx->antenna_code = 7; }, devb_ok},
  };
  for (const auto& ic : cases) {
    SCOPED_TRACE(ic.name);
    scene(std::string("pacing fast\n") + ic.scene, ic.name);
    list_devices();
    select(0);
    if (ic.change) {
      fill_block(tuned_hz);
      ic.change(*params);
    }
    EXPECT_EQ(lib.init(selected->handle, &callbacks, &sink), ic.rc);
    // close_api ends the stream that init started, so no case needs uninit.
    EXPECT_EQ(lib.close_api(), devb_ok);
  }
}

TEST_F(SimB, InitFailsOnlyAsOftenAsTheSceneSays) {
  // init_fail 2 refuses two inits and then allows them, whereas plain init_fail refuses every
  // init.
  scene("pacing fast\ninit_fail 2");
  list_devices();
  select(0);
  fill_block(tuned_hz);
  EXPECT_EQ(lib.init(selected->handle, &callbacks, &sink), devb_refused);
  EXPECT_EQ(lib.init(selected->handle, &callbacks, &sink), devb_refused);
  EXPECT_EQ(lib.init(selected->handle, &callbacks, &sink), devb_ok);
  close_device();
}

// Each update is logged with the fields its flags name, as the library read
// them, and its result; a refused one changes nothing.
TEST_F(SimB, UpdatesAreLoggedWithTheirFieldsAndResult) {
  struct update_case {
    const char* name;
    const char* scene;
    void (*change)(devb_rx_params&);
    uint32_t flags;
    int32_t rc;
    const char* line;
  };
  // Each expected line holds "update", the tuner, the flags in hex, the second word, the fields
  // the flags name as the library read them, and the result code, which is 0 for ok, 1 for
  // refused, 2 for invalid and 3 for out of range. A gain update logs both gr and lna, version 255
  // takes its bias from bias_v255, and refuse_gain 39 lets an LNA-only change through because gr
  // stays at 29.
  const update_case cases[] = {
      {"frequency", "", [](devb_rx_params& p) { p.rf_hz = 100500000; }, devb_update_frequency, devb_ok,
       "update 1 0x20000 0 rf=100500000 rc=0"},
      {"gain", "", [](devb_rx_params& p) { p.gain_reduction = 39; }, devb_update_gain, devb_ok,
       "update 1 0x8000 0 gr=39 lna=5 rc=0"},
      {"gain refused", "refuse_gain", [](devb_rx_params& p) { p.gain_reduction = 39; }, devb_update_gain,
       devb_refused, "update 1 0x8000 0 gr=39 lna=5 rc=1"},
      {"one gain refused, LNA allowed", "refuse_gain 39", [](devb_rx_params& p) { p.lna_state = 2; },
       devb_update_gain, devb_ok, "update 1 0x8000 0 gr=29 lna=2 rc=0"},
      {"LNA refused", "refuse_lna", [](devb_rx_params& p) { p.lna_state = 4; }, devb_update_gain, devb_refused,
       "update 1 0x8000 0 gr=29 lna=4 rc=1"},
      {"one LNA state refused", "refuse_lna 4", [](devb_rx_params& p) { p.lna_state = 4; }, devb_update_gain,
       devb_refused, "update 1 0x8000 0 gr=29 lna=4 rc=1"},
      {"LNA beyond version 1", "device hw=1", [](devb_rx_params& p) { p.lna_state = 5; }, devb_update_gain,
       devb_out_of_range, "update 1 0x8000 0 gr=29 lna=5 rc=3"},
      {"antenna B", "", [](devb_rx_params& p) { p.antenna_code = devb_antenna_b; }, devb_update_antenna, devb_ok,
       "update 1 0x200 0 antenna=6 rc=0"},
      {"antenna on version 1", "device hw=1", [](devb_rx_params& p) { p.antenna_code = devb_antenna_b; },
       devb_update_antenna, devb_invalid, "update 1 0x200 0 antenna=6 rc=2"},
      {"bias", "", [](devb_rx_params& p) { p.bias = 1; }, devb_update_bias, devb_ok, "update 1 0x80 0 bias=1 rc=0"},
      {"bias of version 255", "device hw=255", [](devb_rx_params& p) { p.bias_v255 = 1; }, devb_update_bias,
       devb_ok, "update 1 0x80 0 bias=1 rc=0"},
      {"notch", "", [](devb_rx_params& p) { p.notch = 1; }, devb_update_notch, devb_ok,
       "update 1 0x400 0 notch=1 rc=0"},
      {"tuning fault", "tune_fail 1", [](devb_rx_params& p) { p.rf_hz = 100500000; }, devb_update_frequency,
       devb_refused, "update 1 0x20000 0 rf=100500000 rc=1"},
      {"two fields at once", "", [](devb_rx_params& p) { p.rf_hz = 99000000; p.notch = 1; },
       devb_update_frequency | devb_update_notch, devb_ok, "update 1 0x20400 0 rf=99000000 notch=1 rc=0"},
  };
  setenv("SIMB_LOG", log_path.c_str(), 1);
  for (const auto& uc : cases) {
    SCOPED_TRACE(uc.name);
    scene(std::string("pacing fast\n") + uc.scene, uc.name);
    sink.clear(0);
    // Each case opens streaming under its own scene, and clear(0) keeps no samples.
    open_streaming();
    // Removing the log after init leaves only the lines written from the update on.
    std::filesystem::remove(log_path);
    uc.change(*params->rx);
    EXPECT_EQ(update(uc.flags), uc.rc);
    // What took effect shows in the next packets' change notes.
    size_t from;
    {
      std::lock_guard<std::mutex> g(sink.m);
      // This snapshot makes the wait count three packets that arrive after the update.
      from = sink.packets;
    }
    ASSERT_TRUE(sink.wait([from](stream_sink& s) { return s.packets >= from + 3; })) << "no delivery";
    uint32_t noted = 0;
    {
      std::lock_guard<std::mutex> g(sink.m);
      // The notes of all kept packets are ORed, including packets from before the update, so
      // packets delivered right after init must carry no note.
      for (const auto& info : sink.infos) noted |= info.changed;
    }
    // A successful update is noted with exactly its flags, and a refused one leaves no note.
    EXPECT_EQ(noted, uc.rc == devb_ok ? uc.flags : 0u);
    auto lines = log_lines();
    std::vector<std::string> updates;
    for (const auto& l : lines)
      if (l.rfind("update ", 0) == 0) updates.push_back(l);
    // Exactly one update line is expected once the other lines are filtered out.
    EXPECT_EQ(updates, std::vector<std::string>{uc.line});
    close_device();
  }
}

TEST_F(SimB, TuningFaultCountsOnlyItsCalls) {
  // tune_fail 2 counts only frequency updates, so the notch update between them succeeds.
  scene("pacing fast\ntune_fail 2");
  open_streaming();
  params->rx->rf_hz = 100500000;
  EXPECT_EQ(update(devb_update_frequency), devb_refused);
  EXPECT_EQ(update(devb_update_notch), devb_ok) << "other fields are not tuning";
  EXPECT_EQ(update(devb_update_frequency), devb_refused);
  EXPECT_EQ(update(devb_update_frequency), devb_ok);
  // 3 GHz is out of range; by this point the tuning fault has been used up.
  params->rx->rf_hz = 3000000000.0;
  EXPECT_EQ(update(devb_update_frequency), devb_out_of_range);
  close_device();
}

// Packets of 16-bit samples at 3,000,000 per second: a carrier at a chosen
// offset from the tuned frequency shows at that offset with its level.
TEST_F(SimB, StreamCarriesTheSceneAtTheTunedFrequency) {
  struct stream_case {
    const char* extra;
    double carrier_hz;
    double level;
    uint32_t packet;
  };
  // The packet lines set the expected samples per packet; without one, a packet holds 1,250
  // samples.
  const stream_case cases[] = {
      {"", 100250000, -20, 1250},
      {"packet 1000", 99400000, -12, 1000},
      {"packet 4096", 101200000, -26, 4096},
      {"pacing realtime", 100030000, -20, 1250},
  };
  // Each case skips only the probe at its own exact offset.
  const double probes[] = {250000, -600000, 1200000, 30000, 0, -250000, 800000};
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.carrier_hz);
    // The carrier at 102 MHz is 2 MHz above the tuned frequency, beyond the 1.5 MHz half rate. The
    // extra text also serves as the case name.
    scene(std::string("pacing fast\nnoise -70\n") + sc.extra + "\nstation carrier " +
              std::to_string(static_cast<long>(sc.carrier_hz)) + " " + std::to_string(sc.level) +
              "\nstation carrier 102000000 -6",  // beyond half the rate: must not alias in
          sc.extra);
    // With 1,250-sample packets, the first 24 packets fill the kept samples.
    sink.clear(dft_samples);
    open_streaming();
    ASSERT_TRUE(sink.wait([](stream_sink& s) { return s.x.size() >= dft_samples; })) << "no delivery";
    // Closing stops the stream before the sink is read.
    close_device();
    std::lock_guard<std::mutex> g(sink.m);
    const double offset = sc.carrier_hz - tuned_hz;
    EXPECT_NEAR(level_db(bin_amplitude(sink.x, offset)), sc.level, 0.3);
    for (double p : probes)
      if (p != offset) {
        EXPECT_LT(level_db(bin_amplitude(sink.x, p)), -60) << "energy at " << p;
      }
    // 16-bit signed values, far beyond the 8-bit range.
    EXPECT_LT(sink.lowest, -1000);
    EXPECT_GT(sink.highest, 1000);
    ASSERT_FALSE(sink.infos.empty());
    uint32_t next_sample = 0;
    for (size_t k = 0; k < sink.infos.size(); k++) {
      EXPECT_EQ(sink.counts[k], sc.packet);
      // Only the first packet flags a reset. Packet numbers count from 1, and first_sample is the
      // running total, for example 0, 1,250 and 2,500 for the default size.
      EXPECT_EQ(sink.resets[k], k == 0 ? 1u : 0u);
      EXPECT_EQ(sink.infos[k].packet, k + 1);
      EXPECT_EQ(sink.infos[k].first_sample, next_sample);
      next_sample += sink.counts[k];
    }
    EXPECT_EQ(sink.second_stream_packets, 0u) << "one tuner only";
  }
}

TEST_F(SimB, FrequencyUpdateRetunesTheStream) {
  // A station at 100.3 MHz shows at +100 kHz once the device is retuned to 100.2 MHz.
  scene("pacing fast\nnoise -70\nstation carrier 100300000 -20");
  sink.clear(0);
  open_streaming();
  params->rx->rf_hz = 100200000;
  ASSERT_EQ(update(devb_update_frequency), devb_ok);
  // Samples are kept only once a packet has noted the change.
  ASSERT_TRUE(sink.wait([](stream_sink& s) {
    return std::any_of(s.infos.begin(), s.infos.end(), [](const devb_stream_info& i) { return i.changed != 0; });
  })) << "no delivery";
  {
    std::lock_guard<std::mutex> g(sink.m);
    // Set under the lock, so the next on_stream call starts keeping samples.
    sink.keep_samples = dft_samples;
  }
  ASSERT_TRUE(sink.wait([](stream_sink& s) { return s.x.size() >= dft_samples; })) << "no delivery";
  close_device();
  std::lock_guard<std::mutex> g(sink.m);
  EXPECT_NEAR(level_db(bin_amplitude(sink.x, 100000)), -20, 0.3);
  // No energy may remain at the old offset.
  EXPECT_LT(level_db(bin_amplitude(sink.x, 300000)), -60);
}

// With a gain reference, the gain settings scale the scene: 1 dB per dB of
// gain reduction and 6 dB per LNA state. A gain change is announced by an
// event once it takes effect.
TEST_F(SimB, GainUpdateScalesTheSceneAndIsAnnounced) {
  struct gain_case {
    int32_t gain_reduction;
    uint8_t lna_state;
    double level;
  };
  // The expected level is -30 - (gr - 29) - 6 × (lna - 5). For example, 39/6 gives -30 - 10 - 6 =
  // -46, and 29/3 gives -30 + 12 = -18.
  const gain_case cases[] = {{29, 5, -30}, {23, 5, -24}, {29, 3, -18}, {39, 6, -46}};
  for (const auto& gc : cases) {
    // The trace tag encodes both settings, for example 2905 for 29/5.
    SCOPED_TRACE(gc.gain_reduction * 100 + gc.lna_state);
    scene("pacing fast\nnoise -90\ngain_ref 29 5\nstation carrier 100600000 -30",
          std::to_string(gc.gain_reduction) + "/" + std::to_string(gc.lna_state));
    sink.clear(0);
    open_streaming();
    params->rx->gain_reduction = gc.gain_reduction;
    params->rx->lna_state = gc.lna_state;
    ASSERT_EQ(update(devb_update_gain), devb_ok);
    ASSERT_TRUE(sink.wait([](stream_sink& s) { return !s.events.empty(); })) << "no delivery";
    {
      std::lock_guard<std::mutex> g(sink.m);
      // Samples are kept only from the gain event on, so the spectrum sees only the new gain.
      sink.keep_samples = dft_samples;
      EXPECT_EQ(sink.events[0], devb_event_gain);
      EXPECT_EQ(sink.event_infos[0].gain_reduction, gc.gain_reduction);
      EXPECT_EQ(sink.event_infos[0].lna_state, gc.lna_state);
      // The event names tuner 1 and carries the new gain values.
      EXPECT_EQ(sink.event_tuners[0], 1);
    }
    ASSERT_TRUE(sink.wait([](stream_sink& s) { return s.x.size() >= dft_samples; })) << "no delivery";
    close_device();
    std::lock_guard<std::mutex> g(sink.m);
    EXPECT_NEAR(level_db(bin_amplitude(sink.x, 600000)), gc.level, 0.3);
  }
}

// The device goes away after N packets: event 2, no further packets, every
// call but uninit and release refused; it is listed again at once, after a
// delay or never, and the fault happens once.
TEST_F(SimB, RemovalAfterPacketsAndReturn) {
  struct removal_case {
    const char* reopen;
    bool back;
  };
  // ok and 200 bring the device back, 200 after a delay that the polling loop waits out; never and
  // 600000 leave the list empty right after reopening.
  const removal_case cases[] = {{"never", false}, {"ok", true}, {"200", true}, {"600000", false}};
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.reopen);
    scene(std::string("pacing fast\ngone_after 5\nreopen ") + rc.reopen, rc.reopen);
    sink.clear(0);
    open_streaming();
    ASSERT_TRUE(sink.wait([](stream_sink& s) { return !s.events.empty(); })) << "no delivery";
    {
      std::lock_guard<std::mutex> g(sink.m);
      EXPECT_EQ(sink.events, std::vector<int32_t>{devb_event_removed});
      // The first removal event must come after exactly five packets.
      EXPECT_EQ(sink.packets_at_event, 5u);
    }
    params->rx->rf_hz = 101000000;
    // On a removed device, update and init report gone while uninit and release still succeed.
    EXPECT_EQ(update(devb_update_frequency), devb_gone);
    EXPECT_EQ(lib.init(selected->handle, &callbacks, &sink), devb_gone);
    EXPECT_EQ(lib.uninit(selected->handle), devb_ok);
    EXPECT_EQ(lib.release_device(selected), devb_ok);
    {
      std::lock_guard<std::mutex> g(sink.m);
      EXPECT_EQ(sink.packets, 5u) << "nothing after the removal";
    }
    // The receiver's recovery: close, open again, list until the device is back.
    EXPECT_EQ(lib.close_api(), devb_ok);
    ASSERT_EQ(lib.open_api(), devb_ok);
    ASSERT_EQ(lib.get_devices(list, &count, devb_max_devices), devb_ok);
    if (!rc.back) {
      EXPECT_EQ(count, 0u);
      EXPECT_EQ(lib.close_api(), devb_ok);
      continue;
    }
    // Polls up to 3,000 times at 20 ms intervals, 60 s in all, for a delayed return.
    for (int tries = 0; count == 0 && tries < 3000; tries++) {  // a delayed return
      usleep(20000);
      ASSERT_EQ(lib.get_devices(list, &count, devb_max_devices), devb_ok);
    }
    ASSERT_EQ(count, 1u);
    sink.clear(0);
    select(0);
    fill_block(tuned_hz);
    ASSERT_EQ(lib.init(selected->handle, &callbacks, &sink), devb_ok);
    ASSERT_TRUE(sink.wait([](stream_sink& s) { return s.packets >= 20; })) << "no delivery";
    close_device();
    std::lock_guard<std::mutex> g(sink.m);
    // Twenty packets after the return bring no event, which shows the fault happens only once.
    EXPECT_TRUE(sink.events.empty()) << "removed only once";
  }
}

TEST_F(SimB, StalledDeviceDeliversNothingUntilUninit) {
  scene("pacing fast\nstall_after 3");
  sink.clear(0);
  open_streaming();
  ASSERT_TRUE(sink.wait([](stream_sink& s) { return s.packets >= 3; })) << "no delivery";
  // The interface still answers while the stream hangs.
  params->rx->rf_hz = 100100000;
  // update still answers while no packets flow.
  EXPECT_EQ(update(devb_update_frequency), devb_ok);
  close_device();
  std::lock_guard<std::mutex> g(sink.m);
  // No packet arrives after the stall, and no removal event is sent.
  EXPECT_EQ(sink.packets, 3u);
  EXPECT_TRUE(sink.events.empty());
}

TEST_F(SimB, ClosingTheInterfaceEndsAStreamAndReleasesTheDevice) {
  scene("pacing fast");
  sink.clear(0);
  open_streaming();
  ASSERT_TRUE(sink.wait([](stream_sink& s) { return s.packets >= 2; })) << "no delivery";
  // Closes the interface while a stream is running and the device is selected.
  EXPECT_EQ(lib.close_api(), devb_ok);
  size_t after;
  {
    std::lock_guard<std::mutex> g(sink.m);
    // This snapshot is taken right after the close; an unchanged count at the end shows that no
    // packet arrived later.
    after = sink.packets;
  }
  list_devices();
  ASSERT_EQ(count, 1u);
  // The device is free again: it is listed with a null handle and can be selected.
  EXPECT_EQ(list[0].handle, nullptr);
  select(0);  // the device is free again
  std::lock_guard<std::mutex> g(sink.m);
  EXPECT_EQ(sink.packets, after);
}

TEST_F(SimB, CallLogFollowsTheReceiversOpeningAndClosing) {
  // The log is set before the first call, so every entry call is recorded.
  setenv("SIMB_LOG", log_path.c_str(), 1);
  scene("pacing fast");
  float v;
  ASSERT_EQ(lib.open_api(), devb_ok);
  ASSERT_EQ(lib.api_version(&v), devb_ok);
  ASSERT_EQ(lib.lock_api(), devb_ok);
  ASSERT_EQ(lib.get_devices(list, &count, devb_max_devices), devb_ok);
  ASSERT_EQ(lib.unlock_api(), devb_ok);
  select(0);
  fill_block(99900000, 29, 5);
  ASSERT_EQ(lib.init(selected->handle, &callbacks, &sink), devb_ok);
  params->rx->notch = 1;
  ASSERT_EQ(update(devb_update_notch), devb_ok);
  close_device();
  // There is one line per call in call order. get_devices records the maximum and the number
  // listed, select_device records the serial and index, and init records every field of the block
  // as filled.
  const std::vector<std::string> expected = {
      "open_api",
      "api_version",
      "lock_api",
      "get_devices 16 listed=1",
      "unlock_api",
      "select_device SIMB0001 device=0",
      "post_select 0",
      "get_params",
      "init rate=3000000 bw=1536 if=0 gr=29 lna=5 loop=0 rf=99900000 dc=0 iq=0 sync=0 antenna=5 bias=0 notch=0 rc=0",
      "update 1 0x400 0 notch=1 rc=0",
      "uninit",
      "release_device",
      "close_api"};
  EXPECT_EQ(log_lines(), expected);
}

}  // namespace
