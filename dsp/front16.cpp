// Front end of the 16-bit receivers: signed 16-bit I/Q at 3,000,000 or
// 2,500,000 samples/s to 48 complex int32 samples per chunk.
#include "dsp/front16.h"

#include "dsp/comb_blocks.h"
#include "dsp/convert_lanes.h"
#include "dsp/front.h"
#include "dsp/vector_clones.h"

namespace {

constexpr uint32_t phase_mask = (1u << 30) - 1;   // the shifter phase has 30 bits

// Medium filter of the 6/5 resampler (43 taps), outermost pair to centre.
constexpr int32_t medium_half[22] = {
    147968,   201121,   281325,   321442,   282198,   129529,   -153217,  -552760,
    -1017622, -1456782, -1747927, -1754675, -1351457, -451121,  969889,   2855725,
    5067503,  7395938,  9588616,  11386800, 12567200, 12978500};
// Short filter of the 4/5 resampler (55 taps), outermost pair to centre.
constexpr int32_t short_half[28] = {
    -11243,  -15979,  -23084,  -27742,  -27120,  -18828,  -1823,   22706,   50887,   76356,
    91251,   87889,   60940,   9558,    -61068,  -139281, -207894, -246703, -236084, -161124,
    -15485,  196048,  456834,  739949,  1011900, 1237800, 1387200, 1439400};

// Sum over all taps of a symmetric odd-length filter given by its half.
template <int32_t N>
constexpr int64_t symmetric_sum(const int32_t (&half)[N]) {
  int64_t s = 0;
  for (int32_t k = 0; k + 1 < N; k++) s += 2 * int64_t{half[k]};
  return s + half[N - 1];
}
// With L - 1 zeros after every input, one output sees 1 / L of the taps: a
// constant comes out sum / 2^shift / L times larger, 98,397,886 / 2^24 / 6 =
// 0.98 through the 6/5 and 9,911,120 / 2^21 / 4 = 1.18 through the 4/5.
static_assert(symmetric_sum(medium_half) == 98397886);
static_assert(symmetric_sum(short_half) == 9911120);

int32_t sat32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// (s + 2^(shift-1)) / 2^shift for s >= 0, (s - 2^(shift-1)) / 2^shift below,
// the quotient truncated toward zero: rounding half away from zero.
// The magnitude is shifted, which is the same as dividing toward zero. The
// sign is taken off and put back with a mask rather than a branch: the
// signs of signal samples are what a branch predictor cannot learn.
int32_t round_div(int64_t s, int32_t shift) {
  const uint64_t half = uint64_t{1} << (shift - 1);
  const uint64_t neg = static_cast<uint64_t>(s >> 63);                 // all ones below zero
  const uint64_t magnitude = (static_cast<uint64_t>(s) ^ neg) - neg;   // |s|, 2^63 included
  const uint64_t q = (magnitude + half) >> shift;
  return sat32(static_cast<int64_t>((q ^ neg) - neg));
}

}  // namespace

const dsp16_resampler dsp16_resample_4_5 = {4, 5, 55, 21, [] { return short_half; }, 0, 0};
const dsp16_resampler dsp16_resample_6_5 = {6, 5, 43, 24, [] { return medium_half; }, 1, 1};
// The 24/25 shares the long delay line with the 6/5: a chunk runs one of
// them, and a change of mode continues from the same recent samples.
const dsp16_resampler dsp16_resample_24_25 = {24, 25, dsp16_long_line, 27, dsp16_long_filter, 1, 2};

const dsp16_resampler* dsp16_resampler_for(int32_t m) {
  if (m == 60) return &dsp16_resample_4_5;
  if (m == 50) return &dsp16_resample_24_25;
  if (m == 40) return &dsp16_resample_6_5;
  return nullptr;
}

int32_t dsp16_chunk_values(int32_t rate, bool rate60) {
  if (rate != 3000000 && rate != 2500000) return 0;
  const int32_t per_ms = rate / 1000;  // complex samples per ms
  return 2 * (rate60 ? per_ms * 4 / 5 : per_ms);
}

void dsp_front16_reset(dsp_front16_state* st) {
  dsp_front16_state fresh;
  fresh.sample_rate = st->sample_rate;
  fresh.rate60 = st->rate60;
  fresh.offset_side = st->offset_side;
  fresh.shift_hz = st->shift_hz;
  fresh.track_dc = st->track_dc;
  *st = fresh;
}

