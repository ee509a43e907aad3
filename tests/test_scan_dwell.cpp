// Channel scan of fixed dwells: how long it stays on ordinary and watch
// channels with the hold folder empty or busy (its sleeps recorded, not
// slept), that no sleep lasts longer than a step and a stop is seen at the
// next one, whichever way it comes (Esc or the network client's tune
// command through the stop hook), and the lists it refuses.
#include <gtest/gtest.h>
#include "rx_test.h"


#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "receiver/rx_scan_dwell.h"
#include "receiver/rx_workers.h"

namespace {

namespace fsys = std::filesystem;

// What the scan slept, as (tuned frequency, ms), and a hold file the
// recorder takes away once the channel it holds has been slept on long
// enough.
struct sleep_log {
  std::mutex lock;
  std::vector<std::pair<int32_t, int32_t>> naps;
  fsys::path hold_file;
  int32_t hold_hz = 0;
  int32_t release_after_ms = 0;
  int32_t held_ms = 0;
  bool really_sleep = false;
};
sleep_log* recorder = nullptr;

void record_sleep(uint32_t ms) {
  {
    std::lock_guard<std::mutex> g(recorder->lock);
    const int32_t hz = rx.tuned_hz.load();
    recorder->naps.emplace_back(hz, static_cast<int32_t>(ms));
    if (hz == recorder->hold_hz && !recorder->hold_file.empty()) {
      recorder->held_ms += static_cast<int32_t>(ms);
      if (recorder->held_ms >= recorder->release_after_ms) fsys::remove(recorder->hold_file);
    }
  }
  if (recorder->really_sleep) thr_sleep_ms(1);
  else std::this_thread::yield();
}

struct scan_dwell : ::testing::Test, rx_test_workdir {
  sleep_log log;
  void SetUp() override {
    ASSERT_TRUE(enter_workdir("/tmp/rx_dwell_XXXXXX"));
    recorder = &log;
    scan_dwell_sleep = record_sleep;
    scan_dwell_install();
  }
  void TearDown() override {
    scan_dwell_stop_wait();
    scan_dwell_sleep = thr_sleep_ms;
    rx_scan_stop_hook.store(nullptr);
    recorder = nullptr;
    leave_workdir();
  }
  std::vector<std::pair<int32_t, int32_t>> naps() {
    std::lock_guard<std::mutex> g(log.lock);
    return log.naps;
  }
  // The ms slept on each visit, in order: a visit is a run of naps at one
  // frequency.
  std::vector<std::pair<int32_t, int32_t>> visits() {
    std::vector<std::pair<int32_t, int32_t>> v;
    for (const auto& [hz, ms] : naps()) {
      if (v.empty() || v.back().first != hz) v.emplace_back(hz, 0);
      v.back().second += ms;
    }
    return v;
  }
  size_t nap_count() {
    std::lock_guard<std::mutex> g(log.lock);
    return log.naps.size();
  }
};

}  // namespace

