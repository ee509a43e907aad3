// The receiver's signal chain: the one chunk procedure that runs every stage
// in order, the chain's work areas, and the listener record through which
// optional stages plug in.
//
// Where a new stage goes: a stage every receiver runs is a kernel in dsp/
// called from rx_process_chunk (rx_chain.cpp); an optional stage installed
// by a later module (display, network, station list, scan, detectors) is a
// listener below, null until its module installs it at start-up, and is
// called from its one place in rx_process_chunk.
#pragma once
#include <atomic>
#include <cstdint>
#include "dsp/demod.h"
#include "dsp/filters.h"
#include "dsp/front.h"
#include "dsp/front16.h"
#include "runtime/stored_text.h"

// ---- front ends ----
// A front end as the chunk procedure drives it: one chunk of the device's
// raw samples in, its wideband samples (for the display and the survey),
// then the channel-rate samples (48,000/s, or 60,000/s in that mode) that
// the channel filter takes. Each form copies the receiver's settings into
// its own work area; after it the chain is the same for every receiver.
struct rx_front_end {
  // Conversion and the coarse shift of a chunk of `bytes`: returns the
  // wideband complex samples and points *wide at them.
  int32_t (*wideband)(const void* chunk, int32_t bytes, const int32_t** wide);
  // Mix and decimation of those samples: returns the channel-rate samples,
  // in *in; *work is where the channel filter and the stages after it work
  // (room for the resampled count).
  int32_t (*decimate)(int32_t** in, int32_t** work);
  int32_t* shift_hz;       // Hz, the offset the front end removes (frequency tracking steers it)
  float display_scale;     // brings the wideband samples to the display's scale (8-bit: 1)
  bool squelch;            // the squelch runs and may hold the audio back
  bool resampler_5_4;      // the 60,000 samples/s mode comes from the 5/4 resampler (else from shorter chunks)
};
// 6,400-byte chunks of 8-bit I/Q at 2,400,000/s; 64 samples out.
extern const rx_front_end rx_front_8bit;
// Chunks of 16-bit I/Q at 3,000,000 or 2,500,000/s (1 ms, or 0.8 ms in the
// 60,000 samples/s mode); 48 samples out. No squelch.
extern const rx_front_end rx_front_16bit;

// ---- listeners of optional stages ----
struct rx_listener_record {
  // Display feed: the chunk's wideband samples (n complex at the device rate
  // after the coarse shift), every chunk.
  std::atomic<void (*)(const int32_t* iq, int32_t n)> display_feed{nullptr};
  // Survey recorder: true while the scan's survey form runs; the chunk then
  // ends after the display feed.
  std::atomic<bool (*)()> survey_active{nullptr};
  // Channel spectrum estimate: the n channel samples before the squelch.
  std::atomic<void (*)(const int32_t* iq, int32_t n)> spectrum_estimate{nullptr};
  // Digital detector over the n mixed, normalised samples. run: frequency
  // mode with network output. Returns the lock level; from dsp_digital_level
  // on it holds the channel (no audio).
  std::atomic<int32_t (*)(const int32_t* iq, int32_t n, bool run)> digital_detector{nullptr};
  // True while the channel scan runs (its stricter squelch thresholds apply).
  std::atomic<bool (*)()> scan_running{nullptr};
  // Symbols: a block of 64 symbol values of the digital detector for the
  // network client.
  std::atomic<void (*)(const int16_t* symbols, int32_t n)> net_symbols{nullptr};
  // Network audio: with network output each chunk's audio goes here.
  std::atomic<void (*)(const int16_t* samples, int32_t n)> net_audio{nullptr};
  // Network client connected (keeps the 60,000 samples/s mode).
  std::atomic<bool (*)()> client_connected{nullptr};
  // Station list: the device centre of a played-back recording.
  std::atomic<void (*)(int32_t device_hz)> station_centre{nullptr};
};
extern rx_listener_record rx_listeners;

// ---- work areas of the chain (processing thread, under dsp_lock) ----
extern dsp_front_state rx_front;     // 8-bit front end; buffers A and B
extern dsp_front16_state rx_front16; // 16-bit front end; buffers A and B
extern dsp_chan_state rx_chan;       // channel filter delay lines
extern dsp_demod_state rx_demod;     // AM/FM detector state
extern dsp_squelch_state rx_squelch; // squelch transform and accumulators

// Restores the start values of every work area and delay line (the squelch
// plan is kept).
void rx_chain_reset();

// One chunk of `bytes` raw samples through the whole chain of the
// program's front end: recording tap, front end, channel filter, spectrum
// estimate, squelch, resampler, mix, normaliser, detector, AM/FM, audio
// path. Called with dsp_lock held.
void rx_process_chunk(const void* chunk, int32_t bytes);
// One 6,400-byte chunk of the 8-bit front end.
inline void rx_process_chunk(const uint8_t* chunk) { rx_process_chunk(chunk, dsp_chunk_bytes); }

// The chain after the channel filter, on its n output samples in iq:
// squelch, resampler, mix, normaliser, detector and AM/FM. Returns the audio
// samples written, or 0 when the squelch or the digital detector holds the
// chunk back. iq has room for the 5/4 resampler's output.
int32_t rx_demodulate(int32_t* iq, int32_t n, int16_t* audio);
// The same on the 8-bit front end's 64 filter outputs in rx_front.a.
inline int32_t rx_demodulate(int16_t* audio) { return rx_demodulate(rx_front.a, dsp_chunk_out, audio); }

// The audio path alone: n samples through the noise filter, the recording
// tap, volume and mute, to the player or the network client.
void rx_audio_out(int16_t* samples, int32_t n);
// How the audio path sleeps before the first buffer after a retune
// (thr_sleep_ms; tests put a recorder here).
extern void (*rx_audio_sleep)(uint32_t ms);

// Display name of a mode (1 AM, 2 FM), or the digital mode's while the
// detector holds the channel. A plain text.
const char* rx_mode_name(int32_t mode);
