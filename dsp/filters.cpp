// Channel filter bank: design at start-up, selection, and the filter run.
#include "dsp/filters.h"

#include <cmath>
#include <numbers>

#include "dsp/filter_words.h"
#include "dsp/fir16.h"
#include "runtime/text.h"
#include "runtime/thr.h"

namespace {

constexpr int32_t sample_rate = 48000;           // samples/s of the channel
constexpr double scale = 4000000000.0;           // coefficient sum, about 2^32 x 0.93
constexpr double kaiser_beta = 0.1102 * (60 - 8.7);  // 60 dB stopband attenuation
constexpr int32_t total_taps = 175 + 117 + 117 + 117 + 175 + 5 * 349;

int32_t coef_store[total_taps];

// Zeroth-order modified Bessel function of the first kind, by its series.
double bessel_i0(double x) {
  double sum = 1.0, term = 1.0;
  for (int32_t k = 1; k < 200; k++) {
    const double h = x / (2.0 * k);
    term *= h * h;
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// Kaiser-windowed sinc lowpass with cutoff fc = (pass + stop) / 4. The centre
// tap is 4e9 x (2 fc / fs) with the ratio rounded to 7 decimals, so that the
// centre values stay round numbers; the sum is not renormalised. Each pair of
// taps is computed once and mirrored, which keeps the response exactly
// symmetric (the filter run folds the pairs).
void design_one(const dsp_filter& f, int32_t* out) {
  const int32_t n_taps = f.taps, mid = (f.taps - 1) / 2;
  const double ratio = (f.pass_hz + f.stop_hz) / 2.0 / sample_rate;   // 2 fc / fs
  const double i0_beta = bessel_i0(kaiser_beta);
  for (int32_t n = 0; n < mid; n++) {
    const double t = 2.0 * n / (n_taps - 1) - 1.0;
    const double window = bessel_i0(kaiser_beta * std::sqrt(1.0 - t * t)) / i0_beta;
    const double arg = std::numbers::pi * ratio * (n - mid);
    const double v = scale * ratio * std::sin(arg) / arg * window;
    out[n] = out[n_taps - 1 - n] = static_cast<int32_t>(std::llround(v));
  }
  out[mid] = static_cast<int32_t>(400 * std::llround(ratio * 1e7));   // 4e9 / 1e7 = 400
}

struct designer {
  designer() {
    int32_t* p = coef_store;
    for (auto& table : dsp_filter_tables) {
      for (auto& f : table) {
        design_one(f, p);
        f.coef = p;
        p += f.taps;
      }
    }
  }
};

int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

}  // namespace

dsp_filter dsp_filter_tables[2][dsp_filter_count] = {
    // table A: moderate transition bands
    {{4000, 6250, 6000, 175, nullptr},
     {7600, 12500, 10600, 117, nullptr},
     {9500, 15000, 12500, 117, nullptr},
     {12500, 25000, 15500, 117, nullptr},
     {22000, 25000, 24000, 175, nullptr}},
    // table B: 1 kHz transition bands
    {{4000, 6250, 5000, 349, nullptr},
     {7600, 12500, 8600, 349, nullptr},
     {9500, 15000, 10500, 349, nullptr},
     {12500, 25000, 13500, 349, nullptr},
     {20000, 25000, 21000, 349, nullptr}}};


void dsp_filters_design() {
  static const designer once;  // thread-safe, runs on the first call only
  (void)once;
}

int32_t dsp_filter_index_by_bw(int32_t hz) {
  int32_t best = dsp_filter_count - 1;
  int64_t best_d = distance(hz, dsp_filter_tables[0][best].pass_hz);
  for (int32_t i = dsp_filter_count - 2; i >= 0; i--) {
    const int64_t d = distance(hz, dsp_filter_tables[0][i].pass_hz);
    if (d < best_d) {
      best = i;
      best_d = d;
    }
  }
  return best;
}

int32_t dsp_filter_index_by_text(txt_in text) {
  char upper[256];
  text_copy_n(upper, text, sizeof upper - 1);
  upper[sizeof upper - 1] = 0;
  text_upper(upper);
  int32_t index = 3;
  for (int32_t k = 0; k < 21; k++) {
    if (text_find(upper, dsp_filter_words[k]) != nullptr) index = dsp_filter_word_index[k];
  }
  return index;
}

// ---- filter run ----
//
// The delay lines keep the exact layout of a doubled ring (sample at pos and
// pos + taps). Between two wraps of pos the windows of consecutive samples
// slide by one, so a run of samples is filtered from one linear copy:
// lin = the taps - 1 samples before the run, then the run. Outputs are then
// computed 16 at a time (fir16.h): each coefficient broadcast against 16
// consecutive windows, both halves of a symmetric pair ascending together.
//
// Scale: coefficients sum to about 4e9 (32 bits); every product is exact in
// 64 bits and the sum is taken modulo 2^64, so folding the pairs or not,
// and the order of the additions, give the same 64-bit sum. The folded form
// c[k] (x[k] + x[N-1-k]) needs each pair sum in 32 bits: it runs when every
// sample of the window lies within -2^30..2^30-1; otherwise every tap is
// multiplied on its own.

namespace {

constexpr int32_t block = dsp_fir16_width;   // outputs computed together

// Output = high 32 bits of (sum + 2^31), minus 1 for a negative sum.
int32_t chan_round(uint64_t sum) {
  const int64_t t = static_cast<int64_t>(sum + 0x80000000ull);
  const int32_t hi = static_cast<int32_t>(t >> 32);
  return static_cast<int64_t>(sum) < 0 ? hi - 1 : hi;
}

// One channel (ch 0: I, 1: Q) of a run of r samples at positions p0 .. p0 + r - 1.
void run_channel(dsp_chan_state* st, const dsp_filter* f, int32_t* line, const int32_t* in,
                 int32_t* out, int32_t p0, int32_t r, int32_t ch) {
  const int32_t taps = f->taps;
  int32_t* lin = st->lin;
  uint32_t big = 0;
  for (int32_t k = 0; k < taps - 1; k++) {
    const int32_t v = line[p0 + 1 + k];
    lin[k] = v;
    big |= static_cast<uint32_t>(v ^ (v >> 31));
  }
  for (int32_t j = 0; j < r; j++) {
    const int32_t v = in[2 * j + ch];
    lin[taps - 1 + j] = v;
    line[p0 + j] = line[p0 + j + taps] = v;
    big |= static_cast<uint32_t>(v ^ (v >> 31));
  }
  // Outputs past r read the padding; they are computed and dropped.
  for (int32_t j = r; j < r + block; j++) lin[taps - 1 + j] = 0;
  const dsp_fir16_ops& ops = dsp_fir16();
  const auto sums = big < (1u << 30) ? ops.folded : ops.plain;
  for (int32_t j0 = 0; j0 < r; j0 += block) sums(lin + j0, f->coef, taps, st->acc + j0);
  for (int32_t j = 0; j < r; j++) out[2 * j + ch] = chan_round(static_cast<uint64_t>(st->acc[j]));
}

}  // namespace

int32_t dsp_channel_filter_run(dsp_chan_state* st, const dsp_filter* f, const int32_t* in,
                               int32_t* out, int32_t n) {
  if (n <= 0) return 0;
  const int32_t taps = f->taps;
  int32_t done = 0;
  while (done < n) {
    int32_t p0 = st->pos + 1;
    if (p0 >= taps) p0 = 0;
    int32_t r = taps - p0;
    if (r > n - done) r = n - done;
    if (r > dsp_filter_max_block) r = dsp_filter_max_block;
    run_channel(st, f, st->line_i, in + 2 * done, out + 2 * done, p0, r, 0);
    run_channel(st, f, st->line_q, in + 2 * done, out + 2 * done, p0, r, 1);
    st->pos = p0 + r - 1;
    done += r;
  }
  return n;
}

