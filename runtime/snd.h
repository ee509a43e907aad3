// Sound output over the system's audio device (sound.cpp).
//
// A player owns one block of buffer_count equal PCM buffers followed by their
// headers. The producer takes a free buffer (snd_get_buffer), fills it and
// queues it (snd_submit); the device's callback plays queued buffers in the
// order they were submitted and hands each back when it is fully consumed.
// One producer thread per player: get_buffer and submit are not meant to be
// called from two threads at once.
//
// Result codes of snd_open (the system's wave-output codes):
//   0  opened
//   1  general failure (the audio service could not be started or the device refused)
//   2  bad device number
//   4  all 16 player slots are taken
//  32  format the device cannot play (bits other than 8, 16 or 32, channels outside 1..8,
//      a rate outside 1..384,000, or no buffers)
#pragma once
#include <atomic>
#include "runtime/rt_types.h"

struct snd_buffer {
  uint8_t* data;                       // the buffer's place in the player's block
  uint32_t length;                     // bytes to play
  std::atomic<uint32_t> in_use;        // 1 from snd_submit until played, 0 when free
  uint32_t played;                     // bytes already taken by the callback (callback only)
  std::atomic<uint32_t> queue_entry;   // slot i of the player's submission ring: a buffer index
};
struct snd_player {
  int32_t device;
  void* handle;                        // null when closed
  int32_t buffer_count;
  std::atomic<int32_t> pending;        // queued and not yet played
  uint32_t buffer_size;
  snd_buffer* headers;
  uint8_t* data;
  // Submission ring (positions wrap modulo 2^32; entry = position % buffer_count).
  std::atomic<uint32_t> queue_head;    // next position the callback plays (callback writes)
  std::atomic<uint32_t> queue_tail;    // next position snd_submit fills (producer writes)
  uint8_t silence;                     // byte value of silence in the device's format
  std::atomic<int64_t> underruns;      // times the queue ran dry while playing (callback writes)
};

constexpr int32_t snd_err_general = 1;
constexpr int32_t snd_err_bad_device = 2;
constexpr int32_t snd_err_no_slot = 4;
constexpr int32_t snd_err_bad_format = 32;
constexpr int32_t snd_max_players = 16;

int32_t snd_device_count();
char* snd_device_name(int32_t device);  // scratch text; empty on failure
int32_t snd_open(snd_player* p, int32_t device, int32_t channels, int32_t rate, int32_t bits,
                 int32_t buffer_count, int32_t buffer_size);
snd_buffer* snd_get_buffer(snd_player* p);
void snd_submit(snd_player* p, snd_buffer* b, uint32_t length);
int32_t snd_close(snd_player* p, int32_t cut);

// For tests and diagnostics. snd_pause stops (1) or resumes (0) the device's
// own consumption; snd_consume runs the device callback's code over len bytes
// of out, so a test can step playback by hand while the device is paused.
void snd_pause(snd_player* p, int32_t paused);
void snd_consume(snd_player* p, uint8_t* out, int32_t len);
