// Sample intake of the receiver core: device blocks to the processing
// thread, playback of a recording from standard input, raw I/Q and audio
// recording, the processor-load thread.
//
// The device library's thread only queues block addresses; the processing
// thread copies each block into the sample ring at once (the library reuses
// its buffers) and feeds the chunk procedure chunk by chunk. The queue indexes
// are single words with one writer each.
#include "receiver/rx_intake.h"
#include <cstring>
#include "dsp/intake.h"
#include "receiver/rx_chain.h"
#include "receiver/rx_program.h"
#include "receiver/rx_state.h"
#include "runtime/runtime.h"

rx_intake_state rx_intake;
dsp_transfer_state rx_transfer = {1000, false, 0, 0, 0, 0, 0, 0};

namespace {

bool net_output() {
  return rx.net_shm_key.load(std::memory_order_relaxed) != 0 ||
         rx.net_tcp_port.load(std::memory_order_relaxed) != 0;
}

// ---- recording ----

// Name from the local date and time: YYYYMMDD_HHMMSS plus the extension.
void recording_name(char* out, txt_in extension) {
  int32_t day, month, year, hour, minute, second;
  tim_local_time(&day, &month, &year, &hour, &minute, &second);
  txt_format(out, TX("%04i%02i%02i_%02i%02i%02i%s"), year, month, day, hour, minute, second, extension);
}

uint32_t packed_now() {
  int32_t day, month, year, hour, minute, second;
  tim_local_time(&day, &month, &year, &hour, &minute, &second);
  return dsp_pack_time(year, month, day, hour, minute, second);
}

// Creates a recording file, retrying every second: the chain (and so the
// audio) stalls meanwhile. Gives up (fs_null) only when the recording is
// switched off again or the program ends, so neither waits for ever.
// File names of the open recordings, for messages (processing thread).
char rec_iq_name[64];
char rec_audio_name[64];

fs_handle create_recording(txt_stored extension, char* name) {
  recording_name(name, extension);
  fs_handle h = fs_null;
  while (fs_create(name, 0, &h) != 0) {
    txt_print(TX("Cannot create %s, retrying\n"), name);
    thr_sleep_ms(1000);
    if (!rx.recording.load(std::memory_order_relaxed) || rx.stop_threads.load(std::memory_order_relaxed))
      return fs_null;
  }
  return h;
}

// A full disk or a lost drive ends the recording, never the receiver: what was
// written stays in the closed files.
void recording_failed(const char* name) {
  txt_print(TX("Recording stops: writing %s failed (disk full?)\n"), name);
  rx.recording.store(false, std::memory_order_relaxed);
  rx_close_recordings();
}

void recording_start() {
  txt_print(TX("Recording starts\n"));
  fs_handle iq = create_recording(TX(".IQ"), rec_iq_name);
  if (iq == fs_null) return;
  uint8_t header[dsp_iq_header_bytes];
  dsp_iq_header_make(header, rx.device_hz.load(std::memory_order_relaxed), packed_now());
  if (rx_prog->playback && fs_write_soft(iq, header, dsp_iq_header_bytes) != dsp_iq_header_bytes) {
    txt_print(TX("Recording stops: %s cannot be written\n"), rec_iq_name);
    fs_close(iq);
    rx.recording.store(false, std::memory_order_relaxed);
    return;
  }
  fs_handle audio = create_recording(TX(".FM"), rec_audio_name);
  if (audio == fs_null) {
    fs_close(iq);
    return;
  }
  rx.rec_audio_file.store(audio, std::memory_order_relaxed);
  rx.rec_iq_file.store(iq, std::memory_order_relaxed);
  rx.title_dirty.store(true, std::memory_order_relaxed);
}

// ---- playback through standard input ----

struct stdin_source {
  fs_handle in;
};
int32_t stdin_read(void* ctx, void* buffer, uint32_t count) {
  int32_t n = fs_read(static_cast<stdin_source*>(ctx)->in, buffer, count);
  return n < 0 ? 0 : n;
}
uint64_t clock_now(void*) { return tim_now_ms(); }
void clock_sleep(void*, uint32_t ms) { thr_sleep_ms(ms); }
bool threads_stopping(void*) { return rx.stop_threads.load(std::memory_order_relaxed); }

void process_locked(void*, const uint8_t* chunk) {
  thr_lock(&rx.dsp_lock);
  rx.rate60_chunk = rx.rate60_mode.load(std::memory_order_relaxed);
  rx_process_chunk(chunk);
  thr_unlock(&rx.dsp_lock);
}

void file_input_loop() {
  txt_print(TX("Reading samples from standard input\n"));
  stdin_source src{con_std_in};
  const dsp_playback_io io{&src, stdin_read, clock_now, clock_sleep, process_locked, threads_stopping};
  dsp_iq_header header;
  dsp_playback_header(&io, &header);
  rx.device_hz.store(header.device_hz);
  const int32_t tuned = header.device_hz - rx.offset_hz.load();
  rx.tuned_hz.store(tuned);
  if (auto centre = rx_listeners.station_centre.load(std::memory_order_acquire)) centre(header.device_hz);
  if (net_output()) {
    txt_print(TX("Waiting 5 s for a client\n"));
    thr_sleep_ms(5000);
  }
  if (dsp_playback_run(&io) == 0) {
    txt_print(TX("End of the recording\n"));
    while (!rx.stop_threads.load(std::memory_order_relaxed)) thr_sleep_ms(1);
  }
}

void device_loop() {
  // Blocks queued before this thread ran may point at buffers the library has
  // reused or released since; the first retune would drop them anyway.
  rx_intake.queue_read.store(rx_intake.queue_write.load(std::memory_order_acquire), std::memory_order_release);
  rx_intake.consumer_running.store(1, std::memory_order_release);
  while (!rx.stop_threads.load(std::memory_order_relaxed)) {
    auto connected = rx_listeners.client_connected.load(std::memory_order_acquire);
    if (!(connected && connected())) rx.rate60_mode.store(false, std::memory_order_relaxed);
    const uint8_t* chunk = rx_ring_next();
    if (!chunk) {
      thr_sleep_ms(10);
      continue;
    }
    process_locked(nullptr, chunk);
    rx_ring_advance();
  }
  rx_intake.consumer_running.store(0, std::memory_order_release);
}

}  // namespace

