// Speed of the formatting engine on typical console lines, of the decipher
// fast path that every text operation goes through, and of number parsing.
#include <benchmark/benchmark.h>

#include "runtime/stored_text.h"
#include "runtime/text.h"
#include "runtime/txt.h"

static void bm_format_status_line(benchmark::State& state) {
  char buf[256];
  int32_t f = 145250000;
  for (auto _ : state) {
    int32_t n = txt_format(buf, TX("%,.3i kHz %-5.1i dB %i station%1p %20o%s"), f / 1000, -153, 2, TX("name"));
    benchmark::DoNotOptimize(n);
    f += 12500;
  }
}
BENCHMARK(bm_format_status_line);

static void bm_format_plain_text(benchmark::State& state) {
  char buf[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(txt_format(buf, TX("a line of text without any conversion in it\n")));
  }
}
BENCHMARK(bm_format_plain_text);

static void bm_decipher_fast_path(benchmark::State& state) {
  txt_stored t = TX("already deciphered after the first call");
  for (auto _ : state) benchmark::DoNotOptimize(txt_decipher(t));
}
BENCHMARK(bm_decipher_fast_path);

static void bm_parse_fixed(benchmark::State& state) {
  int32_t v = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(text_parse_fixed("  145.2375", nullptr, 3, &v));
  }
}
BENCHMARK(bm_parse_fixed);

BENCHMARK_MAIN();
