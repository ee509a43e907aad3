// Fields of sample intake, recording, squelch and demodulation.
#pragma once
#include <atomic>
#include <cstdint>
#include "runtime/rt_types.h"

struct rx_chain_fields {
  // intake and diagnostics
  std::atomic<int32_t> timing_mode{2};              // 0 report only, 1 processor-load thread on, 2 automatic
  std::atomic<bool> cpu_load_on{false};             // the processor-load thread keeps one processor busy
  std::atomic<bool> ring_flush{false};              // set by rx_retune; the processing thread drops the ring's backlog

  // recording (key R); the processing thread opens and closes the files
  std::atomic<bool> recording{false};
  std::atomic<fs_handle> rec_iq_file{fs_null};      // ".IQ" raw chunks, null when closed
  std::atomic<fs_handle> rec_audio_file{fs_null};   // ".FM" audio after the noise filter, null when closed

  // demodulation
  std::atomic<int32_t> demod_mode{2};               // 1 amplitude, 2 frequency
  std::atomic<bool> rate60_mode{false};             // 60,000 samples/s channel mode (keys, network client)
  bool rate60_chunk;                                // copy of rate60_mode taken per chunk (processing thread)
  std::atomic<bool> digital_shown{false};           // the digital detector holds the channel: no audio

  // squelch (option -q, key Q); the scan and the display read the results
  std::atomic<bool> squelch_on{false};
  std::atomic<int32_t> sq_eval_count{0};            // chunks into the 48-chunk evaluation period; rx_retune clears it
  std::atomic<int32_t> sq_phase_hit{0};             // 1: the phase detector saw a signal in the last period
  std::atomic<int32_t> sq_spectrum_hit{0};          // 1: the spectrum detector saw a signal in the last period
  std::atomic<int32_t> sq_closed_count{0};          // consecutive evaluations without a signal
  std::atomic<int32_t> sq_open_count{0};            // consecutive evaluations with a signal; 999 with the squelch off
  std::atomic<bool> sq_closed{false};               // result of the last evaluation
};
