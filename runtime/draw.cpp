// Drawing primitives, fonts and text on a window surface.
//
// Primitives work on a plain view of the drawing buffer (a canvas) taken under
// the pixel lock. Coordinates are widened to 64 bits inside, so shapes far off
// the surface neither overflow nor draw outside it.
//
// Fonts are matched by face name through the font configuration and rendered
// with FreeType once, at creation: every code 0..255 (as Latin-1) becomes a
// greyscale coverage map in one block that the font record's handle points
// to. Drawing text is then a blend of those maps, with no font library call.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H

#include <string.h>

#include <cmath>

#include "runtime/draw.h"
#include "runtime/mem.h"
#include "runtime/num.h"
#include "runtime/stored_text.h"
#include "runtime/txt.h"
#include "runtime/win.h"

std::atomic<int32_t> win_fill_stack_limit{win_fill_stack_max};

namespace {

struct canvas {
  uint32_t* p;
  int32_t w, h;
};

canvas canvas_of(const win_surface* s) {
  return canvas{s->draw, s->width.load(std::memory_order_relaxed), s->height.load(std::memory_order_relaxed)};
}

inline bool inside(const canvas& c, int64_t x, int64_t y) { return x >= 0 && x < c.w && y >= 0 && y < c.h; }

inline uint32_t* at(const canvas& c, int64_t x, int64_t y) { return c.p + static_cast<size_t>(y) * c.w + x; }

inline void put(const canvas& c, int64_t x, int64_t y, uint32_t colour) {
  if (inside(c, x, y)) *at(c, x, y) = colour;
}

inline int64_t clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// ---------------------------------------------------------------------------
// Lines

// A row off the surface is drawn on its nearest edge row.
void hline(const canvas& c, int64_t xa, int64_t xb, int64_t y, uint32_t colour) {
  if (c.p == nullptr) return;
  y = clamp64(y, 0, c.h - 1);
  if (xa > xb) {
    const int64_t t = xa;
    xa = xb;
    xb = t;
  }
  if (xa < 0) xa = 0;
  if (xb > c.w - 1) xb = c.w - 1;
  for (int64_t x = xa; x <= xb; x++) *at(c, x, y) = colour;
}

void vline(const canvas& c, int64_t x, int64_t ya, int64_t yb, uint32_t colour) {
  if (c.p == nullptr) return;
  x = clamp64(x, 0, c.w - 1);
  if (ya > yb) {
    const int64_t t = ya;
    ya = yb;
    yb = t;
  }
  if (ya < 0) ya = 0;
  if (yb > c.h - 1) yb = c.h - 1;
  for (int64_t y = ya; y <= yb; y++) *at(c, x, y) = colour;
}

// Bresenham from the end with the smaller major coordinate, each pixel set
// before the decision: d starts at 2m - M and grows by 2(m - M) on a minor
// step, else by 2m (m, M the minor and major extents). After k steps the
// minor offset is floor((2mk + M) / 2M), so the walk can start at the first
// step that lands on the surface instead of walking in from far outside;
// d_k = 2m(k + 1) - M - 2M offset_k picks it up there.
void line(const canvas& c, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t colour) {
  if (c.p == nullptr) return;
  if (y0 == y1) return hline(c, x0, x1, y0, colour);
  if (x0 == x1) return vline(c, x0, y0, y1, colour);
  const bool steep = abs64(y1 - y0) > abs64(x1 - x0);
  int64_t a0 = steep ? y0 : x0, b0 = steep ? x0 : y0;
  int64_t a1 = steep ? y1 : x1, b1 = steep ? x1 : y1;
  if (a0 > a1) {
    int64_t t = a0;
    a0 = a1;
    a1 = t;
    t = b0;
    b0 = b1;
    b1 = t;
  }
  const int64_t major = a1 - a0, minor = abs64(b1 - b0);
  const int64_t step = b1 > b0 ? 1 : -1;
  const int64_t extent = steep ? c.h : c.w;
  const int64_t k_first = a0 < 0 ? -a0 : 0;
  const int64_t k_last = a1 > extent - 1 ? extent - 1 - a0 : major;
  if (k_first > k_last) return;
  using wide = __int128;
  int64_t offset = static_cast<int64_t>((wide{2} * minor * k_first + major) / (wide{2} * major));
  int64_t d = static_cast<int64_t>(wide{2} * minor * (k_first + 1) - major - wide{2} * major * offset);
  for (int64_t k = k_first; k <= k_last; k++) {
    const int64_t a = a0 + k, b = b0 + step * offset;
    if (steep)
      put(c, b, a, colour);
    else
      put(c, a, b, colour);
    if (d >= 0) {
      offset++;
      d += 2 * (minor - major);
    } else {
      d += 2 * minor;
    }
  }
}

void triangle_outline(const canvas& c, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t x2, int64_t y2,
                      uint32_t colour) {
  line(c, x0, y0, x1, y1, colour);
  line(c, x1, y1, x2, y2, colour);
  line(c, x2, y2, x0, y0, colour);
}

// Rows lo < y <= hi, each clamped like a line: the clamped rows are exactly
// clamp(lo + 1) .. clamp(hi).
void fill_rows(const canvas& c, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t colour) {
  if (c.p == nullptr) return;
  const int64_t lo = y0 < y1 ? y0 : y1, hi = y0 < y1 ? y1 : y0;
  if (lo == hi) return;
  const int64_t first = clamp64(lo + 1, 0, c.h - 1), last = clamp64(hi, 0, c.h - 1);
  for (int64_t y = first; y <= last; y++) hline(c, x0, x1, y, colour);
}

// ---------------------------------------------------------------------------
// Circles: two passes, upper then lower half, each from the top (or bottom)
// row towards the middle; the middle row gets the two points of the second
// pass's final half-width.

void circle(const canvas& c, int64_t cx, int64_t cy, int64_t r, uint32_t colour) {
  if (c.p == nullptr) return;
  const int64_t reach = (r > 0 ? r : 0) + 2;
  if (cx + reach < 0 || cx - reach >= c.w || cy + reach < 0 || cy - reach >= c.h) return;
  int64_t last_dx = 0;
  for (const int64_t side : {-1, 1}) {
    int64_t dy = r, dx = 0, e = 2 - 2 * r;
    while (dy > 0) {
      const int64_t row = cy + side * dy;
      put(c, cx - dx, row, colour);
      put(c, cx + dx, row, colour);
      if (dy + e > 0) {
        dy--;
        e -= 2 * dy - 1;
      }
      if (dx > e) {
        dx++;
        e += 2 * dx + 1;
      }
    }
    last_dx = dx;
  }
  put(c, cx - last_dx, cy, colour);
  put(c, cx + last_dx, cy, colour);
}

// ---------------------------------------------------------------------------
// Region fill with a span stack.
//
// A popped seed is widened to its whole run of fillable pixels in its row,
// the run is marked, and the first pixel of every fillable run in the rows
// above and below it is pushed. The stack has a fixed size; seeds that do not
// fit are not lost but found again afterwards by scanning the marked area for
// fillable pixels next to marked ones, as often as needed. So the memory is
// bounded whatever the shape, and the filled set is the 4-connected region.
// The fill never leaves its box (inclusive bounds inside the canvas).

struct seed {
  int32_t x, y;
};

struct region {
  canvas c;
  int64_t bx0, by0, bx1, by1;  // box, inclusive
  uint32_t stop_a, stop_b;     // pixels that end the region
  uint32_t mark;               // what the region's pixels become
  int64_t tx0, ty0, tx1, ty1;  // marked so far, inclusive (empty while tx0 > tx1)
  seed* stack;
  int32_t depth, limit;
  bool overflowed;
};

inline bool fillable(const region& g, uint32_t px) { return px != g.stop_a && px != g.stop_b && px != g.mark; }

inline void push(region& g, int64_t x, int64_t y) {
  if (g.depth == g.limit) {
    g.overflowed = true;
    return;
  }
  g.stack[g.depth++] = seed{static_cast<int32_t>(x), static_cast<int32_t>(y)};
}

void push_runs(region& g, int64_t l, int64_t r, int64_t y) {
  if (y < g.by0 || y > g.by1) return;
  const uint32_t* row = at(g.c, 0, y);
  int64_t x = l;
  while (x <= r) {
    if (!fillable(g, row[x])) {
      x++;
      continue;
    }
    push(g, x, y);
    while (x <= r && fillable(g, row[x])) x++;
  }
}

void drain(region& g) {
  while (g.depth > 0) {
    const seed sd = g.stack[--g.depth];
    uint32_t* row = at(g.c, 0, sd.y);
    if (!fillable(g, row[sd.x])) continue;
    int64_t l = sd.x, r = sd.x;
    while (l > g.bx0 && fillable(g, row[l - 1])) l--;
    while (r < g.bx1 && fillable(g, row[r + 1])) r++;
    for (int64_t x = l; x <= r; x++) row[x] = g.mark;
    if (l < g.tx0) g.tx0 = l;
    if (r > g.tx1) g.tx1 = r;
    if (sd.y < g.ty0) g.ty0 = sd.y;
    if (sd.y > g.ty1) g.ty1 = sd.y;
    push_runs(g, l, r, sd.y - 1);
    push_runs(g, l, r, sd.y + 1);
  }
}

bool next_to_mark(const region& g, int64_t x, int64_t y) {
  return (x > g.bx0 && *at(g.c, x - 1, y) == g.mark) || (x < g.bx1 && *at(g.c, x + 1, y) == g.mark) ||
         (y > g.by0 && *at(g.c, x, y - 1) == g.mark) || (y < g.by1 && *at(g.c, x, y + 1) == g.mark);
}

void fill_region(region& g, int64_t x, int64_t y) {
  seed stack[win_fill_stack_max];
  int32_t limit = win_fill_stack_limit.load(std::memory_order_relaxed);
  g.stack = stack;
  g.limit = limit < 1 ? 1 : (limit > win_fill_stack_max ? win_fill_stack_max : limit);
  g.depth = 0;
  g.overflowed = false;
  g.tx0 = g.ty0 = INT64_MAX;
  g.tx1 = g.ty1 = INT64_MIN;
  push(g, x, y);
  drain(g);
  while (g.overflowed) {
    g.overflowed = false;
    const int64_t y0 = g.ty0 > g.by0 ? g.ty0 - 1 : g.by0, y1 = g.ty1 < g.by1 ? g.ty1 + 1 : g.by1;
    const int64_t x0 = g.tx0 > g.bx0 ? g.tx0 - 1 : g.bx0, x1 = g.tx1 < g.bx1 ? g.tx1 + 1 : g.bx1;
    for (int64_t sy = y0; sy <= y1 && !g.overflowed; sy++) {
      const uint32_t* row = at(g.c, 0, sy);
      for (int64_t sx = x0; sx <= x1 && !g.overflowed; sx++) {
        if (fillable(g, row[sx]) && next_to_mark(g, sx, sy)) push(g, sx, sy);
      }
    }
    drain(g);
  }
}

// Every marked pixel of the region becomes the fill colour.
void settle(region& g, uint32_t fill) {
  for (int64_t y = g.ty0; y <= g.ty1; y++) {
    uint32_t* row = at(g.c, 0, y);
    for (int64_t x = g.tx0; x <= g.tx1; x++)
      if (row[x] == g.mark) row[x] = fill;
  }
}

// A marker is a colour with a non-zero top byte, which no 0x00RRGGBB pixel
// has; random, so that the leftovers of an earlier fill never match it.
uint32_t pick_marker(uint32_t avoid_a, uint32_t avoid_b, uint32_t avoid_c) {
  uint32_t k = static_cast<uint32_t>(rnd_range_mixed(1, 255));
  for (;;) {
    const uint32_t m = k << 24;
    if (m != avoid_a && m != avoid_b && m != avoid_c) return m;
    k = k % 255 + 1;
  }
}

// Filled shapes. The outline is drawn in a marker m; the region inside it,
// from the start point, is marked with a second marker and then given the
// fill colour, so pixels that already had the fill colour inside do not cut
// the region short; the outline is drawn again in the fill colour. A start
// point on the outline, or one that rounding put outside the shape, means a
// shape too thin to have an inside: it gets its outline only. With the start
// point off the surface, the first pixel of the visible part that lies at
// least a pixel inside the shape starts the fill instead.
enum shape_kind { shape_triangle, shape_circle };
struct shape {
  shape_kind kind;
  int64_t x[3], y[3];          // triangle corners; circle: centre in x[0], y[0]
  int64_t r;                   // circle radius
  int64_t bx0, by0, bx1, by1;  // box around the outline, unclipped
  int64_t sx, sy;              // start point
};

void shape_outline(const canvas& c, const shape& sh, uint32_t colour) {
  if (sh.kind == shape_triangle)
    triangle_outline(c, sh.x[0], sh.y[0], sh.x[1], sh.y[1], sh.x[2], sh.y[2], colour);
  else
    circle(c, sh.x[0], sh.y[0], sh.r, colour);
}

// Whether (px, py) lies at least margin pixels inside the shape.
bool shape_contains(const shape& sh, int64_t px, int64_t py, double margin) {
  if (sh.kind == shape_circle) {
    const double dx = static_cast<double>(px - sh.x[0]), dy = static_cast<double>(py - sh.y[0]);
    const double reach = static_cast<double>(sh.r) - margin;
    return reach >= 0 && dx * dx + dy * dy <= reach * reach;
  }
  const double area = static_cast<double>(sh.x[1] - sh.x[0]) * static_cast<double>(sh.y[2] - sh.y[0]) -
                      static_cast<double>(sh.y[1] - sh.y[0]) * static_cast<double>(sh.x[2] - sh.x[0]);
  if (area == 0) return false;
  const double sign = area > 0 ? 1.0 : -1.0;
  for (int i = 0; i < 3; i++) {
    const int j = (i + 1) % 3;
    const double ex = static_cast<double>(sh.x[j] - sh.x[i]), ey = static_cast<double>(sh.y[j] - sh.y[i]);
    const double cross = ex * static_cast<double>(py - sh.y[i]) - ey * static_cast<double>(px - sh.x[i]);
    if (sign * cross < margin * std::sqrt(ex * ex + ey * ey)) return false;
  }
  return true;
}

void fill_shape(win_surface* s, const shape& sh, uint32_t fill) {
  win_lock(s);
  const canvas c = canvas_of(s);
  if (c.p == nullptr) {
    win_unlock(s);
    return;
  }
  const uint32_t m = pick_marker(fill, fill, fill);
  shape_outline(c, sh, m);
  region g{};
  g.c = c;
  g.bx0 = clamp64(sh.bx0, 0, c.w - 1);
  g.by0 = clamp64(sh.by0, 0, c.h - 1);
  g.bx1 = clamp64(sh.bx1, 0, c.w - 1);
  g.by1 = clamp64(sh.by1, 0, c.h - 1);
  g.stop_a = g.stop_b = m;
  g.mark = pick_marker(fill, m, m);
  int64_t sx = sh.sx, sy = sh.sy;
  bool start = false;
  if (inside(c, sx, sy)) {
    start = *at(c, sx, sy) != m && shape_contains(sh, sx, sy, 0);
  } else {
    for (int64_t y = g.by0; y <= g.by1 && !start; y++) {
      for (int64_t x = g.bx0; x <= g.bx1; x++) {
        if (*at(c, x, y) != m && shape_contains(sh, x, y, 1)) {
          sx = x;
          sy = y;
          start = true;
          break;
        }
      }
    }
  }
  if (start) {
    fill_region(g, sx, sy);
    settle(g, fill);
  }
  shape_outline(c, sh, fill);
  win_unlock(s);
}

inline int64_t min3(int64_t a, int64_t b, int64_t c) { return a < b ? (a < c ? a : c) : (b < c ? b : c); }
inline int64_t max3(int64_t a, int64_t b, int64_t c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); }

