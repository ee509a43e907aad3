// Device front-end C against the simulated device library C: what it asks of
// the library (read back from the library's call log), the version, the
// rate list however long, opening by serial number or the first device and
// opens that fail, board information, transfers of every count the library
// may report, start and stop, the output pin, removal and recovery, the
// module lock and unloading while a callback runs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "devices/dev_c.h"

namespace {

struct receiver_sink {
  std::atomic<int32_t> transfers{0};
  std::atomic<int32_t> last_count{0};
  std::atomic<int32_t> counts[4] = {};  // the first four counts seen
};
receiver_sink sink;

void on_transfer(const int16_t*, int32_t count, void* context) {
  auto* s = static_cast<receiver_sink*>(context);
  const int32_t n = s->transfers.fetch_add(1);
  if (n < 4) s->counts[n] = count;
  s->last_count = count;
}

class DevC : public ::testing::Test {
 protected:
  std::string log_path;
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    log_path = (std::filesystem::temp_directory_path() /
                ("devc_log_" + std::to_string(getpid()) + "_" + info->name())).string();
    std::filesystem::remove(log_path);
    setenv("SIMC_LOG", log_path.c_str(), 1);
    setenv("SIMC_PACING", "fast", 1);
    sink.transfers = 0;
    sink.last_count = 0;
    for (auto& c : sink.counts) c = 0;
  }
  void TearDown() override {
    cdev_close();
    for (int k = 0; k < 4; k++) cdev_unload();
    std::filesystem::remove(log_path);
    unsetenv("SIMC_LOG");
    unsetenv("SIMC_SCENE_TEXT");
    unsetenv("SIMC_PACING");
  }
  // Each case names itself, so that the library reads a fresh scene.
  void load(const std::string& scene, const std::string& case_name = "") {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    setenv("SIMC_SCENE_TEXT", (scene + "\n# " + info->name() + " " + case_name).c_str(), 1);
    ASSERT_EQ(cdev_load(), 0);
  }
  void reload(const std::string& scene, const std::string& case_name) {
    cdev_close();
    cdev_unload();
    load(scene, case_name);
  }
  std::vector<std::string> log(const std::string& prefix = "") {
    std::vector<std::string> lines;
    std::ifstream in(log_path);
    std::string l;
    while (std::getline(in, l))
      if (l.rfind(prefix, 0) == 0) lines.push_back(l);
    return lines;
  }
  std::string log_text() {
    std::string all;
    for (const std::string& l : log()) all += l + "\n";
    return all;
  }
  void clear_log() { std::filesystem::remove(log_path); }
  static bool wait_for(const std::function<bool()>& done) {
    for (int k = 0; k < 5000 && !done(); k++) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return done();
  }
  // Open, 16-bit samples, streaming.
  void stream(uint64_t serial = 0) {
    ASSERT_EQ(cdev_open(serial), 0);
    ASSERT_EQ(cdev_set_sample_type(devc_sample_int16), 0);
    ASSERT_EQ(cdev_set_sample_rate(3000000), 0);
    ASSERT_EQ(cdev_start(on_transfer, &sink), 0);
    ASSERT_TRUE(cdev_streaming());
  }
};

TEST_F(DevC, ReportsTheLibraryVersion) {
  int32_t major = -1, minor = -1, revision = -1;
  EXPECT_EQ(cdev_version(&major, &minor, &revision), -1);  // not loaded
  EXPECT_EQ(major + minor + revision, 0);
  struct row {
    const char* scene;
    int32_t code;
  } rows[] = {{"lib_version 1.0.7", 0x10007}, {"lib_version 1.0.8", 0x10008}, {"", 0x10009}, {"lib_version 2.1.0", 0x20100}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.scene);
    reload(r.scene, r.scene);
    ASSERT_EQ(cdev_version(&major, &minor, &revision), 0);
    EXPECT_EQ(major << 16 | minor << 8 | revision, r.code);
  }
}

// The count the device reports sizes the second call only up to the 64
// places the module has.
TEST_F(DevC, ReadsTheRateListUpTo64Entries) {
  std::string seventy;
  for (int k = 1; k <= 70; k++) seventy += (k > 1 ? "," : "") + std::to_string(1000000 + k);
  struct row {
    std::string rates;
    int32_t listed, count;
    std::vector<int32_t> first;
  } rows[] = {
      {"10000000,2500000,3000000,2500000", 4, 4, {10000000, 2500000, 3000000, 2500000}},
      {"3000000", 1, 1, {3000000}},
      {seventy, 70, 64, {1000001, 1000002}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.rates.substr(0, 30));
    reload("rates " + r.rates, r.rates.substr(0, 20));
    ASSERT_EQ(cdev_open(0), 0);
    clear_log();
    int32_t rates[cdev_max_rates + 8];
    int32_t count = -1, listed = -1;
    ASSERT_EQ(cdev_sample_rates(rates, &count, &listed), 0);
    EXPECT_EQ(listed, r.listed);
    EXPECT_EQ(count, r.count);
    for (size_t k = 0; k < r.first.size(); k++) EXPECT_EQ(rates[k], r.first[k]);
    EXPECT_EQ(log("sample_rates"), (std::vector<std::string>{"sample_rates 0 listed=" + std::to_string(r.listed),
                                                              "sample_rates " + std::to_string(r.count)}));
  }
}

