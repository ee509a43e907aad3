// Front end of the 16-bit receivers: chunks of signed 16-bit I/Q at
// 3,000,000 or 2,500,000 samples/s in, 48 complex int32 samples out per chunk,
// centred on the wanted signal. Integer arithmetic throughout, so every stage
// is bit-exact and testable against a plain reference.
//
// Chunk sizes (complex samples n, values 2n) and what comes out:
//   3,000,000/s: 3,000 (1 ms), or 2,400 (0.8 ms) in the 60,000/s mode
//   2,500,000/s: 2,500 (1 ms), or 2,000 (0.8 ms) in the 60,000/s mode
// Each chunk yields 48 samples, so the channel filter and everything after it
// run unchanged; in the 60,000/s mode they run at 60,000/s.
//
// Signal path per chunk (buffers A and B, interleaved I, Q):
//   16-bit -> DC removal (x 4,096), I/Q balance -> A (n)
//   coarse shift (|shift_hz| > 1,000) at the full rate [display hand-off here]
//   quarter-rate mix (skipped for side 0), integrator-comb order 2 by 5,
//   rounding by 2^-12, in one pass:  A -> B (n/5)
//   integrator-comb order 5 by 5: B -> A (n/25)
//   50-tap FIR by 2:              A -> B (n/50: 60, 48, 50 or 40)
//   polyphase resampler to 48:    B -> A -> B (4/5, 24/25, 6/5, or none)
//   fine shift (0 < |shift_hz| <= 1,000) at the output rate
//
// Kernels are plain procedures over a state record; they take no locks and
// know nothing of the receiver or the device.
#pragma once
#include <cstdint>

constexpr int32_t dsp16_max_samples = 3000;   // complex samples of the largest chunk
constexpr int32_t dsp16_out = 48;             // complex samples out per chunk
constexpr int32_t dsp16_dc_step = 256;        // DC estimate change per chunk, 1/4,096 of an input step
constexpr int32_t dsp16_gain_min = 974;       // iq_gain limits (ratio x 1,024)
constexpr int32_t dsp16_gain_max = 1074;
constexpr int32_t dsp16_long_line = 251;      // delay line of the 24/25 and 6/5 resamplers
constexpr int32_t dsp16_short_line = 55;      // delay line of the 4/5 resampler

// Values (16-bit words) of one chunk at `rate` samples/s; 0 for a rate the
// front end does not take.
int32_t dsp16_chunk_values(int32_t rate, bool rate60);

// One polyphase resampler of the family: L-fold zero stuffing, a symmetric
// lowpass F over the upsampled stream, every M-th upsampled step kept.
struct dsp16_resampler {
  int32_t up, down;          // L, M
  int32_t taps;              // odd; F's length
  int32_t shift;             // outputs are (s +- 2^(shift-1)) / 2^shift
  const int32_t* (*half)();  // its (taps + 1) / 2 coefficients, outermost to centre
  int32_t line;              // which delay line it runs on: 0 short, 1 long
  int32_t counter;           // which phase counter is its own: 0 (4/5), 1 (6/5), 2 (24/25)
};
extern const dsp16_resampler dsp16_resample_4_5;     // 60 -> 48
extern const dsp16_resampler dsp16_resample_6_5;     // 40 -> 48
extern const dsp16_resampler dsp16_resample_24_25;   // 50 -> 48
// The 24/25 resampler's 251-tap filter (126 values, outermost to centre),
// designed on first use (front16_long.cpp says how; some tens of ms, once per
// process); thread-safe.
const int32_t* dsp16_long_filter();
// The resampler that turns m samples per chunk into 48; null for 48 (none
// needed) and for counts without a filter.
const dsp16_resampler* dsp16_resampler_for(int32_t m);
// Designs, now, every filter the front end will need at `rate` in either
// chunk length, so that the first chunks do not pay for it; other rates do
// nothing.
void dsp16_prepare_rate(int32_t rate);

struct dsp_front16_state {
  // settings copied in by the caller before each chunk
  int32_t sample_rate = 3000000;  // samples/s of the device
  bool rate60 = false;            // the chunk is 0.8 ms: 60,000 samples/s out
  int32_t offset_side = 1;        // 0: no quarter-rate mix; -1: (1, -j, -1, j); else (1, j, -1, -j)
  int32_t shift_hz = 0;           // Hz, offset to remove
  bool track_dc = true;           // false: dc_i, dc_q stay as set and no balance runs

