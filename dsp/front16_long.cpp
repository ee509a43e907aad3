// The long filter of the 24/25 resampler: 251 symmetric taps over the stream
// upsampled to 1,200,000 samples/s, designed once per process, on first use,
// from the rule below. Its centre region (nine values), its outermost pair and its sum are
// fixed; the other 116 distinct values are designed around them.
//
// Response (frequencies as fractions of the upsampled rate, levels against
// the gain at 0): within 0.5 dB up to 0.01 (12 kHz), 9 dB down at 0.015
// (18 kHz), at least 56 dB down from 0.02 (24 kHz, the edge of the 48,000/s
// output) upwards.
//
// Design rule: a weighted minimax lowpass by iteratively reweighted least
// squares (Lawson's method).
//   - Bands: pass 0..0.01 with the gain at 0 as its target, weight 1; stop
//     0.02..0.5 with target 0, weight 60 (the allowed errors, 0.5 dB against
//     56 dB, are in the ratio 35 : 1; the rest is margin for the stop band);
//     the transition 0.01..0.02 is free.
//   - Unknowns: the taps 9..124 from the centre. Fixed: the centre region
//     (0..8 from the centre) and the outermost pair (125), at their values.
//   - Constraint: the sum over all 251 taps, 37.25 x 2^27 (a constant comes
//     out 37.25 / 24 = 1.55 times larger after the shift by 27), held exactly
//     by a Lagrange multiplier in each solve (the solution of the free
//     problem less the multiple of A^-1 1 that meets the sum).
//   - Grid: 61 points over the pass band, 1,501 over the stop band.
//   - 40 rounds: solve the weighted normal equations (Cholesky), then
//     multiply each grid point's weight by its weighted error over the
//     largest one, which moves the least-squares solution toward equal
//     ripple. The fixed taps leave little room: the stop band settles near
//     56.2 dB, the pass band within 0.45 dB, 9.05 dB down at 0.015.
//   - Integers: each designed tap is rounded to the nearest integer; the
//     remainder that rounding leaves in the sum goes one unit
//     each to the taps that rounding moved furthest the other way, so the
//     integer sum is exactly 37.25 x 2^27.
// The tests check the finished integer table against the response, the
// given values and the sum.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <numbers>

#include "dsp/front16.h"

