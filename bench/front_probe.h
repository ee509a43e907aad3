// The bare integer front-end probe: the least work any 8-bit front end does
// per chunk (DC removal and decimation to 48,000 samples/s, nothing else),
// timed next to the real chains in the same process so that their speed is
// reported as a ratio that a busy or slower machine does not move.
//
// The probe is a fixed yardstick: its source (front_probe.h/.cpp) and its
// build flags (bench/CMakeLists.txt) stay as committed. It calls no dsp/
// kernel, so work on the kernels cannot change what it measures.
#pragma once
#include <cstdint>

constexpr int32_t front_probe_chunk_bytes = 6400;   // 3,200 complex 8-bit samples
constexpr int32_t front_probe_out = 64;             // complex outputs per chunk (by 50)

struct front_probe_state {
  int32_t dc_i = 16320;                             // running DC, 1/128 of an input step
  int32_t dc_q = 16320;
  alignas(64) int32_t wide[2 * 3200] = {};          // converted samples, interleaved
  alignas(64) int32_t out[2 * front_probe_out] = {};
};

// One chunk: the DC estimates move one unit toward the chunk's means, the
// bytes become byte x 128 - DC, and each run of 50 samples is summed into one
// output. Returns the number of outputs (64).
int32_t front_probe_run(front_probe_state* st, const uint8_t* chunk);