// DC removal and I/Q balance. Samples are scaled by 4,096 (27 bits plus sign
// at full scale) and the DC estimates are in the same unit; they move by 256
// (1/16 of an input step) per chunk. The balance gain moves by 1 per chunk
// and corrects Q only outside 1,000..1,048, so a well-matched device is left
// alone.
namespace {
// While the estimates stay below 2^27 in size (as they do from the start
// values) the converted samples stay below 2^28, and 15 of them sum within
// 32 bits.
constexpr int32_t narrow_dc = 1 << 27;

DSP_VECTOR_CLONES_512 int32_t convert_kernel(dsp_front16_state* st, const int16_t* in, int32_t n, int32_t* out) {
  if (n <= 0) return 0;
  if (st->track_dc) {
    // Values are at most 32,768 in size, so up to 65,535 of them sum within
    // 32 bits: exact partial sums that the vector unit adds twice as wide.
    int64_t sum_i = 0, sum_q = 0;
    for (int32_t k0 = 0; k0 < n; k0 += 65535) {
      const int32_t k1 = n - k0 < 65535 ? n : k0 + 65535;
      int32_t part_i = 0, part_q = 0;
      for (int32_t k = k0; k < k1; k++) {
        part_i += in[2 * k];
        part_q += in[2 * k + 1];
      }
      sum_i += part_i;
      sum_q += part_q;
    }
    const int64_t m_i = sum_i * 4096 / n, m_q = sum_q * 4096 / n;
    st->dc_i += dsp16_dc_step * ((m_i > st->dc_i) - (m_i < st->dc_i));
    st->dc_q += dsp16_dc_step * ((m_q > st->dc_q) - (m_q < st->dc_q));
  }
  // The samples are written once, after the balance gain has moved: the
  // gain moves by at most 1, so from inside 1,001..1,047 no correction can
  // follow and the magnitudes are summed in the same pass as the writing;
  // from elsewhere they are summed first.
  const int32_t dc_i = st->dc_i, dc_q = st->dc_q;
  auto write = [&](int64_t gain) {
    for (int32_t k = 0; k < n; k++) {
      out[2 * k] = in[2 * k] * 4096 - dc_i;
      const int32_t vq = in[2 * k + 1] * 4096 - dc_q;
      out[2 * k + 1] = gain == 1024 ? vq : static_cast<int32_t>(vq * gain / 1024);
    }
  };
  if (!st->track_dc) {
    write(1024);
    return n;
  }
  const bool settled = st->iq_gain > 1000 && st->iq_gain < 1048;
  int64_t abs_sum[2] = {0, 0};
  const bool narrow = dc_i < narrow_dc && dc_i > -narrow_dc && dc_q < narrow_dc && dc_q > -narrow_dc;
  if (settled) {
    convert_magnitudes<true, 4096, 15>(in, n, dc_i, dc_q, narrow, out, abs_sum);
  } else {
    convert_magnitudes<false, 4096, 15>(in, n, dc_i, dc_q, narrow, out, abs_sum);
  }
  const int64_t abs_i = abs_sum[0], abs_q = abs_sum[1];
  // A silent Q (sum 0) leaves the gain as it is rather than dividing by zero.
  if (abs_q != 0) {
    const int64_t r = abs_i * 1024 / abs_q;
    st->iq_gain += (r > st->iq_gain) - (r < st->iq_gain);
    if (st->iq_gain < dsp16_gain_min) st->iq_gain = dsp16_gain_min;
    if (st->iq_gain > dsp16_gain_max) st->iq_gain = dsp16_gain_max;
  }
  if (!settled) write(st->iq_gain < 1000 || st->iq_gain > 1048 ? st->iq_gain : 1024);
  return n;
}
}  // namespace

// The kernel is cloned for the vector units; callers outside this file see
// one plain entry.
int32_t dsp16_convert(dsp_front16_state* st, const int16_t* in, int32_t n, int32_t* out) {
  return convert_kernel(st, in, n, out);
}

// Numerically controlled shifter by -hz, as the 8-bit front end's but with
// 64-bit products everywhere (samples here use 28 bits and more) and one
// increment cache for both uses. The cache is keyed by the rate as well as
// the frequency: the fine form runs at 48,000 or 60,000 samples/s, and a
// switch between the two with the same offset must not reuse the increment.
void dsp_shift16(dsp_front16_state* st, int32_t* buffer, int32_t n, int32_t rate, int32_t hz) {
  if (hz == 0 || rate <= 0) return;
  if (hz != st->inc_hz || rate != st->inc_rate) {
    const int64_t v = (static_cast<int64_t>(hz) * (int64_t{1} << 30) + rate / 2) / rate + (int64_t{1} << 30);
    st->inc = static_cast<uint32_t>(v) & phase_mask;
    st->inc_hz = hz;
    st->inc_rate = rate;
  }
  st->nco_phase = dsp_rotate64(buffer, n, st->nco_phase, st->inc);
}

