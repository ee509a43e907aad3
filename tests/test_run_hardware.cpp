// recv_a, recv_b and recv_c over the hardware device libraries:
// scripts/install-hardware puts each program beside them in a directory of
// its own, and the hardware layer finds only the scene-playing test module
// (its plugin path names the module's directory, its root an empty one, so
// no module installed on the machine takes part). Start-up names the device
// and the settings reach it (the module's call log), a device without the
// program's rate is listed but refused, no device ends the program, a
// device unplugged mid-stream is found again, and the audio is as clean as
// on the simulated devices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/audio_run.h"
#include "tests/child_process.h"  // count_of

namespace {

const std::string build_dir = RX_TEST_BIN_DIR;

const program_kind recv_a_hw{"recv_a", "recv_a.ini", "2.4 ; MHz", "SIMS"};
const program_kind recv_b_hw{"recv_b", "recv_b.ini", "; no serials: the first device listed", "SIMS"};
const program_kind recv_c_hw{"recv_c", "recv_c.ini", "; no serial numbers: the first device", "SIMS"};

struct hw_run : audio_run {
  explicit hw_run(const program_kind& of) : audio_run(of) {
    const std::string install = std::string(RX_TEST_SRC_DIR) + "/scripts/install-hardware " + dir + " " +
                                build_dir + " > " + dir + "/install.txt 2>&1";
    EXPECT_EQ(std::system(install.c_str()), 0) << program_run_detail::read_text(dir + "/install.txt");
    program = dir + "/" + kind.program;
    std::filesystem::create_directories(dir + "/no-modules");
    env.push_back("SOAPY_SDR_ROOT=" + dir + "/no-modules");
    env.push_back("SOAPY_SDR_PLUGIN_PATH=" + build_dir + "/soapy-modules");
  }
  bool streaming() { return wait_for("activateStream", 15000, true) && wait_for("Sound output", 15000); }
};

// The module's scene: an FM station with a 1 kHz tone, and its devices.
std::string scene_with(const std::string& devices) {
  return devices + ";noise -50;station fm 100500000 -20 audio=tone:1000";
}

TEST(HardwareRun, StartUpNamesTheDeviceAndSettingsReachIt) {
  struct row {
    const program_kind* kind;
    const char* devices;
    std::vector<std::string> args;
    const char* out;
    std::vector<std::string> in_log;
  } rows[] = {
      // recv_a: 2,400,000 samples/s, 600 kHz above the station, the gain
      // asked for from the device's range; 16-bit and 8-bit devices alike.
      {&recv_a_hw, "device serial=H16 format=cs16", {"-f100.5", "-g20.0"},
       "1: Simulated Radio Works SR-H receiver, serial H16",
       {"make H16", "setupStream CS16", "setSampleRate 2400000", "setGain 20.0", "setFrequency 101100000",
        "activateStream"}},
      {&recv_a_hw, "device serial=H8 format=cu8 product=Eight_bit", {"-f100.5"},
       "1: Simulated Radio Works Eight bit, serial H8", {"make H8", "setupStream CU8", "setFrequency 101100000"}},
      // recv_b: hardware version 3, 3,000,000 samples/s, 750 kHz above; LNA
      // step 3 and gain value 30 are 3/8 of the lower half of 0..49.6 dB and
      // 30/59 of the upper one.
      {&recv_b_hw, "device serial=B16 format=cs16", {"-f100.5"}, "serial B16, hardware version 3, tuner 1",
       {"make B16", "setSampleRate 3000000", "setFrequency 101250000", "setGain 21.9", "setAntenna RX",
        "setupStream CS16", "activateStream"}},
      // The most gain, and the second antenna of a device that has two.
      {&recv_b_hw, "device serial=B8 format=cu8 antennas=ANT1,ANT2", {"-f100.5", "-L8", "-M59", "-A2"},
       "Device 1: serial B8, hardware version 3", {"setupStream CU8", "setGain 49.6", "setAntenna ANT2"}},
      // recv_c: a serial of hexadecimal digits is the serial number; the
      // last of 2,500,000 and 3,000,000 in the device's list is the rate,
      // a quarter of it above the station; the three stages (15, 15, 10 at
      // first) together pick 40/45 of the gain range.
      {&recv_c_hw, "device serial=C0DE0016 format=cs16", {"-f100.5"}, "Device 1: serial number 00000000C0DE0016",
       {"make C0DE0016", "setupStream CS16", "setSampleRate 3000000", "setGain 44.1", "setFrequency 101250000",
        "activateStream"}},
      {&recv_c_hw, "device serial=C0DE0008 format=cu8 rates=3000000,2500000", {"-f100.5", "-L0", "-M0", "-V9"},
       "Sample rates of the device (100 kHz): 25 30",
       {"make C0DE0008", "setupStream CU8", "setSampleRate 2500000", "setGain 9.9", "setFrequency 101125000"}},
      // Ranges of rates, as most devices give them: each range's ends, and
      // the two rates of recv_c that lie on it, in the list.
      {&recv_c_hw, "device serial=C0DE0009 rates=225001:300000,900001:3200000", {"-f100.5"},
       "Sample rates of the device (100 kHz): 32 30 25 9 3 2", {"setSampleRate 3000000", "setFrequency 101250000"}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.devices);
    hw_run r(*c.kind);
    r.scene(scene_with(c.devices));
    r.start(c.args);
    ASSERT_TRUE(r.streaming()) << r.output() << r.calls();
    EXPECT_NE(r.output().find(c.out), std::string::npos) << r.output();
    EXPECT_EQ(r.close_console(), 0) << r.output();
    const std::string calls = r.calls();
    for (const std::string& line : c.in_log) EXPECT_NE(calls.find(line + "\n"), std::string::npos) << line << "\n" << calls;
    // The stream ends and the device closes with the program.
    EXPECT_EQ(calls.substr(calls.rfind("deactivateStream")), "deactivateStream\ncloseStream\n") << calls;
  }
}

TEST(HardwareRun, NoDeviceOrNoneAtTheProgramsRateEndsWithCode1) {
  struct row {
    const program_kind* kind;
    const char* devices;
    std::vector<std::string> out;
  } rows[] = {
      {&recv_a_hw, "devices 0", {"0 devices found", "No usable device found."}},
      {&recv_b_hw, "devices 0", {"0 devices found", "No device found."}},
      // Listed, but refused at open with the rates it offers.
      {&recv_a_hw, "device serial=SLOW rates=2048000,3200000",
       {"1 device found", "device SLOW cannot run at 2400000 samples/s; it offers 2048000, 3200000 samples/s"}},
      {&recv_b_hw, "device serial=SLOW rates=2400000,2500000",
       {"1 device found", "device SLOW cannot run at 3000000 samples/s; it offers 2400000, 2500000 samples/s",
        "No device can be opened (code 1)."}},
      {&recv_c_hw, "devices 0", {"No device found."}},
      {&recv_c_hw, "device serial=5E0 rates=2400000,2048000",
       {"device 00000000000005E0 cannot run at 2500000 or 3000000 samples/s; it offers 2400000, 2048000 samples/s",
        "No device can be opened (code -9)."}},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(std::string(c.kind->program) + " " + c.devices);
    hw_run r(*c.kind);
    r.scene(scene_with(c.devices));
    EXPECT_EQ(r.run_to_end({"-f100.5"}), 1) << r.output();
    for (const std::string& text : c.out) EXPECT_NE(r.output().find(text), std::string::npos) << text << "\n" << r.output();
    EXPECT_EQ(r.calls().find("activateStream"), std::string::npos) << r.calls();
  }
}

TEST(HardwareRun, DeviceUnpluggedMidStreamIsFoundAgain) {
  struct row {
    const program_kind* kind;
    const char* back;
    const char* tuned;
  } rows[] = {
      {&recv_a_hw, "is back", "setFrequency 101100000"},
      {&recv_b_hw, "is back at 100,500,000 Hz", "setFrequency 101250000"},
      {&recv_c_hw, "is back at 100,500,000 Hz", "setFrequency 101250000"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.kind->program);
    hw_run r(*c.kind);
    r.scene(scene_with("device serial=AWAY;gone_after_ms 1000;reopen 1500"));
    r.start({"-f100.5"});
    ASSERT_TRUE(r.wait_for("unplugged AWAY", 15000, true)) << r.output() << r.calls();
    ASSERT_TRUE(r.wait_for(c.back, 20000)) << r.output() << r.calls();
    const size_t unplugged = r.calls().find("unplugged AWAY");
    // Streaming again after the return, at the same frequency.
    ASSERT_TRUE(r.wait_for("activateStream", 1, true));
    EXPECT_TRUE([&] {
      for (int i = 0; i < 1000; i++) {
        const std::string calls = r.calls();
        if (calls.find("activateStream", unplugged) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    }()) << r.calls();
    EXPECT_EQ(r.close_console(), 0) << r.output();
    const std::string after = r.calls().substr(unplugged);
    EXPECT_NE(after.find("make AWAY"), std::string::npos) << after;
    EXPECT_NE(after.find(std::string(c.tuned) + "\n"), std::string::npos) << after;
  }
}

// A generic device has no counter of its own; library A sends one in its
// place while the device streams, so the transfer test still sees every
// byte that reached the receiver.
TEST(HardwareRun, TransferTestOfRecvACountsTheLibrarysBytes) {
  hw_run r(recv_a_hw);
  r.scene(scene_with("devices 1"));
  r.start({"-f100.5"}, true);
  ASSERT_TRUE(r.streaming()) << r.output() << r.calls();
  r.type("L");
  // The receiver looks at the counter after its first 1,000 chunks.
  ASSERT_TRUE(r.wait_for("the device sends a byte counter", 10000)) << r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.type("L");
  ASSERT_TRUE(r.wait_for("Transfer test: no bytes lost", 5000)) << r.output();
  EXPECT_EQ(r.close_console(), 0) << r.output();
}

// The same scene as the receivers' own audio test: an FM station with a
// 1 kHz tone at a carrier-to-noise ratio of 30 dB in 12.5 kHz, once on the
// simulated device and once on a device of the hardware layer whose samples
// the library converts (16 to 8 bits for recv_a, 8 to 16 for recv_b and for
// recv_c at 3,000,000 samples/s); recv_c also at 2,500,000 samples/s, the
// rate both devices then list alone.
TEST(HardwareAudio, FmSinadMatchesTheSimulatedDevice) {
  struct row {
    const program_kind* sim;
    const program_kind* hw;
    const char* device;
    double rate;
    const char* sim_device;   // the simulated device's own directives
  } rows[] = {
      {&recv_a_kind, &recv_a_hw, "device serial=S16 format=cs16", 2400000.0, ""},
      {&recv_b_kind, &recv_b_hw, "device serial=S8 format=cu8", 3000000.0, ""},
      {&recv_c_kind, &recv_c_hw, "device serial=5C8 format=cu8", 3000000.0, ""},
      {&recv_c_kind, &recv_c_hw, "device serial=5C16 format=cs16 rates=2500000", 2500000.0, "rates 2500000;"},
  };
  constexpr double station_db = -20, cnr_db = 30;
  constexpr size_t settle = 14400;
  for (const row& c : rows) {
    SCOPED_TRACE(std::string(c.hw->program) + " " + c.device);
    const double noise_db = station_db - cnr_db - 10 * std::log10(12500.0 / c.rate);
    const std::string scene = "noise " + std::to_string(noise_db) + ";station fm 100500000 " +
                              std::to_string(station_db) + " dev=2500 audio=tone:1000";
    std::vector<std::string> args = {"-f100.5", "-b7.6"};
    if (c.sim == &recv_a_kind) args.insert(args.end(), {"-g29.0", "-q0"});
    double sinad[2];
    for (int k = 0; k < 2; k++) {
      std::unique_ptr<audio_run> r = k == 0 ? std::make_unique<audio_run>(*c.sim) : std::make_unique<hw_run>(*c.hw);
      r->scene(k == 0 ? c.sim_device + scene : std::string(c.device) + ";" + scene);
      r->start(args);
      std::string why;
      sinad[k] = played_tone_sinad(*r, 1000.0, settle, why);
      EXPECT_EQ(r->close_console(), 0) << r->output();
      ASSERT_FALSE(std::isnan(sinad[k])) << why;
    }
    const std::string at = std::string(c.hw->program) + "_" + std::to_string(static_cast<int>(c.rate));
    RecordProperty("sinad_sim_" + at, std::to_string(sinad[0]));
    RecordProperty("sinad_hw_" + at, std::to_string(sinad[1]));
    EXPECT_GT(sinad[0], 20.0);
    EXPECT_NEAR(sinad[1], sinad[0], 1.0);
  }
}

}  // namespace