// ---------------------------------------------------------------------------
// Fonts

// The block a font's handle points to: the glyph records, then the coverage
// maps (one byte per pixel, 0..255) they point into.
struct glyph_rec {
  int32_t left;    // ink's first column from the pen
  int32_t top;     // ink's first row above the baseline
  int32_t width, rows;
  uint32_t offset;  // into the coverage maps
};
struct font_face {
  int32_t ascent;          // baseline's row below the cell top
  int32_t underline_top;   // from the cell top
  int32_t underline_rows;
  uint32_t coverage_bytes;
  glyph_rec glyphs[256];
};
inline const uint8_t* coverage_of(const font_face* f) { return reinterpret_cast<const uint8_t*>(f + 1); }

ticket_lock font_lock;      // the font library and font configuration are used by one thread at a time
FT_Library font_library;    // under font_lock
bool fonts_up = false;

struct face_file {
  char path[1024];
  int index;
  int weight;  // font configuration weight of the face found
  int slant;
};

bool find_face(const char* name, int32_t weight, int32_t italic, face_file* out) {
  FcPattern* want = FcPatternCreate();
  if (want == nullptr) return false;
  if (name[0] != 0) FcPatternAddString(want, FC_FAMILY, reinterpret_cast<const FcChar8*>(name));
  FcPatternAddInteger(want, FC_WEIGHT, FcWeightFromOpenType(weight));
  FcPatternAddInteger(want, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, want, FcMatchPattern);
  FcDefaultSubstitute(want);
  FcResult result = FcResultNoMatch;
  FcPattern* found = FcFontMatch(nullptr, want, &result);
  FcPatternDestroy(want);
  if (found == nullptr) return false;
  FcChar8* file = nullptr;
  bool ok = FcPatternGetString(found, FC_FILE, 0, &file) == FcResultMatch && file != nullptr &&
            strlen(reinterpret_cast<const char*>(file)) < sizeof out->path;
  if (ok) {
    strcpy(out->path, reinterpret_cast<const char*>(file));
    if (FcPatternGetInteger(found, FC_INDEX, 0, &out->index) != FcResultMatch) out->index = 0;
    if (FcPatternGetInteger(found, FC_WEIGHT, 0, &out->weight) != FcResultMatch) out->weight = FC_WEIGHT_REGULAR;
    if (FcPatternGetInteger(found, FC_SLANT, 0, &out->slant) != FcResultMatch) out->slant = FC_SLANT_ROMAN;
  }
  FcPatternDestroy(found);
  return ok;
}