// ---- device blocks ----

void rx_ring_allocate() {
  if (rx_intake.ring_base) return;
  const size_t size = size_t{4} * rx_block_count * rx_block_bytes;
  rx_intake.ring_base = static_cast<uint8_t*>(mem_alloc(size));
  rx_intake.ring_end = rx_intake.ring_base + size;
  rx_intake.ring_write = rx_intake.ring_read = rx_intake.ring_base;
}

void rx_block_handler(uint8_t* buffer, uint32_t length, void*) {
  rx.watchdog.store(rx_watchdog_turns, std::memory_order_relaxed);
  if (rx_intake.handler_busy.exchange(1, std::memory_order_acquire) != 0)
    txt_print(TX("Warning: a device block arrived before the previous one was handled\n"));
  const uint64_t now = tim_now_us();
  const int64_t interval = static_cast<int64_t>(now - rx_intake.last_block_us.load(std::memory_order_relaxed));
  rx_intake.last_block_us.store(now, std::memory_order_relaxed);
  if (dsp_timing_feed(&rx_intake.timing, interval, rx.timing_mode.load(std::memory_order_relaxed),
                      rx.cpu_load_on.load(std::memory_order_relaxed)) == dsp_timing_load_on)
    rx.cpu_load_on.store(true, std::memory_order_relaxed);
  if (length != rx_block_bytes) {
    txt_print(TX("Device block of %i bytes dropped\n"), length);
    rx_intake.handler_busy.store(0, std::memory_order_release);
    return;
  }
  // The block is the library's buffer: it is refilled a few blocks later and
  // released when the reading ends, so while the processing thread runs this
  // handler returns only once the block is in the ring. At the device's pace
  // that takes milliseconds; a device delivering faster than the chain
  // consumes is held back here instead of overwriting blocks still queued.
  // (Blocks queued before the processing thread starts are skipped by it.)
  if (rx.device_hz.load(std::memory_order_relaxed) != 0 || rx.paused.load(std::memory_order_relaxed)) {
    const uint32_t w = rx_intake.queue_write.load(std::memory_order_relaxed);
    rx_intake.queue[w] = buffer;
    const uint32_t next = (w + 1) % rx_queue_size;
    rx_intake.queue_write.store(next, std::memory_order_release);
    for (int32_t waited = 0; waited < 2000 && rx_intake.queue_read.load(std::memory_order_acquire) != next &&
                             rx_intake.consumer_running.load(std::memory_order_acquire);
         waited++)
      thr_sleep_ms(1);
  }
  rx_intake.handler_busy.store(0, std::memory_order_release);
}

