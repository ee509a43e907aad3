// recv_a's digital detector heard through its network output: a simulated
// four-level station on an FM channel of filter A3 locks the detector, the
// audio stops and symbol messages take its place, and their 2-bit symbols
// (scale 8,192 from the handshake) are the very sequence the simulated
// station sends; a strong FM station keeps its audio; a frequency error is
// tracked out with tracking on and a valid handshake, and the offset stays 0
// without one. The status message carries no lock level: symbols are sent
// only from the lock level (180) on and no audio while it holds, so symbols
// and the end of audio are the lock's outward signs.
//
// The client is the tests' own (tests/rx_net_client.h): it sees the messages
// in the order they are sent, so "no audio after the first symbols" can be
// checked, and it answers the challenge after every message it takes.
//
// The simulated device is paced in real time here. A reply holds for a
// budget of about two seconds of symbols, and the network server, a thread
// of the lowest priority, takes replies in between the chain's work: with
// the device delivering as fast as the chain takes its blocks, the chain
// spends the budget faster than the replies reach it, and the symbols fall
// back to scale 1 and the offset factor to 0 from time to time. Real time
// is what the handshake is made for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "receiver/rx_net.h"
#include "simulators/scene.h"
#include "tests/program_run.h"
#include "tests/rx_net_client.h"

namespace {

constexpr int32_t listen_hz = 100000000;
constexpr uint32_t symbol_scale = 8192;

// recv_a listening to 100 MHz FM through filter A3 (12.5 kHz), squelch off,
// sound going nowhere, the device paced in real time unless a test says.
struct detect_run : program_run {
  explicit detect_run(const std::string& scene_text, const char* pacing = "realtime") : program_run("rx_detect_") {
    env.push_back(std::string("SIMA_PACING=") + pacing);
    env.push_back("SDL_AUDIODRIVER=dummy");
    scene(scene_text);
  }
};

// What one client session saw, in order.
struct session {
  std::vector<uint8_t> codes;        // the 2-bit symbols, first sent first
  int64_t symbol_messages = 0;
  int64_t audio_before_symbols = 0;  // audio messages before the first symbol message
  int64_t audio_after_symbols = 0;   // ... and after it
  std::vector<int32_t> offsets;      // offset_hz of every status
};

// A client that connects, answers the challenge with the given offset
// factor and the symbol scale 8,192 after every message, and takes messages
// until `enough` says so (the bound only keeps a broken build from hanging).
struct detect_client {
  test_client t;
  uint32_t c1 = 0, c2 = 0;
  uint32_t factor = 1;
  bool answer = true;
  session s;

  bool connect(int32_t port) {
    const bytes greeting = t.connect_greeted(port);
    if (greeting.size() < 12 || u16(greeting, 0) != rx_msg_challenge) return false;
    c1 = u32(greeting, 4);
    c2 = u32(greeting, 8);
    reply();
    return true;
  }
  void reply() {
    if (answer) t.send(message(rx_msg_challenge, {c1 ^ factor, c2 ^ symbol_scale, 0}));
  }
  void take(const bytes& m) {
    switch (u16(m, 0)) {
      case rx_msg_audio:
        (s.symbol_messages ? s.audio_after_symbols : s.audio_before_symbols)++;
        break;
      case rx_msg_symbols:
        s.symbol_messages++;
        for (size_t i = 4; i < m.size(); i++)
          for (int shift = 6; shift >= 0; shift -= 2) s.codes.push_back(static_cast<uint8_t>((m[i] >> shift) & 3));
        break;
      case rx_msg_status:
        if (m.size() >= rx_status_bytes) s.offsets.push_back(s32(m, 24));
        break;
      default:
        break;
    }
  }
  bool run_until(const std::function<bool(const session&)>& enough, int ms = 60000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!enough(s)) {
      if (std::chrono::steady_clock::now() > until) return false;
      const bytes m = t.next(2000);
      if (m.empty()) return false;
      take(m);
      reply();
    }
    return true;
  }
};

// The codes the simulated station sends: its symbol source's levels -3, -1,
// +1, +3 as the receiver turns them into codes. A level L advances the
// carrier's phase by L/8 of a turn over one symbol; the detector's value is
// that advance in units of 16,384 a half turn (L x 4,096), and the code is
// (value + 16,384) / 8,192: 0, 1, 2, 3.
std::vector<uint8_t> sent_codes(uint32_t seed, int sync, bool invert, size_t n) {
  sim::symbol_gen g;
  g.start(seed, sync, invert);
  std::vector<uint8_t> out(n);
  for (uint8_t& c : out) c = static_cast<uint8_t>((g.next() + 3) / 2);
  return out;
}

