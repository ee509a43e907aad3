// recv_a with network output, heard through rxclient: the audio a client
// receives over TCP and over shared memory is, sample for sample, what the
// receiver plays through the sound card; tune commands change frequency,
// mode and filter; a client that comes back is greeted anew; a client that
// never answers the challenge is served all the same; a taken port does not
// keep Esc from ending the receiver; --split makes one file per
// transmission; and random inputs from clients leave the receiver serving.
//
// TCP runs on the loopback address only, on ports free at test time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/program_run.h"
#include "tests/rx_net_client.h"
#include "tests/rxclient_run.h"

namespace {

namespace fsys = std::filesystem;

constexpr double audio_rate = 48000.0;
constexpr int32_t recording_centre = 100600000;  // the receiver listens 600 kHz below: 100 MHz

// ------------------------------------------------------------ helpers ----

// An 8-bit I/Q recording at 2,400,000 samples/s: one FM station carrying a
// 1 kHz tone (1.5 kHz deviation) on the frequency the receiver listens to,
// with a little noise.
void write_fm_recording(const std::string& path, double seconds) {
  std::ofstream f(path, std::ios::binary);
  const int32_t header[4] = {0, 2400000, recording_centre, 0};
  f.write("FMP", 4);
  f.write(reinterpret_cast<const char*>(header + 1), 12);
  const double rate = 2400000, offset = -600000;
  const size_t n = static_cast<size_t>(seconds * rate) / 3200 * 3200;
  std::vector<uint8_t> iq(2 * n);
  double phase = 0;
  uint32_t noise = 12345;
  for (size_t k = 0; k < n; k++) {
    const double t = static_cast<double>(k) / rate;
    phase += 2 * M_PI * (offset + 1500 * std::sin(2 * M_PI * 1000 * t)) / rate;
    if (phase > M_PI) phase -= 2 * M_PI;
    if (phase < -M_PI) phase += 2 * M_PI;
    noise = noise * 1664525u + 1013904223u;
    const double d = (static_cast<double>((noise >> 16) & 7) - 3.5) * 0.5;
    iq[2 * k] = static_cast<uint8_t>(std::lround(std::clamp(127.5 + 80 * std::cos(phase) + d, 0.0, 255.0)));
    iq[2 * k + 1] = static_cast<uint8_t>(std::lround(std::clamp(127.5 + 80 * std::sin(phase) - d, 0.0, 255.0)));
  }
  f.write(reinterpret_cast<const char*>(iq.data()), static_cast<std::streamsize>(iq.size()));
}

std::vector<int16_t> read_samples(const std::string& path, size_t skip_bytes = 0) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> s(b.size() > skip_bytes ? (b.size() - skip_bytes) / 2 : 0);
  for (size_t k = 0; k < s.size(); k++)
    s[k] = static_cast<int16_t>(static_cast<uint8_t>(b[skip_bytes + 2 * k]) |
                                (static_cast<uint8_t>(b[skip_bytes + 2 * k + 1]) << 8));
  return s;
}

// Amplitude of the component at hz in s[from, from + n), Hann-windowed.
double tone_level(const std::vector<int16_t>& s, size_t from, size_t n, double hz) {
  std::complex<double> acc = 0;
  double wsum = 0;
  for (size_t k = 0; k < n; k++) {
    const double w = 0.5 - 0.5 * std::cos(2 * M_PI * (static_cast<double>(k) + 0.5) / static_cast<double>(n));
    acc += w * s[from + k] * std::polar(1.0, -2 * M_PI * hz / audio_rate * static_cast<double>(k));
    wsum += w;
  }
  return 2 * std::abs(acc) / wsum;
}

// The frequency with the most energy between 200 Hz and 5 kHz, to 10 Hz.
double dominant_hz(const std::vector<int16_t>& s, size_t from, size_t n) {
  double best_hz = 0, best = -1;
  for (double hz = 200; hz <= 5000; hz += 10) {
    const double v = tone_level(s, from, n, hz);
    if (v > best) best = v, best_hz = hz;
  }
  return best_hz;
}

