// Throughput of the signal chain of recv_a, stage by stage and as a whole.
// Every figure is in input samples per second: "items_per_second" counts the
// stage's own input (complex samples at its rate), "chain_rate" the complex
// samples at 2,400,000/s that the work of one call stands for (3,200 per
// chunk), so the stages and the whole path compare directly.
//
// Input: 48 chunks of a synthetic scene (an FM channel at the listening
// frequency, a carrier elsewhere in the band, noise), repeated.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "devices/soapy/hw_convert.h"
#include "dsp/filters.h"
#include "dsp/front.h"
#include "dsp/front16.h"
#include "bench/front_probe.h"
#include "programs/recv_b_program.h"
#include "programs/recv_c_program.h"
#include "receiver/rx_chain.h"
#include "receiver/rx_state.h"
#include "tests/rx_test.h"

#if __has_include("dsp/demod.h")
#include "dsp/demod.h"
#define BENCH_HAS_DEMOD 1
#else
#define BENCH_HAS_DEMOD 0
#endif

namespace {

constexpr int scene_chunks = 48;

const std::vector<uint8_t>& scene() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(static_cast<size_t>(scene_chunks) * dsp_chunk_bytes);
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 6.0);
    const double fs = 2400000.0, pi = std::numbers::pi;
    double fm_phase = 0.0, tone_phase = 0.0;
    for (size_t k = 0; k < b.size() / 2; k++) {
      // FM at -600 kHz (the listening frequency), 1 kHz tone, 2.5 kHz deviation
      tone_phase += 2 * pi * 1000.0 / fs;
      fm_phase += 2 * pi * (-600000.0 + 2500.0 * std::sin(tone_phase)) / fs;
      const double carrier = 2 * pi * 310000.0 * static_cast<double>(k) / fs;
      const double i = 128 + 40 * std::cos(fm_phase) + 20 * std::cos(carrier) + noise(rng);
      const double q = 128 + 40 * std::sin(fm_phase) + 20 * std::sin(carrier) + noise(rng);
      b[2 * k] = static_cast<uint8_t>(std::clamp(std::lround(i), 0L, 255L));
      b[2 * k + 1] = static_cast<uint8_t>(std::clamp(std::lround(q), 0L, 255L));
    }
    return b;
  }();
  return bytes;
}

const uint8_t* chunk_at(int64_t k) { return scene().data() + (k % scene_chunks) * dsp_chunk_bytes; }

void set_rates(benchmark::State& state, int64_t stage_items_per_call) {
  state.SetItemsProcessed(state.iterations() * stage_items_per_call);
  state.counters["chain_rate"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * dsp_chunk_samples, benchmark::Counter::kIsRate);
}

std::unique_ptr<dsp_front_state> front_state() {
  auto st = std::make_unique<dsp_front_state>();
  st->offset_side = 1;
  st->afc_on = true;
  return st;
}

// 48 kHz channel samples of the scene, for the channel filter alone.
std::vector<int32_t> channel_input() {
  auto st = front_state();
  std::vector<int32_t> out;
  for (int k = 0; k < scene_chunks; k++) {
    dsp_front_run(st.get(), chunk_at(k));
    out.insert(out.end(), st->b, st->b + 2 * dsp_chunk_out);
  }
  return out;
}

void BM_front_end(benchmark::State& state) {
  auto st = front_state();
  st->shift_hz = static_cast<int32_t>(state.range(0));
  int64_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dsp_front_run(st.get(), chunk_at(k++)));
    benchmark::ClobberMemory();
  }
  set_rates(state, dsp_chunk_samples);
}
// 0: no shift; 700: fine shift at 48 kHz; 5000: coarse shift at full rate
BENCHMARK(BM_front_end)->Arg(0)->Arg(700)->Arg(5000);

void BM_convert(benchmark::State& state) {
  auto st = front_state();
  int64_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dsp_convert_run(st.get(), chunk_at(k++), dsp_chunk_samples, st->a));
    benchmark::ClobberMemory();
  }
  set_rates(state, dsp_chunk_samples);
}
BENCHMARK(BM_convert);

