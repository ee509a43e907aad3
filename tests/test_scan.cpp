// Channel scan: list lines and their keywords, list files (missing, full),
// the hold folder, and the scan thread against squelch counters set here:
// silent channels are left, busy ones held (with their hold time), watch
// channels stay while the hold folder holds an entry; the saved settings
// come back; a survey without a display is refused.
#include <gtest/gtest.h>
#include "rx_test.h"


#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "receiver/rx_scan.h"

namespace {

namespace fsys = std::filesystem;



struct scan : ::testing::Test, rx_test_workdir {
  void SetUp() override {
    ASSERT_TRUE(enter_workdir("/tmp/rx_scan_XXXXXX"));
    scan_install();
  }
  void TearDown() override {
    scan_stop_wait();
    leave_workdir();
  }
  // Holds the squelch's verdict on the channel at hz until the scan leaves it.
  bool leave(int32_t hz) {
    return rx_test_soon([&] {
      if (rx.tuned_hz.load() != hz) return true;
      rx.sq.closed_count.store(2);
      return false;
    });
  }
  bool arrive(int32_t hz) { return rx_test_soon([&] { return rx.tuned_hz.load() == hz; }); }
};

scan_channel parse(const std::string& text, bool gain_keyword = true, bool* end = nullptr) {
  char line[1100];
  text_copy(line, text.c_str());
  scan_channel c{};
  bool e = false;
  const bool ok = scan_parse_line(line, gain_keyword, &c, &e);
  if (end) *end = e;
  if (!ok) c.scan_freq = -1;
  return c;
}

}  // namespace

TEST_F(scan, ListLinesAndTheirKeywords) {
  struct row {
    const char* line;
    int32_t freq, gain, bw, hold;
    bool am, watch, no_hold;
    const char* name;
    const char* text;
  };
  const row rows[] = {
      {"145.5 rpt-north  the north repeater", 145500000, 9999, 0, 0, false, false, false, "RPT-NORTH",
       "the north repeater"},
      {"145.5 RPT /HOLD 3.5 /GAIN 28.0 /BW 12.5 text", 145500000, 280, 12500, 3500, false, false, false, "RPT",
       "text"},
      {"118.1\tTOWER-AM\tairport ; comment", 118100000, 9999, 0, 0, true, false, false, "TOWER-AM", "airport"},
      {"156.8 MARINE16 /NOHOLD", 156800000, 9999, 0, 0, false, true, true, "MARINE16", ""},
      {"460.025 police-dispatch", 460025000, 9999, 0, 0, false, true, false, "POLICE-DISPATC", ""},
      {"430.0 ABCDEFGHIJKLMNOPQ rest", 430000000, 9999, 0, 0, false, false, false, "ABCDEFGHIJKLMN", "rest"},
      {"430.0\xC2\xA0NBSP", 430000000, 9999, 0, 0, false, false, false, "NBSP", ""},
      // Not a channel: no frequency, a frequency of 0 or below, a comment.
      {"ABC 145.5", -1, 0, 0, 0, false, false, false, "", ""},
      {"0 ZERO", -1, 0, 0, 0, false, false, false, "", ""},
      {"-145.5 NEG", -1, 0, 0, 0, false, false, false, "", ""},
      {"; 145.5 COMMENT", -1, 0, 0, 0, false, false, false, "", ""},
      {"   ", -1, 0, 0, 0, false, false, false, "", ""},
  };
  for (const row& r : rows) {
    const scan_channel c = parse(r.line);
    ASSERT_EQ(c.scan_freq, r.freq) << r.line;
    if (r.freq < 0) continue;
    EXPECT_EQ(c.scan_gain, r.gain) << r.line;
    EXPECT_EQ(c.scan_bw, r.bw) << r.line;
    EXPECT_EQ(c.scan_hold_ms, r.hold) << r.line;
    EXPECT_EQ(c.scan_am, r.am) << r.line;
    EXPECT_EQ(c.scan_watch, r.watch) << r.line;
    EXPECT_EQ(c.scan_no_hold, r.no_hold) << r.line;
    EXPECT_STREQ(c.scan_name, r.name) << r.line;
    EXPECT_STREQ(c.scan_text, r.text) << r.line;
  }
  // Without a gain table the gain keyword is taken out but not used.
  EXPECT_EQ(parse("145.5 RPT /GAIN 28.0", false).scan_gain, 9999);
  bool end = false;
  parse("#END of the list", true, &end);
  EXPECT_TRUE(end);
  EXPECT_NE(console_text().find("without a usable frequency"), std::string::npos);
  EXPECT_NE(console_text().find("1 Unicode space replaced"), std::string::npos);
}

TEST_F(scan, ListFilesKeepAtMostTheirCapacity) {
  std::string text;
  for (int i = 0; i < scan_capacity + 1; i++) {
    const int32_t hz = 100000000 + 1000 * i;
    char line[64];
    std::snprintf(line, sizeof line, "%d.%06d CH%d\n", hz / 1000000, hz % 1000000, i);
    text += line;
  }
  std::ofstream("scan_list.txt") << text;
  std::vector<scan_channel> room(scan_capacity);
  scan_list l{room.data(), 0, 0};
  ASSERT_EQ(scan_load_list("scan_list.txt", true, &l), 0);
  EXPECT_EQ(l.count, scan_capacity);
  EXPECT_EQ(room[scan_capacity - 1].scan_freq, 100000000 + 1000 * (scan_capacity - 1));

  std::ofstream("scan_list.txt") << "100.0 A\n101.0 POLICE\n#END\n102.0 C\n";
  ASSERT_EQ(scan_load_list("scan_list.txt", true, &l), 0);
  EXPECT_EQ(l.count, 2);
  EXPECT_EQ(l.watch_count, 1);

  char name[300];
  scan_list_name(true, 7, name);
  EXPECT_STREQ(name, "survey_list_007.txt");
  EXPECT_EQ(scan_load_list(name, true, &l), 1);
  EXPECT_NE(console_text().find("survey_list_007.txt"), std::string::npos);
}

