// recv_c run as a program against simulated device C: start-up and the
// orderly end, options, keys and the settings file's serial number list as
// tables, the rate the device list decides, the library version, transfers
// with an impossible count, removal and return at the same frequency and
// gains, Esc while the device is still away, and the files that ship with it
// and the support libraries, each named when missing.
//
// Device C streams by itself at its own pace (the receiver cannot hold it
// back), so the simulated device runs in real time here: faster, it would
// only lap the receiver's ring.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/rx_net_client.h"
#include "tests/rxclient_run.h"
#include "tests/stream_run.h"

namespace {

namespace fsys = std::filesystem;

struct c_run : stream_run {
  c_run() : stream_run("rx_c_", recv_c_kind) {}
  // Started and streaming: the device was opened and the first tune started it.
  bool streaming() { return streaming_after("start rate="); }
};

// The files that ship with recv_c and the libraries it loads.
const std::vector<const char*> shipped = {"recv_c", "libsimc.so", "libsimc_noreq.so", "libsimc_usb.so",
                                          "libsimc_thread.so", "libsimc_fir.so", "libsimc_log.so", "rxclient",
                                          "rtcheck", "survey", "mapview_a", "mapview_b"};

// What the log holds from `from` on, in this order.
::testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& lines, size_t from = 0) {
  size_t at = from;
  for (const std::string& l : lines) {
    at = log.find(l, at);
    if (at == std::string::npos) return ::testing::AssertionFailure() << "missing in order: " << l << "\n" << log;
    at += l.size();
  }
  return ::testing::AssertionSuccess();
}

TEST(RecvC, StartsTunesAndShutsDownInOrder) {
  c_run r;
  r.scene("devices 2;noise -50;station fm 100500000 -20 audio=tone:1000");
  r.start({"-f100.5", "-T1"});
  ASSERT_TRUE(r.streaming()) << r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(r.close_console(), 0) << r.output();
  const std::string calls = r.calls();
  // The first device, 16-bit samples, the last of the two rates it takes,
  // the three stages, the pin, the device 750 kHz above the listening
  // frequency, then the stream.
  EXPECT_TRUE(in_order(calls, {"lib_version", "open_first rc=0", "board_info", "set_sample_type 2 rc=0",
                               "sample_rates 0 listed=3", "sample_rates 3", "set_sample_rate 3000000 rc=0",
                               "set_gain_1 15", "set_gain_2 15", "set_gain_3 10", "set_output_pin 1 13 1",
                               "set_frequency 101250000 rc=0", "start rate=3000000 rc=0"}));
  // At the end the pin goes off, the stream stops and the device closes, last.
  const size_t pin_off = calls.rfind("set_output_pin 1 13 0");
  ASSERT_NE(pin_off, std::string::npos) << calls;
  EXPECT_EQ(calls.substr(pin_off), "set_output_pin 1 13 0\nstop\nclose\n");
  const std::string out = r.output();
  EXPECT_NE(out.find("version 1.0.9"), std::string::npos) << out;
  EXPECT_NE(out.find("Device 1: serial number 0000C0DE00000001"), std::string::npos) << out;
  EXPECT_NE(out.find("Sample rates of the device (100 kHz): 30 25 100"), std::string::npos) << out;
}

TEST(RecvC, OptionsReachTheDevice) {
  struct row {
    std::vector<std::string> args;
    const char* serials;  // settings line 1
    const char* scene;
    std::string in_log;
  } rows[] = {
      {{"-L3", "-M4", "-V5"}, "", "devices 1", "set_gain_1 3\nset_gain_2 4\nset_gain_3 5\n"},
      {{"-L0", "-V15"}, "", "devices 1", "set_gain_1 0\nset_gain_2 15\nset_gain_3 15\n"},
      {{"-i2"}, "0000C0DE00000001 0000C0DE00000002", "devices 2", "open_serial 0000C0DE00000002 rc=0"},
      // The list's first entry without -i.
      {{}, "0000c0de00000002", "devices 2", "open_serial 0000C0DE00000002 rc=0"},
      {{"-f99.9"}, "", "devices 1", "set_frequency 100650000 rc=0\nstart"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.in_log);
    c_run r;
    r.settings(program_run_settings_with(c.serials));
    r.scene(c.scene);
    r.start(c.args);
    EXPECT_TRUE(r.wait_for(c.in_log, 10000, true)) << r.calls() << r.output();
    EXPECT_EQ(r.close_console(), 0) << r.output();
  }
}