void BM_mix_and_cic2(benchmark::State& state) {
  auto st = front_state();
  dsp_convert_run(st.get(), chunk_at(0), dsp_chunk_samples, st->a);
  for (auto _ : state) {
    dsp_quarter_mix(st->a, dsp_chunk_samples, 1);
    benchmark::DoNotOptimize(dsp_cic2_run(st.get(), st->a, dsp_chunk_samples, st->b));
    benchmark::ClobberMemory();
  }
  set_rates(state, dsp_chunk_samples);
}
BENCHMARK(BM_mix_and_cic2);

void BM_cic5_and_fir(benchmark::State& state) {
  auto st = front_state();
  std::vector<int32_t> in(2 * 640), mid(2 * 128);
  std::mt19937 rng(2);
  for (auto& v : in) v = static_cast<int32_t>(rng() % 1000000) - 500000;
  for (auto _ : state) {
    const int32_t n = dsp_cic5_run(st.get(), in.data(), 640, mid.data());
    benchmark::DoNotOptimize(dsp_fir_decim_run(st.get(), mid.data(), n, st->b));
    benchmark::ClobberMemory();
  }
  set_rates(state, 640);
}
BENCHMARK(BM_cic5_and_fir);

void BM_shift_coarse(benchmark::State& state) {
  auto st = front_state();
  dsp_convert_run(st.get(), chunk_at(0), dsp_chunk_samples, st->a);
  for (auto _ : state) {
    dsp_shift_run(st.get(), st->a, dsp_chunk_samples, 2400000, 5000);
    benchmark::ClobberMemory();
  }
  set_rates(state, dsp_chunk_samples);
}
BENCHMARK(BM_shift_coarse);

// table, index
void BM_channel_filter(benchmark::State& state) {
  dsp_filters_design();
  const dsp_filter* f = &dsp_filter_tables[state.range(0)][state.range(1)];
  const std::vector<int32_t> in = channel_input();
  auto st = std::make_unique<dsp_chan_state>();
  std::vector<int32_t> out(2 * dsp_chunk_out);
  int64_t k = 0;
  for (auto _ : state) {
    const int32_t* block = in.data() + (k++ % scene_chunks) * 2 * dsp_chunk_out;
    benchmark::DoNotOptimize(dsp_channel_filter_run(st.get(), f, block, out.data(), dsp_chunk_out));
    benchmark::ClobberMemory();
  }
  set_rates(state, dsp_chunk_out);
}
BENCHMARK(BM_channel_filter)->Args({0, 1})->Args({1, 4})->Args({0, 4});

void BM_front_and_filter(benchmark::State& state) {
  dsp_filters_design();
  const dsp_filter* f = &dsp_filter_tables[state.range(0)][state.range(1)];
  auto st = front_state();
  auto chan = std::make_unique<dsp_chan_state>();
  int64_t k = 0;
  for (auto _ : state) {
    dsp_front_run(st.get(), chunk_at(k++));
    benchmark::DoNotOptimize(dsp_channel_filter_run(chan.get(), f, st->b, st->a, dsp_chunk_out));
    benchmark::ClobberMemory();
  }
  set_rates(state, dsp_chunk_samples);
}
BENCHMARK(BM_front_and_filter)->Args({0, 1})->Args({1, 4});

