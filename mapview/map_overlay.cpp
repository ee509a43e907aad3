// Overlay, labels and help panel of the map viewer.
//
// Shapes come from the surface's primitives; everything that is ours (label
// boxes, text, the help panel, tile borders) is drawn through the clipped
// helpers below, so that nothing is ever written outside the surface, and a
// shape that lies wholly outside the window is not drawn at all (the
// primitives put lines that lie off the surface on its edge).
#include "mapview/map_overlay.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "mapview/tile_decode.h"
#include "runtime/mem.h"
#include "runtime/text.h"
#include "runtime/txt.h"

namespace {

constexpr uint32_t attribution_fg = 0x202020;
constexpr uint32_t attribution_bg = 0xE8E8E8;
constexpr uint32_t help_key_colour = 0xFFFF00;
constexpr uint32_t help_text_colour = 0xFFFFFF;
constexpr uint32_t grid_colour = 0x000000;
constexpr uint32_t tile_label_ink = 0xFFFFFF;
constexpr uint32_t tile_label_paper = 0x000000;
constexpr int32_t tile_label_top = 120;     // the tile label's top below the tile's
constexpr int32_t tile_label_reach_x = 74;  // a tile further left or up than this shows none of its label
constexpr int32_t tile_label_reach_y = 119;
constexpr int32_t help_margin = 3;         // panel beyond its text area (twice that on the right)
constexpr int32_t help_gap = 10;           // between a column's keys and its descriptions
constexpr int32_t label_colours = 9;       // coverage levels 0..8

// The glyph cache: the offset of each code's map, then the maps (one byte
// per pixel of the character cell, its coverage level 0..8).
struct glyph_cache {
  int32_t height;
  uint32_t offset[256];
};
inline const uint8_t* glyph_maps(const glyph_cache* g) { return reinterpret_cast<const uint8_t*>(g + 1); }

// ---- clipped drawing, pixel lock held ----
struct clip {
  uint32_t* p;
  int32_t w, h;
};
clip clip_of(win_surface* s) {
  return clip{s->draw, s->width.load(std::memory_order_relaxed), s->height.load(std::memory_order_relaxed)};
}

// [x0, x1] x [y0, y1], inclusive, whatever lies inside the surface.
void fill_box(const clip& c, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t colour) {
  if (c.p == nullptr) return;
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > c.w - 1) x1 = c.w - 1;
  if (y1 > c.h - 1) y1 = c.h - 1;
  for (int64_t y = y0; y <= y1; y++) {
    uint32_t* row = c.p + static_cast<size_t>(y) * c.w;
    for (int64_t x = x0; x <= x1; x++) row[x] = colour;
  }
}

void frame_box(const clip& c, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t colour) {
  fill_box(c, x0, y0, x1, y0, colour);
  fill_box(c, x0, y1, x1, y1, colour);
  fill_box(c, x0, y0, x0, y1, colour);
  fill_box(c, x1, y0, x1, y1, colour);
}

// The attribution's text: the map data's source, as its licence asks.
txt_stored attribution() { return TX("Map data \xA9 contributors of the tile source"); }

}  // namespace

// ---------------------------------------------------------------------------
// Glyphs and text

// Levels are the coverage in eighths, rounded: 9 shades are what the blend
// table below gives, and they are plenty at label sizes.
void map_build_glyph_cache(win_font* font) {
  if (font->glyph_cache != nullptr || font->handle == nullptr || font->height < 1) return;
  uint64_t sum = 0;
  for (int32_t code = 0; code < 256; code++) sum += font->widths[code];
  glyph_cache* g = static_cast<glyph_cache*>(mem_alloc(sizeof(glyph_cache) + sum * static_cast<uint64_t>(font->height)));
  g->height = font->height;
  uint8_t* maps = reinterpret_cast<uint8_t*>(g + 1);
  uint32_t offset = 0;
  for (int32_t code = 0; code < 256; code++) {
    g->offset[code] = offset;
    uint8_t* cell = maps + offset;
    const uint32_t bytes = uint32_t{font->widths[code]} * static_cast<uint32_t>(font->height);
    win_font_cell(font, static_cast<uint32_t>(code), cell);
    for (uint32_t i = 0; i < bytes; i++) cell[i] = static_cast<uint8_t>((cell[i] * 8 + 127) / 255);
    offset += bytes;
  }
  font->glyph_cache = g;
}