TEST(RecvC, RefusedOptionsEndWithTheWordNamed) {
  // Letters recv_c does not have, values out of range, bandwidths that are
  // no filter's, a list entry that does not exist.
  expect_words_refused<c_run>("0000C0DE00000001 0000C0DE00000002",
                              {"-i3", "-i0", "-i256", "-L16", "-M16", "-V16", "-V-1", "-T2", "-b12", "-b-12.5", "-t2",
                               "-A1", "-N1", "-e1",   "-P1.0", "-g20", "-a1",  "-q1", "-y1", "-rf", "-x"});
}

// Options that only print what they chose: each run ends at a bad word
// after them, before any device is opened.
TEST(RecvC, OptionsPrintWhatTheyChose) {
  struct row {
    std::vector<std::string> args;
    const char* printed;
  } rows[] = {
      {{"-b12.5"}, "Channel filter A3: 12.5 kHz"},
      {{"-t1", "-b7.6"}, "Channel filter B1: 7.6 kHz"},
      {{"-L7"}, "Gain stage 1: 7"},
      {{"-M0"}, "Gain stage 2: 0"},
      {{"-V15"}, "Gain stage 3: 15"},
      {{"-T1"}, "Output pin on"},
      {{"-i1"}, "Device 1: serial number 00000000000000AB"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.printed);
    c_run r;
    r.settings(program_run_settings_with("00000000000000ab"));
    std::vector<std::string> args = c.args;
    args.push_back("-x");
    EXPECT_EQ(r.run_to_end(args), 1);
    EXPECT_NE(r.output().find(c.printed), std::string::npos) << r.output();
  }
}

TEST(RecvC, SerialNumberListOfTheSettingsFile) {
  struct row {
    std::string line;
    int code;  // of a run that ends at the bad word -x, or at the list
    std::vector<std::string> printed;
  } rows[] = {
      {"", 1, {"the serial number list is empty"}},
      {"; only a note", 1, {"the serial number list is empty"}},
      {"0123456789abcdef FEDCBA9876543210 ; two",
       1,
       {"serial number 1: 0123456789ABCDEF", "serial number 2: FEDCBA9876543210", "2 serial numbers in the list"}},
      // 15 and 17 digits, and a word that is no number, are fatal, named.
      {"0123456789ABCDE", 1, {"\"0123456789ABCDE\", which is not 16 hexadecimal digits"}},
      {"0123456789ABCDEF0", 1, {"\"0123456789ABCDEF0\", which is not 16 hexadecimal digits"}},
      {"0123456789ABCDEF 0123456789ABCDEG", 1, {"\"0123456789ABCDEG\""}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.line);
    c_run r;
    r.settings(program_run_settings_with(c.line));
    EXPECT_EQ(r.run_to_end({"-x"}), c.code);
    const std::string out = r.output();
    for (const std::string& p : c.printed) EXPECT_NE(out.find(p), std::string::npos) << p << "\n" << out;
  }
}

