// Audio path: noise filters against a plain convolution, their effect on
// tones, recording tap, volume and mute, and the hand-over to the player.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dsp/audio.h"
#include "receiver/rx_state.h"
#include "runtime/fs.h"

namespace {

// The two filters as a table of taps from the edge to the centre.
const std::vector<int32_t> half_taps_1 = {
    553,   -303,  -224,  -159, -102, -50,  0,    37,   68,   88,   92,   81,   54,   16,   -29,  -71,  -104, -120,
    -116,  -90,   -46,   11,   67,   115,  145,  148,  124,  74,   7,    -67,  -133, -179, -193, -172, -118, -37,
    57,    146,   214,   246,  233,  175,  80,   -38,  -157, -255, -311, -313, -255, -144, 0,    160,  300,  393,
    419,   367,   241,   58,   -152, -352, -502, -570, -536, -395, -164, 124,  419,  666,  814,  823,  672,  369,
    -51,   -527,  -979,  -1317, -1458, -1333, -906, -175, 823, 2010, 3279, 4507, 5566, 6343, 6755};
// Second filter's half table: 43 taps from the edge inwards, so with the centre tap and the mirror
// the full filter has 87 taps.
const std::vector<int32_t> half_taps_2 = {
    -479, 535,  328,  203,  115,  43,   -28,  -98,  -165, -222, -261, -275, -257, -205, -120,
    -8,   122,  256,  376,  467,  513,  500,  423,  281,  82,   -160, -420, -671, -881, -1018,
    -1051, -956, -719, -335, 187, 829,  1557, 2331, 3103, 3824, 4445, 4922, 5223};
// The odd-length second filter's single middle tap; the first filter has none, so its innermost
// tap 6755 appears twice in the full table.
constexpr int32_t centre_tap_2 = 5325;

// Builds the symmetric full table by appending the reversed half, with the centre tap between the
// halves only in mode 2, giving 174 taps for mode 1 and 87 for mode 2.
std::vector<int32_t> full_taps(int32_t mode) {
  std::vector<int32_t> t = mode == 1 ? half_taps_1 : half_taps_2;
  std::vector<int32_t> mirror(t.rbegin(), t.rend());
  if (mode == 2) t.push_back(centre_tap_2);
  t.insert(t.end(), mirror.begin(), mirror.end());
  return t;
}

// Plain convolution over the whole input (zero history before it), rounded
// half away from zero by 50,000, clamped to 16 bits.
std::vector<int16_t> reference_filter(int32_t mode, const std::vector<int16_t>& x) {
  const std::vector<int32_t> c = full_taps(mode);
  std::vector<int16_t> y(x.size());
  for (size_t i = 0; i < x.size(); i++) {
    int64_t sum = 0;
    // The k <= i bound stands in for zero history: a tap reaching before the first input sample
    // adds nothing.
    for (size_t k = 0; k < c.size() && k <= i; k++) sum += int64_t{c[k]} * x[i - k];
    // Integer division truncates toward zero, so adding or subtracting 25000 first rounds half
    // away from zero; for example 75000 gives 2 and -75000 gives -2, while 24999 gives 0.
    int64_t q = sum >= 0 ? (sum + 25000) / 50000 : (sum - 25000) / 50000;
    y[i] = static_cast<int16_t>(std::clamp<int64_t>(q, -32768, 32767));
  }
  return y;
}

// Linear congruential generator keeping the top 16 bits of each state as a sample, so equal seeds
// always give the same samples; seed is a by-value copy, so the caller's value is untouched.
std::vector<int16_t> noise_samples(size_t n, uint32_t seed) {
  std::vector<int16_t> x(n);
  for (auto& s : x) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<int16_t>(seed >> 16);
  }
  return x;
}

std::vector<int16_t> tone(double hz, double amplitude, size_t n) {
  std::vector<int16_t> x(n);
  // Sine at 48,000 samples/s, rounded to the nearest step.
  for (size_t i = 0; i < n; i++) x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 48000)));
  return x;
}

// RMS of the samples from index `from` on, skipping the filter's settling; `from` must be below
// the size, or the division is by zero.
double rms(const std::vector<int16_t>& x, size_t from) {
  double s = 0;
  for (size_t i = from; i < x.size(); i++) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(x.size() - from));
}

