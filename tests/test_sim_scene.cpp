// The scene the simulated device libraries share: its language, and its
// synthesis into 8-bit and 16-bit samples at several rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "simulators/scene.h"

namespace {

// Full-scale amplitudes that turn levels into dB relative to full scale. 8-bit samples are
// unsigned bytes centred on 127.5 (see synthesise), so 127.5 is their largest excursion. 16-bit
// signed samples reach 32767.
constexpr double full_8 = 127.5;
constexpr double full_16 = 32767;
// Tuned centre in Hz for every configure. Scene frequencies are written as this plus an offset, so
// 100300000 sits 300 kHz above it.
constexpr double centre = 100000000;

// No library directive handler is passed, and "test" names the source the parser reports in its
// warnings.
sim::scene parse(const std::string& text) {
  sim::scene band;
  sim::parse_text("test scene", text, "test", band, nullptr);
  return band;
}

// n complex samples of the scene at the given width, relative to their zero.
std::vector<std::complex<double>> synthesise(const sim::scene& band, int bits, double rate, size_t n) {
  sim::synth syn;
  std::vector<std::complex<double>> x(n);
  if (bits == 8) {
    syn.configure(band, centre, rate, 1.0, full_8);
    std::vector<uint8_t> b(2 * n);
    syn.fill_u8(band, b.data(), n);
    for (size_t k = 0; k < n; k++) x[k] = {b[2 * k] - 127.5, b[2 * k + 1] - 127.5};
  } else {
    syn.configure(band, centre, rate, 1.0, full_16);
    std::vector<int16_t> i(n), q(n);
    syn.fill_s16(band, i.data(), q.data(), 1, n);
    for (size_t k = 0; k < n; k++) x[k] = {static_cast<double>(i[k]), static_cast<double>(q[k])};
  }
  return x;
}

// Single-bin DFT: it correlates x with a rotator at -hz, advancing it by one multiplication per
// sample. Dividing by n gives the tone's amplitude, so a tone A·e^(j2πhz·t) spanning whole cycles
// returns |A|.
double bin_amplitude(const std::vector<std::complex<double>>& x, double hz, double rate) {
  std::complex<double> acc = 0, rot = std::polar(1.0, -2 * M_PI * hz / rate), w = 1;
  for (const auto& v : x) {
    acc += v * w;
    w *= rot;
  }
  return std::abs(acc) / static_cast<double>(x.size());
}

struct width_rate_case {
  int bits;
  double rate;
};

// Both widths at 2.4 and 3 MS/s, plus a 2.5 MS/s case at 16 bits only.
const width_rate_case widths_and_rates[] = {
    {8, 2400000}, {8, 3000000}, {16, 2400000}, {16, 3000000}, {16, 2500000}};

TEST(SimScene, CarrierHasItsFrequencyAndLevelAtEachWidthAndRate) {
  struct carrier_case {
    double offset;
    double level;
  };
  const carrier_case carriers[] = {{300000, -10}, {-450000, -20}, {1000000, -16}};
  // The probes are the three carrier offsets, DC, and two empty frequencies, so every other case's
  // carrier frequency must read as quiet here.
  const double probes[] = {300000, -450000, 1000000, 0, 150000, -900000};
  for (const auto& wr : widths_and_rates) {
    for (const auto& cc : carriers) {
      SCOPED_TRACE(std::to_string(wr.bits) + " bits, " + std::to_string(wr.rate) + " /s, " +
                   std::to_string(cc.offset) + " Hz");
      // At 0.6 × rate the strong carrier is above half the sample rate. For example, it is 1.44
      // MHz off at 2.4 MS/s.
      sim::scene band = parse("noise -200\nstation carrier " + std::to_string(centre + cc.offset) + " " +
                              std::to_string(cc.level) + "\nstation carrier " +
                              std::to_string(centre + wr.rate * 0.6) + " -3");  // outside the band
      // For example, 2.5 MS/s gives n = 25000, and a 300 kHz probe then spans exactly 3000 cycles.
      const size_t n = static_cast<size_t>(wr.rate / 100);  // 10 ms: every probe on a whole bin
      auto x = synthesise(band, wr.bits, wr.rate, n);
      const double full = wr.bits == 8 ? full_8 : full_16;
      // A level of -10 dB means a bin amplitude near 0.316 × full scale, within 0.3 dB.
      EXPECT_NEAR(20 * std::log10(bin_amplitude(x, cc.offset, wr.rate) / full), cc.level, 0.3);
      // 8-bit rounding leaves spurs near -50 dB; 16-bit ones are far lower.
      const double floor_db = wr.bits == 8 ? -45 : -80;
      // The carrier's own bin is skipped, and every other probe must stay under the floor.
      for (double p : probes)
        if (p != cc.offset) {
          EXPECT_LT(20 * std::log10(bin_amplitude(x, p, wr.rate) / full), floor_db) << p;
        }
    }
  }
}

TEST(SimScene, NoiseHasItsPowerAtEachWidth) {
  const double levels[] = {-30, -15};
  for (const auto& wr : widths_and_rates) {
    for (double db : levels) {
      SCOPED_TRACE(std::to_string(wr.bits) + " bits, " + std::to_string(db) + " dB");
      // 100000 samples keep the averaged power steady enough for a 0.3 dB tolerance.
      auto x = synthesise(parse("noise " + std::to_string(db)), wr.bits, wr.rate, 100000);
      double p = 0;
      std::complex<double> mean = 0;
      for (const auto& v : x) {
        p += std::norm(v);
        mean += v;
      }
      const double full = wr.bits == 8 ? full_8 : full_16;
      // Mean |x|² over full² gives the noise level in dB. For example, -15 dB means mean power
      // near 0.0316 × full².
      EXPECT_NEAR(10 * std::log10(p / static_cast<double>(x.size()) / (full * full)), db, 0.3);
      // The mean must stay under 0.2% of full scale, which is about 0.255 of a code at 8 bits, so
      // no DC offset creeps in.
      EXPECT_LT(std::abs(mean) / static_cast<double>(x.size()), full * 0.002);
    }
  }
}

// The two widths are one signal at two resolutions.
TEST(SimScene, BothWidthsCarryTheSameSignal) {
  // Noise at -200 dB is far below one code step, leaving only the stations to compare.
  sim::scene band = parse("noise -200\nstation fm 100100000 -6 audio=tone:1000\nstation psk4 99700000 -12\n"
                          "station am 100400000 -10 audio=speech");
  const size_t n = 60000;
  auto x8 = synthesise(band, 8, 3000000, n);
  auto x16 = synthesise(band, 16, 3000000, n);
  double worst = 0, biggest = 0;
  for (size_t k = 0; k < n; k++) {
    // Both widths are normalised to full scale first. The bound of 1.5 codes at 8 bits allows for
    // rounding in each component.
    worst = std::max(worst, std::abs(x8[k] / full_8 - x16[k] / full_16));
    biggest = std::max(biggest, std::abs(x16[k] / full_16));
  }
  EXPECT_LT(worst, 1.5 / full_8) << "beyond 8-bit rounding";
  // The 16-bit signal must exceed half of full scale, so the comparison is not met by
  // near-silence.
  EXPECT_GT(biggest, 0.5);
}

TEST(SimScene, SeparateAndInterleavedArraysHoldTheSameSamples) {
  sim::scene band = parse("noise -40\nstation fm 100200000 -10");
  const size_t n = 5000;
  sim::synth a, b;
  // The two synths are configured identically, so both start from the same state. One writes
  // separate arrays, and the other writes one array with stride 2 from offsets 0 and 1.
  a.configure(band, centre, 3000000, 1.0, full_16);
  b.configure(band, centre, 3000000, 1.0, full_16);
  std::vector<int16_t> i(n), q(n), iq(2 * n);
  a.fill_s16(band, i.data(), q.data(), 1, n);
  b.fill_s16(band, iq.data(), iq.data() + 1, 2, n);
  for (size_t k = 0; k < n; k++) {
    ASSERT_EQ(i[k], iq[2 * k]) << k;
    ASSERT_EQ(q[k], iq[2 * k + 1]) << k;
  }
}

// The modulation goes on at its own rate whatever the delivery size: a
// stream cut into deliveries that end inside a modulation step holds the
// same samples as one delivery of the whole.
TEST(SimScene, DeliveriesOfAnySizeHoldTheSameSamples) {
  sim::scene band = parse("noise -200\nstation fm 100200000 -10 audio=tone:1000\nstation am 99900000 -10");
  const size_t n = 10000;
  // 1250 divides 10000, but 7 does not: its last piece is trimmed by std::min to 10000 mod 7 = 4
  // samples.
  for (size_t delivery : {1250, 7, 16, 1}) {
    SCOPED_TRACE(delivery);
    sim::synth whole, pieces;
    whole.configure(band, centre, 3000000, 1.0, full_16);
    pieces.configure(band, centre, 3000000, 1.0, full_16);
    std::vector<int16_t> i(n), q(n), pi(n), pq(n);
    whole.fill_s16(band, i.data(), q.data(), 1, n);
    for (size_t at = 0; at < n; at += delivery)
      pieces.fill_s16(band, pi.data() + at, pq.data() + at, 1, std::min(delivery, n - at));
    for (size_t k = 0; k < n; k++) {
      ASSERT_EQ(i[k], pi[k]) << k;
      ASSERT_EQ(q[k], pq[k]) << k;
    }
  }
}

// A -1 dB carrier stays inside full scale, a +3 dB one peaks at about 1.41 × full scale, and 3 dB
// noise exceeds it on its peaks.
TEST(SimScene, SixteenBitSamplesClipAndAreCounted) {
  struct clip_case {
    const char* scene;
    bool clips;
  };
  const clip_case cases[] = {{"noise -200\nstation carrier 100300000 -1", false},
                             {"noise -200\nstation carrier 100300000 3", true},
                             {"noise 3", true}};
  for (const auto& cc : cases) {
    SCOPED_TRACE(cc.scene);
    sim::scene band = parse(cc.scene);
    sim::synth syn;
    syn.configure(band, centre, 3000000, 1.0, full_16);
    const size_t n = 30000;
    std::vector<int16_t> i(n), q(n);
    // fill_s16 returns the count of clipped samples, and the clipped ones are pinned at -32768 or
    // 32767.
    size_t clipped = syn.fill_s16(band, i.data(), q.data(), 1, n);
    EXPECT_EQ(clipped > 0, cc.clips);
    auto [lo, hi] = std::minmax_element(i.begin(), i.end());
    EXPECT_EQ(*lo == -32768 || *hi == 32767, cc.clips);
  }
}

// A retune keeps each station running: its phase goes on where it was.
TEST(SimScene, ReconfiguringKeepsTheStationsRunning) {
  // The carrier starts 300 kHz above the centre. Retuning the centre up by 100 kHz leaves it 200
  // kHz above.
  sim::scene band = parse("noise -200\nstation carrier 100300000 -6");
  sim::synth syn;
  syn.configure(band, centre, 3000000, 1.0, full_16);
  std::vector<int16_t> i(1000), q(1000);
  syn.fill_s16(band, i.data(), q.data(), 1, 1000);
  double before = std::arg(std::complex<double>(i[999], q[999]));
  syn.configure(band, centre + 100000, 3000000, 1.0, full_16);
  syn.fill_s16(band, i.data(), q.data(), 1, 1);
  double after = std::arg(std::complex<double>(i[0], q[0]));
  // One sample on at the new offset of 200 kHz.
  double step = std::remainder(after - before, 2 * M_PI);
  EXPECT_NEAR(step, 2 * M_PI * 200000 / 3000000, 0.01);
}

TEST(SimScene, SharedDirectivesAndTheLibrarysOwn) {
  std::vector<std::string> own_seen;
  // The handler reports unknown for words it does not own and returns bad with a message for a
  // wrong word count. In the fifth case, the lone "mine" adds one warning.
  sim::directive_fn own = [&](const std::vector<std::string>& w, std::string& err) {
    if (w[0] != "mine") return sim::verdict::unknown;
    if (w.size() != 2) {
      err = "'mine' takes one word";
      return sim::verdict::bad;
    }
    own_seen.push_back(w[1]);
    return sim::verdict::ok;
  };
  struct parse_case {
    const char* text;
    size_t stations;
    double noise;
    bool realtime;
    int64_t gone_after;
    size_t own;
    size_t warnings;
  };
  // Empty text keeps the defaults: noise -45, realtime on, gone_after -1. Semicolons split
  // directives like newlines, and a # comment runs to the end of the line, so "mine c" is not
  // seen. "pacing fast" turns realtime off. In the last case, one of the two stations is refused
  // with one warning.
  const parse_case cases[] = {
      {"", 0, -45, true, -1, 0, 0},
      {"noise -50; pacing fast; station fm 100000000 -20 dev=3000", 1, -50, false, -1, 0, 0},
      {"mine a\nmine b # comment; mine c", 0, -45, true, -1, 2, 0},
      {"gone_after 7; reopen 300; mine x; stall_after 2", 0, -45, true, 7, 1, 0},
      {"noise loud\nstation fm 1 99\nbogus 3\nmine", 0, -45, true, -1, 0, 4},
      {"station psk4 100000000 -30 sync=1 seed=5; station am 1e8 -3 depth=120", 1, -45, true, -1, 0, 1},
  };
  for (const auto& pc : cases) {
    SCOPED_TRACE(pc.text);
    own_seen.clear();
    sim::scene band;
    // Warnings go to stderr, one line each, so newlines count them. Each warning begins with the
    // name, the source and "line".
    testing::internal::CaptureStderr();
    sim::parse_text("test scene", pc.text, "inline", band, own);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(band.stations.size(), pc.stations);
    EXPECT_EQ(band.noise_db, pc.noise);
    EXPECT_EQ(band.realtime, pc.realtime);
    EXPECT_EQ(band.gone_after, pc.gone_after);
    EXPECT_EQ(own_seen.size(), pc.own);
    EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), '\n')), pc.warnings) << err;
    if (pc.warnings) {
      EXPECT_EQ(err.rfind("test scene: inline line ", 0), 0u) << err;
    }
  }
}

}  // namespace

