// Front end: 8-bit I/Q at 2,400,000 samples/s to complex int32 at 48,000.
#include "dsp/front.h"

#include <cmath>

#include "dsp/comb_blocks.h"
#include "dsp/convert_lanes.h"
#include "dsp/fir16.h"
#include "dsp/vector_clones.h"


namespace {

// Decimate-by-2 filter, outermost pair to centre pair (tap k and 49 - k).
// Sum 880,222: DC gain 0.42 after the shift by 21 (0.84 after the 16-bit
// front end's division by 2^20).
constexpr int32_t fir_half[dsp_fir_taps / 2] = {
    517,    106,    -551,   -1354,  -404,   1868,   3153,   517,    -4594,
    -6354,  159,    9636,   11418,  -1363,  -18545, -19286, 5177,   34488,
    32537,  -13873, -68110, -63957, 35456,  192321, 311149};

struct fir_full {
  int32_t v[dsp_fir_taps];
  constexpr fir_full() : v() {
    for (int32_t k = 0; k < dsp_fir_taps / 2; k++) v[k] = v[dsp_fir_taps - 1 - k] = fir_half[k];
  }
};
constexpr fir_full fir_all;

// 5/4 resampler filter over the zero-stuffed stream, outermost pair to centre
// pair. Sum over 34 taps 98,191,524: a constant comes out 98,191,524 / 2^24 / 5
// = 1.17 times larger.
constexpr int32_t resample_half[dsp_resample_taps / 2] = {
    191958,   290494,   375007,   320943,   45237,    -478485,
    -1175981, -1852939, -2215100, -1933225, -740391,  1465809,
    4551700,  8135235,  11647100, 14454200, 16014200};

constexpr uint32_t phase_mask = (1u << 30) - 1;   // the shifter phase has 30 bits
constexpr int32_t fine_rate = 48000;              // samples/s of the fine shifter form


// The table is built from single-precision angle steps of 0.02197265625
// degrees (2 pi / 16,384), each cosine evaluated in double precision and
// truncated toward zero, so that every platform builds the same entries.
struct cos_table_store {
  int32_t v[dsp_cos_size];
  cos_table_store() {
    const float step = 0.02197265625f / 57.29578f;
    float angle = 0.0f;
    for (int32_t i = 0; i < dsp_cos_size; i++) {
      v[i] = static_cast<int32_t>(std::cos(static_cast<double>(angle)) * 65535.0);
      angle += step;
    }
  }
};

}  // namespace

const int32_t* const dsp_fir_coef = fir_all.v;

const int32_t* dsp_cos_table() {
  static const cos_table_store table;  // built on first use, thread-safe
  return table.v;
}

void dsp_front_reset(dsp_front_state* st) {
  const int32_t side = st->offset_side;
  const bool afc = st->afc_on;
  *st = dsp_front_state{};
  st->offset_side = side;
  st->afc_on = afc;
}

