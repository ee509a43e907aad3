// The chunk procedure: every stage of the chain in order on one screen. The
// kernels live in dsp/; this file hands them the receiver's settings and
// carries their results back into rx.
#include "receiver/rx_chain.h"

#include <cstring>
#include "dsp/audio.h"
#include "receiver/rx_intake.h"
#include "receiver/rx_program.h"
#include "receiver/rx_state.h"
#include "runtime/runtime.h"

rx_listener_record rx_listeners;
dsp_front_state rx_front;
dsp_front16_state rx_front16;
dsp_chan_state rx_chan;
dsp_demod_state rx_demod;
dsp_squelch_state rx_squelch;
void (*rx_audio_sleep)(uint32_t ms) = thr_sleep_ms;

namespace {

bool net_output() {
  return rx.net_shm_key.load(std::memory_order_relaxed) != 0 ||
         rx.net_tcp_port.load(std::memory_order_relaxed) != 0;
}

// Fills the current sound buffer and queues it when full. With no free
// buffer the rest of the chunk is dropped and counted: the sound card is
// slower than the chain, and queueing elsewhere would only grow the delay.
void to_player(const int16_t* samples, int32_t n) {
  snd_player* p = &rx.player;
  while (n > 0) {
    if (rx.sound_buffer == nullptr) {
      rx.sound_buffer = snd_get_buffer(p);
      rx.sound_write_pos = 0;
      if (rx.sound_buffer == nullptr) {
        rx.audio_dropped.fetch_add(n, std::memory_order_relaxed);
        return;
      }
    }
    snd_buffer* b = rx.sound_buffer;
    uint32_t room = (b->length - rx.sound_write_pos) / sizeof(int16_t);
    uint32_t take = static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room;
    std::memcpy(b->data + rx.sound_write_pos, samples, take * sizeof(int16_t));
    rx.sound_write_pos += take * sizeof(int16_t);
    samples += take;
    n -= static_cast<int32_t>(take);
    if (rx.sound_write_pos + sizeof(int16_t) > b->length) {
      // After a retune the queue has usually run dry: give the first buffer a
      // head start so the next ones arrive before it is played out.
      if (rx.first_after_retune.exchange(false, std::memory_order_relaxed))
        rx_audio_sleep(dsp_retune_wait_ms(p->pending.load(std::memory_order_relaxed)));
      snd_submit(p, b, b->length);
      rx.sound_buffer = nullptr;
      rx.sound_write_pos = 0;
    }
  }
}

// The 60,000 samples/s step of the 8-bit front end: a (n samples) -> its
// buffer B, copied back to a.
int32_t resample_5_4(int32_t* a, int32_t n) {
  const int32_t m = dsp_resample_run(&rx_front, a, n, rx_front.b);
  std::memcpy(a, rx_front.b, sizeof(int32_t) * 2 * static_cast<size_t>(m));
  return m;
}

// ---- the two front ends ----

int32_t wideband_8bit(const void* chunk, int32_t, const int32_t** wide) {
  rx_front.offset_side = rx.offset_side.load(std::memory_order_relaxed);
  rx_front.afc_on = rx.afc_on.load(std::memory_order_relaxed);
  *wide = rx_front.a;
  return dsp_front_wideband(&rx_front, static_cast<const uint8_t*>(chunk));
}

int32_t decimate_8bit(int32_t** in, int32_t** work) {
  *in = rx_front.b;
  *work = rx_front.a;
  return dsp_front_decimate(&rx_front);
}

// The chunk's size tells the 60,000 samples/s mode; the chain after the
// front end runs unchanged at the rate that gives.
int32_t wideband_16bit(const void* chunk, int32_t bytes, const int32_t** wide) {
  rx_front16.sample_rate = rx.sample_rate.load(std::memory_order_relaxed);
  rx_front16.offset_side = rx.offset_side.load(std::memory_order_relaxed);
  rx_front16.rate60 = rx.rate60_chunk;
  *wide = rx_front16.a;
  return dsp_front16_wideband(&rx_front16, static_cast<const int16_t*>(chunk), bytes / 2);
}

int32_t decimate_16bit(int32_t** in, int32_t** work) {
  *in = rx_front16.b;
  *work = rx_front16.a;
  return dsp_front16_decimate(&rx_front16);
}

}  // namespace

const rx_front_end rx_front_8bit = {wideband_8bit, decimate_8bit, &rx_front.shift_hz, 1.0f, true, true};
// The 16-bit front end scales an input step by 4,096 where the 8-bit one
// scales it by 128, and its full scale is 32,767 steps against 127.5: the
// display sees both at the same level relative to full scale.
const rx_front_end rx_front_16bit = {wideband_16bit,
                                     decimate_16bit,
                                     &rx_front16.shift_hz,
                                     static_cast<float>(128.0 * 127.5 / (4096.0 * 32767.0)),
                                     false,
                                     false};

