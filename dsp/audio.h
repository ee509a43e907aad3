// Audio path: noise filter, recording tap, volume and mute, and the hand-over
// to the sound player or to the network client (audio.cpp).
#pragma once
#include <atomic>
#include <cstdint>
#include "dsp/audio_fields.h"

// The tail of the chain: n demodulated samples (64, or 80 in rate60_mode) go
// through the noise filter, the recording tap, volume and mute, and out.
// Processing thread, under dsp_lock. The samples are changed in place.
void dsp_audio_out(int16_t* samples, int32_t n);

// Noise filters over their delay lines: each of the n samples is replaced by
// the filter's output. Returns n.
int32_t dsp_noise_filter_run(dsp_noise_line<dsp_noise_taps_1>* line, int16_t* samples, int32_t n);
int32_t dsp_noise_filter_run(dsp_noise_line<dsp_noise_taps_2>* line, int16_t* samples, int32_t n);

// Milliseconds the first full buffer after a retune waits, given the player's
// queued buffers: 151 ms with an empty queue down to 1 ms with 15 or more.
uint32_t dsp_retune_wait_ms(int32_t pending);

// Network audio path: set by the network server while it runs, so that with
// network output each chunk's samples go to the client. While it is unset,
// network output drops the audio (there is no client path to take it).
typedef void (*dsp_net_audio_fn)(const int16_t* samples, int32_t n);
extern std::atomic<dsp_net_audio_fn> dsp_net_audio;

// How the audio path sleeps before the first buffer after a retune
// (thr_sleep_ms; tests put a recorder here).
extern void (*dsp_audio_sleep)(uint32_t ms);
