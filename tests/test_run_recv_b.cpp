// recv_b run as a program against simulated device B: start-up and the
// orderly end, options, keys and the settings file's serial list as tables,
// the device by hardware version, removal and return at the same frequency
// and gains, Esc while the device is still away, the files that ship with
// it, and what it refuses.
//
// Device B streams by itself at its own pace (the receiver cannot hold it
// back), so the simulated device runs in real time here: faster, it would
// only lap the receiver's ring.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/stream_run.h"
#include "tests/rx_net_client.h"
#include "tests/rxclient_run.h"

namespace {

namespace fsys = std::filesystem;

// Amplitude of the component at hz in s[from, from + n) at 48,000 samples/s.
double tone_at(const std::vector<int16_t>& s, size_t from, size_t n, double hz) {
  std::complex<double> acc = 0;
  for (size_t k = 0; k < n; k++)
    acc += static_cast<double>(s[from + k]) * std::polar(1.0, -2 * M_PI * hz / 48000.0 * static_cast<double>(k));
  return 2 * std::abs(acc) / static_cast<double>(n);
}

// The init line of device B's log for the settings the receiver opened with.
std::string init_line(int gr, int lna, int rf, int antenna = 5, int bias = 0, int notch = 0) {
  return "init rate=3000000 bw=1536 if=0 gr=" + std::to_string(gr) + " lna=" + std::to_string(lna) +
         " loop=0 rf=" + std::to_string(rf) + " dc=0 iq=0 sync=0 antenna=" + std::to_string(antenna) +
         " bias=" + std::to_string(bias) + " notch=" + std::to_string(notch) + " rc=0";
}

struct b_run : stream_run {
  b_run() : stream_run("rx_b_", recv_b_kind) {}
  // Started and streaming: the device was opened and the first tune sent.
  bool streaming() { return streaming_after(" rc=0"); }
};

TEST(RecvB, StartsTunesAndShutsDownInOrder) {
  b_run r;
  r.scene("devices 2;noise -50;station fm 100500000 -20 audio=tone:1000");
  r.start({"-f100.5"});
  ASSERT_TRUE(r.streaming()) << r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(r.close_console(), 0) << r.output();
  const std::string calls = r.calls();
  // The first listed device, 3,000,000 samples/s, bandwidth code 1536, gain
  // value 30 (reduction 29), LNA step 3 (state 5), the device 750 kHz above
  // the listening frequency.
  EXPECT_NE(calls.find("select_device SIMB0001"), std::string::npos) << calls;
  EXPECT_NE(calls.find(init_line(29, 5, 101250000)), std::string::npos) << calls;
  // The stream ends, the device is released and the interface closed, last.
  const size_t uninit = calls.rfind("uninit");
  ASSERT_NE(uninit, std::string::npos) << calls;
  EXPECT_EQ(calls.substr(uninit), "uninit\nrelease_device\nclose_api\n");
  const std::string out = r.output();
  EXPECT_NE(out.find("interface version 3.11"), std::string::npos) << out;
  EXPECT_NE(out.find("serial SIMB0002, hardware version 3, tuner 1"), std::string::npos) << out;
}

TEST(RecvB, OptionsReachTheDevice) {
  struct row {
    std::vector<std::string> args;
    const char* serials;  // settings line 1
    const char* scene;
    std::string in_log;
  } rows[] = {
      {{"-f100.5"}, "", "devices 1", init_line(29, 5, 101250000)},
      // The device opens at step 3; the configured step follows at once.
      {{"-L1"}, "", "devices 1", "update 1 0x8000 0 gr=29 lna=7"},
      {{"-M20"}, "", "devices 1", init_line(39, 5, 100650000)},
      {{"-A2", "-N1", "-T1"}, "", "devices 1", init_line(29, 5, 100650000, 6, 1, 1)},
      {{"-i2"}, "SIMB0001 SIMB0002", "devices 2", "select_device SIMB0002"},
      {{"-i1"}, "SIMB0002", "devices 2", "select_device SIMB0002"},
      // The list's first entry without -i; two devices of one serial: the
      // later one.
      {{}, "TWIN", "device serial=TWIN;device serial=TWIN", "select_device TWIN device=1"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.in_log);
    b_run r;
    r.settings(program_run_settings_with(c.serials));
    r.scene(c.scene);
    r.start(c.args);
    EXPECT_TRUE(r.wait_for(c.in_log, 10000, true)) << r.calls() << r.output();
    EXPECT_EQ(r.close_console(), 0) << r.output();
  }
}

// The hardware version decides the LNA step an open starts from, the step
// chosen when none is configured, and version 255's nudge of its gains.
TEST(RecvB, DeviceIsSetUpByItsHardwareVersion) {
  struct row {
    const char* scene;
    std::vector<std::string> in_order;  // log texts, in this order
  } rows[] = {
      // version 1: step 2 (state 3 - 2)
      {"device serial=V1 hw=1", {init_line(29, 1, 100650000)}},
      // any other version: step 3 (state 8 - 3)
      {"device serial=V2 hw=2", {init_line(29, 5, 100650000)}},
      // version 255: step 3, then one step and one gain value up and back
      {"device serial=V255 hw=255",
       {init_line(29, 5, 100650000), "gr=29 lna=4", "gr=28 lna=4", "gr=28 lna=5", "gr=29 lna=5"}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.scene);
    b_run r;
    r.scene(c.scene);
    r.start({});
    ASSERT_TRUE(r.streaming()) << r.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(r.close_console(), 0) << r.output();
    const std::string calls = r.calls();
    size_t at = 0;
    for (const std::string& t : c.in_order) {
      at = calls.find(t, at);
      ASSERT_NE(at, std::string::npos) << t << "\n" << calls;
    }
  }
}

TEST(RecvB, RefusedOptionsEndWithTheWordNamed) {
  // Letters recv_b does not have, values out of range, bandwidths that are
  // no filter's, a serial list entry that does not exist.
  expect_words_refused<b_run>("SIMB0001 SIMB0002",
                              {"-i3",  "-i0", "-i256", "-L9", "-M60", "-A3", "-N2", "-T2", "-b12", "-b-12.5", "-b5.0",
                               "-t2",  "-V1", "-e1",   "-P1.0", "-g20", "-a1", "-q1", "-y1", "-rf", "-x"});
}

// Options that only print what they chose: each run ends at a bad word
// after them, before any device is opened.
TEST(RecvB, ChannelOptionsTakeTheFiltersOwnValues) {
  struct row {
    std::vector<std::string> args;
    const char* printed;
  } rows[] = {
      {{"-b4.0"}, "Channel filter A0: 4.0 kHz"},
      {{"-b12.5"}, "Channel filter A3: 12.5 kHz"},
      {{"-b22.0"}, "Channel filter A4: 22.0 kHz"},
      // -t names the table of the next choice, which -b then makes
      {{"-t1", "-b7.6"}, "Channel filter B1: 7.6 kHz"},
      {{"-t1"}, "Filter table B, from the next filter choice on"},
      {{"-A2"}, "Antenna B"},
      {{"-N1"}, "Notch filter on"},
      {{"-T1"}, "Bias supply on"},
      {{"-L0"}, "LNA step 0"},
      {{"-M59"}, "Gain value 59"},
      {{"-wsl10,20"}, "Display window placement 10, 20"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.printed);
    b_run r;
    std::vector<std::string> args = c.args;
    args.push_back("-x");
    EXPECT_EQ(r.run_to_end(args), 1);
    EXPECT_NE(r.output().find(c.printed), std::string::npos) << r.output();
  }
}

TEST(RecvB, SerialListOfTheSettingsFile) {
  std::string many, long_word(200, 'W');
  for (int k = 1; k <= 300; k++) many += "x ";
  struct row {
    std::string line;
    std::vector<std::string> printed;
    std::string not_printed;
  } rows[] = {
      {"", {"the serial list is empty"}, "serial 1:"},
      {"; only a note", {"the serial list is empty"}, "serial 1:"},
      {"AAA  BBB CCC ; three", {"serial 1: AAA", "serial 3: CCC", "3 serials in the list"}, "serial 4:"},
      {many, {"serial 255: x", "holds 255 entries; the 45 after them are left out"}, "serial 256:"},
      {long_word, {"serial 1: " + long_word.substr(0, 127) + "\r\n"}, ""},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.line.substr(0, 40));
    b_run r;
    r.settings(program_run_settings_with(c.line));
    EXPECT_EQ(r.run_to_end({"-x"}), 1);
    const std::string out = r.output();
    for (const std::string& p : c.printed) EXPECT_NE(out.find(p), std::string::npos) << p << "\n" << out;
    if (!c.not_printed.empty()) {
      EXPECT_EQ(out.find(c.not_printed), std::string::npos) << out;
    }
  }
}