TEST_F(DevC, OpensBySerialNumberOrTheFirstDevice) {
  const std::string scene = "device serial=00000000000000A1 board=7;device serial=12345678ABCDEF01";
  struct row {
    uint64_t serial;
    int32_t rc;
    uint64_t board_serial;
    const char* logged;
  } rows[] = {
      {0, 0, 0xA1, "open_first rc=0"},
      {0x12345678ABCDEF01ull, 0, 0x12345678ABCDEF01ull, "open_serial 12345678ABCDEF01 rc=0"},
      {0x00000000000000A1ull, 0, 0xA1, "open_serial 00000000000000A1 rc=0"},
      {0x5555, devc_not_found, 0, "open_serial 0000000000005555 rc=-5"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.logged);
    reload(scene, r.logged);
    clear_log();
    EXPECT_EQ(cdev_open(r.serial), r.rc);
    EXPECT_EQ(cdev_is_open(), r.rc == 0);
    uint64_t serial = 99;
    EXPECT_EQ(cdev_board_serial(&serial), r.rc == 0 ? 0 : 1);
    EXPECT_EQ(serial, r.board_serial);
    ASSERT_FALSE(log().empty());
    EXPECT_EQ(log()[0], r.logged);
  }
}

// An open that fails leaves no handle: nothing is sent to a device that is
// not open, and the next open works once the device lets it.
TEST_F(DevC, FailedOpensLeaveNoHandle) {
  load("open_fail 2");
  for (int k = 0; k < 2; k++) {
    EXPECT_EQ(cdev_open(0), devc_refused);
    EXPECT_FALSE(cdev_is_open());
    EXPECT_EQ(cdev_set_frequency(100000000), 1);
    EXPECT_EQ(cdev_start(on_transfer, &sink), 1);
  }
  EXPECT_TRUE(log("set_frequency").empty());
  EXPECT_TRUE(log("start").empty());
  EXPECT_TRUE(log("close").empty());
  EXPECT_EQ(cdev_open(0), 0);
  EXPECT_TRUE(cdev_is_open());
}

// The library's count reaches the receiver as it was reported, whatever it
// is: the receiver's intake judges it.
TEST_F(DevC, TransfersCarryTheLibrarysCount) {
  struct row {
    const char* scene;
    std::vector<int32_t> counts;  // of the first four transfers
  } rows[] = {
      {"transfer 65536", {65536, 65536, 65536, 65536}},
      {"transfer 65000", {65000, 65000, 65000, 65000}},
      {"transfer 4097", {4097, 4097, 4097, 4097}},
      {"transfer 1000;bad_count 2 -1", {1000, -1, 1000, -1}},
      {"transfer 1000;bad_count 3 0", {1000, 1000, 0, 1000}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.scene);
    reload(r.scene, r.scene);
    sink.transfers = 0;
    stream();
    ASSERT_TRUE(wait_for([] { return sink.transfers.load() >= 4; }));
    ASSERT_EQ(cdev_stop(), 0);
    for (size_t k = 0; k < 4; k++) EXPECT_EQ(sink.counts[k].load(), r.counts[k]) << k;
  }
}

// Start only when not streaming, streaming only when the library started;
// stop before close; the output pin on port 1, pin 13; gains clamped.
TEST_F(DevC, StartStopPinAndGains) {
  load("");
  ASSERT_EQ(cdev_open(0), 0);
  // Without the 16-bit sample format the library will not start.
  EXPECT_EQ(cdev_start(on_transfer, &sink), devc_invalid);
  EXPECT_FALSE(cdev_streaming());
  EXPECT_EQ(cdev_stop(), 0) << "nothing to stop";
  ASSERT_EQ(cdev_set_sample_type(devc_sample_int16), 0);
  ASSERT_EQ(cdev_start(on_transfer, &sink), 0);
  EXPECT_TRUE(cdev_streaming());
  EXPECT_EQ(cdev_start(on_transfer, &sink), 0) << "already streaming: no second start";
  EXPECT_EQ(cdev_set_output_pin(1), 0);
  EXPECT_EQ(cdev_set_output_pin(0), 0);
  for (int32_t v : {-3, 7, 16}) EXPECT_EQ(cdev_set_gain(2, v), 0) << v;
  EXPECT_EQ(cdev_set_gain(4, 1), 1);
  EXPECT_EQ(cdev_stop(), 0);
  EXPECT_FALSE(cdev_streaming());
  ASSERT_EQ(cdev_start(on_transfer, &sink), 0);
  cdev_close();
  EXPECT_FALSE(cdev_is_open());
  EXPECT_EQ(log("start"), (std::vector<std::string>{"start rate=10000000 rc=-2", "start rate=10000000 rc=0",
                                                     "start rate=10000000 rc=0"}));
  EXPECT_EQ(log("set_output_pin"), (std::vector<std::string>{"set_output_pin 1 13 1", "set_output_pin 1 13 0"}));
  EXPECT_EQ(log("set_gain"), (std::vector<std::string>{"set_gain_2 0", "set_gain_2 7", "set_gain_2 15"}));
  const std::string text = log_text();
  EXPECT_NE(text.find("stop\nstart rate=10000000 rc=0\nstop\nclose\n"), std::string::npos) << text;
}

