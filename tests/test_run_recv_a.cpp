// recv_a run as a program: start-up against the simulated device, options and
// settings errors, orderly shutdown, device loss and recovery.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/program_run.h"

namespace {

namespace fsys = std::filesystem;
const std::string bin_dir = std::string(RX_TEST_BIN_DIR) + "/bin";

const char* good_settings = program_run_settings;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

// The device delivers as fast as the chain takes its blocks; sound is
// played to nowhere at the player's pace.
struct receiver_run : program_run {
  receiver_run() {
    env.push_back("SIMA_PACING=fast");
    env.push_back("SDL_AUDIODRIVER=dummy");
  }
};

TEST(RecvA, StartsTunesAndShutsDownInOrder) {
  receiver_run r;
  r.scene("devices 2;device gains=0,90,140,200,290,400");
  r.start({"-i1", "-f100.0", "-g20", "-P1.5"});
  ASSERT_TRUE(r.wait_for("read_async 8 307200", 10000, true)) << r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(r.close_console(), 0) << r.output();
  std::string calls = r.calls();
  // Rate, gain (nearest of 20.0 dB is 20.0), correction and frequency.
  EXPECT_NE(calls.find("set_sample_rate 2400000"), std::string::npos) << calls;
  EXPECT_NE(calls.find("set_tuner_gain 200"), std::string::npos) << calls;
  // 100 MHz listening, the device 600 kHz above, corrected by 1.5 ppm.
  EXPECT_NE(calls.find("set_center_freq 100599849"), std::string::npos) << calls;
  // Shutdown: the reading stops before the device closes.
  size_t cancel = calls.rfind("cancel_async");
  size_t close = calls.rfind("close");
  ASSERT_NE(cancel, std::string::npos) << calls;
  ASSERT_NE(close, std::string::npos);
  EXPECT_LT(cancel, close);
  std::string out = r.output();
  EXPECT_NE(out.find("device"), std::string::npos);
  EXPECT_NE(out.find("00000001"), std::string::npos) << out;
}

TEST(RecvA, InterruptDoesNotEndTheReceiver) {
  receiver_run r;
  r.start({"-f100.0"});
  ASSERT_TRUE(r.wait_for("read_async 8 307200", 10000, true)) << r.output();
  kill(r.pid, SIGINT);
  EXPECT_FALSE(r.wait_end(700));
  EXPECT_EQ(r.close_console(), 0);
}

TEST(RecvA, SerialSelectsTheDevice) {
  receiver_run r;
  r.scene("devices 3");
  r.start({"-i\"00000002\"", "-f100.0"});
  ASSERT_TRUE(r.wait_for("read_async", 10000, true)) << r.output();
  EXPECT_EQ(r.close_console(), 0);
  EXPECT_NE(r.calls().find("open 1"), std::string::npos) << r.calls();
}

TEST(RecvA, RefusedOptionsEndWithTheWordNamed) {
  const char* refused[] = {"-i256", "-oT255", "-P1000.0", "-f-1", "-v501", "-n3", "-e3", "-q2",
                           "-x1",   "-t2",    "-o0",      "-y1000", "-_4", "-a", "-rx", "nodash"};
  for (const char* word : refused) {
    receiver_run r;
    EXPECT_EQ(r.run_to_end({word}), 1) << word << "\n" << r.output();
    EXPECT_NE(r.output().find(word), std::string::npos) << word << "\n" << r.output();
  }
}

TEST(RecvA, HelpIsPrintedAndTheProgramEnds) {
  receiver_run r;
  EXPECT_EQ(r.run_to_end({"-h"}, 30000), 0) << r.output();
  const std::string out = r.output();
  const size_t from = out.find("recv_a - receiver");
  ASSERT_NE(from, std::string::npos) << out;
  // The help comes from the option and key tables the program dispatches
  // from: every option letter and every key is in it, and it ends as promised.
  // The devices of the hardware libraries are listed by the hardware layer's
  // own tool.
  for (const char* text : {"-oT<port>", "-i=SERIAL", "-f<MHz>", "-b<kHz>", "-wsl<a>,<b>", "-rf", "-h ",
                           "SoapySDRUtil --find", "-d<0|1>", "Left Right", "Ctrl+Left/Right", "G g", "W   ", "Esc",
                           "? /"})
    EXPECT_NE(out.find(text), std::string::npos) << text;
  EXPECT_NE(out.find("The program ends in 5 seconds."), std::string::npos);
}

TEST(RecvA, SoundDeviceThatDoesNotExistIsNamed) {
  receiver_run r;
  EXPECT_EQ(r.run_to_end({"-f100.0", "-o7"}), 1) << r.output();
  EXPECT_NE(r.output().find("Sound output device 7"), std::string::npos) << r.output();
}

TEST(RecvA, OnlyOneWorkerAtStartUp) {
  receiver_run r;
  EXPECT_EQ(r.run_to_end({"-rc", "-rv"}), 1);
  EXPECT_NE(r.output().find("-rc"), std::string::npos) << r.output();
}

TEST(RecvA, SettingsErrorsNameTheLine) {
  struct row {
    int line;
    const char* text;
    const char* named;
  } rows[] = {
      {1, "2.5", "sample rate"},
      {2, "512", "display width"},
      {3, "48", "transform size"},
      {4, "x", "refresh rate"},
      {10, "far", "radius"},
      {11, "91.0000-0.1200", "position"},
      {11, "51.5000-180.0000", "position"},
  };
  for (const row& c : rows) {
    std::stringstream in(good_settings), out;
    std::string l;
    for (int n = 1; std::getline(in, l); n++) out << (n == c.line ? c.text : l) << "\n";
    receiver_run r;
    r.settings(out.str());
    EXPECT_EQ(r.run_to_end({"-f100.0"}), 1) << c.text << "\n" << r.output();
    EXPECT_NE(r.output().find(c.named), std::string::npos) << c.text << "\n" << r.output();
  }
}

TEST(RecvA, MissingSettingsFileIsFatal) {
  receiver_run r;
  fsys::remove(r.dir + "/recv_a.ini");
  EXPECT_EQ(r.run_to_end({"-f100.0"}), 1);
  EXPECT_NE(r.output().find("recv_a.ini"), std::string::npos) << r.output();
}

TEST(RecvA, UnknownSerialAndNoUsableDevice) {
  {
    receiver_run r;
    r.scene("devices 2");
    EXPECT_EQ(r.run_to_end({"-i\"NOPE\""}), 1);
    EXPECT_NE(r.output().find("NOPE"), std::string::npos) << r.output();
  }
  {
    receiver_run r;
    r.scene("devices 0");
    EXPECT_EQ(r.run_to_end({}), 1);
    EXPECT_NE(r.output().find("No usable device"), std::string::npos) << r.output();
  }
}

// A program directory of its own, so that one shipped file can be left out
// or replaced.
struct private_bin {
  std::string dir;
  explicit private_bin(const std::string& at) : dir(at + "/bin") {
    fsys::create_directories(dir);
    for (const char* f : {"recv_a", "libsima.so", "libsima_alt.so", "libsimusb.so"})
      fsys::copy_file(bin_dir + "/" + f, dir + "/" + f);
  }
  // Ships another build of the device library under the default name.
  void default_library_from(const char* variant) const {
    fsys::remove(dir + "/libsima.so");
    fsys::copy_file(bin_dir + "/" + variant, dir + "/libsima.so");
  }
};

TEST(RecvA, MissingDeviceLibraryIsNamed) {
  receiver_run r;
  private_bin b(r.dir);
  fsys::remove(b.dir + "/libsima.so");
  r.program = b.dir + "/recv_a";
  EXPECT_EQ(r.run_to_end({"-f100.0"}), 1);
  EXPECT_NE(r.output().find("libsima.so is missing"), std::string::npos) << r.output();
}

TEST(RecvA, ChangedDeviceLibraryIsRefused) {
  receiver_run r;
  private_bin b(r.dir);
  std::ofstream(b.dir + "/libsima.so", std::ios::app) << "tampered";
  r.program = b.dir + "/recv_a";
  EXPECT_EQ(r.run_to_end({"-f100.0"}), 1);
  EXPECT_NE(r.output().find("libsima.so"), std::string::npos) << r.output();
}

TEST(RecvA, TunerType5AvoidsProblemRangesWithoutTheSwitch) {
  // Listening at 100.23 MHz puts the device at 100.83 MHz, inside a problem
  // range: a library without the switch entry makes the receiver take the
  // other side (99.63 MHz); the full library does not.
  for (bool with_switch : {false, true}) {
    receiver_run r;
    private_bin b(r.dir);
    if (!with_switch) b.default_library_from("libsima_noswitch.so");
    r.program = b.dir + "/recv_a";
    r.scene("device tuner=5");
    r.start({"-f100.23"});
    ASSERT_TRUE(r.wait_for("read_async", 10000, true)) << r.output();
    EXPECT_EQ(r.close_console(), 0);
    std::string calls = r.calls();
    if (with_switch)
      EXPECT_NE(calls.find("set_center_freq 100830000"), std::string::npos) << calls;
    else
      EXPECT_NE(calls.find("set_center_freq 99630000"), std::string::npos) << calls;
  }
}

TEST(RecvA, LostDeviceIsReopenedAtTheSameSettings) {
  receiver_run r;
  r.scene("device serial=AAA gains=0,100,200;device serial=BBB gains=0,100,200;gone_after_ms 1500;"
          "gone_device 1;reopen 1500");
  r.start({"-i\"BBB\"", "-f100.0", "-g10", "-P2.0"});
  ASSERT_TRUE(r.wait_for("unplugged", 10000, true)) << r.output();
  ASSERT_TRUE(r.wait_for("lost", 10000)) << r.output();
  ASSERT_TRUE(r.wait_for("is back", 15000)) << r.output();
  EXPECT_EQ(r.close_console(), 0) << r.output();
  std::string calls = r.calls();
  // Opened twice, each time tuned and set up the same way.
  EXPECT_GE(count_of(calls, "set_center_freq 100599799"), 2u) << calls;
  EXPECT_GE(count_of(calls, "set_tuner_gain 100"), 2u) << calls;
  EXPECT_GE(count_of(calls, "read_async 8 307200"), 2u) << calls;
}

TEST(RecvA, DeviceThatNeverComesBackIsRetried) {
  receiver_run r;
  r.scene("devices 1;gone_after 10;reopen never");
  r.start({"-f100.0"});
  ASSERT_TRUE(r.wait_for("unplugged", 10000, true)) << r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(5500));
  EXPECT_FALSE(r.wait_end(10));  // still running
  EXPECT_EQ(r.close_console(), 0) << r.output();
  // The library is loaded again about every two seconds.
  EXPECT_GE(count_of(r.output(), "lost"), 2u) << r.output();
}