struct render_style {
  bool embolden;  // bold asked for, the face found is not
  bool oblique;   // italic asked for, the face found is upright
};

// Renders one code into the glyph slot: greyscale, hinted, no subpixel order.
bool render_code(FT_Face face, uint32_t code, const render_style& style) {
  if (FT_Load_Glyph(face, FT_Get_Char_Index(face, code), FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) != 0) return false;
  if (style.oblique) FT_GlyphSlot_Oblique(face->glyph);
  if (style.embolden) FT_GlyphSlot_Embolden(face->glyph);
  return FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0;
}

void copy_coverage(const FT_Bitmap& b, uint8_t* out) {
  for (uint32_t row = 0; row < b.rows; row++) {
    const uint8_t* src = b.buffer + static_cast<ptrdiff_t>(row) * b.pitch;
    for (uint32_t col = 0; col < b.width; col++) {
      uint8_t v;
      if (b.pixel_mode == FT_PIXEL_MODE_MONO)
        v = (src[col >> 3] & (0x80 >> (col & 7))) ? 255 : 0;
      else
        v = b.num_grays == 256 ? src[col] : static_cast<uint8_t>(src[col] * 255 / (b.num_grays - 1));
      out[row * b.width + col] = v;
    }
  }
}

// Under font_lock. The size is chosen so that ascent + descent make the cell
// height; widths are the hinted advances, at most 255 (they are kept in a
// byte), and text is laid out by those same widths.
font_face* build_font(win_font* f) {
  if (!fonts_up) {
    if (FT_Init_FreeType(&font_library) != 0) return nullptr;
    if (!FcInit()) return nullptr;
    fonts_up = true;
  }
  face_file file{};
  if (!find_face(f->face, f->weight, f->italic, &file)) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Face(font_library, file.path, file.index, &face) != 0) return nullptr;
  FT_Size_RequestRec request{};
  request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
  request.height = static_cast<FT_Long>(f->height) * 64;
  const int32_t units = face->ascender - face->descender;
  if (FT_Request_Size(face, &request) != 0 || !FT_IS_SCALABLE(face) || units <= 0) {
    FT_Done_Face(face);
    return nullptr;
  }
  const render_style style{f->weight >= 600 && file.weight < FC_WEIGHT_DEMIBOLD,
                           f->italic != 0 && file.slant == FC_SLANT_ROMAN};

  uint64_t bytes = 0;
  for (uint32_t code = 0; code < 256; code++) {
    if (render_code(face, code, style)) bytes += uint64_t{face->glyph->bitmap.width} * face->glyph->bitmap.rows;
  }
  if (bytes > UINT32_MAX) {
    FT_Done_Face(face);
    return nullptr;
  }
  font_face* ff = static_cast<font_face*>(mem_alloc(sizeof(font_face) + bytes));
  uint8_t* coverage = reinterpret_cast<uint8_t*>(ff + 1);
  ff->coverage_bytes = static_cast<uint32_t>(bytes);
  ff->ascent = static_cast<int32_t>((int64_t{f->height} * face->ascender * 2 + units) / (2 * units));
  uint32_t offset = 0;
  int64_t sum = 0;
  for (uint32_t code = 0; code < 256; code++) {
    glyph_rec& g = ff->glyphs[code];
    g = glyph_rec{};
    int64_t advance = 0;
    if (render_code(face, code, style)) {
      const FT_GlyphSlot slot = face->glyph;
      const FT_Bitmap& b = slot->bitmap;
      // The second rendering is the first one again; a map that grew would not fit.
      if (offset + uint64_t{b.width} * b.rows <= bytes) {
        g.left = slot->bitmap_left;
        g.top = slot->bitmap_top;
        g.width = static_cast<int32_t>(b.width);
        g.rows = static_cast<int32_t>(b.rows);
        g.offset = offset;
        copy_coverage(b, coverage + offset);
        offset += b.width * b.rows;
      }
      advance = (slot->advance.x + 32) >> 6;
    }
    f->widths[code] = static_cast<uint8_t>(advance < 0 ? 0 : (advance > 255 ? 255 : advance));
    if (code >= 32 && code <= 125) sum += f->widths[code];
  }
  f->avg_width = static_cast<int32_t>(sum * 10 / 94);
  const FT_Fixed scale = face->size->metrics.y_scale;
  const int64_t position = FT_MulFix(face->underline_position, scale);  // 26.6, below the baseline when negative
  const int64_t thickness = FT_MulFix(face->underline_thickness, scale);
  ff->underline_top = ff->ascent - static_cast<int32_t>((position + 32) >> 6);
  ff->underline_rows = thickness >= 64 ? static_cast<int32_t>((thickness + 32) >> 6) : 1;
  FT_Done_Face(face);
  return ff;
}