// Everything rx_audio_out hands to the network listener, appended across calls until SetUp clears
// it.
std::vector<int16_t> net_out;
void capture_net(const int16_t* samples, int32_t n) { net_out.insert(net_out.end(), samples, samples + n); }
// Waits the audio path asks for, recorded instead of slept, so the tests run at full speed.
std::vector<uint32_t> sleeps;
void record_sleep(uint32_t ms) { sleeps.push_back(ms); }

// The audio state as start-up leaves it, with network output captured.
struct audio_path : ::testing::Test {
  void SetUp() override {
    rx.noise_mode = 0;
    rx.volume = 100;
    rx.mute = false;
    rx.first_after_retune = false;
    rx.paused = false;
    rx.net_shm_key = 0;
    // A non-zero TCP port sends output to the listener; audio_to_player sets it to 0 to reach the
    // player.
    rx.net_tcp_port = 7355;
    rx.rec_audio_file = fs_null;
    rx.sound_buffer = nullptr;
    rx.sound_write_pos = 0;
    // Zeroed delay lines give both filters the zero history that reference_filter assumes.
    std::memset(&rx.noise_line_1, 0, sizeof rx.noise_line_1);
    std::memset(&rx.noise_line_2, 0, sizeof rx.noise_line_2);
    net_out.clear();
    sleeps.clear();
    rx_listeners.net_audio = capture_net;
    rx_audio_sleep = record_sleep;
  }
  // Detaches the listener so a later test cannot append to net_out.
  void TearDown() override { rx_listeners.net_audio = nullptr; }

  // Runs x through rx_audio_out in the chain's chunk sizes (64, and 80 in rate60_mode).
  static std::vector<int16_t> run(std::vector<int16_t> x) {
    // Chunks run 64, 80, 64 and so on, the last one cut short; 640 samples go as four 64/80 pairs
    // and a final 64. rx_audio_out works in place, and the returned copy holds what it left.
    size_t at = 0;
    for (int32_t chunk = 64; at < x.size(); chunk = chunk == 64 ? 80 : 64) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(chunk, x.size() - at));
      rx_audio_out(&x[at], n);
      at += static_cast<size_t>(n);
    }
    return x;
  }
};

TEST(noise_filter, taps_sum_to_the_stated_gains) {
  int64_t sum1 = 0, sum2 = 0;
  for (int32_t c : full_taps(1)) sum1 += c;
  for (int32_t c : full_taps(2)) sum2 += c;
  // 174 is twice the 87-tap half of mode 1; 87 is 43 + 1 + 43 for mode 2.
  EXPECT_EQ(full_taps(1).size(), 174u);
  EXPECT_EQ(full_taps(2).size(), 87u);
  // Against the divisor 50,000 these are DC gains of about 0.989 and 0.99994.
  EXPECT_EQ(sum1, 49472);
  EXPECT_EQ(sum2, 49997);
}