// How the received codes from `from` on follow the sent ones. The first key
// of codes is looked up anywhere in the sent ones, then both are walked
// together. The detector chooses its symbol phase block by block, and when
// the phase moves across a block's edge one symbol is repeated or left out:
// after a difference the walk picks up again where the next key is found
// within two symbols of both positions; a difference it cannot pick up after
// ends the walk as lost.
struct follow_result {
  size_t matched = 0;  // codes equal to the sent ones
  size_t slips = 0;    // places where the walk picked up again
  bool found = false;
  bool lost = false;
};
follow_result follow(const std::vector<uint8_t>& got, const std::vector<uint8_t>& sent, size_t from) {
  constexpr size_t key = 96;
  follow_result r;
  auto same = [&](size_t i, size_t j) {
    return i + key <= got.size() && j + key <= sent.size() &&
           std::equal(got.begin() + static_cast<std::ptrdiff_t>(i), got.begin() + static_cast<std::ptrdiff_t>(i + key),
                      sent.begin() + static_cast<std::ptrdiff_t>(j));
  };
  if (got.size() < from + key) return r;
  const auto at = std::search(sent.begin(), sent.end(), got.begin() + static_cast<std::ptrdiff_t>(from),
                              got.begin() + static_cast<std::ptrdiff_t>(from + key));
  if (at == sent.end()) return r;
  r.found = true;
  size_t i = from, j = static_cast<size_t>(at - sent.begin());
  while (i < got.size() && j < sent.size()) {
    if (got[i] == sent[j]) {
      i++, j++, r.matched++;
      continue;
    }
    if (got.size() - i < key) break;  // too few codes left to tell
    bool picked = false;
    for (size_t di = 0; di <= 2 && !picked; di++)
      for (size_t dj = 0; dj <= 4 && !picked; dj++)
        if (j + dj >= 2 && same(i + di, j + dj - 2)) {
          i += di;
          j = j + dj - 2;
          picked = true;
        }
    if (!picked) {
      r.lost = true;
      break;
    }
    r.slips++;
  }
  return r;
}

TEST(DetectRun, FourLevelStationSendsItsSymbolsInsteadOfAudio) {
  struct row {
    const char* what;
    const char* station;  // the station's settings after its frequency and level
    int32_t offset_hz;    // the station off the listening frequency
    int32_t mode_code;    // the client's tune command: 0 FM, 1 FM at 60,000 samples/s
    int sync;
    bool invert;
  } rows[] = {
      {"4,800 symbols/s, 24-symbol pattern", "baud=4800 sync=24 seed=4711", 0, 0, 24, false},
      {"4,800 symbols/s, other polarity, 150 Hz off", "baud=4800 sync=24 invert=1 seed=99", 150, 0, 24, true},
      {"6,000 symbols/s at 60,000 samples/s, 21-symbol pattern, other polarity",
       "baud=6000 sync=21 invert=1 seed=4711", 0, rx_tune_mode_fm60, 21, true},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    const uint32_t seed = std::stoul(std::string(c.station).substr(std::string(c.station).find("seed=") + 5));
    const int32_t port = free_port();
    detect_run r("noise -60;station psk4 " + std::to_string(listen_hz + c.offset_hz) + " -20 " + c.station);
    // Tracking off: the symbols are checked as the station sends them.
    r.start({"-f100.0", "-b12.5", "-q0", "-a0", "-oT" + std::to_string(port)});
    detect_client cl;
    ASSERT_TRUE(cl.connect(port)) << r.output();
    if (c.mode_code != 0) {
      cl.t.send(message(rx_msg_tune, {static_cast<uint32_t>(listen_hz), 12500, static_cast<uint32_t>(c.mode_code)}));
    }
    const size_t wanted = 40 * 128;  // 40 symbol messages
    ASSERT_TRUE(cl.run_until([&](const session& s) { return s.codes.size() >= wanted; })) << r.output();
    if (c.mode_code != 0) {
      EXPECT_NE(r.output().find("channel filter A3 (12.5 kHz)"), std::string::npos) << r.output();
    }
    EXPECT_EQ(r.close_console(), 0) << r.output();

    // Locked: symbols came, and no audio after the first of them.
    EXPECT_GE(cl.s.symbol_messages, 40);
    EXPECT_EQ(cl.s.audio_after_symbols, 0);
    // After the first few messages the codes are the station's own sequence.
    // Before that: the symbols sent until the client's reply came into force
    // (scale 1), the block in which the level rose, and for the 60,000
    // samples/s row what the detector made of the station at 48,000 samples/s
    // until the tune command came.
    const std::vector<uint8_t> sent = sent_codes(seed, c.sync, c.invert, 4000000);
    size_t from = 128;
    follow_result f;
    for (; from <= 8 * 128 && !f.found; from += 128) f = follow(cl.s.codes, sent, from);
    from -= 128;
    ASSERT_TRUE(f.found) << "the station's sequence is not in what the client received";
    EXPECT_FALSE(f.lost) << "after " << f.matched << " codes";
    EXPECT_LE(f.slips, 3u);
    EXPECT_GE(f.matched + 4 * f.slips, cl.s.codes.size() - from);
  }
}