  // estimates
  int32_t dc_i = 0;               // DC of I, 1/4,096 of an input step
  int32_t dc_q = 0;
  int32_t iq_gain = 1024;         // |I| / |Q| x 1,024, within 974..1,074

  // shifter: one increment cache, keyed by the frequency and the rate
  uint32_t nco_phase = 0;         // 30 bits
  int32_t inc_hz = 0;             // Hz and samples/s the cached increment is for
  int32_t inc_rate = 0;
  uint32_t inc = 0;               // its 30-bit phase increment

  // integrator-combs with 64-bit registers (wrapping modulo 2^64); [0] I, [1] Q
  uint64_t cic2_int[2][2] = {};
  uint64_t cic2_comb[2][2] = {};  // each comb's previous input
  int32_t cic2_phase = 0;         // inputs since the last output, 0..4
  // the order-5 comb runs as the 21-tap filter it equals modulo 2^64: its
  // last 20 inputs of whole groups and then those of the group begun
  int32_t cic5_line[2 * 25] = {};
  int32_t cic5_phase = 0;

  // FIR decimator by 2: each sample stored at pos and pos + 50
  int32_t fir_i[100] = {};
  int32_t fir_q[100] = {};
  int32_t fir_pos = 0;
  int32_t fir_phase = 0;

  // resamplers: two delay lines, each sample stored twice; one phase
  // counter per resampler of the family (4/5, 6/5, 24/25)
  int32_t line_i[2][2 * dsp16_long_line] = {};
  int32_t line_q[2][2 * dsp16_long_line] = {};
  int32_t line_pos[2] = {0, 0};
  int32_t rs_count[3] = {1, 1, 1};

  // work buffers, interleaved (I, Q) pairs
  int32_t wide_n = 0;             // complex samples of the chunk in a; 0: none usable
  alignas(64) int32_t a[2 * dsp16_max_samples] = {};
  alignas(64) int32_t b[2 * dsp16_max_samples] = {};
};

// Restores the start-of-program values (the settings are kept).
void dsp_front16_reset(dsp_front16_state* st);

// ---- whole front end ----
// dsp_front16_wideband: one chunk of `values` 16-bit words (interleaved I, Q)
// through DC, balance and the coarse shift into st->a; returns the complex
// samples there (0 for a chunk larger than 3,000 or not a multiple of 50). dsp_front16_decimate: mix, decimate and resample them into
// st->b; returns 48, or 0 when the chunk size has no resampler.
int32_t dsp_front16_wideband(dsp_front16_state* st, const int16_t* chunk, int32_t values);
int32_t dsp_front16_decimate(dsp_front16_state* st);

// ---- stages (each usable alone) ----
// DC estimate, conversion, balance estimate and correction: n complex
// samples -> out (2n int32). Returns n.
int32_t dsp16_convert(dsp_front16_state* st, const int16_t* in, int32_t n, int32_t* out);
// Frequency shift by -hz on n complex samples in place at `rate` samples/s,
// 64-bit products.
void dsp_shift16(dsp_front16_state* st, int32_t* buffer, int32_t n, int32_t rate, int32_t hz);
// Integrator-comb decimators by 5, outputs saturated to 32 bits: n complex
// in, returns the outputs written.
int32_t dsp16_cic2(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t* out);
int32_t dsp16_cic5(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t* out);
// The first of them with each output rounded as dsp16_round12 does, in the
// same pass; and that fed with the buffer as dsp_quarter_mix(in, n, side)
// would leave it (the buffer itself may stay unmixed): what the whole front
// end runs.
int32_t dsp16_cic2_round12(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t* out);
int32_t dsp16_mix_cic2_round12(dsp_front16_state* st, int32_t* in, int32_t n, int32_t side, int32_t* out);
// Rounding by 2^-12, half away from zero, in place on n complex samples.
void dsp16_round12(int32_t* buffer, int32_t n);
// 50-tap FIR decimator by 2, scale 2^-20: n complex in, returns the outputs.
int32_t dsp16_fir(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t* out);
// One resampler of the family: n complex in, returns the outputs (out holds
// room for n x L / M + 1 samples).
int32_t dsp16_resample(dsp_front16_state* st, const dsp16_resampler* rs, const int32_t* in, int32_t n,
                       int32_t* out);
