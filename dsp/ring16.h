// Sample ring of the 16-bit receivers: the device's stream callback appends
// I/Q packets of any length, the processing thread takes fixed chunks.
//
// One writer (the device library's thread) and one reader (the processing
// thread), no lock: each side owns one 64-bit counter of complex samples,
// which never wraps in practice. The writer stores the samples and then
// publishes its count (release); the reader loads it (acquire) before it
// copies. A reader that falls a whole ring behind has lost data it can no
// longer tell from new data: it jumps to the newest data, drops the chunk it
// was filling and counts an overrun for the caller to report.
#pragma once
#include <atomic>
#include <cstdint>

struct dsp_ring16 {
  int16_t* base = nullptr;                  // interleaved I, Q; 2 x capacity values
  uint64_t capacity = 0;                    // complex samples
  std::atomic<uint64_t> produced{0};        // writer: complex samples stored
  std::atomic<uint64_t> consumed{0};        // reader: complex samples taken
  std::atomic<uint32_t> overruns{0};        // reader: times it jumped to the newest data
};

// Uses `memory` (bytes, a multiple of 4) as the ring's storage; starts empty.
void dsp_ring16_attach(dsp_ring16* ring, void* memory, uint64_t bytes);
// Writer: appends count samples from the separate I and Q arrays.
void dsp_ring16_write(dsp_ring16* ring, const int16_t* i, const int16_t* q, uint32_t count);
// Writer: appends count samples of interleaved I, Q (one device buffer).
// A count of 0 or below, or more than the ring holds, cannot be a real
// buffer: nothing is stored and false returned. A buffer that runs past the
// ring's end goes in two pieces, up to the end and from the base.
bool dsp_ring16_write_interleaved(dsp_ring16* ring, const int16_t* iq, int32_t count);
// Reader: copies what is available into chunk[*filled .. values) (values is
// even: interleaved I, Q), advancing *filled. Returns true once the chunk is
// full; *filled is then reset for the next chunk. After an overrun the
// partial chunk is dropped (*filled back to 0) before copying.
bool dsp_ring16_fill(dsp_ring16* ring, int16_t* chunk, int32_t values, int32_t* filled);
