// Speed of loading the station list: a list file of 100,000 stations around
// the receiver, read, parsed, kept within the radius and sorted far to near,
// as the station-list thread does once at start-up.
//
// Machines differ, so each run also times a probe in the same process: the
// same file read line by line with the C library, its four numbers of each
// line converted and 100,000 distances sorted, the least a load must do.
// "per_probe" is the probe's time over the load's (1.0: the load costs no
// more than the probe).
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

#include "receiver/rx_stations.h"
#include "tests/rx_test.h"

namespace {

constexpr int32_t stations = 100000;

std::string make_list() {
  std::string text;
  char line[200];
  for (int32_t i = 0; i < stations; i++) {
    std::snprintf(line, sizeof line, "%d.%05d,%d.%05d,\"Station %d\",\"Transmitter on a hill\",%.4f,%.4f,x,\"S%d\",\"FM\"\n",
                  88 + i % 400, (i * 125) % 100000, 430 + i % 10, 0, i, 52.0 + (i % 1000) * 0.001,
                  13.0 + (i / 1000) * 0.001, i % 100);
    text += line;
  }
  return text;
}

double probe_seconds(const std::string& path) {
  static std::vector<double> keys(stations);
  const auto start = std::chrono::steady_clock::now();
  FILE* f = std::fopen(path.c_str(), "r");
  char line[1100];
  size_t n = 0;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr && n < keys.size()) {
    char* p = line;
    const double a = std::strtod(p, &p);
    const double b = std::strtod(p + 1, &p);
    const char* q = std::strchr(std::strchr(std::strchr(std::strchr(p, '"') + 1, '"') + 1, '"') + 1, '"');
    const double lat = std::strtod(q + 2, &p);
    const double lon = std::strtod(p + 1, &p);
    keys[n++] = lat * lat + lon * lon + a * 1e-9 + b * 1e-12;
  }
  if (f != nullptr) std::fclose(f);
  std::sort(keys.begin(), keys.begin() + static_cast<long>(n));
  benchmark::DoNotOptimize(keys.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void bm_load_station_list(benchmark::State& state) {
  con_std_out = fs_discard;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_stations_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);  // the station file goes here
  const std::string list = (dir / "list.csv").string();
  std::ofstream(list) << make_list();
  rx_test_reset();
  rx.unit_km = true;
  rx.station_radius = 50000;
  rx.rx_lat = 525000;
  rx.rx_lon = 134000;
  text_copy(rx.station_file_1, list.c_str());
  double load_s = 0;
  int32_t held = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    held = st_load();
    load_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    st_release();
    state.ResumeTiming();
  }
  if (held != stations) state.SkipWithError("not every station was kept");
  const int64_t n = state.iterations();
  double probe_s = 0;
  for (int64_t i = 0; i < n; i++) probe_s += probe_seconds(list);
  state.SetItemsProcessed(n * stations);
  state.counters["per_probe"] = load_s > 0 ? probe_s / load_s : 0;
  state.counters["load_ms"] = n > 0 ? load_s * 1000.0 / static_cast<double>(n) : 0;
  std::filesystem::current_path(old_cwd);
  std::filesystem::remove_all(dir);
}

BENCHMARK(bm_load_station_list)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
