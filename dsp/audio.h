// Audio path kernels: noise filters and volume (audio.cpp). The receiver
// core adds the recording tap and the hand-over to the player or client.
#pragma once
#include <cstdint>

constexpr int32_t dsp_noise_taps_1 = 174;  // taps of the 3.3 kHz noise filter (noise_mode 1)
constexpr int32_t dsp_noise_taps_2 = 87;   // taps of the 2.5 kHz noise filter (noise_mode 2)

// Delay line of one noise filter: every sample is stored twice (at pos and
// pos + taps), so the newest taps samples always lie in one straight run.
template <int32_t Taps>
struct dsp_noise_line {
  int16_t samples[2 * Taps];
  int32_t pos;  // slot of the newest sample, 0..Taps-1
};

// Noise filters over their delay lines: each of the n samples is replaced by
// the filter's output. Returns n.
int32_t dsp_noise_filter_run(dsp_noise_line<dsp_noise_taps_1>* line, int16_t* samples, int32_t n);
int32_t dsp_noise_filter_run(dsp_noise_line<dsp_noise_taps_2>* line, int16_t* samples, int32_t n);

// Milliseconds the first full buffer after a retune waits, given the player's
// queued buffers: 151 ms with an empty queue down to 1 ms with 15 or more.
uint32_t dsp_retune_wait_ms(int32_t pending);

// Volume in percent (0..500) with clipping to 16 bits, or silence when muted;
// in place.
void dsp_volume_run(int16_t* samples, int32_t n, int32_t volume, bool mute);
