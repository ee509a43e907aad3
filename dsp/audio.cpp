// Audio path: the last stage of the chain.
//
//   noise filter -> [recording tap] -> volume / mute -> [player or network client]
//
// The bracketed steps belong to the receiver core; these are the kernels.
//
// The noise filters are symmetric lowpass FIRs scaled by 50,000 (their taps
// sum to 49,472 and 49,997). The sum of products is kept in 64 bits: with the
// 174-tap filter a full-scale input whose signs follow the taps reaches
// 3.35e9, beyond 32 bits; every sum that fits 32 bits rounds exactly as in
// 32-bit arithmetic. Outputs beyond the 16-bit range are clamped.
#include "dsp/audio.h"
#include <cstring>


namespace {

// Taps from the outermost to the centre; each is used at k and taps-1-k.
constexpr int16_t noise_half_1[dsp_noise_taps_1 / 2] = {
    553,  -303,  -224,  -159,  -102, -50,  0,    37,   68,   88,   92,   81,   54,   16,   -29,
    -71,  -104,  -120,  -116,  -90,  -46,  11,   67,   115,  145,  148,  124,  74,   7,    -67,
    -133, -179,  -193,  -172,  -118, -37,  57,   146,  214,  246,  233,  175,  80,   -38,  -157,
    -255, -311,  -313,  -255,  -144, 0,    160,  300,  393,  419,  367,  241,  58,   -152, -352,
    -502, -570,  -536,  -395,  -164, 124,  419,  666,  814,  823,  672,  369,  -51,  -527, -979,
    -1317, -1458, -1333, -906, -175, 823,  2010, 3279, 4507, 5566, 6343, 6755};
// The 87-tap filter: 43 pairs and the centre tap.
constexpr int16_t noise_half_2[dsp_noise_taps_2 / 2 + 1] = {
    -479, 535,   328,  203,  115,  43,   -28,  -98,  -165, -222, -261, -275, -257, -205, -120,
    -8,   122,   256,  376,  467,  513,  500,  423,  281,  82,   -160, -420, -671, -881, -1018,
    -1051, -956, -719, -335, 187,  829,  1557, 2331, 3103, 3824, 4445, 4922, 5223, 5325};

template <int32_t Taps, size_t Half>
struct noise_taps {
  int16_t c[Taps];
};
template <int32_t Taps, size_t Half>
consteval noise_taps<Taps, Half> noise_mirror(const int16_t (&half)[Half]) {
  noise_taps<Taps, Half> t{};
  for (int32_t k = 0; k < Taps; k++) {
    const int32_t from_edge = k < Taps - 1 - k ? k : Taps - 1 - k;
    t.c[k] = half[from_edge];
  }
  return t;
}
constexpr auto noise_taps_1 = noise_mirror<dsp_noise_taps_1>(noise_half_1);
constexpr auto noise_taps_2 = noise_mirror<dsp_noise_taps_2>(noise_half_2);

consteval int32_t noise_gain(const int16_t* c, int32_t taps) {
  int32_t sum = 0;
  for (int32_t k = 0; k < taps; k++) sum += c[k];
  return sum;
}
static_assert(noise_gain(noise_taps_1.c, dsp_noise_taps_1) == 49472);
static_assert(noise_gain(noise_taps_2.c, dsp_noise_taps_2) == 49997);

constexpr int64_t noise_scale = 50000;  // the filters' unity gain

template <int32_t Taps>
int32_t noise_filter(dsp_noise_line<Taps>* line, const int16_t* taps, int16_t* samples, int32_t n) {
  int32_t pos = line->pos;
  for (int32_t i = 0; i < n; i++) {
    // The newest sample sits at pos; older ones follow, so the window is one run.
    pos = pos == 0 ? Taps - 1 : pos - 1;
    line->samples[pos] = samples[i];
    line->samples[pos + Taps] = samples[i];
    const int16_t* window = &line->samples[pos];
    int64_t sum = 0;
    for (int32_t k = 0; k < Taps; k++) sum += static_cast<int64_t>(taps[k]) * window[k];
    // Rounds half away from zero, then truncates toward zero.
    int64_t out = sum >= 0 ? (sum + noise_scale / 2) / noise_scale : (sum - noise_scale / 2) / noise_scale;
    if (out > INT16_MAX) out = INT16_MAX;
    if (out < INT16_MIN) out = INT16_MIN;
    samples[i] = static_cast<int16_t>(out);
  }
  line->pos = pos;
  return n;
}

}  // namespace

int32_t dsp_noise_filter_run(dsp_noise_line<dsp_noise_taps_1>* line, int16_t* samples, int32_t n) {
  return noise_filter(line, noise_taps_1.c, samples, n);
}

int32_t dsp_noise_filter_run(dsp_noise_line<dsp_noise_taps_2>* line, int16_t* samples, int32_t n) {
  return noise_filter(line, noise_taps_2.c, samples, n);
}

uint32_t dsp_retune_wait_ms(int32_t pending) {
  const int32_t queued = pending < 0 ? 0 : (pending > 15 ? 15 : pending);
  return static_cast<uint32_t>(151 - 10 * queued);
}

void dsp_volume_run(int16_t* samples, int32_t n, int32_t volume, bool mute) {
  if (volume == 100 && !mute) return;
  if (mute) {
    std::memset(samples, 0, static_cast<size_t>(n) * sizeof(int16_t));
    return;
  }
  for (int32_t i = 0; i < n; i++) {
    int32_t v = static_cast<int32_t>(samples[i]) * volume / 100;
    if (v > INT16_MAX) v = INT16_MAX;
    if (v < INT16_MIN) v = INT16_MIN;
    samples[i] = static_cast<int16_t>(v);
  }
}