// The rate is the last entry of the device's list that the front end takes;
// a list read only to its 64th entry; none is fatal; the library's version.
TEST(RecvC, DeviceListAndVersionDecide) {
  std::string seventy, seventy_late;
  for (int k = 1; k <= 70; k++) {
    seventy += (k > 1 ? "," : "") + std::to_string(k == 10 ? 3000000 : 1000000 + k);
    seventy_late += (k > 1 ? "," : "") + std::to_string(k == 66 ? 3000000 : 1000000 + k);
  }
  struct row {
    std::string scene;
    int code;  // 0: it runs
    std::vector<std::string> printed;
    std::string in_log;
  } rows[] = {
      {"rates 10000000,2500000,3000000,2500000", 0, {"Sample rate set to 25 (100 kHz)"}, "set_sample_rate 2500000 rc=0"},
      {"rates " + seventy, 0, {"lists 70 sample rates; the first 64 of them are read"}, "set_sample_rate 3000000 rc=0"},
      {"rates " + seventy_late, 1, {"neither 2,500,000 nor 3,000,000 samples/s"}, ""},
      {"rates 10000000,2000000", 1, {"neither 2,500,000 nor 3,000,000 samples/s"}, ""},
      {"lib_version 1.0.7", 1, {"version 1.0.7; the receiver needs version 1.0.8 or later"}, ""},
      {"lib_version 1.0.8", 0, {"version 1.0.8"}, "start rate="},
      {"open_fail", 1, {"No device can be opened (code -9)"}, ""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.scene.substr(0, 60));
    c_run r;
    r.scene(c.scene);
    if (c.code == 0) {
      r.start({});
      EXPECT_TRUE(r.wait_for(c.in_log, 10000, true)) << r.calls() << r.output();
      EXPECT_EQ(r.close_console(), 0) << r.output();
    } else {
      EXPECT_EQ(r.run_to_end({}), c.code) << r.output();
    }
    for (const std::string& p : c.printed) EXPECT_NE(r.output().find(p), std::string::npos) << p << "\n" << r.output();
  }
}

// One run, keys typed one row at a time; each row waits for what its keys
// do to the device or print.
TEST(RecvC, KeysActOnTheDevice) {
  c_run r;
  r.scene("devices 1;noise -50");
  r.start({"-f100.5", "-V14"}, true);
  ASSERT_TRUE(r.streaming()) << r.output();
  struct row {
    const char* keys;
    bool in_log;
    const char* what;
  } rows[] = {
      {"j", true, "set_gain_1 14"},
      {"J", true, "set_gain_1 15"},
      {"k", true, "set_gain_2 14"},
      {"L", true, "set_gain_3 15"},
      {"t", true, "set_output_pin 1 13 1"},  // t: the pin
      {"t", true, "set_output_pin 1 13 0"},
      {"\x1b[C", true, "set_frequency 101262500"},  // Right: one step of 12.5 kHz up
      {"T", false, "Filter table B"},               // T, upper case only: the table
      {"b", false, "Channel filter B0"},
      {"F", false, "Noise filter 3.3 kHz"},
      {"w", false, "Precise FM discriminator on"},
      // Several stage keys in one turn: sent stage 3 first, then 2, then 1.
      {"jkl", true, "set_gain_3 14\nset_gain_2 13\nset_gain_1 14\n"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.keys);
    const size_t before = count_of(c.in_log ? r.calls() : r.output(), c.what);
    r.type(c.keys);
    EXPECT_TRUE(r.wait_more(c.what, before, c.in_log)) << r.calls() << r.output();
  }
  // Stage 3 back at 15: L does nothing more; keys recv_c does not have
  // change nothing, up to the help that follows them.
  r.type("L");
  ASSERT_TRUE(r.wait_more("set_gain_3 15", 1, true)) << r.calls();
  const size_t gains = count_of(r.calls(), "set_gain");
  const size_t pins = count_of(r.calls(), "set_output_pin");
  const size_t printed = r.output().size();
  r.type("LAOQDEgGPYN");
  r.type("?");
  ASSERT_TRUE(r.wait_for("recv_c 1.0 keys", 5000)) << r.output();
  const std::string after = r.output().substr(printed);
  for (const char* none : {"Squelch", "Mode", "Timing", "transfer test", "Antenna", "Notch", "survey"})
    EXPECT_EQ(after.find(none), std::string::npos) << none << "\n" << after;
  EXPECT_EQ(count_of(r.calls(), "set_gain"), gains) << r.calls();
  EXPECT_EQ(count_of(r.calls(), "set_output_pin"), pins) << r.calls();
  r.type("\x1b");
  ASSERT_TRUE(r.wait_end(10000)) << r.output();
  EXPECT_EQ(r.exit_code(), 0) << r.output();
}

// Transfers whose count cannot be right are ignored and reported; the
// stream goes on, and the watchdog, fed by every transfer, stays quiet.
TEST(RecvC, TransfersWithAnImpossibleCountAreIgnored) {
  c_run r;
  r.scene("devices 1;bad_count 5 -1");
  r.start({"-f100.5"});
  ASSERT_TRUE(r.streaming()) << r.output();
  EXPECT_TRUE(r.wait_for("impossible sample count", 5000)) << r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(r.close_console(), 0) << r.output();
  EXPECT_EQ(r.calls().find("removed"), std::string::npos);
  EXPECT_EQ(count_of(r.calls(), "open_first"), 1u) << r.calls();
}