// How much of `net` the played audio holds in order: net's first 256
// samples are looked up in `played`, then both are walked together; a run
// of 32 or more zeros in `played` (the player running dry) is stepped over.
// Returns the samples matched before the first difference or the end.
struct match_result {
  size_t matched = 0;
  bool found = false;
  bool differs = false;
  size_t gaps = 0;
};
match_result compare_with_played(const std::vector<int16_t>& net, const std::vector<int16_t>& played) {
  match_result r;
  const size_t key = 256;
  if (net.size() < key) return r;
  auto at = std::search(played.begin(), played.end(), net.begin(), net.begin() + key);
  if (at == played.end()) return r;
  r.found = true;
  size_t i = 0, j = static_cast<size_t>(at - played.begin());
  while (i < net.size() && j < played.size()) {
    if (net[i] == played[j]) {
      i++, j++;
      continue;
    }
    size_t z = j;
    while (z < played.size() && played[z] == 0) z++;
    if (z - j >= 32) {
      r.gaps++;
      j = z;
      continue;
    }
    r.differs = true;
    break;
  }
  r.matched = i;
  return r;
}

// recv_a with sound going nowhere (or into a file) and the simulated device
// delivering as fast as the chain takes it, unless a test wants real time.
struct receiver_run : program_run {
  explicit receiver_run(const char* pacing = "fast", const std::string& disk_audio = "") : program_run("rx_net_") {
    env.push_back(std::string("SIMA_PACING=") + pacing);
    if (disk_audio.empty()) {
      env.push_back("SDL_AUDIODRIVER=dummy");
    } else {
      env.push_back("SDL_AUDIODRIVER=disk");
      env.push_back("SDL_DISKAUDIOFILE=" + disk_audio);
    }
  }
};


// A shared-memory key of this test process's own.
int32_t shm_key() { return 20000 + static_cast<int32_t>(getpid() % 20000); }

// --------------------------------------------------------------- audio ----

// What recv_a plays through the sound card from the recording, once per
// test process: the reference the network audio must equal.
const std::vector<int16_t>& played_reference(const std::string& recording) {
  static std::vector<int16_t> played;
  if (!played.empty()) return played;
  const std::string disk = fsys::temp_directory_path() / ("rx_net_played_" + std::to_string(getpid()) + ".raw");
  {
    receiver_run r("fast", disk);
    r.stdin_path = recording;
    r.start({"-a0", "-q0"});
    EXPECT_TRUE(r.wait_for("End of the recording", 60000)) << r.output();
    EXPECT_EQ(r.close_console(), 0) << r.output();
  }
  played = read_samples(disk);
  fsys::remove(disk);
  return played;
}

// The recording both transports play, made once and removed at the end.
struct shared_recording {
  std::string path = fsys::temp_directory_path() / ("rx_net_rec_" + std::to_string(getpid()) + ".IQ");
  shared_recording() { write_fm_recording(path, 4.0); }
  ~shared_recording() { fsys::remove(path); }
};
const std::string& recording_path() {
  static shared_recording r;
  return r.path;
}

struct NetAudio : ::testing::TestWithParam<bool> {};  // true: shared memory

TEST_P(NetAudio, ClientHearsTheToneAndExactlyWhatTheReceiverPlays) {
  const bool shm = GetParam();
  const std::string& recording = recording_path();
  const std::vector<int16_t>& played = played_reference(recording);
  ASSERT_GT(played.size(), 150000u) << "the reference run played too little";

  const int32_t port = free_port(), key = shm_key();
  receiver_run r;
  r.stdin_path = recording;
  r.start({shm ? "-o" + std::to_string(key) : "-oT" + std::to_string(port), "-a0", "-q0"});
  client_run c;
  const std::string net_raw = c.dir + "/net.raw";
  c.start({"--json", "--audio", "raw", "--out", net_raw, "--wait", "10", "--no-commands",
           shm ? std::to_string(key) : tcp_target(port)});
  ASSERT_TRUE(r.wait_for("End of the recording", 60000)) << r.output() << c.output();
  EXPECT_TRUE(r.wait_for("Client connected", 100)) << r.output();
  EXPECT_EQ(r.close_console(), 0) << r.output();
  ASSERT_TRUE(c.wait_end(10000)) << c.output();
  EXPECT_EQ(c.exit_code(), 0) << c.output();

  const std::vector<json_line> lines = c.json();
  ASSERT_GE(lines.size(), 3u) << c.output();
  EXPECT_EQ(lines[0].at("type"), "\"connected\"");
  ASSERT_EQ(lines[1].at("type"), "\"challenge\"") << c.output();
  EXPECT_EQ(static_cast<uint32_t>(num(lines[1], "c2")), static_cast<uint32_t>(num(lines[1], "c1")) ^ net_rx_challenge_xor);
  const std::vector<json_line> status = of_type(lines, "status");
  ASSERT_FALSE(status.empty()) << c.output();
  EXPECT_EQ(num(status[0], "tuned_hz"), 100000000);
  EXPECT_EQ(num(status[0], "device_hz"), recording_centre);
  EXPECT_EQ(num(status[0], "sample_rate"), 2400000);

  const std::vector<int16_t> net = read_samples(net_raw);
  ASSERT_GT(net.size(), 96000u) << c.output();
  EXPECT_NEAR(dominant_hz(net, 24000, 12000), 1000, 15);
  const match_result m = compare_with_played(net, played);
  ASSERT_TRUE(m.found) << "the first audio received is nowhere in what the receiver plays";
  EXPECT_FALSE(m.differs) << "differs after " << m.matched << " of " << net.size() << " samples";
  EXPECT_GE(m.matched, net.size() - 48000) << "the played audio ended early";
}

