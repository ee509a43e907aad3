// The playback fuzz target's body over a set of seed recordings: every mode,
// filter, read size and extreme sample pattern the fuzzer starts from, run
// here under the sanitizers as a plain regression.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fuzz/fuzz_playback.cpp"

namespace {

std::vector<uint8_t> recording(uint32_t knobs, size_t body, int32_t pattern, const char* magic = "FMP",
                               int32_t rate = 2400000) {
  std::vector<uint8_t> r(16);
  std::memcpy(r.data(), magic, 4);
  for (int32_t i = 0; i < 4; i++) {
    r[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(rate) >> (8 * i));
    r[8 + i] = static_cast<uint8_t>(100600000u >> (8 * i));
    r[12 + i] = static_cast<uint8_t>(knobs >> (8 * i));
  }
  std::mt19937 rng(knobs);
  for (size_t k = 0; k < body; k++) {
    switch (pattern) {
      case 0: r.push_back(static_cast<uint8_t>(rng())); break;          // noise over the full range
      case 1: r.push_back(k % 2 ? 255 : 0); break;                       // extremes
      case 2: r.push_back(static_cast<uint8_t>(k & 1 ? 0 : 255)); break;
      case 3: r.push_back(128); break;                                   // silence
      default: r.push_back(static_cast<uint8_t>(k % 4 < 2 ? 255 : 0)); break;  // a quarter-rate square
    }
  }
  return r;
}

TEST(PlaybackSeeds, RunCleanly) {
  std::vector<std::vector<uint8_t>> seeds = {
      {},
      {'F', 'M', 'P'},
      recording(0, 0, 0),
      recording(0, 6400 * 3 + 17, 0, "FMX"),
      recording(0, 6400 * 3, 0, "FMP", 2500000),
  };
  // Every knob bit alone and a few together, each over several patterns and
  // read sizes (0: whole chunks; 1, 4,096 and 6,399: cut reads).
  const uint32_t knob_sets[] = {0, 1, 2 << 1, 4 << 1, 7 << 1, 1 << 4, 1 << 5, 1 << 6, 1 << 7,
                                (1 << 4) | (1 << 5), (1 << 5) | (1 << 6) | 9, 0xFFu};
  const uint32_t cuts[] = {0, 1, 4096, 6399};
  int32_t pattern = 0;
  for (uint32_t k : knob_sets)
    for (uint32_t cut : cuts) seeds.push_back(recording(k | cut << 8, 6400 * 6 + 100, pattern++ % 5));
  seeds.push_back(recording(1 << 5, 6400 * 60, 0));  // squelch through a full evaluation period
  for (const auto& s : seeds) EXPECT_EQ(LLVMFuzzerTestOneInput(s.data(), s.size()), 0);
}

}  // namespace