TEST(RecvA, RefusedGainFallsBackToTheNearestAcceptedOne) {
  receiver_run r;
  r.scene("device gains=0,100,200,300;refuse_gain 200");
  r.start({"-f100.0", "-g20"});
  ASSERT_TRUE(r.wait_for("read_async", 10000, true)) << r.output();
  ASSERT_TRUE(r.wait_for("nearest gain the device accepts", 10000)) << r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(r.close_console(), 0) << r.output();
  EXPECT_EQ(r.output().find("lost"), std::string::npos) << r.output();
  const std::string calls = r.calls();
  EXPECT_NE(calls.find("set_tuner_gain 200"), std::string::npos) << calls;
  EXPECT_NE(calls.find("set_tuner_gain 100", calls.find("set_tuner_gain 200")), std::string::npos) << calls;
}

TEST(RecvA, RecoveryIsAnnouncedOnlyWhenTheDeviceStreamsAgain) {
  // The device comes back but refuses its gain until a value it takes is
  // found; "is back" follows the first block, and the lost handle is closed.
  receiver_run r;
  r.scene("device gains=0,100,200;gone_after_ms 800;reopen 1000");
  r.start({"-f100.0", "-g10"});
  ASSERT_TRUE(r.wait_for("unplugged", 10000, true)) << r.output();
  ASSERT_TRUE(r.wait_for("is back", 15000)) << r.output();
  EXPECT_EQ(r.close_console(), 0) << r.output();
  const std::string calls = r.calls();
  const size_t lost_at = calls.find("unplugged");
  ASSERT_NE(lost_at, std::string::npos);
  EXPECT_NE(calls.find("close", lost_at), std::string::npos) << calls;
  // The announcement comes after a reading started on the reopened device.
  const std::string out = r.output();
  EXPECT_LT(out.find("was lost"), out.find("is back")) << out;
}