namespace {

constexpr int32_t centre = (dsp16_long_line - 1) / 2;   // 125: taps 0..250, symmetric about it
constexpr int32_t fixed_centre = 9;                     // distances 0..8 from the centre are given
constexpr int32_t unknowns = centre - fixed_centre;     // distances 9..124
constexpr int64_t long_sum = int64_t{149} << 25;        // 37.25 x 2^27 = 4,999,610,368

// Given values: distances 0..8 from the centre, and the outermost pair.
constexpr int32_t given_centre[fixed_centre] = {139367000, 139170000, 138579500, 137600000, 136234500,
                                                134493500, 132385500, 129900000, 127117000};
constexpr int32_t given_outer = -4183805;

constexpr double pass_edge = 0.01, stop_edge = 0.02;
constexpr double stop_weight = 60.0;
constexpr int32_t pass_points = 61, stop_points = 1501, grid = pass_points + stop_points;
constexpr int32_t rounds = 40;

// The design's work area: used once, inside the guarded initialisation of
// the table, so no two threads ever share it.
struct design_work {
  double freq[grid], target[grid], weight[grid], lawson[grid];
  double cosines[2 * centre + 1];          // cos(2 pi f m), m = 0..250, at one grid point
  double gram[2 * centre + 1];             // sum over the grid of w cos(2 pi f m)
  double normal[unknowns][unknowns];       // normal matrix, then its Cholesky factor
  double rhs[unknowns], ones[unknowns];    // right-hand side; the sum's direction
  double taps[centre + 1];                 // by distance from the centre
};
design_work work;

// cos(2 pi f m) for m = 0..2 x centre by the three-term recurrence.
void fill_cosines(double f, double* c) {
  const double x = std::cos(2 * std::numbers::pi * f);
  c[0] = 1.0;
  c[1] = x;
  for (int32_t m = 2; m <= 2 * centre; m++) c[m] = 2 * x * c[m - 1] - c[m - 2];
}

// Response at the grid point whose cosines are c: a0 + 2 sum a_d cos(2 pi f d).
double response(const double* taps, const double* c) {
  double s = taps[0];
  for (int32_t d = 1; d <= centre; d++) s += 2 * taps[d] * c[d];
  return s;
}

// Cholesky factor of the normal matrix in place (lower triangle), then the
// two solves of a round: A u = rhs and A v = ones, each into its vector.
void cholesky(double (*a)[unknowns]) {
  for (int32_t j = 0; j < unknowns; j++) {
    double d = a[j][j];
    for (int32_t k = 0; k < j; k++) d -= a[j][k] * a[j][k];
    a[j][j] = std::sqrt(d);
    for (int32_t i = j + 1; i < unknowns; i++) {
      double s = a[i][j];
      for (int32_t k = 0; k < j; k++) s -= a[i][k] * a[j][k];
      a[i][j] = s / a[j][j];
    }
  }
}
void cholesky_solve(const double (*l)[unknowns], double* x) {
  for (int32_t i = 0; i < unknowns; i++) {
    double s = x[i];
    for (int32_t k = 0; k < i; k++) s -= l[i][k] * x[k];
    x[i] = s / l[i][i];
  }
  for (int32_t i = unknowns - 1; i >= 0; i--) {
    double s = x[i];
    for (int32_t k = i + 1; k < unknowns; k++) s -= l[k][i] * x[k];
    x[i] = s / l[i][i];
  }
}

// One round over the grid: Lawson's step on the last solution's errors (each
// point's weight times its weighted error over the largest), then the
// weighted least-squares solve for the unknown taps with the sum held.
// With the basis 2 cos(2 pi f d) the normal matrix is
//   sum_g w 4 cos(2 pi f i) cos(2 pi f j) = 2 (G[|i - j|] + G[i + j]),
// G[m] = sum_g w cos(2 pi f m), so the one pass builds it.
void design_round(design_work& w, bool reweight) {
  for (double& g : w.gram) g = 0;
  for (double& r : w.rhs) r = 0;
  double largest = 0;
  for (int32_t g = 0; g < grid; g++) {
    fill_cosines(w.freq[g], w.cosines);
    if (reweight) {
      const double error = w.weight[g] * std::fabs(response(w.taps, w.cosines) - w.target[g]);
      largest = std::fmax(largest, error);
      w.lawson[g] *= error;
    }
    const double wt = w.weight[g] * w.lawson[g];
    for (int32_t m = 0; m <= 2 * centre; m++) w.gram[m] += wt * w.cosines[m];
    // What the fixed taps leave the unknowns to make up at this point.
    double fixed = w.taps[0] + 2 * w.taps[centre] * w.cosines[centre];
    for (int32_t d = 1; d < fixed_centre; d++) fixed += 2 * w.taps[d] * w.cosines[d];
    const double rest = wt * (w.target[g] - fixed);
    for (int32_t i = 0; i < unknowns; i++) w.rhs[i] += rest * 2 * w.cosines[fixed_centre + i];
  }
  for (int32_t i = 0; i < unknowns; i++) {
    for (int32_t j = 0; j <= i; j++) {
      const int32_t di = fixed_centre + i, dj = fixed_centre + j;
      w.normal[i][j] = 2 * (w.gram[di - dj] + w.gram[di + dj]);
    }
    w.ones[i] = 1.0;
  }
  cholesky(w.normal);
  cholesky_solve(w.normal, w.rhs);
  cholesky_solve(w.normal, w.ones);
  // The sum: each unknown counts twice (both sides of the centre). The
  // constrained solution is u - mu v with mu chosen to meet it.
  double fixed_sum = w.taps[0] + 2.0 * w.taps[centre];
  for (int32_t d = 1; d < fixed_centre; d++) fixed_sum += 2 * w.taps[d];
  double sum_u = 0, sum_v = 0;
  for (int32_t i = 0; i < unknowns; i++) {
    sum_u += 2 * w.rhs[i];
    sum_v += 2 * w.ones[i];
  }
  const double mu = (sum_u - (static_cast<double>(long_sum) - fixed_sum)) / sum_v;
  for (int32_t i = 0; i < unknowns; i++) w.taps[fixed_centre + i] = w.rhs[i] - mu * w.ones[i];
  // Relative to the largest from here on: a common factor changes no
  // solution, and this keeps the weights near 1.
  if (reweight)
    for (double& l : w.lawson) l /= largest;
}

struct long_filter_store {
  int32_t half[centre + 1];  // outermost (tap 0) to centre (tap 125)
  long_filter_store() {
    design_work& w = work;
    for (int32_t g = 0; g < pass_points; g++) {
      w.freq[g] = pass_edge * g / (pass_points - 1);
      w.target[g] = static_cast<double>(long_sum);
      w.weight[g] = 1.0;
    }
    for (int32_t g = 0; g < stop_points; g++) {
      w.freq[pass_points + g] = stop_edge + (0.5 - stop_edge) * g / (stop_points - 1);
      w.target[pass_points + g] = 0.0;
      w.weight[pass_points + g] = stop_weight;
    }
    for (double& l : w.lawson) l = 1.0;
    for (int32_t d = 0; d < fixed_centre; d++) w.taps[d] = given_centre[d];
    w.taps[centre] = given_outer;
    for (int32_t r = 0; r < rounds; r++) design_round(w, r > 0);
    // Round, then put the sum's remainder on the taps rounding moved most.
    int64_t taps[centre + 1];
    int64_t sum = 0;
    for (int32_t d = 0; d <= centre; d++) {
      taps[d] = std::llround(w.taps[d]);
      sum += d == 0 ? taps[d] : 2 * taps[d];
    }
    int64_t missing = (long_sum - sum) / 2;  // in units of one pair
    while (missing != 0) {
      const int32_t step = missing > 0 ? 1 : -1;
      int32_t best = fixed_centre;
      for (int32_t d = fixed_centre; d < centre; d++)
        if (step * (w.taps[d] - static_cast<double>(taps[d])) > step * (w.taps[best] - static_cast<double>(taps[best])))
          best = d;
      taps[best] += step;
      missing -= step;
    }
    for (int32_t d = 0; d <= centre; d++) half[centre - d] = static_cast<int32_t>(taps[d]);
  }
};

}  // namespace

const int32_t* dsp16_long_filter() {
  static const long_filter_store table;  // designed on first use, thread-safe
  return table.half;
}

void dsp16_prepare_rate(int32_t rate) {
  for (const bool rate60 : {false, true}) {
    // Complex samples per chunk, over the combs' 25 and the FIR's 2.
    const dsp16_resampler* rs = dsp16_resampler_for(dsp16_chunk_values(rate, rate60) / 2 / 50);
    if (rs != nullptr) rs->half();
  }
}