const uint8_t* rx_ring_next() {
  if (!rx_intake.ring_base) return nullptr;
  const uint32_t r = rx_intake.queue_read.load(std::memory_order_relaxed);
  if (r != rx_intake.queue_write.load(std::memory_order_acquire)) {
    uint8_t* w = rx_intake.ring_write;
    std::memcpy(w, rx_intake.queue[r], rx_block_bytes);
    rx_intake.queue_read.store((r + 1) % rx_queue_size, std::memory_order_release);
    w += rx_block_bytes;
    rx_intake.ring_write = w >= rx_intake.ring_end ? rx_intake.ring_base : w;
  }
  if (rx.ring_flush.exchange(false, std::memory_order_relaxed)) rx_intake.ring_read = rx_intake.ring_write;
  return rx_intake.ring_read == rx_intake.ring_write ? nullptr : rx_intake.ring_read;
}

void rx_ring_advance() {
  uint8_t* read = rx_intake.ring_read + dsp_chunk_bytes;
  rx_intake.ring_read = read >= rx_intake.ring_end ? rx_intake.ring_base : read;
}

// ---- threads ----

uint32_t rx_processing_thread(void*) {
  thr_set_priority(thr_below_normal);
  if (rx.file_input)
    file_input_loop();
  else
    device_loop();
  rx.stop_threads.store(false);
  thr_exit(0);
}

uint32_t rx_load_thread(void*) {
  thr_set_priority(thr_below_normal);
  static std::atomic<uint32_t> sink{0};  // keeps the busy sum alive
  uint32_t sum = 0;
  for (;;) {
    while (rx.cpu_load_on.load(std::memory_order_relaxed) &&
           (rx.freq_hz.load(std::memory_order_relaxed) != 0 || rx.paused.load(std::memory_order_relaxed))) {
      for (int32_t k = 0; k < 4096; k++) sum += static_cast<uint32_t>(rnd_range_mixed(-32768, 32768));
      sink.store(sum, std::memory_order_relaxed);
    }
    thr_sleep_ms(1);
  }
}

// ---- recording tap ----

void rx_recording_update() {
  const bool recording = rx.recording.load(std::memory_order_relaxed);
  if (recording && rx.rec_iq_file.load(std::memory_order_relaxed) == fs_null) recording_start();
  if (!recording && rx.rec_iq_file.load(std::memory_order_relaxed) != fs_null) {
    txt_print(TX("Recording stops\n"));
    rx_close_recordings();
  }
}

void rx_recording_iq(const void* chunk, int32_t bytes) {
  const fs_handle f = rx.rec_iq_file.load(std::memory_order_relaxed);
  if (f == fs_null || rx.paused.load(std::memory_order_relaxed)) return;
  if (fs_write_soft(f, chunk, static_cast<uint32_t>(bytes)) != bytes) recording_failed(rec_iq_name);
}

void rx_recording_audio(const int16_t* samples, int32_t n) {
  const fs_handle f = rx.rec_audio_file.load(std::memory_order_acquire);
  if (f == fs_null || rx.paused.load(std::memory_order_relaxed)) return;
  const int32_t bytes = n * static_cast<int32_t>(sizeof(int16_t));
  if (fs_write_soft(f, samples, static_cast<uint32_t>(bytes)) != bytes) recording_failed(rec_audio_name);
}

void rx_close_recordings() {
  const fs_handle iq = rx.rec_iq_file.exchange(fs_null);
  const fs_handle audio = rx.rec_audio_file.exchange(fs_null);
  if (iq != fs_null) fs_close(iq);
  if (audio != fs_null) fs_close(audio);
  rx.title_dirty.store(true, std::memory_order_relaxed);
}

void rx_test_summary() { dsp_transfer_summary(&rx_transfer); }

void rx_recording_name(char* out, txt_in extension) { recording_name(out, extension); }
uint32_t rx_packed_now() { return packed_now(); }