TEST(noise_filter, matches_plain_convolution_bit_exactly) {
  struct input_case {
    const char* name;
    // Receives the filter mode, so the overshoot case can follow that mode's tap signs.
    std::vector<int16_t> (*make)(int32_t taps);
  };
  const input_case inputs[] = {
      {"noise", [](int32_t) { return noise_samples(3000, 12345); }},
      {"impulse", [](int32_t) {
         std::vector<int16_t> x(400, 0);
         x[7] = 32767;
         x[300] = -32768;
         return x;
       }},
      {"steps", [](int32_t) {
         std::vector<int16_t> x(1000);
         // Square wave of ±20000 that flips every 37 samples.
         for (size_t i = 0; i < x.size(); i++) x[i] = (i / 37) % 2 ? 20000 : -20000;
         return x;
       }},
      // Full scale with the taps' signs: the sum passes 32 bits; the output clamps.
      {"overshoot", [](int32_t mode) {
         const std::vector<int32_t> c = full_taps(mode);
         std::vector<int16_t> x;
         // Each input sample takes the sign of the tap it meets, driving the sum to its positive
         // extreme; the second block reverses the signs for the negative extreme.
         for (int32_t tap : c) x.push_back(tap < 0 ? -32768 : 32767);
         for (int32_t tap : c) x.push_back(tap < 0 ? 32767 : -32768);
         // Trailing zeros let the history drain through the filter after the extremes.
         x.resize(x.size() + 200, 0);
         return x;
       }},
  };
  for (int32_t mode : {1, 2}) {
    for (const input_case& in : inputs) {
      SCOPED_TRACE(std::string(in.name) + " mode " + std::to_string(mode));
      std::vector<int16_t> x = in.make(mode);
      const std::vector<int16_t> expected = reference_filter(mode, x);
      // Fresh zeroed lines for each case, matching the zero history of the reference.
      dsp_noise_line<dsp_noise_taps_1> line1{};
      dsp_noise_line<dsp_noise_taps_2> line2{};
      for (size_t at = 0, chunk = 64; at < x.size(); at += chunk, chunk = chunk == 64 ? 80 : 64) {
        const int32_t n = static_cast<int32_t>(std::min(chunk, x.size() - at));
        // The filter works in place and reports how many samples it processed, which must equal
        // the chunk.
        const int32_t done = mode == 1 ? dsp_noise_filter_run(&line1, &x[at], n) : dsp_noise_filter_run(&line2, &x[at], n);
        ASSERT_EQ(done, n);
      }
      ASSERT_EQ(x, expected);
    }
  }
}

TEST_F(audio_path, noise_filter_passes_speech_and_cuts_hiss) {
  struct tone_case {
    int32_t mode;
    double hz;
    double min_gain, max_gain;
  };
  const tone_case cases[] = {
      {0, 6000, 0.99, 1.01}, {1, 1000, 0.95, 1.05}, {1, 6000, 0.0, 0.05},
      {2, 1000, 0.95, 1.05}, {2, 6000, 0.0, 0.05}, {2, 3300, 0.0, 0.1},
  };
  for (const tone_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.hz));
    // Called by hand so each case starts from reset state and empty delay lines.
    SetUp();
    rx.noise_mode = c.mode;
    // 4800 samples are 0.1 s at 48,000 samples/s.
    const std::vector<int16_t> in = tone(c.hz, 10000, 4800);
    run(in);
    ASSERT_EQ(net_out.size(), in.size());
    // Skipping 500 samples leaves out the settling of even the 174-tap filter.
    const double gain = rms(net_out, 500) / rms(in, 500);
    EXPECT_GE(gain, c.min_gain);
    EXPECT_LE(gain, c.max_gain);
  }
}

TEST_F(audio_path, switching_filters_resumes_each_from_its_own_delay_line) {
  const std::vector<int16_t> a = noise_samples(640, 1), b = noise_samples(640, 2), c = noise_samples(640, 3);
  rx.noise_mode = 1;
  const std::vector<int16_t> out_a = run(a);
  rx.noise_mode = 2;
  const std::vector<int16_t> out_b = run(b);
  rx.noise_mode = 1;
  const std::vector<int16_t> out_c = run(c);

  std::vector<int16_t> ac = a;
  ac.insert(ac.end(), c.begin(), c.end());
  const std::vector<int16_t> ref_ac = reference_filter(1, ac);
  EXPECT_EQ(out_a, std::vector<int16_t>(ref_ac.begin(), ref_ac.begin() + 640));
  EXPECT_EQ(out_b, reference_filter(2, b));
  EXPECT_EQ(out_c, std::vector<int16_t>(ref_ac.begin() + 640, ref_ac.end()));
}

TEST_F(audio_path, volume_and_mute) {
  struct volume_case {
    int32_t volume;
    bool mute;
    int16_t in, out;
  };
  const volume_case cases[] = {
      {50, false, 1000, 500},     {50, false, -1001, -500},   {0, false, 12345, 0},
      {500, false, 10000, 32767}, {500, false, -10000, -32768}, {100, true, 1234, 0},
      {250, false, -3, -7},       {100, false, -32768, -32768}, {1, false, 99, 0},
      {0, true, -5, 0},
  };
  for (const volume_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.volume) + (c.mute ? " muted " : " ") + std::to_string(c.in));
    // Only net_out is reset; noise_mode stays 0, so no filter state carries between cases.
    net_out.clear();
    rx.volume = c.volume;
    rx.mute = c.mute;
    run(std::vector<int16_t>(64, c.in));
    ASSERT_EQ(net_out, std::vector<int16_t>(64, c.out));
  }
}

