// Speed of the tile image decoder, in 256 x 256 palette tiles per second
// ("items_per_second"; the viewers want at least 2,000 per core), and of a
// full-window redraw of the map viewer.
//
// Machines differ, so each run also times a probe in the same process: a
// plain zlib inflate of the same pixel data into a flat buffer, the least
// any decoder must do. "per_probe" is the decoder's rate over the probe's
// (1.0: decoding costs no more than inflating), "of_goal" the rate over
// 2,000 tiles per second.
//
// Redraw: a new tile list over a window of the given size, every tile from
// the memory cache, the overlay and the repaint of the whole window, on a
// headless surface ("items_per_second": redraws per second). Its probe is
// a plain memset of the window's pixels, timed in the same process:
// "memsets" is how many of those one redraw costs.
//
// Tiles: map-like content (areas of one colour, edges, a few hundred
// colours at depth 8), at each depth, with no row filter and with the
// filters an encoder picks per row, in one pixel-data chunk and in 8 KB ones.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mapview/map_commands.h"
#include "mapview/map_overlay.h"
#include "mapview/map_positions.h"
#include "mapview/map_spine.h"
#include "mapview/map_tiles.h"
#include "mapview/map_view.h"
#include "mapview/map_viewer_a.h"
#include "mapview/tile_decode.h"
#include "runtime/win.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr double goal_tiles_per_second = 2000.0;

void put32(bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

void put_chunk(bytes& out, const char* type, const bytes& data) {
  put32(out, static_cast<uint32_t>(data.size()));
  bytes typed(type, type + 4);
  typed.insert(typed.end(), data.begin(), data.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put32(out, static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size()))));
}

int paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

struct tile {
  bytes file;
  bytes inflated;  // the pixel data, for the probe
  bytes packed;    // the zlib stream of the pixel data
};

// Blocks of colour with roads across them, rows filtered by type "filter"
// or, with -1, by the "up" filter where the row above matches best, as
// encoders tend to choose.
tile make_tile(int depth, int filter, size_t chunk_bytes) {
  const int entries = depth == 8 ? 200 : 1 << depth;
  const size_t row_bytes = 256 * static_cast<size_t>(depth) / 8;
  std::vector<bytes> raw(256, bytes(row_bytes, 0));
  for (int y = 0; y < 256; y++) {
    for (int x = 0; x < 256; x++) {
      int v = (x / 40 * 5 + y / 56 * 3) % entries;
      if ((x + 2 * y) % 97 < 3 || (3 * x - y + 512) % 131 < 2) v = entries - 1;
      raw[y][x * depth / 8] |= static_cast<uint8_t>(v << (8 - depth - x * depth % 8));
    }
  }
  tile t;
  for (int y = 0; y < 256; y++) {
    const int f = filter >= 0 ? filter : (y > 0 && y % 3 != 0 ? 2 : 0);
    t.inflated.push_back(static_cast<uint8_t>(f));
    for (size_t i = 0; i < row_bytes; i++) {
      const int a = i > 0 ? raw[y][i - 1] : 0, b = y > 0 ? raw[y - 1][i] : 0;
      const int c = i > 0 && y > 0 ? raw[y - 1][i - 1] : 0;
      const int pred = f == 1 ? a : f == 2 ? b : f == 3 ? (a + b) / 2 : f == 4 ? paeth(a, b, c) : 0;
      t.inflated.push_back(static_cast<uint8_t>(raw[y][i] - pred));
    }
  }
  uLongf n = compressBound(static_cast<uLong>(t.inflated.size()));
  t.packed.resize(n);
  compress2(t.packed.data(), &n, t.inflated.data(), static_cast<uLong>(t.inflated.size()), 9);
  t.packed.resize(n);

  t.file = {137, 80, 78, 71, 13, 10, 26, 10};
  bytes header;
  put32(header, 256);
  put32(header, 256);
  header.insert(header.end(), {static_cast<uint8_t>(depth), 3, 0, 0, 0});
  put_chunk(t.file, "IHDR", header);
  bytes palette;
  for (int i = 0; i < entries; i++) {
    palette.insert(palette.end(), {static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 5)});
  }
  put_chunk(t.file, "PLTE", palette);
  for (size_t at = 0; at < t.packed.size(); at += chunk_bytes) {
    const size_t end = at + chunk_bytes < t.packed.size() ? at + chunk_bytes : t.packed.size();
    put_chunk(t.file, "IDAT", bytes(t.packed.begin() + static_cast<long>(at), t.packed.begin() + static_cast<long>(end)));
  }
  put_chunk(t.file, "IEND", {});
  return t;
}

