// Digital signal detector and frequency tracking (see detect.h).
//
// Scale: the chain's FM normaliser keeps samples below 2^23, so a power
// I^2 + Q^2 stays below 2^47 and the products of two samples below 2^47 too.
// Powers are shifted right by `shift` and kept as unsigned 32-bit values; a
// sum of 64 of them stays below 2^32 while every shifted power is below
// 2^26. The shift is raised one step whenever a sum's top four bits are in
// use. A block with a shifted power of 2^26 or more (the start, or a strong
// onset after a weak signal) may have sums that wrapped: such sums are
// noise, and their ratios can be as large as the metric goes, which would
// lock the detector on any strong signal for seconds. That block is not
// judged (its metric is 0) and the shift jumps to what its largest power
// needs. A sum of 0 divides as 1.
#include "dsp/detect.h"

#include "dsp/demod.h"
#include "runtime/num.h"

namespace {

constexpr int32_t history = 10;  // samples of the previous block kept in front of the ring
constexpr uint64_t power_limit = uint64_t{1} << 26;  // shifted powers below this: 64 of them fit 32 bits

int32_t abs32(int32_t v) { return v < 0 ? -v : v; }

// Offsets from the tracking count only with a valid handshake: any factor
// other than 1 would grow the offset at every step.
int32_t apply_factor(int32_t shift, int32_t factor) { return factor == 1 ? shift : 0; }

const int32_t* sample_at(const dsp_det_state* st, int32_t pos) { return st->samples + 2 * (pos + history); }

// Sum of the discriminator's values over every tenth sample pair from
// position p + 630 down; only its sign matters to the callers.
int64_t mean_freq(const dsp_det_state* st, int32_t p, int32_t pass_hz) {
  const int32_t k_gain = 200000000 / (pass_hz > 0 ? pass_hz : 12500);
  int64_t sum = 0;
  for (int32_t k = p + 630; k > 0; k -= 10) {
    const int32_t* a = sample_at(st, k - 1);
    const int32_t* b = sample_at(st, k);
    sum += dsp_fm_value(a[0], a[1], b[0], b[1], k_gain);
  }
  return sum;
}

void store_offset(dsp_offset_memory* mem, const dsp_det_settings& set, dsp_det_tracking* track) {
  track->offset_estimate = track->shift_hz;
  dsp_offset_store(mem, set.device_hz, track->shift_hz);
}

// Shifts one symbol into the pattern registers and tests the patterns of the
// 24-symbol (48,000/s) or 21-symbol (60,000/s) form; later tests override
// earlier ones. Returns the result, 0 for none.
int32_t sync_test(dsp_det_state* st, int32_t v, bool form21, int32_t pass_hz) {
  const uint32_t mask = form21 ? 0x1FFFFFu : 0xFFFFFFu;
  st->sync_bits_sign = ((st->sync_bits_sign << 1) | (v < 0 ? 1u : 0u)) & mask;
  st->sync_bits_outer = ((st->sync_bits_outer << 1) | (abs32(v) > 7500 ? 1u : 0u)) & mask;
  const uint32_t s = st->sync_bits_sign, o = st->sync_bits_outer;
  const uint32_t pattern = form21 ? 0x1E0ACCu : 0x04CF5Fu;
  const uint32_t inverse = form21 ? 0x01F533u : 0xFB30A0u;
  int32_t r = 0;
  if (s == pattern && o == 0x1FFFFFu) r = 1;
  if (s == 0 && o == pattern) r = 1000;
  if (s == mask && o == inverse) r = -1000;
  if (s == inverse && (!form21 || o == 0x1FFFFFu)) r = mean_freq(st, st->phase, pass_hz) > 0 ? -2000 : 2000;
  return r;
}

}  // namespace

void dsp_det_reset(dsp_det_state* st) {
  *st = dsp_det_state{};
  st->coarse_countdown = 20;
}

int32_t dsp_det_angle(int64_t im, int64_t re) {
  if (im == 0 && re == 0) return 0;
  // Products of the chain's samples stay below 2^47: then 4,096 times a
  // difference of two stays below 2^61 and 64 bits give the same quotients.
  constexpr int64_t narrow = int64_t{1} << 47;
  if (im > -narrow && im < narrow && re > -narrow && re < narrow) {
    const int64_t a = im < 0 ? -im : im;
    const int64_t t = re >= 0 ? 4096 - 4096 * (re - a) / (re + a) : 12288 - 4096 * (re + a) / (a - re);
    const int32_t u = static_cast<int32_t>(16384 - t);
    return im < 0 ? u : -u;
  }
  // In 128 bits: 4,096 times a difference of 64-bit products must not wrap.
  const __int128 a = im < 0 ? -static_cast<__int128>(im) : im;
  const __int128 r = re;
  __int128 t;
  if (r >= 0)
    t = 4096 - 4096 * (r - a) / (r + a);
  else
    t = 12288 - 4096 * (r + a) / (a - r);
  const int32_t u = static_cast<int32_t>(16384 - t);
  return im < 0 ? u : -u;
}

