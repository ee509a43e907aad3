// Tile geometry and projection: the arithmetic between positions, world
// pixels, tiles and the window (see map_geo.h for the coordinate systems).
#include "mapview/map_geo.h"

#include <cmath>
#include <numbers>

namespace {

constexpr int32_t lon_full_turn = 2 * map_lon_half_turn;  // 360 degrees in 1e-5 degree
constexpr int64_t lon_per_pixel_zoom0 = lon_full_turn / 256;  // 140,625 (1e-5 degree per pixel at zoom 0)
static_assert(lon_per_pixel_zoom0 * 256 == lon_full_turn);
constexpr double degree_units = 100000.0;  // 1e-5 degree per degree
constexpr int32_t bounds_start = 99999999;  // beyond any coordinate: the box starts inside out

int32_t clamp_zoom(int32_t z) { return z < map_zoom_min ? map_zoom_min : z > map_zoom_max ? map_zoom_max : z; }

int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// The centre's range at zoom: [-W, 2W).
int32_t clamp_centre(int64_t c, int32_t zoom) {
  const int64_t w = map_world_size(zoom);
  return static_cast<int32_t>(clamp64(c, -w, 2 * w - 1));
}

// floor(a / 256): the shift is arithmetic, so it rounds down for either sign.
int64_t tile_of(int64_t a) { return a >> map_tile_shift; }

}  // namespace

int64_t map_world_size(int32_t zoom) { return int64_t{256} << clamp_zoom(zoom); }

// x = (lon + 18000000) x 2^z x 256 / 36000000, 64-bit, truncated.
int32_t map_lon_to_x(int32_t lon, int32_t zoom) {
  const int64_t l = clamp64(lon, -map_lon_half_turn, map_lon_half_turn) + map_lon_half_turn;
  return static_cast<int32_t>(l * map_world_size(zoom) / lon_full_turn);
}

// phi = lat x pi / 180; s = ln(tan(phi) + 1 / cos(phi)) (the Mercator
// ordinate); y = (1 - s / pi) / 2 x W, truncated toward zero. The poles are
// infinitely far; at +-89.99999 degrees and beyond the first or last row.
int32_t map_lat_to_y(int32_t lat, int32_t zoom) {
  const int64_t w = map_world_size(zoom);
  if (lat >= map_lat_pole) return 0;
  if (lat <= -map_lat_pole) return static_cast<int32_t>(w - 1);
  const double phi = lat / degree_units * std::numbers::pi / 180.0;
  const double s = std::log(std::tan(phi) + 1.0 / std::cos(phi));
  return static_cast<int32_t>((1.0 - s / std::numbers::pi) / 2.0 * static_cast<double>(w));
}

// lon = x x 140625 / 2^z - 18000000 (140625 = 36000000 / 256), 64-bit
// product and division truncating toward zero.
int32_t map_x_to_lon(int32_t x, int32_t zoom) {
  const int64_t w = map_world_size(zoom);
  const int64_t cx = clamp64(x, -w, 2 * w);
  return static_cast<int32_t>(cx * lon_per_pixel_zoom0 / (w / 256) - map_lon_half_turn);
}

// m = pi - y x 2 pi / W; lat = atan2(e^m - e^-m, 2) x 180 / pi, truncated:
// the inverse of map_lat_to_y (atan(sinh m) written without sinh's range
// check; far outside the world it saturates at the poles).
int32_t map_y_to_lat(int32_t y, int32_t zoom) {
  const double w = static_cast<double>(map_world_size(zoom));
  const double m = std::numbers::pi - y * 2.0 * std::numbers::pi / w;
  const double lat = std::atan2(std::exp(m) - std::exp(-m), 2.0) * (180.0 / std::numbers::pi);
  return static_cast<int32_t>(lat * degree_units);
}

// window x = world x - centre x + width / 2
int32_t map_window_x(const map_viewport* v, int32_t world_x) {
  return static_cast<int32_t>(int64_t{world_x} - v->centre_x + v->width / 2);
}

int32_t map_window_y(const map_viewport* v, int32_t world_y) {
  return static_cast<int32_t>(int64_t{world_y} - v->centre_y + v->height / 2);
}

void map_clamp_centre(map_viewport* v) {
  v->zoom = clamp_zoom(v->zoom);
  v->centre_x = clamp_centre(v->centre_x, v->zoom);
  v->centre_y = clamp_centre(v->centre_y, v->zoom);
}

void map_pan(map_viewport* v, int32_t dx, int32_t dy) {
  v->zoom = clamp_zoom(v->zoom);
  v->centre_x = clamp_centre(int64_t{v->centre_x} + dx, v->zoom);
  v->centre_y = clamp_centre(int64_t{v->centre_y} + dy, v->zoom);
}

void map_centre_on(map_viewport* v, int32_t lat, int32_t lon) {
  v->zoom = clamp_zoom(v->zoom);
  v->centre_x = map_lon_to_x(lon, v->zoom);
  v->centre_y = map_lat_to_y(lat, v->zoom);
}

// One step in doubles the centre: the same geographic point stays at the
// window centre.
void map_zoom_in(map_viewport* v) {
  if (v->zoom >= map_zoom_max) return;
  v->zoom++;
  v->centre_x = clamp_centre(int64_t{v->centre_x} * 2, v->zoom);
  v->centre_y = clamp_centre(int64_t{v->centre_y} * 2, v->zoom);
}

// One step out halves it, truncating toward zero (within a pixel of the
// coarser zoom).
void map_zoom_out(map_viewport* v) {
  if (v->zoom <= map_zoom_min) return;
  v->zoom--;
  v->centre_x = clamp_centre(v->centre_x / 2, v->zoom);
  v->centre_y = clamp_centre(v->centre_y / 2, v->zoom);
}

