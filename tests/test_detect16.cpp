// Digital detector of the 16-bit receivers on synthetic channel samples as
// the chain hands them on (after the quarter-rate mix: the carrier advances a
// quarter turn a sample): the pieces it shares with the 8-bit detector, the
// lock and its quality block by block, silence and a clean carrier, a
// retune, the calling conditions of the receiver's glue, and the symbol grid
// kept across phase wraps while the symbol clock drifts.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "dsp/detect16.h"
#include "receiver/rx_detect.h"

namespace {

constexpr int32_t device_hz = 100750000;

// A four-level signal with a symbol period of `period` samples: the phase
// advances a quarter turn per sample, steps by the symbol's level x 1/8 turn
// at each symbol's start, and the envelope (sin^2 over one symbol) peaks at
// the symbol's middle, at start + offset + (k + 1/2) x period.
struct four_level {
  double period = 10;
  double offset = 0;     // the first symbol starts here
  double level = 1 << 10;
  double carrier = 0;
  int64_t n = 0;         // samples made
  int64_t symbol = -1;   // index of the symbol being sent
  std::vector<int> levels;

  // -3, -1, +1, +3 from a hash of the symbol's index: no period a doubled or
  // lost symbol could hide in.
  static int level_of(int64_t k) {
    const uint32_t h = static_cast<uint32_t>(k) * 2654435761u;
    return static_cast<int>((h >> 13) & 3) * 2 - 3;
  }
  void make(int64_t count, std::vector<int32_t>& out) {
    for (int64_t i = 0; i < count; i++, n++) {
      const double t = (static_cast<double>(n) - offset) / period;
      const int64_t k = static_cast<int64_t>(std::floor(t));
      while (symbol < k) {
        symbol++;
        carrier += level_of(symbol) * M_PI / 4;
        levels.push_back(level_of(symbol));
      }
      const double frac = t - std::floor(t);
      const double e = level * std::sin(M_PI * frac) * std::sin(M_PI * frac);
      const double ph = carrier + M_PI / 2 * static_cast<double>(n);
      out.push_back(static_cast<int32_t>(std::lround(e * std::cos(ph))));
      out.push_back(static_cast<int32_t>(std::lround(e * std::sin(ph))));
    }
  }
};

// The client's code of a symbol value at scale 8,192: level L gives code
// (L + 3) / 2.
int code_of(int16_t v) {
  const int32_t c = (v + 16384) / 8192;
  return c < 0 ? 0 : (c > 3 ? 3 : c);
}

struct det16 : ::testing::Test {
  dsp_det16_state st{};
  dsp_offset_memory mem{};
  dsp_det_tracking track{};
  std::vector<int16_t> symbols;  // every batch, in order

  void SetUp() override {
    dsp_det16_reset(&st);
    dsp_offset_clear(&mem);
    // The first chunk only takes note of the frequency.
    const int32_t none[96] = {};
    EXPECT_FALSE(dsp_detector16(&st, &mem, none, 48, device_hz, &track));
  }
  // Feeds iq in chunks of 48; returns the quality after each finished block.
  std::vector<int32_t> feed(const std::vector<int32_t>& iq, int32_t hz = device_hz) {
    std::vector<int32_t> quality;
    for (size_t k = 0; k + 96 <= iq.size(); k += 96) {
      const int32_t fill = st.fill;
      if (dsp_detector16(&st, &mem, iq.data() + k, 48, hz, &track))
        symbols.insert(symbols.end(), st.batch, st.batch + dsp_det16_batch);
      if (st.fill < fill) quality.push_back(st.quality);
    }
    return quality;
  }
};

}  // namespace

