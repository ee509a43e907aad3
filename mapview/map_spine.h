// The spine of the map viewers: start-up, the main loop, the eight worker
// threads and their common protocol, the tile list's life, and shutdown.
// A viewer program passes its choices (map_view.h, map_viewer) to map_main.
//
// Start-up: runtime options (the viewer's strict-texts choice), its console
// control handler and the crash handler; the viewer's start values; the
// banner; its settings; its record store; the memory cache's size, the tile
// stores and server (map_tiles.h); the map window (label font, its glyph
// cache and the resize corner where the viewer has them); then the workers,
// in this order:
//   status, memory tiles, pack tiles, file tiles, download x 3, redraw.
// Main loop (main thread), with a changed flag that starts set:
//   quit set: leave; input changed the view: changed; changed: cancel the
//   slots that wait for a download; changed and every slot at rest: build
//   a new tile list, clear changed; else sleep 10 ms and reload the records
//   (a rebuilt store sets changed).
// Worker protocol: count in under the tile-list lock, loop until quit
// (sleeping 10 ms after a pass with nothing to do), count out, thr_exit.
// Shutdown: the settings are written, each worker still running is named
// every 500 ms until all have ended, the window is closed.
//
// The tile slots move through their states by owner (map_geo.h): memory
// thread 2 (and 1) -> 3 or 7, pack thread 3 -> 4 or 7, file thread 4 -> 5
// or 7, download threads 5 -> 6 -> 7 (or 5 -> 1 when another download
// thread fetches the same tile; the memory thread then takes the slot to 7
// from the cache, or back to 3 once that download has failed), redraw
// thread 7 -> 8 after drawing the overlay over the tiles and repainting.
// What each tile worker finds is asked of map_view.sources; the in-flight
// table of map_tiles.h tells whether a tile is being downloaded.
#pragma once
#include <cstdint>

#include "mapview/map_view.h"

// The program's main routine: returns the exit code (0 after an orderly end).
int32_t map_main(const map_viewer* viewer);

// Start-up steps.
void map_open_window();      // fatal when the window cannot be opened
void map_start_threads();
// Sources that find nothing and a last resort that paints the tile white.
void map_default_sources();

// Tile list (main thread).
void map_build_tile_list();
void map_cancel_pending_tiles();
int32_t map_tiles_settled();  // 1 = every slot empty or shown

// The worker protocol.
void map_worker_enter();
[[noreturn]] void map_worker_leave();

// One pass of each worker: 1 when it found something to do. picture: a
// tile picture of the worker's own (65,536 words).
int32_t map_memory_tile_pass(uint32_t* picture);
int32_t map_pack_tile_pass(uint32_t* picture);
int32_t map_file_tile_pass(uint32_t* picture);
int32_t map_download_pass(uint32_t* picture, void* area);
// drawn_generation: the tile list the overlay was last drawn over (the
// redraw thread's own); a list without tiles is drawn over once too.
int32_t map_redraw_pass(int32_t* drawn_generation);
int32_t map_status_pass();

// The worker routines.
uint32_t map_status_thread(void*);
uint32_t map_memory_tile_thread(void*);
uint32_t map_pack_tile_thread(void*);
uint32_t map_file_tile_thread(void*);
uint32_t map_download_thread(void*);
uint32_t map_redraw_thread(void*);
