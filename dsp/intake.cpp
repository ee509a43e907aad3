// Sample intake, recording and playback.
//
// The device library's thread only queues block addresses; the processing
// thread copies each block into the device record's sample ring at once (the
// library reuses its 8 buffers) and feeds the chain chunk by chunk. The queue
// indexes are single words with one writer each; the queue is not guarded
// against overrun (256 blocks behind, old entries are overwritten).
#include "dsp/intake.h"
#include <cstring>
#include "devices/dev_record.h"
#include "dsp/audio.h"
#include "dsp/demod.h"
#include "dsp/filters.h"
#include "dsp/front.h"
#include "receiver/rx_state.h"
#include "runtime/runtime.h"

dsp_intake_state dsp_intake;
dsp_intake_hooks dsp_intake_links;
dsp_transfer_state dsp_transfer = {1000, false, 0, 0, 0, 0, 0, 0};

namespace {

constexpr char iq_magic[4] = {'F', 'M', 'P', 0};

uint32_t get_le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void put_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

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
fs_handle create_recording(txt_stored extension) {
  char name[64];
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

void recording_start() {
  txt_print(TX("Recording starts\n"));
  fs_handle iq = create_recording(TX(".IQ"));
  if (iq == fs_null) return;
  uint8_t header[dsp_iq_header_bytes];
  dsp_iq_header_make(header, rx.device_hz.load(std::memory_order_relaxed), packed_now());
  fs_write(iq, header, dsp_iq_header_bytes);
  fs_handle audio = create_recording(TX(".FM"));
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
  dsp_process_chunk(chunk);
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
  dev_record* rec = dev_current.load();
  if (rec) rec->frequency.store(tuned);
  if (dsp_intake_links.list_device_hz) dsp_intake_links.list_device_hz(header.device_hz);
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
  dsp_intake.queue_read.store(dsp_intake.queue_write.load(std::memory_order_acquire), std::memory_order_release);
  dsp_intake.consumer_running.store(1, std::memory_order_release);
  while (!rx.stop_threads.load(std::memory_order_relaxed)) {
    if (!(dsp_intake_links.client_connected && dsp_intake_links.client_connected()))
      rx.rate60_mode.store(false, std::memory_order_relaxed);
    dev_record* rec = dev_current.load();
    const uint8_t* chunk = rec ? dsp_ring_next(rec) : nullptr;
    if (!chunk) {
      thr_sleep_ms(10);
      continue;
    }
    process_locked(nullptr, chunk);
    dsp_ring_advance(rec);
  }
  dsp_intake.consumer_running.store(0, std::memory_order_release);
}

// ---- transfer test lines ----

// Breaks per hour x 100 at 4,800,000 bytes per second, rounded.
constexpr int64_t transfer_rate_scale = 1728000000000;

int64_t rounded_div(int64_t a, int64_t b) { return b <= 0 ? 0 : (a + b / 2) / b; }

void print_rate(int64_t rate) {
  if (rate >= 6000)
    txt_print(TX(" %,.2~i/min"), rate / 60);
  else
    txt_print(TX(" %,.2~i/h"), rate);
}

void print_clock_prefix() {
  int32_t day, month, year, hour, minute, second;
  tim_local_time(&day, &month, &year, &hour, &minute, &second);
  txt_print(TX("%02i:%02i:%02i "), hour, minute, second);
}

}  // namespace

// ---- header ----

uint32_t dsp_pack_time(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second) {
  if (year < 2017) return 0;
  const uint32_t seconds = static_cast<uint32_t>(hour * 3600 + minute * 60 + second) & 0x1FFFF;
  return (static_cast<uint32_t>(year - 2017) & 63) << 26 | (static_cast<uint32_t>(month) & 15) << 22 |
         (static_cast<uint32_t>(day) & 31) << 17 | seconds;
}

void dsp_unpack_time(uint32_t packed, int32_t* year, int32_t* month, int32_t* day, int32_t* hour,
                     int32_t* minute, int32_t* second) {
  const int32_t seconds = static_cast<int32_t>(packed & 0x1FFFF);
  *year = static_cast<int32_t>(packed >> 26) + 2017;
  *month = static_cast<int32_t>(packed >> 22 & 15);
  *day = static_cast<int32_t>(packed >> 17 & 31);
  *hour = seconds / 3600;
  *minute = seconds / 60 % 60;
  *second = seconds % 60;
}

void dsp_iq_header_make(uint8_t out[dsp_iq_header_bytes], int32_t device_hz, uint32_t start_time) {
  std::memcpy(out, iq_magic, 4);
  put_le32(out + 4, static_cast<uint32_t>(dsp_iq_rate));
  put_le32(out + 8, static_cast<uint32_t>(device_hz));
  put_le32(out + 12, start_time);
}

int32_t dsp_iq_header_check(const uint8_t bytes[dsp_iq_header_bytes], dsp_iq_header* out) {
  std::memcpy(out->magic, bytes, 4);
  out->sample_rate = static_cast<int32_t>(get_le32(bytes + 4));
  out->device_hz = static_cast<int32_t>(get_le32(bytes + 8));
  out->start_time = get_le32(bytes + 12);
  if (std::memcmp(out->magic, iq_magic, 4) != 0) return dsp_header_bad_magic;
  if (out->sample_rate != dsp_iq_rate) return dsp_header_bad_rate;
  return dsp_header_ok;
}

// ---- playback ----

bool dsp_playback_ahead(uint64_t total, uint64_t elapsed_ms) {
  // total / elapsed > 4,800 taken exactly: a truncating division would let
  // playback run up to a millisecond's worth of bytes per millisecond ahead.
  return total > dsp_bytes_per_ms * elapsed_ms;
}

void dsp_playback_header(const dsp_playback_io* io, dsp_iq_header* out) {
  // Four 4-byte reads; what a short file leaves unread stays 0 and fails the
  // magic check.
  uint8_t bytes[dsp_iq_header_bytes] = {};
  for (int32_t part = 0; part < 4; part++) io->read(io->context, bytes + 4 * part, 4);
  const int32_t check = dsp_iq_header_check(bytes, out);
  if (check == dsp_header_bad_magic) err_fatal(TX("Standard input is not a sample recording (wrong header)"));
  int32_t year, month, day, hour, minute, second;
  dsp_unpack_time(out->start_time, &year, &month, &day, &hour, &minute, &second);
  txt_print(TX("Recording of %04i-%02i-%02i %02i:%02i:%02i, %i samples/s, centre %,i Hz\n"), year, month, day,
            hour, minute, second, out->sample_rate, out->device_hz);
  if (check == dsp_header_bad_rate)
    err_fatal(TX("The recording's sample rate %i is not %i samples/s"), out->sample_rate, dsp_iq_rate);
}

int32_t dsp_playback_run(const dsp_playback_io* io) {
  uint8_t chunk[dsp_chunk_bytes];
  const uint64_t start = io->now_ms(io->context) - 1;
  uint64_t total = 0;
  for (;;) {
    if (io->stop(io->context)) return 1;
    const int32_t got = io->read(io->context, chunk, dsp_chunk_bytes);
    if (got <= 0) return 0;
    total += static_cast<uint64_t>(got);
    while (dsp_playback_ahead(total, io->now_ms(io->context) - start)) {
      if (io->stop(io->context)) return 1;
      io->sleep_ms(io->context, 1);
    }
    if (got == dsp_chunk_bytes)
      io->process(io->context, chunk);
    else
      io->sleep_ms(io->context, 1);  // a trailing partial chunk is dropped
  }
}

// ---- device blocks ----

void dsp_block_handler(uint8_t* buffer, uint32_t length, void*) {
  rx.watchdog.store(100, std::memory_order_relaxed);
  if (dsp_intake.handler_busy.exchange(1, std::memory_order_acquire) != 0)
    txt_print(TX("Warning: a device block arrived before the previous one was handled\n"));
  const uint64_t now = tim_now_us();
  const int64_t interval = static_cast<int64_t>(now - dsp_intake.last_block_us);
  dsp_intake.last_block_us = now;
  dsp_timing_feed(&dsp_intake.timing, interval, rx.timing_mode.load(std::memory_order_relaxed));
  if (length != dsp_block_bytes) {
    txt_print(TX("Device block of %i bytes dropped\n"), length);
    dsp_intake.handler_busy.store(0, std::memory_order_release);
    return;
  }
  dev_record* rec = dev_current.load();
  // The block is the library's buffer: it is refilled a few blocks later and
  // released when the reading ends, so while the processing thread runs this
  // handler returns only once the block is in the ring. At the device's pace
  // that takes milliseconds; a device delivering faster than the chain
  // consumes is held back here instead of overwriting blocks still queued.
  // (Blocks queued before the processing thread starts are skipped by it.)
  if (rec && (rec->frequency.load(std::memory_order_relaxed) != 0 || rx.paused.load(std::memory_order_relaxed))) {
    const uint32_t w = dsp_intake.queue_write.load(std::memory_order_relaxed);
    dsp_intake.queue[w] = buffer;
    const uint32_t next = (w + 1) % dsp_queue_size;
    dsp_intake.queue_write.store(next, std::memory_order_release);
    for (int32_t waited = 0; waited < 2000 && dsp_intake.queue_read.load(std::memory_order_acquire) != next &&
                             dsp_intake.consumer_running.load(std::memory_order_acquire);
         waited++)
      thr_sleep_ms(1);
  }
  if (rec && rec->stop_requested.load(std::memory_order_relaxed)) dev_cancel(dev_index_of(rec));
  dsp_intake.handler_busy.store(0, std::memory_order_release);
}

const uint8_t* dsp_ring_next(dev_record* rec) {
  if (!rec->ring_base) return nullptr;
  const uint32_t r = dsp_intake.queue_read.load(std::memory_order_relaxed);
  if (r != dsp_intake.queue_write.load(std::memory_order_acquire)) {
    uint8_t* w = rec->ring_write.load(std::memory_order_relaxed);
    std::memcpy(w, dsp_intake.queue[r], dsp_block_bytes);
    dsp_intake.queue_read.store((r + 1) % dsp_queue_size, std::memory_order_release);
    w += dsp_block_bytes;
    rec->ring_write.store(w >= rec->ring_end ? rec->ring_base : w, std::memory_order_relaxed);
  }
  if (rx.ring_flush.exchange(false, std::memory_order_relaxed))
    rec->ring_read.store(rec->ring_write.load(std::memory_order_relaxed), std::memory_order_relaxed);
  uint8_t* read = rec->ring_read.load(std::memory_order_relaxed);
  return read == rec->ring_write.load(std::memory_order_relaxed) ? nullptr : read;
}

void dsp_ring_advance(dev_record* rec) {
  uint8_t* read = rec->ring_read.load(std::memory_order_relaxed) + dsp_chunk_bytes;
  rec->ring_read.store(read >= rec->ring_end ? rec->ring_base : read, std::memory_order_relaxed);
}

// ---- threads ----

uint32_t dsp_processing_thread(void*) {
  thr_set_priority(thr_below_normal);
  if (rx.file_input)
    file_input_loop();
  else
    device_loop();
  rx.stop_threads.store(false);
  thr_exit(0);
}

uint32_t dsp_load_thread(void*) {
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

// ---- the chunk ----

void dsp_process_chunk(const uint8_t* chunk) {
  const bool paused = rx.paused.load(std::memory_order_relaxed);
  if (paused) dsp_transfer_chunk(&dsp_transfer, chunk, dsp_chunk_bytes);

  const bool recording = rx.recording.load(std::memory_order_relaxed);
  if (recording && rx.rec_iq_file.load(std::memory_order_relaxed) == fs_null) recording_start();
  if (!recording && rx.rec_iq_file.load(std::memory_order_relaxed) != fs_null) {
    txt_print(TX("Recording stops\n"));
    dsp_close_recordings();
  }

  // Nothing tuned: the chain idles.
  dev_record* rec = dev_current.load();
  if (!rec || rec->frequency.load(std::memory_order_relaxed) == 0) return;

  const fs_handle iq_file = rx.rec_iq_file.load(std::memory_order_relaxed);
  if (iq_file != fs_null && !paused) fs_write(iq_file, chunk, dsp_chunk_bytes);

  // front end -> channel filter (B -> A) -> squelch, demodulation -> audio
  if (dsp_front_end(chunk) == 0) return;
  dsp_channel_filter(dsp_front.b, dsp_front.a, dsp_chunk_out);
  const int32_t n = dsp_demodulate(dsp_intake.audio);
  if (n > 0) dsp_audio_out(dsp_intake.audio, n);
}

void dsp_close_recordings() {
  const fs_handle iq = rx.rec_iq_file.exchange(fs_null);
  const fs_handle audio = rx.rec_audio_file.exchange(fs_null);
  if (iq != fs_null) fs_close(iq);
  if (audio != fs_null) fs_close(audio);
  rx.title_dirty.store(true, std::memory_order_relaxed);
}

// ---- timing statistics ----

int32_t dsp_timing_feed(dsp_timing_state* st, int64_t interval_us, int32_t mode) {
  int64_t deviation = 64000 - interval_us;
  if (deviation < 0) deviation = -deviation;
  int64_t bin = deviation / 100;
  st->bins[bin > 9 ? 9 : bin]++;
  if (mode != st->last_mode) {
    st->last_mode = mode;
    std::memset(st->bins, 0, sizeof st->bins);
    st->blocks = 0;
    return dsp_timing_quiet;
  }
  if (++st->blocks < 500) return dsp_timing_quiet;
  // Deviations of 300-599 us too frequent; larger ones are not weighed.
  const int32_t n = 500;
  int32_t result = dsp_timing_quiet;
  if (st->bins[3] * 1000 / n > 70 || st->bins[4] * 1000 / n > 50 || st->bins[5] * 1000 / n > 50) {
    if (mode == 2 && !rx.cpu_load_on.load(std::memory_order_relaxed)) {
      txt_print(TX("Irregular device blocks: the processor-load thread is switched on\n"));
      rx.cpu_load_on.store(true, std::memory_order_relaxed);
      result = dsp_timing_load_on;
    } else {
      txt_print(TX("Warning: irregular device blocks\n"));
      result = dsp_timing_warning;
    }
  }
  std::memset(st->bins, 0, sizeof st->bins);
  st->blocks = 0;
  return result;
}

// ---- transfer test ----

void dsp_transfer_reset(dsp_transfer_state* st) { *st = dsp_transfer_state{1000, false, 0, 0, 0, 0, 0, 0}; }

void dsp_transfer_chunk(dsp_transfer_state* st, const uint8_t* chunk, int32_t bytes) {
  if (st->skip > 0 && --st->skip > 0) return;
  if (!st->started) {
    st->started = true;
    st->expected = chunk[0];
    txt_print(TX("\nTransfer test: the device sends a byte counter\n"));
    txt_print(TX("time     bytes          breaks  rate since last  rate overall\n"));
  }
  st->total_bytes += bytes;
  for (int32_t k = 0; k < bytes; k++) {
    const uint8_t b = chunk[k];
    if (b != st->expected) {
      st->breaks++;
      int32_t jump = b - st->expected;
      if (jump < 0) jump += 256;
      st->lost_bytes += jump;
      st->chunk_counter = -1;
    }
    st->expected = static_cast<uint8_t>(b + 1);
  }
  st->chunk_counter++;
  if (st->chunk_counter % 128 != 0) return;
  print_clock_prefix();
  txt_print(TX("%,15~i"), st->total_bytes);
  const bool after_break = st->chunk_counter == 0;
  if (st->breaks == 0) {
    txt_print(TX("  no break"));
  } else if (after_break) {
    txt_print(TX(" %7~i"), st->breaks);
    print_rate(rounded_div(transfer_rate_scale, st->total_bytes - st->since_bytes));
  } else {
    txt_print(TX("       -"));
  }
  print_rate(rounded_div(st->breaks * transfer_rate_scale, st->total_bytes));
  if (after_break && st->breaks != 0) {
    txt_print(TX("\n"));
    st->since_bytes = st->total_bytes;
  } else {
    txt_print(TX("\r"));
  }
}

void dsp_test_summary() {
  dsp_transfer_state* st = &dsp_transfer;
  if (st->total_bytes > 0) {
    print_clock_prefix();
    txt_print(st->lost_bytes == 0 ? TX("Transfer test: no bytes lost") : TX("Transfer test: bytes lost"));
    txt_print(TX(", %,~i lost, %~i per 1,000,000,000\n"), st->lost_bytes,
              rounded_div(st->lost_bytes * 1000000000, st->total_bytes));
  }
  dsp_transfer_reset(st);
}