TEST(RecvB, SettingsErrorsNameTheLine) {
  struct row {
    std::string first_line;
    int line;
    const char* text;
    const char* named;
  } rows[] = {
      {std::string(1100, 'S'), 0, "", "the serial list"},
      {"", 2, "512", "display width"},
      {"", 11, "91.0000-0.1200", "position"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.named);
    std::string s = program_run_settings_with(c.first_line), out;
    std::stringstream in(s);
    std::string l;
    for (int n = 1; std::getline(in, l); n++) out += (n == c.line ? c.text : l) + "\n";
    b_run r;
    r.settings(out);
    EXPECT_EQ(r.run_to_end({}), 1) << r.output();
    EXPECT_NE(r.output().find(c.named), std::string::npos) << r.output();
  }
}

// One run, keys typed one row at a time; each row waits for what its keys
// do to the device or print.
TEST(RecvB, KeysActOnTheDevice) {
  b_run r;
  r.scene("devices 1;noise -50");
  r.start({"-f100.5"}, true);
  ASSERT_TRUE(r.streaming()) << r.output();
  struct row {
    const char* keys;
    bool in_log;
    const char* what;
  } rows[] = {
      {"J", true, "update 1 0x8000 0 gr=29 lna=4"},   // LNA step 3 -> 4
      {"j", true, "update 1 0x8000 0 gr=29 lna=5"},   // and back
      {"K", true, "update 1 0x8000 0 gr=28 lna=5"},   // gain value 30 -> 31
      {"k", true, "update 1 0x8000 0 gr=29 lna=5"},
      {"A", true, "update 1 0x200 0 antenna=6"},      // antenna B
      {"O", true, "update 1 0x400 0 notch=1"},
      {"\x1b[C", true, "rf=101262500"},               // Right: one step of 12.5 kHz up
      {"t", false, "Filter table B"},                 // T in either case
      {"b", false, "Channel filter B0"},
      {"F", false, "Noise filter 3.3 kHz"},
      {"w", false, "Precise FM discriminator on"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.keys);
    const size_t before = count_of(c.in_log ? r.calls() : r.output(), c.what);
    r.type(c.keys);
    EXPECT_TRUE(r.wait_more(c.what, before, c.in_log)) << r.calls() << r.output();
  }
  // recv_a's keys that recv_b does not have change nothing: neither the
  // device nor anything printed, up to the help that follows them.
  const size_t updates = count_of(r.calls(), "update");
  const size_t printed = r.output().size();
  r.type("QDEgGLPYlN");
  r.type("?");
  ASSERT_TRUE(r.wait_for("recv_b 1.0 keys", 5000)) << r.output();
  const std::string after = r.output().substr(printed);
  for (const char* none : {"Squelch", "Mode", "Timing", "transfer test", "Gain ", "correction", "survey"})
    EXPECT_EQ(after.find(none), std::string::npos) << none << "\n" << after;
  EXPECT_EQ(count_of(r.calls(), "update"), updates) << r.calls();
  r.type("\x1b");
  ASSERT_TRUE(r.wait_end(10000)) << r.output();
  EXPECT_EQ(r.exit_code(), 0) << r.output();
}