INSTANTIATE_TEST_SUITE_P(Transports, NetAudio, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SharedMemory" : "Tcp"; });

TEST(NetRun, ClientThatNeverAnswersStillGetsStatusAndAudio) {
  const int32_t port = free_port();
  receiver_run r;
  r.start({"-f100.0", "-oT" + std::to_string(port)});
  client_run c;
  c.start({"--json", "--audio", "none", "--no-reply", "--samples", "48000", "--wait", "10", "--no-commands",
           tcp_target(port)});
  ASSERT_TRUE(c.wait_end(30000)) << c.output();
  EXPECT_EQ(c.exit_code(), 0);
  const std::vector<json_line> lines = c.json();
  EXPECT_EQ(of_type(lines, "status").size() >= 1, true) << c.output();
  const std::vector<json_line> end = of_type(lines, "end");
  ASSERT_EQ(end.size(), 1u) << c.output();
  EXPECT_EQ(end[0].at("reason"), "\"samples\"");
  // The tracking stays still without a valid reply.
  EXPECT_EQ(num(of_type(lines, "status").back(), "offset_hz"), 0);
  EXPECT_EQ(r.close_console(), 0) << r.output();
}

// ---------------------------------------------------------------- tune ----

TEST(NetRun, TuneCommandsChangeFrequencyModeAndFilter) {
  struct row {
    const char* what;
    std::vector<std::string> receiver_args;
    std::vector<std::string> tune;  // rxclient options
    const char* printed;            // the receiver's line
    int32_t centre;                 // device centre afterwards; 0: not retuned
  } rows[] = {
      {"new frequency", {}, {"--tune", "100.5", "--bw", "7.6", "--mode", "fm"},
       "Client tunes to 100,500,000 Hz FM, channel filter A1 (7.6 kHz)", 101100000},
      {"mode code 1: filter 3 whatever the bandwidth", {}, {"--tune", "100.5", "--bw", "4.0", "--mode", "fm60"},
       "Client tunes to 100,500,000 Hz FM, channel filter A3 (12.5 kHz)", 101100000},
      {"forced bandwidth wins", {"-b-22.0"}, {"--tune", "100.5", "--bw", "4.0", "--mode", "fm60"},
       "Client tunes to 100,500,000 Hz FM, channel filter A4 (22.0 kHz)", 101100000},
      {"same frequency and mode: the filter only", {}, {"--tune", "100.0", "--bw", "4.0", "--mode", "fm"},
       "Client chooses channel filter A0 (4.0 kHz)", 0},
      {"amplitude mode", {}, {"--tune", "100.0", "--bw", "9.5", "--mode", "am"},
       "Client tunes to 100,000,000 Hz AM, channel filter A2 (9.5 kHz)", 100600000},
  };
  for (const row& t : rows) {
    SCOPED_TRACE(t.what);
    const int32_t port = free_port();
    receiver_run r;
    std::vector<std::string> args = {"-f100.0", "-oT" + std::to_string(port)};
    args.insert(args.end(), t.receiver_args.begin(), t.receiver_args.end());
    r.start(args);
    client_run c;
    std::vector<std::string> cargs = {"--json", "--audio", "none", "--wait", "10", "--no-commands"};
    cargs.insert(cargs.end(), t.tune.begin(), t.tune.end());
    cargs.push_back(tcp_target(port));
    c.start(cargs);
    EXPECT_TRUE(r.wait_for(t.printed, 20000)) << r.output();
    EXPECT_TRUE(c.wait_for("\"tune_sent\"", 1000)) << c.output();
    if (t.centre) {
      // The status that follows the command reports it, as a remote retune.
      EXPECT_TRUE(wait_status(c, [&](const json_line& s) {
        return num(s, "tuned_hz") == t.centre - 600000 && num(s, "change_level") == 5;
      })) << c.output();
    }
    EXPECT_EQ(r.close_console(), 0) << r.output();
    ASSERT_TRUE(c.wait_end(10000));
    // The device centres programmed: the start-up's, then the command's.
    std::stringstream calls(r.calls());
    std::vector<std::string> centres;
    for (std::string l; std::getline(calls, l);)
      if (l.rfind("set_center_freq ", 0) == 0) centres.push_back(l.substr(16));
    ASSERT_FALSE(centres.empty()) << r.calls();
    EXPECT_EQ(centres.front(), "100600000");
    if (t.centre) {
      EXPECT_EQ(centres.back(), std::to_string(t.centre)) << r.calls();
    } else {
      for (const std::string& centre : centres) EXPECT_EQ(centre, "100600000");
      for (const json_line& st : of_type(c.json(), "status")) EXPECT_NE(num(st, "change_level"), 5) << c.output();
    }
  }
}

TEST(NetRun, TypedLinesTuneAndAskForAStatus) {
  const int32_t port = free_port();
  receiver_run r;
  r.start({"-f100.0", "-a0", "-oT" + std::to_string(port)});
  client_run c;
  c.start({"--json", "--audio", "none", "--wait", "10", tcp_target(port)}, true);
  ASSERT_TRUE(c.wait_for("\"challenge\"", 20000)) << c.output();
  c.type("tune 100.25 12.5 fm\n");
  EXPECT_TRUE(r.wait_for("Client tunes to 100,250,000 Hz FM, channel filter A3 (12.5 kHz)", 10000)) << r.output();
  c.type("status\n");
  // A status follows the request, with a change level of at least 2 (a
  // higher one pending, such as the tracking's 4 after the retune, stands).
  auto answered = [&] {
    bool asked = false;
    for (const json_line& l : c.json()) {
      if (l.at("type") == "\"status_request_sent\"") asked = true;
      if (asked && l.at("type") == "\"status\"" && num(l, "change_level") >= 2) return true;
    }
    return false;
  };
  for (int waited = 0; waited < 10000 && !answered(); waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(answered()) << c.output();
  c.type("quit\n");
  ASSERT_TRUE(c.wait_end(10000)) << c.output();
  EXPECT_EQ(c.exit_code(), 0);
  EXPECT_EQ(of_type(c.json(), "end").at(0).at("reason"), "\"quit\"");
  EXPECT_EQ(r.close_console(), 0) << r.output();
}

// ------------------------------------------------------------- clients ----

TEST(NetRun, ReconnectingClientGetsANewChallengeAndAFullStatusAtOnce) {
  const int32_t port = free_port();
  receiver_run r;
  r.start({"-f100.0", "-oT" + std::to_string(port)});
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    client_run c;
    c.start({"--json", "--audio", "none", "--wait", "10", "--no-commands", "--seconds", "1", tcp_target(port)});
    ASSERT_TRUE(c.wait_end(20000)) << c.output();
    const std::vector<json_line> lines = c.json();
    ASSERT_GE(lines.size(), 3u) << c.output();
    EXPECT_EQ(lines[1].at("type"), "\"challenge\"");
    // The status comes right after the challenge, and tells everything: a
    // new client hears at least of a settings change (a tracking step
    // pending at that moment, level 4, is reported as it is).
    ASSERT_EQ(lines[2].at("type"), "\"status\"") << c.output();
    EXPECT_GE(num(lines[2], "change_level"), 3);
    EXPECT_EQ(num(lines[2], "tuned_hz"), 100000000);
    EXPECT_EQ(num(lines[2], "device_hz"), 100600000);
    EXPECT_EQ(num(lines[2], "volume"), 100);
    EXPECT_TRUE(r.wait_for("The client has gone", 10000)) << r.output();
  }
  EXPECT_EQ(r.close_console(), 0) << r.output();
}

TEST(NetRun, TakenPortDoesNotKeepEscFromEndingTheReceiver) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  receiver_run r;
  r.start({"-f100.0", "-oT" + std::to_string(ntohs(a.sin_port))}, true);
  ASSERT_TRUE(r.wait_for("cannot listen", 20000)) << r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // waiting to try again
  r.type("\x1b");
  EXPECT_TRUE(r.wait_end(2000)) << r.output();
  EXPECT_EQ(r.exit_code(), 0);
  close(s);
}