// Seconds for n plain inflates of the tile's pixel data.
double probe_seconds(const tile& t, int64_t n) {
  static bytes out(65792 + 1);
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < n; i++) {
    uLongf len = static_cast<uLongf>(out.size());
    uncompress(out.data(), &len, t.packed.data(), static_cast<uLong>(t.packed.size()));
    benchmark::DoNotOptimize(out.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bm_decode_tile(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const int filter = static_cast<int>(state.range(1));
  const tile t = make_tile(depth, filter, static_cast<size_t>(state.range(2)));
  static uint32_t picture[map_tile_pixels];
  if (map_decode_tile_file(t.file.data(), static_cast<uint32_t>(t.file.size()), picture) != map_decode_ok) {
    state.SkipWithError("the tile does not decode");
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(map_decode_tile_file(t.file.data(), static_cast<uint32_t>(t.file.size()), picture));
    benchmark::ClobberMemory();
  }
  const double decode_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int64_t n = state.iterations();
  state.SetItemsProcessed(n);
  const double probe_s = probe_seconds(t, n);
  state.counters["per_probe"] = decode_s > 0 ? probe_s / decode_s : 0;
  state.counters["of_goal"] = decode_s > 0 ? static_cast<double>(n) / decode_s / goal_tiles_per_second : 0;
  state.counters["file_bytes"] = static_cast<double>(t.file.size());
}

// depth, row filter (-1: mixed), pixel-data chunk size
BENCHMARK(bm_decode_tile)
    ->ArgNames({"depth", "filter", "chunk"})
    ->Args({8, 0, 1 << 20})
    ->Args({8, -1, 1 << 20})
    ->Args({8, 4, 8192})
    ->Args({4, 0, 1 << 20})
    ->Args({4, -1, 8192})
    ->Args({2, -1, 8192})
    ->Args({1, 0, 1 << 20})
    ->Args({1, -1, 8192});

// The best of a few memsets of the window's pixels, in seconds.
double memset_seconds(win_surface* s) {
  const size_t n = static_cast<size_t>(s->width.load()) * s->height.load() * sizeof(uint32_t);
  double best = 1e30;
  for (int i = 0; i < 30; i++) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memset(s->draw, i, n);
    benchmark::ClobberMemory();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void bm_full_window_redraw(benchmark::State& state) {
  win_surface* s = &map_view.surface;
  const int32_t w = static_cast<int32_t>(state.range(0)), h = static_cast<int32_t>(state.range(1));
  if (s->thread_state.load() != win_headless) {
    s->width.store(w);
    s->height.store(h);
    if (win_open_headless(s) != 0) {
      state.SkipWithError("no headless surface");
      return;
    }
  } else if (win_resize(s, w, h) != 0) {
    state.SkipWithError("the surface cannot be resized");
    return;
  }
  map_view.viewer = &map_viewer_a;
  map_view_start_values();
  map_default_sources();
  map_positions_init();
  if (map_view.label_font.handle == nullptr) {
    win_font_create(s, &map_view.label_font, "DejaVu Sans", 15, 400, 0, 0);
    map_build_glyph_cache(&map_view.label_font);
    win_font_create(s, &map_view.tile_font, "DejaVu Sans", 15, 400, 0, 0);
  }
  map_view.zoom.store(12);
  map_view.centre_x.store(2100 * 256 + 77);
  map_view.centre_y.store(1400 * 256 + 133);
  map_view.sources.memory = map_tile_cache_get;
  // Every tile of the view in the cache, each a different picture.
  static uint32_t picture[map_tile_pixels];
  map_tile_cache_clear();
  map_build_tile_list();
  for (int32_t i = 0; i < map_view.tile_count.load(); i++) {
    const map_tile_slot& t = map_view.tiles[i];
    if (t.state.load() == map_tile_empty) continue;
    for (int32_t p = 0; p < map_tile_pixels; p++) picture[p] = static_cast<uint32_t>(p * 2654435761u + i) & 0xFFFFFF;
    map_tile_cache_put(t.zoom, t.column, t.row, picture);
  }
  int32_t drawn_generation = 0;
  const double probe_s = memset_seconds(s);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    map_build_tile_list();
    map_memory_tile_pass(picture);
    if (map_redraw_pass(&drawn_generation) != 1) {
      state.SkipWithError("the tiles were not all in memory");
      return;
    }
  }
  const double redraw_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int64_t n = state.iterations();
  state.SetItemsProcessed(n);
  state.counters["memsets"] = probe_s > 0 ? redraw_s / static_cast<double>(n) / probe_s : 0;
}

// window width, height (every tile of the window fits the memory cache)
BENCHMARK(bm_full_window_redraw)->ArgNames({"width", "height"})->Args({640, 480})->Args({1024, 768})->Args({1280, 1024});

}  // namespace

BENCHMARK_MAIN();
