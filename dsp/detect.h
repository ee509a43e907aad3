// Digital signal detector, frequency tracking, offset memory and the channel
// spectrum estimate (detect.cpp, offset.cpp).
//
// The detector looks for a four-level signal with ten samples per symbol in
// the chain's mixed, normalised channel samples (the wanted carrier sits at a
// quarter of the sample rate there). From ten running power sums per block of
// 640 samples it finds the symbol clock and keeps a lock level; once locked it
// turns each block into 64 symbol values (the phase advance over one symbol,
// relative to half a turn: 0 for a carrier, +-16,384 for +-half a turn). The
// same values steer the frequency tracking toward symmetric symbols and find
// the synchronisation patterns.
//
// Kernels: state and settings in, results out. The tracked offset is the
// caller's (the front end's shift); the kernels read and write it through
// dsp_det_tracking. Results: dsp_det_process returns true when a block of
// symbol values is ready.
#pragma once
#include <cstdint>
#include "dsp/fft.h"

constexpr int32_t dsp_det_block = 640;         // samples per detector block
constexpr int32_t dsp_det_symbols = 64;        // symbol values per block
constexpr int32_t dsp_det_lock_level = 180;    // from this level on a digital signal holds the channel
constexpr int32_t dsp_det_metric_limit = 1000000;  // the phase metric is clamped here (level arithmetic stays in 32 bits)
constexpr int32_t dsp_offset_entries = 100;    // entries of the offset memory

// ---- offset memory: device frequency -> tracked offset ----
struct dsp_offset_memory {
  int32_t key[dsp_offset_entries];     // device frequency, Hz; 0 = free
  int32_t offset[dsp_offset_entries];  // Hz
};
void dsp_offset_clear(dsp_offset_memory* m);
// Writes the offset for device_hz; a full memory is cleared first and the
// entry taken is the last one.
void dsp_offset_store(dsp_offset_memory* m, int32_t device_hz, int32_t offset);
int32_t dsp_offset_lookup(const dsp_offset_memory* m, int32_t device_hz);  // 0 when unknown

// ---- tracking: what the kernels read and change of the receiver ----
struct dsp_det_tracking {
  int32_t shift_hz;         // the front end's offset (in and out)
  int32_t offset_estimate;  // mirror of shift_hz for status and title (out)
  bool changed;             // set when the offset changed (status level 4)
};

// ---- detector ----
struct dsp_det_settings {
  int32_t device_hz;      // the device centre now
  bool afc_on;            // frequency tracking
  int32_t offset_factor;  // from the client's handshake: 1 or 0 (anything else counts as 0)
  int32_t pass_hz;        // passband of the channel filter
  int32_t demod_mode;     // 1 AM, 2 FM
  bool rate60;            // 60,000 samples/s: the 21-symbol pattern
};

struct dsp_det_state {
  uint32_t power[dsp_det_block];        // (I^2 + Q^2) >> shift, low 32 bits
  int32_t samples[2 * (dsp_det_block + 10)];  // 10 samples of the previous block in front
  int32_t fill;                         // samples in the rings, 0..639
  int32_t shift;                        // power scaling, 0..28
  uint64_t block_peak;                  // largest shifted power of the block so far
  int32_t level;                        // lock level
  int32_t phase;                        // symbol phase 0..9
  int16_t symbols[dsp_det_symbols];     // values of the last block
  uint32_t sync_bits_sign;              // 1 = negative, newest in bit 0
  uint32_t sync_bits_outer;             // 1 = |value| > 7,500
  int32_t sync_result;                  // 0, 1, +-1,000, +-2,000
  int32_t sync_hold;                    // blocks the result stays
  int32_t near_zero;                    // leaky count of values within +-1,000
  int64_t fine_sum;                     // leaky sum of mean symbol frequencies
  int32_t fine_count;                   // countdown of 5
  int32_t fine_phase_counter;
  int32_t coarse_countdown;             // blocks to the next coarse step
  int32_t chunk_device_hz;              // device frequency at the last chunk-level reset
  int32_t block_device_hz;              // ... and at the last block-level reset
  int32_t metric;                       // M of the last block (for tests and status)
};

void dsp_det_reset(dsp_det_state* st);
// Phase of re + j im turned by half a turn, half a turn = 16,384.
int32_t dsp_det_angle(int64_t im, int64_t re);

// ---- pieces every detector of the receivers uses ----
// Power of one sample shifted right, (I^2 + Q^2) >> shift, in unsigned 64
// bits; callers keep its low 32 bits.
inline uint64_t dsp_det_power(int32_t i, int32_t q, int32_t shift) {
  return (static_cast<uint64_t>(int64_t{i} * i) + static_cast<uint64_t>(int64_t{q} * q)) >> shift;
}
// Envelope sums of the ten sample phases over `symbols` symbols of power
// (10 x symbols values): sums[k] = 1 + power[k] + power[k + 10] + ...,
// wrapping modulo 2^32.
void dsp_det_phase_sums(const uint32_t* power, int32_t symbols, uint32_t sums[10]);
// The sample phase whose sum stands highest against the opposite phase's:
// sums[k] x scale / sums[(k + 5) % 10] (a sum of 0 divides as 1), scanned
// from 9 down, a lower phase winning only when strictly higher, so ties go
// to the higher phase. *ratio gets the winner's ratio.
int32_t dsp_det_best_phase(const uint32_t sums[10], int64_t scale, int64_t* ratio);
// Symbol value of sample x (I, Q) against sample w one symbol before: the
// angle of x conj(w) turned by half a turn (dsp_det_angle).
int16_t dsp_det_symbol(const int32_t* x, const int32_t* w);
// One chunk of n (64 or 80) mixed, normalised samples. Returns true when a
// new block of 64 symbol values is in st->symbols.
bool dsp_det_process(dsp_det_state* st, dsp_offset_memory* mem, const int32_t* iq, int32_t n,
                     const dsp_det_settings& set, dsp_det_tracking* track);

// ---- channel spectrum estimate ----
struct dsp_spec_state {
  float* collect = nullptr;      // 512 complex samples (library allocation)
  float* spectrum = nullptr;     // 512 complex transform outputs
  dsp_fft_plan plan = nullptr;
  float window[512] = {};        // flat-top window
  float power[512] = {};         // accumulated power, 0 Hz at bin 256
  int32_t fill = 0;              // samples collected
  int32_t count = 0;             // spectra accumulated
  int32_t device_hz = 0;         // device frequency of the last reset
  bool afc_key_changed = false;  // set by the A key; the next evaluation clears the memory
};
// Plans the 512-point transform (the FFT library is loaded first).
void dsp_spec_init(dsp_spec_state* st);
void dsp_spec_accumulate(dsp_spec_state* st, const int32_t* iq, int32_t n);
// Every chunk after dsp_spec_accumulate: every 90 spectra moves the
// remembered offset toward the stronger half of the passband.
void dsp_spec_evaluate(dsp_spec_state* st, dsp_offset_memory* mem, const dsp_det_settings& set,
                       dsp_det_tracking* track);
