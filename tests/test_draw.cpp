// Drawing on a headless surface: primitives against plain references written
// out step by step, flood fills against a breadth-first search, filled shapes,
// flushing, colour schemes, fonts and text boxes.
#include <gtest/gtest.h>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/draw.h"
#include "runtime/win.h"
#include "tests/library_leaks.h"
namespace {

constexpr uint32_t black = 0x000000;

// Builds a surface of the given size and opens it without a window. A failed open is recorded as a
// non-fatal expectation, so the caller still gets the object back and the test goes on.
std::unique_ptr<win_surface> open_surface(int32_t w, int32_t h, bool double_buffered = false) {
  auto s = std::make_unique<win_surface>();
  s->width = w;
  s->height = h;
  s->double_buffered = double_buffered ? 1 : 0;
  EXPECT_EQ(win_open_headless(s.get()), 0);
  return s;
}

// A plain picture of the same size, for references.
struct picture {
  int32_t w, h;
  std::vector<uint32_t> px;
  // The pixel count is multiplied in size_t, so large pictures such as 4000 x 4000 do not overflow
  // int32_t.
  picture(int32_t w_, int32_t h_, uint32_t fill = black) : w(w_), h(h_), px(static_cast<size_t>(w_) * h_, fill) {}
  // Coordinates outside the picture are dropped, so a reference can walk a line or outline that
  // leaves the picture. get() has no such check, so its callers must stay inside.
  void set(int64_t x, int64_t y, uint32_t c) {
    if (x >= 0 && x < w && y >= 0 && y < h) px[static_cast<size_t>(y) * w + x] = c;
  }
  uint32_t get(int64_t x, int64_t y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// The picture is sized from the surface's current width and height. The copy is taken under the
// pixel lock, so no other locker changes the draw buffer partway through.
picture snapshot(win_surface* s) {
  picture p(s->width.load(), s->height.load());
  win_lock(s);
  std::memcpy(p.px.data(), s->draw, p.px.size() * sizeof(uint32_t));
  win_unlock(s);
  return p;
}

// Copies exactly p.px.size() pixels into the draw buffer, so the picture must have the surface's
// size.
void load(win_surface* s, const picture& p) {
  win_lock(s);
  std::memcpy(s->draw, p.px.data(), p.px.size() * sizeof(uint32_t));
  win_unlock(s);
}

// Where two pictures differ first, for messages.
std::string first_difference(const picture& a, const picture& b) {
  // Walks both pictures in row order using a's size and reports the first mismatch, with both
  // values in decimal. The string "none" means the pictures are equal.
  for (int32_t y = 0; y < a.h; y++)
    for (int32_t x = 0; x < a.w; x++)
      if (a.get(x, y) != b.get(x, y))
        return "(" + std::to_string(x) + "," + std::to_string(y) + "): " + std::to_string(a.get(x, y)) + " vs " +
               std::to_string(b.get(x, y));
  return "none";
}

// ---- references: the drawing rules walked from end to end ----

void ref_line(picture& p, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t c) {
  // The row is clamped rather than skipped, so a row above or below the surface is drawn on the
  // nearest edge row. For example, (10,-7)-(20,-7) on a 40-row picture lands on row 0, columns
  // 10..20. Columns off the sides are then dropped by set().
  if (y0 == y1) {
    const int64_t y = std::clamp<int64_t>(y0, 0, p.h - 1);
    for (int64_t x = std::min(x0, x1); x <= std::max(x0, x1); x++) p.set(x, y, c);
    return;
  }
  // Vertical lines clamp their column to the nearest edge column in the same way.
  if (x0 == x1) {
    const int64_t x = std::clamp<int64_t>(x0, 0, p.w - 1);
    for (int64_t y = std::min(y0, y1); y <= std::max(y0, y1); y++) p.set(x, y, c);
    return;
  }
  // For steep lines the axes are swapped, so the loop always steps along the longer axis and sets
  // one pixel per step.
  const bool steep = std::llabs(y1 - y0) > std::llabs(x1 - x0);
  if (steep) {
    std::swap(x0, y0);
    std::swap(x1, y1);
  }
  // Endpoints are ordered so x rises, which gives a reversed line the same pixels as the forward
  // one.
  if (x0 > x1) {
    std::swap(x0, x1);
    std::swap(y0, y1);
  }
  // This is an integer error walk with d starting at 2dy - dx. Tracing (0,0)-(3,1): dx=3, dy=1,
  // d=-1. It sets (0,0) and d becomes 1, then (1,0) and y steps with d=-3, then (2,1) with d=-1,
  // then (3,1).
  const int64_t dx = x1 - x0, dy = std::llabs(y1 - y0), sy = y1 > y0 ? 1 : -1;
  int64_t d = 2 * dy - dx, y = y0;
  for (int64_t x = x0; x <= x1; x++) {
    // Steep lines were walked with swapped axes, so the coordinates are swapped back when
    // plotting.
    if (steep)
      p.set(y, x, c);
    else
      p.set(x, y, c);
    // Using >= means a tie steps y. For (0,0)-(2,1), d starts at 0, so the second pixel is already
    // (1,1), as the "tie steps up" case expects.
    if (d >= 0) {
      y += sy;
      d += 2 * (dy - dx);
    } else {
      d += 2 * dy;
    }
  }
}

// The walk runs twice, once for the lower half (side 1) and once for the upper half (side -1).
// Each pass starts at the pole with dy = r and plots the mirrored pair at plus and minus dx until
// dy reaches 0. The centre row is plotted last, using the dx left by the final pass. For r <= 0
// neither loop runs, and only (cx,cy) is set.
void ref_circle(picture& p, int64_t cx, int64_t cy, int64_t r, uint32_t c) {
  int64_t dx = 0;
  for (int64_t side : {-1, 1}) {
    int64_t dy = r, e = 2 - 2 * r;
    dx = 0;
    while (dy > 0) {
      p.set(cx - dx, cy + side * dy, c);
      p.set(cx + dx, cy + side * dy, c);
      // dy is decremented before the error update, so the update uses the new dy.
      if (dy + e > 0) {
        dy--;
        e -= 2 * dy - 1;
      }
      if (dx > e) {
        dx++;
        e += 2 * dx + 1;
      }
    }
  }
  p.set(cx - dx, cy, c);
  p.set(cx + dx, cy, c);
}

// Breadth-first: the 4-connected pixels that are neither stop nor fill.
void ref_flood(picture& p, int32_t x, int32_t y, uint32_t stop, uint32_t fill) {
  // A pixel already in the fill colour counts as closed. This also serves as the visited mark, so
  // no separate visited set is needed.
  auto open = [&](int32_t a, int32_t b) {
    return a >= 0 && a < p.w && b >= 0 && b < p.h && p.get(a, b) != stop && p.get(a, b) != fill;
  };
  // A start that is outside, on a stop pixel or already filled changes nothing.
  if (!open(x, y)) return;
  std::deque<std::pair<int32_t, int32_t>> q{{x, y}};
  // Each pixel is coloured when it is queued, so it is queued at most once.
  p.set(x, y, fill);
  while (!q.empty()) {
    auto [a, b] = q.front();
    q.pop_front();
    const int32_t next[4][2] = {{a + 1, b}, {a - 1, b}, {a, b + 1}, {a, b - 1}};
    for (const auto& n : next) {
      if (open(n[0], n[1])) {
        p.set(n[0], n[1], fill);
        q.push_back({n[0], n[1]});
      }
    }
  }
}

// This value has a nonzero high byte, which any_marker looks for. Every colour drawn in this file
// has a zero high byte, so a pixel with a nonzero high byte can only be a leftover marker.
constexpr uint32_t ref_marker = 0x7F000000;

// Outline in a marker, flood from the start, outline again in the colour.
template <class Outline>
void ref_filled(picture& p, Outline outline, int32_t sx, int32_t sy, uint32_t c) {
  // The marker outline is the wall the flood stops at. Redrawing the outline in the real colour
  // then replaces every marker pixel. If the start lies on the outline, for example the lone
  // centre pixel of a radius-0 circle, the flood does nothing and only the outline is drawn.
  outline(p, ref_marker);
  ref_flood(p, sx, sy, ref_marker, c);
  outline(p, c);
}

bool any_marker(const picture& p) {
  for (uint32_t v : p.px)
    if ((v >> 24) != 0) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Lines and rectangles

struct line_case {
  const char* name;
  int32_t x0, y0, x1, y1;
  // When this list is empty, the case is compared against ref_line instead.
  std::vector<std::pair<int32_t, int32_t>> pixels;  // exactly these, when listed
};

TEST(draw_lines, stated_pixels) {
  const line_case cases[] = {
      {"off the left edge", -5, 10, 20, 10, {}},
      {"row above the surface", 10, -7, 20, -7, {}},
      {"shallow", 0, 0, 3, 1, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {"shallow reversed", 3, 1, 0, 0, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {"single point", 4, 4, 4, 4, {{4, 4}}},
      {"tie steps up", 0, 0, 2, 1, {{0, 0}, {1, 1}, {2, 1}}},
  };
  // Each case gets a fresh surface, so earlier lines cannot show up in later comparisons.
  for (const line_case& c : cases) {
    auto s = open_surface(100, 40);
    win_line(s.get(), c.x0, c.y0, c.x1, c.y1, 0xFFFFFF);
    picture got = snapshot(s.get());
    picture want(100, 40);
    if (c.pixels.empty()) {
      ref_line(want, c.x0, c.y0, c.x1, c.y1, 0xFFFFFF);
    } else {
      for (auto [x, y] : c.pixels) want.set(x, y, 0xFFFFFF);
    }
    EXPECT_EQ(first_difference(got, want), "none") << c.name;
  }
  // The two clamping examples, written out.
  auto s = open_surface(100, 40);
  // The start at x=-5 is clipped, so row 10 must hold exactly columns 0..20.
  win_line(s.get(), -5, 10, 20, 10, 0xFFFFFF);
  for (int32_t x = 0; x < 100; x++) EXPECT_EQ(win_get_pixel(s.get(), x, 10), x <= 20 ? 0xFFFFFFu : 0u) << x;
  // This is drawn on the same surface. Row 0 was still black, and row -7 must clamp onto it,
  // covering columns 10..20.
  win_line(s.get(), 10, -7, 20, -7, 0x00FF00);
  for (int32_t x = 0; x < 100; x++) EXPECT_EQ(win_get_pixel(s.get(), x, 0), x >= 10 && x <= 20 ? 0x00FF00u : 0u) << x;
}

// Lines that start or end far outside are walked only where they can show;
// the pixels must be those of the full walk.
TEST(draw_lines, clipped_walk_matches_the_full_walk) {
  // The seed is fixed, so every run checks the same 3000 lines. Every third line takes endpoints
  // from -3000..3000, and the rest take endpoints from -20..140 around the 120 x 90 surface.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> far(-3000, 3000), near(-20, 140);
  for (int i = 0; i < 3000; i++) {
    auto& d = (i % 3 == 0) ? far : near;
    const int32_t x0 = d(rng), y0 = d(rng), x1 = d(rng), y1 = d(rng);
    auto s = open_surface(120, 90);
    win_line(s.get(), x0, y0, x1, y1, 0xABCDEF);
    picture want(120, 90);
    ref_line(want, x0, y0, x1, y1, 0xABCDEF);
    // ASSERT stops the test at the first differing line and prints its endpoints.
    ASSERT_EQ(first_difference(snapshot(s.get()), want), "none") << x0 << "," << y0 << " - " << x1 << "," << y1;
  }
}

TEST(draw_rects, fill_rows_and_outline) {
  struct rect_case {
    int32_t x0, y0, x1, y1;
  };
  // The cases cover reversed corners, a zero-height rectangle, one partly off the top-left, ones
  // wholly above and below, and one wider than the surface.
  const rect_case cases[] = {{0, 0, 9, 9}, {9, 9, 0, 0}, {3, 5, 12, 5}, {-4, -6, 5, 3},
                             {2, -20, 8, -10}, {2, 40, 8, 55}, {-50, 10, 200, 12}};
  for (const rect_case& c : cases) {
    auto s = open_surface(30, 30);
    win_fill_rect(s.get(), c.x0, c.y0, c.x1, c.y1, 0x112233);
    picture want(30, 30);
    // The fill reference is the rows from min y + 1 to max y, each drawn as a horizontal line, so
    // the top row is excluded. Because ref_line clamps rows, {2,-20,8,-10} still expects columns
    // 2..8 on row 0. The zero-height case {3,5,12,5} expects nothing at all.
    for (int64_t y = std::min(c.y0, c.y1) + 1; y <= std::max(c.y0, c.y1); y++) ref_line(want, c.x0, y, c.x1, y, 0x112233);
    EXPECT_EQ(first_difference(snapshot(s.get()), want), "none") << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;

    auto o = open_surface(30, 30);
    win_rect(o.get(), c.x0, c.y0, c.x1, c.y1, 0x445566);
    picture outline(30, 30);
    // The outline reference is the left, right, top and bottom edges, each drawn as a full
    // ref_line with the same clamping.
    ref_line(outline, c.x0, c.y0, c.x0, c.y1, 0x445566);
    ref_line(outline, c.x1, c.y0, c.x1, c.y1, 0x445566);
    ref_line(outline, c.x0, c.y0, c.x1, c.y0, 0x445566);
    ref_line(outline, c.x0, c.y1, c.x1, c.y1, 0x445566);
    EXPECT_EQ(first_difference(snapshot(o.get()), outline), "none");
  }
  // The stated example: rows 1..9, row 0 left alone.
  auto s = open_surface(20, 20);
  // Checks column 5: rows 1..9 are white, and row 0 and rows 10 and below stay black.
  win_fill_rect(s.get(), 0, 0, 9, 9, 0xFFFFFF);
  for (int32_t y = 0; y < 20; y++) EXPECT_EQ(win_get_pixel(s.get(), 5, y), y >= 1 && y <= 9 ? 0xFFFFFFu : 0u) << y;
}

// ---------------------------------------------------------------------------
// Flood fill

// Random walls in a few colours, the fill colour among them.
picture random_walls(int32_t w, int32_t h, uint32_t seed_value, uint32_t fill) {
  // This makes w*h/3 random placements, which may hit the same spot more than once. Each placement
  // is one of two wall colours or the fill colour itself, so the flood has to deal with pixels
  // that are already filled.
  std::mt19937 rng(seed_value);
  picture p(w, h);
  const uint32_t colours[] = {0x0000FF, 0x00FF00, fill};
  for (int i = 0; i < w * h / 3; i++) p.set(rng() % w, rng() % h, colours[rng() % 3]);
  return p;
}

TEST(draw_flood, same_region_as_a_breadth_first_search) {
  const int32_t limits[] = {win_fill_stack_max, 3, 1};  // the small stacks take the rescanning path
  for (int32_t limit : limits) {
    // The stack limit is global state shared with the fill code. It is reset to win_fill_stack_max
    // after the loops.
    win_fill_stack_limit.store(limit);
    for (uint32_t seed_value = 1; seed_value <= 40; seed_value++) {
      const uint32_t fill = 0xFF8800;
      picture start = random_walls(64, 48, seed_value, fill);
      auto s = open_surface(64, 48);
      load(s.get(), start);
      // The start point moves with the seed. For example, seed 10 gives (70 % 64, 50 % 48) =
      // (6,2). A start on a wall or fill pixel must leave both pictures unchanged.
      const int32_t x = static_cast<int32_t>(seed_value * 7 % 64), y = static_cast<int32_t>(seed_value * 5 % 48);
      win_flood_fill(s.get(), x, y, 0x0000FF, fill);
      picture want = start;
      ref_flood(want, x, y, 0x0000FF, fill);
      ASSERT_EQ(first_difference(snapshot(s.get()), want), "none") << "limit " << limit << " seed " << seed_value;
    }
  }
  win_fill_stack_limit.store(win_fill_stack_max);
}

// A comb: one run at the bottom opens into hundreds of teeth, more than the
// smallest stack holds at once.
TEST(draw_flood, comb_with_a_tiny_stack) {
  win_fill_stack_limit.store(2);
  // Walls stand in the odd columns 1..399 on rows 0..97. The 201 even columns are open teeth,
  // joined only by the open rows 98 and 99 along the bottom.
  picture comb(401, 100);
  for (int32_t x = 1; x < 401; x += 2)
    for (int32_t y = 0; y < 98; y++) comb.set(x, y, 0x0000FF);
  auto s = open_surface(401, 100);
  load(s.get(), comb);
  win_flood_fill(s.get(), 0, 99, 0x0000FF, 0xFFFFFF);
  // The default limit is put back before the comparison.
  win_fill_stack_limit.store(win_fill_stack_max);
  picture want = comb;
  ref_flood(want, 0, 99, 0x0000FF, 0xFFFFFF);
  EXPECT_EQ(first_difference(snapshot(s.get()), want), "none");
}

TEST(draw_flood, nothing_from_a_stop_or_fill_pixel_or_outside) {
  auto s = open_surface(10, 10);
  // Four fills that must all be no-ops: one starting on the stop colour, one starting on the fill
  // colour, one at x = -1, and one at y = 10, which equals the height.
  win_put_pixel(s.get(), 2, 2, 0x0000FF);
  win_put_pixel(s.get(), 3, 3, 0x00FF00);
  win_flood_fill(s.get(), 2, 2, 0x0000FF, 0x00FF00);
  win_flood_fill(s.get(), 3, 3, 0x0000FF, 0x00FF00);
  win_flood_fill(s.get(), -1, 3, 0x0000FF, 0x00FF00);
  win_flood_fill(s.get(), 3, 10, 0x0000FF, 0x00FF00);
  picture want(10, 10);
  want.set(2, 2, 0x0000FF);
  want.set(3, 3, 0x00FF00);
  EXPECT_EQ(first_difference(snapshot(s.get()), want), "none");
}

TEST(draw_flood, whole_large_surface) {
  // There is no stop pixel, so every one of the 16 million black pixels must turn to the fill
  // colour. The count is taken under the pixel lock.
  auto s = open_surface(4000, 4000);
  win_flood_fill(s.get(), 1234, 3210, 0x0000FF, 0x336699);
  win_lock(s.get());
  size_t wrong = 0;
  for (size_t i = 0; i < size_t{4000} * 4000; i++) wrong += s->draw[i] != 0x336699;
  win_unlock(s.get());
  EXPECT_EQ(wrong, 0u);
}

// ---------------------------------------------------------------------------
// Circles and triangles

TEST(draw_shapes, circles_as_walked) {
  // The radii include a negative one and zero. By ref_circle, both of these expect only the centre
  // pixel.
  for (int32_t r : {-3, 0, 1, 2, 3, 5, 8, 17}) {
    auto s = open_surface(60, 60);
    win_circle(s.get(), 30, 29, r, 0xFFFF00);
    picture want(60, 60);
    ref_circle(want, 30, 29, r, 0xFFFF00);
    EXPECT_EQ(first_difference(snapshot(s.get()), want), "none") << r;
  }
}

TEST(draw_shapes, filled_circle_is_outline_and_inside_without_marker) {
  for (int32_t r : {0, 1, 2, 3, 5, 9, 20}) {
    auto s = open_surface(60, 60);
    win_fill_circle(s.get(), 28, 31, r, 0x00CC00);
    picture got = snapshot(s.get());
    // The surface must hold no pixel with a nonzero high byte, which is the mark ref_filled uses
    // for its own outline.
    EXPECT_FALSE(any_marker(got)) << r;
    picture want(60, 60);
    ref_filled(want, [&](picture& p, uint32_t c) { ref_circle(p, 28, 31, r, c); }, 28, 31, 0x00CC00);
    EXPECT_EQ(first_difference(got, want), "none") << r;
  }
}

// Two overlapping dots of one colour: the second must be whole although its
// centre already has its colour.
TEST(draw_shapes, filled_circle_over_its_own_colour) {
  auto s = open_surface(60, 60);
  win_fill_circle(s.get(), 25, 30, 5, 0x00FF00);
  win_fill_circle(s.get(), 28, 30, 5, 0x00FF00);
  // When ref_filled runs for cx = 28 on want, its flood starts on a pixel the first dot already
  // filled, so nothing inside is filled. The second dot is therefore drawn alone on a black
  // picture, and its non-black pixels are laid over want.
  picture want(60, 60);
  for (int32_t cx : {25, 28})
    ref_filled(want, [&](picture& p, uint32_t c) { ref_circle(p, cx, 30, 5, c); }, cx, 30, 0x00FF00);
  picture second(60, 60);
  ref_filled(second, [&](picture& p, uint32_t c) { ref_circle(p, 28, 30, 5, c); }, 28, 30, 0x00FF00);
  for (size_t i = 0; i < second.px.size(); i++)
    if (second.px[i] != black) want.px[i] = second.px[i];
  EXPECT_EQ(first_difference(snapshot(s.get()), want), "none");
}

TEST(draw_shapes, filled_triangles_match_outline_and_flood) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int32_t> d(2, 77);
  int checked = 0;
  while (checked < 200) {
    // Vertices are chosen in 2..77, inside the 80 x 80 surface.
    const int32_t x[3] = {d(rng), d(rng), d(rng)}, y[3] = {d(rng), d(rng), d(rng)};
    // area2 is the cross product of two edges, which is twice the signed area. Triangles with
    // |area2| < 300 are skipped and do not count toward the 200.
    const int64_t area2 = int64_t{x[1] - x[0]} * (y[2] - y[0]) - int64_t{y[1] - y[0]} * (x[2] - x[0]);
    if (std::llabs(area2) < 300) continue;  // thin ones have their own case
    checked++;
    auto s = open_surface(80, 80);
    win_fill_triangle(s.get(), x[0], y[0], x[1], y[1], x[2], y[2], 0xCC3300);
    picture got = snapshot(s.get());
    ASSERT_FALSE(any_marker(got));
    picture want(80, 80);
    auto outline = [&](picture& p, uint32_t c) {
      ref_line(p, x[0], y[0], x[1], y[1], c);
      ref_line(p, x[1], y[1], x[2], y[2], c);
      ref_line(p, x[2], y[2], x[0], y[0], c);
    };
    // The flood starts at the centroid, rounded as (sum + 1) / 3. For example, x values 2, 10 and
    // 30 give 43 / 3 = 14.
    ref_filled(want, outline, (x[0] + x[1] + x[2] + 1) / 3, (y[0] + y[1] + y[2] + 1) / 3, 0xCC3300);
    ASSERT_EQ(first_difference(got, want), "none") << x[0] << "," << y[0] << " " << x[1] << "," << y[1] << " " << x[2]
                                                   << "," << y[2];
  }
}

TEST(draw_shapes, thin_triangle_gets_its_outline_only) {
  auto s = open_surface(40, 20);
  // Here area2 is 28 * 1 - 0 * 14 = 28, so the expected result is just the three edges, with no
  // interior pixels.
  win_fill_triangle(s.get(), 2, 10, 30, 10, 16, 11, 0xFFFFFF);
  picture want(40, 20);
  ref_line(want, 2, 10, 30, 10, 0xFFFFFF);
  ref_line(want, 30, 10, 16, 11, 0xFFFFFF);
  ref_line(want, 16, 11, 2, 10, 0xFFFFFF);
  EXPECT_EQ(first_difference(snapshot(s.get()), want), "none");
}

// An arrow whose centroid is off the surface: its visible part is filled,
// nothing outside it changes, no marker is left.
TEST(draw_shapes, triangle_partly_off_the_surface) {
  auto s = open_surface(50, 50);
  // Two vertices sit at x = -30. In the reference they are shifted 50 columns right to x = 20, and
  // the tip becomes x = 70.
  win_fill_triangle(s.get(), -30, 10, 20, 25, -30, 40, 0x123456);
  picture got = snapshot(s.get());
  EXPECT_FALSE(any_marker(got));
  // Reference on a wider picture shifted right, then cut back.
  picture wide(100, 50);
  auto outline = [&](picture& p, uint32_t c) {
    ref_line(p, 20, 10, 70, 25, c);
    ref_line(p, 70, 25, 20, 40, c);
    ref_line(p, 20, 40, 20, 10, c);
  };
  // The flood starts at (37,25) in the wide picture. That is column -13 on the surface, outside
  // it.
  ref_filled(wide, outline, 37, 25, 0x123456);
  picture want(50, 50);
  // Columns 50..99 of the wide picture are surface columns 0..49.
  for (int32_t y = 0; y < 50; y++)
    for (int32_t x = 0; x < 50; x++) want.set(x, y, wide.get(x + 50, y));
  // Column 0 is where the surface cuts the shape; the outline is not there.
  for (int32_t y = 0; y < 50; y++) got.set(0, y, want.get(0, y));
  EXPECT_EQ(first_difference(got, want), "none");
}

// Shapes far off the surface or cut by it write nothing outside (the address
// sanitizer watches) and leave no marker.
TEST(draw_shapes, off_the_surface_stays_inside_the_buffer) {
  auto s = open_surface(64, 48);
  // The endpoints reach the int32_t limits, where coordinate differences do not fit in 32 bits.
  const int32_t big = INT32_MAX, small = INT32_MIN;
  win_line(s.get(), small, small, big, big, 0x010101);
  win_line(s.get(), small, 5, big, 6, 0x020202);
  win_line(s.get(), 5, small, 6, big, 0x030303);
  win_line(s.get(), small, 20, big, 20, 0x040404);
  win_rect(s.get(), small, small, big, big, 0x050505);
  win_fill_rect(s.get(), small, small, big, big, 0x060606);
  win_fill_rect(s.get(), -100, -100, -50, -50, 0x070707);
  win_triangle(s.get(), small, 0, big, 10, 0, big, 0x080808);
  win_fill_triangle(s.get(), small, 0, big, 10, 0, big, 0x090909);
  win_fill_triangle(s.get(), -2000000000, -2000000000, 2000000000, -1999999000, 30, 2000000000, 0x0A0A0A);
  win_fill_triangle(s.get(), 1000, 1000, 1100, 1000, 1050, 1100, 0x0B0B0B);
  win_circle(s.get(), -70, 20, 100, 0x0C0C0C);
  win_fill_circle(s.get(), -70, 20, 100, 0x0D0D0D);
  win_fill_circle(s.get(), 100, 100, 60, 0x0E0E0E);
  win_fill_circle(s.get(), big, small, 1000, 0x0F0F0F);
  win_fill_circle(s.get(), 32, 24, 3000, 0x101010);
  win_flood_fill(s.get(), 63, 47, 0x999999, 0x111111);
  // Column 64 is one past the right edge of the 64-wide surface. Reading it back must give 0.
  win_put_pixel(s.get(), 64, 0, 0x121212);
  win_put_pixel(s.get(), -1, -1, 0x121212);
  EXPECT_EQ(win_get_pixel(s.get(), 64, 0), 0u);
  EXPECT_FALSE(any_marker(snapshot(s.get())));
}

// ---------------------------------------------------------------------------
// Flush, clear, invalidation, size

TEST(draw_flush, bounding_box_of_the_changes) {
  // The surface is double buffered, so changes reach the shown buffer only through a flush.
  auto s = open_surface(40, 30, true);
  int32_t l, t, r, b;
  // Drains whatever region opening the surface left pending. The return value is ignored.
  win_take_invalid(s.get(), &l, &t, &r, &b);
  // A flush with nothing changed returns 0 and leaves no invalid region.
  EXPECT_EQ(win_flush(s.get(), 0, 0, 40, 30), 0);
  EXPECT_EQ(win_take_invalid(s.get(), &l, &t, &r, &b), 0);

  win_put_pixel(s.get(), 7, 3, 0xFFFFFF);
  EXPECT_EQ(win_flush(s.get(), 0, 0, 40, 30), 1);
  ASSERT_EQ(win_take_invalid(s.get(), &l, &t, &r, &b), 1);
  // The box is right- and bottom-exclusive: the single pixel (7,3) gives 7,3,8,4.
  EXPECT_EQ(std::vector<int32_t>({l, t, r, b}), std::vector<int32_t>({7, 3, 8, 4}));
  EXPECT_EQ(s->shown[3 * 40 + 7], 0xFFFFFFu);

  win_put_pixel(s.get(), 5, 2, 0x111111);
  win_put_pixel(s.get(), 1, 7, 0x222222);
  win_put_pixel(s.get(), 39, 29, 0x333333);
  // The region's right edge 39 is exclusive, so (39,29) is outside it, and (1,7) lies left of
  // column 2.
  EXPECT_EQ(win_flush(s.get(), 2, 0, 39, 30), 1) << "only (5,2) lies inside";
  ASSERT_EQ(win_take_invalid(s.get(), &l, &t, &r, &b), 1);
  EXPECT_EQ(std::vector<int32_t>({l, t, r, b}), std::vector<int32_t>({5, 2, 6, 3}));
  // (1,7) was not in the region, so it is not copied to the shown buffer yet.
  EXPECT_EQ(s->shown[7 * 40 + 1], 0u);

  EXPECT_EQ(win_flush(s.get(), -100, -100, 1000, 1000), 1) << "clipped, not refused";
  ASSERT_EQ(win_take_invalid(s.get(), &l, &t, &r, &b), 1);
  // The pending changes (1,7) and (39,29) are flushed now, giving the box 1,7,40,30. After this,
  // shown equals draw.
  EXPECT_EQ(std::vector<int32_t>({l, t, r, b}), std::vector<int32_t>({1, 7, 40, 30}));
  EXPECT_EQ(snapshot(s.get()).px, std::vector<uint32_t>(s->shown, s->shown + 40 * 30));
  // A region wholly off the surface flushes nothing and returns 0.
  EXPECT_EQ(win_flush(s.get(), 50, 50, 60, 60), 0);
}

TEST(draw_flush, single_buffer_shows_everything) {
  auto s = open_surface(20, 10);
  int32_t l, t, r, b;
  win_take_invalid(s.get(), &l, &t, &r, &b);
  // Without a back buffer, even a 1 x 1 region reports the whole surface as invalid.
  EXPECT_EQ(win_flush(s.get(), 3, 3, 4, 4), 1);
  ASSERT_EQ(win_take_invalid(s.get(), &l, &t, &r, &b), 1);
  EXPECT_EQ(std::vector<int32_t>({l, t, r, b}), std::vector<int32_t>({0, 0, 20, 10}));
}

TEST(draw_flush, clear_through_the_scheme) {
  struct clear_case {
    int32_t scheme;
    int32_t colour;
    uint32_t pixel;
  };
  // In these cases schemes 0 and 7 keep the given colour, while schemes 1, 2 and 3 replace it with
  // the fixed pixel listed.
  const clear_case cases[] = {{0, 0x505050, 0x505050}, {1, 0x505050, 0x000000}, {2, 0x505050, 0xCCCCCC},
                              {3, 0x505050, 0xFFFFFF}, {7, 0x123456, 0x123456}};
  for (const clear_case& c : cases) {
    auto s = open_surface(8, 4, true);
    s->scheme = c.scheme;
    // Index 31 is the last pixel of the 8 x 4 surface. With the last argument 0, only the back
    // buffer is written. With 1, the shown buffer is written too.
    win_clear(s.get(), c.colour, 0);
    EXPECT_EQ(s->back[31], c.pixel) << c.scheme;
    EXPECT_EQ(s->shown[31], 0u) << "not shown yet";
    win_clear(s.get(), c.colour, 1);
    EXPECT_EQ(s->shown[0], c.pixel);
  }
}

TEST(draw_flush, resize_gives_black_buffers_of_the_new_size) {
  auto s = open_surface(30, 20, true);
  // The fill starts at y = -1 so that row 0 is included, since fills begin at min y + 1.
  win_fill_rect(s.get(), 0, -1, 29, 19, 0xFFFFFF);
  win_flush(s.get(), 0, 0, 30, 20);
  EXPECT_EQ(win_resize(s.get(), 50, 10), 0);
  EXPECT_EQ(s->width.load(), 50);
  EXPECT_EQ(s->height.load(), 10);
  // After a resize, size_settle is set to win_settle_count.
  EXPECT_EQ(s->size_settle.load(), win_settle_count);
  EXPECT_EQ(snapshot(s.get()).px, std::vector<uint32_t>(500, 0));
  EXPECT_EQ(std::vector<uint32_t>(s->shown, s->shown + 500), std::vector<uint32_t>(500, 0));
  EXPECT_EQ(win_resize(s.get(), 0, 10), 1);
  EXPECT_EQ(win_resize(s.get(), 10, win_max_side + 1), 1);
  EXPECT_EQ(s->width.load(), 50);
}

TEST(draw_flush, ended_surface_draws_nothing_and_takes_no_command) {
  auto s = open_surface(30, 20);
  win_font font{};
  // The font is made before closing, so freeing can be checked once the window thread has ended.
  ASSERT_EQ(win_font_create(s.get(), &font, "DejaVu Sans", 12, 400, 0, 0), 0);
  EXPECT_EQ(win_close(s.get()), 0);
  EXPECT_EQ(s->thread_state.load(), win_ended);
  EXPECT_EQ(s->draw, nullptr);
  // These calls follow the close and must return without touching any buffer, since draw is now
  // null.
  win_line(s.get(), 0, 0, 10, 10, 0xFFFFFF);
  win_fill_circle(s.get(), 5, 5, 3, 0xFFFFFF);
  win_flood_fill(s.get(), 1, 1, 0, 0xFFFFFF);
  EXPECT_EQ(win_get_pixel(s.get(), 1, 1), 0u);
  EXPECT_EQ(win_flush(s.get(), 0, 0, 30, 20), 0);
  // Resize and set-title are refused with 1 after the close.
  EXPECT_EQ(win_resize(s.get(), 10, 10), 1);
  EXPECT_EQ(win_set_title(s.get(), "x"), 1);
  win_text(s.get(), &font, "abc", 100, 0xFFFFFF, 0, 0, 0);
  win_font_free(s.get(), &font);
  EXPECT_EQ(font.handle, nullptr) << "freed without a window thread to ask";
}

// ---------------------------------------------------------------------------
// Colours

TEST(draw_colours, schemes) {
  struct scheme_case {
    int32_t scheme, no_highlight, swap;
    int32_t fg, bg;
    int32_t want_fg, want_bg;
  };
  // Reading the cases: under scheme 0, a negative background becomes its magnitude unless
  // no_highlight is set. Scheme 1 gives a white foreground and a black background, or 0x303030 for
  // a negative background without no_highlight. Scheme 4 leaves both colours alone. With swap set,
  // the two mapped results are exchanged.
  const scheme_case cases[] = {
      {0, 0, 0, 0x123456, 0x654321, 0x123456, 0x654321}, {0, 0, 0, 0x123456, -0x202020, 0x123456, 0x202020},
      {0, 1, 0, 0x123456, -0x202020, 0x123456, -0x202020}, {1, 0, 0, 0x123456, 5, 0xFFFFFF, 0x000000},
      {1, 0, 0, 0x123456, -5, 0xFFFFFF, 0x303030},        {1, 1, 0, 0x123456, -5, 0xFFFFFF, 0x000000},
      {2, 0, 0, 0x123456, 0, 0x000000, 0xCCCCCC},         {2, 0, 0, 0x123456, -1, 0x000000, 0xC0C0C0},
      {3, 0, 0, 0x123456, 7, 0x000000, 0xFFFFFF},         {3, 0, 0, 0x123456, -7, 0x000000, 0xF0F0F0},
      {4, 0, 0, 0x123456, -7, 0x123456, -7},              {1, 0, 1, 0x123456, 5, 0x000000, 0xFFFFFF},
      {0, 0, 1, 0x123456, -0x10, 0x10, 0x123456},
  };
  for (const scheme_case& c : cases) {
    // The surface is value-initialised and never opened. Only the scheme fields matter to
    // win_scheme_colors.
    win_surface s{};
    s.scheme = c.scheme;
    s.scheme_no_highlight = c.no_highlight;
    int32_t fg = c.fg, bg = c.bg;
    win_scheme_colors(&s, &fg, &bg, c.swap);
    EXPECT_EQ(fg, c.want_fg) << c.scheme << " " << c.bg;
    EXPECT_EQ(bg, c.want_bg) << c.scheme << " " << c.bg;
  }
  // The high byte is dropped and the first and third bytes change places: 0xFF123456 becomes
  // 0x563412.
  EXPECT_EQ(win_rgb_swap(0xFF123456u), 0x563412u);
}

// ---------------------------------------------------------------------------
// Fonts and text

struct text_box : ::testing::Test {
  // Each test gets a 400 x 120 surface and a 20-pixel font. The surface is painted paper, and any
  // invalid region is drained so none is pending at the start.
  std::unique_ptr<win_surface> s;
  win_font font{};
  static constexpr uint32_t paper = 0x203040, ink = 0xF0E0D0;
  void SetUp() override {
    s = open_surface(400, 120);
    ASSERT_EQ(win_font_create(s.get(), &font, "DejaVu Sans", 20, 400, 0, 0), 0);
    // The fill starts at y = -1 so that row 0 is painted too.
    win_fill_rect(s.get(), 0, -1, 399, 119, paper);
    int32_t l, t, r, b;
    win_take_invalid(s.get(), &l, &t, &r, &b);
  }
  void TearDown() override {
    win_font_free(s.get(), &font);
    EXPECT_EQ(font.handle, nullptr);
  }
  // Columns and rows holding anything but the paper colour.
  struct extent {
    // These starting values mean nothing was found, with left greater than right.
    int32_t left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
  };
  // Returns the bounding box of every pixel that differs from the given background, read from a
  // snapshot.
  extent ink_extent(uint32_t background) {
    extent e;
    picture p = snapshot(s.get());
    for (int32_t y = 0; y < p.h; y++)
      for (int32_t x = 0; x < p.w; x++)
        if (p.get(x, y) != background) {
          e.left = std::min(e.left, x);
          e.right = std::max(e.right, x);
          e.top = std::min(e.top, y);
          e.bottom = std::max(e.bottom, y);
        }
    return e;
  }
};

// A character's cell coverage is what text drawing puts down: white on
// black blends each channel to the coverage itself, (255 c + 127) / 255 = c.
TEST_F(text_box, a_cell_is_what_text_drawing_lays_down) {
  // The codes include W, two letters with descenders, one byte above ASCII, and a space, which has
  // no ink.
  for (const uint8_t code : {uint8_t{'W'}, uint8_t{'g'}, uint8_t{'j'}, uint8_t{0xC4}, uint8_t{' '}}) {
    const int32_t w = font.widths[code];
    // The cell is prefilled with 0xEE, so any byte win_font_cell leaves unwritten shows up as a
    // mismatch.
    std::vector<uint8_t> cell(static_cast<size_t>(w) * font.height, 0xEE);
    ASSERT_EQ(win_font_cell(&font, code, cell.data()), 0);
    win_fill_rect(s.get(), 0, -1, 399, 119, 0);
    const char text[2] = {static_cast<char>(code), 0};
    // The box is exactly one glyph wide and placed at the top-left corner.
    win_text(s.get(), &font, text, w, 0xFFFFFF, 0, 0, 0);
    int32_t inked = 0;
    for (int32_t y = 0; y < font.height; y++)
      for (int32_t x = 0; x < w; x++) {
        ASSERT_EQ(win_get_pixel(s.get(), x, y) & 0xFF, cell[static_cast<size_t>(y) * w + x]) << code << " " << x << "," << y;
        inked += cell[static_cast<size_t>(y) * w + x] != 0;
      }
    // The space must have no coverage at all, and every other character must have some.
    EXPECT_EQ(inked > 0, code != ' ') << code;
  }
  win_font no_font{};
  uint8_t none[4];
  // A zero-initialised font has no glyphs, and asking it for a cell is refused with 1.
  EXPECT_EQ(win_font_cell(&no_font, 'a', none), 1);
}

TEST_F(text_box, widths_and_average) {
  EXPECT_GT(font.widths[uint8_t{'W'}], font.widths[uint8_t{'i'}]);
  EXPECT_EQ(font.widths[uint8_t{'a'}], win_text_width(&font, "a"));
  // Text width is the sum of the per-byte widths.
  EXPECT_EQ(win_text_width(&font, "Wai"), font.widths[uint8_t{'W'}] + font.widths[uint8_t{'a'}] + font.widths[uint8_t{'i'}]);
  int32_t sum = 0;
  for (int c = 32; c <= 125; c++) sum += font.widths[c];
  // avg_width is in tenths of a pixel: the widths of the 94 codes 32..125 are summed, multiplied
  // by 10 and divided by 94.
  EXPECT_EQ(font.avg_width, sum * 10 / 94);
  EXPECT_EQ(win_text_width(&font, ""), 0);
  EXPECT_EQ(win_text_width(&font, nullptr), 0);
}

// The text's box starts at column n x average width / 10 plus the font's offset.
TEST_F(text_box, column_and_line_positions) {
  font.avg_width = 80;
  font.x_offset = 3;
  font.y_offset = 2;
  // The arguments after the colours are y, then x. With avg_width 80, two columns are 2 * 80 / 10
  // = 16 pixels, so the box starts at 16 + 3 = 19. The background 0x000001 differs from paper, so
  // the whole box shows in the extent. The return value is the text's width.
  EXPECT_EQ(win_text(s.get(), &font, "abc", 300, ink, 0x000001, 0, win_columns(2)), win_text_width(&font, "abc"));
  extent e = ink_extent(paper);
  EXPECT_EQ(e.left, 16 + 3);
  EXPECT_EQ(e.top, 2);
  EXPECT_EQ(e.bottom, 2 + font.height - 1);

  win_fill_rect(s.get(), 0, -1, 399, 119, paper);
  font.x_offset = font.y_offset = 0;
  // The box is five columns wide (5 * 8 = 40 pixels), two lines down (y = 2 * height) and at x =
  // 7, so its last column is 46.
  win_text(s.get(), &font, "abc", win_columns(5), ink, 0x000001, win_lines(2), 7);
  e = ink_extent(paper);
  EXPECT_EQ(e.left, 7);
  EXPECT_EQ(e.top, 2 * font.height);
  EXPECT_EQ(e.right, 7 + 5 * 8 - 1) << "the box is five columns wide and holds nothing but background after the text";
}

TEST_F(text_box, shorter_text_clears_exactly_the_old_remainder) {
  // Eight W's are drawn in a 300-wide box starting at column 10. Only the inked part is recorded
  // as first.
  win_text(s.get(), &font, "WWWWWWWW", 300, ink, paper, 30, 10);
  const extent first = ink_extent(paper);
  int32_t l, t, r, b;
  win_take_invalid(s.get(), &l, &t, &r, &b);
  // Column 311 lies beyond the box's end at 310, and column 5 lies before its start at 10. Neither
  // may be touched.
  win_put_pixel(s.get(), 311, 35, 0x00FF00);  // beyond the box: never touched
  win_put_pixel(s.get(), 5, 35, 0x00FF00);

  // The invalid region runs only to where the old W's ended, not to the end of the 300-pixel box.
  // The rows run from 30 to 30 + height, bottom-exclusive.
  win_text(s.get(), &font, "ii", 300, ink, paper, 30, 10);
  ASSERT_EQ(win_take_invalid(s.get(), &l, &t, &r, &b), 1);
  EXPECT_EQ(l, 10);
  EXPECT_EQ(r, first.right + 1) << "invalidated up to where the old text ended";
  EXPECT_EQ(t, 30);
  EXPECT_EQ(b, 30 + font.height);
  const int32_t end = 10 + win_text_width(&font, "ii");
  for (int32_t y = 30; y < 30 + font.height; y++)
    for (int32_t x = end; x < 310; x++) ASSERT_EQ(win_get_pixel(s.get(), x, y), paper) << x << "," << y;
  EXPECT_EQ(win_get_pixel(s.get(), 311, 35), 0x00FF00u);
  EXPECT_EQ(win_get_pixel(s.get(), 5, 35), 0x00FF00u);
}

TEST_F(text_box, direct_text_leaves_the_rest_of_the_box) {
  win_text(s.get(), &font, "WWWWWWWW", 300, ink, paper, 30, 10);
  const extent first = ink_extent(paper);
  // With text_direct set, the rest of the box is not repainted, so the old W ink past "ii" stays
  // and the right edge is unchanged.
  s->text_direct = 1;
  win_text(s.get(), &font, "ii", 300, ink, paper, 30, 10);
  EXPECT_EQ(ink_extent(paper).right, first.right);
}

TEST_F(text_box, null_text_fills_the_box_and_boxes_off_the_surface_are_clipped) {
  // Null text paints the whole box in the background: 50 columns from x = 20 give a right edge of
  // 69, and the rows run from y = 10 for one font height.
  win_text(s.get(), &font, nullptr, 50, ink, 0x0000FF, 10, 20);
  extent e = ink_extent(paper);
  EXPECT_EQ(std::vector<int32_t>({e.left, e.top, e.right, e.bottom}),
            std::vector<int32_t>({20, 10, 69, 10 + font.height - 1}));
  win_fill_rect(s.get(), 0, -1, 399, 119, paper);
  // The first box is cut by the top and left edges and the second by the right and bottom edges.
  // The last two lie wholly off the surface and must draw nothing.
  win_text(s.get(), &font, "Wide text cut on the left", 1000, ink, 0x000001, -8, -40);
  win_text(s.get(), &font, "and on the right", 1000, ink, 0x000001, 110, 380);
  win_text(s.get(), &font, "nowhere", 100, ink, 0x000001, 500, 10);
  win_text(s.get(), &font, "nowhere", 100, ink, 0x000001, 10, -200);
  e = ink_extent(paper);
  EXPECT_EQ(e.left, 0);
  EXPECT_EQ(e.top, 0);
  EXPECT_EQ(e.right, 399);
  EXPECT_EQ(e.bottom, 119);
}

TEST_F(text_box, scheme_applies_to_text) {
  s->scheme = 1;
  win_text(s.get(), &font, "M", 40, 0x123456, 0x654321, 0, 0);
  // Under scheme 1 the background maps to black, so the box's last column is black and the ink is
  // white.
  EXPECT_EQ(win_get_pixel(s.get(), 39, 0), 0x000000u);
  bool white = false;
  for (int32_t y = 0; y < font.height; y++)
    for (int32_t x = 0; x < 40; x++) white |= win_get_pixel(s.get(), x, y) == 0xFFFFFFu;
  EXPECT_TRUE(white);
}

// Fixed texts of the programs arrive stored and are deciphered; texts from
// outside are drawn as they are, even one that begins like a stored text.
TEST_F(text_box, stored_and_plain_texts) {
  // A stored text must measure and draw exactly like its plain spelling.
  EXPECT_EQ(win_text_width(&font, TX("Tower 12")), win_text_width(&font, "Tower 12"));
  win_text(s.get(), &font, TX("Tower 12"), 200, ink, paper, 0, 0);
  const picture stored = snapshot(s.get());
  win_fill_rect(s.get(), 0, -1, 399, 119, paper);
  win_text(s.get(), &font, "Tower 12", 200, ink, paper, 0, 0);
  EXPECT_EQ(first_difference(snapshot(s.get()), stored), "none");

  const char outside[] = "\x85Zq";
  EXPECT_EQ(win_text_width(&font, outside), font.widths[0x85] + font.widths[uint8_t{'Z'}] + font.widths[uint8_t{'q'}]);
  win_text(s.get(), &font, outside, 200, ink, paper, 40, 0);
  EXPECT_EQ(std::string(outside), "\x85Zq");
}

// The size is chosen so that ascent + descent fill the cell: the capital M
// stands cap-height x cell / (ascent + descent) pixels tall, from the face's
// own units.
TEST_F(text_box, cell_height_is_ascent_plus_descent) {
  // Fontconfig is asked for the same face name to find the file, which FreeType then opens
  // directly.
  FcPattern* want = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans"));
  FcConfigSubstitute(nullptr, want, FcMatchPattern);
  FcDefaultSubstitute(want);
  FcResult result;
  FcPattern* found = FcFontMatch(nullptr, want, &result);
  ASSERT_NE(found, nullptr);
  FcChar8* file = nullptr;
  ASSERT_EQ(FcPatternGetString(found, FC_FILE, 0, &file), FcResultMatch);
  FT_Library lib;
  ASSERT_EQ(FT_Init_FreeType(&lib), 0);
  FT_Face face;
  ASSERT_EQ(FT_New_Face(lib, reinterpret_cast<const char*>(file), 0, &face), 0);
  // The glyph is loaded unscaled, so its height and the face's ascender and descender are in font
  // units. The descender is negative, so subtracting it adds its size.
  ASSERT_EQ(FT_Load_Char(face, 'M', FT_LOAD_NO_SCALE), 0);
  const double cap = static_cast<double>(face->glyph->metrics.height);
  const double cell_units = face->ascender - face->descender;
  // All FreeType and fontconfig objects are released before the loop, which uses only the two
  // numbers.
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  FcPatternDestroy(found);
  FcPatternDestroy(want);

  for (int32_t height : {15, 40, 100}) {
    auto big = open_surface(200, 120);
    win_font f{};
    ASSERT_EQ(win_font_create(big.get(), &f, "DejaVu Sans", height, 400, 0, 0), 0);
    // White on black, so any nonzero pixel is ink. The measured height is the span from the top
    // inked row to the bottom one.
    win_text(big.get(), &f, "M", 200, 0xFFFFFF, 0x000000, 0, 0);
    int32_t top = INT32_MAX, bottom = -1;
    for (int32_t y = 0; y < 120; y++)
      for (int32_t x = 0; x < 200; x++)
        if (win_get_pixel(big.get(), x, y) != 0) {
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
    EXPECT_NEAR(bottom - top + 1, cap * height / cell_units, 1.5) << height;
    win_font_free(big.get(), &f);
  }
}

// Widths live in a byte: a glyph wider than 255 pixels counts 255, not its
// width modulo 256.
TEST(draw_fonts, widths_saturate_for_large_fonts) {
  auto s = open_surface(1200, 420);
  win_font f{};
  ASSERT_EQ(win_font_create(s.get(), &f, "DejaVu Sans", 400, 400, 0, 0), 0);
  // At cell height 400 the W is wider than a byte can hold, so its width is 255. The full stop
  // must stay below that and above 64.
  EXPECT_EQ(f.widths[uint8_t{'W'}], 255);
  EXPECT_LT(f.widths[uint8_t{'.'}], 255);
  EXPECT_GT(f.widths[uint8_t{'.'}], 64);
  win_text(s.get(), &f, "W", 1200, 0xFFFFFF, 0, 0, 0);
  int32_t right = -1;
  // Every third row is scanned, which is enough to find the rightmost inked column.
  for (int32_t x = 0; x < 1200; x++)
    for (int32_t y = 0; y < 420; y += 3)
      if (win_get_pixel(s.get(), x, y) != 0) right = std::max(right, x);
  EXPECT_GT(right, 255) << "the glyph itself is wider";
  win_font_free(s.get(), &f);
}

TEST(draw_fonts, refused_heights_and_styles) {
  auto s = open_surface(100, 100);
  win_font f{};
  // Height 0, and any height above win_font_max_height, is refused with 1, and no handle is left
  // behind.
  EXPECT_EQ(win_font_create(s.get(), &f, "DejaVu Sans", 0, 400, 0, 0), 1);
  EXPECT_EQ(f.handle, nullptr);
  EXPECT_EQ(win_font_create(s.get(), &f, "DejaVu Sans", win_font_max_height + 1, 400, 0, 0), 1);
  // Bold, italic and underlined faces exist and draw wider or lower ink.
  win_font plain{}, bold{}, under{};
  ASSERT_EQ(win_font_create(s.get(), &plain, "DejaVu Sans", 20, 400, 0, 0), 0);
  // The bold face uses weight 700 and sets the first flag. The underlined face sets only the last
  // flag.
  ASSERT_EQ(win_font_create(s.get(), &bold, "DejaVu Sans", 20, 700, 1, 0), 0);
  ASSERT_EQ(win_font_create(s.get(), &under, "DejaVu Sans", 20, 400, 0, 1), 0);
  EXPECT_GT(win_text_width(&bold, "mmmm"), win_text_width(&plain, "mmmm"));
  win_text(s.get(), &plain, "ab", 100, 0xFFFFFF, 0, 0, 0);
  win_text(s.get(), &under, "ab", 100, 0xFFFFFF, 0, 40, 0);
  int32_t plain_bottom = -1, under_bottom = -1;
  // Compares the lowest inked row of the plain text at y = 0 with that of the underlined text at y
  // = 40, each within a 20-row band.
  for (int32_t y = 0; y < 20; y++)
    for (int32_t x = 0; x < 100; x++) {
      if (win_get_pixel(s.get(), x, y) != 0) plain_bottom = y;
      if (win_get_pixel(s.get(), x, y + 40) != 0) under_bottom = y;
    }
  EXPECT_GT(under_bottom, plain_bottom);
  // A long face name is cut to the record's room.
  const std::string long_name(300, 'x');
  win_font l{};
  // The return value is ignored. What matters is that the stored name is terminated at the last
  // byte of the face field.
  win_font_create(s.get(), &l, long_name.c_str(), 12, 400, 0, 0);
  EXPECT_EQ(std::strlen(l.face), sizeof l.face - 1);
  for (win_font* p : {&plain, &bold, &under, &l}) win_font_free(s.get(), p);
}

// ---------------------------------------------------------------------------
// Threads

// Drawing threads, a text thread and a resizing thread on one surface finish;
// a command sent while holding the pixel lock is refused instead of waited for.
TEST(draw_threads, text_primitives_and_resizes_together) {
  auto s = open_surface(300, 100, true);
  win_font f{};
  ASSERT_EQ(win_font_create(s.get(), &f, "DejaVu Sans", 14, 400, 0, 0), 0);
  std::atomic<bool> stop{false};
  // Everything runs inside one async task, so wait_for can bound the whole run at two minutes.
  auto work = std::async(std::launch::async, [&] {
    std::thread text([&] {
      // The text box's position moves each round, to y = i % 90 and x = i % 250.
      for (int i = 0; !stop; i++) win_text(s.get(), &f, "label 123", 200, 0xFFFFFF, 0x000000, i % 90, i % 250);
    });
    std::thread shapes([&] {
      for (int i = 0; !stop; i++) {
        win_fill_circle(s.get(), i % 300, i % 100, 6, 0x00FF00);
        // The flush region reaches past the surface and is clipped.
        win_flush(s.get(), 0, 0, 400, 400);
      }
    });
    // Sixty resizes grow the surface while the other two threads draw and flush. stop is set only
    // after the last resize.
    for (int i = 0; i < 60; i++) win_resize(s.get(), 200 + i * 3, 80 + i);
    stop = true;
    text.join();
    shapes.join();
  });
  ASSERT_EQ(work.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "deadlock";

  win_lock(s.get());
  // A command sent while the caller holds the pixel lock returns 1.
  EXPECT_EQ(win_send(s.get(), win_cmd_resize, 50, 50), 1);
  win_unlock(s.get());
  // The width is still that of the last resize, 200 + 59 * 3 = 377, so the refused command changed
  // nothing.
  EXPECT_EQ(s->width.load(), 200 + 59 * 3);
  win_font_free(s.get(), &f);
}

}  // namespace