// Integrator-comb, order 2, by 5: gain 25. Inputs of 28 bits grow to 33 at
// full scale, so 32-bit registers would hand out wrapped (sign-flipped)
// outputs for carriers above about 64 % of full scale near the tuned
// frequency. The registers are 64 bits (wrapping modulo 2^64, which the
// combs undo exactly) and the output saturates at 32 bits: identical to the
// 32-bit arithmetic wherever its output fits.
namespace {
uint64_t u64(int32_t v) { return static_cast<uint64_t>(int64_t{v}); }
}  // namespace

// Blocks of 20 inputs from a group boundary go through the vector unit in
// the per-group form of comb_blocks.h (64-bit lanes); samples before the
// first block and after the last go one by one. With `round` set each output
// is also rounded by 2^-12 as it is made (the whole front end's next step),
// which spares a pass over the outputs.
//
// With `step` 1 or 3 the quarter-rate mix is folded into the reading: sample
// k of the buffer is taken times j^(step k), i.e. j^k for side +1 and (-j)^k
// for side -1, exactly as dsp_quarter_mix leaves it (32-bit negation); a
// block then starts where k is a multiple of 4 as well.
namespace {
using cic2_regs = dsp_blocks::comb2_regs<uint64_t>;

template <bool round>
[[gnu::always_inline]] inline void cic2_emit(cic2_regs& r, int32_t* out) {
  for (int32_t ch = 0; ch < 2; ch++) {
    const uint64_t c1 = r.s2[ch] - r.last2[ch];
    r.last2[ch] = r.s2[ch];
    const int32_t v = sat32(static_cast<int64_t>(c1 - r.last_c1[ch]));
    out[ch] = round ? round_div(v, 12) : v;
    r.last_c1[ch] = c1;
  }
}

template <bool round, int step>
[[gnu::always_inline]] inline int32_t cic2_kernel(dsp_front16_state* st, const int32_t* in, int32_t n,
                                                  int32_t* out) {
  cic2_regs r;
  for (int32_t ch = 0; ch < 2; ch++) {
    r.s1[ch] = st->cic2_int[ch][0];
    r.s2[ch] = st->cic2_int[ch][1];
    r.last2[ch] = st->cic2_comb[ch][0];
    r.last_c1[ch] = st->cic2_comb[ch][1];
  }
  int32_t phase = st->cic2_phase, m = 0, k = 0;
  // dsp_quarter_mix leaves samples past the last whole four as they are
  const int32_t mixed_end = n & ~3;
  auto one = [&](int32_t k) {
    for (int32_t ch = 0; ch < 2; ch++) {
      r.s1[ch] += u64(dsp_blocks::turned(in + 2 * k, ch, k < mixed_end ? step * k : 0));
      r.s2[ch] += r.s1[ch];
    }
    if (++phase == 5) {
      phase = 0;
      cic2_emit<round>(r, out + 2 * m++);
    }
  };
  // up to the first sample that starts a group and (when mixing) a turn 0
  for (; k < n && (phase != 0 || (step != 0 && k % 4 != 0)); k++) one(k);
  const int32_t blocks = (n - k) / 20;
  if (blocks > 0) {
    constexpr auto how = round ? dsp_blocks::finish::saturate_round12 : dsp_blocks::finish::saturate;
    dsp_blocks::comb2_blocks<step, how>(r, in + 2 * k, blocks, out + 2 * m);
    k += 20 * blocks;
    m += 4 * blocks;
  }
  for (; k < n; k++) one(k);
  for (int32_t ch = 0; ch < 2; ch++) {
    st->cic2_int[ch][0] = r.s1[ch];
    st->cic2_int[ch][1] = r.s2[ch];
    st->cic2_comb[ch][0] = r.last2[ch];
    st->cic2_comb[ch][1] = r.last_c1[ch];
  }
  st->cic2_phase = phase;
  return m;
}

// The cloned forms stay inside this file (the loader's choice is made for
// them here); the entries below are plain functions.
DSP_VECTOR_CLONES_512 int32_t cic2_only(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t* out) {
  return cic2_kernel<false, 0>(st, in, n, out);
}

DSP_VECTOR_CLONES_512 int32_t cic2_rounded(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t* out) {
  return cic2_kernel<true, 0>(st, in, n, out);
}

DSP_VECTOR_CLONES_512 int32_t cic2_mixed(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t side,
                                     int32_t* out) {
  return side == -1 ? cic2_kernel<true, 3>(st, in, n, out) : cic2_kernel<true, 1>(st, in, n, out);
}
}  // namespace

