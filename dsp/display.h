// The pieces of one spectrum display frame that need no receiver state: the
// flat-top window, column powers and the rows they are drawn at, the
// close-up, the peak hold, the greying of columns without a known station,
// and the drawing of the guides and traces onto a window surface. The
// receiver's display module (receiver/rx_display.cpp) owns the thread, the
// window and the settings and calls these in order; tests drive them on a
// headless surface.
//
// Geometry. A frame is an n-point transform with its halves exchanged, so
// that 0 Hz (the device centre) sits at bin n / 2. Display column x of
// `width` columns shows bins x * n / width .. (x + 1) * n / width - 1 of it;
// a column is sample_rate / width Hz wide whatever n is, so the column
// width in Hz x 100 is sample_rate x 100 / width (234,375 at 2,400,000
// samples/s and 1,024 columns). The close-up shows one bin of a
// 16,384-point transform per column (two of 32,768, four of 65,536):
// sample_rate / 16,384 Hz per column. Rows run 0 (top, loudest) to 199.
//
// Scale. Every output value of an n-point transform counts 8,192 / n times
// (0.5 at 16,384 points), which makes a tone's bin the same height at every
// size; the noise of a column is the same too, since a column of a larger
// transform sums proportionally more, proportionally smaller bins.
//
// The drawing procedures write pixels with the caller holding the surface's
// pixel lock (win_lock), so a frame is drawn in one piece.
#pragma once
#include <cstdint>
#include "runtime/win.h"

constexpr int32_t dsp_disp_rows = 200;             // rows of the display window
constexpr int32_t dsp_disp_bottom = 199;           // the lowest row: silence
constexpr int32_t dsp_disp_grid_step = 28;         // rows per 10 dB
constexpr int32_t dsp_disp_grid_first = 29;        // the top grid line
constexpr int32_t dsp_disp_grid_last = 169;        // the lowest grid line (six in all, one per 10 dB)
constexpr int32_t dsp_disp_max_points = 65536;     // largest transform
constexpr int32_t dsp_disp_closeup_points = 16384; // transform whose bins are one close-up column each

// Rows of a power p: round(199 - 28 log10(p x factor)).
constexpr double dsp_disp_wide_factor = 2.7350426e-9;     // wideband column powers
constexpr double dsp_disp_closeup_factor = 2.5641031e-8;  // close-up column powers
// Below this (after the factor) a power is silence, drawn on the lowest row;
// the logarithm of 0 would be minus infinity.
constexpr double dsp_disp_power_floor = 1e-30;

// Colours (0x00RRGGBB).
constexpr uint32_t dsp_disp_background = 0x505050;
constexpr uint32_t dsp_disp_closeup_stop = 0x606060;   // close-up: channel up to the stopband edge
constexpr uint32_t dsp_disp_closeup_pass = 0x888888;   // close-up: the passband
constexpr uint32_t dsp_disp_band_stop = 0x888888;      // main scale: the stopband edges
constexpr uint32_t dsp_disp_band_pass = 0xAAAAAA;      // main scale: the passband
constexpr uint32_t dsp_disp_grid = 0x000080;
constexpr uint32_t dsp_disp_cursor = 0xCC0000;
constexpr uint32_t dsp_disp_hold = 0xCC8800;
constexpr uint32_t dsp_disp_hold_grey = 0x886600;
constexpr uint32_t dsp_disp_trace_fm = 0xFFFFFF;
constexpr uint32_t dsp_disp_trace_am = 0xFFFF00;
constexpr uint32_t dsp_disp_trace_fm_load = 0xFFCCCC;  // while the processor-load thread runs
constexpr uint32_t dsp_disp_trace_am_load = 0xFFCC00;
constexpr uint32_t dsp_disp_trace_grey = 0xAAAAAA;     // option U: no known station near
constexpr uint32_t dsp_disp_closeup_trace = 0x00EE00;
constexpr uint32_t dsp_disp_label = 0xCCCCCC;
constexpr uint32_t dsp_disp_peak_mark = 0x808000;      // batch search: a picked peak

// Column width in Hz x 100: main scale and close-up.
constexpr int32_t dsp_disp_column_x100(int32_t sample_rate, int32_t width) {
  return static_cast<int32_t>(int64_t{sample_rate} * 100 / width);
}
constexpr int32_t dsp_disp_closeup_x100(int32_t sample_rate) {
  return static_cast<int32_t>(int64_t{sample_rate} * 100 / dsp_disp_closeup_points);
}
static_assert(dsp_disp_column_x100(2400000, 1024) == 234375);
static_assert(dsp_disp_closeup_x100(2400000) == 234375 / 16);

