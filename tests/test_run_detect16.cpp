// recv_b's digital detector heard through rxclient: a simulated four-level
// station on simulated device B, its symbol clock drifting 1e-4 either way
// (the timing wraps about every two seconds), locks the detector, and the
// client's 2-bit symbols are the station's own sequence, in order, with no
// symbol doubled or lost at a wrap; silence and a clean carrier lock nothing
// and the audio keeps flowing.
//
// Device B streams at its own pace, in real time; rxclient answers the
// challenge (scale 8,192) every second, which keeps the symbols' budget up.
// A chain that cannot keep that pace (a sanitizer build on a busy machine)
// loses samples and says so; the order of the symbols is then not judged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "simulators/scene.h"
#include "tests/child_process.h"  // count_of
#include "tests/program_run.h"
#include "tests/rx_net_client.h"
#include "tests/rxclient_run.h"

namespace {

constexpr int32_t listen_hz = 100500000;

struct b_run : program_run {
  b_run() : program_run("rx_det16_", recv_b_kind) {
    sim("PACING=realtime");
    env.push_back("SDL_AUDIODRIVER=dummy");
  }
};

// The codes the station sends: level L of its symbol source advances the
// carrier by L/8 of a turn, which the client's slicing turns into (L + 3) / 2.
std::vector<uint8_t> sent_codes(uint32_t seed, size_t n) {
  sim::symbol_gen g;
  g.start(seed, 0, false);
  std::vector<uint8_t> out(n);
  for (uint8_t& c : out) c = static_cast<uint8_t>((g.next() + 3) / 2);
  return out;
}

// Every symbol code the client printed, in order.
std::vector<uint8_t> received_codes(const client_run& c) {
  std::vector<uint8_t> out;
  for (const json_line& l : of_type(c.json(), "symbols")) {
    const std::string s = l.at("symbols");
    for (char ch : s)
      if (ch >= '0' && ch <= '3') out.push_back(static_cast<uint8_t>(ch - '0'));
  }
  return out;
}

}  // namespace

TEST(Detect16Run, DriftingFourLevelStationReachesTheClientInOrder) {
  const uint32_t seed = 4711;
  const std::vector<uint8_t> sent = sent_codes(seed, 400000);
  for (const char* baud : {"4800.48", "4799.52"}) {
    SCOPED_TRACE(baud);
    const int32_t port = free_port();
    b_run r;
    r.scene("devices 1;noise -60;station psk4 " + std::to_string(listen_hz) + " -20 baud=" + baud +
            " seed=" + std::to_string(seed));
    r.start({"-f100.5", "-b12.5", "-oT" + std::to_string(port)});
    client_run c;
    c.start({"--json", "--audio", "none", "--wait", "10", "--no-commands", tcp_target(port)});
    // Seven seconds of symbols, at least four of them after the start: the
    // timing wraps about every two seconds.
    const size_t wanted = 7 * 4800;
    for (int waited = 0; waited < 30000 && count_of(c.output(), "\"type\":\"symbols\"") * 128 < wanted; waited += 200)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(r.close_console(), 0) << r.output();
    ASSERT_TRUE(c.wait_end(10000)) << c.output();
    const std::vector<uint8_t> got = received_codes(c);
    ASSERT_GE(got.size(), wanted) << r.output();
    // A chain slower than the device (a sanitizer build on a busy machine)
    // loses samples, and with them symbols: the order then says nothing.
    if (r.output().find("fell behind") != std::string::npos)
      GTEST_SKIP() << "the chain fell behind the device and lost samples: " << r.output();

    // The first messages (128 codes each) may hold codes of before the
    // client's reply came into force (scale 1) and of the block in which the
    // lock came, more of them on a busy machine; from the first message that
    // starts with the station's sequence on, every code is the station's.
    const size_t key = 96;
    size_t from = 128;
    auto at = sent.end();
    for (; from + key <= got.size() / 2 && at == sent.end(); from += 128)
      at = std::search(sent.begin(), sent.end(), got.begin() + from, got.begin() + from + key);
    ASSERT_NE(at, sent.end()) << "the station's sequence is not in what the client received";
    from -= 128;
    // Walked side by side: a doubled or lost symbol would put every later
    // code out of step (three in four wrong); a few codes may be misread.
    size_t j = static_cast<size_t>(at - sent.begin()), wrong = 0, compared = 0;
    for (size_t i = from; i < got.size() && j < sent.size(); i++, j++, compared++) wrong += got[i] != sent[j] ? 1 : 0;
    EXPECT_GE(compared, 4u * 4800) << "fewer than four seconds of the station's symbols";
    EXPECT_LE(wrong, compared / 200) << wrong << " of " << compared;
  }
}

// No symbol clock in silence or in a clean carrier: no symbol message, and
// the audio goes on.
TEST(Detect16Run, SilenceAndACarrierKeepTheAudio) {
  struct row {
    const char* what;
    std::string scene;
  } rows[] = {
      {"silence", "devices 1;noise -200"},
      {"carrier", "devices 1;noise -200;station carrier " + std::to_string(listen_hz) + " -20"},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.what);
    const int32_t port = free_port();
    b_run r;
    r.scene(w.scene);
    r.start({"-f100.5", "-b12.5", "-oT" + std::to_string(port)});
    client_run c;
    const std::string raw = c.dir + "/net.raw";
    c.start({"--json", "--audio", "raw", "--out", raw, "--wait", "10", "--no-commands", tcp_target(port)});
    // Two seconds of audio: far beyond the seven blocks (105 ms) a lock takes.
    for (int waited = 0; waited < 20000; waited += 100) {
      std::error_code e;
      if (std::filesystem::file_size(raw, e) >= 2 * 2 * 48000 && !e) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(r.close_console(), 0) << r.output();
    ASSERT_TRUE(c.wait_end(10000)) << c.output();
    std::error_code e;
    EXPECT_GE(std::filesystem::file_size(raw, e), 2u * 2 * 48000) << c.output();
    EXPECT_TRUE(of_type(c.json(), "symbols").empty()) << c.output();
  }
}
