// Commands and status line of the map viewer: single keys (typed into the
// console or the map window, which feeds the console's key queue), the
// mouse in the map window, the window's resize corner, and the window title
// kept up to date as the status line.
//
// Each command returns map_act_ bits: map_act_view when the view must be
// rebuilt (the main loop cancels pending tiles and lists the tiles again),
// map_act_status when the status line must be rebuilt.
#pragma once
#include <cstdint>

#include "mapview/map_overlay.h"
#include "mapview/map_view.h"

// Applies every pending key, then every pending mouse event, then the
// corner's font and size changes: 1 = the view changed. Keys that change the
// view leave the mouse events for the next pass. The window's close button
// counts as Esc.
int32_t map_poll_input();
// One key by the viewer's key table (0 for keys it does not know).
int32_t map_apply_key(int32_t key);
// One mouse event (code as win_next_event gives it, at window x, y).
int32_t map_apply_mouse(int32_t code, int32_t x, int32_t y);
// The corner's font-height request and size request, and the grip's expiry.
int32_t map_apply_corner();

// The first viewer's key table (ended by an entry without codes), the
// further rows of its help panel, its help panel and its status line.
extern const map_key_command map_keys_a[];
extern const map_help_row map_help_rows_a[];
extern const int32_t map_help_rows_a_count;
void map_draw_help();
void map_status_text(char* out, int32_t size);

// The station map's key table, help panel and status line.
extern const map_key_command map_keys_b[];
extern const map_help_panel map_station_help;
void map_draw_station_help();
void map_station_status_text(char* out, int32_t size);