TEST(RecvB, AntennaKeyNeedsADeviceWithAChoice) {
  struct row {
    const char* scene;
    bool switches;
  } rows[] = {{"device serial=V3 hw=3", true}, {"device serial=V1 hw=1", false}, {"device serial=V255 hw=255", false}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.scene);
    b_run r;
    r.scene(c.scene);
    r.start({}, true);
    ASSERT_TRUE(r.streaming()) << r.output();
    r.type("A");
    if (c.switches) {
      EXPECT_TRUE(r.wait_for("update 1 0x200 0 antenna=6", 5000, true)) << r.calls();
    } else {
      EXPECT_TRUE(r.wait_for("cannot be switched", 5000)) << r.output();
      EXPECT_EQ(r.calls().find("update 1 0x200 "), std::string::npos) << r.calls();
    }
    EXPECT_EQ(r.close_console(), 0) << r.output();
  }
}

TEST(RecvB, RemovedDeviceComesBackAtTheSameFrequencyAndGains) {
  b_run r;
  r.scene("devices 1;gone_after_ms 800;reopen 1500");
  r.start({"-f100.5", "-L4", "-M25"});
  ASSERT_TRUE(r.wait_for("removed", 10000, true)) << r.calls();
  ASSERT_TRUE(r.wait_for("is back at 100,500,000 Hz", 15000)) << r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(r.close_console(), 0) << r.output();
  const std::string calls = r.calls();
  const size_t removed = calls.find("removed");
  // Opened again with the frequency and the gains it had; then tuned away
  // by 1 Hz and back, and its gains set again.
  const size_t reopened = calls.find(init_line(34, 4, 101250000), removed);
  ASSERT_NE(reopened, std::string::npos) << calls;
  const size_t away = calls.find("rf=101250001", reopened);
  ASSERT_NE(away, std::string::npos) << calls;
  EXPECT_NE(calls.find("rf=101250000", away), std::string::npos) << calls;
  EXPECT_NE(calls.find("gr=34 lna=4", away), std::string::npos) << calls;
  // While the device was away nothing tuned it.
  EXPECT_EQ(calls.substr(removed, reopened - removed).find("update"), std::string::npos) << calls;
}