// DC removal and I/Q balance. The DC estimates are in 1/128 of an input step,
// so a converted sample is byte x 128 - estimate: 15 bits plus sign. Both
// estimates and the gain move by at most one unit per call, which keeps them
// steady against single loud chunks.
//
// Three passes over the bytes, the samples written once: the byte sums (which
// move the DC estimates), the sums of |I| and |Q| about the moved estimates
// (which move the gain), then I and the balanced Q. Each pass runs over
// blocks of 16 values, I and Q alternating, with one accumulator per lane so
// that the vector unit takes a whole block at a time.
namespace {

constexpr int32_t conv_lanes = 16;             // values per block, I first
constexpr int32_t conv_block = 1024;           // blocks per 32-bit partial sum of magnitudes
// DC estimates up to this size keep every converted sample below 2^21 in
// size: 1,024 blocks of magnitudes then sum within 32 bits per lane, and I
// passes through the gain form (x 1,024 / 1,024) unchanged. Larger estimates
// (never reached from the start values) take the general form.
constexpr int32_t conv_fast_dc = 1 << 20;

DSP_VECTOR_CLONES_512 int32_t convert_kernel(dsp_front_state* st, const uint8_t* bytes, int32_t n, int32_t* out) {
  if (n <= 0) return 0;
  const int32_t values = 2 * n;
  const int32_t whole = values - values % conv_lanes;
  // Lane sums wrap as the single sums did: their total is the same modulo 2^32.
  // Up to 256 blocks of bytes sum within 16 bits (255 x 256 < 2^16).
  uint32_t lane_sum[conv_lanes] = {};
  for (int32_t j0 = 0; j0 < whole; j0 += conv_lanes * 256) {
    const int32_t j1 = whole - j0 < conv_lanes * 256 ? whole : j0 + conv_lanes * 256;
    uint16_t part[conv_lanes] = {};
    for (int32_t j = j0; j < j1; j += conv_lanes)
      for (int32_t l = 0; l < conv_lanes; l++) part[l] = static_cast<uint16_t>(part[l] + bytes[j + l]);
    for (int32_t l = 0; l < conv_lanes; l++) lane_sum[l] += part[l];
  }
  uint32_t sum[2] = {0, 0};
  for (int32_t l = 0; l < conv_lanes; l++) sum[l & 1] += lane_sum[l];
  for (int32_t j = whole; j < values; j++) sum[j & 1] += bytes[j];
  const int64_t mean_i = static_cast<int64_t>(sum[0]) * 128 / n;
  const int64_t mean_q = static_cast<int64_t>(sum[1]) * 128 / n;
  st->dc_i += (mean_i > st->dc_i) - (mean_i < st->dc_i);
  st->dc_q += (mean_q > st->dc_q) - (mean_q < st->dc_q);

  const int32_t dc_i = st->dc_i, dc_q = st->dc_q;
  const bool fast = dc_i <= conv_fast_dc && dc_i >= -conv_fast_dc && dc_q <= conv_fast_dc && dc_q >= -conv_fast_dc;
  int64_t abs_sum[2];
  convert_magnitudes<false, 128, conv_block>(bytes, n, dc_i, dc_q, fast, nullptr, abs_sum);
  // A silent Q (sum 0) leaves the gain as it is rather than dividing by zero.
  if (abs_sum[1] != 0) {
    const int64_t r = abs_sum[0] * 1024 / abs_sum[1];
    st->iq_gain += (r > st->iq_gain) - (r < st->iq_gain);
  }
  // 32-bit product as in the rest of the full-rate stages: it wraps only once
  // the gain exceeds 131,071, i.e. after minutes of a dead Q input.
  const uint32_t gain = static_cast<uint32_t>(st->iq_gain);
  int32_t j = 0;
  if (fast) {
    // I through the same form with gain 1,024: exact below 2^21. The
    // product gain x (byte x 128 - estimate) is taken, modulo 2^32 as it
    // stands, as byte x (128 gain) - gain x estimate.
    uint32_t scale[conv_lanes], offset[conv_lanes];
    for (int32_t l = 0; l < conv_lanes; l++) {
      const uint32_t g = l & 1 ? gain : 1024;
      scale[l] = 128 * g;
      offset[l] = g * static_cast<uint32_t>(l & 1 ? dc_q : dc_i);
    }
    for (; j < whole; j += conv_lanes)
      for (int32_t l = 0; l < conv_lanes; l++)
        out[j + l] = static_cast<int32_t>(bytes[j + l] * scale[l] - offset[l]) / 1024;
  }
  for (; j < values; j += 2) {
    out[j] = bytes[j] * 128 - dc_i;
    out[j + 1] = static_cast<int32_t>(gain * static_cast<uint32_t>(bytes[j + 1] * 128 - dc_q)) / 1024;
  }
  return n;
}
}  // namespace

int32_t dsp_convert_run(dsp_front_state* st, const uint8_t* bytes, int32_t n, int32_t* out) {
  return convert_kernel(st, bytes, n, out);
}

