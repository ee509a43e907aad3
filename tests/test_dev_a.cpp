// Device front-end A against the simulated device library.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "devices/dev_a.h"
#include "runtime/runtime.h"

namespace {

// Directory holding the simulated device libraries, built from RX_TEST_BIN_DIR; loaded_library
// appends a file name to it.
const std::string bin_dir = std::string(RX_TEST_BIN_DIR) + "/bin/";
// Set by scene() and read by call_log(); the process id keeps test processes running at the same
// time from sharing one log.
std::string log_path;

// Each test describes its simulated hardware; the library reads it when no
// device is open.
void scene(const std::string& text) {
  setenv("SIMA_SCENE_TEXT", text.c_str(), 1);
  setenv("SIMA_PACING", "fast", 1);
  unsetenv("SIMA_SCENE");
  log_path = "/tmp/rx_dev_a_log_" + std::to_string(getpid()) + ".txt";
  // Removing the old log means call_log() sees only calls made since this scene was set.
  std::remove(log_path.c_str());
  setenv("SIMA_LOG", log_path.c_str(), 1);
}

// Reads the whole call log as one string; when no log file exists yet, the result is empty.
std::string call_log() {
  std::ifstream in(log_path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Loads a library for one test scope and keeps the load result in rc. The destructor stops and
// closes every slot, then unloads until the load count reaches zero, so the next test starts with
// nothing bound whatever this one loaded.
struct loaded_library {
  explicit loaded_library(const char* file = "libsima.so") {
    rc = dev_load((bin_dir + file).c_str());
  }
  ~loaded_library() {
    for (int32_t i = 0; i < dev_max_devices; i++) {
      dev_stop_reading(i);
      dev_close(i);
    }
    while (dev_loaded_count() > 0) dev_unload();
    // Also resets records that tests write directly, such as the gain list filled by hand in the
    // nearest-gain test.
    dev_clear_table();
  }
  int32_t rc;
};

// Atomic because the handler runs on the reading thread while the test polls these values.
std::atomic<int32_t> blocks_seen{0};
std::atomic<uint32_t> last_length{0};

// The receiver's intake as the front-end sees it: a sink that counts.
void test_block_handler(uint8_t*, uint32_t length, void*) {
  blocks_seen.fetch_add(1);
  last_length.store(length);
}

// Two loads count two references. After one unload the library stays bound, so the device count
// and the switch entry are still available.
TEST(DevA, LoadCountsReferencesAndBindsOnce) {
  scene("devices 2\n");
  loaded_library lib;
  ASSERT_EQ(lib.rc, dev_load_ok);
  EXPECT_EQ(dev_loaded_count(), 1);
  EXPECT_EQ(dev_load((bin_dir + "libsima.so").c_str()), dev_load_ok);
  EXPECT_EQ(dev_loaded_count(), 2);
  dev_unload();
  EXPECT_EQ(dev_loaded_count(), 1);
  EXPECT_EQ(dev_count(), 2);
  EXPECT_EQ(dev_has_switch(), 1);
}

TEST(DevA, MissingLibraryAndMissingRequiredEntry) {
  scene("devices 1\n");
  EXPECT_EQ(dev_load("/nonexistent/libsima.so"), dev_load_no_library);
  EXPECT_EQ(dev_count(), 0);
  {
    // A library lacking a required entry is refused like a missing one and binds nothing, so
    // opening device 0 fails with 1.
    loaded_library lib("libsima_noreq.so");
    EXPECT_EQ(lib.rc, dev_load_no_library);
    EXPECT_EQ(dev_loaded_count(), 0);
    EXPECT_EQ(dev_count(), 0);  // nothing stays bound
    EXPECT_EQ(dev_open(0), 1);
  }
  // A complete library loads afterwards as if nothing had happened.
  loaded_library lib("libsima.so");
  EXPECT_EQ(lib.rc, dev_load_ok);
}

TEST(DevA, MissingOptionalEntriesAreNotFailures) {
  struct row {
    const char* file;
    int32_t has_switch;
  } rows[] = {{"libsima_noswitch.so", 0}, {"libsima_nogroup.so", 0}, {"libsima.so", 1}};
  // Each row loads a library with an optional entry left out. Loading and opening still succeed;
  // where dev_has_switch reports 0, the switch setter returns dev_missing_entry.
  for (const row& r : rows) {
    scene("devices 1\n");
    loaded_library lib(r.file);
    ASSERT_EQ(lib.rc, dev_load_ok) << r.file;
    EXPECT_EQ(dev_has_switch(), r.has_switch) << r.file;
    ASSERT_EQ(dev_open(0), 0);
    EXPECT_EQ(dev_set_switch(0, 1), r.has_switch ? 0 : dev_missing_entry) << r.file;
  }
}

TEST(DevA, OpenChecksIndexAndPassesLibraryRefusal) {
  // The scene makes device 1 refuse to open while device 0 opens normally.
  scene("devices 2\nopen_fail 1\n");
  loaded_library lib;
  // Indexes outside the table, below zero or at 32, are rejected with 1.
  EXPECT_EQ(dev_open(-1), 1);
  EXPECT_EQ(dev_open(32), 1);
  int32_t rc = dev_open(1);
  EXPECT_NE(rc, 0);
  // A refused open leaves no handle in the record and marks the slot failed.
  EXPECT_EQ(dev_table[1].handle.load(), 0);
  EXPECT_EQ(dev_failed(1), 1);
  ASSERT_EQ(dev_open(0), 0);
  EXPECT_EQ(dev_failed(0), 0);
  EXPECT_STREQ(dev_table[0].tag, "SIMTAG01");
  EXPECT_GT(dev_gain_count(0), 0);
}

// The expected values equal hz minus (hz × tenths + 5,000,000) / 10^7, truncated toward zero. For
// 433,920,000 Hz and 9999 tenths, the product plus 5,000,000 is 4,338,771,080,000, which gives
// 433,877 and then 433,486,123 Hz; such products do not fit in 32 bits.
TEST(DevA, CorrectionArithmetic) {
  struct row {
    int32_t hz, tenths, expected;
  } rows[] = {
      {100000000, 12, 99999880},
      {100000000, -12, 100000119},  // (-1,200,000,000 + 5,000,000) / 10^7 truncates to -119
      {100000000, 0, 100000000},
      {433920000, 9999, 433486123},
      {50000000, -9999, 50049994},
  };
  for (const row& r : rows)
    EXPECT_EQ(dev_corrected_frequency(r.hz, r.tenths), r.expected) << r.hz << " " << r.tenths;
}

TEST(DevA, FrequencyAndCorrectionReachTheTuner) {
  scene("devices 1\n");
  loaded_library lib;
  ASSERT_EQ(dev_open(0), 0);
  EXPECT_EQ(dev_set_frequency(0, 100000000), 0);
  EXPECT_EQ(dev_set_correction(0, 12), 0);  // re-sends the stored frequency corrected
  std::string log = call_log();
  EXPECT_NE(log.find("set_center_freq 100000000"), std::string::npos) << log;
  EXPECT_NE(log.find("set_center_freq 99999880"), std::string::npos) << log;
  // Only the log written after this point is searched, so the earlier set_center_freq lines do not
  // count.
  size_t before = call_log().size();
  EXPECT_EQ(dev_set_frequency(0, 0), 0);  // nothing tuned: no library call
  EXPECT_EQ(call_log().substr(before).find("set_center_freq"), std::string::npos);
}

TEST(DevA, NearestGainTiesGoToTheHigherIndex) {
  struct row {
    std::vector<int32_t> list;
    int32_t value, expected;
  } rows[] = {
      {{0, 9, 14, 27}, 20, 2},
      {{10, 20}, 15, 1},
      {{10, 20}, -100, 0},
      {{10, 20}, 1000, 1},
      {{}, 50, 0},
  };
  // Slot 5 is filled by hand, without a library or an open device, so only the search itself is
  // exercised.
  dev_record& r = dev_table[5];
  // For 20 in {0,9,14,27}, 14 is 6 away and 27 is 7 away, giving index 2. 15 is equally far from
  // 10 and 20 and takes index 1, and an empty list gives 0.
  for (const row& c : rows) {
    r.gain_count = static_cast<int32_t>(c.list.size());
    for (size_t i = 0; i < c.list.size(); i++) r.gain_list[i] = c.list[i];
    EXPECT_EQ(dev_nearest_gain(5, c.value), c.expected);
  }
  dev_clear_table();
}

TEST(DevA, GainStepsStayInsideTheListAndRefusalFailsTheDevice) {
  // refuse_gain 99 names a value not in the list, so no gain in this test is refused.
  scene("device gains=0,9,14,27\nrefuse_gain 99\n");
  loaded_library lib;
  ASSERT_EQ(dev_open(0), 0);
  ASSERT_EQ(dev_gain_count(0), 4);
  EXPECT_EQ(dev_set_gain_value(0, 20), 0);
  EXPECT_EQ(dev_table[0].gain_index, 2);
  EXPECT_EQ(dev_table[0].gain_value, 14);
  // From index 2, a step of 5 stops at the last index, 3, and a step of -9 stops at index 0.
  EXPECT_EQ(dev_step_gain(0, 5), 0);
  EXPECT_EQ(dev_table[0].gain_index, 3);
  EXPECT_EQ(dev_step_gain(0, -9), 0);
  EXPECT_EQ(dev_table[0].gain_index, 0);
  EXPECT_EQ(dev_set_gain_auto(0), 0);
  EXPECT_EQ(dev_table[0].gain_value, dev_gain_auto_value);
  // The log shows that the nearest listed value, 14, reached the tuner for the request of 20.
  EXPECT_NE(call_log().find("set_tuner_gain 14"), std::string::npos);
  EXPECT_EQ(dev_failed(0), 0);
}

TEST(DevA, RefusedGainMarksTheDeviceFailed) {
  scene("device gains=0,9,14,27\nrefuse_gain 14\n");
  loaded_library lib;
  ASSERT_EQ(dev_open(0), 0);
  EXPECT_NE(dev_set_gain_value(0, 14), 0);
  EXPECT_EQ(dev_failed(0), 1);
  EXPECT_EQ(dev_set_frequency(0, 100000000), 1);  // blocked until reopened
  EXPECT_EQ(dev_close(0), 0);
  ASSERT_EQ(dev_open(0), 0);
  EXPECT_EQ(dev_failed(0), 0);
}

TEST(DevA, EmptyGainListStepsToAutomatic) {
  scene("device gains=\n");
  loaded_library lib;
  ASSERT_EQ(dev_open(0), 0);
  EXPECT_EQ(dev_gain_count(0), 0);
  dev_step_gain(0, 1);
  // With no gains to step through, the record falls back to automatic gain with index -1.
  EXPECT_EQ(dev_table[0].gain_index, -1);
  EXPECT_EQ(dev_table[0].gain_value, dev_gain_auto_value);
}

TEST(DevA, ReadingStartsOnceAndStopsOnRequest) {
  scene("devices 1\n");
  loaded_library lib;
  ASSERT_EQ(dev_open(0), 0);
  rx.device_index.store(0);
  ASSERT_EQ(dev_set_frequency(0, 100000000), 0);
  EXPECT_EQ(dev_stop_reading(0), 0);  // not reading: the failed flag, at once
  blocks_seen.store(0);
  // The test expects every delivered block to have length 307200, the value passed last here.
  EXPECT_EQ(dev_start_reading(0, test_block_handler, nullptr, 8, 307200), 0);
  EXPECT_EQ(dev_table[0].running.load(), 1);
  EXPECT_EQ(dev_start_reading(0, test_block_handler, nullptr, 8, 307200), 0);  // no second reader
  for (int32_t w = 0; w < 10000 && blocks_seen.load() < 5; w++) thr_sleep_ms(1);
  ASSERT_GE(blocks_seen.load(), 5);
  EXPECT_EQ(last_length.load(), 307200u);
  EXPECT_EQ(dev_stop_reading(0), 0);
  EXPECT_EQ(dev_table[0].running.load(), 0);
  EXPECT_EQ(dev_failed(0), 0);  // a requested stop is not a failure
}

TEST(DevA, ReadingThatEndsByItselfFailsTheDevice) {
  // The simulated device goes away after a few blocks and never comes back, so the reading ends
  // without a stop request.
  scene("devices 1\ngone_after 3\nreopen never\n");
  loaded_library lib;
  ASSERT_EQ(dev_open(0), 0);
  rx.device_index.store(0);
  ASSERT_EQ(dev_set_frequency(0, 100000000), 0);
  dev_start_reading(0, test_block_handler, nullptr, 8, 307200);
  // Waits for the reader to clear running by itself; no stop is called in this test before the
  // destructor.
  for (int32_t w = 0; w < 10000 && dev_table[0].running.load(); w++) thr_sleep_ms(1);
  ASSERT_EQ(dev_table[0].running.load(), 0);
  EXPECT_EQ(dev_failed(0), 1);
  EXPECT_EQ(dev_table[0].failed.load(), 1);
}

TEST(DevA, AvoidanceWindowsOnlyForTunerType5) {
  struct row {
    int32_t type, hz, tenths, expected;
  } rows[] = {
      {5, 100830000, 0, 1},   // inside 100816-100848 kHz
      {3, 100830000, 0, 0},   // other tuners never avoid
      {5, 100000000, 0, 0},
      {5, 100791000, 0, 0},   // 25 kHz margin is exclusive: 100816 - 25 = 100791
      {5, 100791001, 0, 1},
      {5, 174330000, 0, 1},   // the row with its edges swapped still covers 174328-174332
      {5, 174340000, 0, 0},
      {5, 55800000, 0, 1},
      {5, 1062100000, 0, 1},
      {5, 1062105000, 0, 0},
  };
  // Only type 5 is checked against the windows. A frequency counts when it lies inside a window
  // widened by 25 kHz on each side, with the widened edges themselves outside.
  for (const row& r : rows)
    EXPECT_EQ(dev_in_avoid_window(r.type, r.hz, r.tenths), r.expected) << r.type << " " << r.hz;
  // The correction moves the frequency the tuner sees: +1000.0 ppm at 100.83 MHz
  // lowers it by 100.83 kHz, out of the window.
  EXPECT_EQ(dev_in_avoid_window(5, 100830000, 10000), 0);
}

}  // namespace