TEST(RecvC, RemovedDeviceComesBackAtTheSameFrequencyAndGains) {
  c_run r;
  r.scene("device serial=00000000000000D4;gone_after_ms 800;reopen 4000");
  r.start({"-f100.5", "-L4", "-M5", "-V6", "-T1"});
  ASSERT_TRUE(r.wait_for("removed", 10000, true)) << r.calls();
  ASSERT_TRUE(r.wait_for("is not back yet", 10000)) << r.output();
  ASSERT_TRUE(r.wait_for("Device 1 (serial number 00000000000000D4) is back at 100,500,000 Hz", 20000)) << r.output();
  ASSERT_TRUE(r.wait_more("start rate=3000000 rc=0", 1, true)) << r.calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(r.close_console(), 0) << r.output();
  const std::string calls = r.calls();
  const size_t removed = calls.find("removed");
  // Stopped and closed once; opened again by its serial number, first in
  // vain; then set up as before, tuned away by 1 Hz (which starts the
  // stream) and back.
  EXPECT_TRUE(in_order(calls,
                       {"stop\nclose\n", "open_serial 00000000000000D4 rc=-5", "open_serial 00000000000000D4 rc=0",
                        "set_sample_type 2 rc=0", "set_sample_rate 3000000 rc=0", "set_gain_1 4", "set_gain_2 5",
                        "set_gain_3 6", "set_output_pin 1 13 1", "set_frequency 101250001 rc=0",
                        "start rate=3000000 rc=0", "set_frequency 101250000 rc=0"},
                       removed));
  EXPECT_EQ(count_of(calls, "close\n"), 2u) << calls;  // at the removal and at the end
}

TEST(RecvC, EscWhileTheDeviceIsStillAwayEndsWithCode1) {
  c_run r;
  r.scene("devices 1;gone_after_ms 500;reopen never");
  r.start({"-f100.5"}, true);
  ASSERT_TRUE(r.wait_for("removed", 10000, true)) << r.calls();
  ASSERT_TRUE(r.wait_for("is not back yet", 10000)) << r.output();
  r.type("\x1b");
  ASSERT_TRUE(r.wait_end(15000)) << r.output();
  EXPECT_EQ(r.exit_code(), 1) << r.output();
}

TEST(RecvC, HelpComesFromItsOwnTables) {
  c_run r;
  EXPECT_EQ(r.run_to_end({"-h"}, 30000), 0) << r.output();
  const std::string out = r.output();
  for (const char* text : {"recv_c - receiver for device family C", "-i<n>", "-L<0..15>", "-M<0..15>",
                           "-V<0..15>", "-T<0|1>", "-b<kHz>", "serial number list", "j J", "k K", "l L",
                           "output pin", "-d<0|1>", "W ", "Esc"})
    EXPECT_NE(out.find(text), std::string::npos) << text;
  for (const char* text : {"-A<1|2>", "-N<0|1>", "-P<ppm>", "-g<dB>", "-rf", "antenna", "notch"})
    EXPECT_EQ(out.find(text), std::string::npos) << text;
}


// The six companion files: the device library need only be there; the five
// programs must be this build's. Each message names the file.
TEST(RecvC, CompanionFilesAreChecked) {
  struct row {
    const char* file;
    bool remove;  // else changed
    bool starts;
  } rows[] = {
      {"libsimc.so", true, false},  {"rxclient", true, false},  {"rtcheck", false, false},
      {"survey", false, false},     {"mapview_a", false, false}, {"mapview_b", true, false},
      {"libsimc.so", false, true},  // any build of the device library will do
  };
  for (const row& c : rows) {
    SCOPED_TRACE(std::string(c.file) + (c.remove ? " removed" : " changed"));
    c_run r;
    private_bin b(r.dir, shipped);
    if (c.remove)
      fsys::remove(b.dir + "/" + c.file);
    else
      std::ofstream(b.dir + "/" + c.file, std::ios::app) << "another build";
    r.program = b.dir + "/recv_c";
    r.scene("devices 1");
    if (c.starts) {
      r.start({});
      EXPECT_TRUE(r.streaming()) << r.output();
      EXPECT_EQ(r.close_console(), 0) << r.output();
    } else {
      EXPECT_EQ(r.run_to_end({}), 1) << r.output();
      EXPECT_NE(r.output().find(c.file), std::string::npos) << r.output();
    }
  }
}