// ---------------------------------------------------------------------------
// Text

int64_t decode_position(int32_t v, int64_t unit, int64_t divisor) {
  if (v >= -win_pixel_limit && v <= win_pixel_limit) return v;
  return (int64_t{v} - win_text_units) * unit / divisor;
}

inline uint32_t blend(uint32_t under, uint32_t ink, uint32_t cover) {
  const uint32_t keep = 255 - cover;
  const uint32_t r = (((ink >> 16) & 0xFF) * cover + ((under >> 16) & 0xFF) * keep + 127) / 255;
  const uint32_t g = (((ink >> 8) & 0xFF) * cover + ((under >> 8) & 0xFF) * keep + 127) / 255;
  const uint32_t b = ((ink & 0xFF) * cover + (under & 0xFF) * keep + 127) / 255;
  return (r << 16) | (g << 8) | b;
}

struct clip_box {
  int64_t l, t, r, b;  // right and bottom exclusive
};

void fill_box(const canvas& c, const clip_box& k, uint32_t colour) {
  for (int64_t y = k.t; y < k.b; y++) {
    uint32_t* row = at(c, 0, y);
    for (int64_t x = k.l; x < k.r; x++) row[x] = colour;
  }
}

void draw_glyphs(const canvas& c, const win_font* f, const font_face* ff, const char* text, int64_t left,
                 int64_t top, const clip_box& k, uint32_t ink) {
  const uint8_t* coverage = coverage_of(ff);
  int64_t pen = left;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0 && pen - f->height < k.r; p++) {
    const glyph_rec& g = ff->glyphs[*p];
    const int64_t gx = pen + g.left, gy = top + ff->ascent - g.top;
    for (int32_t row = 0; row < g.rows; row++) {
      const int64_t y = gy + row;
      if (y < k.t || y >= k.b) continue;
      uint32_t* line = at(c, 0, y);
      const uint8_t* cov = coverage + g.offset + static_cast<size_t>(row) * g.width;
      const int64_t from = gx < k.l ? k.l - gx : 0, to = gx + g.width > k.r ? k.r - gx : g.width;
      for (int64_t col = from; col < to; col++) {
        if (cov[col] != 0) line[gx + col] = blend(line[gx + col], ink, cov[col]);
      }
    }
    pen += f->widths[*p];
  }
  if (f->underline) {
    const clip_box u{k.l > left ? k.l : left, k.t > top + ff->underline_top ? k.t : top + ff->underline_top,
                     k.r < pen ? k.r : pen,
                     k.b < top + ff->underline_top + ff->underline_rows ? k.b : top + ff->underline_top + ff->underline_rows};
    if (u.l < u.r && u.t < u.b) fill_box(c, u, ink);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Colours

uint32_t win_rgb_swap(uint32_t colour) {
  return ((colour & 0xFF) << 16) | (colour & 0xFF00) | ((colour >> 16) & 0xFF);
}

void win_scheme_colors(const win_surface* s, int32_t* fg, int32_t* bg, int32_t swap) {
  const bool highlight = *bg < 0 && !s->scheme_no_highlight.load(std::memory_order_relaxed);
  switch (s->scheme.load(std::memory_order_relaxed)) {
    case 0:
      if (highlight) *bg = static_cast<int32_t>(0u - static_cast<uint32_t>(*bg));
      break;
    case 1:
      *fg = 0xFFFFFF;
      *bg = highlight ? 0x303030 : 0x000000;
      break;
    case 2:
      *fg = 0x000000;
      *bg = highlight ? 0xC0C0C0 : 0xCCCCCC;
      break;
    case 3:
      *fg = 0x000000;
      *bg = highlight ? 0xF0F0F0 : 0xFFFFFF;
      break;
    default:
      break;
  }
  if (swap) {
    const int32_t t = *fg;
    *fg = *bg;
    *bg = t;
  }
}

// ---------------------------------------------------------------------------
// Primitives

void win_put_pixel_held(win_surface* s, int32_t x, int32_t y, uint32_t colour) {
  const canvas c = canvas_of(s);
  if (c.p != nullptr) put(c, x, y, colour);
}

uint32_t win_get_pixel_held(win_surface* s, int32_t x, int32_t y) {
  const canvas c = canvas_of(s);
  return c.p != nullptr && inside(c, x, y) ? *at(c, x, y) : 0;
}

void win_line_held(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
  line(canvas_of(s), x0, y0, x1, y1, colour);
}

void win_fill_rect_held(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
  fill_rows(canvas_of(s), x0, y0, x1, y1, colour);
}

void win_put_pixel(win_surface* s, int32_t x, int32_t y, uint32_t colour) {
  win_lock(s);
  win_put_pixel_held(s, x, y, colour);
  win_unlock(s);
}

uint32_t win_get_pixel(win_surface* s, int32_t x, int32_t y) {
  win_lock(s);
  const uint32_t v = win_get_pixel_held(s, x, y);
  win_unlock(s);
  return v;
}

void win_line(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
  win_lock(s);
  win_line_held(s, x0, y0, x1, y1, colour);
  win_unlock(s);
}

void win_rect(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
  win_lock(s);
  const canvas c = canvas_of(s);
  line(c, x0, y0, x0, y1, colour);
  line(c, x1, y0, x1, y1, colour);
  line(c, x0, y0, x1, y0, colour);
  line(c, x0, y1, x1, y1, colour);
  win_unlock(s);
}

void win_fill_rect(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t colour) {
  win_lock(s);
  win_fill_rect_held(s, x0, y0, x1, y1, colour);
  win_unlock(s);
}

// The region's pixels are marked with a marker colour while the fill runs, so
// that pixels that already had the fill colour stay the region's border.
void win_flood_fill(win_surface* s, int32_t x, int32_t y, uint32_t stop, uint32_t fill) {
  win_lock(s);
  const canvas c = canvas_of(s);
  if (c.p == nullptr || !inside(c, x, y) || *at(c, x, y) == stop || *at(c, x, y) == fill) {
    win_unlock(s);
    return;
  }
  region g{};
  g.c = c;
  g.bx0 = g.by0 = 0;
  g.bx1 = c.w - 1;
  g.by1 = c.h - 1;
  g.stop_a = stop;
  g.stop_b = fill;
  g.mark = pick_marker(stop, fill, fill);
  fill_region(g, x, y);
  settle(g, fill);
  win_unlock(s);
}

void win_triangle(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                  uint32_t colour) {
  win_lock(s);
  triangle_outline(canvas_of(s), x0, y0, x1, y1, x2, y2, colour);
  win_unlock(s);
}

void win_fill_triangle(win_surface* s, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                       uint32_t colour) {
  shape t{};
  t.kind = shape_triangle;
  t.x[0] = x0, t.x[1] = x1, t.x[2] = x2;
  t.y[0] = y0, t.y[1] = y1, t.y[2] = y2;
  t.bx0 = min3(x0, x1, x2) - 1;
  t.bx1 = max3(x0, x1, x2) + 1;
  t.by0 = min3(y0, y1, y2) - 1;
  t.by1 = max3(y0, y1, y2) + 1;
  // The centroid, rounded as integer division does (toward zero).
  t.sx = (int64_t{x0} + x1 + x2 + 1) / 3;
  t.sy = (int64_t{y0} + y1 + y2 + 1) / 3;
  fill_shape(s, t, colour);
}

void win_circle(win_surface* s, int32_t cx, int32_t cy, int32_t r, uint32_t colour) {
  win_lock(s);
  circle(canvas_of(s), cx, cy, r, colour);
  win_unlock(s);
}

void win_fill_circle(win_surface* s, int32_t cx, int32_t cy, int32_t r, uint32_t colour) {
  shape k{};
  k.kind = shape_circle;
  k.x[0] = cx;
  k.y[0] = cy;
  k.r = r;
  const int64_t reach = (r > 0 ? r : 0) + 2;
  k.bx0 = k.x[0] - reach;
  k.bx1 = k.x[0] + reach;
  k.by0 = k.y[0] - reach;
  k.by1 = k.y[0] + reach;
  k.sx = cx;
  k.sy = cy;
  fill_shape(s, k, colour);
}

// ---------------------------------------------------------------------------
// Fonts and text

int32_t win_font_create(win_surface* s, win_font* font, txt_in face_name, int32_t height, int32_t weight,
                        int32_t italic, int32_t underline) {
  const char* face = face_name;
  font->height = height;
  font->weight = weight;
  font->italic = italic;
  font->underline = underline;
  font->x_offset = font->y_offset = 0;
  size_t n = 0;
  if (face != nullptr) {
    while (n < sizeof font->face - 1 && face[n] != 0) {
      font->face[n] = face[n];
      n++;
    }
  }
  font->face[n] = 0;
  return win_send(s, win_cmd_font_create, reinterpret_cast<intptr_t>(font), 0);
}

void win_font_free(win_surface* s, win_font* font) {
  if (font->glyph_cache != nullptr) {
    mem_free(font->glyph_cache);
    font->glyph_cache = nullptr;
  }
  if (font->handle == nullptr) return;
  if (win_send(s, win_cmd_font_delete, reinterpret_cast<intptr_t>(font), 0) == 0) return;
  // Without a window thread no text can be drawing with it. A refused command
  // (the caller holds the pixel lock) keeps the font: it may be in use.
  if (s->thread_state.load() == win_running || s->thread_state.load() == win_headless) return;
  mem_free(font->handle);
  font->handle = nullptr;
}

int32_t win_font_cell(const win_font* font, uint32_t code, uint8_t* out) {
  const font_face* ff = static_cast<const font_face*>(font->handle);
  if (ff == nullptr) return 1;
  code &= 0xFF;
  const int32_t w = font->widths[code], h = font->height;
  memset(out, 0, static_cast<size_t>(w) * static_cast<size_t>(h > 0 ? h : 0));
  const glyph_rec& g = ff->glyphs[code];
  const uint8_t* coverage = coverage_of(ff);
  const int32_t gy = ff->ascent - g.top;
  for (int32_t row = 0; row < g.rows; row++) {
    const int32_t y = gy + row;
    if (y < 0 || y >= h) continue;
    for (int32_t col = 0; col < g.width; col++) {
      const int32_t x = g.left + col;
      if (x >= 0 && x < w) out[y * w + x] = coverage[g.offset + static_cast<size_t>(row) * g.width + col];
    }
  }
  return 0;
}

int32_t win_do_font_create(win_surface*, win_font* font) {
  if (font->handle != nullptr) {
    mem_free(font->handle);
    font->handle = nullptr;
  }
  if (font->height < 1 || font->height > win_font_max_height) return 1;
  thr_lock(&font_lock);
  font_face* ff = build_font(font);
  thr_unlock(&font_lock);
  font->handle = ff;
  return ff != nullptr ? 0 : 1;
}

int32_t win_do_font_delete(win_surface*, win_font* font) {
  if (font->handle != nullptr) mem_free(font->handle);
  font->handle = nullptr;
  return 0;
}

int32_t win_text_width(const win_font* font, txt_in text_in) {
  const char* text = text_in;
  if (text == nullptr) return 0;
  int32_t w = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; p++) w += font->widths[*p];
  return w;
}