TEST_F(audio_path, network_output_without_a_client_path_drops_the_audio) {
  rx_listeners.net_audio = nullptr;
  rx.net_tcp_port = 0;
  // Port 0 and no listener leave only the shared-memory key set, and the test expects nothing
  // captured and no sound buffer taken.
  rx.net_shm_key = 4000;
  run(noise_samples(256, 9));
  EXPECT_TRUE(net_out.empty());
  EXPECT_EQ(rx.sound_buffer, nullptr);
}

TEST_F(audio_path, recording_holds_the_filtered_audio_before_volume_and_not_while_paused) {
  // The process id keeps the file name unique when tests run in parallel.
  const std::string name = ::testing::TempDir() + "audio_tap_" + std::to_string(getpid()) + ".FM";
  fs_handle file = fs_null;
  ASSERT_EQ(fs_create(name.c_str(), 0, &file), 0);
  ASSERT_NE(file, fs_null);
  rx.rec_audio_file = file;
  rx.noise_mode = 2;
  rx.volume = 50;

  const std::vector<int16_t> a = noise_samples(128, 4), b = noise_samples(64, 5), c = noise_samples(144, 6);
  run(a);
  rx.paused = true;
  run(b);
  rx.paused = false;
  run(c);
  rx.rec_audio_file = fs_null;
  fs_close(file);

  std::vector<int16_t> all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  // The filter runs through the paused chunk too, so the recording must equal the continuous
  // filter output minus samples 128 to 191, the paused b.
  const std::vector<int16_t> filtered = reference_filter(2, all);
  std::vector<int16_t> expected(filtered.begin(), filtered.begin() + 128);
  expected.insert(expected.end(), filtered.begin() + 192, filtered.end());

  std::ifstream in(name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(name.c_str());
  // Two bytes per sample; memcpy reads them in native byte order.
  ASSERT_EQ(bytes.size(), expected.size() * 2);
  std::vector<int16_t> recorded(expected.size());
  std::memcpy(recorded.data(), bytes.data(), bytes.size());
  EXPECT_EQ(recorded, expected);

  // What left the path was halved after the tap.
  ASSERT_EQ(net_out.size(), all.size());
  // Network output covers all 336 samples, paused ones included, scaled after the tap with
  // truncating integer arithmetic.
  for (size_t i = 0; i < all.size(); i++) ASSERT_EQ(net_out[i], filtered[i] * 50 / 100) << i;
}

TEST(audio_retune, wait_shrinks_with_the_queue) {
  const struct {
    int32_t pending;
    uint32_t ms;
  } cases[] = {{0, 151}, {1, 141}, {5, 101}, {14, 11}, {15, 1}, {19, 1}, {20, 1}};
  // The table gives 151 - 10 * pending, never below 1: 0 gives 151, 5 gives 101, 14 gives 11, and
  // 15 or more give 1.
  for (const auto& c : cases) EXPECT_EQ(dsp_retune_wait_ms(c.pending), c.ms) << c.pending;
}

// The sound-card path with the player held, so playback is stepped by the test.
struct audio_to_player : audio_path {
  // 2400 16-bit samples are the 4800 bytes passed to snd_open and snd_submit.
  static constexpr int32_t buffer_samples = 2400;
  void SetUp() override {
    audio_path::SetUp();
    rx.net_tcp_port = 0;
    // SDL's dummy driver needs no sound hardware.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    ASSERT_EQ(snd_open(&rx.player, 0, 1, 48000, 16, 20, 4800), 0);
    // Held paused, the player plays only what snd_consume pulls.
    snd_pause(&rx.player, 1);
  }
  void TearDown() override {
    snd_close(&rx.player, 1);
    // The buffer belonged to the closed player, so the pointer must not survive into the next
    // SetUp.
    rx.sound_buffer = nullptr;
    audio_path::TearDown();
  }
  static std::vector<int16_t> played(int32_t samples) {
    std::vector<int16_t> out(samples);
    snd_consume(&rx.player, reinterpret_cast<uint8_t*>(out.data()), samples * 2);
    return out;
  }
};

TEST_F(audio_to_player, samples_reach_the_player_in_full_buffers_in_order) {
  const std::vector<int16_t> in = noise_samples(2 * buffer_samples + 100, 77);
  run(in);
  EXPECT_EQ(rx.player.pending.load(), 2);
  ASSERT_NE(rx.sound_buffer, nullptr);
  // 4900 samples fill two buffers and leave 100 samples, that is 200 bytes, in a third buffer that
  // is not yet submitted.
  EXPECT_EQ(rx.sound_write_pos, 200u);
  EXPECT_TRUE(sleeps.empty());
  const std::vector<int16_t> out = played(2 * buffer_samples + 50);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 2 * buffer_samples),
            std::vector<int16_t>(in.begin(), in.begin() + 2 * buffer_samples));
  EXPECT_EQ(std::vector<int16_t>(out.begin() + 2 * buffer_samples, out.end()), std::vector<int16_t>(50, 0))
      << "the part-filled buffer is not played";
}