// Level k of 0..8: per channel fg x 32k / 256 + bg x (256 - 32k) / 256,
// each product truncated.
void map_blend_table(uint32_t fg, uint32_t bg, uint32_t out[9]) {
  for (uint32_t k = 0; k < label_colours; k++) {
    uint32_t v = 0;
    for (int32_t shift = 0; shift <= 16; shift += 8) {
      const uint32_t f = (fg >> shift) & 0xFF, b = (bg >> shift) & 0xFF;
      v |= (f * 32 * k / 256 + b * (256 - 32 * k) / 256) << shift;
    }
    out[k] = v;
  }
}

void map_draw_label_text_held(win_surface* s, const win_font* font, const char* text, uint32_t fg, uint32_t bg,
                              int32_t top, int32_t left) {
  const glyph_cache* g = static_cast<const glyph_cache*>(font->glyph_cache);
  const clip c = clip_of(s);
  if (g == nullptr || c.p == nullptr || text == nullptr) return;
  uint32_t shade[label_colours];
  map_blend_table(fg, bg, shade);
  int64_t x0 = left;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0 && x0 < c.w; p++) {
    const int32_t cw = font->widths[*p];
    const uint8_t* map = glyph_maps(g) + g->offset[*p];
    for (int32_t row = 0; row < g->height; row++) {
      const int64_t y = int64_t{top} + row;
      if (y < 0 || y >= c.h) continue;
      uint32_t* line = c.p + static_cast<size_t>(y) * c.w;
      for (int32_t col = 0; col < cw; col++) {
        const int64_t x = x0 + col;
        if (x >= 0 && x < c.w) line[x] = shade[map[row * cw + col]];
      }
    }
    x0 += cw;
  }
}

void map_draw_label_text(win_surface* s, const win_font* font, const char* text, uint32_t fg, uint32_t bg,
                         int32_t top, int32_t left) {
  win_lock(s);
  map_draw_label_text_held(s, font, text, fg, bg, top, left);
  win_unlock(s);
}

void map_draw_text(win_surface* s, win_font* font, const char* text, uint32_t fg, uint32_t bg, int32_t top,
                   int32_t left) {
  if (font->glyph_cache != nullptr) {
    map_draw_label_text(s, font, text, fg, bg, top, left);
    return;
  }
  if (font->handle == nullptr || text == nullptr || *text == 0) return;
  win_text(s, font, text, win_text_width(font, text), static_cast<int32_t>(fg), static_cast<int32_t>(bg), top, left);
}

// ---------------------------------------------------------------------------
// Tiles

void map_fill_tile(uint32_t* picture, uint32_t colour) {
  for (int32_t i = 0; i < map_tile_side * map_tile_side; i++) picture[i] = colour;
}

void map_draw_tile(int32_t zoom, int32_t column, int32_t row, int32_t window_x, int32_t window_y,
                   const uint32_t* picture, int32_t grid) {
  win_surface* s = &map_view.surface;
  win_lock(s);
  const clip c = clip_of(s);
  if (c.p != nullptr) {
    const int32_t x0 = window_x < 0 ? -window_x : 0, y0 = window_y < 0 ? -window_y : 0;
    const int64_t x1 = std::min<int64_t>(map_tile_side, int64_t{c.w} - window_x);
    const int64_t y1 = std::min<int64_t>(map_tile_side, int64_t{c.h} - window_y);
    for (int64_t y = y0; y < y1; y++) {
      const uint32_t* from = picture + y * map_tile_side;
      uint32_t* to = c.p + static_cast<size_t>(window_y + y) * c.w + window_x;
      for (int64_t x = x0; x < x1; x++) to[x] = from[x];
    }
    if (grid) {
      fill_box(c, window_x, window_y, window_x, int64_t{window_y} + map_tile_side - 1, grid_colour);
      fill_box(c, window_x, window_y, int64_t{window_x} + map_tile_side - 1, window_y, grid_colour);
    }
  }
  win_unlock(s);
  // The tile's label needs the window thread, so it is drawn after the pixel lock is given back.
  win_font* f = &map_view.tile_font;
  if (grid && c.p != nullptr && f->handle != nullptr && window_x + tile_label_reach_x >= 0 &&
      window_y + tile_label_reach_y >= 0) {
    char label[40];
    txt_format(label, TX("%i/%i/%i"), zoom, column, row);
    const int32_t w = win_text_width(f, label);
    win_text(s, f, label, w, tile_label_ink, tile_label_paper, window_y + tile_label_top,
             window_x + (map_tile_side - w) / 2);
  }
}

