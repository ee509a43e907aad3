// The simulated device library A, loaded by path as a receiver loads it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Loads simulated device library A with dlopen and checks it through function pointers bound by
// symbol name, as a receiver calls it. Each fixture test puts a scene into SIMA_SCENE_TEXT before
// its first library call, opens and tunes device 0, and runs an asynchronous reading whose blocks
// a collector copies until it cancels at a chosen count. The helpers to_iq, bin_amplitude and
// inst_freq then turn the unsigned bytes into complex samples and measure levels, tone rates and
// frequency swings. The library stays loaded between tests, so its state carries over and only a
// changed scene text gives a test a fresh start.
const std::string bin_dir = std::string(RX_TEST_BIN_DIR) + "/bin/";
constexpr uint32_t block_len = 307200;
// This rate is set on the device and used by every conversion between hertz and sample counts.
constexpr double rate = 2400000;

// The handler receives the block, its length in bytes and the context pointer that was given to
// read_async.
typedef void (*block_cb)(unsigned char*, uint32_t, void*);

// These are all 24 entries of a full build; the variant test checks each name against the set that
// a build leaves out.
const char* const entry_names[24] = {
    "sima_get_device_count", "sima_get_device_name", "sima_get_device_strings", "sima_open",
    "sima_close", "sima_set_test_mode", "sima_set_center_freq", "sima_set_aux_mode",
    "sima_get_tuner_type", "sima_get_tuner_gains", "sima_set_tuner_gain", "sima_set_tuner_gain_mode",
    "sima_set_sample_rate", "sima_set_option", "sima_set_tuner_option", "sima_reset_buffer",
    "sima_read_sync", "sima_read_async", "sima_cancel_async", "sima_read_config",
    "sima_extra_1", "sima_extra_2", "sima_extra_3", "sima_set_switch"};

struct sim_lib {
  // Nothing here passes this handle to dlclose, so a later dlopen of the same path returns the
  // already loaded library together with its state.
  void* so = nullptr;
  uint32_t (*count)();
  const char* (*name)(uint32_t);
  int32_t (*strings)(uint32_t, char*, char*, char*);
  int32_t (*open)(void**, uint32_t);
  int32_t (*close)(void*);
  int32_t (*set_test_mode)(void*, int32_t);
  int32_t (*set_freq)(void*, uint32_t);
  int32_t (*tuner_type)(void*);
  int32_t (*gains)(void*, int32_t*);
  int32_t (*set_gain)(void*, int32_t);
  int32_t (*set_gain_mode)(void*, int32_t);
  int32_t (*set_rate)(void*, uint32_t);
  int32_t (*reset_buffer)(void*);
  int32_t (*read_async)(void*, block_cb, void*, uint32_t, uint32_t);
  int32_t (*cancel)(void*);
  int32_t (*read_config)(void*, uint8_t*, uint32_t, uint32_t);