TEST(DetectPieces, PhaseSumsWrapAndTheBestPhaseTakesTiesHigh) {
  std::vector<uint32_t> power(720, 0);
  for (int32_t j = 0; j < 72; j++) power[3 + 10 * j] = 1u << 26;  // 72 x 2^26 wraps to 2^31
  uint32_t sums[10];
  dsp_det_phase_sums(power.data(), 72, sums);
  for (int32_t k = 0; k < 10; k++) EXPECT_EQ(sums[k], k == 3 ? 0x20000001u : 1u) << k;  // 1 + 72 x 2^26 modulo 2^32

  struct row {
    uint32_t sums[10];
    int64_t scale;
    int32_t best;
    int64_t ratio;
  } rows[] = {
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 100000, 9, 100000},            // all alike: the highest phase
      {{5, 1, 1, 1, 1, 1, 1, 1, 1, 5}, 100000, 9, 500000},            // a tie between 0 and 9
      {{1, 1, 400, 1, 1, 8, 1, 200, 1, 1}, 100, 5, 800},              // against the opposite phase, not the largest
      {{7, 1, 1, 1, 1, 0, 1, 1, 1, 1}, 100, 0, 700},                  // a sum of 0 divides as 1
      {{0xFFFFFFFFu, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 100000, 0, 0xFFFFFFFFll * 100000},  // no 32-bit truncation
  };
  for (const row& r : rows) {
    int64_t ratio = -1;
    EXPECT_EQ(dsp_det_best_phase(r.sums, r.scale, &ratio), r.best);
    EXPECT_EQ(ratio, r.ratio);
  }
  // The symbol value is the angle of x conj(w) turned by half a turn.
  const int32_t w[2] = {1000, 0}, ahead[2] = {0, 1000}, back[2] = {-1000, 0};
  EXPECT_EQ(dsp_det_symbol(w, w), -16384);
  EXPECT_EQ(dsp_det_symbol(ahead, w), -8192);
  EXPECT_EQ(dsp_det_symbol(back, w), 0);
}

namespace {

// Where the codes of `got` start in the sent levels: the first 96 codes
// looked up anywhere; -1 when they are not there.
int64_t start_in(const std::vector<int16_t>& got, const std::vector<int>& levels) {
  constexpr size_t key = 96;
  if (got.size() < key) return -1;
  for (size_t j = 0; j + key <= levels.size(); j++) {
    size_t i = 0;
    while (i < key && code_of(got[i]) == (levels[j + i] + 3) / 2) i++;
    if (i == key) return static_cast<int64_t>(j);
  }
  return -1;
}

// How many codes from the start agree with the sent levels in order.
size_t agreeing(const std::vector<int16_t>& got, const std::vector<int>& levels, int64_t from) {
  size_t i = 0;
  while (i < got.size() && from + static_cast<int64_t>(i) < static_cast<int64_t>(levels.size()) &&
         code_of(got[i]) == (levels[static_cast<size_t>(from) + i] + 3) / 2)
    i++;
  return i;
}

}  // namespace

// One phase winning block after block: quality 81, 160, 238, 315, 391, 465,
// 538, locked with the seventh block; from then on 72 symbols a block, in
// batches of 80, the very levels that were sent.
TEST_F(det16, CleanSignalLocksWithTheSeventhBlockAndSendsItsLevels) {
  four_level sig;  // powers below 2^20: the shift stays 0
  std::vector<int32_t> iq;
  sig.make(40 * 720, iq);
  const std::vector<int32_t> quality = feed(iq);
  ASSERT_GE(quality.size(), 7u);
  EXPECT_EQ(std::vector<int32_t>(quality.begin(), quality.begin() + 7),
            (std::vector<int32_t>{81, 160, 238, 315, 391, 465, 538}));
  EXPECT_EQ(st.shift, 0);
  EXPECT_TRUE(st.locked);
  EXPECT_EQ(st.symbol_phase, 5);  // the envelope peaks at 5, 15, 25, ...
  // Blocks 7 to 40 give 34 x 72 symbols: 30 full batches.
  ASSERT_EQ(symbols.size(), 30u * dsp_det16_batch);
  // The first symbol is the one at position 5 of the seventh block.
  EXPECT_EQ(start_in(symbols, sig.levels), 6 * 72);
  EXPECT_EQ(agreeing(symbols, sig.levels, 6 * 72), symbols.size());
}