// A removed device stops delivering; what is sent to it fails; closing
// stops and closes it once; reloaded, it is opened again by its serial
// number once it is back.
TEST_F(DevC, RemovalAndRecoveryBySerialNumber) {
  load("device serial=00000000000000C3;transfer 1000;gone_after 5;reopen 400");
  stream(0xC3);
  ASSERT_TRUE(wait_for([this] { return !log("removed").empty(); }));
  const int32_t delivered = sink.transfers.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink.transfers.load(), delivered) << "transfers go on after the removal";
  EXPECT_EQ(cdev_set_frequency(101000000), devc_gone);
  cdev_close();
  cdev_close();  // nothing left to close
  cdev_unload();
  int32_t rc = 1;
  for (int attempt = 0; attempt < 100 && rc != 0; attempt++) {
    if (cdev_load() != 0) break;
    rc = cdev_open(0xC3);
    if (rc != 0) {
      cdev_unload();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(rc, 0);
  EXPECT_GE(log("open_serial 00000000000000C3 rc=-5").size(), 1u);
  EXPECT_EQ(log("close").size(), 1u);
  const std::string text = log_text();
  EXPECT_NE(text.find("removed\nset_frequency 101000000 rc=-1000\nstop\nclose\n"), std::string::npos) << text;
  ASSERT_EQ(cdev_set_sample_type(devc_sample_int16), 0);
  ASSERT_EQ(cdev_start(on_transfer, &sink), 0);
  EXPECT_TRUE(wait_for([delivered] { return sink.transfers.load() > delivered + 3; }));
}

// Tune commands reach the device from other threads than the main one: the
// module lock keeps every call into the library alone, which the simulated
// library checks (it logs a call that starts while another runs).
TEST_F(DevC, CallsFromSeveralThreadsNeverOverlap) {
  load("transfer 2000");
  stream();
  std::atomic<bool> go{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++)
    threads.emplace_back([t, &go] {
      for (int k = 0; go.load(); k++) {
        if (t == 0) cdev_set_frequency(100000000 + k);
        if (t == 1) cdev_set_gain(1 + k % 3, k % 16);
        if (t == 2) cdev_set_output_pin(k & 1);
      }
    });
  for (int k = 0; k < 20; k++) {
    cdev_stop();
    cdev_start(on_transfer, &sink);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  go = false;
  for (std::thread& t : threads) t.join();
  EXPECT_GT(log("set_frequency").size(), 50u);
  EXPECT_TRUE(log("overlap").empty()) << log("overlap")[0];
}

// Unloading waits while a library thread is inside the callback, since it
// returns into the library's code. The test holds a mapping of its own, so
// the stream, which the unload's close ends, stays harmless.
std::atomic<bool> hold_callback{false};
std::atomic<bool> in_callback{false};
void holding_transfer(const int16_t*, int32_t, void*) {
  in_callback = true;
  while (hold_callback.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  in_callback = false;
}

TEST_F(DevC, UnloadWaitsForCallbacksInFlight) {
  void* own = dlopen((std::string(RX_TEST_BIN_DIR) + "/bin/libsimc.so").c_str(), RTLD_NOW);
  ASSERT_NE(own, nullptr);
  load("");
  hold_callback = true;
  ASSERT_EQ(cdev_open(0), 0);
  ASSERT_EQ(cdev_set_sample_type(devc_sample_int16), 0);
  ASSERT_EQ(cdev_start(holding_transfer, nullptr), 0);
  ASSERT_TRUE(wait_for([] { return in_callback.load(); }));
  EXPECT_EQ(cdev_callbacks_in_flight(), 1);
  std::atomic<bool> unloaded{false};
  std::thread unloader([&] {
    cdev_unload();
    unloaded = true;
  });
  // Well inside the unload's longest wait (1 s).
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(unloaded.load()) << "unloaded while a callback ran";
  hold_callback = false;
  unloader.join();
  EXPECT_TRUE(unloaded.load());
  EXPECT_EQ(cdev_callbacks_in_flight(), 0);
  dlclose(own);
  load("", "again");
  EXPECT_EQ(cdev_open(0), 0);
}

TEST_F(DevC, LoadCountsReferences) {
  load("");
  ASSERT_EQ(cdev_load(), 0);
  cdev_unload();
  ASSERT_EQ(cdev_open(0), 0) << "still loaded after one of two unloads";
  cdev_unload();
  EXPECT_FALSE(cdev_is_open()) << "the device went with the library";
  EXPECT_EQ(cdev_open(0), 1);
  cdev_unload();  // the count stays at 0
  load("");
  EXPECT_EQ(cdev_open(0), 0);
}

}  // namespace
