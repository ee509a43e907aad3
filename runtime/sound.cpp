// Sound output: a thin player over the SDL audio device.
//
// The player keeps the shape of a wave-output ring: one block holding
// buffer_count PCM buffers and, behind them, their headers. The producer polls
// for a free buffer, fills it and queues it. SDL pulls bytes through its
// callback on its own thread; the callback plays the queued buffers in the
// order they were submitted and, once a buffer is fully taken, hands it back
// (in-use mark cleared, pending counted down) — the completion callback.
//
// The queue between producer and callback is a single-producer ring of buffer
// indexes stored in the headers: the producer publishes a position with a
// release store of queue_tail, the callback retires it with a release store of
// queue_head. Neither side allocates or takes a lock, so the callback can never
// wait on the producer.
#include <SDL2/SDL.h>
#include <cstring>
#include "runtime/snd.h"
#include "runtime/mem.h"
#include "runtime/text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"
#include "runtime/stored_text.h"

namespace {

// Player table: lets the device callback find its player from its slot, and
// bounds the number of open players.
struct snd_slot {
  std::atomic<snd_player*> player;
  std::atomic<uint32_t> device;  // SDL device id, 0 when free
};
snd_slot snd_table[snd_max_players];

// Guards the table and the audio-service use count.
ticket_lock snd_lock;
int32_t snd_service_users;   // opens and queries currently holding the audio service (under snd_lock)
bool snd_on_dummy;           // the service was started on the silent fallback driver (under snd_lock)

// Bytes of one device callback: about 20 ms, a power of two in sample frames.
constexpr int32_t snd_callback_ms = 20;
// Headers start on this boundary behind the sample buffers (they hold atomics).
constexpr uint32_t snd_header_align = 16;
// Silent driver used when the machine offers no sound output at all.
constexpr txt_stored snd_fallback_driver = TX("dummy");
constexpr txt_stored snd_disk_driver = TX("disk");
constexpr txt_stored snd_disk_file_variable = TX("SDL_DISKAUDIOFILE");
constexpr txt_stored snd_disk_default_file = TX("sdlaudio.raw");

// Starts (or counts one more user of) the audio service. When no driver was
// asked for and the one SDL picked offers no output device — a machine
// without a sound card — the service is restarted on the silent driver, so
// the programs still run and the audio path keeps its pace.
bool snd_service_acquire() {
  const bool driver_asked = SDL_GetHint(SDL_HINT_AUDIODRIVER) != nullptr;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
    if (snd_service_users > 0 || driver_asked || SDL_GetNumAudioDevices(0) != 0) {
      snd_service_users++;
      return true;
    }
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  } else if (driver_asked || snd_service_users > 0) {
    return false;
  }
  SDL_SetHint(SDL_HINT_AUDIODRIVER, txt_decipher(snd_fallback_driver));
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  snd_on_dummy = true;
  snd_service_users++;
  return true;
}

void snd_service_release() {
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  snd_service_users--;
}

// Output devices the service lists; a driver that cannot list its devices
// (-1) still plays on its default output, counted as one device.
int32_t snd_listed_devices() {
  const int32_t n = SDL_GetNumAudioDevices(0);
  return n < 0 ? 1 : n;
}

SDL_AudioFormat snd_sdl_format(int32_t bits) {
  switch (bits) {
    case 8: return AUDIO_U8;
    case 16: return AUDIO_S16LSB;
    case 32: return AUDIO_S32LSB;
    default: return 0;
  }
}

uint16_t snd_callback_frames(int32_t rate) {
  uint32_t want = static_cast<uint32_t>(rate) / (1000 / snd_callback_ms);
  uint32_t frames = 64;
  while (frames < want && frames < 8192) frames <<= 1;
  return static_cast<uint16_t>(frames);
}

// Next position of the submission ring: positions run over 0..2 x count - 1
// so that a full ring (count queued) differs from an empty one.
uint32_t snd_ring_next(const snd_player* p, uint32_t pos) {
  pos++;
  return pos == 2u * static_cast<uint32_t>(p->buffer_count) ? 0 : pos;
}

void SDLCALL snd_done_callback(void* userdata, Uint8* stream, int len) {
  snd_slot* slot = static_cast<snd_slot*>(userdata);
  snd_player* p = slot->player.load(std::memory_order_acquire);
  if (p == nullptr) {
    std::memset(stream, 0, static_cast<size_t>(len));
    return;
  }
  snd_consume(p, stream, len);
}