// centre = (centre + window point - size / 2) x 2: the world point under
// the given window point becomes the new centre.
void map_zoom_in_at(map_viewport* v, int32_t window_x, int32_t window_y) {
  if (v->zoom >= map_zoom_max) return;
  const int64_t x = (int64_t{v->centre_x} + window_x - v->width / 2) * 2;
  const int64_t y = (int64_t{v->centre_y} + window_y - v->height / 2) * 2;
  v->zoom++;
  v->centre_x = clamp_centre(x, v->zoom);
  v->centre_y = clamp_centre(y, v->zoom);
}

// (width / 256 + 2) x (height / 256 + 2): a tile column more than the
// window holds whole, and one more for the partial tile at either edge.
int32_t map_tile_list_size(int32_t width, int32_t height) {
  const int64_t across = (width > 0 ? width : 0) / 256 + 2;
  const int64_t down = (height > 0 ? height : 0) / 256 + 2;
  const int64_t n = across * down;
  return static_cast<int32_t>(n < map_tile_list_max ? n : map_tile_list_max);
}

// The window is sampled every 256 pixels from (W', H') back to (0, 0),
// where W' and H' are width and height rounded up to a multiple of 256:
// each sample point falls in a different tile, and together they hit every
// tile that shows. For the sample point (wx, wy):
//   px = centre x + wx - width / 2, column = floor(px / 256)
//   window x of the tile = wx - (px - 256 x column)
// and the same for y. Points outside the world square list nothing.
int32_t map_list_tiles(const map_viewport* v, int32_t grid, int32_t generation, map_tile_slot* slots, int32_t count) {
  for (int32_t i = 0; i < count; i++) slots[i].state.store(map_tile_empty, std::memory_order_relaxed);
  const int32_t zoom = clamp_zoom(v->zoom);
  const int64_t tiles = int64_t{1} << zoom;
  const int64_t span_x = (int64_t{v->width > 0 ? v->width : 0} + 255) & ~int64_t{255};
  const int64_t span_y = (int64_t{v->height > 0 ? v->height : 0} + 255) & ~int64_t{255};
  int32_t n = 0;
  for (int64_t wy = span_y; wy >= 0; wy -= 256) {
    const int64_t py = int64_t{v->centre_y} + wy - v->height / 2;
    const int64_t row = tile_of(py);
    if (row < 0 || row >= tiles) continue;
    for (int64_t wx = span_x; wx >= 0; wx -= 256) {
      const int64_t px = int64_t{v->centre_x} + wx - v->width / 2;
      const int64_t column = tile_of(px);
      if (column < 0 || column >= tiles) continue;
      if (n >= count) return n;
      map_tile_slot* s = &slots[n++];
      s->generation = generation;
      s->zoom = zoom;
      s->column = static_cast<int32_t>(column);
      s->row = static_cast<int32_t>(row);
      s->window_x = static_cast<int32_t>(wx - (px - 256 * column));
      s->window_y = static_cast<int32_t>(wy - (py - 256 * row));
      s->grid = grid;
      s->state.store(map_tile_new, std::memory_order_release);
    }
  }
  return n;
}

void map_bounds_reset(map_geo_bounds* b) {
  b->lat_min = bounds_start;
  b->lon_min = bounds_start;
  b->lat_max = -bounds_start;
  b->lon_max = -bounds_start;
}

void map_bounds_add(map_geo_bounds* b, int32_t lat, int32_t lon) {
  if (lat < b->lat_min) b->lat_min = lat;
  if (lat > b->lat_max) b->lat_max = lat;
  if (lon < b->lon_min) b->lon_min = lon;
  if (lon > b->lon_max) b->lon_max = lon;
}

bool map_bounds_empty(const map_geo_bounds* b) { return b->lat_min > b->lat_max || b->lon_min > b->lon_max; }

// Centre on the middle of the box; from zoom 18 down, take the first zoom
// at which the box's four edges lie at least 5 pixels inside the window:
//   width / 2 + x(lon min) - centre x >= 5,  width / 2 + x(lon max) - centre x <= width - 5
//   height / 2 + y(lat max) - centre y >= 5, height / 2 + y(lat min) - centre y <= height - 5
// Zoom 0 when none does. The search runs on locals, so a reader of the view
// never sees a zoom that was only tried.
bool map_fit_view(map_viewport* v, const map_geo_bounds* b) {
  if (map_bounds_empty(b)) return false;
  const int32_t lat = static_cast<int32_t>((int64_t{b->lat_min} + b->lat_max) / 2);
  const int32_t lon = static_cast<int32_t>((int64_t{b->lon_min} + b->lon_max) / 2);
  const int64_t half_w = v->width / 2, half_h = v->height / 2;
  int32_t zoom = map_zoom_min;
  for (int32_t z = map_zoom_max; z > map_zoom_min; z--) {
    const int64_t cx = map_lon_to_x(lon, z), cy = map_lat_to_y(lat, z);
    if (half_w + map_lon_to_x(b->lon_min, z) - cx >= map_fit_margin &&
        half_h + map_lat_to_y(b->lat_max, z) - cy >= map_fit_margin &&
        half_w + map_lon_to_x(b->lon_max, z) - cx <= v->width - map_fit_margin &&
        half_h + map_lat_to_y(b->lat_min, z) - cy <= v->height - map_fit_margin) {
      zoom = z;
      break;
    }
  }
  v->zoom = zoom;
  v->centre_x = clamp_centre(map_lon_to_x(lon, zoom), zoom);
  v->centre_y = clamp_centre(map_lat_to_y(lat, zoom), zoom);
  return true;
}