// ---------------------------------------------------------------------------
// Markers and labels

uint32_t map_marker_colour(int32_t index_newest) {
  if (index_newest <= 1) return map_colour_latest;
  return index_newest <= 5 ? map_colour_recent : map_colour_older;
}

map_marker map_marker_of(const map_record* r, int32_t y, int32_t lines, int32_t line_height) {
  map_marker m{map_marker_dot, 3, 0, 0, y + 5};
  if (r->speed < map_slow_speed) return m;
  if (r->course == map_speed_none) {
    int32_t radius = r->speed / 30000 + 3;
    radius = radius < 3 ? 3 : radius > 10 ? 10 : radius;
    return map_marker{map_marker_circle, radius, 0, 0, y + radius + 2};
  }
  int32_t length = (r->speed + 1250) / 2500;
  length = length < map_arrow_min ? map_arrow_min : length > map_arrow_max ? map_arrow_max : length;
  // The arrow's body lies below its tip when it points up (north-ish): the
  // label then goes above.
  const bool above = r->course <= 90 || r->course >= 270;
  return map_marker{map_marker_arrow, 0, length, above ? 1 : 0, above ? y - 5 - lines * line_height : y + 5};
}

int32_t map_label_lines(const map_record* r, char lines[6][16], uint32_t colours[6]) {
  int32_t n = 0;
  auto add = [&](uint32_t colour) -> char* {
    colours[n] = colour;
    lines[n][0] = 0;
    return lines[n++];
  };
  if (map_view.show_identity.load(std::memory_order_relaxed)) {
    char text[map_identity_text_max];
    map_identity_text(r->identity, r->is_address, text);
    text_copy_n(add(map_colour_identity), text, map_label_line_max);
    lines[n - 1][map_label_line_max] = 0;
  }
  if (map_view.show_index.load(std::memory_order_relaxed)) txt_format(add(map_colour_index), TX("%i"), r->index_oldest);
  if (map_view.show_datetime.load(std::memory_order_relaxed)) {
    txt_format(add(map_colour_text), TX("%02i-%02i"), r->month, r->day);
    txt_format(add(map_colour_text), TX("%02i:%02i:%02i"), r->hour, r->minute, r->second);
  }
  if (map_view.show_speed.load(std::memory_order_relaxed)) {
    char* line = add(map_colour_text);
    if (r->speed >= 0) {
      if (map_view.speed_mph.load(std::memory_order_relaxed))
        txt_format(line, TX("%i mph"), static_cast<int32_t>(r->speed * 0.0006213712 + 0.5));
      else
        txt_format(line, TX("%i km/h"), (r->speed + 500) / 1000);
    }
  }
  if (map_view.show_course.load(std::memory_order_relaxed)) {
    char* line = add(map_colour_text);
    if (r->speed >= 0 && r->course != map_speed_none) txt_format(line, TX("%i\xB0"), r->course);
  }
  return n;
}