  template <typename F>
  void bind(F& f, const char* n) {
    // A failed ASSERT returns only from bind, so load goes on binding the remaining entries while
    // the test is already marked failed.
    f = reinterpret_cast<F>(dlsym(so, n));
    ASSERT_NE(f, nullptr) << n;
  }
  void load(const std::string& file) {
    // RTLD_NOW resolves every symbol at once, so a missing dependency fails here rather than at a
    // later entry call.
    so = dlopen((bin_dir + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(so, nullptr) << dlerror();
    bind(count, "sima_get_device_count");
    bind(name, "sima_get_device_name");
    bind(strings, "sima_get_device_strings");
    bind(open, "sima_open");
    bind(close, "sima_close");
    bind(set_test_mode, "sima_set_test_mode");
    bind(set_freq, "sima_set_center_freq");
    bind(tuner_type, "sima_get_tuner_type");
    bind(gains, "sima_get_tuner_gains");
    bind(set_gain, "sima_set_tuner_gain");
    bind(set_gain_mode, "sima_set_tuner_gain_mode");
    bind(set_rate, "sima_set_sample_rate");
    bind(reset_buffer, "sima_reset_buffer");
    bind(read_async, "sima_read_async");
    bind(cancel, "sima_cancel_async");
    bind(read_config, "sima_read_config");
  }
};

// Collects blocks and cancels the reading after `wanted` of them, as the
// receiver's block handler does when asked to stop.
struct collector {
  sim_lib* lib;
  void* dev;
  uint32_t wanted;
  std::vector<std::vector<uint8_t>> blocks;
  collector(sim_lib* l, void* d, uint32_t w) : lib(l), dev(d), wanted(w) {}
  std::vector<uint32_t> lengths;
  // This counter is atomic because the stall test polls it from another thread while blocks are
  // being delivered.
  std::atomic<size_t> delivered{0};
  // Runs inside read_async once per block. The cancel is issued from within the handler when the
  // count reaches wanted, and the equality check fires only once, so any block arriving after the
  // cancel shows up as a count mismatch.
  static void on_block(unsigned char* b, uint32_t len, void* ctx) {
    auto* c = static_cast<collector*>(ctx);
    c->delivered++;
    c->lengths.push_back(len);
    c->blocks.emplace_back(b, b + len);
    if (c->blocks.size() == c->wanted) c->lib->cancel(c->dev);
  }
};

class SimA : public ::testing::Test {
 protected:
  sim_lib lib;
  void* dev = nullptr;
  std::string log_path;

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The path includes the process id and the test name, so concurrent runs and successive tests
    // never share a log file; it is removed before and after each test.
    log_path = (std::filesystem::temp_directory_path() /
                ("sima_log_" + std::to_string(getpid()) + "_" + info->name())).string();
    std::filesystem::remove(log_path);
    // SIMA_SCENE_TEXT is not cleared here, because scene() overwrites it.
    unsetenv("SIMA_LOG");
    unsetenv("SIMA_SCENE");
    unsetenv("SIMA_PACING");
    lib.load("libsima.so");
  }
  void TearDown() override {
    // Closes a device the test left open. Tests that close the device themselves set dev to null
    // so it is not closed twice.
    if (dev) lib.close(dev);
    std::filesystem::remove(log_path);
    unsetenv("SIMA_LOG");
  }
  // Each test names itself in the scene, so that the library sees a new
  // scene (and a fresh fault history) per test.
  void scene(const std::string& text) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The appended line makes each test's text differ, for example "pacing fast\n#
    // SimA.CallLogRecordsEachEntryCall", even when two tests use the same scene.
    std::string t = text + "\n# " + info->test_suite_name() + "." + info->name();
    setenv("SIMA_SCENE_TEXT", t.c_str(), 1);
  }
  // Sets the rate before the frequency. A failed ASSERT here returns only from this helper, not
  // from the calling test.
  void open_tuned(uint32_t freq) {
    ASSERT_GE(lib.count(), 1u);
    ASSERT_EQ(lib.open(&dev, 0), 0);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(lib.set_rate(dev, static_cast<uint32_t>(rate)), 0);
    ASSERT_EQ(lib.set_freq(dev, freq), 0);
  }
  collector& read_blocks(uint32_t n, int32_t* rc_out = nullptr) {
    // Collectors are kept in readings so that the context pointer stays valid and the returned
    // reference outlives this call.
    readings.push_back(std::make_unique<collector>(&lib, dev, n));
    collector& c = *readings.back();
    // read_async returns only when the reading ends, either by the collector's cancel or by a
    // fault, so the collector is complete on return.
    int32_t rc = lib.read_async(dev, collector::on_block, &c, 8, block_len);
    if (rc_out) *rc_out = rc;
    else EXPECT_EQ(rc, 0);
    return c;
  }
  // unique_ptr keeps each collector at a fixed address while the vector grows.
  std::vector<std::unique_ptr<collector>> readings;
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    std::ifstream in(log_path);
    std::string l;
    while (std::getline(in, l))
      if (l.rfind("load ", 0) != 0) lines.push_back(l);
    return lines;
  }
};

