// Cost of the digital detector and of the channel spectrum estimate, per
// chunk and as a share of the chain's own time, measured in the same run.
//
// The program's chunk path runs as the processing thread runs it (front end,
// channel filter A3, squelch off, the channel spectrum estimate, FM
// demodulation with the detector), with network output on so the detector
// runs. Both listeners are installed through timing wrappers: every chunk
// the time inside each listener is taken apart from the whole chunk's, so
// "added_percent" = (detector + estimate) / (chunk - detector - estimate)
// x 100 compares figures of the very same chunks. "detector_ns" and
// "estimate_ns" are their costs per chunk (64 channel samples).
//
// Inputs, 2,400,000 samples/s from the simulated device's synthesiser at
// the listening frequency: a four-level station (the detector locks, turns
// every block into symbols and searches the pattern), and an FM station
// (it stays unlocked).
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dsp/filters.h"
#include "dsp/front.h"
#include "receiver/rx_detect.h"
#include "receiver/rx_state.h"
#include "simulators/scene.h"
#include "tests/rx_test.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int scene_chunks = 600;  // 0.8 s, repeated
constexpr int32_t listen_hz = 100000000;
constexpr int32_t centre_hz = 100600000;

std::vector<uint8_t> synthesise(const std::string& text) {
  sim::scene band;
  band.realtime = false;
  sim::parse_text("bench", text, "bench", band, [](const std::vector<std::string>&, std::string&) {
    return sim::verdict::unknown;
  });
  sim::synth s;
  s.configure(band, centre_hz, 2400000, 1.0, 127.5);
  std::vector<uint8_t> out(static_cast<size_t>(scene_chunks) * dsp_chunk_bytes);
  s.fill_u8(band, out.data(), out.size() / 2);
  return out;
}

const std::vector<uint8_t>& scene(int64_t which) {
  static const std::vector<uint8_t> digital =
      synthesise("noise -60\nstation psk4 " + std::to_string(listen_hz) + " -20 baud=4800 sync=24");
  static const std::vector<uint8_t> fm =
      synthesise("noise -60\nstation fm " + std::to_string(listen_hz) + " -20 audio=speech");
  return which == 0 ? digital : fm;
}

int64_t detector_ticks = 0, estimate_ticks = 0;

int32_t timed_detector(const int32_t* iq, int32_t n, bool run) {
  const auto t0 = clock_type::now();
  const int32_t level = rx_detect_chunk(iq, n, run);
  detector_ticks += (clock_type::now() - t0).count();
  return level;
}

void timed_estimate(const int32_t* iq, int32_t n) {
  const auto t0 = clock_type::now();
  rx_spectrum_chunk(iq, n);
  estimate_ticks += (clock_type::now() - t0).count();
}

// The chain as the program runs it for these inputs: filter A3, squelch
// off, FM, tracking on with a valid handshake, network output on (so the
// detector runs), and both listeners installed.
void set_up_chain(uint32_t fft_flags) {
  rx_test_reset();
  dsp_fft_flags = fft_flags;
  rx.filter_table = 0;
  rx_select_filter(3);
  rx.offset_side = 1;
  rx.afc_on = true;
  rx.offset_factor = 1;
  rx.demod_mode = 2;
  rx.squelch_on = false;
  rx.rate60_chunk = false;
  rx.net_tcp_port = 4000;
  rx.device_hz = centre_hz;
  dsp_front_reset(&rx_front);
  rx_demod = dsp_demod_state{};
  dsp_squelch_init(&rx_squelch);
  rx_detect_install();
}

// One chunk through the front end, the channel filter, the spectrum
// estimate (when installed) and the demodulation; returns the audio samples.
int32_t run_chunk(const uint8_t* chunk, int16_t* audio) {
  rx_front.offset_side = 1;
  rx_front.afc_on = true;
  dsp_front_wideband(&rx_front, chunk);
  const int32_t n = dsp_front_decimate(&rx_front);
  dsp_channel_filter_run(&rx_chan, rx.filter_current.load(), rx_front.b, rx_front.a, n);
  if (auto estimate = rx_listeners.spectrum_estimate.load()) estimate(rx_front.a, n);
  return rx_demodulate(audio);
}