// Neither silence (every sum 1, every ratio alike) nor a clean carrier
// (every sum alike, or alike every other phase: the even/odd ripple a
// carrier at the channel's centre comes out of the 16-bit front end with)
// shows a symbol clock: no block scores, nothing locks, no symbol goes out;
// a lock fades once its signal has gone silent.
TEST_F(det16, SilenceAndACleanCarrierDoNotLock) {
  struct row {
    const char* what;
    double amplitude;  // of a carrier a quarter turn a sample; 0 is silence
    double odd;        // odd samples' amplitude against the even ones'
  } rows[] = {{"silence", 0, 1},
              {"carrier, powers below 2^20", 1 << 9, 1},
              {"carrier near full scale", 1 << 22, 1},
              {"carrier with an even/odd ripple", 1 << 20, 0.85}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    SetUp();
    std::vector<int32_t> iq;
    for (int32_t n = 0; n < 100 * 720; n++) {
      const double a = n % 2 ? r.amplitude * r.odd : r.amplitude;
      iq.push_back(static_cast<int32_t>(std::lround(a * std::cos(M_PI / 2 * n))));
      iq.push_back(static_cast<int32_t>(std::lround(a * std::sin(M_PI / 2 * n))));
    }
    for (int32_t q : feed(iq)) EXPECT_EQ(q, 0);
    EXPECT_FALSE(st.locked);
    EXPECT_TRUE(symbols.empty());
  }

  SetUp();
  four_level sig;
  std::vector<int32_t> iq;
  sig.make(20 * 720, iq);
  feed(iq);
  ASSERT_TRUE(st.locked);
  const std::vector<int32_t> silent(2 * 400 * 720, 0);
  const std::vector<int32_t> quality = feed(silent);
  EXPECT_FALSE(st.locked);
  for (size_t b = 1; b < quality.size(); b++) EXPECT_LE(quality[b], quality[b - 1]);
}

// A retune restarts the block and takes the offset remembered for the new
// frequency; the lock and the scores stay.
TEST_F(det16, RetuneRestartsTheBlockButKeepsTheLock) {
  four_level sig;
  std::vector<int32_t> iq;
  sig.make(10 * 720 + 240, iq);
  feed(iq);
  ASSERT_TRUE(st.locked);
  ASSERT_EQ(st.fill, 240);
  dsp_offset_store(&mem, device_hz + 25000, 250);
  int32_t scores[10];
  std::copy(st.score, st.score + 10, scores);
  EXPECT_FALSE(dsp_detector16(&st, &mem, iq.data(), 48, device_hz + 25000, &track));
  EXPECT_EQ(st.fill, 0);
  EXPECT_EQ(track.shift_hz, 250);
  EXPECT_EQ(track.offset_estimate, 250);
  EXPECT_TRUE(st.locked);
  EXPECT_TRUE(std::equal(scores, scores + 10, st.score));
  // A frequency without a remembered offset gives 0.
  EXPECT_FALSE(dsp_detector16(&st, &mem, iq.data(), 48, device_hz, &track));
  EXPECT_EQ(track.shift_hz, 0);
}

// Where a block's symbols start and how many it gives, by the previous and
// the new phase: a wrap from 9 to 0 moved the instants one sample later (the
// symbol at 0 is the previous block's last), one from 0 to 9 one sample
// earlier (the next symbol stands at -1, in the history, and is compared
// with -11).
TEST_F(det16, PhaseWrapsKeepTheSymbolGrid) {
  struct row {
    int32_t previous, phase;
    int32_t first, count;
  } rows[] = {{3, 3, 3, 72}, {3, 4, 4, 72}, {4, 3, 3, 72}, {9, 0, 10, 71}, {0, 9, -1, 73}, {9, 9, 9, 72}, {0, 0, 0, 72}};
  std::vector<int32_t> block(2 * (dsp_det16_history + dsp_det16_block));
  uint32_t h = 1;
  for (int32_t& v : block) {
    h = h * 1664525u + 1013904223u;
    v = static_cast<int32_t>(h >> 12) - (1 << 19);
  }
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.previous) + " -> " + std::to_string(r.phase));
    std::copy(block.begin(), block.end(), st.samples);
    st.previous_phase = r.previous;
    st.pending_count = 0;
    EXPECT_FALSE(dsp_extract_symbols(&st, r.phase, dsp_det16_block));
    ASSERT_EQ(st.extracted, r.count);
    ASSERT_EQ(st.pending_count, r.count);
    auto at = [&](int32_t pos) { return block.data() + 2 * (pos + dsp_det16_history); };
    for (int32_t k = 0; k < r.count; k++) {
      const int32_t s = r.first + 10 * k;
      ASSERT_EQ(st.pending[k], dsp_det_symbol(at(s), at(s - 10))) << k;
    }
    EXPECT_EQ(st.previous_phase, r.phase);
    // The last 20 samples are the next block's history.
    EXPECT_TRUE(std::equal(at(700), at(720), st.samples));
  }
}

