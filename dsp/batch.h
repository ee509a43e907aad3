// Batch signal search of one-second recordings (batch.cpp): 15 overlapping
// 65,536-point power spectra of 2,400,000 complex 8-bit samples are averaged;
// narrow signals standing out from the noise floor are marked, valued and
// picked, strongest first, each shutting out its neighbours.
//
// Averaging is of powers: each segment's |X|^2 is summed. (Summing the complex
// results instead would make a carrier's contribution depend on its bin,
// because the segments start 32,768 samples apart.)
//
// Memory: the buffers below are allocated once (dsp_batch_init) and kept:
// about 21 MB for the samples, 1.5 MB for the spectra. Results: the analysis
// returns the number of picked peaks; dsp_batch_no_spectrum when the
// spectrum is empty (all zero), which gives no result.
#pragma once
#include <cstdint>
#include "dsp/fft.h"

constexpr uint32_t dsp_batch_file_bytes = 4800000;   // one second of 8-bit I/Q at 2,400,000/s
constexpr int32_t dsp_batch_samples = 2400000;
constexpr int32_t dsp_batch_points = 65536;          // transform size
constexpr int32_t dsp_batch_first_bin = 12288;       // searched bins, and the bin of the named frequency
constexpr int32_t dsp_batch_last_bin = 53247;
constexpr int32_t dsp_batch_no_spectrum = -1;
constexpr int32_t dsp_batch_max_peaks = 512;

struct dsp_batch_state {
  float* segment = nullptr;     // 65,536 complex samples, transformed in place (library allocation)
  dsp_fft_plan plan = nullptr;
  float* window = nullptr;      // 65,536 flat-top weights
  int32_t* converted = nullptr; // 2,400,000 complex samples
  double* power = nullptr;      // summed |X|^2 per bin, 0 Hz at bin 32,768
  int32_t* q = nullptr;         // scaled powers
  uint8_t* marks = nullptr;     // group marks
  int32_t* value = nullptr;     // peak values; negative for a picked peak
  int32_t dc_i = 16305, dc_q = 16305;  // DC estimates kept from file to file, 1/128 step
  int64_t floor_total = 0;      // noise floor: sum of the 2,000 smallest groups
  int32_t floor = 0;
};

// Allocates the buffers and plans the transform (the FFT library is loaded
// first); repeated calls do nothing.
void dsp_batch_init(dsp_batch_state* st);
// Signal width in groups of four bins for a filter passband.
int32_t dsp_batch_width(int32_t pass_hz);
// Analyses one file's bytes (4,800,000): fills power, q, marks and value.
// Returns the number of picked peaks, or dsp_batch_no_spectrum.
int32_t dsp_batch_analyse(dsp_batch_state* st, const uint8_t* file, int32_t width);
// The bin a picked peak is reported at: the strongest bin within the peak's
// own windows (the picking resolves a carrier only to about its window
// width, which would put the reported frequency up to a kilohertz off).
int32_t dsp_batch_peak_bin(const dsp_batch_state* st, int32_t bin, int32_t width);
// Offset in Hz of a bin from the named frequency (bin 12,288), 36.62 Hz a bin.
int32_t dsp_batch_offset_hz(int32_t bin);
