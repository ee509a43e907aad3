// The two FM discriminators: what each gives and what each costs.
//
// BM_fm_sinad runs recv_a's whole chain (rx_process_chunk: front end,
// channel filter, FM, audio path with the noise filter off) over one second
// of 8-bit samples holding a station with a 1 kHz tone at 2,500 Hz deviation
// in complex white noise at a carrier-to-noise ratio given in 12.5 kHz
// (the chain tests' synthesiser), and reports the audio's SINAD in
// 300..3,000 Hz ("sinad_db") beside what an ideal discriminator gives
// ("ideal_db"). Arguments: form (0 standard, 1 precise), filter index in
// table A, CNR in dB (99: no noise, the chain's own distortion alone).
//
// BM_fm_discriminator times dsp_fm_demod over channel blocks in each form;
// the standard form is the probe the precise one is read against
// ("ns_per_sample"; the ratio of the two rows is what stays stable on a
// busy machine).
//
//   build/release/bin/bench_fm
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "dsp/demod.h"
#include "tests/chain_scene.h"
#include "tests/sinad_measure.h"

namespace {

std::vector<int16_t> heard;

void capture(const int16_t* samples, int32_t n) { heard.insert(heard.end(), samples, samples + n); }

void BM_fm_sinad(benchmark::State& state) {
  const bool precise = state.range(0) != 0;
  const int32_t filter = static_cast<int32_t>(state.range(1));
  const double cnr_db = static_cast<double>(state.range(2));
  double db = 0;
  for (auto _ : state) {
    chain_scene_setup(capture);
    rx_select_filter(filter);
    rx_set_fm_precise(precise);
    heard.clear();
    chain_scene s;
    s.cnr_db = cnr_db;
    std::vector<uint8_t> bytes(6400);
    for (int32_t k = 0; k < 750; k++) {  // one second
      s.chunk(bytes.data(), true);
      rx_process_chunk(bytes.data());
    }
    // From 0.2 s on: the chain's filters have settled.
    db = sinad_measure_db(heard, 9600, 1000.0);
  }
  rx_listeners.net_audio.store(nullptr);
  rx.net_tcp_port.store(0);
  state.counters["sinad_db"] = db;
  state.counters["ideal_db"] = cnr_db >= 99 ? 0.0 : fm_ideal_sinad_db(cnr_db);
}
BENCHMARK(BM_fm_sinad)
    ->ArgNames({"precise", "filter", "cnr"})
    ->ArgsProduct({{0, 1}, {1, 3}, {10, 20, 30, 40, 99}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_fm_discriminator(benchmark::State& state) {
  const dsp_fm_form form = state.range(0) ? dsp_fm_precise : dsp_fm_standard;
  // Normalised channel samples with random phase steps, as many blocks as
  // fit the first-level cache twice over.
  constexpr int32_t n = 64, blocks = 32;
  std::vector<int32_t> iq(2 * n * blocks);
  std::mt19937 rng(5);
  for (int32_t& v : iq) v = static_cast<int32_t>(rng() % (1u << 24)) - (1 << 23);
  std::vector<int16_t> out(n);
  dsp_demod_state st;
  int32_t b = 0;
  for (auto _ : state) {
    dsp_fm_demod(&st, iq.data() + 2 * n * b, n, 7600, out.data(), form);
    benchmark::DoNotOptimize(out.data());
    b = (b + 1) % blocks;
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["ns_per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations() * n), benchmark::Counter::kIsRate |
                                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_fm_discriminator)->ArgName("precise")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
