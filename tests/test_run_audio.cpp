// recv_a heard through the loudspeaker (and recv_b and recv_c beside it):
// the program runs against the simulated device with SDL's disk audio driver, which writes what the sound
// card would play (16-bit mono, 48,000 samples/s) into a file. The file is
// judged as a listener would: which tone is heard, how loud, whether the
// noise filter takes away high tones, whether mute and the AM mode act.
//
// The disk driver writes silence whenever nothing is queued, so every
// measurement looks for a stretch where the tone is present and analyses
// that; gaps (the player running dry) are avoided, never measured.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/audio_run.h"

namespace {

namespace fsys = std::filesystem;

constexpr double audio_rate = 48000.0;
constexpr int32_t station_hz = 100500000;
const char* const tune = "-f100.5";

// ------------------------------------------------------------ analysis ----

// Peak amplitude of the component at hz in samples [from, from + n), through
// a Hann window (so that a frequency between bins and the window edges do
// not leak into the estimate).
double tone_level(const std::vector<int16_t>& s, size_t from, size_t n, double hz) {
  std::complex<double> acc = 0;
  double wsum = 0;
  const double w = 2 * M_PI * hz / audio_rate;
  for (size_t k = 0; k < n; k++) {
    const double win = 0.5 - 0.5 * std::cos(2 * M_PI * (static_cast<double>(k) + 0.5) / static_cast<double>(n));
    acc += win * s[from + k] * std::polar(1.0, -w * static_cast<double>(k));
    wsum += win;
  }
  return 2 * std::abs(acc) / wsum;
}

// The frequency with the most energy between 100 Hz and 20 kHz, to 5 Hz.
double dominant_hz(const std::vector<int16_t>& s, size_t from, size_t n) {
  double best_hz = 0, best = -1;
  for (double hz = 100; hz <= 20000; hz += 25) {
    const double v = tone_level(s, from, n, hz);
    if (v > best) best = v, best_hz = hz;
  }
  for (double hz = best_hz - 25; hz <= best_hz + 25; hz += 5) {
    const double v = tone_level(s, from, n, hz);
    if (v > best) best = v, best_hz = hz;
  }
  return best_hz;
}

// The FM discriminator's response to a tone, computed from its definition in
// floating point: per sample, the phase step of the tone-modulated carrier
// plus the quarter turn of the mix, the rational arc approximation with
// K = 200,000,000 / pass_hz, and the fundamental of the result. This is what
// the chain must deliver at volume 100 (the channel filter passes the tone's
// main sidebands almost unchanged).
double fm_expected_level(double dev_hz, double tone_hz, int32_t pass_hz) {
  const double big_k = static_cast<double>(200000000 / pass_hz);
  const size_t n = 48000;  // one second: a whole number of periods
  auto phase = [&](double k) { return -dev_hz / tone_hz * std::cos(2 * M_PI * tone_hz * k / audio_rate); };
  std::vector<int16_t> out(n);
  for (size_t k = 0; k < n; k++) {
    const double kd = static_cast<double>(k);
    const double step = M_PI / 2 + phase(kd) - phase(kd - 1);
    const double x = std::sin(step), y = std::cos(step), a = std::fabs(x);
    const double t = y >= 0 ? big_k - big_k * (y - a) / (y + a) : 3 * big_k - big_k * (y + a) / (a - y);
    const double r = std::clamp(t - 2 * big_k, -32767.0, 32767.0);
    out[k] = static_cast<int16_t>(std::lround(x >= 0 ? r : -r));
  }
  return tone_level(out, 0, n, tone_hz);
}

// Gain of the audio noise filters at hz, from their taps (outermost to
// centre, mirrored; the 87-tap filter has its own centre tap) scaled by
// 50,000.
double noise_filter_gain(int mode, double hz) {
  static const std::vector<int> half_1 = {
      553,  -303, -224, -159,  -102,  -50,   0,    37,   68,   88,   92,   81,   54,   16,   -29,  -71,  -104, -120,
      -116, -90,  -46,  11,    67,    115,   145,  148,  124,  74,   7,    -67,  -133, -179, -193, -172, -118, -37,
      57,   146,  214,  246,   233,   175,   80,   -38,  -157, -255, -311, -313, -255, -144, 0,    160,  300,  393,
      419,  367,  241,  58,    -152,  -352,  -502, -570, -536, -395, -164, 124,  419,  666,  814,  823,  672,  369,
      -51,  -527, -979, -1317, -1458, -1333, -906, -175, 823,  2010, 3279, 4507, 5566, 6343, 6755};
  static const std::vector<int> half_2 = {-479, 535,  328,  203,  115,  43,   -28,  -98,   -165,  -222, -261,
                                          -275, -257, -205, -120, -8,   122,  256,  376,   467,   513,  500,
                                          423,  281,  82,   -160, -420, -671, -881, -1018, -1051, -956, -719,
                                          -335, 187,  829,  1557, 2331, 3103, 3824, 4445,  4922,  5223};
  std::vector<int> taps = mode == 1 ? half_1 : half_2;
  if (mode == 2) taps.push_back(5325);
  const std::vector<int>& half = mode == 1 ? half_1 : half_2;
  taps.insert(taps.end(), half.rbegin(), half.rend());
  std::complex<double> h = 0;
  for (size_t k = 0; k < taps.size(); k++)
    h += static_cast<double>(taps[k]) * std::polar(1.0, -2 * M_PI * hz / audio_rate * static_cast<double>(k));
  return std::abs(h) / 50000;
}

// ------------------------------------------------------------- running ----

constexpr size_t window = 12000;  // 250 ms analysed at a time
constexpr size_t settle = 14400;  // 300 ms after the first sound
// Keys act within one main-loop turn, but the player may still hold up to
// 20 buffers of 50 ms queued before the key: what follows a key is judged
// from 1.3 s later on.
constexpr size_t key_latency = 62400;

// The first stretch of `window` samples from `from` on that has no gap, or
// npos.
size_t clean_window(const std::vector<int16_t>& s, size_t from) {
  for (size_t at = from; at + window <= s.size(); at += 2400)
    if (without_gap(s, at, window)) return at;
  return std::string::npos;
}

struct receiver_run : audio_run {
  using audio_run::audio_run;

