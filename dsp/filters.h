// Channel filter bank: ten linear-phase lowpass FIR filters at 48,000
// samples/s in two tables of five (A: moderate transition bands, B: 1 kHz
// transition bands), designed at start-up from their records, and the filter
// run that selects the channel before demodulation.
//
// Coefficients are scaled so that each filter sums to about 4,000,000,000;
// the output is the 64-bit sum shifted right by 32 (DC gain about 0.93).
#pragma once
#include <cstdint>
#include "runtime/stored_text.h"

constexpr int32_t dsp_filter_count = 5;        // filters per table
constexpr int32_t dsp_filter_max_taps = 349;   // longest filter (table B)
constexpr int32_t dsp_filter_max_block = 256;  // complex samples per filter run call, at most

struct dsp_filter {
  int32_t pass_hz;      // two-sided passband width, Hz (the bandwidth shown to the user)
  int32_t spacing_hz;   // channel spacing the filter is meant for, Hz
  int32_t stop_hz;      // two-sided stopband edge width, Hz
  int32_t taps;         // number of taps N (odd)
  const int32_t* coef;  // N symmetric coefficients (filled by dsp_filters_design)
};

// [0] table A, [1] table B. Coefficients exist after dsp_filters_design().
extern dsp_filter dsp_filter_tables[2][dsp_filter_count];

// Designs all ten filters (Kaiser-windowed sinc); repeated calls do nothing.
void dsp_filters_design();

// The index whose table-A passband is nearest to hz (ties: higher index).
int32_t dsp_filter_index_by_bw(int32_t hz);
// The index that the keywords found in a channel description choose (3 when
// none is found).
int32_t dsp_filter_index_by_text(txt_in text);

// ---- filter run ----
// Per-channel delay lines: each sample stored at pos and pos + taps, so that
// the latest taps samples are contiguous; the layout is kept exactly across
// filter changes (a change refills from whatever the lines hold).
struct dsp_chan_state {
  int32_t line_i[2 * dsp_filter_max_taps] = {};
  int32_t line_q[2 * dsp_filter_max_taps] = {};
  int32_t pos = 0;                             // position of the newest sample
  // work space of the run: history plus block, one channel at a time
  alignas(64) int32_t lin[dsp_filter_max_taps + dsp_filter_max_block + 16] = {};
  alignas(64) int64_t acc[dsp_filter_max_block + 16] = {};
};


// Filters n complex samples (interleaved I, Q; n <= dsp_filter_max_block per
// call, longer runs are split) with filter f. Returns n.
int32_t dsp_channel_filter_run(dsp_chan_state* st, const dsp_filter* f, const int32_t* in,
                               int32_t* out, int32_t n);
