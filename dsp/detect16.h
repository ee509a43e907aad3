// Digital detector of the 16-bit receivers (detect16.cpp).
//
// It looks for a four-level signal with ten samples per symbol in the
// chain's mixed, normalised channel samples, from their envelope alone: per
// block of 720 samples (15 chunks of 48, 72 symbols) it sums the powers of
// each of the ten sample phases, gives a score to the phase whose sum stands
// highest against the opposite one, and locks once one phase keeps winning.
// Locked, it turns every symbol into its phase change against the previous
// symbol (dsp_det_symbol of detect.h: 0 for half a turn, -16,384 for none)
// and hands them on in batches of 80. It has no frequency tracking of its
// own; a retune restores the offset remembered for the new frequency.
//
// Kernels: state and input in, results out. dsp_detector16 returns true
// when a batch of 80 symbol values is ready in st->batch.
#pragma once
#include <cstdint>
#include "dsp/detect.h"

constexpr int32_t dsp_det16_block = 720;          // samples per block
constexpr int32_t dsp_det16_symbols = 72;         // symbols per block
constexpr int32_t dsp_det16_history = 20;         // samples of the previous block kept in front
constexpr int32_t dsp_det16_batch = 80;           // symbol values handed on at once
constexpr int32_t dsp_det16_lock_quality = 500;   // from this quality on the detector is locked
constexpr int32_t dsp_det16_score_gain = 10000;   // a block's best phase gains this
constexpr int32_t dsp_det16_score_low = 5000;     // phases below this count toward the quality
constexpr int32_t dsp_det16_contrast_pct = 1;     // the sums swing less at the symbol rate: the block scores nothing

struct dsp_det16_state {
  int32_t last_device_hz;          // device_hz at the previous call
  int32_t fill;                    // block position, 0..719
  // Samples, I then Q: the history (positions -20..-1) in front of the block.
  int32_t samples[2 * (dsp_det16_history + dsp_det16_block)];
  uint32_t power[dsp_det16_block]; // (I^2 + Q^2) >> shift, low 32 bits
  int32_t shift;                   // 0..28
  int32_t score[10];               // one per sample phase
  int32_t quality;                 // lock measure
  bool locked;                     // quality >= 500
  int32_t symbol_phase;            // phase of the symbols in the block, 0..9
  int32_t previous_phase;          // phase of the last extraction
  int16_t pending[dsp_det16_batch];  // values waiting for a full batch
  int32_t pending_count;
  int16_t batch[dsp_det16_batch];  // the last full batch (out)
  int32_t extracted;               // symbol values the last finished block gave (0 unlocked)
};

void dsp_det16_reset(dsp_det16_state* st);

// One chunk of n (at most 720) mixed, normalised samples. A new device_hz
// restarts the block collection and sets track's offset to the one mem
// remembers for it (0 when none); that chunk is not used. Returns true when
// a batch of 80 symbol values is ready in st->batch.
bool dsp_detector16(dsp_det16_state* st, const dsp_offset_memory* mem, const int32_t* iq, int32_t n,
                    int32_t device_hz, dsp_det_tracking* track);

// Symbol extraction over a finished block of `count` samples (positions
// 0..count-1 of st->samples after the history) at symbol_phase, kept on the
// symbol grid across a phase wrap (see detect16.cpp); then the phase becomes
// the previous one and the block's last 20 samples the history. Returns true
// when a batch filled.
bool dsp_extract_symbols(dsp_det16_state* st, int32_t symbol_phase, int32_t count);