// A strong FM station on the same channel is no digital signal: from the
// first block on, the client gets its audio and no symbols. (The power
// scaling starts low; the first blocks' powers do not fit it and are not
// judged.) Nothing here depends on the handshake, so the device delivers as
// fast as the chain takes its blocks.
TEST(DetectRun, StrongFmStationKeepsItsAudio) {
  const int32_t port = free_port();
  detect_run r("noise -60;station fm 100000000 -20 audio=tone:1000", "fast");
  r.start({"-f100.0", "-b12.5", "-q0", "-oT" + std::to_string(port)});
  detect_client cl;
  ASSERT_TRUE(cl.connect(port)) << r.output();
  ASSERT_TRUE(cl.run_until([](const session& s) { return s.audio_before_symbols >= 200 || s.symbol_messages > 0; }))
      << r.output();
  EXPECT_EQ(r.close_console(), 0) << r.output();
  EXPECT_EQ(cl.s.symbol_messages, 0);
  EXPECT_GE(cl.s.audio_before_symbols, 200);
}

TEST(DetectRun, TrackingTakesOutAFrequencyErrorOnlyWithAValidHandshake) {
  // The same amount of signal for every row: 60 symbol messages (7,680
  // symbols, 1.6 s of the station), three times what a moving offset takes
  // to get 250 Hz out.
  const int64_t messages = 60;
  struct row {
    const char* what;
    int32_t error_hz;  // the station off the listening frequency
    const char* tracking;
    bool answer;       // the client answers the challenge
    uint32_t factor;   // with this offset factor
    int32_t toward;    // +1, -1: the offset moves to the error's side; 0: it stays 0
  } rows[] = {
      {"500 Hz above, tracking on", 500, "-a1", true, 1, 1},
      {"500 Hz below, tracking on", -500, "-a1", true, 1, -1},
      {"offset factor 0", 500, "-a1", true, 0, 0},
      {"offset factor 3 (not valid: counts as 0)", 500, "-a1", true, 3, 0},
      {"no answer to the challenge", 500, "-a1", false, 1, 0},
      {"tracking off", 500, "-a0", true, 1, 0},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    const int32_t port = free_port();
    detect_run r("noise -60;station psk4 " + std::to_string(listen_hz + c.error_hz) +
                 " -20 baud=4800 sync=24 seed=4711");
    r.start({"-f100.0", "-b12.5", "-q0", c.tracking, "-oT" + std::to_string(port)});
    detect_client cl;
    cl.answer = c.answer;
    cl.factor = c.factor;
    ASSERT_TRUE(cl.connect(port)) << r.output();
    // A moving offset is followed until it is 250 Hz out, or the signal's
    // amount has passed.
    auto far_out = [&](const session& s) {
      return c.toward != 0 && !s.offsets.empty() && s.offsets.back() * c.toward >= 250;
    };
    ASSERT_TRUE(cl.run_until([&](const session& s) { return far_out(s) || s.symbol_messages >= messages; }))
        << r.output();
    EXPECT_EQ(r.close_console(), 0) << r.output();
    EXPECT_GE(cl.s.symbol_messages, 1) << "the station never locked the detector";
    ASSERT_FALSE(cl.s.offsets.empty());
    if (c.toward == 0) {
      for (int32_t o : cl.s.offsets) EXPECT_EQ(o, 0);
      continue;
    }
    // The status reports the offset on its way: only toward the error's side,
    // never beyond it, and far out in the end.
    EXPECT_TRUE(far_out(cl.s)) << "last offset " << cl.s.offsets.back() << " after "
                               << cl.s.symbol_messages << " symbol messages";
    std::string seen;
    for (int32_t o : cl.s.offsets) seen += " " + std::to_string(o);
    for (int32_t o : cl.s.offsets) {
      EXPECT_GE(o * c.toward, 0) << seen;
      EXPECT_LE(o * c.toward, 500) << seen;
    }
  }
}

}  // namespace
