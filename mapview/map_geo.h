// Tile geometry and projection of the map viewers: geographic positions,
// the spherical Mercator world in pixels at each zoom, tiles of 256 x 256
// pixels, and the window. Pure procedures over a small view record, so both
// viewers use them on a snapshot of their own state.
//
// Coordinate systems:
//   geographic    latitude, longitude in 1e-5 degree (int32); north, east positive
//   world pixels  x, y at zoom z, 0 <= x, y < W = 256 x 2^z; x grows east from
//                 longitude -180, y south from the northern edge of the square
//   tile          zoom z (0..18), column = floor(x / 256), row = floor(y / 256)
//   window        pixels from the client area's top-left corner: world point
//                 (x, y) shows at (x - centre x + width / 2, y - centre y + height / 2)
// Divisions by 2 (width / 2, (a + b) / 2) truncate toward zero.
//
// The view centre is kept within [-W, 2W) on both axes: far enough out to
// pan the world to any window edge, near enough that 18 zoom-ins (each
// doubling it) stay within 32 bits. Everything that moves the centre
// clamps it; all intermediate arithmetic is 64-bit.
#pragma once
#include <atomic>
#include <cstdint>

constexpr int32_t map_zoom_min = 0;
constexpr int32_t map_zoom_max = 18;
constexpr int32_t map_tile_shift = 8;               // 256 world pixels per tile edge
constexpr int32_t map_tile_list_max = 1024;         // slots of the tile list
constexpr int32_t map_fit_margin = 5;               // pixels the fitted records stay inside the window edges
constexpr int32_t map_lat_pole = 8999999;           // at or beyond: the first or last pixel row
constexpr int32_t map_lon_half_turn = 18000000;     // 180 degrees in 1e-5 degree

// The view as the geometry needs it.
struct map_viewport {
  int32_t zoom;      // 0..18
  int32_t centre_x;  // world pixels at zoom of the window centre, within [-W, 2W)
  int32_t centre_y;  // world pixels, within [-W, 2W)
  int32_t width;     // window client width, pixels
  int32_t height;    // window client height, pixels
};

// States of a tile slot, each moved on by one owner (the tile pipeline).
enum map_tile_state : int32_t {
  map_tile_empty = 0,        // nothing to do
  map_tile_wait = 1,         // another download fetches the same tile: look in memory again
  map_tile_new = 2,          // just listed: look in memory
  map_tile_want_pack = 3,    // look in the pack files
  map_tile_want_file = 4,    // look for a single tile file
  map_tile_want_fetch = 5,   // download wanted
  map_tile_fetching = 6,     // a download thread has it
  map_tile_drawn = 7,        // drawn on the surface, not yet shown
  map_tile_shown = 8,        // shown
};

// One entry of the tile list: eight 32-bit words. The state is read by the
// tile workers without a lock; the other words are written only while the
// list is built, before any slot turns new.
struct map_tile_slot {
  std::atomic<int32_t> state;  // map_tile_state
  int32_t generation;          // tile-list generation that wrote the slot
  int32_t zoom;
  int32_t column;
  int32_t row;
  int32_t window_x;            // window position of the tile's top-left pixel (may be negative)
  int32_t window_y;
  int32_t grid;                // draw the tile's border and label
};
static_assert(sizeof(map_tile_slot) == 32);

// Bounding box of the records to fit the view to, 1e-5 degree.
struct map_geo_bounds {
  int32_t lat_min, lat_max;
  int32_t lon_min, lon_max;
};

// World size W = 256 x 2^zoom, pixels.
int64_t map_world_size(int32_t zoom);

// Longitude (clamped to +-180 degrees) to world x at zoom.
int32_t map_lon_to_x(int32_t lon, int32_t zoom);
// Latitude to world y at zoom; at or beyond +-89.99999 degrees the first or last row.
int32_t map_lat_to_y(int32_t lat, int32_t zoom);
// World x (clamped to [-W, 2W]) at zoom to longitude.
int32_t map_x_to_lon(int32_t x, int32_t zoom);
// World y at zoom to latitude.
int32_t map_y_to_lat(int32_t y, int32_t zoom);

// Window position of a world point in the view.
int32_t map_window_x(const map_viewport* v, int32_t world_x);
int32_t map_window_y(const map_viewport* v, int32_t world_y);

// View changes; each keeps the zoom in 0..18 and the centre within [-W, 2W).
void map_clamp_centre(map_viewport* v);
void map_pan(map_viewport* v, int32_t dx, int32_t dy);
void map_centre_on(map_viewport* v, int32_t lat, int32_t lon);
void map_zoom_in(map_viewport* v);
void map_zoom_out(map_viewport* v);
void map_zoom_in_at(map_viewport* v, int32_t window_x, int32_t window_y);

// Slots the tile list of a window this size uses (at most map_tile_list_max).
int32_t map_tile_list_size(int32_t width, int32_t height);
// Builds the tile list of the view into slots[0..count): every slot empty,
// then one new slot per visible tile, bottom-right tile first, so that
// workers walking from the last slot serve the top row first. Returns the
// number of tiles listed (never more than count). The caller holds the
// tile-list lock and has cleared the surface.
int32_t map_list_tiles(const map_viewport* v, int32_t grid, int32_t generation, map_tile_slot* slots, int32_t count);

// Bounds: reset before the records are added; empty while none was added.
void map_bounds_reset(map_geo_bounds* b);
void map_bounds_add(map_geo_bounds* b, int32_t lat, int32_t lon);
bool map_bounds_empty(const map_geo_bounds* b);
// Follow mode: the largest zoom (18 down to 1, else 0) at which the box lies
// at least 5 pixels inside the window, centred on the box. Zoom and centre
// are written once, at the end; nothing changes for an empty box (false).
bool map_fit_view(map_viewport* v, const map_geo_bounds* b);
