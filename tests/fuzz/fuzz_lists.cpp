// Fuzz target: an arbitrary byte string as the lines of a station list and
// of a scan list. Each line (cut at the lengths the loaders read) goes
// through both line parsers, around a receiver position taken from the
// input, so that boxes on the equator, the meridians and near the poles get
// their turn.
//
// Built with -fsanitize=fuzzer under clang (tests/fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "receiver/rx_scan.h"
#include "receiver/rx_stations.h"
#include "tests/rx_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    rx_test_reset();
    con_std_out = fs_discard;
    ready = true;
  }
  int32_t lat = 0, lon = 0;
  if (size >= 4) {
    lat = static_cast<int32_t>((data[0] | (data[1] << 8)) % 1800001) - 900000;
    lon = static_cast<int32_t>((data[2] | (data[3] << 8)) * 55 % 3600001) - 1800000;
  }
  rx.station_radius = 100 + (size > 4 ? data[4] * 1000 : 0);
  st_box box;
  st_search_box(lat, lon, rx.station_radius, false, &box);
  static char line[st_line_room];
  size_t at = 0;
  while (at < size) {
    size_t n = 0;
    while (at + n < size && data[at + n] != '\n' && n < static_cast<size_t>(st_line_max)) n++;
    std::memcpy(line, data + at, n);
    line[n] = 0;
    at += n + 1;
    rx_station_record r{};
    st_parse_line(line, &box, &r);
    std::memcpy(line, data + at - n - 1, n);
    line[n] = 0;
    scan_channel c{};
    bool end = false;
    scan_parse_line(line, true, &c, &end);
  }
  return 0;
}