namespace {

// Corners of an arrow whose tip is (x, y): (x - sin(c -+ 10 deg) m,
// y + cos(c -+ 10 deg) m), each truncated toward zero.
void arrow_corners(int32_t x, int32_t y, int32_t course, int32_t length, int32_t out[6]) {
  const double rad = std::numbers::pi / 180.0;
  out[0] = x;
  out[1] = y;
  for (int32_t k = 0; k < 2; k++) {
    const double a = (course + (k == 0 ? -10 : 10)) * rad;
    out[2 + 2 * k] = static_cast<int32_t>(x - std::sin(a) * length);
    out[3 + 2 * k] = static_cast<int32_t>(y + std::cos(a) * length);
  }
}

// A position's window point, unless it lies more than the margin outside the window.
bool overlay_position(const map_viewport& v, int32_t lat, int32_t lon, int32_t* x, int32_t* y) {
  const int64_t wx = int64_t{v.width / 2} + map_lon_to_x(lon, v.zoom) - v.centre_x;
  const int64_t wy = int64_t{v.height / 2} + map_lat_to_y(lat, v.zoom) - v.centre_y;
  if (wx < -map_overlay_margin || wx > int64_t{v.width} + map_overlay_margin || wy < -map_overlay_margin ||
      wy > int64_t{v.height} + map_overlay_margin)
    return false;
  *x = static_cast<int32_t>(wx);
  *y = static_cast<int32_t>(wy);
  return true;
}

bool box_visible(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int32_t w, int32_t h) {
  return x1 >= 0 && y1 >= 0 && x0 < w && y0 < h;
}

void draw_marker(win_surface* s, const map_record* r, const map_marker& m, int32_t x, int32_t y, int32_t w,
                 int32_t h) {
  const uint32_t colour = map_marker_colour(r->index_newest);
  if (m.kind != map_marker_arrow) {
    if (!box_visible(int64_t{x} - m.radius - 1, int64_t{y} - m.radius - 1, int64_t{x} + m.radius + 1,
                     int64_t{y} + m.radius + 1, w, h))
      return;
    win_fill_circle(s, x, y, m.radius, colour);
    win_circle(s, x, y, m.radius, map_colour_outline);
    return;
  }
  int32_t c[6];
  arrow_corners(x, y, r->course, m.length, c);
  const int32_t x0 = std::min({c[0], c[2], c[4]}), x1 = std::max({c[0], c[2], c[4]});
  const int32_t y0 = std::min({c[1], c[3], c[5]}), y1 = std::max({c[1], c[3], c[5]});
  if (!box_visible(x0, y0, x1, y1, w, h)) return;
  win_fill_triangle(s, c[0], c[1], c[2], c[3], c[4], c[5], colour | map_fill_flag);
  win_triangle(s, c[0], c[1], c[2], c[3], c[4], c[5], map_colour_outline);
}

// A label wholly inside the window: black box, 0x444444 frame, the lines.
void draw_label(win_surface* s, const win_font* f, char lines[6][16], const uint32_t colours[6], int32_t n,
                int32_t left, int32_t top, int32_t widest) {
  const int32_t lh = f->height;
  win_lock(s);
  const clip c = clip_of(s);
  const int64_t right = int64_t{left} + widest + 1, bottom = int64_t{top} + int64_t{n} * lh + 1;
  fill_box(c, int64_t{left} - 1, int64_t{top} - 1, right, bottom, 0x000000);
  frame_box(c, int64_t{left} - 1, int64_t{top} - 1, right, bottom, map_colour_label_frame);
  for (int32_t i = 0; i < n; i++) map_draw_label_text_held(s, f, lines[i], colours[i], 0x000000, top + i * lh, left);
  win_unlock(s);
}

}  // namespace

void map_draw_overlay() {
  win_surface* s = &map_view.surface;
  map_store* st = map_view.store.load();
  const int32_t count = st != nullptr ? st->count.load() : 0;
  for (int32_t i = 0; i < count; i++) st->records[i].window_x = st->records[i].window_y = map_not_drawn;
  const int32_t mode = map_view.overlay_mode.load();
  if (mode != map_overlay_hidden) {
    const map_viewport v = map_view_port();
    const win_font* f = &map_view.label_font;
    const int32_t lh = f->height;
    for (int32_t i = 0; i < count; i++) {
      map_record* r = &st->records[i];
      if (!map_record_shown(r)) continue;
      int32_t x = 0, y = 0;
      if (!overlay_position(v, r->lat, r->lon, &x, &y)) continue;
      r->window_x = x;
      r->window_y = y;
      char lines[6][16];
      uint32_t colours[6];
      int32_t n = 0, widest = 0;
      if (mode == map_overlay_labels) {
        n = map_label_lines(r, lines, colours);
        for (int32_t k = 0; k < n; k++) widest = std::max(widest, win_text_width(f, lines[k]));
      }
      const map_marker m = map_marker_of(r, y, n, lh);
      draw_marker(s, r, m, x, y, v.width, v.height);
      if (n == 0) continue;
      const int32_t left = x - widest / 2, top = m.label_top;
      if (left - 1 >= 0 && int64_t{left} + widest + 1 < v.width && top - 1 >= 0 &&
          int64_t{top} + int64_t{n} * lh + 1 < v.height)
        draw_label(s, f, lines, colours, n, left, top, widest);
    }
  }
  map_draw_attribution();
}

// ---------------------------------------------------------------------------
// The station map's overlay