// Tells where the audio goes when it does not reach a loudspeaker.
void snd_note_destination() {
  const char* driver = SDL_GetCurrentAudioDriver();
  if (driver == nullptr) return;
  if (std::strcmp(driver, txt_decipher(snd_fallback_driver)) == 0) {
    if (snd_on_dummy)
      txt_print(TX("No sound output device on this machine: the audio is discarded at playback pace.\n"));
    else
      txt_print(TX("Sound goes to the silent audio driver: the audio is discarded at playback pace.\n"));
  } else if (std::strcmp(driver, txt_decipher(snd_disk_driver)) == 0) {
    const char* file = SDL_getenv(txt_decipher(snd_disk_file_variable));
    if (file == nullptr || file[0] == 0) file = txt_decipher(snd_disk_default_file);
    txt_print(TX("Sound goes to the file %s (raw samples, disk audio driver).\n"), file);
  }
}

}  // namespace

int32_t snd_device_count() {
  thr_lock(&snd_lock);
  int32_t n = 0;
  if (snd_service_acquire()) {
    n = snd_listed_devices();
    snd_service_release();
  }
  thr_unlock(&snd_lock);
  return n;
}

char* snd_device_name(int32_t device) {
  constexpr int32_t name_chars = 31;  // the name field holds 31 characters and the end mark
  char* out = static_cast<char*>(mem_scratch(name_chars + 1));
  out[0] = 0;
  thr_lock(&snd_lock);
  if (snd_service_acquire()) {
    const int32_t n = SDL_GetNumAudioDevices(0);
    const char* name = (device >= 0 && device < n) ? SDL_GetAudioDeviceName(device, 0) : nullptr;
    if (name != nullptr) {
      int32_t i = 0;
      for (; i < name_chars && name[i] != 0; i++) out[i] = name[i];
      out[i] = 0;
    }
    snd_service_release();
  }
  thr_unlock(&snd_lock);
  return out;
}

int32_t snd_open(snd_player* p, int32_t device, int32_t channels, int32_t rate, int32_t bits,
                 int32_t buffer_count, int32_t buffer_size) {
  const SDL_AudioFormat format = snd_sdl_format(bits);
  if (format == 0 || channels < 1 || channels > 8 || rate < 1 || rate > 384000 || buffer_count < 1 ||
      buffer_size < 1)
    return snd_err_bad_format;
  if (p->handle != nullptr) return snd_err_no_slot;

  thr_lock(&snd_lock);
  if (!snd_service_acquire()) {
    txt_print(TX("Sound output cannot start: %s\n"), SDL_GetError());
    thr_unlock(&snd_lock);
    return snd_err_general;
  }
  // A driver that cannot list its devices (-1) still plays on its default output.
  const int32_t listed = SDL_GetNumAudioDevices(0);
  if (device < 0 || device >= (listed < 0 ? 1 : listed)) {
    snd_service_release();
    thr_unlock(&snd_lock);
    return snd_err_bad_device;
  }
  snd_slot* slot = nullptr;
  for (int32_t i = snd_max_players - 1; i >= 0 && slot == nullptr; i--)
    if (snd_table[i].device.load(std::memory_order_relaxed) == 0) slot = &snd_table[i];
  if (slot == nullptr) {
    snd_service_release();
    thr_unlock(&snd_lock);
    return snd_err_no_slot;
  }

  const uint64_t buffers_bytes =
      (static_cast<uint64_t>(buffer_count) * static_cast<uint32_t>(buffer_size) + snd_header_align - 1) &
      ~static_cast<uint64_t>(snd_header_align - 1);
  p->device = device;
  p->buffer_count = buffer_count;
  p->buffer_size = static_cast<uint32_t>(buffer_size);
  p->pending.store(0, std::memory_order_relaxed);
  p->underruns.store(0, std::memory_order_relaxed);
  p->queue_head.store(0, std::memory_order_relaxed);
  p->queue_tail.store(0, std::memory_order_relaxed);
  // Zero-filled, so every header starts free.
  p->data = static_cast<uint8_t*>(
      mem_alloc(static_cast<size_t>(buffers_bytes + static_cast<uint64_t>(buffer_count) * sizeof(snd_buffer))));
  p->headers = reinterpret_cast<snd_buffer*>(p->data + buffers_bytes);

  SDL_AudioSpec want;
  SDL_AudioSpec have;
  std::memset(&want, 0, sizeof want);
  std::memset(&have, 0, sizeof have);
  want.freq = rate;
  want.format = format;
  want.channels = static_cast<Uint8>(channels);
  want.samples = snd_callback_frames(rate);
  want.callback = snd_done_callback;
  want.userdata = slot;
  const char* name = listed > 0 ? SDL_GetAudioDeviceName(device, 0) : nullptr;
  const SDL_AudioDeviceID id = SDL_OpenAudioDevice(name, 0, &want, &have, 0);
  if (id == 0) {
    txt_print(TX("Sound device %i cannot be opened: %s\n"), device + 1, SDL_GetError());
    mem_free(p->data);
    p->data = nullptr;
    p->headers = nullptr;
    p->buffer_count = 0;
    p->buffer_size = 0;
    snd_service_release();
    thr_unlock(&snd_lock);
    return snd_err_general;
  }
  p->silence = have.silence;
  p->handle = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  slot->player.store(p, std::memory_order_release);
  slot->device.store(id, std::memory_order_relaxed);
  snd_note_destination();
  thr_unlock(&snd_lock);
  // The device opens paused; the slot must name the player before the first callback.
  SDL_PauseAudioDevice(id, 0);
  return 0;
}

