// Kernels of sample intake: the recording format, the pacing of a played-back
// recording, the timing statistics of device blocks and the transfer test.
// The receiver core's intake (receiver/rx_intake.h) runs them.
//
// Recording file ".IQ" (little-endian): "FMP" and a zero byte, sample rate
// (int32, 2,400,000), device centre in Hz (int32), packed local start time
// (uint32: bits 26-31 year - 2017, 22-25 month, 17-21 day, 0-16 seconds since
// midnight; 0 before 2017), then the raw chunks as received.
// Audio file ".FM": raw signed 16-bit mono samples, no header.
#pragma once
#include <cstdint>
#include "runtime/rt_types.h"

constexpr uint32_t dsp_block_bytes = 307200;     // bytes of one device block (64 ms)
constexpr int32_t dsp_queue_size = 256;          // entries of the block pointer queue
constexpr int32_t dsp_iq_header_bytes = 16;
constexpr int32_t dsp_iq_rate = 2400000;         // the only sample rate of a recording
constexpr int64_t dsp_bytes_per_ms = 4800;       // real-time rate of 8-bit I/Q at 2,400,000 samples/s

// ---- recording header ----
struct dsp_iq_header {
  uint8_t magic[4];
  int32_t sample_rate;
  int32_t device_hz;
  uint32_t start_time;  // packed local time
};
// Results of dsp_iq_header_check.
constexpr int32_t dsp_header_ok = 0;
constexpr int32_t dsp_header_bad_magic = 1;
constexpr int32_t dsp_header_bad_rate = 2;

uint32_t dsp_pack_time(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second);
void dsp_unpack_time(uint32_t packed, int32_t* year, int32_t* month, int32_t* day, int32_t* hour,
                     int32_t* minute, int32_t* second);
// Header bytes of a recording made now at device_hz (local time packed).
void dsp_iq_header_make(uint8_t out[dsp_iq_header_bytes], int32_t device_hz, uint32_t start_time);
// Decodes 16 bytes (little-endian); returns one of the results above.
int32_t dsp_iq_header_check(const uint8_t bytes[dsp_iq_header_bytes], dsp_iq_header* out);

// ---- playback ----
// What the playback loop reads from, how it keeps time and where chunks go.
// The receiver uses standard input, the millisecond clock and its chunk
// procedure.
struct dsp_playback_io {
  void* context;
  int32_t (*read)(void* context, void* buffer, uint32_t count);  // bytes read, 0 at the end
  uint64_t (*now_ms)(void* context);
  void (*sleep_ms)(void* context, uint32_t ms);
  void (*process)(void* context, const uint8_t* chunk);
  bool (*stop)(void* context);                                    // ends the loop early
};
// True while total bytes delivered since the start would run ahead of
// 4,800 bytes per millisecond (elapsed ms counted from start, at least 1).
bool dsp_playback_ahead(uint64_t total, uint64_t elapsed_ms);
// The pacing loop after the header: full chunks are processed, a shorter read
// is dropped. Returns 0 at the end of the input, 1 when stopped.
int32_t dsp_playback_run(const dsp_playback_io* io);
// Reads and checks the header through io (four 4-byte reads); a missing or
// wrong magic or a sample rate other than 2,400,000 is fatal. Prints the
// recording's start, rate and centre.
void dsp_playback_header(const dsp_playback_io* io, dsp_iq_header* out);


// ---- timing statistics of the device blocks ----
struct dsp_timing_state {
  int32_t bins[10];     // deviations from 64 ms in steps of 100 us
  int32_t blocks;       // blocks counted since the last report
  int32_t last_mode;    // timing_mode seen last; -1 before the first block
};
// Results of dsp_timing_feed.
constexpr int32_t dsp_timing_quiet = 0;
constexpr int32_t dsp_timing_load_on = 1;   // automatic mode switched the load thread on
constexpr int32_t dsp_timing_warning = 2;   // deviations too frequent, reported
// Feeds one block interval (us) with the current timing mode; load_on tells
// whether the processor-load thread already runs. Prints its reports; the
// caller switches the load thread on for dsp_timing_load_on.
int32_t dsp_timing_feed(dsp_timing_state* st, int64_t interval_us, int32_t mode, bool load_on);

// ---- transfer test (while paused the device sends a byte counter) ----
struct dsp_transfer_state {
  int32_t skip;            // chunks still skipped after a reset
  bool started;            // the first counted chunk has set the expected byte
  uint8_t expected;
  int32_t chunk_counter;   // chunks since the last break (-1 right after one)
  int64_t total_bytes;
  int64_t since_bytes;     // total at the last break line
  int64_t breaks;
  int64_t lost_bytes;
};
void dsp_transfer_reset(dsp_transfer_state* st);  // skip countdown 1,000, counters cleared
// One chunk of the counter pattern: counts breaks and lost bytes, prints the
// progress lines.
void dsp_transfer_chunk(dsp_transfer_state* st, const uint8_t* chunk, int32_t bytes);
// Prints the lost-bytes summary (keys L and Esc) and resets the counters.
void dsp_transfer_summary(dsp_transfer_state* st);