#if BENCH_HAS_DEMOD
// The program's chunk path after intake: front end, channel filter, squelch
// (both detectors, a transform every 8 chunks) and FM demodulation, on the
// program's own work areas as the processing thread runs them.
void BM_whole_path(benchmark::State& state) {
  rx_test_reset();
  rx.filter_table = static_cast<int32_t>(state.range(0));
  rx_select_filter(static_cast<int32_t>(state.range(1)));
  rx.offset_side = 1;
  rx.afc_on = true;
  rx.demod_mode = 2;
  rx.squelch_on = state.range(2) != 0;
  rx.rate60_chunk = false;
  dsp_front_reset(&rx_front);
  rx_demod = dsp_demod_state{};
  dsp_squelch_init(&rx_squelch);   // transform planning stays out of the timing
  int16_t audio[dsp_chunk_out60 + 16];
  int64_t k = 0, produced = 0;
  for (auto _ : state) {
    rx_front.offset_side = 1;
    rx_front.afc_on = true;
    dsp_front_wideband(&rx_front, chunk_at(k++));
    const int32_t n = dsp_front_decimate(&rx_front);
    dsp_channel_filter_run(&rx_chan, rx.filter_current.load(), rx_front.b, rx_front.a, n);
    produced += rx_demodulate(audio);
    benchmark::ClobberMemory();
  }
  set_rates(state, dsp_chunk_samples);
  state.counters["audio_per_chunk"] = static_cast<double>(produced) / static_cast<double>(k);
}
// table, index, squelch on
BENCHMARK(BM_whole_path)->Args({0, 1, 1})->Args({1, 4, 1})->Args({0, 1, 0})->Args({1, 4, 0});

// ---- the 16-bit paths at 3,000,000 and 2,500,000 samples/s ----

// The same kind of scene as 16-bit I/Q at either rate: FM at a quarter of the
// rate below the centre (the listening frequency for offset side +1), a
// carrier, noise. Chunks of 1 ms.
struct scene16_store {
  int32_t rate;
  std::vector<int16_t> values;
  explicit scene16_store(int32_t r) : rate(r), values(static_cast<size_t>(scene_chunks) * (r / 500)) {
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 400.0);
    const double fs = r, pi = std::numbers::pi;
    double fm_phase = 0.0, tone_phase = 0.0;
    for (size_t k = 0; k < values.size() / 2; k++) {
      tone_phase += 2 * pi * 1000.0 / fs;
      fm_phase += 2 * pi * (-fs / 4 + 2500.0 * std::sin(tone_phase)) / fs;
      const double carrier = 2 * pi * 310000.0 * static_cast<double>(k) / fs;
      const double i = 2600 * std::cos(fm_phase) + 1300 * std::cos(carrier) + noise(rng);
      const double q = 2600 * std::sin(fm_phase) + 1300 * std::sin(carrier) + noise(rng);
      values[2 * k] = static_cast<int16_t>(std::lround(i));
      values[2 * k + 1] = static_cast<int16_t>(std::lround(q));
    }
  }
  int32_t chunk_values() const { return rate / 500; }
  const int16_t* chunk(int64_t k) const { return values.data() + (k % scene_chunks) * chunk_values(); }
};

const scene16_store& scene16(int32_t rate) {
  static const scene16_store at_3m(3000000), at_2m5(2500000);
  return rate == 2500000 ? at_2m5 : at_3m;
}

// The 16-bit chunk path after intake, as recv_b runs it: recv_b's program
// record and the chunk procedure (front end, channel filter, spectrum
// estimate off, quarter-rate mix, normaliser, FM, audio path to a network
// sink that counts). Each run switches the program over and back, so that
// recv_a's path can run beside it in the same process.
int64_t audio16_samples = 0;
void count_audio16(const int16_t*, int32_t n) { audio16_samples += n; }

struct path16 {
  int32_t rate;
  const rx_program* prog;
  path16(const dsp_filter* f, int32_t sample_rate, const rx_program* program = &recv_b_program)
      : rate(sample_rate), prog(program) {
    dsp16_long_filter();  // designed once, outside the timing
    dsp_front16_reset(&rx_front16);
    rx.sample_rate = rate;
    rx.offset_side = 1;
    rx.device_hz = 101250000;
    rx.filter_current = f;
    rx.net_tcp_port = 1;
    rx_listeners.net_audio = count_audio16;
  }
  int64_t run(const int16_t* chunk) {
    const int64_t before = audio16_samples;
    rx_prog = prog;
    rx.sample_rate = rate;
    rx.rate60_chunk = false;
    rx_process_chunk(chunk, scene16(rate).chunk_values() * static_cast<int32_t>(sizeof(int16_t)));
    rx_prog = &recv_a_program;
    return audio16_samples - before;
  }
};

