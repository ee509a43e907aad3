// Drawing primitives and text on a window surface (draw.cpp).
//
// Primitives write 0x00RRGGBB pixels straight into the surface's drawing
// buffer, each under the pixel lock for its whole drawing; the _held forms are
// for callers that already hold it (win_lock). They do nothing on a surface
// without buffers. Changes become visible through win_flush or win_invalidate.
//
// Text is drawn with fonts matched by face name and rendered once, at
// creation, into greyscale glyph coverage (no subpixel rendering); drawing a
// text is a command of the window thread (win_send), which clears the text's
// box and blends the glyphs over the background.
//
// Text positions: a coordinate or width whose magnitude is at most
// win_pixel_limit is in pixels; a larger value v means n = v - win_text_units
// text units: lines of the font's height for y, columns of the font's average
// width for x and for the box width (win_lines, win_columns build them).
//
// Results: 0 for success, 1 for failure, unless an operation says otherwise.
#pragma once
#include "runtime/win.h"

// ---- colours ----
uint32_t win_rgb_swap(uint32_t colour);  // red and blue exchanged, top byte cleared
// Colour scheme of a surface applied to a (foreground, background) pair; a
// negative background asks for the scheme's highlight.
//   scheme  foreground  background  highlight
//     0     as given    as given    |background|
//     1     0xFFFFFF    0x000000    0x303030
//     2     0x000000    0xCCCCCC    0xC0C0C0
//     3     0x000000    0xFFFFFF    0xF0F0F0
// Other schemes leave both as given. swap exchanges the two afterwards.
void win_scheme_colors(const win_surface* s, int32_t* fg, int32_t* bg, int32_t swap);

// ---- primitives ----
void win_put_pixel(win_surface* s, int32_t x, int32_t y, uint32_t colour);
uint32_t win_get_pixel(win_surface* s, int32_t x, int32_t y);  // 0 outside
// A horizontal or vertical line off the surface is drawn on its nearest edge
// row or column; other lines lose their pixels outside.
void win_line(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour);
void win_rect(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour);
// Rows min(y0,y1) < y <= max(y0,y1): the row of the smaller y is not filled.
void win_fill_rect(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour);
// The 4-connected region around (x, y) of pixels that are neither stop nor fill.
void win_flood_fill(win_surface* s, int32_t x, int32_t y, uint32_t stop, uint32_t fill);
void win_triangle(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                  uint32_t colour);
void win_fill_triangle(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                       uint32_t colour);
void win_circle(win_surface* s, int32_t cx, int32_t cy, int32_t r, uint32_t colour);
void win_fill_circle(win_surface* s, int32_t cx, int32_t cy, int32_t r, uint32_t colour);

void win_put_pixel_held(win_surface* s, int32_t x, int32_t y, uint32_t colour);
uint32_t win_get_pixel_held(win_surface* s, int32_t x, int32_t y);
void win_line_held(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour);
void win_fill_rect_held(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour);

// Spans the flood fill keeps waiting at most; beyond that it finds the rest
// by scanning what it filled. Lowered by tests to exercise that path.
constexpr int32_t win_fill_stack_max = 8192;
extern std::atomic<int32_t> win_fill_stack_limit;

// ---- fonts ----
struct win_font {
  int32_t height;         // character cell height in pixels: ascent + descent
  int32_t weight;         // 100..900, 400 normal, 700 bold
  int32_t italic;
  int32_t underline;
  int32_t x_offset;       // added to every text position drawn with this font; 0 after creation
  int32_t y_offset;
  void* handle;           // the rendered glyphs; null when not created
  void* glyph_cache;      // the owner's (from mem_alloc); freed by win_font_free
  uint8_t widths[256];    // advance of each character code in pixels, 255 at most
  int32_t avg_width;      // tenths of a pixel: sum of the widths of codes 32..125 x 10 / 94
  char face[128];
};
constexpr int32_t win_font_max_height = 1000;

// 0 created; 1 not (no font file, a height outside 1..win_font_max_height).
// The face name is matched by the font configuration (an empty or unknown
// name gets its nearest face).
int32_t win_font_create(win_surface* s, win_font* font, txt_in face, int32_t height, int32_t weight,
                        int32_t italic, int32_t underline);
void win_font_free(win_surface* s, win_font* font);
// The coverage (0 none .. 255 full ink) of one character's cell as text
// drawing lays it out: widths[code] x height bytes, top row first, the
// glyph's ink clipped to the cell. For owners that keep glyphs of their own
// (font->glyph_cache). 0; 1 when the font is not created.
int32_t win_font_cell(const win_font* font, uint32_t code, uint8_t* out);

// ---- text ----
constexpr int32_t win_pixel_limit = 100000;
constexpr int32_t win_text_units = 0x10000000;
constexpr int32_t win_lines(int32_t n) { return win_text_units + n; }
constexpr int32_t win_columns(int32_t n) { return win_text_units + n; }

int32_t win_text_width(const win_font* font, txt_in text);  // pixels; 0 for null
// Draws text (Latin-1; null fills the box) opaquely at (x, y) in a box
// of the given width and the font's height: the colours go through the
// surface's scheme (with its swap flag). Unless the surface draws text
// directly, the rest of the box is cleared up to the last column that was not
// background, so a shorter text over a longer one leaves nothing of the old.
// Returns the text's width in pixels.
int32_t win_text(win_surface* s, win_font* font, txt_in text, int32_t width, int32_t fg, int32_t bg, int32_t y,
                 int32_t x);

// The request of win_cmd_draw_text.
struct win_text_request {
  win_font* font;
  const char* text;  // plain
  int32_t width;
  int32_t fg, bg;  // after the scheme
  int32_t y, x;
  int32_t align;   // 0: left
};

// Run by the window thread for the commands (or by win_send for a headless surface).
int32_t win_do_font_create(win_surface* s, win_font* font);
int32_t win_do_font_delete(win_surface* s, win_font* font);
int32_t win_do_text(win_surface* s, const win_text_request* r);