int32_t dsp16_cic2(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t* out) {
  return cic2_only(st, in, n, out);
}

int32_t dsp16_cic2_round12(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t* out) {
  return cic2_rounded(st, in, n, out);
}

int32_t dsp16_mix_cic2_round12(dsp_front16_state* st, int32_t* in, int32_t n, int32_t side, int32_t* out) {
  if (side == 0) return cic2_rounded(st, in, n, out);
  return cic2_mixed(st, in, n, side, out);
}

// Integrator-comb, order 5, by 5: gain 3,125. After the rounding its inputs
// are at most 2^19, so the output stays within 31 bits; its registers would
// be 64 bits and the output saturate all the same, as in the first decimator.
// It runs as the 21-tap filter it equals modulo 2^64 (comb_blocks.h), which
// carries its last inputs over in cic5_line.
namespace {
DSP_VECTOR_CLONES_512 int32_t cic5_kernel(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t* out) {
  return dsp_blocks::comb5_run<dsp_blocks::finish::saturate, uint64_t>(st->cic5_line, st->cic5_phase, in, n, out);
}
}  // namespace

int32_t dsp16_cic5(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t* out) {
  return cic5_kernel(st, in, n, out);
}

void dsp16_round12(int32_t* buffer, int32_t n) {
  for (int32_t k = 0; k < 2 * n; k++) buffer[k] = round_div(buffer[k], 12);
}

// FIR decimator by 2 with the 8-bit front end's 50 taps; the 16-bit samples
// are 2^5 larger, hence the division by 2^20 (gain 0.84) instead of a shift
// by 21. Inputs use up to 31 bits, so a symmetric pair needs 33 and its
// product 64-bit arithmetic; unfolded, every product is 32 x 32 -> 64 bits,
// which the vector unit multiplies four at a time. The sum is the same
// integer either way.
namespace {
DSP_VECTOR_CLONES int32_t fir_kernel(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t* out) {
  const int32_t* c = dsp_fir_coef;
  int32_t pos = st->fir_pos, phase = st->fir_phase, m = 0;
  for (int32_t k = 0; k < n; k++) {
    st->fir_i[pos] = st->fir_i[pos + dsp_fir_taps] = in[2 * k];
    st->fir_q[pos] = st->fir_q[pos + dsp_fir_taps] = in[2 * k + 1];
    if (++pos == dsp_fir_taps) pos = 0;
    if (++phase == 2) {
      phase = 0;
      // The 50 newest samples, oldest first, start at the next write position.
      const int32_t* wi = st->fir_i + pos;
      const int32_t* wq = st->fir_q + pos;
      int64_t si = 0, sq = 0;
      for (int32_t t = 0; t < dsp_fir_taps; t++) {
        si += int64_t{wi[t]} * c[t];
        sq += int64_t{wq[t]} * c[t];
      }
      out[2 * m] = round_div(si, 20);
      out[2 * m + 1] = round_div(sq, 20);
      m++;
    }
  }
  st->fir_pos = pos;
  st->fir_phase = phase;
  return m;
}
}  // namespace

int32_t dsp16_fir(dsp_front16_state* st, const int32_t* in, int32_t n, int32_t* out) {
  return fir_kernel(st, in, n, out);
}

namespace {
// The filter at phase p of an input x: the window w[0..taps-1] (oldest
// first) of the zero-stuffed stream ends with x and p zeros, so only the
// taps (last - p) mod L, + L, ... hold samples: the older ones from the line
// (w[t] for t < last - p) and x at last - p. The taps up to the centre read
// the half table upwards, the rest downwards. 64-bit products and sum.
// `lead` is (last - p) mod L, which the caller keeps without dividing.
inline int64_t polyphase_apply(const dsp16_resampler* rs, const int32_t* half, const int32_t* w, int32_t p,
                               int32_t lead, int32_t x) {
  const int32_t last = rs->taps - 1, centre = last / 2, up = rs->up, newest = last - p;
  int64_t s = int64_t{x} * half[newest <= centre ? newest : last - newest];
  int32_t t = lead;
  for (; t < newest && t <= centre; t += up) s += int64_t{w[t]} * half[t];
  for (; t < newest; t += up) s += int64_t{w[t]} * half[last - t];
  return s;
}

// Appends an input and its L - 1 zeros after `pos` to both copies of a line
// of `len` entries (wrapping).
void put_input(int32_t* line, int32_t len, int32_t pos, int32_t up, int32_t x) {
  int32_t at = pos + 1 == len ? 0 : pos + 1;
  line[at] = line[at + len] = x;
  int32_t r = up - 1;
  at = at + 1 == len ? 0 : at + 1;
  while (r > 0) {
    const int32_t span = r < len - at ? r : len - at;
    for (int32_t j = 0; j < span; j++) line[at + j] = line[at + len + j] = 0;
    r -= span;
    at = 0;
  }
}
}  // namespace

