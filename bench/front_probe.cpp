// The bare integer front-end probe (see front_probe.h). Keep as committed.
#include "front_probe.h"

int32_t front_probe_run(front_probe_state* st, const uint8_t* chunk) {
  constexpr int32_t n = front_probe_chunk_bytes / 2, by = n / front_probe_out;
  uint32_t sum_i = 0, sum_q = 0;
  for (int32_t k = 0; k < n; k++) {
    sum_i += chunk[2 * k];
    sum_q += chunk[2 * k + 1];
  }
  // Scaled by 128 to match the DC's units; the largest sum, 3,200 x 255 x 128 = 104,448,000, fits
  // in 32 bits. A chunk of all-127 bytes gives 16,256.
  const int32_t mean_i = static_cast<int32_t>(sum_i * 128 / n);
  const int32_t mean_q = static_cast<int32_t>(sum_q * 128 / n);
  // Each comparison yields 0 or 1, so the step is +1, -1 or 0, and the estimate cannot overshoot
  // the mean.
  st->dc_i += (mean_i > st->dc_i) - (mean_i < st->dc_i);
  st->dc_q += (mean_q > st->dc_q) - (mean_q < st->dc_q);
  const int32_t dc_i = st->dc_i, dc_q = st->dc_q;
  for (int32_t k = 0; k < n; k++) {
    st->wide[2 * k] = chunk[2 * k] * 128 - dc_i;
    st->wide[2 * k + 1] = chunk[2 * k + 1] * 128 - dc_q;
  }
  for (int32_t m = 0; m < front_probe_out; m++) {
    // Output m starts at sample 50 x m, which is offset 100 x m in the interleaved array.
    const int32_t* w = st->wide + 2 * by * m;
    int32_t si = 0, sq = 0;
    for (int32_t k = 0; k < by; k++) {
      si += w[2 * k];
      sq += w[2 * k + 1];
    }
    st->out[2 * m] = si;
    st->out[2 * m + 1] = sq;
  }
  return front_probe_out;
}
