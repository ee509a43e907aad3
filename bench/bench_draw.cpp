// Speed of text drawing and of publishing a whole surface, on a headless
// surface. Each result is also given against a plain memset of the same
// surface, timed in the same process just before, so runs on noisy machines
// compare: the "memsets" counter is how many surface memsets one operation
// costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "runtime/draw.h"
#include "runtime/win.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::unique_ptr<win_surface> open_surface(int32_t w, int32_t h, bool double_buffered) {
  auto s = std::make_unique<win_surface>();
  s->width = w;
  s->height = h;
  s->double_buffered = double_buffered ? 1 : 0;
  win_open_headless(s.get());
  return s;
}

// The best of a few plain memsets over the surface's drawing buffer, in ns.
double memset_ns(win_surface* s) {
  const size_t bytes = static_cast<size_t>(s->width.load()) * s->height.load() * sizeof(uint32_t);
  double best = 1e30;
  for (int i = 0; i < 30; i++) {
    const auto t0 = clock_type::now();
    std::memset(s->draw, i, bytes);
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double, std::nano>(clock_type::now() - t0).count());
  }
  return best;
}

// Labels as the spectrum display and the map overlay draw them: one line of
// text in its box, moving over the surface.
void bm_text(benchmark::State& state) {
  auto s = open_surface(1024, 200, false);
  win_font font{};
  win_font_create(s.get(), &font, "DejaVu Sans", static_cast<int32_t>(state.range(0)), 400, 0, 0);
  const double probe = memset_ns(s.get());
  static const char label[] = "118.275 MHz  Tower 12 km";
  const int64_t chars = static_cast<int64_t>(sizeof label - 1);
  int32_t i = 0;
  const auto t0 = clock_type::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(win_text(s.get(), &font, label, 300, 0xCCCCCC, 0x505050, i % 180, (i * 37) % 700));
    i++;
  }
  const double per_text = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
                          static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * chars);
  state.counters["memsets"] = per_text / probe;
  win_font_free(s.get(), &font);
  win_close(s.get());
}
BENCHMARK(bm_text)->Arg(15)->Arg(40);

// win_flush over the whole surface: with every pixel changed (compare, copy
// and publish) or with none (the compare alone). Only the flush is timed.
void bm_flush(benchmark::State& state) {
  const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  const bool changed = state.range(2) != 0;
  auto s = open_surface(w, h, true);
  const double probe = memset_ns(s.get());
  const size_t n = static_cast<size_t>(w) * h;
  double total = 0;
  uint32_t colour = 1;
  for (auto _ : state) {
    if (changed) {
      win_lock(s.get());
      std::fill(s->draw, s->draw + n, colour++);
      win_unlock(s.get());
    }
    const auto t0 = clock_type::now();
    benchmark::DoNotOptimize(win_flush(s.get(), 0, 0, w, h));
    const double ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count();
    total += ns;
    state.SetIterationTime(ns * 1e-9);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.counters["memsets"] = total / static_cast<double>(state.iterations()) / probe;
  win_close(s.get());
}
BENCHMARK(bm_flush)->Args({1024, 200, 1})->Args({1024, 200, 0})->Args({2048, 2048, 1})->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
