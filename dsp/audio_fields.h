// Fields of the audio path: noise filter, volume, mute and the hand-over to the
// sound player.
#pragma once
#include <atomic>
#include <cstdint>
#include "runtime/snd.h"

constexpr int32_t dsp_noise_taps_1 = 174;  // taps of the 3.3 kHz noise filter (noise_mode 1)
constexpr int32_t dsp_noise_taps_2 = 87;   // taps of the 2.5 kHz noise filter (noise_mode 2)

// Delay line of one noise filter: every sample is stored twice (at pos and
// pos + taps), so the newest taps samples always lie in one straight run.
template <int32_t Taps>
struct dsp_noise_line {
  int16_t samples[2 * Taps];
  int32_t pos;  // slot of the newest sample, 0..Taps-1
};

struct rx_audio_fields {
  // settings, written by the main thread, read by the processing thread
  std::atomic<int32_t> noise_mode{0};            // 0 off, 1 (3.3 kHz) or 2 (2.5 kHz) noise filter
  std::atomic<int32_t> volume{100};              // percent, 0..500
  std::atomic<bool> mute{false};
  std::atomic<bool> first_after_retune{false};   // set by rx_retune; the next full buffer waits for the queue

  // sound output (processing thread; the player's callback frees buffers)
  snd_player player;                             // 1 channel, 48,000 samples/s, 16 bits, 20 x 4,800 bytes
  snd_buffer* sound_buffer;                      // buffer being filled, null when none
  uint32_t sound_write_pos;                      // bytes filled in sound_buffer

  // noise filter delay lines (processing thread); each keeps its state while the other runs
  dsp_noise_line<dsp_noise_taps_1> noise_line_1;
  dsp_noise_line<dsp_noise_taps_2> noise_line_2;
};