namespace {

TEST(SimSymbols, FramePatternsAndPolarity) {
  // The pattern's levels, oldest first: negative where its sign bit is set,
  // outer (3) where its outer bit is set; inverted polarity negates them.
  struct pattern_case {
    int sync;
    bool invert;
    uint32_t sign, outer;
  };
  const pattern_case cases[] = {
      {24, false, 0x04CF5F, 0x1FFFFF}, {21, false, 0x1E0ACC, 0x1FFFFF}, {21, true, 0x01F533, 0x1FFFFF}};
  for (const pattern_case& c : cases) {
    sim::symbol_gen g;
    // Both the seed and the sync length go to start. The loop shifts each symbol in from the
    // right, so the oldest symbol ends in the highest bit.
    g.start(12345, c.sync, c.invert);
    uint32_t sign = 0, outer = 0;
    for (int i = 0; i < c.sync; i++) {
      const int v = g.next();
      sign = (sign << 1) | (v < 0 ? 1u : 0u);
      outer = (outer << 1) | (v == 3 || v == -3 ? 1u : 0u);
    }
    EXPECT_EQ(sign, c.sign) << c.sync << (c.invert ? " inverted" : "");
    EXPECT_EQ(outer, c.outer);
    // The next frame starts 360 symbols after the first.
    for (int i = c.sync; i < 360; i++) g.next();
    const int first = g.next();
    // The next frame's first symbol must carry the sign of the pattern's oldest bit, so the sync
    // pattern repeats frame after frame.
    EXPECT_EQ(first < 0, ((c.sign >> (c.sync - 1)) & 1) != 0);
  }
}

}  // namespace