// 0: four-level station; 1: FM station
void BM_detector_share(benchmark::State& state) {
  const std::vector<uint8_t>& input = scene(state.range(0));
  // Planning stays out of the timing anyway.
  set_up_chain(dsp_fft_quick_flags);
  rx_listeners.digital_detector = timed_detector;
  rx_listeners.spectrum_estimate = timed_estimate;
  detector_ticks = estimate_ticks = 0;

  int16_t audio[dsp_chunk_out60 + 16];
  int64_t k = 0, chunk_ticks = 0, produced = 0, locked = 0;
  for (auto _ : state) {
    const auto t0 = clock_type::now();
    produced += run_chunk(input.data() + (k++ % scene_chunks) * dsp_chunk_bytes, audio);
    chunk_ticks += (clock_type::now() - t0).count();
    locked += rx.digital_shown.load() ? 1 : 0;
    benchmark::ClobberMemory();
  }
  const double per = 1.0 / static_cast<double>(k);
  const double ns_per_tick = 1e9 * clock_type::period::num / clock_type::period::den;
  const double det = static_cast<double>(detector_ticks) * ns_per_tick * per;
  const double est = static_cast<double>(estimate_ticks) * ns_per_tick * per;
  const double chunk = static_cast<double>(chunk_ticks) * ns_per_tick * per;
  state.counters["detector_ns"] = det;
  state.counters["estimate_ns"] = est;
  state.counters["chain_ns"] = chunk - det - est;
  state.counters["added_percent"] = 100.0 * (det + est) / (chunk - det - est);
  state.counters["locked_share"] = static_cast<double>(locked) * per;
  state.counters["audio_per_chunk"] = static_cast<double>(produced) * per;
  rx_test_reset();
}
BENCHMARK(BM_detector_share)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// The same comparison in the thread's processor time: rounds of the whole
// scene alternate between the chain with both listeners and the chain
// without them. Processor time is not inflated by waiting, but other work on
// the machine still slows a round through the shared caches and cores, and
// that slowing comes and goes. So each pair of neighbouring rounds gives
// one ratio, and "added_percent" is the median of the pairs' (with -
// without) / without x 100: a burst of load spoils a pair or two, not the
// figure. "added_mean_percent" is the same over the sums. While a four-level
// signal is locked the chain sends symbols instead of demodulating audio, so
// with the listeners it can be the cheaper of the two.
void BM_detector_added_cpu(benchmark::State& state) {
  const std::vector<uint8_t>& input = scene(state.range(0));
  // The program's own planning: a 512-point plan takes a moment.
  set_up_chain(dsp_fft_plan_flags);
  const auto detector = rx_listeners.digital_detector.load();
  const auto estimate = rx_listeners.spectrum_estimate.load();

  int16_t audio[dsp_chunk_out60 + 16];
  int64_t with_ns = 0, without_ns = 0, round = 0, last_with = 0;
  std::vector<double> pairs;
  for (auto _ : state) {
    const bool on = (round++ & 1) == 0;
    rx_listeners.digital_detector = on ? detector : nullptr;
    rx_listeners.spectrum_estimate = on ? estimate : nullptr;
    const int64_t t0 = thread_cpu_ns();
    for (int32_t c = 0; c < scene_chunks; c++) {
      run_chunk(input.data() + c * dsp_chunk_bytes, audio);
      benchmark::ClobberMemory();
    }
    const int64_t t = thread_cpu_ns() - t0;
    (on ? with_ns : without_ns) += t;
    if (on)
      last_with = t;
    else if (t > 0)
      pairs.push_back(100.0 * static_cast<double>(last_with - t) / static_cast<double>(t));
  }
  if (without_ns > 0 && !pairs.empty()) {
    const double without = static_cast<double>(without_ns) / static_cast<double>(round / 2);
    const double with = static_cast<double>(with_ns) / static_cast<double>((round + 1) / 2);
    std::nth_element(pairs.begin(), pairs.begin() + static_cast<ptrdiff_t>(pairs.size() / 2), pairs.end());
    state.counters["added_percent"] = pairs[pairs.size() / 2];
    state.counters["added_mean_percent"] = 100.0 * (with - without) / without;
    state.counters["chain_ns_per_chunk"] = without / scene_chunks;
  }
  rx_test_reset();
}
BENCHMARK(BM_detector_added_cpu)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