TEST(RecvB, EscWhileTheDeviceIsStillAwayEndsWithCode1) {
  b_run r;
  r.scene("devices 1;gone_after_ms 500;reopen never");
  r.start({"-f100.5"}, true);
  ASSERT_TRUE(r.wait_for("removed", 10000, true)) << r.calls();
  ASSERT_TRUE(r.wait_for("is not back yet", 10000)) << r.output();
  r.type("\x1b");
  ASSERT_TRUE(r.wait_end(15000)) << r.output();
  EXPECT_EQ(r.exit_code(), 1) << r.output();
}

// Key R records the raw 16-bit chunks as they came, without a header, and
// the audio.
TEST(RecvB, RecordsRawChunksWithoutAHeader) {
  b_run r;
  r.scene("devices 1;noise -30");
  r.start({"-f100.5"}, true);
  ASSERT_TRUE(r.streaming()) << r.output();
  r.type("R");
  ASSERT_TRUE(r.wait_for("Recording starts", 5000)) << r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  r.type("R");
  ASSERT_TRUE(r.wait_for("Recording stops", 5000)) << r.output();
  EXPECT_EQ(r.close_console(), 0) << r.output();
  std::string iq, fm;
  for (const auto& e : fsys::directory_iterator(r.dir)) {
    if (e.path().extension() == ".IQ") iq = e.path().string();
    if (e.path().extension() == ".FM") fm = e.path().string();
  }
  ASSERT_FALSE(iq.empty());
  ASSERT_FALSE(fm.empty());
  const auto bytes = fsys::file_size(iq);
  // Whole 1 ms chunks of 3,000 complex samples, 12,000 bytes each.
  EXPECT_GT(bytes, 100u * 12000u);
  EXPECT_EQ(bytes % 12000, 0u);
  EXPECT_GT(fsys::file_size(fm), 0u);
  // From the first byte on, the scene's noise: -30 dB of full scale,
  // 732 units in each of I and Q.
  std::ifstream in(iq, std::ios::binary);
  std::vector<int16_t> v(2 * 3000 * 100);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 2));
  double sum_i = 0, sum_q = 0;
  for (size_t k = 0; k < v.size(); k += 2) {
    sum_i += double(v[k]) * v[k];
    sum_q += double(v[k + 1]) * v[k + 1];
  }
  const double n = static_cast<double>(v.size() / 2);
  EXPECT_NEAR(std::sqrt(sum_i / n), 732.7, 30);
  EXPECT_NEAR(std::sqrt(sum_q / n), 732.7, 30);
}

