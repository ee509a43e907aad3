// Everything the map viewer draws besides the tile pictures: the tile grid,
// the markers of the position records (dots, or arrows along the course),
// their labels, the help panel and the map data's attribution. All of it
// goes into the surface's drawing buffer; the redraw thread then repaints.
//
// Label text is drawn by our own renderer from a coverage cache made once
// per font (levels 0..8 per pixel of each character cell), so labels need
// no window command and can be drawn by any thread holding the pixel lock.
// The renderer clips every pixel to the surface and takes the pixel lock
// once per label.
#pragma once
#include <cstdint>

#include "mapview/map_view.h"
#include "mapview/tile_decode.h"
#include "runtime/draw.h"

constexpr uint32_t map_colour_latest = 0xFFFF00;    // marker of a station's latest position
constexpr uint32_t map_colour_recent = 0x00FF00;    // index from newest 2..5
constexpr uint32_t map_colour_older = 0x00CC00;     // index from newest 6 and above
constexpr uint32_t map_colour_outline = 0x000000;
constexpr uint32_t map_colour_identity = 0xFF4444;  // label lines: the station
constexpr uint32_t map_colour_index = 0xFFFF00;     // its report's number
constexpr uint32_t map_colour_text = 0xFFFFFF;      // date, time, speed, course
constexpr uint32_t map_colour_label_frame = 0x444444;
constexpr uint32_t map_colour_help = 0x333333;      // help panel
constexpr uint32_t map_colour_help_title = 0x7CFC00;
constexpr uint32_t map_fill_flag = 0x01000000;      // top byte of a filled shape's colour (the texture ignores it)
constexpr int32_t map_label_line_max = 15;          // characters of a label line
constexpr int32_t map_slow_speed = 5000;            // metres per hour: below, a plain dot
constexpr int32_t map_arrow_min = 11;               // arrow length, pixels
constexpr int32_t map_arrow_max = 50;
constexpr int32_t map_overlay_margin = 100;         // records this far outside the window still get a marker
constexpr uint32_t map_colour_station_text = 0xFFFF00;  // the station map's label: the station's text
constexpr int32_t map_station_line_max = 128;       // bytes of a station label line with its terminator
constexpr double map_miles_per_km = 0.6213709712;

// ---- glyphs and text ----
// Builds the font's coverage cache (font->glyph_cache, from mem_alloc) unless
// it has one.
void map_build_glyph_cache(win_font* font);
// Draws text with the font's cache at (left, top): each character cell
// painted completely, ink blended over the background in 9 levels. The
// caller holds the pixel lock (win_lock).
void map_draw_label_text_held(win_surface* s, const win_font* font, const char* text, uint32_t fg, uint32_t bg,
                              int32_t top, int32_t left);
void map_draw_label_text(win_surface* s, const win_font* font, const char* text, uint32_t fg, uint32_t bg,
                         int32_t top, int32_t left);
// The 9 colours of the coverage levels between bg (0) and fg (8).
void map_blend_table(uint32_t fg, uint32_t bg, uint32_t out[9]);

// ---- tiles ----
void map_fill_tile(uint32_t* picture, uint32_t colour);
// Copies a tile picture into the map window at its window position, clipped;
// with grid set, the tile's top and left border and its label.
void map_draw_tile(int32_t zoom, int32_t column, int32_t row, int32_t window_x, int32_t window_y,
                   const uint32_t* picture, int32_t grid);

// ---- records ----
// The marker of a record: which shape, its size and where its label goes.
enum map_marker_kind : int32_t { map_marker_dot, map_marker_circle, map_marker_arrow };
struct map_marker {
  map_marker_kind kind;
  int32_t radius;        // dot and circle
  int32_t length;        // arrow
  int32_t label_above;   // the label goes above the marker
  int32_t label_top;     // top of the label for n lines of the given height
};
map_marker map_marker_of(const map_record* r, int32_t y, int32_t lines, int32_t line_height);
uint32_t map_marker_colour(int32_t index_newest);
// The label lines of a record as the toggles ask (lines: 6 x 16 bytes,
// colours: 6); returns how many lines there are (empty ones count).
int32_t map_label_lines(const map_record* r, char lines[6][16], uint32_t colours[6]);

// The overlay of the first viewer: markers and labels of the shown records,
// the attribution; records not drawn get map_not_drawn as their position.
// Tile-list lock held.
void map_draw_overlay();
// The station map's overlay: a dot for each shown station, and in overlay
// mode 2 its label of up to three lines (name, text, and for stations the
// information line: bearing and distance from home, frequency, short texts).
// Tile-list lock held.
void map_draw_station_overlay();
// The label lines of a station as the toggles ask; empty lines are left out.
int32_t map_station_label_lines(const map_station* r, char lines[3][map_station_line_max], uint32_t colours[3]);
// The label's top: 5 pixels below the marker, or 5 above it when a label of
// that many lines would reach the window's bottom edge.
int32_t map_station_label_top(int32_t y, int32_t lines, int32_t line_height, int32_t height);

// The map data's attribution in the window's bottom-left corner.
void map_draw_attribution();
// Text at (left, top) on its background: from the font's coverage cache
// when it has one, else with the surface's text command. The caller does not
// hold the pixel lock.
void map_draw_text(win_surface* s, win_font* font, const char* text, uint32_t fg, uint32_t bg, int32_t top,
                   int32_t left);

// A help panel: a title, the key table's rows (column 1 single keys, column
// 2 panning keys), further rows, and the attribution where asked for;
// centred in the window (kept off its top-left corner), dark grey.
constexpr int32_t map_help_columns = 4;  // the title's, and columns 1..3
struct map_help_panel {
  txt_stored title;
  const map_key_command* keys;
  const map_help_row* extra;
  int32_t extras;
  const int32_t* positions;  // map_help_columns pixel positions; null: each the widest key + 10
  int32_t attribution;       // a blank row and the map data's attribution close the panel
};
int32_t map_help_panel_rows(const map_help_panel* p);
// Where the panel's text area lies (the panel reaches 3 pixels beyond it, 6 on the right).
void map_help_panel_place(const map_help_panel* p, int32_t* left, int32_t* top, int32_t* width, int32_t* height);
void map_draw_help_panel(const map_help_panel* p);