// Centres each byte by 127.5, so the range 0..255 becomes -127.5..127.5; for example, bytes 255
// and 0 give (127.5, -127.5). b must hold at least 2n bytes.
std::vector<std::complex<double>> to_iq(const std::vector<uint8_t>& b, size_t n) {
  std::vector<std::complex<double>> x(n);
  for (size_t k = 0; k < n; k++) x[k] = {b[2 * k] - 127.5, b[2 * k + 1] - 127.5};
  return x;
}

// Amplitude of the component at `hz` (single DFT bin, normalised).
double bin_amplitude(const std::vector<std::complex<double>>& x, double hz) {
  // Multiplies each sample by a phasor turning at -hz, advanced by repeated multiplication, then
  // divides the sum by the sample count. A tone of amplitude A at hz therefore reads A; a level of
  // -20 dB of 127.5 reads 12.75.
  std::complex<double> acc = 0, rot = std::polar(1.0, -2 * M_PI * hz / rate), w = 1;
  for (const auto& v : x) {
    acc += v * w;
    w *= rot;
  }
  return std::abs(acc) / static_cast<double>(x.size());
}

// Frequency over `span` samples from the phase advance.
std::vector<double> inst_freq(const std::vector<std::complex<double>>& x, size_t span) {
  std::vector<double> f;
  // The argument of x[k+span] times conj(x[k]) is the phase advance over span samples and lies
  // within ±π. With span 48 this reads up to ±25,000 Hz, and a 2,500 Hz tone advances 0.314 rad.
  for (size_t k = 0; k + span < x.size(); k++)
    f.push_back(std::arg(x[k + span] * std::conj(x[k])) * rate / (2 * M_PI * static_cast<double>(span)));
  return f;
}

// ------------------------------------------------------------------------

