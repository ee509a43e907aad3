// The whole chain fed with synthesised samples: a station with a tone and
// complex white noise at a chosen carrier-to-noise ratio, as the devices of
// the 8-bit and 16-bit receivers deliver it, and the receiver set up so that
// rx_process_chunk hands every chunk's audio to a capture procedure (no
// squelch, no noise filter, full volume). The chain tests and the chain's
// SINAD benchmark share it.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "dsp/demod.h"
#include "dsp/filters.h"
#include "dsp/front.h"
#include "receiver/rx_actions.h"
#include "receiver/rx_state.h"
#include "tests/rx_test.h"

constexpr double chain_scene_rate = 2400000.0;  // 8-bit samples per second
constexpr double chain_scene_station_hz = -600000.0;  // the listening frequency, offset_hz below the centre

// A station at the listening frequency with complex white noise at the given
// carrier-to-noise ratio in 12.5 kHz, as 8-bit offset-binary I/Q at
// 2,400,000 samples/s, or as signed 16-bit I/Q at 3,000,000 samples/s (the
// station then a quarter of that rate below the centre, and its level the
// same fraction of full scale).
struct chain_scene {
  bool station = true;
  bool fm = true;
  double amplitude = 40.0;       // carrier, input steps
  double cnr_db = 30.0;
  double tone_hz = 1000.0;
  double deviation_hz = 2500.0;  // FM
  double depth = 0.5;            // AM
  std::mt19937_64 rng{12345};
  int64_t n = 0;                 // samples made so far

  // Complex samples of the next `count` at `rate` (amplitude in 8-bit steps).
  template <class put>
  void make(int32_t count, double rate, double centre_offset, bool with_station, put out) {
    // Complex noise power in 12.5 kHz = carrier power / CNR.
    const double noise_power = amplitude * amplitude / std::pow(10.0, cnr_db / 10) * rate / 12500.0;
    std::normal_distribution<double> g(0.0, std::sqrt(noise_power / 2));
    for (int32_t k = 0; k < count; k++, n++) {
      const double t = n / rate;
      double i = 0, q = 0;
      if (with_station && station) {
        const double tone = 2 * M_PI * tone_hz * t;
        double phase = 2 * M_PI * centre_offset * t, env = amplitude;
        if (fm)
          phase += deviation_hz / tone_hz * std::sin(tone);
        else
          env *= 1 + depth * std::sin(tone);
        i = env * std::cos(phase);
        q = env * std::sin(phase);
      }
      out(k, i + g(rng), q + g(rng));
    }
  }
  void chunk(uint8_t* out, bool with_station) {
    make(3200, chain_scene_rate, chain_scene_station_hz, with_station, [&](int32_t k, double i, double q) {
      out[2 * k] = static_cast<uint8_t>(std::clamp(std::lround(128 + i), 0L, 255L));
      out[2 * k + 1] = static_cast<uint8_t>(std::clamp(std::lround(128 + q), 0L, 255L));
    });
  }
  // 16-bit full scale is 32,767 where 8-bit has 127.5.
  void chunk16(int16_t* out, int32_t count, bool with_station) {
    constexpr double to16 = 32767.0 / 127.5;
    make(count, 3000000.0, -750000.0, with_station, [&](int32_t k, double i, double q) {
      out[2 * k] = static_cast<int16_t>(std::clamp(std::lround(to16 * i), -32768L, 32767L));
      out[2 * k + 1] = static_cast<int16_t>(std::clamp(std::lround(to16 * q), -32768L, 32767L));
    });
  }
};

// recv_a's chain at filter A1 with FM, the standard discriminator, squelch
// and noise filter off, tuned, and network output on: every chunk's audio
// goes to `capture`.
inline void chain_scene_setup(void (*capture)(const int16_t*, int32_t)) {
  rx_test_reset();
  rx_select_table(0);
  rx_select_filter(1);
  rx.filter_table.store(0);
  rx_select_filter(1);
  dsp_front_reset(&rx_front);
  rx_chan = dsp_chan_state{};
  rx_demod = dsp_demod_state{};
  rx.offset_side.store(1);
  rx.afc_on.store(false);
  rx.paused.store(false);
  rx.recording.store(false);
  rx.rate60_chunk = false;
  rx.demod_mode.store(2);
  rx.fm_precise.store(false);
  rx.squelch_on.store(false);
  rx.sq.eval_count.store(0);
  rx.sq.open_count.store(0);
  rx.sq.closed_count.store(0);
  rx.sq.phase_hit.store(0);
  rx.sq.spectrum_hit.store(0);
  rx.noise_mode.store(0);
  rx.volume.store(100);
  rx.mute.store(false);
  rx.device_index.store(0);
  rx.device_hz.store(100000000);
  // Network output: every chunk's audio comes to the capture.
  rx.net_tcp_port.store(1);
  rx_listeners.net_audio.store(capture);
}

// The SINAD an ideal discriminator gives above threshold for a tone of
// `deviation_hz` measured in 300..3,000 Hz, at a carrier-to-noise ratio of
// `cnr_db` in 12.5 kHz: the noise's frequency spectrum rises with the square
// of the audio frequency, N0/C x f^2, so the noise in the band is
// N0/C x (3,000^3 - 300^3) / 3 against the tone's deviation^2 / 2.
inline double fm_ideal_sinad_db(double cnr_db, double deviation_hz = 2500.0) {
  const double c_over_n0 = std::pow(10.0, cnr_db / 10) * 12500.0;
  const double noise = (3000.0 * 3000.0 * 3000.0 - 300.0 * 300.0 * 300.0) / 3 / c_over_n0;
  return 10 * std::log10(deviation_hz * deviation_hz / 2 / noise);
}
