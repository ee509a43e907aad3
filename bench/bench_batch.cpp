// Cost of the batch signal search's analysis of one file (one second of
// 8-bit I/Q at 2,400,000/s: conversion, 15 windowed 65,536-point spectra,
// noise floor, marks, values and picking), against a probe timed in the
// same process just before: 15 plain 65,536-point transforms of the same
// library, size and planning on a buffer of their own, each filled from the
// file's bytes as floats. "probes" is how many probes one analysis costs (1
// would be no more than filling and transforming its segments), so runs
// on noisy machines compare; "files_per_second" is what one processor keeps
// up with. Both are timed in the thread's processor time, so that a busy
// machine's preemption does not weigh on one side more than the other.
//
// The transforms are planned from the shipped wisdom (the program's patient
// planning, without its seconds of measuring); without it the library's
// estimated planning is used for both, and "from_wisdom" says 0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/batch.h"
#include "dsp/fft.h"
#include "dsp/filters.h"

namespace {

constexpr int32_t segments = 15;  // transforms of one analysis

// The thread's processor time, ns.
double thread_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return 1e9 * static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec);
}

// A noisy file with a few carriers inside the searched bins.
const std::vector<uint8_t>& file() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> out(dsp_batch_file_bytes);
    std::mt19937 rng(9);
    std::normal_distribution<double> noise(0.0, 5.0);
    const double bins[] = {15000.5, 20000, 31234, 47000};
    for (uint32_t k = 0; k < dsp_batch_file_bytes / 2; k++) {
      double i = 0, q = 0;
      for (double b : bins) {
        const double ph = 2 * M_PI * (b - 32768) / 65536.0 * k;
        i += 8 * std::cos(ph);
        q += 8 * std::sin(ph);
      }
      out[2 * k] = static_cast<uint8_t>(std::clamp(std::lround(127.5 + i + noise(rng)), 0L, 255L));
      out[2 * k + 1] = static_cast<uint8_t>(std::clamp(std::lround(127.5 + q + noise(rng)), 0L, 255L));
    }
    return out;
  }();
  return bytes;
}

bool use_shipped_wisdom() {
  std::ifstream in(std::string(RX_BENCH_SRC_DIR) + "/tests/fixtures/fft_wisdom.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  if (ss.str().empty() || dsp_fft.import_wisdom(ss.str().c_str()) != 1) {
    dsp_fft_flags = dsp_fft_quick_flags;
    return false;
  }
  return true;
}

void BM_batch_analysis(benchmark::State& state) {
  dsp_fft_require();
  static const bool wisdom = use_shipped_wisdom();
  static dsp_batch_state st;
  dsp_batch_init(&st);
  dsp_filters_design();
  const int32_t width = dsp_batch_width(12500);

  // The probe: the same transform on a buffer of its own.
  float* probe = static_cast<float*>(dsp_fft.alloc(2 * sizeof(float) * dsp_batch_points));
  const dsp_fft_plan plan = dsp_fft_plan_forward(dsp_batch_points, probe, probe);
  const std::vector<uint8_t>& f = file();
  int32_t segment = 0;
  auto fill_probe = [&] {
    const uint8_t* in = f.data() + 2 * (segment++ % segments) * (dsp_batch_points / 2);
    for (int32_t k = 0; k < 2 * dsp_batch_points; k++) probe[k] = static_cast<float>(in[k]) - 127.5f;
  };

  double analysis_ns = 0, probe_ns = 0;
  int32_t peaks = 0;
  for (auto _ : state) {
    const double p0 = thread_ns();
    for (int32_t s = 0; s < segments; s++) {
      fill_probe();  // in place: the input is gone after a transform
      dsp_fft.execute(plan);
    }
    const double t0 = thread_ns();
    peaks = dsp_batch_analyse(&st, f.data(), width);
    const double t1 = thread_ns();
    benchmark::DoNotOptimize(probe[2]);
    probe_ns += t0 - p0;
    analysis_ns += t1 - t0;
    state.SetIterationTime((t1 - t0) * 1e-9);
  }
  state.counters["probes"] = analysis_ns / probe_ns;
  state.counters["probe_ms"] = probe_ns * 1e-6 / static_cast<double>(state.iterations());
  state.counters["files_per_second"] =
      1e9 * static_cast<double>(state.iterations()) / analysis_ns;
  state.counters["peaks"] = peaks;
  state.counters["from_wisdom"] = wisdom ? 1 : 0;
}
BENCHMARK(BM_batch_analysis)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
