// A receiver heard through the loudspeaker: the program runs with SDL's disk
// audio driver, which writes what the sound card would play (16-bit mono,
// 48,000 samples/s) into a file, and the tests read that file. The disk
// driver writes silence whenever nothing is queued, so measurements look for
// stretches without such gaps.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/program_run.h"
#include "tests/sinad.h"

// Whether [from, from + n) is free of player gaps: no run of 32 zero samples
// (a tone of a few hundred units never stays at 0 that long).
inline bool without_gap(const std::vector<int16_t>& s, size_t from, size_t n) {
  size_t run = 0;
  for (size_t k = from; k < from + n; k++) {
    run = s[k] == 0 ? run + 1 : 0;
    if (run >= 32) return false;
  }
  return true;
}

inline size_t first_sound(const std::vector<int16_t>& s, size_t from = 0) {
  for (size_t k = from; k < s.size(); k++)
    if (s[k] != 0) return k;
  return s.size();
}

// One run of a receiver in a directory of its own, with the simulated device
// set up through the environment, output captured, and sound going to a
// file. Optionally the receiver gets a terminal of its own, through which
// keys are typed.
struct audio_run : program_run {
  explicit audio_run(const program_kind& of = recv_a_kind) : program_run("rx_audio_", of) {
    // Realtime pacing: the device delivers as fast as the player consumes,
    // so nothing is dropped for lack of a free buffer.
    sim("PACING=realtime");
    env.push_back("SDL_AUDIODRIVER=disk");
    env.push_back("SDL_DISKAUDIOFILE=" + audio_path());
    env.push_back("SDL_VIDEODRIVER=dummy");
  }
  std::string audio_path() const { return dir + "/audio.raw"; }

  // Samples written by the player so far.
  size_t samples_played() const {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(audio_path(), ec);
    return ec ? 0 : static_cast<size_t>(bytes / 2);
  }
  std::vector<int16_t> audio() const {
    std::ifstream in(audio_path(), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t k = 0; k < s.size(); k++)
      s[k] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * k]) | (static_cast<uint8_t>(bytes[2 * k + 1]) << 8));
    return s;
  }

  // Waits until the player has written at least `count` samples; false if
  // the receiver ended or nothing came within a generous limit.
  bool wait_played(size_t count) {
    for (int i = 0; i < 3000; i++) {
      if (samples_played() >= count) return true;
      if (ended()) return false;
      drain_terminal();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits for the first sound in the file and returns its position (the
  // file's size when none came).
  size_t wait_sound() {
    for (int i = 0; i < 3000; i++) {
      const std::vector<int16_t> s = audio();
      const size_t at = first_sound(s);
      if (at < s.size()) return at;
      if (ended()) break;
      drain_terminal();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return samples_played();
  }

  // Ends the run as closing the console does; the receiver shuts down in order.
  int close_console() {
    kill(pid, SIGHUP);
    for (int i = 0; i < 3000; i++) {
      if (ended()) return exit_code();
      drain_terminal();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

// SINAD of a tone the receiver plays: over the first 32,768 samples without a
// gap from `settle` samples after the first sound on. NaN, with the reason
// in why, when none came within ten seconds of playback.
inline double played_tone_sinad(audio_run& r, double tone_hz, size_t settle, std::string& why) {
  std::vector<int16_t> s;
  size_t at = std::string::npos;
  for (size_t from = r.wait_sound() + settle; at == std::string::npos && r.wait_played(from + sinad_samples);) {
    s = r.audio();
    for (size_t p = from; p + sinad_samples <= s.size() && at == std::string::npos; p += 2400)
      if (without_gap(s, p, sinad_samples)) at = p;
    from = s.size() - sinad_samples / 2;
    if (s.size() > 10 * 48000) break;
  }
  if (at == std::string::npos) {
    why = "no stretch without gaps\n" + r.output();
    return NAN;
  }
  return sinad_db(s, at, tone_hz);
}