// 500 ms on an ordinary channel and 1,000 on a watch channel; while the
// hold folder is busy, 100 or 2,000 ms more for each look. No single sleep
// is longer than a step.
TEST_F(scan_dwell, DwellsByKindOfChannelAndTheHoldFolder) {
  struct row {
    const char* line;             // the channel under test, then an ordinary one
    int32_t hz;
    bool busy;                    // the hold folder holds an entry at first
    int32_t release_after_ms;     // ... until the channel has been slept on this long
    int32_t want_ms;
  } rows[] = {
      {"145.5 REPEATER", 145500000, false, 0, 500},
      {"156.8 COASTGUARD", 156800000, false, 0, 1000},
      // Looks at 500 and 600 find it busy, the one at 700 does not.
      {"145.5 REPEATER", 145500000, true, 610, 700},
      // Looks at 1,000 and 3,000 find it busy, the one at 5,000 does not.
      {"156.8 COASTGUARD", 156800000, true, 3010, 5000},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.line) + (r.busy ? " busy" : ""));
    {
      std::lock_guard<std::mutex> g(log.lock);
      log.naps.clear();
      log.held_ms = 0;
      log.hold_hz = r.hz;
      log.release_after_ms = r.release_after_ms;
      log.hold_file = dir / "data" / "hold" / "busy";
      if (r.busy) std::ofstream(log.hold_file) << "";
    }
    std::ofstream("scan_list.txt") << r.line << "\n100.0 OTHER\n";
    scan_dwell_start(false);
    ASSERT_TRUE(rx_test_soon([&] {
      size_t seen = 0;
      for (const auto& v : visits()) seen += v.first == r.hz ? 1 : 0;
      return seen >= 3;
    }));
    scan_dwell_stop_wait();
    const auto v = visits();
    ASSERT_GE(v.size(), 3u);
    // The first visit of the channel under test, and the ordinary channel
    // after it.
    const size_t first = v[0].first == r.hz ? 0 : 1;
    EXPECT_EQ(v[first].first, r.hz);
    EXPECT_EQ(v[first].second, r.want_ms);
    EXPECT_EQ(v[first + 1].first, 100000000);
    EXPECT_EQ(v[first + 1].second, 500);
    for (const auto& [hz, ms] : naps()) ASSERT_LE(ms, scan_dwell_step_ms);
  }
  EXPECT_NE(console_text().find("1 watch channel"), std::string::npos) << console_text();
  EXPECT_NE(console_text().find("145.50000 MHz  REPEATER"), std::string::npos) << console_text();
}

// A stop, from Esc or from the network client's tune command (the stop
// hook under the worker lock), ends a watch channel's long hold at the next
// step of its dwell.
TEST_F(scan_dwell, StopIsSeenAtTheNextStep) {
  log.really_sleep = true;
  std::ofstream(dir / "data" / "hold" / "busy") << "";
  std::ofstream("scan_list.txt") << "156.8 COASTGUARD\n";
  for (int way = 0; way < 2; way++) {
    SCOPED_TRACE(way == 0 ? "Esc" : "tune command");
    scan_dwell_start(false);
    ASSERT_TRUE(rx_test_soon([&] { return nap_count() >= 20; }));
    EXPECT_TRUE(rx.scan_running.load());
    const size_t before = nap_count();
    if (way == 0) {
      scan_dwell_stop_wait();
    } else {
      thr_lock(&rx_worker_lock);
      rx_scan_stop_hook.load()();
      thr_unlock(&rx_worker_lock);
    }
    EXPECT_FALSE(scan_dwell_running());
    EXPECT_FALSE(rx.scan_running.load());
    // At most the step under way when the stop came, and one begun just
    // before the count was read.
    EXPECT_LE(nap_count() - before, 2u);
    std::lock_guard<std::mutex> g(log.lock);
    log.naps.clear();
  }
}

// Lines without a usable frequency (none, 0 or below) are no channels; a
// list of nothing else ends the scan with its note, and so does a missing
// list, naming the file.
TEST_F(scan_dwell, ListsWithoutChannelsEndTheScan) {
  struct row {
    const char* list;  // null: no list file
    const char* note;
  } rows[] = {{nullptr, "scan_list.txt cannot be opened"}, {"0 ZERO\n-145.5 NEG\nRADIO 145.5\n", "holds no channel"}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.note);
    fsys::remove("scan_list.txt");
    if (r.list) std::ofstream("scan_list.txt") << r.list;
    scan_dwell_start(false);
    ASSERT_TRUE(rx_test_soon([] { return !scan_dwell_running(); }));
    EXPECT_FALSE(rx.scan_running.load());
    EXPECT_NE(console_text().find(r.note), std::string::npos) << console_text();
    EXPECT_TRUE(naps().empty());
  }
  // Only the usable lines are scanned.
  std::ofstream("scan_list.txt") << "0 ZERO\n145.5 ONE\n-1 NEG\n";
  scan_dwell_start(false);
  ASSERT_TRUE(rx_test_soon([&] { return nap_count() >= 150; }));  // three visits
  scan_dwell_stop_wait();
  for (const auto& [hz, ms] : naps()) EXPECT_EQ(hz, 145500000);
}