// The row of a power; silence, a power below the floor and a power that is
// not a number all give the lowest row.
int32_t dsp_disp_row(double power, double factor);

// Wideband column powers of a frame: avg[x] = avg[x] / 2 + the scaled power
// of the column's n / width bins, doubled in the first frame after a reset
// (whose average starts from 0, so it shows at its steady level at once).
// spectrum: n complex values, 0 Hz at bin n / 2; n a multiple of width.
void dsp_disp_wide_average(double* avg, int32_t width, const float* spectrum, int32_t n, bool first);
// The batch search's column powers from its summed bin powers (n, 0 Hz at
// bin n / 2): avg[x] = the column's n / width powers, each value counting
// 0.05 (0.0025 in power), as its sum of 15 segments stands out that much.
void dsp_disp_batch_powers(double* avg, int32_t width, const double* power, int32_t n);
// Rows of `width` column powers.
void dsp_disp_rows_of(const double* avg, int32_t width, double factor, int32_t* rows);

// The bin of an n-point frame the close-up centres on: the channel's place
// (n / 4 for side +1, whose channel lies a quarter of the rate below the
// centre; 3n / 4 for -1; the centre itself for 0), moved by the tracked
// offset while that is below 1,000 Hz in magnitude, so that a carrier at the
// estimated offset lands on the centre column.
int32_t dsp_disp_closeup_centre(int32_t n, int32_t side, int32_t offset_hz, int32_t sample_rate);
// Close-up column powers: avg[x] = avg[x] x 0.7 + the scaled power of the
// column's n / 16,384 bins (at least 1), the columns laid so that bin
// `centre` is the first of column width / 2; doubled in the first frame
// after a reset. Bins outside the frame count as silence.
void dsp_disp_closeup_average(double* avg, int32_t width, const float* spectrum, int32_t n, int32_t centre,
                              bool first);

// ---- peak hold: one row per column, 0 = nothing held ----
// Columns the hold moves when the centre moves by delta_hz: round(delta /
// column width), positive toward lower columns for a higher centre.
int32_t dsp_disp_hold_columns(int64_t delta_hz, int32_t column_x100);
// Moves the hold by `columns` toward lower columns (negative: higher), the
// columns that come in empty.
void dsp_disp_hold_shift(int32_t* hold, int32_t width, int32_t columns);
// A column takes the new row when it holds nothing or when `restart` is set,
// else keeps the higher (smaller) of the two.
void dsp_disp_hold_update(int32_t* hold, const int32_t* rows, int32_t width, bool restart);

// Option U: grey[x] = 1 for a column with no known station in the columns
// x - 2 .. x + 3. stations: one flag per column (a station lies there), or
// null when no station map is known. Columns whose neighbourhood would reach
// outside the map (the two at the left edge, the three at the right) are
// never greyed.
void dsp_disp_grey_columns(const uint8_t* stations, int32_t width, uint8_t* grey);

// ---- drawing (pixel lock held) ----
struct dsp_disp_guides {
  int32_t width;          // columns
  int32_t column_x100;    // main-scale column width, Hz x 100
  int32_t closeup_x100;   // close-up column width, Hz x 100
  int32_t offset_side;    // -1, 0, +1: where the channel lies on the main scale
  int32_t pass_hz;        // channel filter: two-sided passband width
  int32_t stop_hz;        // channel filter: two-sided stopband edge width
  bool channel_marks;     // off during the survey and the batch search
  bool closeup;           // option Z: the close-up's channel bands
  int32_t cursor_x;       // cursor column, -1 for none
};
// Background, the channel's bands (close-up, then main scale), the grid and
// the cursor line.
void dsp_disp_draw_guides(win_surface* s, const dsp_disp_guides* g);
// The main-scale column the channel is marked around.
int32_t dsp_disp_channel_column(int32_t width, int32_t offset_side);
// A trace as segments from each column to the next, each in its column's
// colour: `colour`, or `grey_colour` where grey[x] is set (grey may be null).
// With skip_empty, segments touching a row of 0 (an empty hold) are left out.
void dsp_disp_draw_trace(win_surface* s, const int32_t* rows, int32_t width, uint32_t colour, const uint8_t* grey,
                         uint32_t grey_colour, bool skip_empty);
