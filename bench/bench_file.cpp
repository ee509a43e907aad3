// The receiver's whole chunk procedure over a whole recording: the committed
// golden recording (360 chunks, 0.96 s of 8-bit I/Q at 2,400,000/s) through
// rx_process_chunk as recv_a runs it without a device (front end, channel
// filter, squelch, demodulation, audio path to a network sink that counts),
// with filters A1 and B4. Each round first runs the bare front-end probe
// (front_probe.h) over the same file, then the chain, both timed in the
// thread's processor time; "ratio" is the chain's input samples per
// CPU-second over the probe's (1 or more: the chain keeps the probe's pace),
// "realtime" the chain's over 2,400,000. The figures are reported, never
// checked.
//
// `bench_file --once TABLE INDEX` runs the file twice through the chain and
// nothing else (no timing): the second pass is bench_file_measured_pass,
// which scripts/callgrind-chain counts instructions in; `bench_file --probe`
// does the same with the probe.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/front_probe.h"
#include "tests/rx_test.h"

namespace {

constexpr size_t header_bytes = 16;        // the recording's header
constexpr int32_t chunk_bytes = 6400;
constexpr int32_t chunk_samples = 3200;

const std::vector<uint8_t>& recording() {
  static const std::vector<uint8_t> bytes = [] {
    const std::string path = std::string(RX_BENCH_SRC_DIR) + "/tests/golden/golden.IQ";
    const std::string s = rx_test_slurp(path);
    if (s.size() < header_bytes + chunk_bytes) {
      std::fprintf(stderr, "bench_file: cannot read the recording %s\n", path.c_str());
      std::exit(1);
    }
    return std::vector<uint8_t>(s.begin() + header_bytes, s.end());
  }();
  return bytes;
}

int32_t chunk_count() { return static_cast<int32_t>(recording().size() / chunk_bytes); }

int64_t audio_samples = 0;
void count_audio(const int16_t*, int32_t n) { audio_samples += n; }

// recv_a as the golden replay runs it, FM with the squelch on.
void chain_setup(int32_t table, int32_t index) {
  rx_test_reset();
  rx.offset_side.store(1);
  rx.demod_mode.store(2);
  rx.squelch_on.store(true);
  rx_select_table(table);
  rx_select_filter(index);
  rx.device_hz.store(100600000);
  rx.net_tcp_port.store(1);
  rx_listeners.net_audio.store(count_audio);
}

void chain_pass() {
  const uint8_t* p = recording().data();
  for (int32_t c = 0; c < chunk_count(); c++) rx_process_chunk(p + static_cast<size_t>(c) * chunk_bytes);
}

void probe_pass(front_probe_state* st) {
  const uint8_t* p = recording().data();
  for (int32_t c = 0; c < chunk_count(); c++) {
    front_probe_run(st, p + static_cast<size_t>(c) * chunk_bytes);
    benchmark::DoNotOptimize(st->out);
  }
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// table, index
void BM_file_chain(benchmark::State& state) {
  chain_setup(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)));
  static front_probe_state probe;
  chain_pass();  // warm: plans, tables and caches outside the timing
  double cpu_chain = 0, cpu_probe = 0;
  int64_t files = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    probe_pass(&probe);
    const double t1 = thread_cpu_seconds();
    chain_pass();
    const double t2 = thread_cpu_seconds();
    cpu_probe += t1 - t0;
    cpu_chain += t2 - t1;
    files++;
    benchmark::ClobberMemory();
  }
  const double samples = static_cast<double>(files) * chunk_count() * chunk_samples;
  state.counters["samples_per_cpu_s"] = samples / cpu_chain;
  state.counters["probe_samples_per_cpu_s"] = samples / cpu_probe;
  state.counters["ratio"] = cpu_probe / cpu_chain;
  state.counters["realtime"] = samples / cpu_chain / 2400000.0;
  rx_listeners.net_audio.store(nullptr);
}
BENCHMARK(BM_file_chain)->Args({0, 1})->Args({1, 4})->Unit(benchmark::kMillisecond);

}  // namespace

// Kept out of line under its own name, so that a profiler can count this
// pass alone.
__attribute__((noinline)) void bench_file_measured_pass() { chain_pass(); }
__attribute__((noinline)) void bench_file_measured_probe(front_probe_state* st) { probe_pass(st); }

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--once") == 0) {
    const int32_t table = std::atoi(argv[2]), index = std::atoi(argv[3]);
    if (table < 0 || table > 1 || index < 0 || index >= dsp_filter_count) {
      std::fprintf(stderr, "bench_file: --once needs a table (0 or 1) and an index (0..%d)\n",
                   dsp_filter_count - 1);
      return 2;
    }
    chain_setup(table, index);
    chain_pass();
    bench_file_measured_pass();
    std::printf("samples %lld\naudio %lld\n", static_cast<long long>(chunk_count()) * chunk_samples,
                static_cast<long long>(audio_samples));
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--probe") == 0) {
    static front_probe_state probe;
    probe_pass(&probe);
    bench_file_measured_probe(&probe);
    std::printf("samples %lld\n", static_cast<long long>(chunk_count()) * chunk_samples);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