// --------------------------------------------------------------- split ----

TEST(NetRun, SplitWritesOneWaveFilePerTransmission) {
  // On for 1.5 s, off for 1.5 s: the squelch closes in each pause and the
  // client closes its file 0.6 s into it.
  const int32_t port = free_port();
  receiver_run r("realtime");
  r.scene("noise -50;station fm 100000000 -20 dev=1500 audio=tone:1000 key=1500/1500");
  r.start({"-f100.0", "-q1", "-oT" + std::to_string(port)});
  client_run c;
  const std::string dir = c.dir + "/calls";
  c.start({"--json", "--audio", "none", "--split", dir, "--silence", "0.6", "--wait", "10", "--no-commands",
           "--seconds", "8.2", tcp_target(port)});
  ASSERT_TRUE(c.wait_end(30000)) << c.output();
  EXPECT_EQ(r.close_console(), 0) << r.output();

  std::vector<std::string> files;
  for (const auto& e : fsys::directory_iterator(dir)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());  // the names are the start times
  ASSERT_GE(files.size(), 2u) << c.output();
  ASSERT_LE(files.size(), 3u) << c.output();
  EXPECT_EQ(of_type(c.json(), "split_close").size(), files.size()) << c.output();
  auto start_ms = [](const std::string& path) {
    const std::string n = fsys::path(path).stem().string();  // YYYYMMDD-HHMMSS-mmm
    return ((std::stoll(n.substr(9, 2)) * 60 + std::stoll(n.substr(11, 2))) * 60 + std::stoll(n.substr(13, 2))) *
               1000 +
           std::stoll(n.substr(16, 3));
  };
  for (size_t i = 0; i < files.size(); i++) {
    SCOPED_TRACE(files[i]);
    // A WAV file whose header tells its true length.
    std::ifstream in(files[i], std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(std::string(b.data(), 4), "RIFF");
    EXPECT_EQ(std::string(b.data() + 8, 8), "WAVEfmt ");
    const bytes h(b.begin(), b.begin() + 44);
    EXPECT_EQ(u32(h, 24), 48000u);
    EXPECT_EQ(u32(h, 40), b.size() - 44);
    const std::vector<int16_t> s = read_samples(files[i], 44);
    // Every transmission but a first one caught under way is heard whole.
    if (i > 0) {
      EXPECT_GT(s.size(), 48000u) << "cut short";
      EXPECT_LT(s.size(), 96000u) << "two transmissions in one file";
      EXPECT_NEAR(static_cast<double>(start_ms(files[i]) - start_ms(files[i - 1])), 3000, 400);
    }
    if (s.size() > 24000) {
      EXPECT_NEAR(dominant_hz(s, s.size() / 2 - 6000, 12000), 1000, 15);
    }
  }
}

// -------------------------------------------------------------- random ----

TEST(NetRun, RandomInputsLeaveTheReceiverServing) {
  const int32_t port = free_port();
  receiver_run r("realtime");
  r.start({"-f100.0", "-oT" + std::to_string(port)});
  random_inputs gen(777);
  int inputs = 0;
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE(round);
    test_client t;
    ASSERT_FALSE(t.connect_greeted(port).empty()) << r.output();
    const bytes stream = gen.stream(30 + static_cast<int>(gen.rng() % 20), inputs);
    ASSERT_EQ(net_send_raw(t.c, stream.data(), static_cast<int32_t>(stream.size())), 0);
    // A tune command of the round's own: the status that reports it shows
    // that the receiver went through everything before it.
    const int32_t mark = 70000000 + 12500 * round;
    const bytes mark_frame = gen.frame(message(264, {static_cast<uint32_t>(mark), 12500, 0}));
    ASSERT_EQ(net_send_raw(t.c, mark_frame.data(), static_cast<int32_t>(mark_frame.size())), 0);
    bool seen = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (bytes m = t.next(); !m.empty() && !seen && std::chrono::steady_clock::now() < until; m = t.next())
      seen = u16(m, 0) == 258 && m.size() >= 56 && s32(m, 20) == mark;
    EXPECT_TRUE(seen);
    if (gen.rng() % 2) {  // leave in the middle of a frame
      const bytes tail = gen.frame(message(264, {88000000, 12500, 0}));
      ASSERT_EQ(net_send_raw(t.c, tail.data(), static_cast<int32_t>(tail.size() / 2)), 0);
    }
  }
  EXPECT_GE(inputs, 2000);
  client_run c;
  c.start({"--json", "--audio", "none", "--samples", "24000", "--wait", "10", "--no-commands", tcp_target(port)});
  ASSERT_TRUE(c.wait_end(30000)) << c.output();
  EXPECT_EQ(of_type(c.json(), "end").at(0).at("reason"), "\"samples\"") << c.output();
  EXPECT_EQ(r.close_console(), 0) << r.output();
}

}  // namespace

