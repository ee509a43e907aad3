// SINAD of a tone in 16-bit audio at 48,000 samples/s: the tone's power
// against everything else between 300 and 3,000 Hz, from one transform of
// 32,768 samples through a Blackman-Harris window (leakage far below the
// noise). Free of the test framework, so the benchmarks measure with it too.
#pragma once
#include <cmath>
#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

inline void fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; i++) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * M_PI / len);
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1;
      for (size_t k = 0; k < len / 2; k++, wk *= w) {
        const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

constexpr size_t sinad_samples = 32768;  // audio samples one measurement takes

// Tone power against everything else between 300 and 3,000 Hz, in dB; -99
// when the audio from `from` on is shorter than one measurement.
inline double sinad_measure_db(const std::vector<int16_t>& audio, size_t from, double tone_hz) {
  const size_t n = sinad_samples;
  if (audio.size() < from + n) return -99;
  std::vector<std::complex<double>> a(n);
  for (size_t k = 0; k < n; k++) {
    // Blackman-Harris: leakage far below the noise.
    const double z = 2 * M_PI * k / n;
    const double w = 0.35875 - 0.48829 * std::cos(z) + 0.14128 * std::cos(2 * z) - 0.01168 * std::cos(3 * z);
    a[k] = w * audio[from + k];
  }
  fft(a);
  const double bin_hz = 48000.0 / n;
  const size_t tone_bin = static_cast<size_t>(std::lround(tone_hz / bin_hz));
  double tone = 0, rest = 0;
  for (size_t b = static_cast<size_t>(300 / bin_hz); b <= static_cast<size_t>(3000 / bin_hz); b++) {
    const double p = std::norm(a[b]);
    if (b + 6 >= tone_bin && b <= tone_bin + 6)
      tone += p;
    else
      rest += p;
  }
  return 10 * std::log10(tone / rest);
}