int32_t map_station_label_lines(const map_station* r, char lines[3][map_station_line_max], uint32_t colours[3]) {
  int32_t n = 0;
  auto add = [&](const char* text, uint32_t colour) {
    if (*text == 0) return;
    text_copy_n(lines[n], text, map_station_line_max - 1);
    colours[n++] = colour;
  };
  add(r->name, map_colour_identity);
  add(r->text, map_colour_station_text);
  if (r->kind == map_kind_home) return n;
  char info[map_station_line_max] = "";
  char part[map_station_line_max];
  const bool bearing = map_view.bearing_shown.load(std::memory_order_relaxed) != 0;
  const bool first = map_view.bearing_first.load(std::memory_order_relaxed) != 0;
  if (bearing && first) txt_format(info, TX("%>%i\xB0 "), r->bearing);
  if (map_view.distance_miles.load(std::memory_order_relaxed))
    txt_format(info, TX("%>%.2i mi "), static_cast<int32_t>(r->distance * map_miles_per_km));
  else
    txt_format(info, TX("%>%.2i km "), r->distance);
  if (bearing && !first) txt_format(info, TX("%>%i\xB0 "), r->bearing);
  map_format_frequency(r->frequency, part);
  txt_format(info, TX("%>%s"), part);
  for (const char* extra : {r->short_a, r->short_b})
    if (*extra != 0) txt_format(info, TX("%> %s"), extra);
  add(info, map_colour_text);
  return n;
}

int32_t map_station_label_top(int32_t y, int32_t lines, int32_t line_height, int32_t height) {
  const int64_t below = int64_t{y} + 5;
  if (below + int64_t{lines} * line_height + 1 < height) return static_cast<int32_t>(below);
  return static_cast<int32_t>(int64_t{y} - 5 - int64_t{lines} * line_height);
}

// Stations in list order, so the latest is drawn last, on top. A label is
// drawn wherever it falls, even across an edge: a station near the edge
// keeps its name. Two outlines frame it; each line is drawn by the surface's
// text command on black.
void map_draw_station_overlay() {
  win_surface* s = &map_view.surface;
  map_station_store* st = map_view.stations.load();
  const int32_t count = st != nullptr ? st->count.load() : 0;
  const int32_t mode = map_view.overlay_mode.load();
  if (mode != map_overlay_hidden) {
    const map_viewport v = map_view_port();
    win_font* f = &map_view.label_font;
    const int32_t lh = f->height;
    for (int32_t i = 0; i < count; i++) {
      const map_station* r = &st->records[i];
      if (!map_station_shown(r)) continue;
      int32_t x = 0, y = 0;
      if (!overlay_position(v, r->lat, r->lon, &x, &y)) continue;
      if (box_visible(int64_t{x} - 4, int64_t{y} - 4, int64_t{x} + 4, int64_t{y} + 4, v.width, v.height)) {
        win_fill_circle(s, x, y, 3, map_marker_colour(r->index_newest));
        win_circle(s, x, y, 3, map_colour_outline);
      }
      if (mode != map_overlay_labels) continue;
      char lines[3][map_station_line_max];
      uint32_t colours[3];
      const int32_t n = map_station_label_lines(r, lines, colours);
      if (n == 0) continue;
      int32_t widest = 0;
      for (int32_t k = 0; k < n; k++) widest = std::max(widest, win_text_width(f, lines[k]));
      const int32_t left = x - widest / 2, top = map_station_label_top(y, n, lh, v.height);
      const int64_t bottom = int64_t{top} + int64_t{n} * lh;
      win_lock(s);
      const clip c = clip_of(s);
      frame_box(c, int64_t{left} - 1, int64_t{top} - 1, int64_t{left} + widest, bottom, map_colour_outline);
      frame_box(c, int64_t{left} - 2, int64_t{top} - 1, int64_t{left} + widest + 1, bottom + 1, map_colour_label_frame);
      win_unlock(s);
      for (int32_t k = 0; k < n; k++) map_draw_text(s, f, lines[k], colours[k], 0x000000, top + k * lh, left);
    }
  }
  map_draw_attribution();
}

void map_draw_attribution() {
  win_surface* s = &map_view.surface;
  win_font* f = &map_view.label_font;
  const char* text = txt_decipher(attribution());
  const int32_t h = s->height.load(), lh = f->height;
  win_lock(s);
  fill_box(clip_of(s), 0, int64_t{h} - lh - 2, int64_t{win_text_width(f, text)} + 3, int64_t{h} - 1, attribution_bg);
  win_unlock(s);
  map_draw_text(s, f, text, attribution_fg, attribution_bg, h - lh - 1, 2);
}

