// SINAD of a tone in 16-bit audio (sinad_measure.h), with the check that
// the audio is long enough for one measurement.
#pragma once
#include <gtest/gtest.h>

#include "tests/sinad_measure.h"

// Tone power against everything else between 300 and 3,000 Hz, in dB.
inline double sinad_db(const std::vector<int16_t>& audio, size_t from, double tone_hz) {
  EXPECT_GE(audio.size(), from + sinad_samples);
  return sinad_measure_db(audio, from, tone_hz);
}
