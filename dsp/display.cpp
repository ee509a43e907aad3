// Spectrum display frames: window, column powers, rows, close-up, peak hold,
// greying and drawing (see display.h for the geometry and the scale).
#include "dsp/display.h"

#include <cmath>
#include "runtime/draw.h"

namespace {

// What one output value of an n-point transform counts, squared (powers).
double power_scale(int32_t n) {
  // Powers scale by the square of each value's weight 8,192 / n; at n = 16,384 the weight is 0.5
  // and a bin's power counts 0.25.
  const double s = 8192.0 / n;
  return s * s;
}

// The transform output interleaves real and imaginary parts, so bin b sits at 2b and 2b + 1; the
// index is 64-bit so that 2 x bin stays in range.
double bin_power(const float* spectrum, int64_t bin) {
  const double re = spectrum[2 * bin], im = spectrum[2 * bin + 1];
  return re * re + im * im;
}

}  // namespace

// Every factor of ten in power rises 28 rows: q = 1 gives row 199, q = 1,000 gives 199 - 84 = 115,
// and q of about 1.4e7 or more clamps to row 0.
int32_t dsp_disp_row(double power, double factor) {
  const double q = power * factor;
  // Also true for a power that is not a number: every comparison with it fails.
  if (!(q > dsp_disp_power_floor)) return dsp_disp_bottom;
  const double y = dsp_disp_bottom - 28.0 * std::log10(q);
  if (y <= 0) return 0;  // also a power of infinity
  if (y >= dsp_disp_bottom) return dsp_disp_bottom;
  // std::lround takes halves away from zero; y lies strictly between 0 and 199 here.
  return static_cast<int32_t>(std::lround(y));
}

// Each column sums n / width adjacent bins, so column 0 starts at bin 0 and 0 Hz lands in column
// width / 2.
void dsp_disp_wide_average(double* avg, int32_t width, const float* spectrum, int32_t n, bool first) {
  const int32_t per_column = n / width;
  const double scale = power_scale(n);
  for (int32_t x = 0; x < width; x++) {
    double sum = 0;
    const int64_t b0 = int64_t{x} * per_column;
    for (int32_t k = 0; k < per_column; k++) sum += bin_power(spectrum, b0 + k);
    // The recursion a = a / 2 + p settles at a = 2p, which is why the first frame doubles its
    // value.
    double v = avg[x] * 0.5 + sum * scale;
    avg[x] = first ? v * 2 : v;
  }
}

void dsp_disp_batch_powers(double* avg, int32_t width, const double* power, int32_t n) {
  const int32_t per_column = n / width;
  for (int32_t x = 0; x < width; x++) {
    double sum = 0;
    const int64_t b0 = int64_t{x} * per_column;
    for (int32_t k = 0; k < per_column; k++) sum += power[b0 + k];
    // Each summed power counts 0.05 squared; the previous average is not kept.
    avg[x] = sum * (0.05 * 0.05);
  }
}

void dsp_disp_rows_of(const double* avg, int32_t width, double factor, int32_t* rows) {
  for (int32_t x = 0; x < width; x++) rows[x] = dsp_disp_row(avg[x], factor);
}

int32_t dsp_disp_closeup_centre(int32_t n, int32_t side, int32_t offset_hz, int32_t sample_rate) {
  // With n = 16,384, side +1 centres on bin 4,096, side -1 on 12,288 and side 0 on 8,192.
  int32_t centre = side > 0 ? n / 4 : (side < 0 ? 3 * (n / 4) : n / 2);
  if (offset_hz > -1000 && offset_hz < 1000 && sample_rate > 0) {
    // round(offset x n / rate), halves away from zero
    const int64_t num = int64_t{offset_hz} * n;
    // Example: 500 Hz at 16,384 points and 2,400,000 samples/s gives (8,192,000 + 1,200,000) /
    // 2,400,000 = 3 bins.
    const int64_t bins = num >= 0 ? (num + sample_rate / 2) / sample_rate : -((-num + sample_rate / 2) / sample_rate);
    centre += static_cast<int32_t>(bins);
  }
  return centre;
}

void dsp_disp_closeup_average(double* avg, int32_t width, const float* spectrum, int32_t n, int32_t centre,
                              bool first) {
  // Bins per column: 4 at 65,536 points, 2 at 32,768, and 1 at 16,384 or fewer.
  const int32_t per_column = n > dsp_disp_closeup_points ? n / dsp_disp_closeup_points : 1;
  const double scale = power_scale(n);
  // Column width / 2 then begins at start + (width / 2) x per_column, which is `centre`.
  const int64_t start = int64_t{centre} - int64_t{width / 2} * per_column;
  for (int32_t x = 0; x < width; x++) {
    double sum = 0;
    for (int32_t k = 0; k < per_column; k++) {
      const int64_t b = start + int64_t{x} * per_column + k;
      if (b >= 0 && b < n) sum += bin_power(spectrum, b);
    }
    double v = avg[x] * 0.7 + sum * scale;
    avg[x] = first ? v * 2 : v;
  }
}

// Example: a 1,000,000 Hz move with 234,375 columns gives (100,000,000 + 117,187) / 234,375 = 427
// columns.
int32_t dsp_disp_hold_columns(int64_t delta_hz, int32_t column_x100) {
  if (column_x100 <= 0) return 0;
  const int64_t num = delta_hz * 100;
  const int64_t half = column_x100 / 2;
  return static_cast<int32_t>(num >= 0 ? (num + half) / column_x100 : -((-num + half) / column_x100));
}