// rate, shift_hz
void BM_front16(benchmark::State& state) {
  const scene16_store& sc = scene16(static_cast<int32_t>(state.range(0)));
  dsp16_long_filter();
  auto st = std::make_unique<dsp_front16_state>();
  st->sample_rate = sc.rate;
  st->shift_hz = static_cast<int32_t>(state.range(1));
  int64_t k = 0;
  for (auto _ : state) {
    dsp_front16_wideband(st.get(), sc.chunk(k++), sc.chunk_values());
    benchmark::DoNotOptimize(dsp_front16_decimate(st.get()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * sc.chunk_values() / 2);
}
BENCHMARK(BM_front16)->Args({3000000, 0})->Args({3000000, 700})->Args({3000000, 5000})->Args({2500000, 0});

// rate, table, index
void BM_whole_path16(benchmark::State& state) {
  rx_test_reset();
  const scene16_store& sc = scene16(static_cast<int32_t>(state.range(0)));
  path16 p(&dsp_filter_tables[state.range(1)][state.range(2)], sc.rate);
  int64_t k = 0, produced = 0;
  for (auto _ : state) {
    produced += p.run(sc.chunk(k++));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * sc.chunk_values() / 2);
  state.counters["audio_per_chunk"] = static_cast<double>(produced) / static_cast<double>(k);
}
BENCHMARK(BM_whole_path16)->Args({3000000, 0, 1})->Args({3000000, 1, 4})->Args({2500000, 0, 1});

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Filter `index` of table `table` for the paths that follow.
void select_filter(int32_t table, int32_t index) {
  rx.filter_table = table;
  rx_select_filter(index);
}

// recv_a's whole path with its squelch, on the program's own work areas.
void path8_setup() {
  dsp_filters_design();
  rx_test_reset();
  select_filter(0, 1);
  rx.offset_side = 1;
  rx.afc_on = true;
  rx.demod_mode = 2;
  rx.squelch_on = true;
  rx.rate60_chunk = false;
  dsp_front_reset(&rx_front);
  rx_demod = dsp_demod_state{};
  dsp_squelch_init(&rx_squelch);
}

int32_t path8_run(const uint8_t* chunk) {
  int16_t audio[dsp_chunk_out60 + 16];
  rx_front.offset_side = 1;
  rx_front.afc_on = true;
  dsp_front_wideband(&rx_front, chunk);
  const int32_t n = dsp_front_decimate(&rx_front);
  dsp_channel_filter_run(&rx_chan, rx.filter_current.load(), rx_front.b, rx_front.a, n);
  return rx_demodulate(audio);
}

// The whole paths side by side in one process: each round runs 48 chunks of
// recv_a's path (with its squelch), 48 of the 16-bit path at 3,000,000/s and
// 48 at 2,500,000/s (the 24/25 resampler), timed in processor time. "ratio"
// and "ratio_2m5" are the 16-bit paths' input samples per CPU-second over
// recv_a's (the goal is at least 0.8 for both); the figures are reported,
// never checked.
void BM_ratio_16_to_8(benchmark::State& state) {
  path8_setup();
  // Both 16-bit paths run on the program's one front end, each 48 chunks
  // at a time; the work per chunk is what a steady run at that rate does.
  path16 p(&dsp_filter_tables[0][1], 3000000), p25(&dsp_filter_tables[0][1], 2500000);
  const scene16_store &sc = scene16(3000000), &sc25 = scene16(2500000);
  double cpu8 = 0, cpu16 = 0, cpu25 = 0;
  int64_t chunks = 0;
  for (auto _ : state) {
    double t0 = thread_cpu_seconds();
    for (int c = 0; c < scene_chunks; c++) benchmark::DoNotOptimize(path8_run(chunk_at(c)));
    double t1 = thread_cpu_seconds();
    for (int c = 0; c < scene_chunks; c++) benchmark::DoNotOptimize(p.run(sc.chunk(c)));
    double t2 = thread_cpu_seconds();
    for (int c = 0; c < scene_chunks; c++) benchmark::DoNotOptimize(p25.run(sc25.chunk(c)));
    double t3 = thread_cpu_seconds();
    cpu8 += t1 - t0;
    cpu16 += t2 - t1;
    cpu25 += t3 - t2;
    chunks += scene_chunks;
    benchmark::ClobberMemory();
  }
  const double rate8 = static_cast<double>(chunks) * dsp_chunk_samples / cpu8;
  const double rate16 = static_cast<double>(chunks) * 3000 / cpu16;
  const double rate25 = static_cast<double>(chunks) * 2500 / cpu25;
  state.counters["samples_per_cpu_s_8bit"] = rate8;
  state.counters["samples_per_cpu_s_16bit"] = rate16;
  state.counters["samples_per_cpu_s_2m5"] = rate25;
  state.counters["ratio"] = rate16 / rate8;
  state.counters["ratio_2m5"] = rate25 / rate8;
  state.counters["realtime_16bit"] = rate16 / 3000000.0;
  state.counters["realtime_2m5"] = rate25 / 2500000.0;
}
BENCHMARK(BM_ratio_16_to_8)->Unit(benchmark::kMillisecond);

// Every receive chain against the bare front-end probe (front_probe.h), in
// one process and in processor time: each round runs 48 chunks of the probe,
// then 48 of recv_a's whole path with filter A1 and again with B4 (squelch
// on), then recv_b's 16-bit path at 3,000,000/s and recv_c's at 2,500,000/s
// (filter A1), each over the same seconds of signal. "*_per_cpu_s" are input
// samples per CPU-second, "*_ratio" a chain's over the probe's (1 or more:
// the chain keeps the probe's pace; the goal for recv_a with A1), and
// "*_realtime" a chain's over its own sample rate (the goal for the 16-bit
// chains is 100 or more). The figures are reported, never checked.
void BM_chains_vs_probe(benchmark::State& state) {
  path8_setup();
  path16 pb(&dsp_filter_tables[0][1], 3000000), pc(&dsp_filter_tables[0][1], 2500000, &recv_c_program);
  const scene16_store &sb = scene16(3000000), &sc = scene16(2500000);
  static front_probe_state probe;
  double cpu[5] = {};   // probe, A1, B4, recv_b, recv_c
  int64_t chunks = 0;
  for (auto _ : state) {
    double t[6];
    t[0] = thread_cpu_seconds();
    for (int c = 0; c < scene_chunks; c++) {
      benchmark::DoNotOptimize(front_probe_run(&probe, chunk_at(c)));
      benchmark::DoNotOptimize(probe.out);
    }
    t[1] = thread_cpu_seconds();
    select_filter(0, 1);
    for (int c = 0; c < scene_chunks; c++) benchmark::DoNotOptimize(path8_run(chunk_at(c)));
    t[2] = thread_cpu_seconds();
    select_filter(1, 4);
    for (int c = 0; c < scene_chunks; c++) benchmark::DoNotOptimize(path8_run(chunk_at(c)));
    t[3] = thread_cpu_seconds();
    select_filter(0, 1);
    for (int c = 0; c < scene_chunks; c++) benchmark::DoNotOptimize(pb.run(sb.chunk(c)));
    t[4] = thread_cpu_seconds();
    for (int c = 0; c < scene_chunks; c++) benchmark::DoNotOptimize(pc.run(sc.chunk(c)));
    t[5] = thread_cpu_seconds();
    for (int k = 0; k < 5; k++) cpu[k] += t[k + 1] - t[k];
    chunks += scene_chunks;
    benchmark::ClobberMemory();
  }
  struct row {
    const char* name;
    double samples_per_chunk, rate;
  };
  const row rows[5] = {{"probe", dsp_chunk_samples, 2400000},
                       {"recv_a_A1", dsp_chunk_samples, 2400000},
                       {"recv_a_B4", dsp_chunk_samples, 2400000},
                       {"recv_b", 3000, 3000000},
                       {"recv_c", 2500, 2500000}};
  const double probe_rate = static_cast<double>(chunks) * rows[0].samples_per_chunk / cpu[0];
  for (int k = 0; k < 5; k++) {
    const double r = static_cast<double>(chunks) * rows[k].samples_per_chunk / cpu[k];
    const std::string name = rows[k].name;
    state.counters[name + "_per_cpu_s"] = r;
    if (k == 0) continue;
    state.counters[name + "_ratio"] = r / probe_rate;
    state.counters[name + "_realtime"] = r / rows[k].rate;
  }
}
BENCHMARK(BM_chains_vs_probe)->Unit(benchmark::kMillisecond);

// What the hardware device libraries add to a receiver: converting a
// device's own samples to the receiver's format, against the receiver's
// whole path for the same samples, in one process and in processor time.
// recv_a over a 16-bit device (16 to 8 bits, 3,200 samples a chunk) and
// recv_b over an 8-bit device (8 to 16 bits, 3,000 samples a chunk), and
// recv_c over an 8-bit device (8 to interleaved 16 bits; its path is
// recv_b's 16-bit one). "share_8bit", "share_16bit" and
// "share_16bit_interleaved" are the conversion's time over the path's
// (the goal is below 0.05); the figures are reported, never checked.
void BM_conversion_share(benchmark::State& state) {
  // The scenes in the other width: 8-bit samples widened to 16 bits (the
  // 8-bit value's top byte), 16-bit samples narrowed to their top byte.
  static const std::vector<int16_t> wide = [] {
    std::vector<int16_t> v(scene().size());
    for (size_t k = 0; k < v.size(); k++) v[k] = static_cast<int16_t>((scene()[k] - 128) * 256);
    return v;
  }();
  static const std::vector<uint8_t> narrow = [] {
    const scene16_store& sc = scene16(3000000);
    std::vector<uint8_t> v(sc.values.size());
    for (size_t k = 0; k < v.size(); k++) v[k] = static_cast<uint8_t>((sc.values[k] >> 8) + 128);
    return v;
  }();
  path8_setup();
  path16 p(&dsp_filter_tables[0][1], 3000000);
  const scene16_store& sc = scene16(3000000);
  std::vector<uint8_t> u8(dsp_chunk_bytes);
  std::vector<int16_t> i16(3000), q16(3000), iq16(6000);
  double cpu_path8 = 0, cpu_conv8 = 0, cpu_path16 = 0, cpu_conv16 = 0, cpu_conv16i = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    for (int c = 0; c < scene_chunks; c++) {
      hw_to_u8({hw_format::cs16, 32768}, wide.data() + c * dsp_chunk_bytes, u8.data(), dsp_chunk_samples);
      benchmark::DoNotOptimize(u8.data());
    }
    const double t1 = thread_cpu_seconds();
    for (int c = 0; c < scene_chunks; c++) benchmark::DoNotOptimize(path8_run(chunk_at(c)));
    const double t2 = thread_cpu_seconds();
    for (int c = 0; c < scene_chunks; c++) {
      hw_to_s16({hw_format::cu8, 128}, narrow.data() + c * 6000, i16.data(), q16.data(), 3000);
      benchmark::DoNotOptimize(i16.data());
      benchmark::DoNotOptimize(q16.data());
    }
    const double t3 = thread_cpu_seconds();
    for (int c = 0; c < scene_chunks; c++) benchmark::DoNotOptimize(p.run(sc.chunk(c)));
    const double t4 = thread_cpu_seconds();
    for (int c = 0; c < scene_chunks; c++) {
      hw_to_s16_interleaved({hw_format::cu8, 128}, narrow.data() + c * 6000, iq16.data(), 3000);
      benchmark::DoNotOptimize(iq16.data());
    }
    const double t5 = thread_cpu_seconds();
    cpu_conv16i += t5 - t4;
    cpu_conv8 += t1 - t0;
    cpu_path8 += t2 - t1;
    cpu_conv16 += t3 - t2;
    cpu_path16 += t4 - t3;
    benchmark::ClobberMemory();
  }
  state.counters["share_8bit"] = cpu_conv8 / cpu_path8;
  state.counters["share_16bit"] = cpu_conv16 / cpu_path16;
  state.counters["share_16bit_interleaved"] = cpu_conv16i / cpu_path16;
}
BENCHMARK(BM_conversion_share)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
