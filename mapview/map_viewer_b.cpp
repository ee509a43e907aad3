// What the station map puts into the spine: the stations that the receivers
// write to their station file, on a window of fixed size.
#include "mapview/map_viewer_b.h"

#include "mapview/map_commands.h"
#include "mapview/map_overlay.h"
#include "mapview/map_station_settings.h"
#include "mapview/map_stations.h"
#include "runtime/thr.h"

namespace {

constexpr uint32_t event_close = 2;     // console control events (con.h)
constexpr uint32_t event_shutdown = 6;

}  // namespace

void map_station_start_values() {
  map_view_start_values();
  map_view.follow.store(1);
  map_view.max_index.store(1);
  map_view.overlay_mode.store(map_overlay_labels);
  map_view.reading.store(1);
  map_view.distance_miles.store(1);
  map_view.bearing_shown.store(0);
  map_view.bearing_first.store(0);
}

// The system ends the process once the handler returns from a close or a
// shutdown, so the handler keeps it until the main loop has saved the
// settings and returned (which ends the process first).
int32_t map_console_handler(uint32_t event) {
  if (event == event_close || event == event_shutdown) {
    map_view.quit.store(1);
    thr_sleep_ms(map_close_grace_ms);
  }
  return 1;
}

const map_viewer map_viewer_b = {
    TX("mapview_b"),
    TX("the stations the receivers hear"),
    map_station_start_values,
    map_read_station_settings,
    map_stations_init,
    map_write_station_settings,
    map_reload_stations,
    map_stations_fit_bounds,
    map_draw_station_overlay,
    map_draw_station_help,
    map_station_status_text,
    map_keys_b,
    0,
    0,
    1,
    map_console_handler,
    map_station_tile_cache,
    0,
};
