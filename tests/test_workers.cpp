// Directory workers against a real temporary data directory: command files
// tune and are deleted, request files are served while they exist, the two
// workers exclude each other.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "receiver/rx_workers.h"

namespace {

namespace fsys = std::filesystem;

// Polls a condition for up to 3 s (the workers look every 10 ms).
bool soon(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

struct workers : ::testing::Test {
  fsys::path dir;
  fs_handle saved_out = fs_null;
  void SetUp() override {
    saved_out = con_std_out;
    con_std_out = fs_discard;
    char tmpl[] = "/tmp/rx_workers_XXXXXX";
    dir = mkdtemp(tmpl);
    rx_test_reset();
    rx.file_input = true;  // retunes without a device
    text_copy(rx.data_dir, dir.c_str());
    rx.freq_hz.store(100000000);
    rx.tuned_hz.store(100000000);
  }
  void TearDown() override {
    rx_workers_stop_all();
    fsys::remove_all(dir);
    con_std_out = saved_out;
  }
  // Files are written under another name and renamed into place, as
  // producers are told to.
  void put(const std::string& name) {
    const fsys::path tmp = dir / ".writing";
    std::ofstream(tmp) << "";
    fsys::rename(tmp, dir / name);
  }
  bool exists(const std::string& name) { return fsys::exists(dir / name); }
};

TEST_F(workers, CommandFileTunesSelectsAndIsDeleted) {
  rx_rc_start();
  put("NFM_C_x_145.5_.cmd");
  ASSERT_TRUE(soon([&] { return !exists("NFM_C_x_145.5_.cmd"); }));
  EXPECT_EQ(rx.tuned_hz.load(), 145500000);
  EXPECT_EQ(rx.device_hz.load(), 146100000);
  EXPECT_EQ(rx.filter_index.load(), 1);  // "NFM": 12.5 kHz channel
  // The same frequency again: only the filter is chosen, no retune.
  const int32_t retunes = rx.retune_count.load();
  rx_select_filter(4);
  put("NFM_C_x_145.5_.cmd");
  ASSERT_TRUE(soon([&] { return !exists("NFM_C_x_145.5_.cmd"); }));
  EXPECT_EQ(rx.retune_count.load(), retunes);
  EXPECT_EQ(rx.filter_index.load(), 1);
}

TEST_F(workers, CommandFilesThatNameNoFrequencyAreDeletedUntouched) {
  rx_rc_start();
  const std::string names[] = {
      "X_C_x_abc_.cmd",  "X_C_x_-5_.cmd", "X_C_x_0_.cmd", "__C____.cmd",
      "NFM_C_x_145.5x_.cmd",  // a frequency word with a tail is no frequency
  };
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    put(n);
    ASSERT_TRUE(soon([&] { return !exists(n); }));
    EXPECT_EQ(rx.tuned_hz.load(), 100000000);  // no stale or negative tune
  }
}

TEST_F(workers, OddNamesAreHandled) {
  rx_rc_start();
  const std::string long_desc(255 - std::string("_C_x_433.1_.cmd").size(), 'w');
  struct odd_case {
    std::string name;
    int32_t hz;
  };
  const odd_case cases[] = {
      {"air band_C_x_118.1_.cmd", 0},           // a space inside: the words shift
      {"a&b$c'd_C_x_433.05_.cmd", 433050000},   // characters a shell would quote
      {long_desc + "_C_x_433.1_.cmd", 433100000},  // 255 bytes
  };
  for (const odd_case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    const int32_t before = rx.tuned_hz.load();
    put(c.name);
    ASSERT_TRUE(soon([&] { return !exists(c.name); }));
    EXPECT_EQ(rx.tuned_hz.load(), c.hz ? c.hz : before);
  }
}

TEST_F(workers, RequestIsServedWhileItsFileExists) {
  struct request_case {
    std::string name;
    bool rate60;
    int32_t filter;
  };
  const request_case cases[] = {
      {"DMR_R_2.1_446.1_.req", true, 3},    // 2.1: the 60,000 samples/s mode, filter 3
      {"NFM_R_2.0_446.2_.req", false, 1},   // 2.0: off, the filter by the description
      {"AIRBAND_R_2_446.3_.req", false, 2},  // no '.': off
      {"NFM_R_x.a_446.4_.req", false, 1},   // a letter after the '.' is no mode
  };
  rx_rv_start();
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.name);
    const std::string ack = c.name + ".ack";
    ASSERT_TRUE(soon([&] { return exists(ack); }));
    EXPECT_EQ(rx.rate60_mode.load(), c.rate60);
    EXPECT_EQ(rx.filter_index.load(), c.filter);
    fsys::remove(dir / c.name);
    // The service ends, the acknowledgement goes and reception stops.
    ASSERT_TRUE(soon([&] { return !exists(ack) && rx.freq_hz.load() == 0; }));
    EXPECT_EQ(rx.device_hz.load(), 0);
  }
}

TEST_F(workers, StartingOneWorkerStopsTheOtherWithItsCleanup) {
  rx_rv_start();
  put("NFM_R_1_446.1_.req");
  ASSERT_TRUE(soon([&] { return exists("NFM_R_1_446.1_.req.ack"); }));
  rx_rc_start();
  EXPECT_FALSE(rx_rv_running());
  EXPECT_TRUE(rx_rc_running());
  EXPECT_FALSE(exists("NFM_R_1_446.1_.req.ack"));
  EXPECT_TRUE(exists("NFM_R_1_446.1_.req"));  // the request itself is the other program's
  // Command files are not requests, and acknowledgements are neither.
  put("NFM_C_x_145.5_.cmd");
  ASSERT_TRUE(soon([&] { return !exists("NFM_C_x_145.5_.cmd"); }));
  EXPECT_TRUE(exists("NFM_R_1_446.1_.req"));
  EXPECT_TRUE(rx_workers_stop_one());
  EXPECT_FALSE(rx_workers_stop_one());
}

}  // namespace