// Numerically controlled shifter by -hz. Phase: 30 bits, of which the top 14
// index the cosine table; the sine is the cosine a quarter turn (4,096
// entries) later, negated by the rotation's direction. The coarse form runs
// at the full rate with 32-bit products (samples of 15 bits plus sign times
// table values below 2^16 stay inside 32 bits); the fine form runs at 48,000
// samples/s, where samples use the whole 32 bits, with 64-bit products.
void dsp_shift_run(dsp_front_state* st, int32_t* buffer, int32_t n, int32_t rate, int32_t hz) {
  if (hz == 0 || rate <= 0) return;
  const bool fine = rate == fine_rate;
  if (fine && !st->afc_on) return;
  int32_t* last_hz = fine ? &st->fine_hz : &st->coarse_hz;
  uint32_t* inc = fine ? &st->fine_inc : &st->coarse_inc;
  if (hz != *last_hz) {
    const int64_t v = (static_cast<int64_t>(hz) * (int64_t{1} << 30) + rate / 2) / rate;
    *inc = static_cast<uint32_t>(v) & phase_mask;
    *last_hz = hz;
  }
  const int32_t* table = dsp_cos_table();
  const uint32_t step = *inc;
  uint32_t phase = st->nco_phase;
  if (fine) {
    phase = dsp_rotate64(buffer, n, phase, step);
  } else {
    for (int32_t k = 0; k < n; k++) {
      const uint32_t index = phase >> 16;
      const uint32_t c = static_cast<uint32_t>(table[index]);
      const uint32_t s = static_cast<uint32_t>(table[(index + dsp_cos_size / 4) & (dsp_cos_size - 1)]);
      const uint32_t vi = static_cast<uint32_t>(buffer[2 * k]);
      const uint32_t vq = static_cast<uint32_t>(buffer[2 * k + 1]);
      buffer[2 * k] = static_cast<int32_t>(vi * c - vq * s) >> 16;
      buffer[2 * k + 1] = static_cast<int32_t>(vi * s + vq * c) >> 16;
      phase = (phase + step) & phase_mask;
    }
  }
  st->nco_phase = phase;
}

uint32_t dsp_rotate64(int32_t* buffer, int32_t n, uint32_t phase, uint32_t step) {
  const int32_t* table = dsp_cos_table();
  for (int32_t k = 0; k < n; k++) {
    const uint32_t index = phase >> 16;
    const int64_t c = table[index];
    const int64_t s = table[(index + dsp_cos_size / 4) & (dsp_cos_size - 1)];
    const int64_t vi = buffer[2 * k], vq = buffer[2 * k + 1];
    buffer[2 * k] = static_cast<int32_t>((vi * c - vq * s) >> 16);
    buffer[2 * k + 1] = static_cast<int32_t>((vi * s + vq * c) >> 16);
    phase = (phase + step) & phase_mask;
  }
  return phase;
}

// Multiplying by j^k moves the spectrum up by a quarter of the sample rate
// with no multiplications: j (I, Q) = (-Q, I), -j (I, Q) = (Q, -I).
//
// The kernels below run four complex samples per vector (comb_blocks.h); a
// vector that starts k samples from the buffer's start, k a multiple of 4,
// holds the turns 0, 1, 2, 3 of the mix.
namespace {

DSP_VECTOR_CLONES_512 void mix_kernel(int32_t* buffer, int32_t n, int32_t side) {
  for (int32_t k = 0; k + 4 <= n; k += 4) {
    if (side == -1) {
      dsp_blocks::quarter_turns_at<3>(buffer + 2 * k);
    } else {
      dsp_blocks::quarter_turns_at<1>(buffer + 2 * k);
    }
  }
}

}  // namespace

void dsp_quarter_mix(int32_t* buffer, int32_t n, int32_t side) { mix_kernel(buffer, n, side); }

