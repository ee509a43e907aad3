// Speed of the first map viewer's reload of its position log: a log of
// 100,000 reports of 100,000 distinct stations (every identity and speed
// form), read into the record store, numbered and swapped in. The viewer
// wants that well under a second.
//
// Machines differ, so each run also times a probe in the same process: the
// same file read line by line with the C library, its five numbers of each
// line converted, and 100,000 keys sorted, the least a reload must do.
// "per_probe" is the probe's time over the reload's (1.0: the reload costs
// no more than the probe), "of_goal" one second over the reload's time.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mapview/map_positions.h"
#include "mapview/map_spine.h"
#include "mapview/map_view.h"
#include "mapview/map_viewer_a.h"
#include "runtime/con.h"

namespace {

constexpr int32_t stations = 100000;
constexpr double goal_seconds = 1.0;

// The log as the position-log writer makes it with --distinct.
std::string make_log() {
  std::string log;
  char line[128];
  for (int32_t i = 0; i < stations; i++) {
    const double lat = 51.5 + (i % 1000) * 0.001, lon = -0.12 + (i / 1000) * 0.001;
    char id[32];
    if (i % 3 == 0)
      std::snprintf(id, sizeof id, "%d", 1000 + i);
    else if (i % 3 == 1)
      std::snprintf(id, sizeof id, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    else
      std::snprintf(id, sizeof id, "%u", 1000000000u + static_cast<uint32_t>(i) * 7u);
    if (i % 2 == 0)
      std::snprintf(line, sizeof line, "2024-05-17 08:15:%02d %s %.5f %.5f %d %d\n", i % 60, id, lat, lon, i % 200,
                    i % 360);
    else
      std::snprintf(line, sizeof line, "2024-05-17 08:15:%02d %s %.5f %.5f %.1f %d\n", i % 60, id, lat, lon,
                    (i % 4000) / 10.0, i % 360);
    log += line;
  }
  return log;
}

struct probe_row {
  long date[6];
  double lat, lon;
};

// Seconds for the probe over the file.
double probe_seconds(const std::string& path) {
  static std::vector<probe_row> rows(stations);
  static std::vector<uint64_t> keys(stations);
  const auto start = std::chrono::steady_clock::now();
  FILE* f = std::fopen(path.c_str(), "r");
  char line[1100];
  size_t n = 0;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr && n < rows.size()) {
    char* p = line;
    probe_row& r = rows[n];
    for (long& v : r.date) v = std::strtol(p + (p != line), &p, 10);
    r.lat = std::strtod(std::strchr(p + 1, ' '), &p);
    r.lon = std::strtod(p, &p);
    keys[n] = (static_cast<uint64_t>(r.date[5]) << 32) | n;
    n++;
  }
  if (f != nullptr) std::fclose(f);
  std::sort(keys.begin(), keys.begin() + static_cast<long>(n));
  benchmark::DoNotOptimize(keys.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bm_reload_distinct_stations(benchmark::State& state) {
  con_std_out = fs_discard;  // the reload's report line each time
  const std::string dir = (std::filesystem::temp_directory_path() / ("bench_poslog_" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(dir);
  const std::string kept = dir + "/kept.log", log = dir + "/positions.log";
  std::ofstream(kept) << make_log();
  map_view.viewer = &map_viewer_a;
  map_view_start_values();
  map_positions_init();
  map_build_log_path(dir.c_str(), map_view.log_path);
  double reload_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A log of 100,000 reports is deleted once read: each round reads a fresh copy.
    std::filesystem::copy_file(kept, log, std::filesystem::copy_options::overwrite_existing);
    map_view.force_reload.store(1);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(map_reload_positions());
    reload_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (map_view.store.load()->identities.load() != stations) state.SkipWithError("not every station was read");
  const int64_t n = state.iterations();
  double probe_s = 0;
  for (int64_t i = 0; i < n; i++) probe_s += probe_seconds(kept);
  state.SetItemsProcessed(n * stations);
  state.counters["per_probe"] = reload_s > 0 ? probe_s / reload_s : 0;
  state.counters["of_goal"] = reload_s > 0 ? goal_seconds * static_cast<double>(n) / reload_s : 0;
  state.counters["reload_ms"] = n > 0 ? reload_s * 1000.0 / static_cast<double>(n) : 0;
  std::filesystem::remove_all(dir);
}

BENCHMARK(bm_reload_distinct_stations)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