snd_buffer* snd_get_buffer(snd_player* p) {
  if (p->handle == nullptr) return nullptr;
  for (int32_t i = p->buffer_count - 1; i >= 0; i--) {
    snd_buffer* b = &p->headers[i];
    if (b->in_use.load(std::memory_order_acquire) == 0) {
      b->data = p->data + static_cast<size_t>(i) * p->buffer_size;
      b->length = p->buffer_size;
      return b;
    }
  }
  return nullptr;
}

void snd_submit(snd_player* p, snd_buffer* b, uint32_t length) {
  if (p->handle == nullptr) return;
  const ptrdiff_t index = b - p->headers;
  if (index < 0 || index >= p->buffer_count) return;
  // A buffer queued twice would overfill the ring the callback reads.
  if (b->in_use.load(std::memory_order_relaxed) != 0) return;
  b->data = p->data + static_cast<size_t>(index) * p->buffer_size;
  b->length = length < p->buffer_size ? length : p->buffer_size;
  b->played = 0;
  b->in_use.store(1, std::memory_order_relaxed);
  p->pending.fetch_add(1, std::memory_order_relaxed);
  const uint32_t tail = p->queue_tail.load(std::memory_order_relaxed);
  p->headers[tail % static_cast<uint32_t>(p->buffer_count)].queue_entry.store(static_cast<uint32_t>(index),
                                                                              std::memory_order_relaxed);
  p->queue_tail.store(snd_ring_next(p, tail), std::memory_order_release);
}

void snd_consume(snd_player* p, uint8_t* out, int32_t len) {
  const uint32_t count = static_cast<uint32_t>(p->buffer_count);
  const int32_t asked = len;
  while (len > 0) {
    const uint32_t head = p->queue_head.load(std::memory_order_relaxed);
    if (head == p->queue_tail.load(std::memory_order_acquire)) break;
    snd_buffer* b = &p->headers[p->headers[head % count].queue_entry.load(std::memory_order_relaxed)];
    uint32_t n = b->length - b->played;
    if (n > static_cast<uint32_t>(len)) n = static_cast<uint32_t>(len);
    std::memcpy(out, b->data + b->played, n);
    out += n;
    len -= static_cast<int32_t>(n);
    b->played += n;
    if (b->played == b->length) {
      // Retire the ring position before the buffer can be taken and queued again.
      p->queue_head.store(snd_ring_next(p, head), std::memory_order_release);
      b->in_use.store(0, std::memory_order_release);
      p->pending.fetch_sub(1, std::memory_order_acq_rel);
    }
  }
  if (len > 0) {
    // The queue ran dry in the middle of the audio: a gap the listener hears.
    if (len < asked) p->underruns.fetch_add(1, std::memory_order_relaxed);
    std::memset(out, p->silence, static_cast<size_t>(len));
  }
}

void snd_pause(snd_player* p, int32_t paused) {
  if (p->handle == nullptr) return;
  SDL_PauseAudioDevice(static_cast<SDL_AudioDeviceID>(reinterpret_cast<uintptr_t>(p->handle)), paused);
}

int32_t snd_close(snd_player* p, int32_t cut) {
  if (p->handle == nullptr) return 1;
  if (cut == 0) {
    // Let the queue drain, but stop waiting once playback makes no progress.
    int32_t before = p->pending.load(std::memory_order_acquire);
    while (before != 0) {
      thr_sleep_ms(500);
      const int32_t now = p->pending.load(std::memory_order_acquire);
      if (now == before) break;
      before = now;
    }
  }
  const SDL_AudioDeviceID id = static_cast<SDL_AudioDeviceID>(reinterpret_cast<uintptr_t>(p->handle));
  thr_lock(&snd_lock);
  // Closing joins SDL's audio thread: no callback runs for this player afterwards.
  SDL_CloseAudioDevice(id);
  for (snd_slot& slot : snd_table) {
    if (slot.device.load(std::memory_order_relaxed) == id) {
      slot.player.store(nullptr, std::memory_order_release);
      slot.device.store(0, std::memory_order_relaxed);
    }
  }
  snd_service_release();
  thr_unlock(&snd_lock);
  p->handle = nullptr;
  p->pending.store(0, std::memory_order_relaxed);
  p->underruns.store(0, std::memory_order_relaxed);
  p->queue_head.store(0, std::memory_order_relaxed);
  p->queue_tail.store(0, std::memory_order_relaxed);
  const int32_t result = mem_free(p->data);
  p->data = nullptr;
  p->headers = nullptr;
  return result;
}