// Integrator-comb, order 2, by 5: gain 5^2 = 25, so 16-bit inputs grow to
// 21 bits; the registers wrap modulo 2^32 and the combs undo the wrap.
// Blocks of 20 inputs from a group boundary go through the vector unit in the
// per-group form of comb_blocks.h; samples before the first block and after
// the last go one by one.
//
// With `step` 1 or 3 the quarter-rate mix is folded into the reading: sample
// k of the buffer is taken times j^(step k), exactly as dsp_quarter_mix leaves
// it; a block then starts where k is a multiple of 4 as well.
namespace {

template <int step>
[[gnu::always_inline]] inline int32_t cic2_kernel(dsp_front_state* st, const int32_t* in, int32_t n, int32_t* out) {
  dsp_blocks::comb2_regs<uint32_t> r;
  for (int32_t ch = 0; ch < 2; ch++) {
    r.s1[ch] = st->cic2_int1[ch];
    r.s2[ch] = st->cic2_int2[ch];
    r.last2[ch] = st->cic2_last2[ch];
    r.last_c1[ch] = st->cic2_last_c1[ch];
  }
  int32_t phase = st->cic2_phase, m = 0, k = 0;
  // dsp_quarter_mix leaves samples past the last whole four as they are
  const int32_t mixed_end = n & ~3;
  auto one = [&](int32_t k) {
    const int32_t* x = in + 2 * k;
    for (int32_t ch = 0; ch < 2; ch++) {
      r.s1[ch] += static_cast<uint32_t>(dsp_blocks::turned(x, ch, k < mixed_end ? step * k : 0));
      r.s2[ch] += r.s1[ch];
    }
    if (++phase == 5) {
      phase = 0;
      for (int32_t ch = 0; ch < 2; ch++) {
        const uint32_t c1 = r.s2[ch] - r.last2[ch];
        r.last2[ch] = r.s2[ch];
        out[2 * m + ch] = static_cast<int32_t>(c1 - r.last_c1[ch]);
        r.last_c1[ch] = c1;
      }
      m++;
    }
  };
  // up to the first sample that starts a group and (when mixing) a turn 0
  for (; k < n && (phase != 0 || (step != 0 && k % 4 != 0)); k++) one(k);
  const int32_t blocks = (n - k) / 20;
  if (blocks > 0) {
    dsp_blocks::comb2_blocks<step, dsp_blocks::finish::wrap>(r, in + 2 * k, blocks, out + 2 * m);
    k += 20 * blocks;
    m += 4 * blocks;
  }
  for (; k < n; k++) one(k);
  for (int32_t ch = 0; ch < 2; ch++) {
    st->cic2_int1[ch] = r.s1[ch];
    st->cic2_int2[ch] = r.s2[ch];
    st->cic2_last2[ch] = r.last2[ch];
    st->cic2_last_c1[ch] = r.last_c1[ch];
  }
  st->cic2_phase = phase;
  return m;
}

DSP_VECTOR_CLONES_512 int32_t cic2_plain(dsp_front_state* st, const int32_t* in, int32_t n, int32_t* out) {
  return cic2_kernel<0>(st, in, n, out);
}

DSP_VECTOR_CLONES_512 int32_t cic2_mixed(dsp_front_state* st, const int32_t* in, int32_t n, int32_t side,
                                         int32_t* out) {
  return side == -1 ? cic2_kernel<3>(st, in, n, out) : cic2_kernel<1>(st, in, n, out);
}

}  // namespace

int32_t dsp_cic2_run(dsp_front_state* st, const int32_t* in, int32_t n, int32_t* out) {
  return cic2_plain(st, in, n, out);
}

int32_t dsp_mix_cic2_run(dsp_front_state* st, const int32_t* in, int32_t n, int32_t side, int32_t* out) {
  return cic2_mixed(st, in, n, side, out);
}

// Integrator-comb, order 5, by 5: gain 5^5 = 3,125, so 21-bit inputs grow to
// 33 bits at full scale. Its registers would wrap modulo 2^32, and with
// differential delay 1 the combs cancel the wrap exactly as long as the true
// output fits; so the output is, modulo 2^32, that of the filter it equals:
// five cascaded five-sample boxes (21 taps), taken after every fifth input.
// That filter runs here directly, with the same 32-bit wrapping: blocks of 20
// inputs from a group boundary through the vector unit (comb_blocks.h), inputs
// before the first block and after the last one by one. The last 20 inputs of
// whole groups, and those of a group begun, carry over in cic5_line.
namespace {

DSP_VECTOR_CLONES_512 int32_t cic5_kernel(dsp_front_state* st, const int32_t* in, int32_t n, int32_t* out) {
  return dsp_blocks::comb5_run<dsp_blocks::finish::wrap, uint32_t>(st->cic5_line, st->cic5_phase, in, n, out);
}

}  // namespace

int32_t dsp_cic5_run(dsp_front_state* st, const int32_t* in, int32_t n, int32_t* out) {
  return cic5_kernel(st, in, n, out);
}

namespace {
// Rounds a 64-bit sum to a 2^-21 scale: half away from zero in the positive
// range, and for negative sums (s - 2^20) >> 21, which floors.
int32_t fir_round(int64_t s) {
  return static_cast<int32_t>(s >= 0 ? (s + (int64_t{1} << 20)) >> 21 : (s - (int64_t{1} << 20)) >> 21);
}

}  // namespace

// Folded symmetric 50-tap sum over the contiguous window w[0..49]. Samples may
// use all 32 bits, so each pair is added in 64 bits.
int64_t dsp_fir_sum(const int32_t* w) {
  uint64_t s = 0;
  for (int32_t k = 0; k < dsp_fir_taps / 2; k++) {
    const int64_t pair = static_cast<int64_t>(w[k]) + w[dsp_fir_taps - 1 - k];
    s += static_cast<uint64_t>(pair * fir_half[k]);
  }
  return static_cast<int64_t>(s);
}