// The loader's results: each support library, in its order, then the
// device library's entries; each message names the library.
TEST(RecvC, LoaderNamesTheLibraryItCannotUse) {
  struct row {
    std::vector<std::string> removed;
    const char* message;
  } rows[] = {
      {{"libsimc_usb.so"}, "The support library libsimc_usb.so, which the device library needs, cannot be loaded."},
      {{"libsimc_thread.so"}, "The support library libsimc_thread.so, which"},
      {{"libsimc_fir.so", "libsimc_log.so"}, "The support library libsimc_fir.so, which"},  // the first missing
      {{"libsimc_log.so"}, "The support library libsimc_log.so, which"},
      {{}, "The device library libsimc.so lacks an entry point the receiver needs."},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.message);
    c_run r;
    private_bin b(r.dir, shipped);
    for (const std::string& f : c.removed) fsys::remove(b.dir + "/" + f);
    if (c.removed.empty()) fsys::copy_file(b.dir + "/libsimc_noreq.so", b.dir + "/libsimc.so", fsys::copy_options::overwrite_existing);
    r.program = b.dir + "/recv_c";
    EXPECT_EQ(r.run_to_end({}), 1) << r.output();
    EXPECT_NE(r.output().find(c.message), std::string::npos) << r.output();
  }
}

// With network output: the status carries the three gain stages where
// recv_a has its correction and gain; a tune command to 0 Hz stops the
// stream, the watchdog rests while nothing is wanted (no recovery), and the
// next tune command starts the stream again.
TEST(RecvCNet, StagesInTheStatusAndATuneTo0StopsTheStream) {
  const int32_t port = free_port();
  c_run r;
  r.scene("devices 1;noise -50;station fm 100600000 -20 audio=tone:1000");
  r.start({"-f100.5", "-L4", "-M5", "-V6", "-oT" + std::to_string(port)});
  ASSERT_TRUE(r.wait_for("start rate=3000000 rc=0", 10000, true)) << r.calls() << r.output();
  auto tune = [&](const char* mhz) {
    client_run c;
    c.start({"--json", "--audio", "none", "--wait", "10", "--no-commands", "--seconds", "1", "--tune", mhz,
             tcp_target(port)});
    EXPECT_TRUE(c.wait_end(15000)) << c.output();
    return of_type(c.json(), "status");
  };
  const std::vector<json_line> status = tune("0");
  ASSERT_FALSE(status.empty());
  for (const json_line& st : status) {
    EXPECT_EQ(st.at("stages"), "[4,5,6]");
    EXPECT_EQ(num(st, "restarting"), 0);
  }
  ASSERT_TRUE(r.wait_for("start rate=3000000 rc=0\nstop\n", 5000, true)) << r.calls();
  // Well past the watchdog's hundred turns at 0 Hz.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(r.calls().find("close"), std::string::npos) << r.calls();
  tune("100.6");
  EXPECT_TRUE(r.wait_for("stop\nset_frequency 101350000 rc=0\nstart rate=3000000 rc=0", 5000, true)) << r.calls();
  EXPECT_EQ(r.close_console(), 0) << r.output();
}

TEST(RecvC, RefusesARecordingOnStandardInput) {
  c_run r;
  r.stdin_path = r.dir + "/in.IQ";
  std::ofstream(r.stdin_path) << std::string(12000, '\0');
  EXPECT_EQ(r.run_to_end({"-f100.5"}), 1) << r.output();
  EXPECT_NE(r.output().find("recv_c plays no recordings, but its standard input is a file"), std::string::npos)
      << r.output();
  EXPECT_EQ(r.calls(), "");  // no device library was loaded
}

}  // namespace