TEST(RecvB, RefusesARecordingOnStandardInput) {
  b_run r;
  r.stdin_path = r.dir + "/in.IQ";
  std::ofstream(r.stdin_path) << std::string(12000, '\0');
  EXPECT_EQ(r.run_to_end({"-f100.5"}), 1) << r.output();
  EXPECT_NE(r.output().find("recv_b plays no recordings, but its standard input is a file"), std::string::npos)
      << r.output();
  EXPECT_EQ(r.calls(), "");  // no device library was loaded
}

TEST(RecvB, HelpComesFromItsOwnTables) {
  b_run r;
  EXPECT_EQ(r.run_to_end({"-h"}, 30000), 0) << r.output();
  const std::string out = r.output();
  for (const char* text : {"recv_b - receiver for device family B", "-i<n>", "-L<0..8>", "-M<0..59>", "-A<1|2>",
                           "-N<0|1>", "-T<0|1>", "-b<kHz>", "(0,0)", "serial list", "j J", "k K", "O ", "F ",
                           "-d<0|1>", "W ", "Esc", "The program ends in 5 seconds."})
    EXPECT_NE(out.find(text), std::string::npos) << text;
  for (const char* text : {"-P<ppm>", "-g<dB>", "-q<0|1>", "-rf", "FILE.IQ", "transfer test", "survey"})
    EXPECT_EQ(out.find(text), std::string::npos) << text;
}

TEST(RecvB, InterfaceVersionOtherThanItsOwnIsOnlyAWarning) {
  b_run r;
  r.scene("devices 1;api_version 3.10");
  r.start({});
  ASSERT_TRUE(r.streaming()) << r.output();
  EXPECT_EQ(r.close_console(), 0) << r.output();
  EXPECT_NE(r.output().find("interface version 3.1\r\n"), std::string::npos) << r.output();
  EXPECT_NE(r.output().find("written for interface version 3.11"), std::string::npos) << r.output();
}