// FIR decimator by 2: coefficients sum to 880,222 (19.7 bits), applied to
// samples of up to 32 bits: a 64-bit sum, scaled by 2^-21 (gain 0.42).
//
// The outputs are computed 16 at a time (fir16.h) with the taps unfolded:
// output j of a run is the sum over t of c[t] w[2j + t], which splits into
// the even taps over the run's even-numbered window samples and the odd taps
// over its odd-numbered ones, so that both halves read consecutive samples
// for consecutive outputs. The sum is the same integer as dsp_fir_sum's:
// every product c[t] x (|c| < 2^19, |x| <= 2^31) is exact in 64 bits, as is
// each folded pair's product there (|pair| <= 2^32: below 2^51), and whole
// sums stay below 2^31 x 880,222 x 2 < 2^52 in magnitude, so no order or
// grouping of the additions changes them. Each product is 32 x 32 -> 64
// bits, which the vector unit multiplies directly.
namespace {

struct fir_split {
  int32_t even[dsp_fir_taps / 2];   // c[0], c[2] .. c[48]
  int32_t odd[dsp_fir_taps / 2];    // c[1], c[3] .. c[49]
  constexpr fir_split() : even(), odd() {
    for (int32_t s = 0; s < dsp_fir_taps / 2; s++) {
      even[s] = fir_all.v[2 * s];
      odd[s] = fir_all.v[2 * s + 1];
    }
  }
};
constexpr fir_split fir_parts;

constexpr int32_t fir_piece_out = 64;                     // outputs per piece of a run, at most
constexpr int32_t fir_hist = dsp_fir_taps - 1;             // samples of a window before its newest
constexpr int32_t fir_plane = fir_piece_out + dsp_fir_taps / 2 + dsp_fir16_width;

// One channel of a piece that yields `m` outputs, the first completed by
// lin[fir_hist + first]: out[2j] for j < m. lin holds the 49 samples before
// the piece (oldest first), the piece's inputs, then zeros up to
// 2 fir_plane + 1 (outputs there are computed and dropped).
void fir_piece(const int32_t* lin, int32_t first, int32_t m, int32_t* out) {
  alignas(64) int32_t even[fir_plane], odd[fir_plane];
  const int32_t blocks = (m + dsp_fir16_width - 1) / dsp_fir16_width;
  const int32_t used = blocks * dsp_fir16_width + dsp_fir_taps / 2;
  for (int32_t i = 0; i < used; i++) {
    even[i] = lin[first + 2 * i];
    odd[i] = lin[first + 2 * i + 1];
  }
  const dsp_fir16_ops& ops = dsp_fir16();
  for (int32_t b = 0; b < blocks; b++) {
    const int32_t j0 = b * dsp_fir16_width;
    int64_t se[dsp_fir16_width], so[dsp_fir16_width];
    ops.plain(even + j0, fir_parts.even, dsp_fir_taps / 2, se);
    ops.plain(odd + j0, fir_parts.odd, dsp_fir_taps / 2, so);
    const int32_t end = m - j0 < dsp_fir16_width ? m - j0 : dsp_fir16_width;
    for (int32_t j = 0; j < end; j++) {
      out[2 * (j0 + j)] = fir_round(static_cast<int64_t>(static_cast<uint64_t>(se[j]) + static_cast<uint64_t>(so[j])));
    }
  }
}

DSP_VECTOR_CLONES int32_t fir_decim_kernel(dsp_front_state* st, const int32_t* in, int32_t n, int32_t* out) {
  constexpr int32_t lin_size = 2 * fir_plane + 1;
  static_assert(fir_hist + 2 * fir_piece_out <= lin_size);
  alignas(64) int32_t lin_i[lin_size], lin_q[lin_size];
  int32_t m = 0;
  for (int32_t done = 0; done < n;) {
    const int32_t count = n - done < 2 * fir_piece_out ? n - done : 2 * fir_piece_out;
    const int32_t* piece = in + 2 * done;
    const int32_t pos = st->fir_pos;
    for (int32_t i = 0; i < fir_hist; i++) {
      lin_i[i] = st->fir_i[pos + 1 + i];
      lin_q[i] = st->fir_q[pos + 1 + i];
    }
    for (int32_t k = 0; k < count; k++) {
      lin_i[fir_hist + k] = piece[2 * k];
      lin_q[fir_hist + k] = piece[2 * k + 1];
    }
    for (int32_t i = fir_hist + count; i < lin_size; i++) lin_i[i] = lin_q[i] = 0;
    // The input that completes the next output: the first when one is owed.
    const int32_t first = st->fir_phase == 1 ? 0 : 1;
    const int32_t outs = count > first ? (count - first + 1) / 2 : 0;
    fir_piece(lin_i, first, outs, out + 2 * m);
    fir_piece(lin_q, first, outs, out + 2 * m + 1);
    // The ring: only the newest 50 inputs stay, each at its position and 50 on.
    const int32_t keep = count < dsp_fir_taps ? count : dsp_fir_taps;
    int32_t p = (pos + count - keep) % dsp_fir_taps;
    for (int32_t k = count - keep; k < count; k++) {
      st->fir_i[p] = st->fir_i[p + dsp_fir_taps] = lin_i[fir_hist + k];
      st->fir_q[p] = st->fir_q[p + dsp_fir_taps] = lin_q[fir_hist + k];
      if (++p == dsp_fir_taps) p = 0;
    }
    st->fir_pos = (pos + count) % dsp_fir_taps;
    st->fir_phase = (st->fir_phase + count) & 1;
    m += outs;
    done += count;
  }
  return m;
}
}  // namespace