// ---------------------------------------------------------------- batch ----

namespace {

// A one-second batch recording with one carrier at the given bin of the
// search (bin 12,288 is the frequency the name gives).
void write_batch_file(const std::string& path, int32_t bin, uint32_t bytes = 4800000) {
  std::vector<uint8_t> out(bytes);
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0.0, 5.0);
  const double step = 2 * M_PI * (bin - 32768) / 65536.0;
  for (uint32_t k = 0; k + 1 < bytes; k += 2) {
    const double ph = step * (k / 2);
    out[k] = static_cast<uint8_t>(std::clamp(std::lround(127.5 + 12 * std::cos(ph) + g(rng)), 0L, 255L));
    out[k + 1] = static_cast<uint8_t>(std::clamp(std::lround(127.5 + 12 * std::sin(ph) + g(rng)), 0L, 255L));
  }
  std::ofstream(path + ".part", std::ios::binary).write(reinterpret_cast<const char*>(out.data()), bytes);
  std::filesystem::rename(path + ".part", path);  // producers rename into place
}

}  // namespace

TEST(NetRun, BatchSearchReportsSignalsFollowedBySilenceAndRenamesItsFiles) {
  const int32_t port = free_port();
  receiver_run r;
  write_batch_file(r.dir + "/NFM_S7.8_9_x_x_6_x_x_145p0_.batch", 20000);
  write_batch_file(r.dir + "/NFM_S1.2_3_x_x_4_x_x_145p0_.batch", 20000, 4799999);
  r.start({"-rf", "-oT" + std::to_string(port)});
  client_run c;
  // The client stays while the short file settles; two seconds of silence
  // follow the result.
  c.start({"--json", "--audio", "none", "--wait", "10", "--no-commands", tcp_target(port)});
  // Planning the 65,536-point transform patiently takes a while on a busy machine.
  ASSERT_TRUE(r.wait_for("4799999 bytes", 150000)) << r.output();
  EXPECT_TRUE(r.wait_for("145p0_.batch: 1 signal", 1000)) << r.output();
  const std::vector<json_line> batch = of_type(c.json(), "batch");
  ASSERT_EQ(batch.size(), 1u) << c.output();
  EXPECT_EQ(batch[0].at("description"), "\"NFM\"");
  // The signal's frequency: 145.0 MHz plus 36.62 Hz a bin above bin 12,288.
  const std::string values = batch[0].at("values");
  const long long expected = 145000000LL + (20000LL - 12288) * 1500000 / 40960;
  long long got = 0;
  {
    std::stringstream ss(values.substr(1));
    std::string v;
    for (int i = 0; i < 4 && std::getline(ss, v, ','); i++) got = std::stoll(v);
  }
  EXPECT_NEAR(got, expected, 37) << values;
  EXPECT_NE(values.find("[7,8,9,"), std::string::npos) << values;
  // Both files are renamed: the analysed one, and the short one once its
  // size had held.
  EXPECT_TRUE(std::filesystem::exists(r.dir + "/NFM_S7.8_9_x_x_6_x_x_145p0_.handled")) << r.output();
  EXPECT_TRUE(std::filesystem::exists(r.dir + "/NFM_S1.2_3_x_x_4_x_x_145p0_.handled")) << r.output();
  // A console close (as Esc) ends the batch run with exit code 0.
  EXPECT_EQ(r.close_console(), 0) << r.output();
  c.wait_end(10000);
}
