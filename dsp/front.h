// Front end of the receiver chain: 6,400-byte chunks of 8-bit I/Q at
// 2,400,000 samples/s in, 64 complex int32 samples at 48,000 samples/s out,
// centred on the wanted signal. Integer arithmetic throughout, so every stage
// is bit-exact and testable against a plain reference.
//
// Signal path per chunk (buffers A and B of the work area, interleaved I, Q):
//   bytes -> DC removal, I/Q balance -> A (3,200)      2,400,000 samples/s
//   coarse shift (|shift_hz| > 1,000)       [the caller hands A to the display]
//   quarter-rate mix and integrator-comb order 2 by 5
//   in one pass (A stays unmixed): A -> B (640)          480,000 samples/s
//   integrator-comb order 5 by 5: B -> A (128)            96,000 samples/s
//   50-tap FIR by 2:              A -> B (64)             48,000 samples/s
//   fine shift on B (|shift_hz| <= 1,000, afc_on)
// The channel filter (filters.h) then takes B into A; in the 60,000 samples/s
// mode the 5/4 resampler takes A into B (80) and copies the result back to A.
//
// Kernels are plain procedures over a state record; they take no locks and
// know nothing of the receiver. The receiver core runs its work area under its
// chain lock; tests and benchmarks run their own instances.
#pragma once
#include <cstdint>

constexpr int32_t dsp_chunk_bytes = 6400;      // bytes of 8-bit I/Q per chunk
constexpr int32_t dsp_chunk_samples = 3200;    // complex samples per chunk at 2,400,000/s
constexpr int32_t dsp_chunk_out = 64;          // complex samples per chunk at 48,000/s
constexpr int32_t dsp_chunk_out60 = 80;        // complex samples per chunk at 60,000/s
constexpr int32_t dsp_cos_size = 16384;        // entries of the cosine table
constexpr int32_t dsp_fir_taps = 50;           // taps of the decimate-by-2 filter
constexpr int32_t dsp_resample_taps = 34;      // taps of the 5/4 resampler
constexpr int32_t dsp_resample_line = 256;     // ring entries of the 5/4 resampler


// The DSP work area of the front end. Persistent items live for the whole run;
// a retune resets none of them.
struct dsp_front_state {
  // settings copied in by the caller before each chunk
  int32_t offset_side = 0;                     // -1: mix by (1, -j, -1, j); otherwise (1, j, -1, -j)
  bool afc_on = false;                         // the fine shift runs only when set


  // estimates and shifter
  int32_t dc_i = 16305;                        // running DC of I, 1/128 of an input step
  int32_t dc_q = 16305;                        // running DC of Q, 1/128 of an input step
  int32_t iq_gain = 1024;                      // running |I| / |Q| ratio x 1,024
  int32_t shift_hz = 0;                        // Hz, offset to remove (frequency tracking sets it)
  uint32_t nco_phase = 0;                      // 30-bit phase shared by both shifter forms
  int32_t coarse_hz = 0;                       // Hz, last value the coarse form used
  uint32_t coarse_inc = 0;                     // its 30-bit phase increment
  int32_t fine_hz = 0;                         // Hz, last value the fine form used
  uint32_t fine_inc = 0;                       // its 30-bit phase increment

  // integrator-comb order 2 by 5 (registers wrap modulo 2^32); [0] I, [1] Q
  uint32_t cic2_int1[2] = {0, 0};
  uint32_t cic2_int2[2] = {0, 0};
  uint32_t cic2_last2[2] = {0, 0};             // integrator 2 at the previous output
  uint32_t cic2_last_c1[2] = {0, 0};           // comb 1 at the previous output
  int32_t cic2_phase = 0;                      // inputs since the last output, 0..4

  // integrator-comb order 5 by 5, run as the 21-tap filter it equals modulo
  // 2^32: its last 20 inputs of whole groups and then those of the group
  // begun (interleaved I, Q)
  int32_t cic5_line[2 * 25] = {};
  int32_t cic5_phase = 0;                      // inputs since the last output, 0..4