int32_t win_text(win_surface* s, win_font* font, txt_in text_in, int32_t width, int32_t fg, int32_t bg, int32_t y,
                 int32_t x) {
  const char* text = text_in;
  win_scheme_colors(s, &fg, &bg, s->swap_colors.load(std::memory_order_relaxed));
  const win_text_request r{font, text, width, fg, bg, y, x, 0};
  win_send(s, win_cmd_draw_text, reinterpret_cast<intptr_t>(&r), 0);
  return win_text_width(font, text);
}

// The box is kept unclipped for laying out the text and clipped for every
// pixel access. Clearing leaves the trailing part of the box that is already
// background alone: it scans, from the box's right end down to the text's
// end, for the last column that still holds something else.
int32_t win_do_text(win_surface* s, const win_text_request* r) {
  const win_font* f = r->font;
  if (f == nullptr) return 1;
  const font_face* ff = static_cast<const font_face*>(f->handle);
  const int64_t top = decode_position(r->y, f->height, 1) + f->y_offset;
  const int64_t left = decode_position(r->x, f->avg_width, 10) + f->x_offset;
  const int64_t bottom = top + f->height, right = left + decode_position(r->width, f->avg_width, 10);
  const uint32_t ink = static_cast<uint32_t>(r->fg) & 0xFFFFFF, paper = static_cast<uint32_t>(r->bg) & 0xFFFFFF;

  win_lock(s);
  const canvas c = canvas_of(s);
  if (c.p == nullptr) {
    win_unlock(s);
    return 1;
  }
  if (left >= c.w || right < 0 || top >= c.h || bottom < 0) {
    win_unlock(s);
    return 0;
  }
  clip_box k{left < 0 ? 0 : left, top < 0 ? 0 : top, right > c.w ? c.w : right, bottom > c.h ? c.h : bottom};
  clip_box changed = k;
  if (k.l < k.r && k.t < k.b) {
    if (r->text == nullptr) {
      fill_box(c, k, paper);
    } else {
      int64_t text_end = left + win_text_width(f, r->text);
      if (text_end > right) text_end = right;
      int64_t last = text_end - 1;  // last column to clear
      if (s->text_direct.load(std::memory_order_relaxed)) {
        changed.r = text_end < k.r ? text_end : k.r;
      } else {
        const int64_t stop = text_end > k.l ? text_end : k.l;
        for (int64_t x = k.r - 1; x >= stop && last < x; x--) {
          for (int64_t y = k.t; y < k.b; y++) {
            if (*at(c, x, y) != paper) {
              last = x;
              break;
            }
          }
        }
        changed.r = last + 1 < k.r ? last + 1 : k.r;
      }
      if (changed.r > k.l) fill_box(c, clip_box{k.l, k.t, changed.r, k.b}, paper);
      if (ff != nullptr) draw_glyphs(c, f, ff, r->text, left, top, k, ink);
    }
    if (!s->no_immediate_update.load(std::memory_order_relaxed) && changed.l < changed.r)
      win_invalidate_held(s, static_cast<int32_t>(changed.l), static_cast<int32_t>(changed.t),
                          static_cast<int32_t>(changed.r), static_cast<int32_t>(changed.b));
  }
  win_unlock(s);
  if (!s->no_immediate_update.load(std::memory_order_relaxed)) win_update(s);
  return 0;
}
