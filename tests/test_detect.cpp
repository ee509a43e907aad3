// Digital detector, frequency tracking, offset memory and the channel
// spectrum estimate, on synthetic channel samples as the chain hands them on
// (after the quarter-rate mix: the carrier advances a quarter turn a sample).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "dsp/detect.h"

namespace {

// A four-level signal, ten samples per symbol at 48,000 samples/s: the phase
// advances a quarter turn per sample plus the symbol's deviation, and the
// envelope peaks on the symbol's last sample, so that the phase advance
// between two peaks is one symbol's alone.
struct four_level {
  double phase = 0;
  int64_t s = 0;            // samples made
  double level = 1 << 20;   // peak amplitude
  double error_hz = 0;      // carrier offset
  double envelope_depth = 0.9;

  void make(const std::vector<int32_t>& devs_hz, std::vector<int32_t>& out) {
    for (int32_t dev : devs_hz)
      for (int32_t r = 0; r < 10; r++, s++) {
        const double e = level * (1 + envelope_depth * std::cos(2 * M_PI * (r - 9) / 10.0)) / 2;
        phase += M_PI / 2 + 2 * M_PI * (dev + error_hz) / 48000.0;
        out.push_back(static_cast<int32_t>(std::lround(e * std::cos(phase))));
        out.push_back(static_cast<int32_t>(std::lround(e * std::sin(phase))));
      }
  }
};

dsp_det_settings settings(int32_t pass = 12500, int32_t mode = 2, bool afc = false, int32_t factor = 1) {
  return dsp_det_settings{100000000, afc, factor, pass, mode, false};
}

// The detector's first chunk only takes note of the frequency; a silent one
// first lets blocks start with the test's signal.
void prime(dsp_det_state* st, dsp_offset_memory* mem, const dsp_det_settings& set, dsp_det_tracking* t) {
  const std::vector<int32_t> silent(128, 0);
  dsp_det_process(st, mem, silent.data(), 64, set, t);
}

// Feeds samples chunk by chunk (64 at a time); returns the blocks that gave
// symbols, their values appended to `symbols`.
int32_t feed(dsp_det_state* st, dsp_offset_memory* mem, const std::vector<int32_t>& iq, const dsp_det_settings& set,
             dsp_det_tracking* t, std::vector<int16_t>* symbols = nullptr) {
  int32_t ready = 0;
  for (size_t k = 0; k + 128 <= iq.size(); k += 128) {
    if (dsp_det_process(st, mem, iq.data() + k, 64, set, t)) {
      ready++;
      if (symbols) symbols->insert(symbols->end(), st->symbols, st->symbols + 64);
    }
  }
  return ready;
}

// Symbol deviations for a pattern of sign bits, oldest first; outer bits
// choose 1,800 Hz, inner ones 600 Hz.
std::vector<int32_t> pattern(uint32_t sign, uint32_t outer, int32_t bits) {
  std::vector<int32_t> d;
  for (int32_t b = bits - 1; b >= 0; b--) {
    const int32_t size = (outer >> b & 1) ? 1800 : 600;
    d.push_back((sign >> b & 1) ? -size : size);
  }
  return d;
}

// Deviations of `symbols` symbols running through all four levels.
std::vector<int32_t> mixed_levels(int32_t symbols) {
  const int32_t levels[4] = {-1800, -600, 600, 1800};
  std::vector<int32_t> d;
  for (int32_t i = 0; i < symbols; i++) d.push_back(levels[(i * 7 + i / 3) % 4]);
  return d;
}

TEST(DetectAngle, HalfTurnIsZeroAndQuarterTurnsAreHalfScale) {
  struct angle_case {
    int64_t im, re;
    int32_t want;
  };
  const angle_case cases[] = {
      {0, 0, 0},                 // no signal
      {0, -1000, 0},             // half a turn: the carrier after ten samples
      {0, 1000, -16384},         // no advance at all
      {1000, 0, -8192},          // a quarter turn ahead
      {-1000, 0, 8192},          // a quarter turn behind
      {int64_t{1} << 46, -(int64_t{1} << 46), -4096},  // 3/8 turn, with products near the chain's largest
  };
  for (const angle_case& c : cases) EXPECT_EQ(dsp_det_angle(c.im, c.re), c.want) << c.im << " " << c.re;
}

TEST(DetectAngle, MatchesAWideReferenceOverTheWholeRange) {
  auto reference = [](int64_t im, int64_t re) -> int32_t {
    if (im == 0 && re == 0) return 0;
    const __int128 a = im < 0 ? -static_cast<__int128>(im) : im, r = re;
    const __int128 t = r >= 0 ? 4096 - 4096 * (r - a) / (r + a) : 12288 - 4096 * (r + a) / (a - r);
    const int32_t u = static_cast<int32_t>(16384 - t);
    return im < 0 ? u : -u;
  };
  std::mt19937_64 rng(5);
  // Sizes up to the chain's products and well beyond them.
  for (int32_t bits : {10, 30, 46, 47, 48, 62}) {
    for (int32_t i = 0; i < 4000; i++) {
      const int64_t span = int64_t{1} << bits;
      const uint64_t width = uint64_t{2} << bits;  // 2 x span, which at 2^62 no longer fits int64
      const int64_t im = static_cast<int64_t>(rng() % width) - span;
      const int64_t re = static_cast<int64_t>(rng() % width) - span;
      ASSERT_EQ(dsp_det_angle(im, re), reference(im, re)) << im << " " << re;
    }
  }
  const int64_t edge = int64_t{1} << 47;
  for (int64_t im : {edge - 1, edge, -edge + 1, -edge})
    for (int64_t re : {edge - 1, edge, -edge + 1, -edge, int64_t{0}}) EXPECT_EQ(dsp_det_angle(im, re), reference(im, re));
}

TEST(Detect, FourLevelSignalLocksAndItsSymbolsComeOut) {
  dsp_det_state st;
  dsp_det_reset(&st);
  dsp_offset_memory mem{};
  dsp_det_tracking t{0, 0, false};
  prime(&st, &mem, settings(), &t);
  four_level sig;
  const std::vector<int32_t> devs = mixed_levels(64 * 40);
  std::vector<int32_t> iq;
  sig.make(devs, iq);
  std::vector<int16_t> symbols;
  const int32_t blocks = feed(&st, &mem, iq, settings(), &t, &symbols);
  EXPECT_GE(st.level, dsp_det_lock_level);
  EXPECT_EQ(st.phase, 9);
  ASSERT_GT(blocks, 10);
  // The last block's symbols carry the sign and size of their deviations.
  const size_t first = static_cast<size_t>(64 * 40 - 64);
  int32_t right = 0;
  for (int32_t i = 0; i < 64; i++) {
    const int16_t v = symbols[symbols.size() - 64 + static_cast<size_t>(i)];
    const int32_t d = devs[first + static_cast<size_t>(i)];
    const bool sign_ok = (v > 0) == (d > 0);
    const bool size_ok = (std::abs(v) > 7500) == (std::abs(d) > 1000);
    right += sign_ok && size_ok;
  }
  EXPECT_EQ(right, 64);
}

TEST(Detect, OtherFiltersAndAmNeverRaiseTheLevel) {
  struct level_case {
    int32_t pass, mode;
    bool locks;
  };
  const level_case cases[] = {{12500, 2, true}, {9500, 2, true}, {7600, 2, false}, {20000, 2, false}, {12500, 1, false}};
  for (const level_case& c : cases) {
    dsp_det_state st;
    dsp_det_reset(&st);
    dsp_offset_memory mem{};
    dsp_det_tracking t{0, 0, false};
    prime(&st, &mem, settings(), &t);
    four_level sig;
    std::vector<int32_t> devs(64 * 20, 1800), iq;
    for (size_t i = 0; i < devs.size(); i++) devs[i] = (i % 3) ? 1800 : -600;
    sig.make(devs, iq);
    feed(&st, &mem, iq, settings(c.pass, c.mode), &t);
    EXPECT_EQ(st.level >= dsp_det_lock_level, c.locks) << c.pass << " mode " << c.mode;
    if (!c.locks) {
      EXPECT_EQ(st.level, 0);
    }
  }
}

TEST(Detect, SynchronisationPatternsAreFound) {
  struct sync_case {
    uint32_t sign, outer;
    int32_t want;
  };
  const sync_case cases[] = {
      {0x04CF5F, 0x1FFFFF, 1},
      {0x000000, 0x04CF5F, 1000},
      {0xFFFFFF, 0xFB30A0, -1000},
  };
  for (const sync_case& c : cases) {
    dsp_det_state st;
    dsp_det_reset(&st);
    dsp_offset_memory mem{};
    dsp_det_tracking t{0, 0, false};
    prime(&st, &mem, settings(), &t);
    four_level sig;
    // Lock on busy symbols first, then the pattern inside a block.
    std::vector<int32_t> devs;
    for (int32_t i = 0; i < 64 * 20; i++) devs.push_back((i % 5) < 2 ? -1800 : 600);
    for (int32_t i = 0; i < 20; i++) devs.push_back(600);
    for (int32_t d : pattern(c.sign, c.outer, 24)) devs.push_back(d);
    while (devs.size() % 64) devs.push_back(600);
    for (int32_t i = 0; i < 64; i++) devs.push_back(600);
    std::vector<int32_t> iq;
    sig.make(devs, iq);
    int32_t seen = 0;
    for (size_t k = 0; k + 128 <= iq.size(); k += 128) {
      dsp_det_process(&st, &mem, iq.data() + k, 64, settings(), &t);
      if (st.sync_result != 0) seen = st.sync_result;
    }
    EXPECT_EQ(seen, c.want) << std::hex << c.sign;
  }
}

TEST(Detect, LevelDecaysAfterTheSignalEnds) {
  dsp_det_state st;
  dsp_det_reset(&st);
  dsp_offset_memory mem{};
  dsp_det_tracking t{0, 0, false};
  prime(&st, &mem, settings(), &t);
  four_level sig;
  std::vector<int32_t> devs(64 * 20), iq;
  for (size_t i = 0; i < devs.size(); i++) devs[i] = (i % 4 < 2) ? 1800 : -600;
  sig.make(devs, iq);
  feed(&st, &mem, iq, settings(), &t);
  const int32_t locked = st.level;
  ASSERT_GT(locked, 400);
  // Noise-free silence: every block multiplies the level by 995/1000.
  std::vector<int32_t> quiet(2 * 640, 0);
  int32_t expect = locked;
  int32_t blocks = 0;
  while (st.level >= dsp_det_lock_level && blocks < 5000) {
    feed(&st, &mem, quiet, settings(), &t);
    expect = expect * 995 / 1000;
    blocks++;
    ASSERT_EQ(st.level, expect) << blocks;
  }
  // About ln(M / 180) / 0.005 blocks; the truncating steps make it a little
  // quicker than the continuous figure.
  const double predicted = std::log(locked / 180.0) / 0.005;
  EXPECT_LE(blocks, predicted + 2);
  EXPECT_GE(blocks, predicted * 0.9);
}

TEST(Detect, ExtremeInputsStayDefined) {
  // An AM signal fully modulated at 4,800 Hz gives a huge phase metric; a
  // strong onset after silence gives powers near 2^47. Both must keep the
  // level arithmetic in range (the sanitizer build checks the rest).
  struct extreme_case {
    double level, depth;
  };
  const extreme_case cases[] = {{1 << 22, 1.0}, {(1 << 23) - 1, 1.0}, {1 << 20, 0.999999}};
  for (const extreme_case& c : cases) {
    dsp_det_state st;
    dsp_det_reset(&st);
    dsp_offset_memory mem{};
    dsp_det_tracking t{0, 0, false};
    prime(&st, &mem, settings(), &t);
    std::vector<int32_t> iq(2 * 640 * 3, 0);
    four_level sig;
    sig.level = c.level;
    sig.envelope_depth = c.depth;
    std::vector<int32_t> devs(64 * 10, 0);
    sig.make(devs, iq);
    feed(&st, &mem, iq, settings(), &t);
    EXPECT_LE(st.metric, dsp_det_metric_limit);
    EXPECT_GE(st.level, 0);
    EXPECT_GE(st.shift, 0);
    EXPECT_LE(st.shift, 28);
  }
}

// A strong signal of constant power (an FM station) is no digital signal,
// whether it is there from the start or comes on after a weak one that let
// the power scaling down: the blocks whose powers did not fit the scaling
// are not judged, and the level stays below the lock level throughout.
TEST(Detect, StrongConstantPowerSignalNeverLocks) {
  struct onset_case {
    const char* what;
    double weak_level;  // before the strong signal; 0: none
    double strong_level;
  };
  const onset_case cases[] = {
      {"from the start, powers near 2^47", 0, (1 << 23) - 1},
      {"from the start, powers near 2^40", 0, 1 << 20},
      {"after a weak signal", 300, (1 << 23) - 1},
  };
  for (const onset_case& c : cases) {
    SCOPED_TRACE(c.what);
    dsp_det_state st;
    dsp_det_reset(&st);
    dsp_offset_memory mem{};
    dsp_det_tracking t{0, 0, false};
    prime(&st, &mem, settings(), &t);
    const std::vector<int32_t> devs = mixed_levels(64 * 60);
    four_level sig;
    sig.envelope_depth = 0;  // constant power: no symbol clock to find
    int32_t highest = 0;
    auto run = [&](double level) {
      std::vector<int32_t> iq;
      sig.level = level;
      sig.make(devs, iq);
      for (size_t k = 0; k + 128 <= iq.size(); k += 128) {
        dsp_det_process(&st, &mem, iq.data() + k, 64, settings(), &t);
        highest = std::max(highest, st.level);
      }
    };
    if (c.weak_level > 0) {
      run(c.weak_level);
      EXPECT_LT(st.shift, 5);
    }
    run(c.strong_level);
    EXPECT_LT(highest, dsp_det_lock_level);
    EXPECT_LE(st.shift, 28);
  }
}

TEST(DetectTracking, CarrierStepsBy300AndNothingMovesWithoutAValidHandshake) {
  for (int32_t factor : {1, 0, 2}) {
    dsp_det_state st;
    dsp_det_reset(&st);
    dsp_offset_memory mem{};
    dsp_det_tracking t{0, 0, false};
    prime(&st, &mem, settings(), &t);
    four_level sig;
    std::vector<int32_t> devs(64 * 30), iq;
    for (size_t i = 0; i < devs.size(); i++) devs[i] = (i % 4 < 2) ? 1800 : -600;
    // Then a carrier with the same envelope: symbols near 0 while the level
    // is still high.
    devs.insert(devs.end(), 64 * 60, 0);
    sig.make(devs, iq);
    const dsp_det_settings set = settings(12500, 2, true, factor);
    int32_t moves = 0, last = 0;
    for (size_t k = 0; k + 128 <= iq.size(); k += 128) {
      dsp_det_process(&st, &mem, iq.data() + k, 64, set, &t);
      if (t.shift_hz != last) moves++;
      if (factor == 1 && t.shift_hz != last) {
        EXPECT_EQ((t.shift_hz - last) % 5, 0);
      }
      last = t.shift_hz;
    }
    if (factor == 1) {
      EXPECT_GT(st.near_zero, 200);
    } else {
      EXPECT_EQ(moves, 0) << "factor " << factor;
      EXPECT_EQ(t.shift_hz, 0);
    }
  }
}

// A four-level signal coming on after silence: the blocks before the lock
// made no symbol values, so nothing counts as a carrier's, and the tracking
// makes none of its 300 Hz carrier steps.
TEST(DetectTracking, OnsetAfterSilenceIsNoCarrier) {
  dsp_det_state st;
  dsp_det_reset(&st);
  dsp_offset_memory mem{};
  dsp_det_tracking t{0, 0, false};
  const dsp_det_settings set = settings(12500, 2, true, 1);
  prime(&st, &mem, set, &t);
  std::vector<int32_t> iq(2 * 640 * 20, 0);  // 20 silent blocks
  four_level sig;
  sig.make(mixed_levels(64 * 100), iq);
  int32_t last = 0;
  for (size_t k = 0; k + 128 <= iq.size(); k += 128) {
    dsp_det_process(&st, &mem, iq.data() + k, 64, set, &t);
    EXPECT_NE(std::abs(t.shift_hz - last), 300) << "chunk " << k / 128;
    last = t.shift_hz;
  }
  EXPECT_GE(st.level, dsp_det_lock_level);
}

TEST(DetectTracking, SwitchingTrackingOffZeroesTheShiftAtTheNextChunk) {
  dsp_det_state st;
  dsp_det_reset(&st);
  dsp_offset_memory mem{};
  dsp_det_tracking t{0, 0, false};
  std::vector<int32_t> iq(128, 1000);
  dsp_det_process(&st, &mem, iq.data(), 64, settings(12500, 2, true), &t);  // takes the frequency
  t.shift_hz = 700;
  dsp_det_process(&st, &mem, iq.data(), 64, settings(12500, 2, false), &t);
  EXPECT_EQ(t.shift_hz, 0);
  EXPECT_EQ(t.offset_estimate, 0);
}

// A locked signal 500 Hz off keeps the fine tracking's sum going, but with
// tracking off the offset stays 0 at every chunk: nothing is reported to the
// client and nothing is remembered for the frequency.
TEST(DetectTracking, TrackingOffNeverMovesTheOffsetOfALockedSignal) {
  dsp_det_state st;
  dsp_det_reset(&st);
  dsp_offset_memory mem{};
  dsp_det_tracking t{0, 0, false};
  prime(&st, &mem, settings(), &t);
  four_level sig;
  sig.error_hz = 500;
  std::vector<int32_t> iq;
  sig.make(mixed_levels(64 * 200), iq);
  int32_t locked_chunks = 0;
  for (size_t k = 0; k + 128 <= iq.size(); k += 128) {
    dsp_det_process(&st, &mem, iq.data() + k, 64, settings(12500, 2, false), &t);
    locked_chunks += st.level > 200 ? 1 : 0;
    ASSERT_EQ(t.shift_hz, 0) << "chunk " << k / 128;
    ASSERT_EQ(t.offset_estimate, 0);
  }
  EXPECT_GT(locked_chunks, 1000);
  EXPECT_EQ(dsp_offset_lookup(&mem, 100000000), 0);
}

TEST(OffsetMemory, StoreLookupAndOverflow) {
  dsp_offset_memory m{};
  dsp_offset_store(&m, 100000000, 250);
  dsp_offset_store(&m, 145000000, -30);
  dsp_offset_store(&m, 100000000, 260);  // the same key is updated in place
  EXPECT_EQ(dsp_offset_lookup(&m, 100000000), 260);
  EXPECT_EQ(dsp_offset_lookup(&m, 145000000), -30);
  EXPECT_EQ(dsp_offset_lookup(&m, 1), 0);
  EXPECT_EQ(m.key[99], 100000000);  // filled from the last entry on
  // The 101st distinct frequency clears the memory and takes the last entry.
  dsp_offset_clear(&m);
  for (int32_t i = 1; i <= 100; i++) dsp_offset_store(&m, i, i);
  EXPECT_EQ(dsp_offset_lookup(&m, 1), 1);
  dsp_offset_store(&m, 101, 7);
  EXPECT_EQ(dsp_offset_lookup(&m, 1), 0);
  EXPECT_EQ(dsp_offset_lookup(&m, 101), 7);
  EXPECT_EQ(m.key[99], 101);
}

// The estimate fed with chunks of a given channel spectrum: a sum of
// complex tones at the given frequencies and amplitudes.
int32_t evaluate_after(const std::vector<std::pair<double, double>>& tones, bool afc, int32_t start_offset,
                       int32_t factor = 1) {
  char why[512];
  if (dsp_fft_load(why) != 0) return INT32_MIN;
  // One state for every case, as a receiver has one for its whole run.
  static dsp_spec_state st;
  dsp_spec_init(&st);
  for (float& p : st.power) p = 0;
  st.fill = st.count = st.device_hz = 0;
  dsp_offset_memory mem{};
  dsp_offset_store(&mem, 100000000, start_offset);
  dsp_det_tracking t{0, 0, false};
  const dsp_det_settings set{100000000, afc, factor, 12500, 2, false};
  std::vector<int32_t> chunk(128);
  int64_t n = 0;
  for (int32_t c = 0; c < 1 + 90 * 8; c++) {
    for (int32_t k = 0; k < 64; k++, n++) {
      std::complex<double> v = 0;
      for (const auto& [hz, amp] : tones) v += std::polar(amp, 2 * M_PI * hz * static_cast<double>(n) / 48000.0);
      chunk[2 * k] = static_cast<int32_t>(std::lround(v.real()));
      chunk[2 * k + 1] = static_cast<int32_t>(std::lround(v.imag()));
    }
    dsp_spec_accumulate(&st, chunk.data(), 64);
    dsp_spec_evaluate(&st, &mem, set, &t);
  }
  return t.shift_hz;
}

TEST(SpectrumEstimate, OffsetMovesTowardTheStrongerHalf) {
  char why[512];
  ASSERT_EQ(dsp_fft_load(why), 0) << why;
  struct spec_case {
    std::vector<std::pair<double, double>> tones;
    bool afc;
    int32_t start, factor, want;
  };
  const spec_case cases[] = {
      {{{3000, 1e5}, {-3000, 1e4}}, true, 40, 1, 40 + 250},  // upper half ten times stronger
      {{{-3000, 1e5}, {3000, 1e4}}, true, 40, 1, 40 - 250},
      {{{2000, 1e5}, {-2000, 1e5}}, true, 40, 1, 41},        // symmetric: 1 Hz up
      {{{3000, 1e5}, {-3000, 1e4}}, false, 40, 1, 0},        // tracking off stores 0
      {{{3000, 1e5}, {-3000, 1e4}}, true, 40, 0, 0},         // no valid handshake
      {{}, true, 40, 1, 40},                                 // silence: no spread to judge, no creep
  };
  for (const spec_case& c : cases) EXPECT_EQ(evaluate_after(c.tones, c.afc, c.start, c.factor), c.want);
}

}  // namespace

