// Digital detector of the 16-bit receivers (see detect16.h).
//
// Scale: the chain's normaliser keeps samples below 2^23, so a power stays
// below 2^47. Powers are shifted right by `shift` and kept as unsigned 32-bit
// values; a phase sum of 72 of them wraps modulo 2^32 until the shift has
// caught up with the signal (one step per block: up while a sum reaches
// 2^28, down while one lies below 2^20). A sum of 0 divides as 1.
//
// Timing: the best phase of a block is the one whose sum is largest against
// the sum half a symbol away; it gains a score, every score decays by 1/16 a
// block, and the symbols are taken at the phase with the highest score.
// Quality grows with the square of the number of phases that have fallen
// behind (score below 5,000): one phase winning block after block gives
// 81 a block and locks with the seventh block (81, 160, 238, 315, 391, 465,
// 538).
//
// Timing contrast. A block whose ten sums show no symbol clock says nothing
// about one: silence (every sum 1) and a clean carrier (every sum alike)
// would otherwise always name phase 9 and lock. The contrast is the swing of
// the sums at the symbol rate, their component at one cycle per ten phases,
// against their mean: for sums m (1 + a cos(2 pi (j - p) / 10)) it is a, the
// best sum's excess over the mean. Measured there and not as best against
// mean, it also ignores ripple at multiples of the symbol rate: a carrier at
// the very centre of the channel leaves the 16-bit front end with an even/odd
// ripple of some 15 % in its power, which no symbol clock makes. A block
// below 1 % scores nothing and adds nothing to the quality; both only decay,
// so a lock fades when its signal does.
#include "dsp/detect16.h"

#include <cmath>

namespace {

const int32_t* sample_at(const dsp_det16_state* st, int32_t pos) {
  return st->samples + 2 * (pos + dsp_det16_history);
}

// The batch is full: it moves to st->batch for the caller.
bool append_symbol(dsp_det16_state* st, int16_t v) {
  st->pending[st->pending_count++] = v;
  if (st->pending_count < dsp_det16_batch) return false;
  for (int32_t i = 0; i < dsp_det16_batch; i++) st->batch[i] = st->pending[i];
  st->pending_count = 0;
  return true;
}

// The block's last samples stand in front of the next block.
void keep_history(dsp_det16_state* st, int32_t count) {
  int32_t* s = st->samples;
  for (int32_t k = 0; k < 2 * dsp_det16_history; k++) s[k] = s[2 * count + k];
}

// The sums' component at the symbol rate, F = sum of S_j e^(-2 pi i j / 10),
// is 5 m a for a swing a around the mean m = total / 10: a >= 1 % when
// 100 x 2 |F| >= total.
bool symbol_clock_shows(const uint32_t sums[10], uint64_t total) {
  double re = 0, im = 0;
  for (int32_t j = 0; j < 10; j++) {
    re += sums[j] * std::cos(2 * M_PI * j / 10);
    im -= sums[j] * std::sin(2 * M_PI * j / 10);
  }
  const double need = static_cast<double>(total) / (2.0 * 100 / dsp_det16_contrast_pct);
  return re * re + im * im >= need * need;
}

int32_t best_score(const int32_t score[10]) {
  int32_t best = 9;
  for (int32_t j = 8; j >= 0; j--)
    if (score[j] > score[best]) best = j;
  return best;
}

bool finish_block(dsp_det16_state* st) {
  uint32_t sums[10];
  dsp_det_phase_sums(st->power, dsp_det16_symbols, sums);

  bool high = false, low = false;
  uint64_t total = 0;
  for (uint32_t s : sums) {
    high = high || s >= (1u << 28);
    low = low || s < (1u << 20);
    total += s;
  }
  if (st->shift < 28 && high) st->shift++;
  if (st->shift >= 2 && low) st->shift--;

  int64_t ratio = 0;
  const int32_t best = dsp_det_best_phase(sums, 100000, &ratio);
  const bool contrast = symbol_clock_shows(sums, total);

  for (int32_t& s : st->score) {
    s = s * 15 / 16;
    if (s < 1) s = 1;
  }
  if (contrast) st->score[best] += dsp_det16_score_gain;
  st->symbol_phase = best_score(st->score);

  int32_t behind = 0;
  for (int32_t s : st->score)
    if (s < dsp_det16_score_low) behind++;
  st->quality = st->quality * 63 / 64 + (contrast ? behind * behind : 0);
  st->locked = st->quality >= dsp_det16_lock_quality;

  if (st->locked) return dsp_extract_symbols(st, st->symbol_phase, dsp_det16_block);
  // Unlocked blocks keep their history too, so that the first symbol after
  // a lock has its true predecessor.
  st->extracted = 0;
  keep_history(st, dsp_det16_block);
  return false;
}

}  // namespace

void dsp_det16_reset(dsp_det16_state* st) { *st = dsp_det16_state{}; }

// Keeping the grid across a wrap. Symbols sit at block positions p, p + 10,
// ..., p + 710 for phase p. When the best phase moves from 9 to 0, the
// symbol instants have moved one sample later: the symbol that would have
// stood at 9 now stands at 10, and position 0 is the instant one sample
// after the previous block's last symbol (position -1), that same symbol.
// The block therefore starts at 10 and gives 71 symbols. When the phase
// moves from 0 to 9 the instants have moved one sample earlier: the previous
// block's last symbol stood at -10, the next one now stands at -1, in the
// history; the block starts there and gives 73 symbols, the first compared
// with position -11, which is why the history holds 20 samples. Any other
// change of phase keeps 72 symbols from p.
bool dsp_extract_symbols(dsp_det16_state* st, int32_t symbol_phase, int32_t count) {
  int32_t s = symbol_phase;
  int32_t symbols = count / 10;
  if (symbol_phase == 0 && st->previous_phase == 9) {
    s = 10;
    symbols--;
  } else if (symbol_phase == 9 && st->previous_phase == 0) {
    s = -1;
    symbols++;
  }
  bool ready = false;
  for (int32_t k = 0; k < symbols; k++, s += 10)
    ready = append_symbol(st, dsp_det_symbol(sample_at(st, s), sample_at(st, s - 10))) || ready;
  st->extracted = symbols;
  st->previous_phase = symbol_phase;
  keep_history(st, count);
  return ready;
}

bool dsp_detector16(dsp_det16_state* st, const dsp_offset_memory* mem, const int32_t* iq, int32_t n,
                    int32_t device_hz, dsp_det_tracking* track) {
  if (device_hz != st->last_device_hz) {
    st->last_device_hz = device_hz;
    st->fill = 0;
    track->shift_hz = track->offset_estimate = dsp_offset_lookup(mem, device_hz);
    return false;
  }
  bool ready = false;
  for (int32_t i = 0; i < n && i < dsp_det16_block; i++) {
    const int32_t I = iq[2 * i], Q = iq[2 * i + 1];
    st->power[st->fill] = static_cast<uint32_t>(dsp_det_power(I, Q, st->shift));
    int32_t* s = st->samples + 2 * (dsp_det16_history + st->fill);
    s[0] = I;
    s[1] = Q;
    if (++st->fill == dsp_det16_block) {
      st->fill = 0;
      ready = finish_block(st) || ready;
    }
  }
  return ready;
}