int32_t rx_demodulate(int32_t* a, int32_t n, int16_t* audio) {
  const rx_front_end* fe = rx_prog->front;
  if (fe->squelch) {
    const dsp_squelch_settings sq_set{rx.squelch_on.load(std::memory_order_relaxed),
                                      rx.filter_index.load(std::memory_order_relaxed), [] {
                                        auto scan = rx_listeners.scan_running.load(std::memory_order_acquire);
                                        return scan != nullptr && scan();
                                      }()};
    dsp_squelch_step(&rx_squelch, a, n, sq_set, &rx.sq);
    if (rx.sq.open_count.load(std::memory_order_relaxed) < 2) return 0;
  }

  if (fe->resampler_5_4 && rx.rate60_chunk) n = resample_5_4(a, n);
  // The discriminator works around a quarter turn per sample: +12 kHz
  // (+15 kHz at 60,000 samples/s).
  dsp_quarter_mix(a, n, 1);
  const int32_t mode = rx.demod_mode.load(std::memory_order_relaxed);
  dsp_normalise(&rx_demod, a, n, mode);

  int32_t level = 0;
  if (auto detector = rx_listeners.digital_detector.load(std::memory_order_acquire))
    level = detector(a, n, mode == 2 && net_output());
  const bool digital = level >= dsp_digital_level;
  rx.digital_shown.store(digital, std::memory_order_relaxed);
  if (digital) return 0;

  if (mode == 1) {
    dsp_am_demod(&rx_demod, a, n, audio);
    // The discriminator's predecessor is the last sample demodulated in
    // either mode, so a switch to FM starts from it.
    rx_demod.fm_prev_i = a[2 * n - 2];
    rx_demod.fm_prev_q = a[2 * n - 1];
  } else {
    const dsp_filter* f = rx.filter_current.load(std::memory_order_relaxed);
    const dsp_fm_form form = rx.fm_precise.load(std::memory_order_relaxed) ? dsp_fm_precise : dsp_fm_standard;
    dsp_fm_demod(&rx_demod, a, n, f ? f->pass_hz : dsp_filter_tables[0][1].pass_hz, audio, form);
  }
  return n;
}

void rx_chain_reset() {
  dsp_front_reset(&rx_front);
  dsp_front16_reset(&rx_front16);
  rx_chan = dsp_chan_state{};
  rx_demod = dsp_demod_state{};
  for (float& p : rx_squelch.power) p = 0;
  for (int32_t& t : rx_squelch.transitions) t = 0;
  rx.noise_line_1 = {};
  rx.noise_line_2 = {};
  rx.rate60_chunk = false;
}

void rx_process_chunk(const void* chunk, int32_t bytes) {
  const rx_front_end* fe = rx_prog->front;
  const bool paused = rx.paused.load(std::memory_order_relaxed);
  if (paused) dsp_transfer_chunk(&rx_transfer, static_cast<const uint8_t*>(chunk), bytes);

  // recording: opens and closes the files as key R asks
  rx_recording_update();

  // Nothing tuned: the chain idles.
  if (rx.device_hz.load(std::memory_order_relaxed) == 0) return;
  rx_recording_iq(chunk, bytes);

  // front end: conversion and coarse shift, the display's wideband feed,
  // then mix and decimation to the channel rate
  const int32_t* wide = nullptr;
  const int32_t wide_n = fe->wideband(chunk, bytes, &wide);
  if (auto feed = rx_listeners.display_feed.load(std::memory_order_acquire)) feed(wide, wide_n);
  if (auto survey = rx_listeners.survey_active.load(std::memory_order_acquire); survey && survey()) return;
  int32_t* in = nullptr;
  int32_t* a = nullptr;
  const int32_t n = fe->decimate(&in, &a);
  if (n <= 0) return;

  // channel filter
  const dsp_filter* f = rx.filter_current.load(std::memory_order_acquire);
  if (f == nullptr) {  // before start-up has chosen a filter: its default
    dsp_filters_design();
    f = &dsp_filter_tables[0][1];
  }
  dsp_channel_filter_run(&rx_chan, f, in, a, n);

  // channel spectrum estimate, then squelch .. AM/FM
  if (auto estimate = rx_listeners.spectrum_estimate.load(std::memory_order_acquire)) estimate(a, n);
  const int32_t audio = rx_demodulate(a, n, rx_intake.audio);

  // audio path: noise filter, recording, volume, out
  if (audio > 0) rx_audio_out(rx_intake.audio, audio);
}

void rx_audio_out(int16_t* samples, int32_t n) {
  if (n <= 0) return;
  const int32_t mode = rx.noise_mode.load(std::memory_order_relaxed);
  if (mode == 1)
    dsp_noise_filter_run(&rx.noise_line_1, samples, n);
  else if (mode == 2)
    dsp_noise_filter_run(&rx.noise_line_2, samples, n);

  // The ".FM" recording holds the audio as filtered, before volume and mute.
  rx_recording_audio(samples, n);

  dsp_volume_run(samples, n, rx.volume.load(std::memory_order_relaxed), rx.mute.load(std::memory_order_relaxed));

  if (net_output()) {
    if (auto send = rx_listeners.net_audio.load(std::memory_order_acquire)) send(samples, n);
    return;
  }
  to_player(samples, n);
}

const char* rx_mode_name(int32_t mode) {
  if (rx.digital_shown.load(std::memory_order_relaxed)) return txt_decipher(TX("DIG"));
  return mode == 1 ? txt_decipher(TX("AM")) : txt_decipher(TX("FM"));
}
