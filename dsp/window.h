// Flat-top windows of the chain's power spectra (window.cpp).
//
// HFT248D, periodic, of n points: 11 cosine terms alternating in sign,
// a0 = 1, so the window sums to n and a tone's bin keeps its amplitude; its
// sidelobes lie 248 dB down and its top is flat within 0.01 dB, so a tone
// between two bins reads the same as one on a bin.
//
// Two forms of the same window, kept apart because recorded results hang on
// their last bits:
//   dsp_flat_top_window          the coefficients to 12 decimals (display)
//   dsp_flat_top_window_rounded  the coefficients rounded to 9 decimals
//                                (squelch, channel spectrum estimate, batch
//                                search)
// They differ in the last float bit at about a third of the points, and at
// both ends, where the rounded terms leave -1e-9 instead of about 0.
#pragma once
#include <cstdint>

// w: n weights.
void dsp_flat_top_window(float* w, int32_t n);
void dsp_flat_top_window_rounded(float* w, int32_t n);
