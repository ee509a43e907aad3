// Sample ring of the 16-bit receivers.
#include "dsp/ring16.h"

#include <cstring>

void dsp_ring16_attach(dsp_ring16* ring, void* memory, uint64_t bytes) {
  ring->base = static_cast<int16_t*>(memory);
  // Each complex sample is two int16 values, four bytes, so 1,048,576 bytes hold 262,144 samples.
  ring->capacity = bytes / 4;
  ring->produced.store(0, std::memory_order_relaxed);
  ring->consumed.store(0, std::memory_order_relaxed);
  ring->overruns.store(0, std::memory_order_relaxed);
}

void dsp_ring16_write(dsp_ring16* ring, const int16_t* i, const int16_t* q, uint32_t count) {
  // An unattached ring stores nothing, which also keeps the modulo below from dividing by zero.
  if (ring->capacity == 0) return;
  const uint64_t start = ring->produced.load(std::memory_order_relaxed);
  uint64_t at = start % ring->capacity;
  int16_t* base = ring->base;
  for (uint32_t k = 0; k < count; k++) {
    base[2 * at] = i[k];
    base[2 * at + 1] = q[k];
    if (++at == ring->capacity) at = 0;
  }
  // The count is published only after every sample is stored, so the reader's acquire load sees
  // them all.
  ring->produced.store(start + count, std::memory_order_release);
}

bool dsp_ring16_write_interleaved(dsp_ring16* ring, const int16_t* iq, int32_t count) {
  // With capacity 0 every count fails here, before the modulo is reached.
  if (count <= 0 || static_cast<uint64_t>(count) > ring->capacity) return false;
  const uint64_t start = ring->produced.load(std::memory_order_relaxed);
  const uint64_t at = start % ring->capacity;
  const uint64_t n = static_cast<uint64_t>(count);
  // With capacity 1,000, position 900 and 250 samples, 100 go up to the end and 150 go in from the
  // base.
  const uint64_t first = n < ring->capacity - at ? n : ring->capacity - at;
  std::memcpy(ring->base + 2 * at, iq, first * 2 * sizeof(int16_t));
  if (first < n) std::memcpy(ring->base, iq + 2 * first, (n - first) * 2 * sizeof(int16_t));
  ring->produced.store(start + n, std::memory_order_release);
  return true;
}

bool dsp_ring16_fill(dsp_ring16* ring, int16_t* chunk, int32_t values, int32_t* filled) {
  if (ring->capacity == 0) return false;
  const uint64_t produced = ring->produced.load(std::memory_order_acquire);
  uint64_t consumed = ring->consumed.load(std::memory_order_relaxed);
  // Being exactly one ring behind still leaves the data whole; only more than that has been
  // overwritten.
  if (produced - consumed > ring->capacity) {
    consumed = produced;
    *filled = 0;
    ring->overruns.fetch_add(1, std::memory_order_relaxed);
  }
  // The counters count complex samples while chunk positions count int16 values, hence the factor
  // 2.
  uint64_t take = (produced - consumed) * 2;
  const uint64_t room = static_cast<uint64_t>(values - *filled);
  if (take > room) take = room;
  // Copy in at most two pieces: up to the ring's end, then from its base.
  uint64_t from = (consumed % ring->capacity) * 2;
  uint64_t left = take;
  while (left > 0) {
    uint64_t piece = ring->capacity * 2 - from;
    if (piece > left) piece = left;
    std::memcpy(chunk + *filled, ring->base + from, piece * sizeof(int16_t));
    *filled += static_cast<int32_t>(piece);
    left -= piece;
    from = 0;
  }
  ring->consumed.store(consumed + take / 2, std::memory_order_relaxed);
  // A partial chunk keeps *filled, so the next call carries on where this one stopped.
  if (*filled < values) return false;
  *filled = 0;
  return true;
}