TEST(RecvA, RefusedFrequencyIsNoted) {
  receiver_run r;
  r.scene("tune_fail 4");
  r.start({"-f100.0"});
  ASSERT_TRUE(r.wait_for("refused the centre", 10000)) << r.output();
  EXPECT_EQ(r.close_console(), 0);
}

TEST(RecvA, MissingAlternativeLibraryMattersOnlyForItsModel) {
  for (bool alt_model : {false, true}) {
    receiver_run r;
    private_bin b(r.dir);
    b.default_library_from("libsima_nogroup.so");
    fsys::remove(b.dir + "/libsima_alt.so");
    r.program = b.dir + "/recv_a";
    if (alt_model) r.scene("device maker=Simulated_Radio_Works product=SIM-A2_legacy");
    if (!alt_model) {
      r.start({"-f100.0"});
      ASSERT_TRUE(r.wait_for("read_async", 10000, true)) << r.output();
      EXPECT_EQ(r.close_console(), 0) << r.output();
    } else {
      EXPECT_EQ(r.run_to_end({"-f100.0"}), 1) << r.output();
      EXPECT_NE(r.output().find("needs the alternative device library libsima_alt.so"), std::string::npos)
          << r.output();
    }
  }
}

TEST(RecvA, AClosedOutputEndsNothing) {
  // recv_a -h | head: the reader goes away, the writes fail, the program
  // still ends as it would (no death by a broken pipe).
  receiver_run r;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  r.stdout_fd = fds[1];
  r.start({"-h"});
  close(fds[1]);
  ASSERT_TRUE(r.wait_end(30000));
  EXPECT_EQ(r.exit_code(), 0);
}

