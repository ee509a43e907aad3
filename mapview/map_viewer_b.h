// The station map's choices for the spine (map_spine.h).
#pragma once
#include "mapview/map_view.h"

constexpr int32_t map_station_tile_cache = 512;  // pictures in the station map's memory tile cache
constexpr uint32_t map_close_grace_ms = 30000;   // a close event waits this long for the settings to be saved

extern const map_viewer map_viewer_b;

// The station map's start values.
void map_station_start_values();
// Console control events: close and shutdown ask the main loop to end (and
// wait for it to save the settings); the interrupt keys are taken and do
// nothing. Every event counts as handled.
int32_t map_console_handler(uint32_t event);
