// Squelch and demodulation: the chain between the channel filter and the
// audio path. Each chunk brings 64 complex samples at 48,000 samples/s with
// the wanted signal at 0 Hz:
//
//   spectrum estimate hook -> squelch (phase and spectrum detectors, decision
//   every 48 chunks) -> [5/4 resampler] -> quarter-rate mix -> block normaliser
//   -> digital detector hook -> AM or FM detector -> 16-bit audio
//
// Kernels are plain procedures over a state record; the program runs the
// global records dsp_demod and dsp_squelch under dsp_lock.
#pragma once
#include <cstdint>
#include "dsp/fft.h"

constexpr int32_t dsp_sq_period = 48;          // chunks per squelch evaluation (64 ms)
constexpr int32_t dsp_sq_fft_size = 512;       // points of the squelch transform
constexpr int32_t dsp_norm_hold_chunks = 5000; // AM normaliser: chunks a larger shift is held
constexpr int32_t dsp_am_quiet_limit = 48000;  // AM: quiet samples before the divisor jumps to 2,048
constexpr int32_t dsp_digital_level = 180;     // detector lock level from which it holds the channel

// ---- detector state ----
struct dsp_demod_state {
  int32_t fm_prev_i = 0;       // last demodulated sample (after mix and normaliser)
  int32_t fm_prev_q = 0;
  int32_t am_divisor = 1;      // envelope divisor, adapted to the carrier level
  int32_t am_mean = 0;         // running mean of the detector output
  int32_t am_low_count = 0;    // consecutive samples at or below the mean level
  int32_t am_quiet_count = 0;  // consecutive samples without carrier (saturates above the limit)
  int32_t norm_shift = 0;      // shift used for the previous block (AM)
  int32_t norm_hold = 0;       // chunks the AM shift is still held
};

struct dsp_squelch_state {
  int32_t transitions[4] = {};      // pair counts by transition class (same, clockwise, counter-clockwise, opposite)
  float power[dsp_sq_fft_size] = {};  // accumulated power per bin, 0 Hz at bin 256
  float window[dsp_sq_fft_size] = {}; // flat-top window, built with the plan
  float* collect = nullptr;         // 512 complex samples, 64 per chunk (library allocation)
  float* spectrum = nullptr;        // 512 complex transform outputs (library allocation)
  dsp_fft_plan plan = nullptr;
};

// Stages of other modules run by dsp_demodulate; null when not installed.
// Start-up installs them before the processing thread starts.
struct dsp_demod_hooks {
  // Channel spectrum estimate: accumulate and evaluate the n channel samples
  // (before the mix). Every chunk.
  void (*spectrum_estimate)(const int32_t* iq, int32_t n);
  // Digital detector over the n mixed, normalised samples. run: frequency
  // mode with network output (the detector itself also stays idle while the
  // client has switched it off). When not running it clears its lock level;
  // when running it hands a ready block of symbol values to the client.
  // Returns the lock level.
  int32_t (*digital_detector)(const int32_t* iq, int32_t n, bool run);
  // True while the channel scan runs (its stricter thresholds apply).
  bool (*scan_running)();
};

extern dsp_demod_state dsp_demod;
extern dsp_squelch_state dsp_squelch;
extern dsp_demod_hooks dsp_demod_links;

// ---- kernels ----
// Exact integer square root: the largest r with r * r <= v.
uint32_t dsp_isqrt64(uint64_t v);

// Block normaliser over n complex samples in place (mode 1 AM with hold,
// otherwise FM). Returns the shift applied.
int32_t dsp_normalise(dsp_demod_state* st, int32_t* iq, int32_t n, int32_t mode);

// One FM discriminator value for the step from (pi, pq) to (ci, cq) with gain
// k = 200,000,000 / passband: about 4k / pi times (phase step - quarter turn),
// clamped to +-32,767; 0 for two zero samples.
int32_t dsp_fm_value(int32_t pi, int32_t pq, int32_t ci, int32_t cq, int32_t k);
// FM detector: n samples -> n audio samples; the predecessor carries over.
void dsp_fm_demod(dsp_demod_state* st, const int32_t* iq, int32_t n, int32_t pass_hz, int16_t* out);
// AM detector: n samples -> n audio samples with the adaptive divisor.
void dsp_am_demod(dsp_demod_state* st, const int32_t* iq, int32_t n, int16_t* out);

// Phase detector: adds the transition classes of the n - 1 consecutive pairs.
void dsp_phase_count(int32_t transitions[4], const int32_t* iq, int32_t n);
// 1 when the counts show a signal: one rotation direction dominates, or
// fewer opposite-quadrant jumps than the filter's threshold.
int32_t dsp_phase_decide(const int32_t transitions[4], int32_t filter_index, bool scan);
// Spectrum detector decision over an accumulated 512-bin power spectrum.
int32_t dsp_spectrum_decide(const float* power, int32_t filter_index, bool scan);

// Plans the squelch transform (the FFT library is loaded first; a missing
// library is fatal). Start-up calls it while planning; the squelch plans on
// first use otherwise.
void dsp_squelch_init(dsp_squelch_state* sq);
// One chunk through the squelch (n = 64 channel samples): detectors while
// squelch_on, counter advance, decision every 48 chunks. Updates the sq_
// fields of rx.
void dsp_squelch_step(dsp_squelch_state* sq, const int32_t* iq, int32_t n);

// ---- the program's stage ----
// The part of the chain after the channel filter, on the filter output in the
// front end's buffer A. Writes the audio (64, or 80 in rate60 mode) and
// returns the count, or 0 when the squelch or the digital detector holds the
// chunk back. Processing thread, under dsp_lock.
int32_t dsp_demodulate(int16_t* audio);

// Restores the start values of the program's detector records (the squelch
// plan is kept).
void dsp_demod_reset();

// Display name of a mode (1 AM, 2 FM); the digital mode's name while the
// detector holds the channel. A plain text.
const char* dsp_mode_name(int32_t mode);