// ---------------------------------------------------------------------------
// Help panel
//
// Rows: the title, a blank line, the key commands of column 1, a blank
// line, those of column 2, the further rows, and (where the panel asks for
// it) a blank line and the map data's attribution. Each column's keys end
// 10 pixels left of its position and its descriptions start 10 pixels right
// of it. The positions are the panel's own, or measured: the widest key of
// the column plus 10.

namespace {

struct help_row {
  int32_t column;
  const char* keys;
  const char* what;
};

// Calls each(row) for every row of the panel, in order.
template <class F>
void walk_help(const map_help_panel* p, F each) {
  const char* none = txt_decipher(TX(""));
  each(help_row{0, none, txt_decipher(p->title)});
  for (int32_t column = 1; column <= 2; column++) {
    each(help_row{0, none, none});
    for (const map_key_command* k = p->keys; k->codes[0] != 0; k++)
      if (k->help_column == column) each(help_row{column, txt_decipher(k->keys), txt_decipher(k->what)});
  }
  for (int32_t i = 0; i < p->extras; i++)
    each(help_row{p->extra[i].column, txt_decipher(p->extra[i].keys), txt_decipher(p->extra[i].what)});
  if (!p->attribution) return;
  each(help_row{0, none, none});
  each(help_row{0, none, txt_decipher(attribution())});
}

void help_positions(const map_help_panel* p, const win_font* f, int32_t position[map_help_columns]) {
  if (p->positions != nullptr) {
    for (int32_t c = 0; c < map_help_columns; c++) position[c] = p->positions[c];
    return;
  }
  position[0] = help_gap;
  for (int32_t c = 1; c < map_help_columns; c++) position[c] = 0;
  walk_help(p, [&](const help_row& r) {
    if (r.column > 0) position[r.column] = std::max(position[r.column], win_text_width(f, r.keys) + help_gap);
  });
}

}  // namespace

int32_t map_help_panel_rows(const map_help_panel* p) {
  int32_t rows = 0;
  walk_help(p, [&](const help_row&) { rows++; });
  return rows;
}

void map_help_panel_place(const map_help_panel* p, int32_t* left, int32_t* top, int32_t* width, int32_t* height) {
  const win_surface* s = &map_view.surface;
  const win_font* f = &map_view.label_font;
  int32_t position[map_help_columns];
  help_positions(p, f, position);
  int32_t w = 0, rows = 0;
  walk_help(p, [&](const help_row& r) {
    rows++;
    const int32_t end = r.column == 0 ? position[0] + win_text_width(f, r.what)
                                      : position[r.column] + help_gap + win_text_width(f, r.what);
    w = std::max(w, end);
  });
  const int64_t h = int64_t{rows} * f->height;
  *left = static_cast<int32_t>(std::max<int64_t>(help_margin, (s->width.load() - int64_t{w}) / 2));
  *top = static_cast<int32_t>(std::max<int64_t>(help_margin, (s->height.load() - h) / 2));
  *width = w;
  *height = static_cast<int32_t>(h);
}

void map_draw_help_panel(const map_help_panel* p) {
  win_surface* s = &map_view.surface;
  win_font* f = &map_view.label_font;
  const int32_t lh = f->height;
  int32_t position[map_help_columns];
  help_positions(p, f, position);
  int32_t left = 0, top = 0, width = 0, height = 0;
  map_help_panel_place(p, &left, &top, &width, &height);
  const int32_t h = s->height.load();
  win_lock(s);
  fill_box(clip_of(s), int64_t{left} - help_margin, int64_t{top} - help_margin,
           int64_t{left} + width + 2 * help_margin - 1, int64_t{top} + height + help_margin - 1, map_colour_help);
  win_unlock(s);
  int32_t line = 0;
  walk_help(p, [&](const help_row& r) {
    const int64_t y = int64_t{top} + int64_t{line++} * lh;
    if (y > h) return;
    const int32_t ty = static_cast<int32_t>(y);
    if (r.column == 0) {
      map_draw_text(s, f, r.what, map_colour_help_title, map_colour_help, ty, left + position[0]);
      return;
    }
    const int32_t at = left + position[r.column];
    map_draw_text(s, f, r.keys, help_key_colour, map_colour_help, ty, at - help_gap - win_text_width(f, r.keys));
    map_draw_text(s, f, r.what, help_text_colour, map_colour_help, ty, at + help_gap);
  });
}