// The accumulated power, whatever the chunk size, is that of each whole run
// of 512 samples windowed, transformed and added with 0 Hz at bin 256.
TEST(SpectrumEstimate, AccumulationIsPerSpectrumWhateverTheChunkSize) {
  char why[512];
  ASSERT_EQ(dsp_fft_load(why), 0) << why;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> draw(-(1 << 22), (1 << 22) - 1);
  std::vector<int32_t> iq(2 * 512 * 3 + 2 * 100);
  for (int32_t& v : iq) v = draw(rng);

  // Reference: the same window, transform and plan sizes, one spectrum at a time.
  static dsp_spec_state ref;
  dsp_spec_init(&ref);
  std::vector<float> want(512, 0.0f);
  for (int32_t s = 0; s < 3; s++) {
    for (int32_t k = 0; k < 512; k++) {
      ref.collect[2 * k] = static_cast<float>(iq[2 * (512 * s + k)]) * ref.window[k];
      ref.collect[2 * k + 1] = static_cast<float>(iq[2 * (512 * s + k) + 1]) * ref.window[k];
    }
    dsp_fft.execute(ref.plan);
    dsp_fft_swap_halves(ref.spectrum, 512);
    for (int32_t k = 0; k < 512; k++)
      want[k] += ref.spectrum[2 * k] * ref.spectrum[2 * k] + ref.spectrum[2 * k + 1] * ref.spectrum[2 * k + 1];
  }

  for (int32_t chunk : {64, 48, 60, 37, 512, 700}) {
    static dsp_spec_state st;
    dsp_spec_init(&st);
    for (float& p : st.power) p = 0;
    st.fill = st.count = 0;
    const int32_t total = static_cast<int32_t>(iq.size() / 2);
    for (int32_t at = 0; at < total; at += chunk)
      dsp_spec_accumulate(&st, iq.data() + 2 * at, std::min(chunk, total - at));
    EXPECT_EQ(st.count, 3) << chunk;
    EXPECT_EQ(st.fill, 100) << chunk;
    for (int32_t k = 0; k < 512; k++) ASSERT_EQ(st.power[k], want[k]) << "chunk " << chunk << ", bin " << k;
  }
}
