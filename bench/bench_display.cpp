// Cost of the spectrum display thread per frame, for each transform size:
// flat-top window, transform, column powers, rows, peak hold, traces,
// close-up and publishing the frame on a headless surface (the window
// system's own painting is not included). The feed's conversion, done on the
// processing thread, is given apart.
//
// Each cost is also given against a probe timed in the same process just
// before, so runs on noisy machines compare: "probes" is how many probes one
// frame costs, where the probe is a plain power sum over 65,536 complex
// values. "core_share_10fps" is the share of one processor the display takes
// at 10 frames per second (10 x the frame's time / 1 s).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dsp/display.h"
#include "receiver/rx_display.h"
#include "tests/rx_test.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The plain loop the frames are measured against (best of a few runs), ns.
double probe_ns() {
  static std::vector<float> v = [] {
    std::vector<float> x(2 * 65536);
    for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(i % 97) - 48.0f;
    return x;
  }();
  double best = 1e30;
  for (int r = 0; r < 30; r++) {
    const auto t0 = clock_type::now();
    double sum = 0;
    for (size_t i = 0; i < v.size(); i += 2) sum += double{v[i]} * v[i] + double{v[i + 1]} * v[i + 1];
    benchmark::DoNotOptimize(sum);
    best = std::min(best, std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
  }
  return best;
}

// The transforms planned once, from the shipped wisdom, in a directory of
// the benchmark's own (the wisdom file is read from the working directory).
void prepare_once() {
  static bool done = [] {
    const std::string dir =
        (std::filesystem::temp_directory_path() / ("rx_bench_display_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(std::string(RX_BENCH_SRC_DIR) + "/tests/fixtures/fft_wisdom.txt",
                               dir + "/fft_wisdom.txt", std::filesystem::copy_options::overwrite_existing);
    const std::string back = std::filesystem::current_path().string();
    if (chdir(dir.c_str()) != 0) return false;
    rx_test_reset();
    disp_wisdom_read();
    for (int32_t n : {32768, 65536}) {
      rx.fft_size = n;
      disp_prepare();
    }
    const bool ok = chdir(back.c_str()) == 0;
    std::filesystem::remove_all(dir);
    return ok;
  }();
  (void)done;
}

// A chunk of noise and two carriers at the display's input scale.
const std::vector<int32_t>& chunk() {
  static const std::vector<int32_t> c = [] {
    std::vector<int32_t> v(2 * dsp_chunk_samples);
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 80.0);
    for (int32_t k = 0; k < dsp_chunk_samples; k++) {
      const double a = 2 * 3.14159265358979 * 0.13 * k, b = 2 * 3.14159265358979 * -0.31 * k;
      v[2 * k] = static_cast<int32_t>(500 * std::cos(a) + 200 * std::cos(b) + noise(rng));
      v[2 * k + 1] = static_cast<int32_t>(500 * std::sin(a) + 200 * std::sin(b) + noise(rng));
    }
    return v;
  }();
  return c;
}

bool collecting() { return rx.frames_requested.load() != rx.frames_completed.load(); }

void bm_frame(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  prepare_once();
  rx_test_reset();
  rx.fft_size = n;
  rx.file_input = true;
  rx.disp_option_m = true;  // every drawing step the display has
  rx.disp_option_u = true;
  auto s = std::make_unique<win_surface>();
  s->width = 1024;
  s->height = 200;
  s->double_buffered = 1;
  win_open_headless(s.get());
  disp_attach(s.get());
  rx.freq_hz = rx.tuned_hz = 99400000;
  rx_retune(99400000);

  const double probe = probe_ns();
  uint64_t now = 1000;
  double feed_total = 0, frame_total = 0;
  int64_t frames = 0;
  // The reset frame after the retune, then full frames.
  for (int32_t i = 0; i < 2; i++) {
    disp_turn(now += 1000);
    while (collecting()) disp_feed(chunk().data(), dsp_chunk_samples);
  }
  for (auto _ : state) {
    const auto f0 = clock_type::now();
    while (collecting()) disp_feed(chunk().data(), dsp_chunk_samples);
    const auto t0 = clock_type::now();
    const bool drew = disp_turn(now += 1000);
    const double ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
    feed_total += std::chrono::duration<double, std::nano>(t0 - f0).count();
    frame_total += ns;
    frames += drew ? 1 : 0;
    state.SetIterationTime(ns * 1e-9);
  }
  const double per_frame = frame_total / static_cast<double>(std::max<int64_t>(frames, 1));
  state.counters["probes"] = per_frame / probe;
  state.counters["core_share_10fps"] = 10.0 * per_frame * 1e-9;
  state.counters["feed_probes"] = feed_total / static_cast<double>(std::max<int64_t>(frames, 1)) / probe;
  state.counters["frames"] = static_cast<double>(frames);
  disp_attach(nullptr);
  win_close(s.get());
}
BENCHMARK(bm_frame)->Arg(16384)->Arg(32768)->Arg(65536)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
