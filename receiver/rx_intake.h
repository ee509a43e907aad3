// Sample intake of the receiver core: the device's blocks reach the
// processing thread through a pointer queue and the sample ring; a recording
// on standard input is played through the same chunk procedure.
//
//   device thread: rx_block_handler -> 256-entry pointer queue
//   processing thread: queue -> sample ring -> 6,400-byte chunks
//                      -> rx_process_chunk (rx_chain.h)
#pragma once
#include <atomic>
#include <cstdint>
#include "dsp/intake.h"

constexpr uint32_t rx_block_bytes = 307200;   // bytes of one device block (64 ms)
constexpr int32_t rx_block_count = 8;         // blocks the device library cycles through
constexpr int32_t rx_queue_size = 256;        // entries of the block pointer queue

struct rx_intake_state {
  uint8_t* queue[rx_queue_size];
  std::atomic<uint32_t> queue_write;   // block handler
  std::atomic<uint32_t> queue_read;    // processing thread
  std::atomic<int32_t> handler_busy;
  std::atomic<int32_t> consumer_running;  // the processing thread takes blocks from the queue
  std::atomic<uint64_t> last_block_us;  // us; block handler's thread, read by the main loop after a recovery
  dsp_timing_state timing;             // block handler's thread only
  // sample ring: 4 x block count x block bytes, kept across device recovery
  uint8_t* ring_base;
  uint8_t* ring_end;
  uint8_t* ring_write;                 // processing thread
  uint8_t* ring_read;                  // processing thread
  int16_t audio[128];                  // processing thread: a chunk's audio
};
extern rx_intake_state rx_intake;
extern dsp_transfer_state rx_transfer;

// Allocates the sample ring once (the processing thread reads it across
// device restarts, so it is never freed).
void rx_ring_allocate();
// Device block callback (the device's reading thread).
void rx_block_handler(uint8_t* buffer, uint32_t length, void* context);
// One step of the device case: moves the oldest queued block into the ring
// and handles a ring flush. Returns the chunk to process, or null when the
// ring is empty.
const uint8_t* rx_ring_next();
void rx_ring_advance();
// Processing thread: device ring or file input until stop_threads.
uint32_t rx_processing_thread(void* param);
// Processor-load thread: keeps one processor busy while cpu_load_on.
uint32_t rx_load_thread(void* param);
// Recording tap of the chunk procedure: opens or closes the files as key R
// asks; writes the raw chunk (`bytes` of it); writes the filtered audio. The
// ".IQ" file starts with the playback header when the program plays
// recordings back, else it is the raw chunks alone. A failed write closes
// the recording with a message and the receiver plays on.
void rx_recording_update();
void rx_recording_iq(const void* chunk, int32_t bytes);
void rx_recording_audio(const int16_t* samples, int32_t n);
// Closes both recording files if open (shutdown).
void rx_close_recordings();
// A name from the local date and time (YYYYMMDD_HHMMSS) plus the extension,
// as the recording files take it; and the local time now, packed as in their
// header.
void rx_recording_name(char* out, txt_in extension);
uint32_t rx_packed_now();
// Prints and resets the transfer-test statistics (keys L and Esc).
void rx_test_summary();