// The symbol clock 1e-3 off 4,800 symbols/s either way: the instants move
// 0.72 samples a block and the phase wraps every 14 blocks or so. Taken at
// the phase nearest the instants, block after block, every symbol comes out
// once, in order: none doubled or lost at a wrap.
TEST_F(det16, DriftingClockLosesAndDoublesNoSymbolAcrossWraps) {
  for (double period : {10 / (1 + 1e-3), 10 / (1 - 1e-3)}) {
    SCOPED_TRACE(period);
    SetUp();
    four_level sig;
    sig.period = period;
    sig.offset = 2.3;
    const int32_t blocks = 60;
    std::vector<int32_t> iq;
    sig.make(int64_t{blocks} * 720, iq);
    int32_t wraps = 0, previous = -1;
    std::vector<int16_t> got;
    for (int32_t b = 0; b < blocks; b++) {
      std::copy(iq.begin() + 2 * 720 * b, iq.begin() + 2 * 720 * (b + 1), st.samples + 2 * dsp_det16_history);
      // The instant nearest the block's middle decides its phase.
      const double mid = 720.0 * b + 360;
      const double k = std::floor((mid - sig.offset) / period);
      const int32_t phase = static_cast<int32_t>(std::lround(sig.offset + (k + 0.5) * period)) % 10;
      if (b == 0) st.previous_phase = phase;
      if ((previous == 9 && phase == 0) || (previous == 0 && phase == 9)) wraps++;
      previous = phase;
      st.pending_count = 0;
      dsp_extract_symbols(&st, phase, dsp_det16_block);
      got.insert(got.end(), st.pending, st.pending + st.pending_count);
    }
    EXPECT_GE(wraps, 3);
    // The first block's first symbol has no true predecessor; from the
    // second on, every symbol is the next one sent.
    const std::vector<int16_t> after_first(got.begin() + 1, got.end());
    const int64_t from = start_in(after_first, sig.levels);
    ASSERT_GE(from, 0);
    EXPECT_EQ(agreeing(after_first, sig.levels, from), after_first.size());
  }
}

// The whole detector under a slow drift (1e-4: one sample in 14 blocks): it
// follows the moving phase through its wraps and stays on the symbol grid.
TEST_F(det16, DetectorFollowsASlowDrift) {
  for (double period : {10 / (1 + 1e-4), 10 / (1 - 1e-4)}) {
    SCOPED_TRACE(period);
    SetUp();
    symbols.clear();
    four_level sig;
    sig.period = period;
    std::vector<int32_t> iq;
    sig.make(400 * 720, iq);
    feed(iq);
    ASSERT_TRUE(st.locked);
    ASSERT_GT(symbols.size(), 300u * 72);
    const int64_t from = start_in(symbols, sig.levels);
    ASSERT_GE(from, 0);
    EXPECT_EQ(agreeing(symbols, sig.levels, from), symbols.size());
  }
}

// The receiver's glue runs the detector only where the chain calls it with
// network output in FM (run) and the filter passes 9,500 to 12,500 Hz;
// elsewhere the lock is cleared and the channel keeps its audio.
TEST(Detect16Glue, RunsOnlyThroughTheDigitalFilters) {
  rx_test_reset();
  dsp_filters_design();
  rx.device_hz.store(device_hz);
  four_level sig;
  std::vector<int32_t> iq;
  sig.make(20 * 720, iq);
  auto run = [&](bool on) {
    int32_t level = 0;
    for (size_t k = 0; k + 96 <= iq.size(); k += 96) level = rx_detect16_chunk(iq.data() + k, 48, on);
    return level;
  };
  struct row {
    int32_t table, index;
    bool run;
    bool locks;
  } rows[] = {{0, 3, true, true}, {0, 2, true, true}, {0, 1, true, false}, {0, 4, true, false}, {0, 3, false, false}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.table) + "/" + std::to_string(r.index) + (r.run ? " run" : ""));
    dsp_det16_reset(&rx_det16);
    rx.filter_current.store(&dsp_filter_tables[r.table][r.index]);
    const int32_t pass = dsp_filter_tables[r.table][r.index].pass_hz;
    ASSERT_EQ(r.locks, r.run && pass >= 9500 && pass <= 12500) << pass;
    EXPECT_EQ(run(r.run), r.locks ? dsp_digital_level : 0);
    EXPECT_EQ(rx_det16.locked, r.locks);
  }
}