  // FIR decimator by 2: each sample stored at pos and pos + 50
  int32_t fir_i[2 * dsp_fir_taps] = {};
  int32_t fir_q[2 * dsp_fir_taps] = {};
  int32_t fir_pos = 0;                         // position of the next sample, 0..49
  int32_t fir_phase = 0;                       // inputs since the last output, 0..1

  // 5/4 resampler: ring of upsampled samples
  int32_t rs_i[dsp_resample_line] = {};
  int32_t rs_q[dsp_resample_line] = {};
  int32_t rs_pos = 0;                          // index of the newest upsampled sample
  int32_t rs_count = 1;                        // phase counter of the output steps

  // work buffers, interleaved (I, Q) pairs
  alignas(64) int32_t a[2 * dsp_chunk_samples] = {};
  alignas(64) int32_t b[2 * dsp_chunk_samples] = {};
};

// Restores the start-of-program values of a work area (the settings copied
// in per chunk are kept).
void dsp_front_reset(dsp_front_state* st);

// The cosine table: 16,384 entries of cos x 65,535, built on first use.
const int32_t* dsp_cos_table();

// ---- whole front end ----
// One chunk (6,400 bytes) through DC removal .. fine shift of `st`, in two
// halves so that the caller can hand the wideband samples on between them:
// dsp_front_wideband converts and coarse-shifts into st->a (3,200 complex
// samples at 2,400,000/s, returned); dsp_front_decimate mixes and decimates
// them into st->b and returns 64. dsp_front_run does both.
int32_t dsp_front_wideband(dsp_front_state* st, const uint8_t* chunk);
int32_t dsp_front_decimate(dsp_front_state* st);
int32_t dsp_front_run(dsp_front_state* st, const uint8_t* chunk);

// ---- stages (each usable alone) ----
// DC estimate, conversion and I/Q balance: n complex byte pairs -> out (2n
// int32). Updates dc_i, dc_q, iq_gain. Returns n.
int32_t dsp_convert_run(dsp_front_state* st, const uint8_t* bytes, int32_t n, int32_t* out);
// Frequency shift by -hz on n complex samples in place. The fine form (64-bit
// products) is used at 48,000 samples/s and only when st->afc_on; the coarse
// form (32-bit products, wrapping) at every other rate.
void dsp_shift_run(dsp_front_state* st, int32_t* buffer, int32_t n, int32_t rate, int32_t hz);
// The rotation of both shifter forms with 64-bit products: n complex samples
// in place from `phase` (30 bits) on, advancing by `step`; returns the phase
// after the last sample.
uint32_t dsp_rotate64(int32_t* buffer, int32_t n, uint32_t phase, uint32_t step);
// Quarter-rate mix in place; sample k of the buffer (k from 0) is multiplied
// by j^k, or by (-j)^k when side is -1. n is a multiple of 4.
void dsp_quarter_mix(int32_t* buffer, int32_t n, int32_t side);
// Integrator-comb decimators by 5: n complex in, returns the outputs written.
int32_t dsp_cic2_run(dsp_front_state* st, const int32_t* in, int32_t n, int32_t* out);
// The first of them fed with the buffer as dsp_quarter_mix(in, n, side) would
// leave it (for any n: samples past the last whole four stay unmixed); the
// buffer itself stays as it is. What the whole front end runs.
int32_t dsp_mix_cic2_run(dsp_front_state* st, const int32_t* in, int32_t n, int32_t side, int32_t* out);
int32_t dsp_cic5_run(dsp_front_state* st, const int32_t* in, int32_t n, int32_t* out);
// 50-tap FIR decimator by 2: n complex in, returns the outputs written.
int32_t dsp_fir_decim_run(dsp_front_state* st, const int32_t* in, int32_t n, int32_t* out);
// The 50-tap decimating filter's sum over the window w[0..49], oldest first
// (64-bit; the callers round it to their own scale).
int64_t dsp_fir_sum(const int32_t* w);
// Its 50 taps in order (symmetric), for kernels that run the sum unfolded.
extern const int32_t* const dsp_fir_coef;
// 5/4 resampler: n complex in, returns the outputs written (5n/4 when the
// phase counter starts a period; out holds room for 5n/4 + 1 samples).
int32_t dsp_resample_run(dsp_front_state* st, const int32_t* in, int32_t n, int32_t* out);