int32_t dsp_fir_decim_run(dsp_front_state* st, const int32_t* in, int32_t n, int32_t* out) {
  return fir_decim_kernel(st, in, n, out);
}

namespace {
// (s + 2^23) / 2^24 and (s - 2^23) / 2^24, dividing toward zero: rounding
// half away from zero.
int32_t resample_round(int64_t s) {
  constexpr int64_t half = int64_t{1} << 23, one = int64_t{1} << 24;
  return static_cast<int32_t>(s >= 0 ? (s + half) / one : (s - half) / one);
}

int64_t resample_sum(const int32_t* ring, int32_t newest) {
  uint64_t s = 0;
  for (int32_t k = 0; k < dsp_resample_taps / 2; k++) {
    const int64_t pair = static_cast<int64_t>(ring[(newest - k) & (dsp_resample_line - 1)]) +
                         ring[(newest - (dsp_resample_taps - 1 - k)) & (dsp_resample_line - 1)];
    s += static_cast<uint64_t>(pair * resample_half[k]);
  }
  return static_cast<int64_t>(s);
}
}  // namespace

// 5/4 resampler: upsampling by 5 with zeros, the 34-tap lowpass, and every 4th
// upsampled step kept. Each step stores its sample, counts the phase down and,
// when the count reaches 0 or less, adds 4 to it and computes an output.
int32_t dsp_resample_run(dsp_front_state* st, const int32_t* in, int32_t n, int32_t* out) {
  int32_t pos = st->rs_pos, count = st->rs_count, m = 0;
  for (int32_t k = 0; k < n; k++) {
    for (int32_t step = 0; step < 5; step++) {
      pos = (pos + 1) & (dsp_resample_line - 1);
      st->rs_i[pos] = step == 0 ? in[2 * k] : 0;
      st->rs_q[pos] = step == 0 ? in[2 * k + 1] : 0;
      if (--count <= 0) {
        count += 4;
        out[2 * m] = resample_round(resample_sum(st->rs_i, pos));
        out[2 * m + 1] = resample_round(resample_sum(st->rs_q, pos));
        m++;
      }
    }
  }
  st->rs_pos = pos;
  st->rs_count = count;
  return m;
}

int32_t dsp_front_wideband(dsp_front_state* st, const uint8_t* chunk) {
  const int64_t shift = st->shift_hz;
  dsp_convert_run(st, chunk, dsp_chunk_samples, st->a);
  if (shift > 1000 || shift < -1000) dsp_shift_run(st, st->a, dsp_chunk_samples, 2400000, st->shift_hz);
  return dsp_chunk_samples;
}

int32_t dsp_front_decimate(dsp_front_state* st) {
  int32_t* a = st->a;
  int32_t* b = st->b;
  const int64_t shift = st->shift_hz;
  int32_t n = dsp_mix_cic2_run(st, a, dsp_chunk_samples, st->offset_side, b);  // 640 at 480,000/s
  n = dsp_cic5_run(st, b, n, a);                          // 128 at 96,000/s
  n = dsp_fir_decim_run(st, a, n, b);                     // 64 at 48,000/s
  if (shift <= 1000 && shift >= -1000 && st->afc_on) dsp_shift_run(st, b, n, fine_rate, st->shift_hz);
  return n;
}

int32_t dsp_front_run(dsp_front_state* st, const uint8_t* chunk) {
  dsp_front_wideband(st, chunk);
  return dsp_front_decimate(st);
}
