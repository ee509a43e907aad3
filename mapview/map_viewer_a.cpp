// What the first map viewer puts into the spine: a map of moving stations
// read from a position log.
#include "mapview/map_viewer_a.h"

#include "mapview/map_commands.h"
#include "mapview/map_overlay.h"
#include "mapview/map_positions.h"
#include "mapview/map_settings.h"
#include "mapview/map_tiles.h"

const map_viewer map_viewer_a = {
    TX("mapview_a"),
    TX("a map of moving stations"),
    map_view_start_values,
    map_read_settings,
    map_positions_init,
    map_write_settings,
    map_reload_positions,
    map_positions_fit_bounds,
    map_draw_overlay,
    map_draw_help,
    map_status_text,
    map_keys_a,
    1,
    1,
    0,
    nullptr,
    map_tile_cache_entries,
    1,
};