void dsp_det_phase_sums(const uint32_t* power, int32_t symbols, uint32_t sums[10]) {
  for (int32_t k = 0; k < 10; k++) {
    uint32_t s = 1;
    for (int32_t j = 0; j < symbols; j++) s += power[k + 10 * j];
    sums[k] = s;
  }
}

int32_t dsp_det_best_phase(const uint32_t sums[10], int64_t scale, int64_t* ratio) {
  int64_t best_m = -1;
  int32_t best_k = 9;
  for (int32_t k = 9; k >= 0; k--) {
    const uint32_t d = sums[(k + 5) % 10];
    const int64_t m = static_cast<int64_t>(sums[k]) * scale / (d == 0 ? 1 : d);
    if (m > best_m) {
      best_m = m;
      best_k = k;
    }
  }
  *ratio = best_m;
  return best_k;
}

int16_t dsp_det_symbol(const int32_t* x, const int32_t* w) {
  const int64_t re = int64_t{x[0]} * w[0] + int64_t{x[1]} * w[1];
  const int64_t im = int64_t{x[1]} * w[0] - int64_t{x[0]} * w[1];
  return static_cast<int16_t>(dsp_det_angle(im, re));
}

bool dsp_det_process(dsp_det_state* st, dsp_offset_memory* mem, const int32_t* iq, int32_t n,
                     const dsp_det_settings& set, dsp_det_tracking* track) {
  // 1. A retune restores the remembered offset of the new frequency.
  if (set.device_hz != st->chunk_device_hz) {
    st->chunk_device_hz = set.device_hz;
    st->coarse_countdown = 20;
    st->fine_sum = 0;
    track->shift_hz = track->offset_estimate = dsp_offset_lookup(mem, set.device_hz);
    return false;
  }
  const int32_t start_shift = track->shift_hz;
  // 2. Without tracking the offset is 0.
  if (!set.afc_on) track->shift_hz = track->offset_estimate = 0;

  // 3. Fine tracking from the sign of the mean symbol frequency. A locked
  // signal keeps the sum going with tracking off too, but only tracking
  // moves the offset: with it off the offset is 0 (step 2), and a step here
  // would report an offset to the client and write it into the memory.
  if (set.afc_on || st->level > 200) {
    if (--st->fine_count < 0) {
      st->fine_count = 5;
      st->fine_phase_counter++;
      const int32_t p = (st->fine_phase_counter / 10) % 10;
      const int64_t f = mean_freq(st, p, set.pass_hz);
      if ((f > 0) != (st->fine_sum > 0)) st->fine_sum = 0;
      st->fine_sum = st->fine_sum * 99 / 100 + f;
      const int64_t limit = st->level > 200 ? 6000000 : 1000000;
      const int32_t step = st->level > 200 ? 250 : 5;
      if (set.afc_on && (st->fine_sum > limit || st->fine_sum < -limit)) {
        track->shift_hz = apply_factor(track->shift_hz + (f >= 0 ? step : -step), set.offset_factor);
        store_offset(mem, set, track);
        st->fine_sum = 0;
        track->changed = true;
      }
    }
  }

  // 4. Powers and samples into the rings, as far as the block goes. Locals
  // keep the loop free of the state's fields, which the ring's stores could
  // otherwise alias.
  {
    const int32_t fill = st->fill;
    const int32_t take = n < dsp_det_block - fill ? n : dsp_det_block - fill;
    const int32_t shift = st->shift;
    uint32_t* power = st->power + fill;
    int32_t* s = st->samples + 2 * (fill + history);
    uint64_t peak = st->block_peak;
    for (int32_t i = 0; i < take; i++) {
      const uint64_t p = dsp_det_power(iq[2 * i], iq[2 * i + 1], shift);
      power[i] = static_cast<uint32_t>(p);
      peak = p > peak ? p : peak;
      s[2 * i] = iq[2 * i];
      s[2 * i + 1] = iq[2 * i + 1];
    }
    st->block_peak = peak;
    st->fill = fill + (take > 0 ? take : 0);
  }
  if (st->fill < dsp_det_block) return false;
  st->fill = 0;

  // 5. Ten power sums, one per symbol phase, and the scaling for the next block.
  uint32_t sums[10];
  dsp_det_phase_sums(st->power, dsp_det_symbols, sums);
  bool top = false, all_small = true;
  for (uint32_t s : sums) {
    top = top || (s & 0xF0000000u) != 0;
    all_small = all_small && s < (1u << 20);
  }
  const bool wrapped = st->block_peak >= power_limit;
  if (wrapped) {
    while (st->shift < 28 && st->block_peak >= power_limit) {
      st->shift++;
      st->block_peak >>= 1;
    }
  } else {
    if (st->shift < 28 && top) st->shift++;
    if (st->shift > 1 && all_small) st->shift--;
  }
  st->block_peak = 0;

  // 6. Phase metric: energy at a phase against the opposite one.
  int64_t best_m = 0;
  const int32_t best_k = dsp_det_best_phase(sums, 100, &best_m);
  int32_t m = static_cast<int32_t>(best_m > dsp_det_metric_limit ? dsp_det_metric_limit : best_m);
  if (wrapped) m = 0;

  // 7. Lock level. The level before this block's is the previous block's:
  // from the lock level on, that block made symbol values (step 10).
  const bool had_symbols = st->level >= dsp_det_lock_level;
  st->level = st->level * 995 / 1000;
  if (set.pass_hz < 9500 || set.pass_hz > 12500 || set.demod_mode != 2) m = 0;
  if (st->level < dsp_det_lock_level && m >= dsp_det_lock_level && m < 300) m = dsp_det_lock_level - 1;
  if (st->level < m) st->level = m;
  if (st->level * 95 / 100 <= m) st->phase = best_k;
  st->metric = m;

  // 8. Statistics of the previous block's symbols, when it made any: an
  // unlocked block leaves the values of an earlier one (zeros at the start),
  // and counting them would take a digital signal's onset for a bare carrier
  // and step 300 Hz away from it.
  int32_t near = 0, neg_n = 0, pos_n = 0;
  int64_t neg_sum = 0, pos_sum = 0;
  for (int16_t v : st->symbols) {
    if (!had_symbols) break;
    if (v > -1000 && v < 1000) near++;
    if (v > -6000 && v < 0) {
      neg_sum += v;
      neg_n++;
    }
    if (v >= 1 && v <= 5999) {
      pos_sum += v;
      pos_n++;
    }
  }
  st->near_zero = st->near_zero * 99 / 100 + near;
  const int32_t neg = neg_n ? static_cast<int32_t>(neg_sum / neg_n) : -10000;
  const int32_t pos = pos_n ? static_cast<int32_t>(pos_sum / pos_n) : 10000;
  const int32_t asym = neg + pos;

  // 9. Coarse tracking.
  if (set.device_hz != 0 && set.device_hz != st->block_device_hz) {
    st->block_device_hz = set.device_hz;
    track->shift_hz = track->offset_estimate = dsp_offset_lookup(mem, set.device_hz);
    st->sync_result = 0;
    track->changed = true;
  } else if (set.afc_on && --st->coarse_countdown <= 0) {
    if (st->near_zero > 200 && st->level > 500) {
      // A steady carrier without symbol structure: step away from it.
      const int32_t dir = st->fine_sum > 500000 ? 1 : (st->fine_sum < -500000 ? -1 : rnd_range_mixed(-1, 1));
      track->shift_hz += 300 * dir;
      st->near_zero = 0;
    } else if (st->sync_result != 0 && (abs32(asym) > 300 || abs32(st->sync_result) >= 1000) && m > 200 &&
               st->level * 70 / 100 <= m) {
      if (st->sync_result >= 1000)
        track->shift_hz -= 100;
      else if (st->sync_result <= -1000)
        track->shift_hz += 100;
      else
        track->shift_hz += (asym > 0 ? 1 : -1) * (abs32(asym) >= 600 ? 10 : 1);
    }
    track->shift_hz = apply_factor(track->shift_hz, set.offset_factor);
    if (set.demod_mode == 1) track->shift_hz = 0;
    st->coarse_countdown = 20;
    store_offset(mem, set, track);
    if (track->shift_hz != start_shift) track->changed = true;
  }

  // 10. Symbol values at the chosen phase and the pattern search.
  const bool locked = st->level >= dsp_det_lock_level;
  if (locked) {
    for (int32_t i = 0; i < dsp_det_symbols; i++) {
      const int32_t a = st->phase + 10 * i;
      st->symbols[i] = dsp_det_symbol(sample_at(st, a), sample_at(st, a - 10));
    }
    if (set.rate60 || set.demod_mode == 2) {
      if (st->sync_result != 0 && --st->sync_hold <= 0) st->sync_result = 0;
      for (int16_t v : st->symbols) {
        const int32_t r = sync_test(st, v, set.rate60, set.pass_hz);
        if (r != 0) {
          st->sync_result = r;
          st->sync_hold = set.rate60 ? 30 : 125;
        }
      }
    }
  }
  // The block's last ten samples stand in front of the next block.
  for (int32_t k = 0; k < 2 * history; k++) st->samples[k] = st->samples[2 * dsp_det_block + k];
  return locked;
}