// Runs first: nothing has loaded the prerequisite into this process yet.
TEST(SimAPrerequisite, DeviceLibraryFailsToLoadWithoutIt) {
  // The private directory holds a copy of the library with nothing else beside it.
  auto dir = std::filesystem::temp_directory_path() / ("sima_alone_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(bin_dir + "libsima.so", dir / "libsima.so",
                             std::filesystem::copy_options::overwrite_existing);
  // The loads happen in a child process, so they never reach the parent process in which the later
  // tests run.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // RTLD_NOLOAD only reports a library that is already loaded; exit code 2 tells the parent that
    // the check cannot be made.
    if (dlopen("libsimusb.so", RTLD_NOW | RTLD_NOLOAD)) _exit(2);
    void* alone = dlopen((dir / "libsima.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    void* beside = dlopen((bin_dir + "libsima.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    // _exit skips the test framework's exit handlers. The child exits with 0 only if the copy
    // failed to load and the original loaded.
    _exit(alone == nullptr && beside != nullptr ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "prerequisite already loaded in this process";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy without its prerequisite loaded, or the original did not";
}

TEST(SimAVariants, EachBuildExportsExactlyItsEntries) {
  struct variant {
    const char* file;
    std::set<std::string> missing;
  };
  // Lists each build with the entries it must lack; every other name in entry_names must resolve.
  const variant variants[] = {
      {"libsima.so", {}},
      {"libsima_alt.so", {}},
      {"libsima_nogroup.so", {"sima_extra_1", "sima_extra_2", "sima_extra_3", "sima_set_switch"}},
      {"libsima_noswitch.so", {"sima_set_switch"}},
      {"libsima_noreq.so", {"sima_read_config"}},
  };
  for (const auto& v : variants) {
    void* so = dlopen((bin_dir + v.file).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(so, nullptr) << v.file << ": " << dlerror();
    for (const char* e : entry_names)
      EXPECT_EQ(dlsym(so, e) == nullptr, v.missing.count(e) == 1) << v.file << " " << e;
  }
}

TEST_F(SimA, ListsConfiguredDevicesWithTheirTexts) {
  // An underscore in a scene value stands for a space, as the expected maker text shows.
  scene("device maker=Maker_One product=Box serial=ABC123 tuner=5 gains=0,15,30\n"
        "device serial=XYZ tuner=1");
  ASSERT_EQ(lib.count(), 2u);
  char maker[256], product[256], serial[256];
  ASSERT_EQ(lib.strings(0, maker, product, serial), 0);
  EXPECT_STREQ(maker, "Maker One");
  EXPECT_STREQ(product, "Box");
  EXPECT_STREQ(serial, "ABC123");
  ASSERT_EQ(lib.strings(1, maker, product, serial), 0);
  EXPECT_STREQ(serial, "XYZ");
  // Only two devices are configured, so index 2 is refused and the name of index 5 is an empty
  // string.
  EXPECT_NE(lib.strings(2, maker, product, serial), 0);
  EXPECT_STREQ(lib.name(5), "");

  ASSERT_EQ(lib.open(&dev, 0), 0);
  EXPECT_EQ(lib.tuner_type(dev), 5);
  int32_t list[100];
  // Returns the number of gains and writes the gains to the list in order.
  ASSERT_EQ(lib.gains(dev, list), 3);
  EXPECT_EQ(list[0], 0);
  EXPECT_EQ(list[1], 15);
  EXPECT_EQ(list[2], 30);
  // The tag sits at the odd places of the configuration memory from 54 on.
  uint8_t cfg[16];
  // Reads 16 bytes from offset 54; positions 1, 3, ..., 15 of the buffer hold the eight characters
  // of the tag.
  ASSERT_EQ(lib.read_config(dev, cfg, 54, 16), 0);
  std::string tag;
  for (int k = 1; k < 16; k += 2) tag += static_cast<char>(cfg[k]);
  EXPECT_EQ(tag, "SIMTAG01");
  EXPECT_NE(lib.read_config(dev, cfg, 250, 16), 0);
}

TEST_F(SimA, ConfiguredFaultsRefuseTheirCalls) {
  // open_fail 1 2 refuses device 1 twice, tune_fail 2 refuses the first two tunings, refuse_gain
  // 150 refuses only that gain, and tuning is bounded below at 24 MHz.
  scene("devices 2\nopen_fail 1 2\nrefuse_gain 150\ntune_fail 2\nfreq_range 24000000 1766000000");
  void* other = nullptr;
  EXPECT_NE(lib.open(&other, 1), 0);
  EXPECT_NE(lib.open(&other, 1), 0);
  ASSERT_EQ(lib.open(&other, 1), 0) << "open_fail with a count fails only that often";
  EXPECT_EQ(lib.close(other), 0);

  ASSERT_EQ(lib.open(&dev, 0), 0);
  // The first two tunings fail because of the count, and the third, to the same frequency,
  // succeeds.
  EXPECT_NE(lib.set_freq(dev, 100000000), 0);
  EXPECT_NE(lib.set_freq(dev, 100000000), 0);
  EXPECT_EQ(lib.set_freq(dev, 100000000), 0);
  EXPECT_NE(lib.set_freq(dev, 10000000), 0) << "below the tuner's range";
  EXPECT_EQ(lib.set_gain(dev, 140), 0);
  EXPECT_NE(lib.set_gain(dev, 150), 0);
  EXPECT_NE(lib.set_rate(dev, 100), 0);
  EXPECT_EQ(lib.set_rate(dev, 2400000), 0);
}

TEST_F(SimA, FastReadingDeliversFullBlocksUntilCancelled) {
  scene("pacing fast\nstation carrier 100000000 -20");
  open_tuned(100000000);
  collector& c = read_blocks(5);
  ASSERT_EQ(c.blocks.size(), 5u) << "no block after the cancel";
  for (uint32_t len : c.lengths) EXPECT_EQ(len, block_len);
  // A second reading on the same device works again.
  collector& again = read_blocks(2);
  EXPECT_EQ(again.blocks.size(), 2u);
}

TEST_F(SimA, TestModeCountsAcrossBlocks) {
  scene("pacing fast\nnoise -10\nstation fm 100000000 0");
  open_tuned(100000000);
  ASSERT_EQ(lib.set_test_mode(dev, 1), 0);
  collector& c = read_blocks(3);
  ASSERT_EQ(c.blocks.size(), 3u);
  uint8_t expected = c.blocks[0][0];
  size_t breaks = 0;
  for (const auto& b : c.blocks)
    for (uint8_t v : b) {
      if (v != expected) breaks++;
      expected = static_cast<uint8_t>(v + 1);
    }
  EXPECT_EQ(breaks, 0u);
}

TEST_F(SimA, TestGapSkipsCounterValues) {
  scene("pacing fast\ntest_gap 2 7");
  open_tuned(100000000);
  ASSERT_EQ(lib.set_test_mode(dev, 1), 0);
  collector& c = read_blocks(4);
  ASSERT_EQ(c.blocks.size(), 4u);
  for (size_t i = 1; i < 4; i++) {
    // Counts the counter values skipped between the last byte of one block and the first byte of
    // the next; a last byte of 10 and a first byte of 18 give 7. Adding 256 keeps the remainder
    // non-negative across a wrap.
    int jump = (c.blocks[i][0] - c.blocks[i - 1].back() - 1 + 256) % 256;
    EXPECT_EQ(jump, i == 2 ? 7 : 0) << "block " << i;
  }
}

TEST_F(SimA, CarrierAppearsAtItsOffset) {
  struct carrier_case {
    const char* extra;
    double station_hz;
    double level_db;
    double expected_offset;
  };
  // Each offset is the station frequency minus the tuned 100 MHz. With ppm 10, a station on the
  // tuned frequency moves to -1,000 Hz, which is 10 parts per million of 100 MHz.
  const carrier_case cases[] = {
      {"", 99400000, -20, -600000},
      {"", 100300000, -10, 300000},
      {"", 101150000, -26, 1150000},
      {"ppm 10", 100000000, -20, -1000},  // the device's own crystal error
  };
  // Probes that lie within 500 Hz of a case's expected offset are skipped for that case.
  const double probes[] = {-600000, 300000, 1150000, -1000, 0, 600000, -300000};
  for (const auto& cc : cases) {
    SCOPED_TRACE(cc.expected_offset);
    scene(std::string("pacing fast\nnoise -60\n") + cc.extra + "\nstation carrier " +
          std::to_string(static_cast<long>(cc.station_hz)) + " " + std::to_string(cc.level_db) +
          "\nstation carrier 102500000 -6");  // outside the band: must not alias in
    open_tuned(100000000);
    collector& c = read_blocks(1);
    ASSERT_EQ(c.blocks.size(), 1u);
    auto x = to_iq(c.blocks[0], 32768);
    // The expected amplitude is 12.75 for -20 dB and about 40.3 for -10 dB.
    double want = 127.5 * std::pow(10.0, cc.level_db / 20);
    EXPECT_NEAR(20 * std::log10(bin_amplitude(x, cc.expected_offset) / want), 0.0, 0.5);
    for (double p : probes)
      if (std::fabs(p - cc.expected_offset) > 500) {
        // 3 % of the expected amplitude is about 30 dB below the station.
        EXPECT_LT(bin_amplitude(x, p), want * 0.03) << "energy at " << p;
      }
    // Closing the device and clearing dev lets the next case reopen under its own scene and keeps
    // TearDown from closing it again.
    lib.close(dev);
    dev = nullptr;
  }
}

TEST_F(SimA, NoiseHasTheSetPower) {
  for (double db : {-30.0, -15.0}) {
    scene("pacing fast\nnoise " + std::to_string(db));
    open_tuned(100000000);
    collector& c = read_blocks(1);
    auto x = to_iq(c.blocks[0], block_len / 2);
    double p = 0, mean_i = 0;
    for (const auto& v : x) {
      p += std::norm(v);
      mean_i += v.real();
    }
    p /= static_cast<double>(x.size());
    // The mean power is taken relative to full scale squared (127.5², about 16,256), so -30 dB
    // means a mean power of about 16.3.
    EXPECT_NEAR(10 * std::log10(p / (127.5 * 127.5)), db, 0.3);
    EXPECT_NEAR(mean_i / static_cast<double>(x.size()), 0.0, 0.1);
    lib.close(dev);
    dev = nullptr;
  }
}

TEST_F(SimA, ManualGainScalesTheScene) {
  scene("pacing fast\nnoise -80\ngain_ref 200\nstation carrier 99400000 -20");
  open_tuned(100000000);
  ASSERT_EQ(lib.set_gain_mode(dev, 1), 0);
  ASSERT_EQ(lib.set_gain(dev, 260), 0);  // 6 dB above the reference
  collector& c = read_blocks(1);
  auto x = to_iq(c.blocks[0], 32768);
  // 12.75 is the amplitude of the -20 dB station at the reference gain, so the reading must come
  // out 6 dB above it.
  EXPECT_NEAR(20 * std::log10(bin_amplitude(x, -600000) / 12.75), 6.0, 0.3);
}

TEST_F(SimA, FmStationCarriesItsToneAtItsDeviation) {
  scene("pacing fast\nnoise -200\nstation fm 100200000 -3 dev=2500 audio=tone:1000");
  open_tuned(100000000);
  collector& c = read_blocks(1);
  auto x = to_iq(c.blocks[0], block_len / 2);
  // Mixes the station at +200 kHz down to zero, leaving only its modulation.
  std::complex<double> rot = std::polar(1.0, -2 * M_PI * 200000 / rate), w = 1;
  for (auto& v : x) {
    v *= w;
    w *= rot;
  }
  // 48 samples last 20 µs, which is short against the 1 ms tone period, so the readings follow the
  // full ±2,500 Hz swing.
  auto f = inst_freq(x, 48);
  auto [lo, hi] = std::minmax_element(f.begin(), f.end());
  EXPECT_NEAR(*hi, 2500, 150);
  EXPECT_NEAR(*lo, -2500, 150);
  // Cycles of the tone, counted with hysteresis against the residual jitter.
  int cycles = 0;
  // The state starts from the sign of the first value, so a start above zero is not counted as a
  // cycle.
  bool high = f[0] > 0;
  for (double v : f) {
    if (!high && v > 1000) {
      high = true;
      cycles++;
    } else if (high && v < -1000) {
      high = false;
    }
  }
  // Divides the rising crossings by the duration in seconds. The 153,552 values last about 0.064
  // s, so 64 cycles give about 1,000 Hz.
  EXPECT_NEAR(cycles / (static_cast<double>(f.size()) / rate), 1000, 30);
}

TEST_F(SimA, AmStationHasItsDepth) {
  scene("pacing fast\nnoise -200\nstation am 100100000 -6 depth=50 audio=tone:1000");
  open_tuned(100000000);
  collector& c = read_blocks(1);
  auto x = to_iq(c.blocks[0], block_len / 2);
  double lo = 1e9, hi = 0;
  // The mean magnitude over 16 samples, far shorter than the 1 ms tone period, traces the
  // envelope. The station's offset does not change the magnitude.
  for (size_t k = 0; k + 16 < x.size(); k += 16) {
    double e = 0;
    for (size_t j = 0; j < 16; j++) e += std::abs(x[k + j]);
    lo = std::min(lo, e / 16);
    hi = std::max(hi, e / 16);
  }
  // For an envelope A(1 + m cos t), the extremes are A(1 + m) and A(1 - m), so this ratio recovers
  // m, which is 0.5 for depth=50.
  EXPECT_NEAR((hi - lo) / (hi + lo), 0.5, 0.04);
}

TEST_F(SimA, SpeechAudioHasSoundsAndPauses) {
  scene("pacing fast\nnoise -200\nstation am 100000000 -6 depth=90 audio=speech");
  open_tuned(100000000);
  collector& c = read_blocks(30);  // about two seconds
  size_t quiet = 0, loud = 0;
  for (const auto& b : c.blocks) {
    auto x = to_iq(b, block_len / 2);
    // 4,800 samples are 2 ms, which gives 32 windows per block and 960 windows in all.
    for (size_t k = 0; k + 4800 <= x.size(); k += 4800) {  // 2 ms windows
      double lo = 1e9, hi = 0;
      for (size_t j = 0; j < 4800; j++) {
        lo = std::min(lo, std::abs(x[k + j]));
        hi = std::max(hi, std::abs(x[k + j]));
      }
      // A window counts as quiet if its magnitude swings by less than 2 and as a sound if it
      // swings by more than 20; windows in between are not counted.
      if (hi - lo < 2) quiet++;
      else if (hi - lo > 20) loud++;
    }
  }
  EXPECT_GT(quiet, 50u) << "pauses between words";
  EXPECT_GT(loud, 50u) << "syllables";
}

TEST_F(SimA, PhaseSteppedDigitalSignalStepsByTheFourLevels) {
  scene("pacing fast\nnoise -200\nstation psk4 100000000 -3");
  open_tuned(100000000);
  collector& c = read_blocks(1);
  auto x = to_iq(c.blocks[0], block_len / 2);
  // Symbol clock from the power, as a receiver finds it.
  const size_t sps = 500;  // samples per symbol at 4,800 symbols/s
  std::vector<double> power(sps, 0.0);
  // Folding the power onto one symbol period with k % sps makes the symbol centres the strongest
  // position in the period.
  for (size_t k = 0; k < x.size(); k++) power[k % sps] += std::norm(x[k]);
  size_t peak = static_cast<size_t>(std::max_element(power.begin(), power.end()) - power.begin());
  double trough = power[(peak + sps / 2) % sps];
  EXPECT_GT(power[peak] / trough, 10.0) << "the envelope must dip between symbols";
  std::set<int> steps;
  for (size_t k = peak; k + sps < x.size(); k += sps) {
    double deg = std::arg(x[k + sps] * std::conj(x[k])) * 180 / M_PI;
    // Rounds to the nearest odd multiple of 45°. For 130°, (130 - 45) / 90 ≈ 0.94 rounds to 1,
    // giving 135; for -140°, the quotient -2.06 rounds to -2, giving -135.
    int nearest = static_cast<int>(std::lround((deg - 45) / 90)) * 90 + 45;
    EXPECT_NEAR(deg, nearest, 2.0);
    steps.insert(nearest);
  }
  EXPECT_EQ(steps, (std::set<int>{-135, -45, 45, 135}));
}

TEST_F(SimA, FrequencyShiftDigitalSignalUsesTheFourDeviations) {
  scene("pacing fast\nnoise -200\nstation fsk4 100050000 -3 inner=600 outer=1800");
  open_tuned(100000000);
  collector& c = read_blocks(1);
  auto x = to_iq(c.blocks[0], block_len / 2);
  std::complex<double> rot = std::polar(1.0, -2 * M_PI * 50000 / rate), w = 1;
  for (auto& v : x) {
    v *= w;
    w *= rot;
  }
  auto f = inst_freq(x, 48);
  const double levels[] = {-1800, -600, 600, 1800};
  size_t near_level = 0;
  std::set<int> seen;
  for (double v : f)
    for (double l : levels)
      if (std::fabs(v - l) < 60) {
        near_level++;
        seen.insert(static_cast<int>(l));
      }
  // Everything but the 48-sample windows that straddle a symbol change.
  EXPECT_GT(static_cast<double>(near_level) / static_cast<double>(f.size()), 0.8);
  EXPECT_EQ(seen.size(), 4u);
}

TEST_F(SimA, UnpluggedDeviceEndsTheReading) {
  struct unplug_case {
    const char* reopen;
    uint32_t count_after;
  };
  // After the unplug, the device is listed again at once for ok, and not yet listed for never or
  // for the delayed return.
  const unplug_case cases[] = {{"never", 0}, {"ok", 1}, {"600000", 0}};
  for (const auto& uc : cases) {
    SCOPED_TRACE(uc.reopen);
    scene(std::string("pacing fast\ngone_after 3\nreopen ") + uc.reopen);
    open_tuned(100000000);
    int32_t rc = 0;
    collector& c = read_blocks(100, &rc);
    // The reading ends without any cancel and returns a nonzero result.
    EXPECT_NE(rc, 0) << "the reading ended by itself with a fault";
    EXPECT_EQ(c.blocks.size(), 3u);
    EXPECT_NE(lib.set_freq(dev, 100000000), 0);
    EXPECT_NE(lib.reset_buffer(dev), 0);
    EXPECT_EQ(lib.count(), uc.count_after);
    if (uc.count_after) {
      void* again = nullptr;
      ASSERT_EQ(lib.open(&again, 0), 0);
      EXPECT_NE(lib.set_freq(dev, 100000000), 0) << "the old handle stays dead";
      // A collector on the stack is enough here, because read_async has returned before it goes
      // out of scope.
      collector more(&lib, again, 5);
      EXPECT_EQ(lib.read_async(again, collector::on_block, &more, 8, block_len), 0);
      EXPECT_EQ(more.blocks.size(), 5u) << "the fault happens once";
      lib.close(again);
    } else {
      void* again = nullptr;
      EXPECT_NE(lib.open(&again, 0), 0);
    }
    lib.close(dev);
    dev = nullptr;
  }
}

TEST_F(SimA, StalledDeviceBlocksUntilCancelled) {
  scene("pacing fast\nstall_after 2");
  open_tuned(100000000);
  // wanted is 1,000, so this collector never cancels the reading by itself.
  collector c(&lib, dev, 1000);
  int32_t rc = -1;
  // read_async runs on its own thread because it does not return while the device is stalled.
  std::thread reader([&] { rc = lib.read_async(dev, collector::on_block, &c, 8, block_len); });
  while (c.delivered < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(lib.cancel(dev), 0);
  reader.join();
  // A reading ended by a cancel returns 0, unlike one ended by an unplug. The blocks are read only
  // after the join.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(c.blocks.size(), 2u);
}

TEST_F(SimA, CallLogRecordsEachEntryCall) {
  // The log is set before the first call, so every entry call is recorded.
  setenv("SIMA_LOG", log_path.c_str(), 1);
  scene("pacing fast");
  ASSERT_EQ(lib.count(), 1u);
  ASSERT_EQ(lib.open(&dev, 0), 0);
  lib.set_gain_mode(dev, 1);
  lib.set_gain(dev, 290);
  lib.set_rate(dev, 2400000);
  lib.set_freq(dev, 100500000);
  lib.reset_buffer(dev);
  EXPECT_EQ(read_blocks(2).blocks.size(), 2u);
  lib.close(dev);
  dev = nullptr;
  // There is one line per call in call order. read_async records its two numeric arguments, and
  // its end is logged with result 0 after the cancel.
  const std::vector<std::string> expected = {
      "get_device_count",        "open 0",
      "set_tuner_gain_mode 1",   "set_tuner_gain 290",
      "set_sample_rate 2400000", "set_center_freq 100500000",
      "reset_buffer",            "read_async 8 307200",
      "cancel_async",            "read_async_end 0",
      "close"};
  EXPECT_EQ(log_lines(), expected);
}

}  // namespace