TEST_F(audio_to_player, first_buffer_after_retune_waits_for_the_queue) {
  const struct {
    int32_t queued;
    uint32_t ms;
  } cases[] = {{0, 151}, {5, 101}, {15, 1}, {18, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queued);
    TearDown();
    SetUp();
    // Pre-submitted buffers stand in for a queue already waiting at the player.
    for (int32_t i = 0; i < c.queued; i++) snd_submit(&rx.player, snd_get_buffer(&rx.player), 4800);
    ASSERT_EQ(rx.player.pending.load(), c.queued);
    rx.first_after_retune = true;
    // 2336 samples fall 64 short of a full buffer, so nothing is submitted yet.
    run(std::vector<int16_t>(buffer_samples - 64, 1));
    EXPECT_TRUE(sleeps.empty()) << "waits only when the buffer is full";
    EXPECT_TRUE(rx.first_after_retune.load());
    // Completes the first buffer (a single sleep of the same amount dsp_retune_wait_ms gives for
    // the queue) and a second one, which does not wait.
    run(std::vector<int16_t>(64 + buffer_samples, 2));
    EXPECT_EQ(sleeps, std::vector<uint32_t>{c.ms}) << "once, for the first buffer";
    EXPECT_FALSE(rx.first_after_retune.load());
    EXPECT_EQ(rx.player.pending.load(), c.queued + 2);
  }
}

TEST_F(audio_to_player, samples_are_dropped_while_no_buffer_is_free) {
  // Fill all 20 buffers; the 30 samples beyond them have no buffer.
  const std::vector<int16_t> in = noise_samples(20 * buffer_samples + 30, 5);
  run(in);
  EXPECT_EQ(rx.player.pending.load(), 20);
  EXPECT_EQ(rx.sound_buffer, nullptr);
  // With every buffer still queued, these 64 samples are dropped as well.
  run(std::vector<int16_t>(64, 7));
  EXPECT_EQ(rx.sound_buffer, nullptr);

  // The oldest buffer plays: the next chunk starts a fresh buffer, the dropped samples are gone.
  EXPECT_EQ(played(buffer_samples), std::vector<int16_t>(in.begin(), in.begin() + buffer_samples));
  run(std::vector<int16_t>(64, 9));
  ASSERT_NE(rx.sound_buffer, nullptr);
  // The freed buffer now holds 64 samples, 128 bytes.
  EXPECT_EQ(rx.sound_write_pos, 128u);
  // Completes the fresh buffer, bringing the queue back to 20.
  run(std::vector<int16_t>(buffer_samples - 64, 9));
  EXPECT_EQ(rx.player.pending.load(), 20);
  const std::vector<int16_t> rest = played(20 * buffer_samples);
  EXPECT_EQ(std::vector<int16_t>(rest.begin(), rest.begin() + 19 * buffer_samples),
            std::vector<int16_t>(in.begin() + buffer_samples, in.begin() + 20 * buffer_samples));
  // The last buffer holds only 9s; the dropped 30 noise samples and the 64 sevens never reach the
  // player.
  EXPECT_EQ(std::vector<int16_t>(rest.begin() + 19 * buffer_samples, rest.end()), std::vector<int16_t>(buffer_samples, 9));
}

}  // namespace
