// Sample intake of the 16-bit receivers.
#include "receiver/rx_intake16.h"

#include "receiver/rx_chain.h"
#include "receiver/rx_state.h"
#include "runtime/runtime.h"

// Shared between the device library's thread (removed, first_packet_seen, ignored and the ring's
// write side) and the processing thread (the chunk fields and the noted counters).
rx_intake16_state rx_intake16;

void rx16_ring_attach(void* memory, uint64_t bytes) { dsp_ring16_attach(&rx_intake16.ring, memory, bytes); }

void rx16_stream(const int16_t* i, const int16_t* q, uint32_t count, void*) {
  // Removal is checked before the frequency, so a packet during removal re-arms the first-packet
  // drop even when no frequency is wanted; removed itself is not cleared here.
  if (rx_intake16.removed.load(std::memory_order_acquire)) {
    // A packet while removed makes the reopened device's first packet count
    // as a first one again.
    rx_intake16.first_packet_seen.store(false, std::memory_order_relaxed);
    return;
  }
  if (rx.freq_hz.load(std::memory_order_relaxed) == 0) return;
  // This point is reached only with a frequency wanted, so a packet that arrives before the first
  // tuning is not the one dropped; here the flag is set and the packet is discarded.
  if (!rx_intake16.first_packet_seen.load(std::memory_order_relaxed)) {
    rx_intake16.first_packet_seen.store(true, std::memory_order_relaxed);
    return;
  }
  dsp_ring16_write(&rx_intake16.ring, i, q, count);
}

// Unlike rx16_stream, this path checks neither removed nor freq_hz. It feeds the watchdog from the
// second buffer on, even when the ring refuses that buffer.
void rx16_transfer(const int16_t* samples, int32_t count, void*) {
  if (!rx_intake16.first_packet_seen.load(std::memory_order_relaxed)) {
    rx_intake16.first_packet_seen.store(true, std::memory_order_relaxed);
    return;
  }
  rx.watchdog.store(rx_watchdog_turns, std::memory_order_relaxed);
  if (!dsp_ring16_write_interleaved(&rx_intake16.ring, samples, count))
    rx_intake16.ignored.fetch_add(1, std::memory_order_relaxed);
}

void rx16_stream_b(const int16_t*, const int16_t*, uint32_t, void*) {}

void rx16_event(int32_t event, void*) {
  if (event == dev_event_removed) rx_intake16.removed.store(true, std::memory_order_release);
}

const int16_t* rx16_next_chunk(int32_t sample_rate, bool rate60, bool client, int32_t* values) {
  rx_intake16_state& in = rx_intake16;
  // A size is chosen only while no chunk is in progress, so a chunk begun at one rate or mode is
  // finished at that size. The 60,000 mode counts only with a client.
  if (in.filled == 0) in.chunk_values = dsp16_chunk_values(sample_rate, rate60 && client);
  if (in.chunk_values == 0) return nullptr;
  const bool full = dsp_ring16_fill(&in.ring, in.chunk, in.chunk_values, &in.filled);
  const uint32_t overruns = in.ring.overruns.load(std::memory_order_relaxed);
  // Each counter is compared with the last value reported, so a burst of overruns gives one
  // message per call that sees it, not one per lost sample.
  if (overruns != in.overruns_noted) {
    in.overruns_noted = overruns;
    txt_print(TX("The signal chain fell behind: samples were lost, it goes on with the newest.\n"));
  }
  const uint32_t ignored = in.ignored.load(std::memory_order_relaxed);
  if (ignored != in.ignored_noted) {
    txt_print(TX("Device buffers with an impossible sample count, ignored so far: %i\n"), ignored);
    in.ignored_noted = ignored;
  }
  if (!full) return nullptr;
  *values = in.chunk_values;
  return in.chunk;
}

uint32_t rx16_processing_thread(void*) {
  thr_set_priority(thr_below_normal);
  while (!rx.stop_threads.load(std::memory_order_relaxed)) {
    // The 60,000 samples/s mode serves a network client and ends with it.
    auto connected = rx_listeners.client_connected.load(std::memory_order_acquire);
    const bool client = connected && connected();
    if (!client) rx.rate60_mode.store(false, std::memory_order_relaxed);
    const int32_t rate = rx.sample_rate.load(std::memory_order_relaxed);
    int32_t values = 0;
    const int16_t* chunk = rx16_next_chunk(rate, rx.rate60_mode.load(std::memory_order_relaxed), client, &values);
    if (!chunk) {
      thr_sleep_ms(10);
      continue;
    }
    thr_lock(&rx.dsp_lock);
    // Taken from the chunk's own size rather than from rate60_mode, which may have changed after
    // this chunk's size was chosen.
    rx.rate60_chunk = values == dsp16_chunk_values(rate, true);
    rx_process_chunk(chunk, values * static_cast<int32_t>(sizeof(int16_t)));
    thr_unlock(&rx.dsp_lock);
  }
  // Cleared once the loop has ended, so stop_threads falling back to false shows that this thread
  // has left the loop.
  rx.stop_threads.store(false);
  thr_exit(0);
}