// A missing list names the file and ends the scan at once.
TEST_F(scan, MissingListEndsTheScan) {
  scan_start(false);
  ASSERT_TRUE(rx_test_soon([] { return !scan_is_running(); }));
  EXPECT_FALSE(rx.scan_running.load());
  EXPECT_NE(console_text().find("scan_list.txt cannot be opened"), std::string::npos) << console_text();
}

TEST_F(scan, SurveyIsRefusedWithoutADisplay) {
  std::ofstream("survey_list.txt") << "100.0 A\n";
  scan_start(true);
  EXPECT_FALSE(scan_is_running());
  EXPECT_FALSE(rx.survey_form.load());
  EXPECT_NE(console_text().find("survey refused"), std::string::npos);
}

TEST_F(scan, HoldFolderCountsOnlyOrdinaryEntries) {
  EXPECT_FALSE(scan_hold_folder_busy());
  fsys::create_directories(dir / "data" / "hold" / "sub");
  std::ofstream(dir / "data" / "hold" / ".hidden") << "";
  EXPECT_FALSE(scan_hold_folder_busy());
  std::ofstream(dir / "data" / "hold" / "busy") << "";
  EXPECT_TRUE(scan_hold_folder_busy());
}

// Silent channels are left, a busy one is held while the squelch is open
// and for its hold time after; settings come back when the scan stops.
TEST_F(scan, OrdinaryScanDwellsOnBusyChannels) {
  rx.gain_count = 3;
  rx.gain_table[0] = 0;
  rx.gain_table[1] = 100;
  rx.gain_table[2] = 200;
  rx_set_gain_index(0);
  rx.squelch_on = false;
  rx.noise_mode = 2;
  std::ofstream("scan_list.txt") << "100.0 QUIET\n101.0 BUSY-AM /HOLD 0.4 /GAIN 20.0\n102.0 OTHER\n";
  scan_start(false);
  ASSERT_TRUE(arrive(100000000));
  EXPECT_TRUE(rx.squelch_on.load());
  EXPECT_EQ(rx.noise_mode.load(), 1);
  EXPECT_EQ(rx.demod_mode.load(), 2);
  ASSERT_TRUE(leave(100000000));
  ASSERT_TRUE(arrive(101000000));
  EXPECT_EQ(rx.gain_index.load(), 2);
  ASSERT_TRUE(rx_test_soon([] { return rx.demod_mode.load() == 1; }));
  // A signal: the scan stays while it lasts.
  for (int i = 0; i < 100; i++) {
    rx.sq.open_count.store(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(rx.tuned_hz.load(), 101000000);
  rx.sq.open_count.store(0);
  const auto closed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(leave(101000000));
  // The scan last saw the signal within its 1 ms poll before closed_at.
  EXPECT_GE(std::chrono::steady_clock::now() - closed_at, std::chrono::milliseconds(390));
  ASSERT_TRUE(arrive(102000000));

  scan_stop_wait();
  EXPECT_FALSE(rx.scan_running.load());
  EXPECT_FALSE(rx.squelch_on.load());
  EXPECT_EQ(rx.noise_mode.load(), 2);
  EXPECT_EQ(rx.gain_index.load(), 0);
  EXPECT_NE(console_text().find("BUSY-AM"), std::string::npos);
}

// A watch channel with a signal tells the client at once and stays while
// the hold folder holds an entry.
TEST_F(scan, WatchChannelStaysWhileTheHoldFolderIsBusy) {
  std::ofstream("scan_list.txt") << "100.0 QUIET\n156.8 COASTGUARD\n";
  scan_start(false);
  ASSERT_TRUE(arrive(100000000));
  ASSERT_TRUE(leave(100000000));
  ASSERT_TRUE(arrive(156800000));
  EXPECT_EQ(rx.noise_mode.load(), 0);
  std::ofstream(dir / "data" / "hold" / "recording") << "";
  rx.change_level.store(0);
  const auto arrived = std::chrono::steady_clock::now();
  ASSERT_TRUE(rx_test_soon([] { return rx.change_level.load() >= 3; }));  // told
  // The folder holds the channel past its first second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  EXPECT_EQ(rx.tuned_hz.load(), 156800000);
  fsys::remove(dir / "data" / "hold" / "recording");
  ASSERT_TRUE(rx_test_soon([] { return rx.tuned_hz.load() != 156800000; }));
  EXPECT_GE(std::chrono::steady_clock::now() - arrived, std::chrono::milliseconds(1300));
}

// Esc (the stop) cuts a dwell short.
TEST_F(scan, StopCutsTheDwellShort) {
  std::ofstream("scan_list.txt") << "100.0 POLICE /HOLD 60\n";
  std::ofstream(dir / "data" / "hold" / "busy") << "";
  scan_start(false);
  ASSERT_TRUE(arrive(100000000));
  scan_stop_wait();
  EXPECT_FALSE(scan_is_running());
  EXPECT_NE(console_text().find("Channel scan ended"), std::string::npos);
}