  // Waits until the player has written a stretch of `window` samples without
  // gaps from `from` on and returns its start with the samples so far; npos
  // when the receiver ended or ten more seconds of playback brought none.
  size_t wait_clean(size_t from, std::vector<int16_t>& s) {
    for (int i = 0; i < 3000; i++) {
      s = audio();
      const size_t at = clean_window(s, from);
      if (at != std::string::npos) return at;
      if (s.size() > from + 480000 || ended()) break;
      drain_terminal();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string::npos;
  }
};

struct heard {
  bool ok = false;
  std::string why;
  std::vector<int16_t> s;
  size_t at = 0;  // start of the analysed window
};

// Runs recv_a with the options until a clean stretch of audio has been
// played, ends it by closing the console, and returns the stretch.
heard listen(const std::string& scene, const std::vector<std::string>& args) {
  heard h;
  receiver_run r;
  r.scene(scene);
  r.start(args);
  const size_t onset = r.wait_sound();
  h.at = r.wait_clean(onset + settle, h.s);
  const int code = r.close_console();
  if (code != 0) {
    h.why = "exit code " + std::to_string(code) + "\n" + r.output();
    return h;
  }
  if (onset >= h.s.size()) {
    h.why = "no sound at all\n" + r.output();
    return h;
  }
  if (h.at == std::string::npos) {
    h.why = "no stretch without gaps\n" + r.output();
    return h;
  }
  h.ok = true;
  return h;
}

// An FM station carrying one tone, well above the noise. The runs use gain
// 29.0 dB, the simulated tuner's reference gain, at which levels are as
// written here.
std::string fm_scene(int dev_hz, int tone_hz) {
  return "noise -50;station fm " + std::to_string(station_hz) + " -15 dev=" + std::to_string(dev_hz) +
         " audio=tone:" + std::to_string(tone_hz);
}

// ---------------------------------------------------------------- tests ----

TEST(RecvAAudio, FmToneIsHeardAtTheLevelTheVolumeSets) {
  // 1,500 Hz deviation in the default 7.6 kHz filter: well inside the 16-bit
  // range at volume 100 and 200, far beyond it at 500.
  const double expected_100 = fm_expected_level(1500, 1000, 7600);
  struct row {
    int volume;
    bool clipped;
  } rows[] = {{100, false}, {50, false}, {200, false}, {500, true}};
  double level_100 = 0;
  for (const row& c : rows) {
    SCOPED_TRACE("volume " + std::to_string(c.volume));
    const heard h = listen(fm_scene(1500, 1000), {tune, "-g29.0", "-q0", "-v" + std::to_string(c.volume)});
    ASSERT_TRUE(h.ok) << h.why;
    EXPECT_NEAR(dominant_hz(h.s, h.at, window), 1000, 10);
    const double level = tone_level(h.s, h.at, window, 1000);
    if (c.volume == 100) level_100 = level;
    if (!c.clipped) {
      EXPECT_NEAR(level / expected_100, c.volume / 100.0, 0.05 * c.volume / 100.0)
          << "level " << level << ", expected at volume 100: " << expected_100;
      if (level_100 > 0) {
        EXPECT_NEAR(level / level_100, c.volume / 100.0, 0.03 * c.volume / 100.0);
      }
      continue;
    }
    // Clipped, not wrapped: the waveform sits on both rails for a good part
    // of each period and never jumps from one rail to the other.
    size_t top = 0, bottom = 0, jumps = 0;
    for (size_t k = h.at; k < h.at + window; k++) {
      top += h.s[k] == 32767;
      bottom += h.s[k] == -32768;
      if (k > h.at && std::abs(h.s[k] - h.s[k - 1]) > 20000) jumps++;
    }
    EXPECT_GT(top, window / 10) << "samples at 32,767";
    EXPECT_GT(bottom, window / 10) << "samples at -32,768";
    EXPECT_EQ(jumps, 0u) << "wrapped samples";
  }
}

TEST(RecvAAudio, NoiseFilterTakesHighTonesAndKeepsLowOnes) {
  // The widest channel filter (22 kHz), so that a 6 kHz tone reaches the
  // audio at all: its FM sidebands lie 6 kHz off the carrier.
  const int tones[2] = {1000, 6000};
  double off_level[2] = {0, 0};
  for (int t = 0; t < 2; t++) {
    SCOPED_TRACE("tone " + std::to_string(tones[t]) + " Hz, filter off");
    const heard h = listen(fm_scene(3000, tones[t]), {tune, "-g29.0", "-q0", "-b22.0", "-n0"});
    ASSERT_TRUE(h.ok) << h.why;
    EXPECT_NEAR(dominant_hz(h.s, h.at, window), tones[t], 10);
    off_level[t] = tone_level(h.s, h.at, window, tones[t]);
    EXPECT_NEAR(off_level[t] / fm_expected_level(3000, tones[t], 22000), 1.0, 0.05) << off_level[t];
  }
  // Each filter's effect on each tone, as its taps say: both pass 1 kHz
  // whole and take 6 kHz down by about 30 dB (by slightly different amounts,
  // which tells the two filters apart).
  struct row {
    int tone;  // index into tones
    int noise_mode;
    double tolerance;  // relative
  } rows[] = {{0, 1, 0.02}, {0, 2, 0.02}, {1, 1, 0.1}, {1, 2, 0.1}};
  for (const row& c : rows) {
    const int hz = tones[c.tone];
    SCOPED_TRACE("tone " + std::to_string(hz) + " Hz, noise mode " + std::to_string(c.noise_mode));
    const heard h = listen(fm_scene(3000, hz), {tune, "-g29.0", "-q0", "-b22.0", "-n" + std::to_string(c.noise_mode)});
    ASSERT_TRUE(h.ok) << h.why;
    const double ratio = tone_level(h.s, h.at, window, hz) / off_level[c.tone];
    const double expected = noise_filter_gain(c.noise_mode, hz);
    EXPECT_NEAR(ratio, expected, c.tolerance * expected);
  }
}

TEST(RecvAAudio, SpaceMutesAndUnmutes) {
  receiver_run r;
  r.scene(fm_scene(1500, 1000));
  r.start({tune, "-g29.0", "-q0"}, true);
  std::vector<int16_t> s;
  const size_t first = r.wait_clean(r.wait_sound() + settle, s);
  ASSERT_NE(first, std::string::npos) << "no sound\n" << r.output();
  const double before = tone_level(s, first, window, 1000);
  EXPECT_GT(before, 3000);

  const size_t muted_at = r.samples_played();
  r.type(" ");
  ASSERT_TRUE(r.wait_played(muted_at + key_latency + 2 * window)) << r.output();
  s = r.audio();
  const size_t quiet_from = muted_at + key_latency;
  EXPECT_TRUE(std::all_of(s.begin() + static_cast<ptrdiff_t>(quiet_from),
                          s.begin() + static_cast<ptrdiff_t>(quiet_from + 2 * window),
                          [](int16_t v) { return v == 0; }))
      << "sound while muted";

  const size_t unmuted_at = r.samples_played();
  r.type(" ");
  const size_t at = r.wait_clean(unmuted_at + key_latency, s);
  ASSERT_NE(at, std::string::npos) << "no sound after the second Space\n" << r.output();
  EXPECT_NEAR(tone_level(s, at, window, 1000) / before, 1.0, 0.1);
  EXPECT_EQ(r.close_console(), 0) << r.output();
}

TEST(RecvAAudio, KeyDSwitchesToAmAndTheAmToneIsHeard) {
  // An AM station sounds of nothing in the FM mode (its phase does not
  // move); after D its 1 kHz tone comes through.
  receiver_run r;
  r.scene("noise -50;station am " + std::to_string(station_hz) + " -15 depth=50 audio=tone:1000");
  r.start({tune, "-g29.0", "-q0"}, true);
  // In the FM mode the player gets near-silence: wait for the first second
  // of playback instead of for sound.
  ASSERT_TRUE(r.wait_played(48000 + settle + window)) << r.output();
  std::vector<int16_t> s = r.audio();
  const double fm_level = tone_level(s, s.size() - window, window, 1000);

  const size_t switched_at = r.samples_played();
  r.type("D");
  const size_t at = r.wait_clean(switched_at + key_latency, s);
  ASSERT_NE(at, std::string::npos) << "no sound after D\n" << r.output();
  EXPECT_NEAR(dominant_hz(s, at, window), 1000, 10);
  const double am_level = tone_level(s, at, window, 1000);
  EXPECT_GT(am_level, 1000);
  EXPECT_GT(am_level, 10 * fm_level) << "FM mode " << fm_level << ", AM mode " << am_level;
  EXPECT_EQ(r.close_console(), 0) << r.output();
}

// A run of `kind` on `scene` with `args` until the player has written a
// stretch of n samples without a gap (after the first sound has settled);
// the audio and where the stretch starts (npos when none came within ten
// seconds of audio).
struct clean_stretch {
  std::vector<int16_t> s;
  size_t at = std::string::npos;
  std::string output;
};
clean_stretch listen_clean(const program_kind& kind, const std::string& scene, const std::vector<std::string>& args,
                           size_t n) {
  clean_stretch c;
  receiver_run r(kind);
  r.scene(scene);
  r.start(args);
  for (size_t from = r.wait_sound() + settle; c.at == std::string::npos && r.wait_played(from + n);) {
    c.s = r.audio();
    for (size_t p = from; p + n <= c.s.size() && c.at == std::string::npos; p += 2400)
      if (without_gap(c.s, p, n)) c.at = p;
    from = c.s.size() - n / 2;
    if (c.s.size() > 10 * 48000) break;
  }
  EXPECT_EQ(r.close_console(), 0) << r.output();
  c.output = r.output();
  return c;
}

// An FM station with a 1 kHz tone at a carrier-to-noise ratio of 30 dB in
// 12.5 kHz (the noise level follows each device's sample rate, so that the
// noise per hertz is the same), heard through the 7.6 kHz channel filter:
// the SINAD of one receiver at one sample rate.
double fm_sinad_at_cnr30(const program_kind& kind, double rate, const std::string& device_scene,
                         const std::vector<std::string>& more_args = {}) {
  constexpr double station_db = -20, cnr_db = 30;
  SCOPED_TRACE(std::string(kind.program) + " at " + std::to_string(rate));
  const double noise_db = station_db - cnr_db - 10 * std::log10(12500.0 / rate);
  std::vector<std::string> args = {tune, "-b7.6"};
  if (&kind == &recv_a_kind) args.insert(args.end(), {"-g29.0", "-q0"});
  args.insert(args.end(), more_args.begin(), more_args.end());
  const clean_stretch c = listen_clean(kind,
                                       device_scene + ";noise " + std::to_string(noise_db) + ";station fm " +
                                           std::to_string(station_hz) + " " + std::to_string(station_db) +
                                           " dev=2500 audio=tone:1000",
                                       args, sinad_samples);
  if (c.at == std::string::npos) {
    ADD_FAILURE() << "no stretch without gaps\n" << c.output;
    return -99;
  }
  return sinad_db(c.s, c.at, 1000.0);
}

// recv_b and recv_a on the same scene. The 16-bit chain must be as clean as
// the 8-bit one.
TEST(RecvBAudio, FmSinadMatchesRecvAOnTheSameScene) {
  const double a = fm_sinad_at_cnr30(recv_a_kind, 2400000.0, "devices 1");
  const double b = fm_sinad_at_cnr30(recv_b_kind, 3000000.0, "devices 1");
  RecordProperty("sinad_recv_a_db", std::to_string(a));
  RecordProperty("sinad_recv_b_db", std::to_string(b));
  EXPECT_GT(a, 20.0);
  EXPECT_NEAR(b, a, 1.0);
}

// The precise discriminator (-d1) in each receiver's chain, through the
// 12.5 kHz filter (which adds no distortion of its own): the SINAD of an
// ideal discriminator at CNR 30, 36.4 dB, where the standard one stays near
// 29 dB.
TEST(PreciseFmAudio, EveryReceiverReachesTheIdealSinad) {
  struct row {
    const program_kind* kind;
    double rate;
    const char* scene;
  } rows[] = {{&recv_a_kind, 2400000.0, "devices 1"},
              {&recv_b_kind, 3000000.0, "devices 1"},
              {&recv_c_kind, 3000000.0, "rates 10000000,2500000,3000000"}};
  for (const row& c : rows) {
    const double sinad = fm_sinad_at_cnr30(*c.kind, c.rate, c.scene, {"-b12.5", "-d1"});
    RecordProperty(std::string("precise_sinad_") + c.kind->program + "_db", std::to_string(sinad));
    EXPECT_NEAR(sinad, 36.4, 1.0) << c.kind->program;
  }
}

// recv_c and recv_a on the same scene, recv_c at each rate its device may
// choose (the last of the two it takes in the device's list).
TEST(RecvCAudio, FmSinadMatchesRecvAOnTheSameScene) {
  const double a = fm_sinad_at_cnr30(recv_a_kind, 2400000.0, "devices 1");
  EXPECT_GT(a, 20.0);
  struct row {
    double rate;
    const char* rates;  // the device's list
  } rows[] = {{3000000.0, "rates 10000000,2500000,3000000"}, {2500000.0, "rates 10000000,2500000,3000000,2500000"}};
  for (const row& c : rows) {
    const double sinad = fm_sinad_at_cnr30(recv_c_kind, c.rate, c.rates);
    RecordProperty("sinad_recv_c_" + std::to_string(static_cast<int>(c.rate)) + "_db", std::to_string(sinad));
    EXPECT_NEAR(sinad, a, 1.0) << c.rates;
  }
}

// Device C's transfers of any size play the same clean tone as whole
// transfers of 65,536 samples (50 of which fill the ring exactly): a
// transfer that runs past the ring's end must arrive whole, not leave the
// reader an old tail of the ring to play. The worst SINAD over four windows
// of 0.68 s (2.7 s, more than two turns of the ring) must match.
TEST(RecvCAudio, TransfersOfAnySizePlayAsWholeOnes) {
  constexpr size_t windows = 4, n = 32768;
  const char* sizes[] = {"transfer 65536", "transfer 65000", "transfer 4099"};
  double worst[3] = {0, 0, 0};
  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE(sizes[k]);
    const clean_stretch c = listen_clean(
        recv_c_kind,
        std::string(sizes[k]) + ";noise -65;station fm " + std::to_string(station_hz) + " -20 dev=2500 audio=tone:1000",
        {tune, "-b7.6"}, windows * n);
    ASSERT_NE(c.at, std::string::npos) << "no stretch without gaps\n" << c.output;
    worst[k] = 1000;
    for (size_t w = 0; w < windows; w++) worst[k] = std::min(worst[k], sinad_db(c.s, c.at + w * n, 1000.0));
    RecordProperty(std::string("worst_sinad_") + sizes[k], std::to_string(worst[k]));
  }
  // Whole transfers play the tone well above the noise; an old tail of
  // 22 ms in a window would take the other sizes some 10 dB below it.
  EXPECT_GT(worst[0], 20.0);
  EXPECT_NEAR(worst[1], worst[0], 0.5);
  EXPECT_NEAR(worst[2], worst[0], 0.5);
}

}  // namespace