// Polyphase resampler: every input is followed by L - 1 zeros; a phase
// counter, decreased per upsampled step, marks every M-th step (it adds M
// when it reaches 0 or less), and only those steps run the filter. The delay
// line holds each upsampled sample twice (at pos and pos + line), so the
// newest `taps` of them are always one contiguous window.
// Per input, the counter tells at once which of its L steps are outputs
// (a counter c marks step c - 1, then c + M - 1, ... below L); those run
// before the input's steps are stored, from the line as it stands plus the
// input itself, and the L entries then go in as one block.
int32_t dsp16_resample(dsp_front16_state* st, const dsp16_resampler* rs, const int32_t* in, int32_t n,
                       int32_t* out) {
  const int32_t len = rs->line ? dsp16_long_line : dsp16_short_line;
  const int32_t up = rs->up;
  int32_t* li = st->line_i[rs->line];
  int32_t* lq = st->line_q[rs->line];
  const int32_t* half = rs->half();
  int32_t pos = st->line_pos[rs->line], count = st->rs_count[rs->counter], m = 0;
  if (count < 1) count = 1;  // between steps the counter is never below 1
  const int32_t last_mod = (rs->taps - 1) % up;
  for (int32_t k = 0; k < n; k++) {
    const int32_t xi = in[2 * k], xq = in[2 * k + 1];
    for (; count <= up; count += rs->down) {
      const int32_t p = count - 1;
      const int32_t lead = last_mod >= p ? last_mod - p : last_mod - p + up;
      // window start in the upper copy: the newest entry would be pos + 1 + p
      const int32_t first = pos + p + 2 - rs->taps + len;
      out[2 * m] = round_div(polyphase_apply(rs, half, li + first, p, lead, xi), rs->shift);
      out[2 * m + 1] = round_div(polyphase_apply(rs, half, lq + first, p, lead, xq), rs->shift);
      m++;
    }
    count -= up;
    put_input(li, len, pos, up, xi);
    put_input(lq, len, pos, up, xq);
    pos += up;
    if (pos >= len) pos -= len;
  }
  st->line_pos[rs->line] = pos;
  st->rs_count[rs->counter] = count;
  return m;
}

int32_t dsp_front16_wideband(dsp_front16_state* st, const int16_t* chunk, int32_t values) {
  const int32_t n = values / 2;
  st->wide_n = n > dsp16_max_samples || n % 50 != 0 ? 0 : n;
  if (st->wide_n == 0) return 0;
  dsp16_convert(st, chunk, n, st->a);
  const int32_t shift = st->shift_hz;
  if (shift > 1000 || shift < -1000) dsp_shift16(st, st->a, n, st->sample_rate, shift);
  return n;
}

int32_t dsp_front16_decimate(dsp_front16_state* st) {
  const int32_t n = st->wide_n;
  if (n == 0) return 0;
  int32_t* a = st->a;
  int32_t* b = st->b;
  int32_t m = dsp16_mix_cic2_round12(st, a, n, st->offset_side, b);
  m = dsp16_cic5(st, b, m, a);
  m = dsp16_fir(st, a, m, b);
  if (m != dsp16_out) {
    const dsp16_resampler* rs = dsp16_resampler_for(m);
    if (rs == nullptr) return 0;
    m = dsp16_resample(st, rs, b, m, a);
    for (int32_t k = 0; k < 2 * m; k++) b[k] = a[k];
  }
  // Output rate: the rate after the FIR, scaled by 48 / its count.
  const int32_t count = n / 50;
  const int32_t out_rate = st->sample_rate / 50 * dsp16_out / count;
  const int32_t shift = st->shift_hz;
  if (shift != 0 && shift <= 1000 && shift >= -1000) dsp_shift16(st, b, m, out_rate, shift);
  return m;
}
