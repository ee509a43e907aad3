// Squelch and demodulation: the chain between the channel filter and the
// audio path. Each chunk brings 64 complex samples at 48,000 samples/s with
// the wanted signal at 0 Hz:
//
//   spectrum estimate hook -> squelch (phase and spectrum detectors, decision
//   every 48 chunks) -> [5/4 resampler] -> quarter-rate mix -> block normaliser
//   -> digital detector hook -> AM or FM detector -> 16-bit audio
//
// Kernels are plain procedures over a state record; the receiver core runs its
// own records under its chain lock.
#pragma once
#include <atomic>
#include <cstdint>
#include "dsp/fft.h"

constexpr int32_t dsp_sq_period = 48;          // chunks per squelch evaluation (64 ms)
constexpr int32_t dsp_sq_fft_size = 512;       // points of the squelch transform
constexpr int32_t dsp_norm_hold_chunks = 5000; // AM normaliser: chunks a larger shift is held
constexpr int32_t dsp_am_quiet_limit = 48000;  // AM: quiet samples before the divisor jumps to 2,048
constexpr int32_t dsp_digital_level = 180;     // detector lock level from which it holds the channel
constexpr int32_t dsp_sq_open_when_off = 999;  // the open count of a squelch switched off (or of a chain without one)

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

// What the squelch is told per chunk.
struct dsp_squelch_settings {
  bool on;               // squelch switched on
  int32_t filter_index;  // channel filter index 0..4 (sets the thresholds)
  bool scan;             // the channel scan runs: its stricter thresholds apply
};

// What the squelch decides. Other threads read these (the scan, the display,
// the status); a retune clears eval_count from the main thread.
struct dsp_squelch_status {
  std::atomic<int32_t> eval_count{0};    // chunks into the 48-chunk evaluation period
  std::atomic<int32_t> phase_hit{0};     // 1: the phase detector saw a signal in the last period
  std::atomic<int32_t> spectrum_hit{0};  // 1: the spectrum detector saw a signal in the last period
  std::atomic<int32_t> closed_count{0};  // consecutive evaluations without a signal
  std::atomic<int32_t> open_count{0};    // consecutive evaluations with a signal; dsp_sq_open_when_off with the squelch off
  std::atomic<bool> closed{false};       // result of the last evaluation
};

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
// Output steps per radian of the phase step's departure from a quarter turn,
// per unit of k. The standard form's gain falls off both sides of the quarter
// turn (2k per radian there, k an eighth of a turn away), so its level depends
// on the deviation; the precise form takes its gain for the fundamental of the
// test tone, 1 kHz at 2,500 Hz deviation (steps swinging 0.327 rad), so that
// tone has the same level in both forms. At a tenth of that deviation the
// standard form is 1.7 dB louder, at twice it 1.2 dB quieter.
constexpr double dsp_fm_precise_gain = 1.601571;
// The precise discriminator: the phase step folded into 0..pi as in
// dsp_fm_value, its angle measured instead of approximated, times
// dsp_fm_precise_gain x k per radian of departure from a quarter turn,
// rounded to the nearest integer, clamped to +-32,767, negated for a step
// below the real axis; 0 for two zero samples. Integer only: the same bits
// everywhere.
int32_t dsp_fm_value_precise(int32_t pi, int32_t pq, int32_t ci, int32_t cq, int32_t k);

// Discriminator forms: the standard piecewise-rational one, or the precise one.
enum dsp_fm_form : int32_t { dsp_fm_standard = 0, dsp_fm_precise = 1 };
// FM detector: n samples -> n audio samples; the predecessor carries over.
void dsp_fm_demod(dsp_demod_state* st, const int32_t* iq, int32_t n, int32_t pass_hz, int16_t* out,
                  dsp_fm_form form = dsp_fm_standard);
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
// on, counter advance, decision every 48 chunks, results into out.
void dsp_squelch_step(dsp_squelch_state* sq, const int32_t* iq, int32_t n, const dsp_squelch_settings& set,
                      dsp_squelch_status* out);

