// Device front-end B against the simulated device library B: what it asks of
// the library (read back from the library's call log), which device it
// chooses, the parameter block by hardware version, the setters' results and
// refusals, the frequency rule, removal and recovery.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/dev_b.h"

namespace {

// The library's stream and event threads update these counters while the test reads them, hence
// atomics; SetUp zeroes them for each test.
struct receiver_sink {
  std::atomic<uint64_t> samples{0};
  std::atomic<int32_t> packets{0};
  std::atomic<int32_t> removed{0};
};
// One shared sink, passed as the context of every open.
receiver_sink sink;

// Serves as both stream callbacks given to bdev_open and counts samples and packets across both.
void on_stream(const int16_t*, const int16_t*, uint32_t count, void* context) {
  auto* s = static_cast<receiver_sink*>(context);
  s->samples += count;
  s->packets++;
}
// Only the removal event is kept; other events are ignored.
void on_event(int32_t event, void* context) {
  if (event == dev_event_removed) static_cast<receiver_sink*>(context)->removed = 1;
}

class DevB : public ::testing::Test {
 protected:
  std::string log_path;
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The file name carries the process id and the test name, so no two tests or processes write
    // to one log.
    log_path = (std::filesystem::temp_directory_path() /
                ("devb_log_" + std::to_string(getpid()) + "_" + info->name())).string();
    std::filesystem::remove(log_path);
    setenv("SIMB_LOG", log_path.c_str(), 1);
    setenv("SIMB_PACING", "fast", 1);
    sink.samples = 0;
    sink.packets = 0;
    sink.removed = 0;
    // Runs before any device is open, when the setters only store their values.
    defaults();
  }
  // The module keeps its stored values between opens: every case starts
  // from the same ones.
  static void defaults() {
    int32_t r;
    // Step 1, gain 30, antenna 0, bias and notch off, and 100 MHz are the stored start values;
    // rows later expect gain 30 back from a refused gain change.
    bdev_set_lna_step(0, 1, &r);
    bdev_set_gain(0, 30, &r);
    bdev_set_antenna(0, 0);
    bdev_set_bias(0, 0);
    bdev_set_notch(0, 0);
    bdev_set_frequency(0, 100000000);
  }
  // One unload balances the load() a test made; tests that load twice unload the extra reference
  // themselves.
  void TearDown() override {
    bdev_close();
    bdev_unload();
    std::filesystem::remove(log_path);
    unsetenv("SIMB_LOG");
    unsetenv("SIMB_SCENE_TEXT");
    unsetenv("SIMB_PACING");
  }
  // Each case names itself, so that the library reads a fresh scene.
  void load(const std::string& scene, const std::string& case_name = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    setenv("SIMB_SCENE_TEXT", (scene + "\n# " + info->name() + " " + case_name).c_str(), 1);
    // A failing ASSERT here returns only from this helper. The calling test goes on, so its later
    // checks fail instead.
    ASSERT_EQ(bdev_load(), 0);
  }
  // An empty serial opens the first device listed.
  int32_t open(const char* serial = "") { return bdev_open(serial, on_stream, on_stream, on_event, &sink); }
  // Collects, in order, the log lines that begin with prefix; a missing log gives an empty list.
  std::vector<std::string> log(const char* prefix) {
    std::vector<std::string> lines;
    std::ifstream in(log_path);
    std::string l;
    while (std::getline(in, l))
      if (l.rfind(prefix, 0) == 0) lines.push_back(l);
    return lines;
  }
  void clear_log() { std::filesystem::remove(log_path); }
  // Polls every 2 ms, at most 5000 times, and returns the last check, so a condition that never
  // holds costs about ten seconds.
  static bool wait_for(const std::function<bool()>& done) {
    for (int k = 0; k < 5000 && !done(); k++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  }
};

TEST_F(DevB, ReportsTheInterfaceVersion) {
  float v = -1;
  // Before any load the call fails with -1 and still writes 0.
  EXPECT_EQ(bdev_api_version(&v), -1);  // not loaded
  EXPECT_EQ(v, 0.0f);
  load("api_version 3.10");
  EXPECT_EQ(bdev_api_version(&v), 0);
  EXPECT_FLOAT_EQ(v, 3.10f);
}

TEST_F(DevB, ListsAtMost16Devices) {
  struct row {
    const char* scene;
    int32_t count;
  };
  // Twenty listed devices are cut to 16. Serials run from SIMB0001 upward, so the last listed one
  // is SIMB followed by the count.
  for (row r : {row{"devices 0", 0}, row{"devices 3", 3}, row{"devices 20", 16}}) {
    SCOPED_TRACE(r.scene);
    load(r.scene, r.scene);
    EXPECT_EQ(bdev_count(), r.count);
    if (r.count > 0) {
      const char* serial;
      int32_t hw, tuner, mode;
      bdev_device_info(r.count - 1, &serial, &hw, &tuner, &mode);
      // Sixteen characters hold "SIMB", four digits and the terminator with room to spare.
      char want[16];
      std::snprintf(want, sizeof want, "SIMB%04d", r.count);
      EXPECT_STREQ(serial, want);
      EXPECT_EQ(hw, 3);
    }
    bdev_unload();
  }
}

TEST_F(DevB, ChoosesTheDeviceBySerial) {
  struct row {
    const char* serial;
    int32_t rc;
    const char* chosen;
    int32_t hw;
  };
  const char* scene =
      "device serial=ONE hw=1\ndevice serial=SAME hw=2\ndevice serial=TWO hw=7\ndevice serial=SAME hw=255";
  // An empty serial picks the first device. A serial listed twice picks the later entry, hw 255.
  // Matching is case-sensitive, and a failed open reports an empty serial with hw 0.
  const row rows[] = {{"", 0, "ONE", 1},        {"TWO", 0, "TWO", 7}, {"SAME", 0, "SAME", 255},
                      {"NONE", 1, "", 0},       {"two", 1, "", 0}};
  for (row r : rows) {
    SCOPED_TRACE(r.serial);
    load(scene, r.serial);
    EXPECT_EQ(open(r.serial), r.rc);
    const char* serial;
    int32_t hw, tuner, mode;
    bdev_selected_info(&serial, &hw, &tuner, &mode);
    EXPECT_STREQ(serial, r.chosen);
    EXPECT_EQ(hw, r.hw);
    if (r.rc == 0) {
      EXPECT_STREQ(bdev_selected_serial(), r.chosen);
    }
    bdev_close();
    bdev_unload();
  }
}

// The block as open fills it, from the values the setters stored before.
TEST_F(DevB, OpenFillsTheBlockByHardwareVersion) {
  struct row {
    const char* name;
    int32_t hw, hz, lna_step, antenna, bias, notch;
    const char* init;
    int32_t step_after;
  };
  // With the stored antenna, bias and notch all at 1, version 1 still sends antenna=5, bias=0 and
  // notch=0, while version 3 sends antenna=6, bias=1 and notch=1.
  const row rows[] = {
      {"version 1 takes step 2", 1, 100000000, 0, 1, 1, 1,
       "init rate=3000000 bw=1536 if=0 gr=39 lna=1 loop=0 rf=100000000 dc=0 iq=0 sync=0 antenna=5 bias=0 notch=0 rc=0",
       2},
      {"version 255 takes step 3 and its own bias", 255, 100000000, 0, 1, 1, 1,
       "init rate=3000000 bw=1536 if=0 gr=39 lna=5 loop=0 rf=100000000 dc=0 iq=0 sync=0 antenna=5 bias=1 notch=0 rc=0",
       3},
      {"other versions keep the step", 3, 100000000, 1, 1, 1, 1,
       "init rate=3000000 bw=1536 if=0 gr=39 lna=7 loop=0 rf=100000000 dc=0 iq=0 sync=0 antenna=6 bias=1 notch=1 rc=0",
       1},
      {"other versions from 420 MHz take step 3", 2, 430000000, 1, 0, 0, 0,
       "init rate=3000000 bw=1536 if=0 gr=39 lna=5 loop=0 rf=430000000 dc=0 iq=0 sync=0 antenna=5 bias=0 notch=0 rc=0",
       3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    load("device serial=X hw=" + std::to_string(r.hw), r.name);
    int32_t result;
    bdev_set_frequency(0, r.hz);
    bdev_set_lna_step(0, r.lna_step, &result);
    bdev_set_gain(0, 20, &result);  // sent as gain reduction 39
    bdev_set_antenna(0, r.antenna);
    bdev_set_bias(0, r.bias);
    bdev_set_notch(0, r.notch);
    EXPECT_TRUE(log("update").empty()) << "setters before open only store";
    ASSERT_EQ(open(), 0);
    // Opening sends exactly one init line, built from the stored values.
    EXPECT_EQ(log("init"), std::vector<std::string>{r.init});
    // The step read back after open is the one the version rule chose, which is not always the
    // stored one.
    EXPECT_EQ(bdev_lna_step(0), r.step_after);
    bdev_close();
    bdev_unload();
    clear_log();
  }
}

TEST_F(DevB, SettersSendTheirFieldsAndKeepRefusedValues) {
  struct row {
    const char* name;
    const char* scene;
    // Captureless lambdas convert to this plain function pointer; result receives the value the
    // setter kept.
    int32_t (*act)(int32_t* result);
    int32_t rc, result;
    std::vector<std::string> updates;
  };
  const row rows[] = {
      {"gain 20", "", [](int32_t* r) { return bdev_set_gain(0, 20, r); }, 0, 20,
       {"update 1 0x8000 0 gr=39 lna=7 rc=0"}},
      {"gain refused", "refuse_gain", [](int32_t* r) { return bdev_set_gain(0, 20, r); }, 1, 30,
       {"update 1 0x8000 0 gr=39 lna=7 rc=1"}},
      {"LNA step 1, version 3", "", [](int32_t* r) { return bdev_set_lna_step(0, 1, r); }, 0, 1,
       {"update 1 0x8000 0 gr=29 lna=7 rc=0"}},
      {"LNA step 1, version 1", "device hw=1", [](int32_t* r) { return bdev_set_lna_step(0, 1, r); }, 0, 1,
       {"update 1 0x8000 0 gr=29 lna=2 rc=0"}},
      {"LNA step 6 clamped on version 1", "device hw=1", [](int32_t* r) { return bdev_set_lna_step(0, 6, r); }, 0,
       3, {"update 1 0x8000 0 gr=29 lna=0 rc=0"}},
      {"LNA refused", "refuse_lna", [](int32_t* r) { return bdev_set_lna_step(0, 4, r); }, 1, 1,
       {"update 1 0x8000 0 gr=29 lna=4 rc=1"}},
      {"antenna B", "", [](int32_t*) { return bdev_set_antenna(0, 1); }, 0, 0, {"update 1 0x200 0 antenna=6 rc=0"}},
      {"no antenna on version 1", "device hw=1", [](int32_t*) { return bdev_set_antenna(0, 1); }, 0, 0, {}},
      {"notch", "", [](int32_t*) { return bdev_set_notch(0, 1); }, 0, 0, {"update 1 0x400 0 notch=1 rc=0"}},
      {"bias of version 255", "device hw=255", [](int32_t*) { return bdev_set_bias(0, 1); }, 0, 0,
       {"update 1 0x80 0 bias=1 rc=0"}},
      {"frequency", "", [](int32_t*) { return bdev_set_frequency(0, 101000000); }, 0, 0,
       {"update 1 0x20000 0 rf=101000000 rc=0"}},
      {"frequency refused", "tune_fail 1", [](int32_t*) { return bdev_set_frequency(0, 101000000); }, 1, 0,
       {"update 1 0x20000 0 rf=101000000 rc=1"}},
      // The frequency rule raises a low LNA step first where the band needs it.
      {"version 1 below 60 MHz", "device hw=1", [](int32_t*) { return bdev_set_frequency(0, 50000000); }, 0, 0,
       {"update 1 0x8000 0 gr=29 lna=0 rc=0", "update 1 0x20000 0 rf=50000000 rc=0"}},
      {"version 2 from 420 MHz", "device hw=2", [](int32_t*) { return bdev_set_frequency(0, 420000000); }, 0, 0,
       {"update 1 0x8000 0 gr=29 lna=5 rc=0", "update 1 0x20000 0 rf=420000000 rc=0"}},
      {"version 3 never raises", "device hw=3", [](int32_t*) { return bdev_set_frequency(0, 50000000); }, 0, 0,
       {"update 1 0x20000 0 rf=50000000 rc=0"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // Stored values outlive open and close, so each row restores the defaults before loading.
    defaults();
    load(r.scene, r.name);
    ASSERT_EQ(open(), 0);
    int32_t result = -1, step = -1;
    // Version 1 opens at step 2: bring every case to the same start.
    bdev_set_lna_step(0, 1, &step);
    // The log is cleared after the open and the step reset, so updates holds only what the action
    // sent.
    clear_log();
    int32_t rc = r.act(&result);
    EXPECT_EQ(rc, r.rc);
    // Rows with result 0 leave the kept value unchecked. A refused gain keeps the stored 30, a
    // refused step keeps 1, and a step request of 6 on version 1 is kept as 3.
    if (r.result != 0) {
      EXPECT_EQ(result, r.result);
    }
    // Version 1 sends no antenna update at all, so its row expects an empty list.
    EXPECT_EQ(log("update"), r.updates);
    bdev_close();
    bdev_unload();
  }
}

TEST_F(DevB, RefusedInitialisationIsReportedAndNotStreaming) {
  load("init_fail");
  // A refused init makes open report devb_refused, and no update follows.
  EXPECT_EQ(open(), devb_refused);
  EXPECT_EQ(bdev_set_frequency(0, 101000000), 0);  // stored only
  EXPECT_TRUE(log("update").empty());
}

// Removal arrives as event 2; the recovery closes, reloads and opens the
// kept serial again, with the values stored before.
TEST_F(DevB, RemovalAndRecoveryKeepFrequencyAndGain) {
  // The scene removes device KEEP while it streams and lets it be opened again later.
  load("device serial=KEEP hw=3\ngone_after 5\nreopen 100");
  int32_t r;
  bdev_set_gain(0, 25, &r);
  bdev_set_lna_step(0, 2, &r);
  bdev_set_frequency(0, 99500000);
  ASSERT_EQ(open("KEEP"), 0);
  ASSERT_TRUE(wait_for([] { return sink.removed.load() != 0; }));
  // While the device is removed, a setter returns devb_gone but its value is still stored: the
  // recovery's init carries rf=99600000.
  EXPECT_EQ(bdev_set_frequency(0, 99600000), devb_gone);
  int32_t rc = 1;
  // Each attempt closes, unloads, reloads and opens the serial kept as selected. It waits 20 ms
  // after a failure and stops after 100 attempts.
  for (int attempt = 0; attempt < 100 && rc != 0; attempt++) {
    bdev_close();
    bdev_unload();
    ASSERT_EQ(bdev_load(), 0);
    rc = open(bdev_selected_serial());
    if (rc != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(rc, 0);
  EXPECT_STREQ(bdev_selected_serial(), "KEEP");
  const auto inits = log("init");
  // One init comes from the first open and one from the recovery; gain 25 and step 2 come back as
  // gr=34 and lna=6.
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1],
            "init rate=3000000 bw=1536 if=0 gr=34 lna=6 loop=0 rf=99600000 dc=0 iq=0 sync=0 antenna=5 bias=0 "
            "notch=0 rc=0");
  const int32_t before = sink.packets.load();
  // Packets must flow again after the recovery.
  EXPECT_TRUE(wait_for([before] { return sink.packets.load() > before + 3; }));
  bdev_close();
  // After close, no callback is still running in the module.
  EXPECT_EQ(bdev_callbacks_in_flight(), 0);
}

// Unloading waits while a library thread is inside a callback, since it
// returns into the library's code. The test holds a mapping of its own, so
// the library's stream thread, which goes on after the unload, stays
// harmless, and ends it through that mapping.
std::atomic<bool> hold_callback{false};
// Set by the callback while it is held, so the test knows a library thread is inside it.
std::atomic<bool> in_callback{false};
void holding_stream(const int16_t*, const int16_t*, uint32_t, void*) {
  in_callback = true;
  while (hold_callback.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  in_callback = false;
}

TEST_F(DevB, UnloadWaitsForCallbacksInFlight) {
  // The test's own dlopen keeps the library mapped after bdev_unload drops the module's reference.
  void* own = dlopen((std::string(RX_TEST_BIN_DIR) + "/bin/libsimb.so").c_str(), RTLD_NOW);
  ASSERT_NE(own, nullptr);
  load("");
  hold_callback = true;
  ASSERT_EQ(bdev_open("", holding_stream, holding_stream, on_event, &sink), 0);
  ASSERT_TRUE(wait_for([] { return in_callback.load(); }));
  // The module counts the held callback as in flight.
  EXPECT_EQ(bdev_callbacks_in_flight(), 1);
  std::atomic<bool> unloaded{false};
  std::thread unloader([&] {
    bdev_unload();
    unloaded = true;
  });
  // Well inside the unload's longest wait (1 s).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(unloaded.load()) << "unloaded while a callback ran";
  hold_callback = false;
  unloader.join();
  // Releasing the callback lets the unload finish.
  EXPECT_TRUE(unloaded.load());
  // Called through the test's own mapping, since the module no longer has the library.
  auto close_api = reinterpret_cast<devb_close_api_fn>(dlsym(own, "simb_close_api"));
  ASSERT_NE(close_api, nullptr);
  EXPECT_EQ(close_api(), devb_ok);  // ends the stream and releases the device
  // Drops the test's own reference once the stream has ended.
  dlclose(own);
  // The selection went with the library: a fresh load opens again.
  load("", "again");
  EXPECT_EQ(open(), 0);
}

// A device the library will not select (here: another caller holds it) is
// reported with the library's code and left alone: nothing is selected and
// nothing is sent to it.
TEST_F(DevB, RefusedSelectionIsReportedAndTheDeviceNotUsed) {
  // Through its own mapping, the test selects the first device itself, so the module's open finds
  // it taken.
  void* own = dlopen((std::string(RX_TEST_BIN_DIR) + "/bin/libsimb.so").c_str(), RTLD_NOW);
  ASSERT_NE(own, nullptr);
  load("");
  auto get_devices = reinterpret_cast<devb_get_devices_fn>(dlsym(own, "simb_get_devices"));
  auto select_device = reinterpret_cast<devb_select_device_fn>(dlsym(own, "simb_select_device"));
  auto release_device = reinterpret_cast<devb_release_device_fn>(dlsym(own, "simb_release_device"));
  ASSERT_TRUE(get_devices && select_device && release_device);
  devb_descriptor list[devb_max_devices];
  uint32_t count = 0;
  ASSERT_EQ(get_devices(list, &count, devb_max_devices), devb_ok);
  ASSERT_EQ(select_device(&list[0]), devb_ok);
  clear_log();
  // The library's refusal code is passed through unchanged.
  EXPECT_EQ(open(), devb_wrong_state);
  const char* serial;
  int32_t hw, tuner, mode;
  bdev_selected_info(&serial, &hw, &tuner, &mode);
  EXPECT_STREQ(serial, "");
  // With nothing selected, the setter only stores and returns 0.
  EXPECT_EQ(bdev_set_frequency(0, 101000000), 0);
  EXPECT_TRUE(log("init").empty());
  EXPECT_TRUE(log("update").empty());
  EXPECT_EQ(release_device(&list[0]), devb_ok);
  dlclose(own);
  // Once the test releases the device, an open through the module works.
  EXPECT_EQ(open(), 0);
}

TEST_F(DevB, LoadCountsReferences) {
  load("");
  // A second load adds a reference; the library stays loaded until both are released.
  ASSERT_EQ(bdev_load(), 0);
  bdev_unload();
  EXPECT_GT(bdev_count(), 0) << "still loaded after one of two unloads";
  bdev_unload();
  EXPECT_EQ(bdev_count(), 0);
  bdev_unload();  // the count stays at 0
  // After the count has reached 0, loading again binds the library afresh; TearDown's unload
  // balances it.
  load("");
  EXPECT_EQ(bdev_count(), 1);
}

}  // namespace
