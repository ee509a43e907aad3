// Sample intake of the 16-bit receivers: the device library's thread calls
// the stream and event callbacks below, which append to the 16-bit sample
// ring; the processing thread takes 1 ms chunks (0.8 ms in the 60,000
// samples/s mode) from it for the chunk procedure.
//
//   device thread: rx16_stream -> dsp_ring16 (64-bit counters)
//   processing thread: rx16_next_chunk -> chunk of 2 x N values
//                      -> rx_process_chunk (rx_chain.h)
//
// Retuning does not empty the ring: the chain goes on with what is queued.
#pragma once
#include <atomic>
#include <cstdint>
#include "devices/dev_contract.h"
#include "dsp/front16.h"
#include "dsp/ring16.h"

struct rx_intake16_state {
  dsp_ring16 ring;                          // allocated once; kept across device recovery
  std::atomic<bool> removed{false};         // the device reported its removal (event 2)
  std::atomic<bool> first_packet_seen{false};  // the first packet after start (or a removal) is dropped
  // processing thread
  int16_t chunk[2 * dsp16_max_samples];
  int32_t chunk_values = 0;                 // size of the chunk being filled; 0: none yet
  int32_t filled = 0;                       // values in it so far
  uint32_t overruns_noted = 0;              // ring overruns already reported
  std::atomic<uint32_t> ignored{0};         // device buffers whose sample count could not be right
  uint32_t ignored_noted = 0;               // of them already reported
};
extern rx_intake16_state rx_intake16;

// Uses `bytes` of page memory as the ring (called once at start).
void rx16_ring_attach(void* memory, uint64_t bytes);
// Stream callback: drops packets while the device is removed, while no
// frequency is wanted, and the first packet after start; otherwise appends
// the packet to the ring.
void rx16_stream(const int16_t* i, const int16_t* q, uint32_t count, void* context);
// Transfer callback of the devices that hand over interleaved buffers:
// drops the first buffer after start, feeds the main loop's watchdog and
// appends the buffer to the ring; a buffer with a sample count of 0 or
// below, or larger than the ring, is ignored (and counted).
void rx16_transfer(const int16_t* samples, int32_t count, void* context);
// Second stream callback: unused.
void rx16_stream_b(const int16_t* i, const int16_t* q, uint32_t count, void* context);
// Event callback: dev_event_removed sets the removed flag (the device is
// away: B reports it by this event, C's watchdog finds it).
void rx16_event(int32_t event, void* context);
// Processing thread: the next complete chunk, or null when the ring has
// not yet enough (a partly filled chunk is kept). The chunk's size follows
// the sample rate and the 60,000 samples/s mode, which holds only while a
// network client is connected; *values receives it.
const int16_t* rx16_next_chunk(int32_t sample_rate, bool rate60, bool client, int32_t* values);
// Processing thread of the 16-bit receivers: chunks from the ring through
// the chunk procedure under dsp_lock until stop_threads; waits 10 ms
// whenever the ring has not yet a whole chunk.
uint32_t rx16_processing_thread(void* param);
