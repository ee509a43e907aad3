// The spectrum display drawn on a headless surface: the rows of a power
// (silence and values that are not numbers included), the flat-top window,
// stations of the simulated device at their columns through the real chain,
// the column scale at other sample rates, fast-hold frames against full
// ones, the averaging and the peak hold, option U, the channel's bands, the
// close-up and its offset following, the reset frame after a retune, frames
// collected across a retune, tuning by mouse, the retune's wait for the
// display, the title, the batch search's frames and the cursor labels. The
// wisdom file's handling is checked in a directory of its own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/display.h"
#include "dsp/fft.h"
#include "dsp/window.h"
#include "receiver/rx_display.h"
#include "receiver/rx_stations.h"
#include "runtime/draw.h"
#include "runtime/mouse.h"
#include "tests/library_leaks.h"
#include "tests/rx_test.h"

namespace {

const std::string fixture_wisdom = std::string(RX_TEST_SRC_DIR) + "/tests/fixtures/fft_wisdom.txt";

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------
// Rows and window (no receiver)

TEST(display_rows, powers_to_rows_including_silence_and_non_numbers) {
  struct row_case {
    double power;
    int32_t row;
  };
  const double f = dsp_disp_wide_factor;
  const row_case cases[] = {
      {0.0, 199},                                   // log of 0: minus infinity
      {-5.0, 199},                                  // no power is negative
      {std::numeric_limits<double>::quiet_NaN(), 199},
      {1e-300, 199},                                // below the floor
      {std::numeric_limits<double>::infinity(), 0},
      {1.0 / f, 199},                               // 199 - 28 log10(1)
      {10.0 / f, 171},                              // one decade: 28 rows
      {1e7 / f, 3},
      {1e8 / f, 0},                                 // above the top: clamped
      {std::pow(10.0, 0.5) / f, 185},               // 199 - 14
  };
  for (const row_case& c : cases) {
    if (std::isfinite(c.power) && c.power > 0 && c.power * f > 1e-30) {
      // Reference: the formula itself, away from the clamps.
      const double y = 199 - 28 * std::log10(c.power * f);
      const int32_t want = y <= 0 ? 0 : (y >= 199 ? 199 : static_cast<int32_t>(std::lround(y)));
      EXPECT_EQ(dsp_disp_row(c.power, f), want) << c.power;
    } else {
      EXPECT_EQ(dsp_disp_row(c.power, f), c.row) << c.power;
    }
  }
  EXPECT_EQ(dsp_disp_row(10.0 / f, f), 171);
  EXPECT_EQ(dsp_disp_row(0.0, dsp_disp_closeup_factor), 199);
}

// A tone's bin through a plain DFT of one bin, the reference of the window's
// two promises: a tone keeps its amplitude, and half a bin off it reads the
// same within 0.01 dB. Both forms of the window keep them.
void flat_top_promises(void (*form)(float*, int32_t)) {
  constexpr int32_t n = 512;
  std::vector<float> w(n);
  form(w.data(), n);
  double sum = 0;
  for (float v : w) sum += v;
  EXPECT_NEAR(sum, n, 1e-3 * n);
  for (int32_t j = 1; j < n; j++) EXPECT_NEAR(w[j], w[n - j], 1e-5) << j;  // periodic
  EXPECT_NEAR(w[0], 0.0, 1e-5);
  auto bin_amplitude = [&](double tone_bin, int32_t bin) {
    std::complex<double> acc = 0;
    for (int32_t j = 0; j < n; j++) {
      const double x = std::cos(2 * std::numbers::pi * tone_bin * j / n);
      acc += w[j] * x * std::polar(1.0, -2 * std::numbers::pi * bin * j / n);
    }
    return std::abs(acc);
  };
  const double on_bin = bin_amplitude(100.0, 100);
  EXPECT_NEAR(on_bin, n / 2.0, 1e-3 * n);  // a cosine's half in each of its two bins
  for (double off : {0.25, 0.5}) {
    const double between = bin_amplitude(100.0 + off, 100);
    EXPECT_LT(std::abs(20 * std::log10(between / on_bin)), 0.01) << off;
  }
}

TEST(display_window, flat_top_keeps_a_tones_level_between_bins) {
  for (auto form : {dsp_flat_top_window, dsp_flat_top_window_rounded}) {
    SCOPED_TRACE(form == dsp_flat_top_window ? "12 decimals" : "9 decimals");
    flat_top_promises(form);
  }
}

TEST(display_columns, grey_columns_reach_only_inside_the_map) {
  constexpr int32_t w = 16;
  uint8_t grey[w];
  dsp_disp_grey_columns(nullptr, w, grey);
  for (int32_t x = 0; x < w; x++) EXPECT_EQ(grey[x], (x >= 2 && x <= w - 4) ? 1 : 0) << x;
  uint8_t stations[w] = {};
  stations[8] = 1;
  dsp_disp_grey_columns(stations, w, grey);
  // A station at 8 is near the columns 5 .. 10 (each looks 2 below, 3 above).
  for (int32_t x = 2; x <= w - 4; x++) EXPECT_EQ(grey[x], (x >= 5 && x <= 10) ? 0 : 1) << x;
}

TEST(display_columns, hold_moves_with_the_centre) {
  struct shift_case {
    int64_t delta_hz;
    int32_t columns;
  };
  const shift_case cases[] = {{0, 0},          {2343, 1},     {-2343, -1},    {1171, 0},
                              {1172, 1},       {46875, 20},   {-46875, -20},  {2400000, 1024}};
  for (const shift_case& c : cases) EXPECT_EQ(dsp_disp_hold_columns(c.delta_hz, 234375), c.columns) << c.delta_hz;
  int32_t hold[6] = {1, 2, 3, 4, 5, 6};
  dsp_disp_hold_shift(hold, 6, 2);
  EXPECT_EQ(std::vector<int32_t>(hold, hold + 6), (std::vector<int32_t>{3, 4, 5, 6, 0, 0}));
  dsp_disp_hold_shift(hold, 6, -1);
  EXPECT_EQ(std::vector<int32_t>(hold, hold + 6), (std::vector<int32_t>{0, 3, 4, 5, 6, 0}));
  dsp_disp_hold_shift(hold, 6, 9);
  EXPECT_EQ(std::vector<int32_t>(hold, hold + 6), (std::vector<int32_t>(6, 0)));
}

TEST(display_wisdom, same_entries_in_any_order) {
  EXPECT_TRUE(dsp_fft_same_wisdom("(w\n  (a 1)\n  (b 2)\n)\n", "(w\n  (b 2)\n  (a 1)\n)\n"));
  EXPECT_FALSE(dsp_fft_same_wisdom("(w\n  (a 1)\n)\n", "(w\n  (a 2)\n)\n"));
  EXPECT_FALSE(dsp_fft_same_wisdom("(w\n  (a 1)\n)\n", ""));
  EXPECT_TRUE(dsp_fft_same_wisdom("", ""));
}

// ---------------------------------------------------------------------------
// Frames

constexpr double full_scale = 127.5 * 128;  // a converted 8-bit sample at full scale

// Stations at radio frequencies (fixed while the receiver retunes),
// synthesised at the display's input scale around rx.device_hz.
struct synth {
  struct tone {
    double hz;
    double db;  // peak amplitude relative to full scale
  };
  std::vector<tone> tones;
  double noise_db = -300;  // complex noise power relative to full scale
  bool silent = false;
  double t = 0;            // seconds
  std::mt19937 rng{7};
  std::vector<int32_t> chunk(int32_t n) {
    std::vector<int32_t> out(2 * static_cast<size_t>(n), 0);
    if (silent) return out;
    const double rate = rx.sample_rate.load(), centre = rx.device_hz.load();
    const double sigma = full_scale * std::pow(10.0, noise_db / 20) / std::sqrt(2.0);
    std::normal_distribution<double> noise(0.0, sigma);
    for (int32_t k = 0; k < n; k++) {
      double i = 0, q = 0;
      for (const tone& s : tones) {
        const double a = full_scale * std::pow(10.0, s.db / 20);
        const double ph = 2 * std::numbers::pi * std::fmod((s.hz - centre) * t, 1.0);
        i += a * std::cos(ph);
        q += a * std::sin(ph);
      }
      if (noise_db > -200) {
        i += noise(rng);
        q += noise(rng);
      }
      out[2 * k] = static_cast<int32_t>(std::lround(i));
      out[2 * k + 1] = static_cast<int32_t>(std::lround(q));
      t += 1.0 / rate;
    }
    return out;
  }
};

int32_t median_row(const int32_t* rows, int32_t from, int32_t to) {
  std::vector<int32_t> v(rows + from, rows + to);
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// The column of the highest row (smallest value) within [from, to].
int32_t peak_column(const int32_t* rows, int32_t from, int32_t to) {
  int32_t best = from;
  for (int32_t x = from; x <= to; x++)
    if (rows[x] < rows[best]) best = x;
  return best;
}

int32_t survey_calls;
int32_t survey_stamp;
std::vector<int32_t> survey_rows;
int32_t wait_sleeps;
std::function<void()> wait_turn;

class display : public ::testing::Test {
 protected:
  static inline std::string dir;

  // The transforms are planned once for the process, from the shipped
  // wisdom, in a directory of the suite's own (where the wisdom is written
  // back when it changed).
  static void SetUpTestSuite() {
    dir = (std::filesystem::temp_directory_path() / ("rx_display_" + std::to_string(getpid()))).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(fixture_wisdom, dir + "/fft_wisdom.txt");
    ASSERT_EQ(chdir(dir.c_str()), 0);
    rx_test_reset();
    disp_wisdom_read();
    for (int32_t n : {32768, 65536}) {
      rx.fft_size = n;
      disp_prepare();
    }
  }
  static void TearDownTestSuite() {
    if (chdir("/") == 0) std::filesystem::remove_all(dir);
  }

  std::unique_ptr<win_surface> s = std::make_unique<win_surface>();
  uint64_t clock = 1024;  // ms; even periods of 256 ms grey (option U)
  synth source;
  std::function<void()> feed_one;  // one chunk into the display (by default from `source`)

  void SetUp() override {
    rx_test_reset();
    s->width = 1024;
    s->height = 200;
    s->double_buffered = 1;
    ASSERT_EQ(win_open_headless(s.get()), 0);
    disp_attach(s.get());
    rx_listeners.display_feed = disp_feed;
    rx.file_input = true;  // retunes without a device
    rx.net_tcp_port = 1;   // the chain's audio goes nowhere
    feed_one = [this] {
      const std::vector<int32_t> c = source.chunk(dsp_chunk_samples);
      disp_feed(c.data(), dsp_chunk_samples);
    };
    survey_calls = 0;
    wait_sleeps = 0;
    tune(99400000, 1);  // device centre 100 MHz
  }
  void TearDown() override {
    disp_attach(nullptr);
    win_close(s.get());
    disp_seams.station_columns = nullptr;
    disp_seams.station_at = nullptr;
    disp_seams.survey_record = nullptr;
    disp_wait_sleep = thr_sleep_ms;
    wait_turn = nullptr;
  }

  // A retune as the keys make it.
  void tune(int32_t hz, int32_t side, bool fast = false) {
    rx.offset_mode = side;
    rx.freq_hz = hz;
    rx.tuned_hz = hz;
    if (fast) rx.fast_steps = 4;
    ASSERT_EQ(rx_retune(hz), 0);
  }
  bool collecting() { return rx.frames_requested.load() != rx.frames_completed.load(); }
  // One turn of the frame loop at `now`, then the feed until the frame asked
  // for is complete. True when the turn drew a frame.
  bool step_at(uint64_t now) {
    const bool drew = disp_turn(now);
    for (int32_t guard = 0; collecting() && guard < 100; guard++) feed_one();
    return drew;
  }
  bool step() {
    clock += 100;
    return step_at(clock);
  }
  // Draws k frames (a retune's reset frame counts as one).
  void frames(int32_t k) {
    int32_t drawn = 0;
    for (int32_t guard = 0; drawn < k && guard < 10 * k + 10; guard++) drawn += step() ? 1 : 0;
    ASSERT_EQ(drawn, k);
  }
  uint32_t px(int32_t x, int32_t y) { return win_get_pixel(s.get(), x, y) & 0xFFFFFF; }
  const int32_t* rows() { return disp_trace_rows(); }
  int32_t column_of(double hz_above_centre) {
    return 512 + static_cast<int32_t>(std::floor(hz_above_centre * 100 /
                                                 dsp_disp_column_x100(rx.sample_rate.load(), 1024)));
  }
};

TEST_F(display, silence_draws_every_row_at_the_bottom) {
  source.silent = true;
  frames(3);
  for (int32_t x = 0; x < 1024; x++) {
    ASSERT_EQ(rows()[x], 199) << x;
    ASSERT_EQ(disp_hold_rows()[x], 199) << x;
    ASSERT_EQ(disp_closeup_rows()[x], 199) << x;
  }
  EXPECT_EQ(px(700, 199), dsp_disp_closeup_trace);  // the close-up lies over the trace
  rx.disp_option_z = false;
  frames(1);
  EXPECT_EQ(px(700, 199), dsp_disp_trace_fm);
  EXPECT_EQ(px(700, 150), dsp_disp_background);
}

// The simulated device's scene through the chain: front end, feed, frame.
struct sim_device {
  void* so = nullptr;
  void* dev = nullptr;
  uint32_t (*count)();
  int32_t (*open)(void**, uint32_t);
  int32_t (*close)(void*);
  int32_t (*set_rate)(void*, uint32_t);
  int32_t (*set_freq)(void*, uint32_t);
  int32_t (*read_sync)(void*, void*, int32_t, int32_t*);
  std::vector<uint8_t> block = std::vector<uint8_t>(307200);
  size_t used = block.size();

  bool start(const std::string& scene, uint32_t centre) {
    setenv("SIMA_SCENE_TEXT", scene.c_str(), 1);
    setenv("SIMA_PACING", "fast", 1);
    unsetenv("SIMA_SCENE");
    unsetenv("SIMA_LOG");
    so = dlopen((std::string(RX_TEST_BIN_DIR) + "/bin/libsima.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (so == nullptr) return false;
    count = reinterpret_cast<uint32_t (*)()>(dlsym(so, "sima_get_device_count"));
    open = reinterpret_cast<int32_t (*)(void**, uint32_t)>(dlsym(so, "sima_open"));
    close = reinterpret_cast<int32_t (*)(void*)>(dlsym(so, "sima_close"));
    set_rate = reinterpret_cast<int32_t (*)(void*, uint32_t)>(dlsym(so, "sima_set_sample_rate"));
    set_freq = reinterpret_cast<int32_t (*)(void*, uint32_t)>(dlsym(so, "sima_set_center_freq"));
    read_sync = reinterpret_cast<int32_t (*)(void*, void*, int32_t, int32_t*)>(dlsym(so, "sima_read_sync"));
    return count && open && close && set_rate && set_freq && read_sync && count() >= 1 && open(&dev, 0) == 0 &&
           set_rate(dev, 2400000) == 0 && set_freq(dev, centre) == 0;
  }
  const uint8_t* chunk() {
    if (used >= block.size()) {
      int32_t n = 0;
      read_sync(dev, block.data(), static_cast<int32_t>(block.size()), &n);
      used = 0;
    }
    used += dsp_chunk_bytes;
    return block.data() + used - dsp_chunk_bytes;
  }
  ~sim_device() {
    if (dev) close(dev);
    unsetenv("SIMA_SCENE_TEXT");
    unsetenv("SIMA_PACING");
  }
};

TEST_F(display, simulated_stations_peak_at_their_columns) {
  const int32_t offsets[] = {-900000, -300000, 500000, 1100000};
  std::string scene = "devices 1; noise -45";
  for (int32_t off : offsets) scene += "; station carrier " + std::to_string(100000000 + off) + " -30";
  rx.afc_on = false;
  sim_device sim;
  ASSERT_TRUE(sim.start(scene, 100000000));
  ASSERT_EQ(rx.device_hz.load(), 100000000);
  feed_one = [&] { rx_process_chunk(sim.chunk()); };
  frames(4);
  const int32_t floor = median_row(rows(), 0, 1024);
  for (int32_t off : offsets) {
    const int32_t want = 512 + off * 100 / 234375;  // column width 2,343.75 Hz
    const int32_t got = peak_column(rows(), want - 8, want + 8);
    EXPECT_LE(std::abs(got - want), 1) << off;
    EXPECT_LT(rows()[got], floor - 60) << off;  // 15 dB above the noise at least
  }
  EXPECT_GT(floor, 100);
}

// The column scale follows the sample rate: recv_b and recv_c draw with the
// same procedures.
TEST_F(display, carrier_columns_at_each_sample_rate) {
  struct rate_case {
    int32_t rate;
    int32_t offset;
  };
  const rate_case cases[] = {{2400000, 500000}, {2400000, -1000000}, {2500000, 500000},
                             {3000000, 500000}, {3000000, -1200000}, {3000000, 1400000}};
  for (const rate_case& c : cases) {
    rx.sample_rate = c.rate;
    rx.offset_hz = c.rate / 4;
    tune(99400000, 1);
    source.tones = {{static_cast<double>(rx.device_hz.load()) + c.offset, -30}};
    source.noise_db = -60;
    frames(3);
    const int32_t want = 512 + static_cast<int32_t>(int64_t{c.offset} * 100 / dsp_disp_column_x100(c.rate, 1024));
    EXPECT_LE(std::abs(peak_column(rows(), 0, 1023) - want), 1) << c.rate << " " << c.offset;
  }
}

// With 65,536-point frames, the 16,384-point frames of fast stepping draw at
// the same level: the scale and the bins per column come from each frame's
// own size.
TEST_F(display, fast_hold_frames_draw_at_the_level_of_full_frames) {
  rx.fft_size = 65536;
  // A carrier in the middle of column 645.
  const double carrier = 100000000 + (645.5 - 512) * 2343.75;
  source.tones = {{carrier, -30}};
  source.noise_db = -45;
  tune(99400000, 1, true);
  EXPECT_EQ(rx.fast_hold.load(), 10);
  frames(2);  // reset frame, then the first fast frame
  EXPECT_EQ(rx.fast_hold.load(), 8);  // the second one is asked for already
  const std::vector<int32_t> fast(rows(), rows() + 1024);
  while (rx.fast_hold.load() > 0) frames(1);
  tune(99400000, 1);
  frames(2);  // reset frame, then the first full frame
  const std::vector<int32_t> full(rows(), rows() + 1024);
  EXPECT_EQ(peak_column(fast.data(), 600, 700), 645);
  EXPECT_EQ(peak_column(full.data(), 600, 700), 645);
  EXPECT_LE(std::abs(fast[645] - full[645]), 1);
  EXPECT_LE(std::abs(median_row(fast.data(), 0, 1024) - median_row(full.data(), 0, 1024)), 1);
}

// Each frame halves the average before adding its own power: a station that
// goes away sinks by 28 log10(2) = 8.4 rows a frame. The peak hold keeps the
// highest row until the display is marked dirty, and moves with the centre.
TEST_F(display, averaging_and_peak_hold) {
  rx.disp_option_m = true;
  rx.disp_option_z = false;
  const int32_t x = 700;
  const double station = 100000000 + (x + 0.5 - 512) * 2343.75;
  source.tones = {{station, -20}};
  frames(4);
  const int32_t loud = rows()[x];
  EXPECT_LT(loud, 40);
  EXPECT_EQ(disp_hold_rows()[x], loud);
  EXPECT_EQ(px(x, loud), dsp_disp_trace_fm);

  source.tones.clear();
  source.silent = true;  // the average alone
  frames(1);             // the frame collected before
  int32_t last = rows()[x];
  for (int32_t k = 0; k < 4; k++) {
    frames(1);
    EXPECT_NEAR(rows()[x] - last, 8.43, 1.0) << k;
    last = rows()[x];
    EXPECT_EQ(disp_hold_rows()[x], loud) << k;
  }
  EXPECT_EQ(px(x, loud), dsp_disp_hold);  // drawn with option M

  rx.display_dirty = true;
  frames(1);
  EXPECT_EQ(disp_hold_rows()[x], rows()[x]);
  EXPECT_FALSE(rx.display_dirty.load());

  // The station back, then a retune 20 columns (46,875 Hz) up: the held
  // peak moves 20 columns down with it.
  source.silent = false;
  source.tones = {{station, -20}};
  frames(3);
  const int32_t held = disp_hold_rows()[x];
  tune(99400000 + 46875, 1);
  source.tones.clear();
  source.silent = true;
  frames(2);
  EXPECT_EQ(disp_hold_rows()[x - 20], held);
  EXPECT_GT(disp_hold_rows()[x], held + 50);
}

// Option U greys the trace where no known station is near, except at the
// edges, in the blink phase and while station lookups are held.
TEST_F(display, option_u_greys_columns_without_a_station) {
  rx.disp_option_u = true;
  rx.disp_option_z = false;
  source.noise_db = -45;
  frames(2);
  // The frame collected last, drawn at a time in an even (0) or odd (1)
  // period of 256 ms.
  auto frame_at = [&](uint64_t period) {
    clock = (clock / 512 + 1) * 512 + period * 256 + 100;
    ASSERT_TRUE(step_at(clock));
  };
  frame_at(0);
  for (int32_t x : {2, 100, 300, 600, 1020}) EXPECT_EQ(px(x, rows()[x]), dsp_disp_trace_grey) << x;
  for (int32_t x : {0, 1, 1021, 1022}) EXPECT_EQ(px(x, rows()[x]), dsp_disp_trace_fm) << x;

  disp_seams.station_columns = [](uint8_t* st, int32_t w) {
    std::memset(st, 0, static_cast<size_t>(w));
    st[600] = 1;
    return true;
  };
  frame_at(0);
  EXPECT_EQ(px(596, rows()[596]), dsp_disp_trace_grey);
  for (int32_t x = 597; x <= 602; x++) EXPECT_EQ(px(x, rows()[x]), dsp_disp_trace_fm) << x;
  EXPECT_EQ(px(603, rows()[603]), dsp_disp_trace_grey);

  frame_at(1);  // blink
  EXPECT_EQ(px(300, rows()[300]), dsp_disp_trace_fm);
  rx.lookup_hold = 1;
  frame_at(0);
  EXPECT_EQ(px(300, rows()[300]), dsp_disp_trace_fm);
}

// The channel's bands in the guides of a reset frame (which draws nothing
// else): filters A1 (7,600 / 10,600 Hz) and B4 (20,000 / 21,000 Hz) on the
// main scale at 2,343.75 Hz a column, and in the close-up at 146.48 Hz a
// column (14,648 Hz x 100).
//   A1 main:  stop (117,187 + 1,060,000) / 234,375 = 5 -> half 2; pass
//             (117,187 + 760,000) / 234,375 = 3 -> half 1, odd: edge lines at +-2
//   B4 main:  stop 2,217,187 / 234,375 = 9 -> half 4; pass 2,117,187 / 234,375
//             = 9 -> half 4, odd: edge lines at +-5
//   A1 close: stop 1,060,000 / 14,648 = 72 -> 36; pass 760,000 / 14,648 = 51 -> 25
//   B4 close: stop 2,100,000 / 14,648 = 143 -> 71; pass 2,000,000 / 14,648 = 136 -> 68
TEST_F(display, channel_band_edges) {
  struct band_case {
    const char* name;
    int32_t table, index, side;
    int32_t centre;                   // the main-scale mark's column
    int32_t pass_half, edge;          // main scale: pass half-width, outermost edge line
    int32_t close_stop, close_pass;   // close-up half-widths around 512
  };
  const band_case cases[] = {
      {"A1 above", 0, 1, 1, 255, 1, 2, 36, 25},   {"A1 below", 0, 1, -1, 767, 1, 2, 36, 25},
      {"B4 above", 1, 4, 1, 255, 4, 5, 71, 68},   {"B4 below", 1, 4, -1, 767, 4, 5, 71, 68},
  };
  for (const band_case& c : cases) {
    rx_select_table(c.table);
    rx_select_filter(c.index);
    tune(99400000 + (c.side < 0 ? 1200000 : 0), c.side);
    ASSERT_EQ(rx.offset_side.load(), c.side) << c.name;
    step();
    ASSERT_TRUE(step()) << c.name;  // the reset frame
    const int32_t y = 100;
    for (int32_t d = -c.pass_half; d <= c.pass_half; d++)
      EXPECT_EQ(px(c.centre + d, y), dsp_disp_band_pass) << c.name << " " << d;
    EXPECT_EQ(px(c.centre - c.edge, y), dsp_disp_band_stop) << c.name;
    EXPECT_EQ(px(c.centre + c.edge, y), dsp_disp_band_stop) << c.name;
    EXPECT_EQ(px(c.centre - c.edge - 1, y), dsp_disp_background) << c.name;
    EXPECT_EQ(px(c.centre + c.edge + 1, y), dsp_disp_background) << c.name;
    EXPECT_EQ(px(512 - c.close_stop, y), dsp_disp_closeup_stop) << c.name;
    EXPECT_EQ(px(512 + c.close_stop, y), dsp_disp_closeup_stop) << c.name;
    EXPECT_EQ(px(512 - c.close_stop - 1, y), dsp_disp_background) << c.name;
    EXPECT_EQ(px(512 + c.close_stop + 1, y), dsp_disp_background) << c.name;
    EXPECT_EQ(px(512 - c.close_pass, y), dsp_disp_closeup_pass) << c.name;
    EXPECT_EQ(px(512 + c.close_pass, y), dsp_disp_closeup_pass) << c.name;
    EXPECT_EQ(px(512 - c.close_pass - 1, y), dsp_disp_closeup_stop) << c.name;
    EXPECT_EQ(px(512, 29), dsp_disp_grid) << c.name;
    EXPECT_EQ(px(512, 169), dsp_disp_grid) << c.name;
    EXPECT_EQ(px(512, 197), dsp_disp_closeup_pass) << c.name;  // six grid lines, no seventh
  }
}

// The close-up centres on the channel: the transform's centre for side 0, a
// quarter of the band below (+1) or above (-1) it; while the tracked offset
// is small it follows the carrier to the centre column. 16,384 points: 146.48
// Hz a column, so 500 Hz is 3.4 columns.
TEST_F(display, closeup_centres_on_the_channel_and_follows_the_offset) {
  struct closeup_case {
    int32_t side;
    int32_t carrier_off;  // Hz above the listening frequency
    int32_t estimate;     // offset_estimate
    int32_t column;
  };
  const closeup_case cases[] = {{0, 0, 0, 512},      {1, 0, 0, 512},      {-1, 0, 0, 512},
                                {1, 500, 0, 515},    {1, 500, 500, 512},  {-1, -500, -500, 512},
                                {0, 500, 500, 512},  {1, 1500, 1500, 522}};
  for (const closeup_case& c : cases) {
    tune(99400000, c.side);
    rx.offset_estimate = c.estimate;
    source.tones = {{99400000.0 + c.carrier_off, -30}};
    frames(2);
    EXPECT_LE(std::abs(peak_column(disp_closeup_rows(), 300, 700) - c.column), 1)
        << c.side << " " << c.carrier_off << " " << c.estimate;
  }
}

// The first frame after a retune is one sample long: guides only, no trace,
// no hold, nothing for the survey; it acknowledges the retune.
TEST_F(display, reset_frame_draws_the_guides_only) {
  disp_seams.survey_record = [](const int32_t* r, int32_t w, int32_t retunes) {
    survey_calls++;
    survey_stamp = retunes;
    survey_rows.assign(r, r + w);
  };
  source.tones = {{100300000, -20}};
  frames(3);
  EXPECT_EQ(survey_calls, 2);
  const std::vector<int32_t> hold(disp_hold_rows(), disp_hold_rows() + 1024);
  tune(99400000, 1);
  EXPECT_EQ(rx.reset_frames.load(), 2);
  rx.display_ack = false;
  step();
  EXPECT_EQ(rx.frame_size.load(), 1);
  ASSERT_TRUE(step());
  EXPECT_TRUE(rx.display_ack.load());
  EXPECT_EQ(rx.reset_frames.load(), 1);
  EXPECT_EQ(survey_calls, 2);
  EXPECT_EQ(std::vector<int32_t>(disp_hold_rows(), disp_hold_rows() + 1024), hold);
  for (int32_t x = 0; x < 1024; x += 7)
    for (int32_t y = 0; y < 200; y += 3) ASSERT_NE(px(x, y), dsp_disp_trace_fm) << x << " " << y;
  ASSERT_TRUE(step());
  EXPECT_EQ(rx.reset_frames.load(), 0);
  EXPECT_EQ(survey_calls, 3);
  EXPECT_EQ(survey_stamp, rx.retune_count.load());  // asked for after the retune
  EXPECT_EQ(survey_rows, std::vector<int32_t>(rows(), rows() + 1024));
}

// A frame whose collection a retune cut across is dropped; the reset frame
// follows at once.
TEST_F(display, frame_collected_across_a_retune_is_dropped) {
  frames(2);
  clock += 100;
  disp_turn(clock);  // asks for a full frame
  ASSERT_TRUE(collecting());
  ASSERT_EQ(rx.frame_size.load(), 16384);
  feed_one();
  tune(99500000, 1);
  while (collecting()) feed_one();
  clock += 10;
  EXPECT_FALSE(disp_turn(clock));
  EXPECT_EQ(rx.frame_size.load(), 1);
}

// A click tunes to the column's frequency rounded to the step; a move sets
// the cursor. Reference: the column's frequency from the band's lower edge.
TEST_F(display, mouse_tunes_to_the_columns_frequency) {
  struct click_case {
    int32_t rate, side, step, x;
  };
  const click_case cases[] = {{2400000, 1, 12500, 384},  {2400000, 1, 12500, 0},    {2400000, 1, 12500, 1023},
                              {2400000, -1, 25000, 700}, {2400000, 0, 6250, 512},   {2400000, 1, 100000, 901},
                              {3000000, 1, 12500, 384},  {3000000, -1, 12500, 77},  {2500000, 0, 25000, 650}};
  for (const click_case& c : cases) {
    rx.sample_rate = c.rate;
    rx.offset_hz = c.rate / 4;
    rx.step_list[0] = -c.step;
    rx.step_index = 0;
    tune(100000000, c.side);
    const double low_edge = rx.device_hz.load() - c.rate / 2.0;
    const double f = low_edge + c.x * (c.rate / 1024.0);
    const int32_t want = static_cast<int32_t>(c.step * std::floor(f / c.step + 0.5));

    win_mouse_msg move{win_msg_move, 0, 0, 0, c.x, 120, 0};
    win_mouse_event(s.get(), &move);
    disp_mouse();
    EXPECT_EQ(rx.cursor_hz.load(), want) << c.rate << " " << c.side << " " << c.x;
    EXPECT_EQ(rx.cursor_x.load(), c.x);
    EXPECT_EQ(rx.cursor_y.load(), 120);

    win_mouse_msg down{win_msg_down, win_ev_left, 1, 0, c.x, 120, 0};
    win_mouse_msg up{win_msg_up, win_ev_left, 0, 0, c.x, 120, 0};
    win_mouse_event(s.get(), &down);
    win_mouse_event(s.get(), &up);
    rx.title_dirty = false;
    disp_mouse();
    EXPECT_EQ(rx.tuned_hz.load(), want) << c.rate << " " << c.side << " " << c.x;
    EXPECT_EQ(rx.freq_hz.load(), want);
    EXPECT_EQ(rx.cursor_hz.load(), 0);
    EXPECT_TRUE(rx.title_dirty.load());
    EXPECT_EQ(rx.change_level.load(), 7);
    rx_note_change(0);
  }
  // While paused the events are dropped, not kept for later.
  rx.paused = true;
  const int32_t before = rx.tuned_hz.load();
  win_mouse_msg down{win_msg_down, win_ev_left, 1, 0, 10, 10, 0};
  win_mouse_event(s.get(), &down);
  disp_mouse();
  rx.paused = false;
  disp_mouse();
  EXPECT_EQ(rx.tuned_hz.load(), before);
}

// A stepping retune waits for a frame of the new band, at most 50 looks;
// never without a window, and not for a minimised one.
TEST_F(display, retune_waits_only_for_a_display_that_draws) {
  disp_wait_sleep = [](uint32_t) {
    wait_sleeps++;
    if (wait_turn) wait_turn();
  };
  struct wait_case {
    const char* name;
    bool up, minimised, drawing;
    int32_t min_sleeps, max_sleeps;
  };
  const wait_case cases[] = {{"no window", false, false, false, 0, 0},
                             {"window, no frames", true, false, false, 50, 50},
                             {"minimised", true, true, false, 1, 1},
                             {"drawing", true, false, true, 1, 49}};
  for (const wait_case& c : cases) {
    rx.display_up = c.up;
    s->minimised = c.minimised ? 1 : 0;
    wait_turn = nullptr;
    if (c.minimised || c.drawing) wait_turn = [this] { step_at(clock += 10); };
    wait_sleeps = 0;
    rx.wait_display = true;
    tune(rx.tuned_hz.load() + 12500, 1);
    EXPECT_GE(wait_sleeps, c.min_sleeps) << c.name;
    EXPECT_LE(wait_sleeps, c.max_sleeps) << c.name;
    EXPECT_FALSE(rx.wait_display.load());
  }
  s->minimised = 0;
}

TEST_F(display, title_shows_the_status) {
  text_copy(rx.device_serial, "00000007");
  rx_select_table(0);
  rx_select_filter(1);
  rx.step_list[0] = -12500;
  rx.step_index = 0;
  rx.gain_count = 2;
  rx.gain_table[0] = 0;
  rx.gain_table[1] = 290;
  rx.gain_index_wanted = 1;
  rx.ppm_tenths = 15;
  rx.squelch_on = true;
  rx.sq.open_count = 3;
  rx.noise_mode = 1;
  rx.fm_precise = true;
  rx.mute = true;
  rx.recording = true;
  text_copy(rx.entry_text, "100.7");
  rx.offset_estimate = -120;
  tune(100512500, 1);
  disp_update_title();
  EXPECT_STREQ(disp_title(),
               "recv_a spectrum  00000007  100.5125 MHz FM -120 Hz 7.6 kHz  step 12.5 kHz  29.0 dB  1.5 ppm  "
               "sq open  precise  nr1  mute  REC  [100.7]");
  rx.sq.open_count = 0;
  rx.mute = rx.recording = rx.squelch_on = rx.fm_precise = false;
  rx.noise_mode = 0;
  rx.ppm_tenths = 0;
  rx.offset_estimate = 0;
  rx.entry_text[0] = 0;
  tune(100500000, 1);
  disp_update_title();
  // Never fewer decimals than shown since the step last changed.
  EXPECT_STREQ(disp_title(), "recv_a spectrum  00000007  100.5000 MHz FM 7.6 kHz  step 12.5 kHz  29.0 dB");
  rx.step_list[1] = 25000;
  rx.step_index = 1;
  disp_update_title();
  EXPECT_STREQ(disp_title(), "recv_a spectrum  00000007  100.5 MHz FM 7.6 kHz  step 25 kHz  29.0 dB");
  rx.scan_running = true;
  rx_retune(0);
  rx.tuned_hz = 0;
  disp_update_title();
  EXPECT_STREQ(disp_title(), "recv_a spectrum  00000007  [scan]  -- FM 7.6 kHz  step 25 kHz  29.0 dB");
  rx.scan_running = false;
}

// The batch search's frames: its summed spectrum, then lines at its peaks.
TEST_F(display, batch_frames_show_the_spectrum_and_the_peaks) {
  rx.batch_mode = true;
  std::vector<double> spectrum(65536, 4e6);  // the summed noise power of a bin
  spectrum[40000] = 2.5e13;
  disp_batch_frame(spectrum.data(), 100000000, nullptr);
  EXPECT_EQ(rx.frame_size.load(), 65536);
  EXPECT_TRUE(rx.display_ack.load());
  EXPECT_EQ(peak_column(rows(), 0, 1023), 40000 / 64);
  EXPECT_LT(rows()[625], rows()[100] - 50);
  std::vector<int32_t> peaks(65536, 0);
  peaks[20000] = -300;
  peaks[50000] = 400;  // not picked
  disp_batch_frame(spectrum.data(), 100000000, peaks.data());
  EXPECT_EQ(px(20000 / 64, 5), dsp_disp_peak_mark);
  EXPECT_NE(px(50000 / 64, 5), dsp_disp_peak_mark);
  EXPECT_EQ(px(625, rows()[625]), dsp_disp_trace_fm);
  // Its own frame loop does nothing meanwhile.
  EXPECT_FALSE(step());
  EXPECT_FALSE(collecting());
}

// The cursor's labels: the frequency, and with a station under the cursor
// its name, text and short texts above it.
TEST_F(display, cursor_labels_name_the_station) {
  rx.disp_option_z = false;
  auto label_pixels = [&](int32_t y0, int32_t y1) {
    int32_t n = 0;
    for (int32_t y = std::max(y0, 0); y < y1; y++)
      for (int32_t x = 400; x < 624; x++) n += px(x, y) == dsp_disp_label;
    return n;
  };
  win_mouse_msg move{win_msg_move, 0, 0, 0, 512, 150, 0};
  win_mouse_event(s.get(), &move);
  disp_mouse();
  frames(2);
  EXPECT_EQ(px(512, 190), dsp_disp_cursor);
  EXPECT_GT(label_pixels(150 - 20, 150), 20);  // the frequency
  EXPECT_EQ(label_pixels(150 - 60, 150 - 30), 0);
  disp_seams.station_at = [](int32_t, disp_station_label* st) {
    text_copy(st->name, "Radio Test");
    text_copy(st->text, "Hilltop transmitter");
    text_copy(st->short_a, "RT");
    text_copy(st->short_b, "FM");
    st->has_position = true;
    st->distance = 1234;
    return true;
  };
  frames(1);
  EXPECT_GT(label_pixels(150 - 60, 150 - 30), 20);
}

// The station list behind the seams: its column map greys the columns
// without a station (option U) and names the station under the cursor.
TEST_F(display, station_list_greys_and_labels_its_columns) {
  std::ofstream("list.csv") << "99.4,0,\"Radio Near\",\"Hilltop\",52.52,13.41\n"
                               "100.3,0,\"Unplaced\",\"\",0,0\n";
  rx.unit_km = true;
  rx.station_radius = 10000;
  rx.rx_lat = 525000;
  rx.rx_lon = 134000;
  text_copy(rx.station_file_1, "list.csv");
  const fs_handle saved_out = con_std_out;
  con_std_out = fs_discard;
  st_start();
  for (int32_t i = 0; i < 3000 && !std::filesystem::exists("stations.txt"); i++) thr_sleep_ms(1);
  tune(99400000, 1);  // centre 100 MHz: 99.4 MHz at column 256, 100.3 MHz at 640
  std::vector<uint8_t> flags(1024);
  auto columns = disp_seams.station_columns.load();
  ASSERT_NE(columns, nullptr);
  bool current = false;
  for (int32_t i = 0; i < 3000 && !(current = columns(flags.data(), 1024)); i++) thr_sleep_ms(1);
  ASSERT_TRUE(current);

  rx.disp_option_u = true;
  rx.disp_option_z = false;
  source.noise_db = -45;
  frames(2);
  clock = (clock / 512 + 1) * 512 + 100;  // an even period: grey shown
  ASSERT_TRUE(step_at(clock));
  for (int32_t x : {256, 640}) EXPECT_EQ(px(x, rows()[x]), dsp_disp_trace_fm) << x;
  for (int32_t x : {100, 300, 512, 900}) EXPECT_EQ(px(x, rows()[x]), dsp_disp_trace_grey) << x;

  auto label_pixels = [&](int32_t x0, int32_t y0, int32_t y1) {
    int32_t n = 0;
    for (int32_t y = y0; y < y1; y++)
      for (int32_t x = x0; x < x0 + 200; x++) n += px(x, y) == dsp_disp_label;
    return n;
  };
  win_mouse_msg move{win_msg_move, 0, 0, 0, 256, 150, 0};
  win_mouse_event(s.get(), &move);
  disp_mouse();
  frames(1);
  EXPECT_GT(label_pixels(156, 150 - 60, 150 - 30), 20);  // name and text above the frequency
  win_mouse_msg away{win_msg_move, 0, 0, 0, 800, 150, 0};
  win_mouse_event(s.get(), &away);
  disp_mouse();
  frames(1);
  EXPECT_EQ(label_pixels(700, 150 - 60, 150 - 30), 0);  // no station there: the frequency only
  st_stop();
  con_std_out = saved_out;
  std::filesystem::remove("stations.txt");
}

// ---------------------------------------------------------------------------
// The wisdom file in a directory of its own: created when missing, left
// alone when it holds the same entries, and never written from a text that
// filled the read buffer.

class display_wisdom_file : public display {};

TEST_F(display_wisdom_file, written_only_when_its_entries_change) {
  const std::string file = display::dir + "/fft_wisdom.txt";
  auto tmp_files = [&] {
    int32_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(display::dir))
      n += e.path().extension() == ".tmp" ? 1 : 0;
    return n;
  };

  // The same entries, in another order: left alone.
  std::string text = read_text(fixture_wisdom);
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_GT(lines.size(), 4u);
  std::swap(lines[1], lines[2]);
  std::string swapped;
  for (const std::string& l : lines) swapped += l + "\n";
  std::ofstream(file, std::ios::binary) << swapped;
  disp_wisdom_read();
  disp_wisdom_write();
  EXPECT_EQ(read_text(file), swapped);

  // Missing: written whole.
  std::filesystem::remove(file);
  disp_wisdom_read();
  disp_wisdom_write();
  EXPECT_TRUE(dsp_fft_same_wisdom(read_text(file).c_str(), text.c_str()));
  EXPECT_EQ(tmp_files(), 0);

  // A file that fills the read buffer: neither used nor overwritten.
  const std::string long_text(70000, ' ');
  std::ofstream(file, std::ios::binary) << long_text;
  disp_wisdom_read();
  disp_wisdom_write();
  EXPECT_EQ(read_text(file), long_text);
  EXPECT_EQ(tmp_files(), 0);
  std::filesystem::copy_file(fixture_wisdom, file, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