// A short recording: the 16-byte header and some chunks of a quiet band.
void write_recording(const std::string& path, const char* magic, int32_t rate, int32_t centre, int chunks) {
  std::ofstream f(path, std::ios::binary);
  f.write(magic, 4);
  f.write(reinterpret_cast<const char*>(&rate), 4);
  f.write(reinterpret_cast<const char*>(&centre), 4);
  const uint32_t when = 0;
  f.write(reinterpret_cast<const char*>(&when), 4);
  std::vector<char> chunk(6400);
  for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>(127 + (i * 7919 % 5) - 2);
  for (int c = 0; c < chunks; c++) f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

TEST(RecvA, PlaysARecordingFromStandardInputWithoutADevice) {
  receiver_run r;
  r.stdin_path = r.dir + "/in.IQ";
  write_recording(r.stdin_path, "FMP\0", 2400000, 100600000, 40);
  r.start({});
  ASSERT_TRUE(r.wait_for("End of the recording", 10000)) << r.output();
  EXPECT_NE(r.output().find("100,600,000"), std::string::npos) << r.output();
  EXPECT_EQ(r.close_console(), 0) << r.output();
  EXPECT_EQ(r.calls(), "");  // no device library was loaded
}

TEST(RecvA, RecordingWithAWrongHeaderIsRefused) {
  struct row {
    const char* magic;
    int32_t rate;
  } rows[] = {{"XYZ\0", 2400000}, {"FMP\0", 2048000}};
  for (const row& c : rows) {
    receiver_run r;
    r.stdin_path = r.dir + "/in.IQ";
    write_recording(r.stdin_path, c.magic, c.rate, 100600000, 2);
    EXPECT_EQ(r.run_to_end({}), 1) << r.output();
    EXPECT_TRUE(r.output().find("header") != std::string::npos || r.output().find("2048000") != std::string::npos)
        << r.output();
  }
}

TEST(RecvA, DeviceModelSwitchesToTheAlternativeLibrary) {
  // The model named below needs the alternative library unless the default
  // library is the full current build.
  for (bool full_build : {false, true}) {
    receiver_run r;
    private_bin b(r.dir);
    if (!full_build) b.default_library_from("libsima_nogroup.so");
    r.program = b.dir + "/recv_a";
    r.scene("device maker=Simulated_Radio_Works product=SIM-A2_legacy");
    r.start({"-f100.0"});
    ASSERT_TRUE(r.wait_for("read_async", 10000, true)) << r.output();
    EXPECT_EQ(r.close_console(), 0);
    if (full_build) {
      EXPECT_NE(r.output().find("works with the default library"), std::string::npos) << r.output();
      EXPECT_EQ(r.calls().find("load alternative"), std::string::npos);
    } else {
      EXPECT_NE(r.output().find("libsima_alt.so"), std::string::npos) << r.output();
      EXPECT_NE(r.calls().find("load alternative"), std::string::npos) << r.calls();
    }
  }
}

}  // namespace