void dsp_disp_hold_shift(int32_t* hold, int32_t width, int32_t columns) {
  if (columns == 0) return;
  // A move of the whole width or more leaves nothing to keep.
  if (columns >= width || columns <= -width) {
    for (int32_t x = 0; x < width; x++) hold[x] = 0;
    return;
  }
  if (columns > 0) {
    for (int32_t x = 0; x < width - columns; x++) hold[x] = hold[x + columns];
    for (int32_t x = width - columns; x < width; x++) hold[x] = 0;
  } else {
    const int32_t c = -columns;
    // Copying from the top down reads each source before it is overwritten; the positive branch
    // goes upward for the same reason.
    for (int32_t x = width - 1; x >= c; x--) hold[x] = hold[x - c];
    for (int32_t x = 0; x < c; x++) hold[x] = 0;
  }
}

// A smaller row is a louder power, so the hold keeps the highest point reached.
void dsp_disp_hold_update(int32_t* hold, const int32_t* rows, int32_t width, bool restart) {
  for (int32_t x = 0; x < width; x++)
    if (restart || hold[x] == 0 || rows[x] < hold[x]) hold[x] = rows[x];
}

void dsp_disp_grey_columns(const uint8_t* stations, int32_t width, uint8_t* grey) {
  for (int32_t x = 0; x < width; x++) {
    // x + 3 > width - 1 excludes the last three columns; x < 2 excludes the first two, so
    // stations[c] is never read outside 0..width - 1.
    if (x < 2 || x + 3 > width - 1) {
      grey[x] = 0;
      continue;
    }
    bool near = false;
    if (stations != nullptr)
      for (int32_t c = x - 2; c <= x + 3 && !near; c++) near = stations[c] != 0;
    grey[x] = near ? 0 : 1;
  }
}

int32_t dsp_disp_channel_column(int32_t width, int32_t offset_side) {
  // At 1,024 columns this gives 255 for side +1, 767 for side -1 and 511 for side 0.
  if (offset_side > 0) return width / 4 - 1;
  if (offset_side < 0) return 3 * width / 4 - 1;
  return width / 2 - 1;
}

namespace {

// Vertical lines over the whole height in columns centre - half .. centre + half.
void band(win_surface* s, int32_t width, int32_t centre, int32_t half, uint32_t colour) {
  for (int32_t x = centre - half; x <= centre + half; x++)
    if (x >= 0 && x < width) win_line_held(s, x, 0, x, dsp_disp_bottom, colour);
}

}  // namespace

void dsp_disp_draw_guides(win_surface* s, const dsp_disp_guides* g) {
  const int32_t w = g->width;
  win_fill_rect_held(s, 0, -1, w - 1, dsp_disp_bottom, dsp_disp_background);
  if (g->channel_marks) {
    if (g->closeup && g->closeup_x100 > 0) {
      const int32_t mid = w / 2;
      // The close-up band widths are the filter widths in close-up columns, halved into
      // half-widths around the middle column.
      band(s, w, mid, static_cast<int32_t>(int64_t{g->stop_hz} * 100 / g->closeup_x100) / 2, dsp_disp_closeup_stop);
      band(s, w, mid, static_cast<int32_t>(int64_t{g->pass_hz} * 100 / g->closeup_x100) / 2, dsp_disp_closeup_pass);
    }
    if (g->column_x100 > 0) {
      // Widths in columns, rounded to the nearest: (half a column + width) / column.
      const int32_t c = dsp_disp_channel_column(w, g->offset_side);
      const int64_t half_column = g->column_x100 / 2;
      // Example: a 10,000 Hz passband at 234,375 gives (117,187 + 1,000,000) / 234,375 = 4
      // columns.
      const int32_t stop = static_cast<int32_t>((half_column + int64_t{g->stop_hz} * 100) / g->column_x100);
      const int32_t pass = static_cast<int32_t>((half_column + int64_t{g->pass_hz} * 100) / g->column_x100);
      band(s, w, c, stop / 2, dsp_disp_band_stop);
      band(s, w, c, pass / 2, dsp_disp_band_pass);
      // An odd passband has no middle column of its own: the extra edge
      // lines keep the mark as wide as the passband.
      if (pass & 1) {
        // For pass = 5 the passband colour covers c - 2 .. c + 2, and these lines mark c - 3 and c
        // + 3 in the stopband colour.
        band(s, w, c - pass / 2 - 1, 0, dsp_disp_band_stop);
        band(s, w, c + pass / 2 + 1, 0, dsp_disp_band_stop);
      }
    }
  }
  // Grid lines fall on rows 29, 57, 85, 113, 141 and 169.
  for (int32_t y = dsp_disp_grid_first; y <= dsp_disp_grid_last; y += dsp_disp_grid_step)
    win_line_held(s, 0, y, w - 1, y, dsp_disp_grid);
  if (g->cursor_x >= 0 && g->cursor_x < w) win_line_held(s, g->cursor_x, 0, g->cursor_x, dsp_disp_bottom, dsp_disp_cursor);
}

void dsp_disp_draw_trace(win_surface* s, const int32_t* rows, int32_t width, uint32_t colour, const uint8_t* grey,
                         uint32_t grey_colour, bool skip_empty) {
  for (int32_t x = 0; x + 1 < width; x++) {
    if (skip_empty && (rows[x] == 0 || rows[x + 1] == 0)) continue;
    // Each segment takes the greying of its left column.
    const uint32_t c = grey != nullptr && grey[x] ? grey_colour : colour;
    win_line_held(s, x, rows[x], x + 1, rows[x + 1], c);
  }
}
