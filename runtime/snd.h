// Sound output over the system's audio device (sound.cpp).
#pragma once
#include <atomic>
#include "runtime/rt_types.h"

struct snd_buffer {
  uint8_t* data;                 // the buffer's place in the player's block
  uint32_t length;               // bytes to play
  std::atomic<uint32_t> in_use;  // 1 from snd_submit until played, 0 when free
};
struct snd_player {
  int32_t device;
  void* handle;                   // null when closed
  int32_t buffer_count;
  std::atomic<int32_t> pending;   // queued and not yet played
  uint32_t buffer_size;
  snd_buffer* headers;
  uint8_t* data;
};
int32_t snd_device_count();
char* snd_device_name(int32_t device);  // scratch text; empty on failure
int32_t snd_open(snd_player* p, int32_t device, int32_t channels, int32_t rate, int32_t bits,
                 int32_t buffer_count, int32_t buffer_size);
snd_buffer* snd_get_buffer(snd_player* p);
void snd_submit(snd_player* p, snd_buffer* b, uint32_t length);
int32_t snd_close(snd_player* p, int32_t cut);
