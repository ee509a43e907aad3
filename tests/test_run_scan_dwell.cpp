// recv_b's channel scan run as the program against simulated device B: key
// S starts it, the station list names the station on a scanned channel
// (its lookups go on without a squelch), a watch channel that a busy hold
// folder holds is left at once on Esc, and the scan goes on through the list while
// the device is away and after it is back.
//
// Device B streams at its own pace, in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/child_process.h"  // count_of
#include "tests/program_run.h"

namespace {

struct b_run : program_run {
  b_run() : program_run("rx_bscan_", recv_b_kind) {
    sim("PACING=realtime");
    env.push_back("SDL_AUDIODRIVER=dummy");
  }
};

}  // namespace

TEST(RecvBScan, KeySStartsItStationsAreNamedAndEscEndsAHoldAtOnce) {
  b_run r;
  r.scene("devices 1;noise -50");
  std::ofstream(r.dir + "/st1.csv") << "100.5,0,\"Alpha FM\",\"north of home\",51.5400,-0.1000,\"A1\",\"B2\"\n";
  std::ofstream(r.dir + "/scan_list.txt") << "100.5 ALPHA\n156.8 COASTGUARD\n";
  std::filesystem::create_directories(r.dir + "/data/hold");
  r.start({"-f99.0"}, true);
  ASSERT_TRUE(r.wait_for("Sound output", 15000)) << r.output();
  r.type("S");
  ASSERT_TRUE(r.wait_for("156.80000 MHz  COASTGUARD", 15000)) << r.output();
  // The station on the first channel was looked up while the scan stood there.
  const std::string out = r.output();
  const size_t alpha = out.find("100.50000 MHz  ALPHA");
  ASSERT_NE(alpha, std::string::npos) << out;
  EXPECT_NE(out.find("Alpha FM", alpha), std::string::npos) << out;
  EXPECT_NE(out.find("1 watch channel"), std::string::npos) << out;

  // A busy hold folder holds the watch channel past its first second, for
  // good; Esc ends the scan within a few of its 10 ms steps. The bound is
  // generous: a dwell finished before the stop was seen would take two
  // seconds.
  std::ofstream(r.dir + "/data/hold/recording") << "";
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  const auto esc = std::chrono::steady_clock::now();
  r.type("\x1b");
  ASSERT_TRUE(r.wait_for("Channel scan ended", 5000)) << r.output();
  EXPECT_LT(std::chrono::steady_clock::now() - esc, std::chrono::milliseconds(1000));
  EXPECT_EQ(count_of(r.output(), "COASTGUARD"), 1u) << r.output();
  // A second Esc, with nothing left running, quits.
  r.type("\x1b");
  ASSERT_TRUE(r.wait_end(10000)) << r.output();
  EXPECT_EQ(r.exit_code(), 0) << r.output();
}

TEST(RecvBScan, GoesOnThroughTheListWhileTheDeviceIsAway) {
  b_run r;
  r.scene("devices 1;noise -50;gone_after_ms 1500;reopen 3000");
  std::ofstream(r.dir + "/scan_list.txt") << "100.0 ONE\n100.5 TWO\n";
  r.start({"-f99.0", "-s1"});
  ASSERT_TRUE(r.wait_for("not back yet", 15000)) << r.output();
  const size_t away = count_of(r.output(), " MHz  ");
  ASSERT_TRUE(r.wait_for("is back", 15000)) << r.output();
  const size_t back = count_of(r.output(), " MHz  ");
  EXPECT_GE(back, away + 2) << r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_GE(count_of(r.output(), " MHz  "), back + 2) << r.output();
  EXPECT_EQ(r.close_console(), 0) << r.output();
  EXPECT_NE(r.output().find("Channel scan ended"), std::string::npos) << r.output();
}