// With network output: the status carries the LNA step and the gain value
// where recv_a has its correction and gain, names the directory worker
// running, and reports the removal while it lasts; a tune command with the
// amplitude mode's code tunes in FM; the client hears the tone.
TEST(RecvBNet, StatusTuneAndAudioThroughRxclient) {
  const int32_t port = free_port();
  b_run r;
  r.scene("devices 1;noise -50;station fm 100600000 -20 dev=1500 audio=tone:1000;gone_after_ms 2500;reopen 1000");
  r.start({"-f100.5", "-L4", "-M25", "-rc", "-oT" + std::to_string(port)});
  client_run c;
  const std::string raw = c.dir + "/net.raw";
  c.start({"--json", "--audio", "raw", "--out", raw, "--wait", "10", "--no-commands", "--tune", "100.6", "--bw",
           "7.6", "--mode", "am", tcp_target(port)});
  EXPECT_TRUE(r.wait_for("Client tunes to 100,600,000 Hz FM, channel filter A1 (7.6 kHz)", 15000)) << r.output();
  ASSERT_TRUE(wait_status(c, [](const json_line& s) { return num(s, "restarting") == 1; }, 15000)) << c.output();
  ASSERT_TRUE(r.wait_for("is back", 15000)) << r.output();
  ASSERT_TRUE(wait_status(c, [](const json_line& s) { return num(s, "restarting") == 0 && num(s, "tuned_hz") == 100600000; },
                          15000))
      << c.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(r.close_console(), 0) << r.output();
  ASSERT_TRUE(c.wait_end(10000)) << c.output();

  const std::vector<json_line> status = of_type(c.json(), "status");
  ASSERT_FALSE(status.empty()) << c.output();
  for (const json_line& s : status) {
    EXPECT_EQ(num(s, "sample_rate"), 3000000);
    EXPECT_EQ(s.at("stages"), "[4,0,25]");
    EXPECT_EQ(num(s, "ppm_tenths"), 0);
    EXPECT_EQ(num(s, "gain_tenths"), 0);
  }
  // The command worker ran until the tune command stopped it.
  EXPECT_EQ(num(status.front(), "worker"), 2) << c.output();
  EXPECT_EQ(num(status.back(), "worker"), 0) << c.output();
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> audio(b.size() / 2);
  std::memcpy(audio.data(), b.data(), audio.size() * 2);
  ASSERT_GT(audio.size(), 48000u) << c.output();
  // The last half second: a 1 kHz tone well above everything else near it.
  const size_t from = audio.size() - 24000;
  EXPECT_GT(tone_at(audio, from, 24000, 1000), 10 * tone_at(audio, from, 24000, 1500));
}

// A tune command with the 60,000 samples/s code: recv_b takes 0.8 ms chunks
// (2,400 samples at 3,000,000/s), chooses filter index 3, and the client's
// audio runs at 60,000 samples/s, so the station's 1 kHz tone lies where
// 800 Hz would at 48,000/s.
TEST(RecvBNet, SixtyThousandModeOfATuneCommand) {
  const int32_t port = free_port();
  b_run r;
  r.scene("devices 1;noise -50;station fm 100600000 -20 dev=1500 audio=tone:1000");
  r.start({"-f100.5", "-oT" + std::to_string(port)});
  client_run c;
  const std::string raw = c.dir + "/net.raw";
  c.start({"--json", "--audio", "raw", "--out", raw, "--wait", "10", "--seconds", "4", "--no-commands", "--tune", "100.6", "--mode",
           "fm60", tcp_target(port)});
  EXPECT_TRUE(r.wait_for("Client tunes to 100,600,000 Hz FM", 15000)) << r.output();
  ASSERT_TRUE(c.wait_end(20000)) << c.output();
  EXPECT_EQ(r.close_console(), 0) << r.output();
  EXPECT_NE(r.output().find("channel filter A3"), std::string::npos) << r.output();

  std::ifstream in(raw, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> audio(b.size() / 2);
  std::memcpy(audio.data(), b.data(), audio.size() * 2);
  ASSERT_GT(audio.size(), 60000u) << c.output();
  const size_t from = audio.size() - 30000;
  EXPECT_GT(tone_at(audio, from, 30000, 800), 10 * tone_at(audio, from, 30000, 1000));
}


TEST(RecvB, FilesThatShipWithItAreChecked) {
  struct row {
    const char* file;
    bool remove;  // else changed
    bool starts;
  } rows[] = {
      {"libsimb.so", true, false},
      {"rxclient", true, false},
      {"rtcheck", false, false},
      {"survey", false, false},
      // Any build of the device library will do: it need only be there.
      {"libsimb.so", false, true},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(std::string(c.file) + (c.remove ? " removed" : " changed"));
    b_run r;
    private_bin b(r.dir, {"recv_b", "libsimb.so", "rxclient", "rtcheck", "survey"});
    if (c.remove)
      fsys::remove(b.dir + "/" + c.file);
    else
      std::ofstream(b.dir + "/" + c.file, std::ios::app) << "another build";
    r.program = b.dir + "/recv_b";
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

}  // namespace
