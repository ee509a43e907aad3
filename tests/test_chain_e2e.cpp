// The whole chain by its effect: synthesised 8-bit recordings at 2,400,000
// samples/s go through rx_process_chunk (front end, channel filter, squelch,
// demodulation, audio path) and the audio is judged by its SINAD, by the
// squelch's timing, and by a recording played back through standard input.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "chain_scene.h"
#include "sinad.h"
#include "devices/dev_record.h"
#include "dsp/audio.h"
#include "dsp/demod.h"
#include "dsp/filters.h"
#include "dsp/front.h"
#include "dsp/front16.h"
#include "dsp/intake.h"
#include "receiver/rx_state.h"
#include "runtime/runtime.h"

namespace {

std::vector<int16_t> captured;
std::vector<int32_t> audio_chunks;  // chunk index of every chunk that produced audio
int32_t chunk_index = 0;

void capture(const int16_t* samples, int32_t n) {
  captured.insert(captured.end(), samples, samples + n);
  audio_chunks.push_back(chunk_index);
}

struct chain_fixture : ::testing::Test {
  void SetUp() override {
    chain_scene_setup(capture);
    captured.clear();
    audio_chunks.clear();
  }
  void TearDown() override {
    rx.net_tcp_port.store(0);
    rx_listeners.net_audio.store(nullptr);
  }
  void run(chain_scene& s, int32_t chunks, int32_t station_from = 0) {
    std::vector<uint8_t> bytes(6400);
    for (chunk_index = 0; chunk_index < chunks; chunk_index++) {
      s.chunk(bytes.data(), chunk_index >= station_from);
      rx_process_chunk(bytes.data());
    }
  }
};

TEST_F(chain_fixture, NarrowbandFmToneSinad) {
  struct fm_case {
    int32_t filter;
    double min_db;
  };
  const fm_case cases[] = {{1, 24.0}, {3, 27.5}};
  for (const fm_case& c : cases) {
    SetUp();
    rx_select_filter(c.filter);
    chain_scene s;
    run(s, 750);  // one second
    ASSERT_EQ(captured.size(), 750u * 64);
    const double db = sinad_db(captured, 9600, 1000.0);
    EXPECT_GE(db, c.min_db) << "filter A" << c.filter;
    RecordProperty(c.filter == 1 ? "sinad_a1_db" : "sinad_a3_db", std::to_string(db));
  }
}

// The precise discriminator against an ideal one at two carrier-to-noise
// ratios. What the chain adds of its own (the channel filter's cut of the
// outer sidebands: 7.6 kHz leaves about 33 dB, 12.5 kHz over 80) is measured
// without noise and added to the ideal noise; the precise form must stay
// within 1 dB of that sum. The standard form, the default, stays capped by
// its own distortion on the same samples.
TEST_F(chain_fixture, PreciseDiscriminatorReachesTheIdealSinad) {
  auto sinad = [&](int32_t filter, bool precise, double cnr_db) {
    SetUp();
    rx_select_filter(filter);
    rx_set_fm_precise(precise);
    chain_scene s;
    s.cnr_db = cnr_db;
    run(s, 670);  // 0.2 s to settle, then one measurement
    return sinad_db(captured, 9600, 1000.0);
  };
  auto power = [](double db) { return std::pow(10.0, -db / 10); };
  for (int32_t filter : {1, 3}) {
    SCOPED_TRACE("filter A" + std::to_string(filter));
    const double floor = sinad(filter, true, 200);
    for (double cnr_db : {20.0, 30.0}) {
      SCOPED_TRACE("CNR " + std::to_string(cnr_db));
      const double ideal = fm_ideal_sinad_db(cnr_db);
      const double expected = -10 * std::log10(power(ideal) + power(floor));
      const double precise = sinad(filter, true, cnr_db);
      EXPECT_NEAR(precise, expected, 1.0) << "ideal " << ideal << ", the chain alone " << floor;
      if (filter == 3) {
        EXPECT_NEAR(precise, ideal, 1.0);
      }
      RecordProperty("precise_a" + std::to_string(filter) + "_cnr" + std::to_string(int(cnr_db)) + "_db",
                     std::to_string(precise));
    }
    const double standard = sinad(filter, false, 30);
    EXPECT_LT(standard, fm_ideal_sinad_db(30) - 5.0);
    EXPECT_LT(standard, floor - 3.0);
    RecordProperty("standard_a" + std::to_string(filter) + "_cnr30_db", std::to_string(standard));
  }
}

// The 16-bit front end hands its 48 samples per chunk to the same channel
// filter, discriminator and audio path: at the same carrier-to-noise ratio
// and filter the tone comes out as clean as from the 8-bit chain, from the
// first chunk on (no squelch holds it), also in the 60,000 samples/s mode.
TEST_F(chain_fixture, SixteenBitChainIsAsCleanAsTheEightBitOne) {
  static rx_program program16 = recv_a_program;
  program16.sample_bits = 16;
  program16.sample_rate = 3000000;
  program16.front = &rx_front_16bit;
  struct fm_case {
    int32_t filter;
    bool rate60;
  };
  const fm_case cases[] = {{1, false}, {3, false}, {3, true}};
  for (const fm_case& c : cases) {
    SCOPED_TRACE("filter A" + std::to_string(c.filter) + (c.rate60 ? ", 60,000 samples/s" : ""));
    SetUp();
    rx_select_filter(c.filter);
    chain_scene s8;
    run(s8, 750);
    const double db8 = sinad_db(captured, 9600, 1000.0);

    SetUp();
    rx_prog = &program16;
    rx.sample_rate.store(3000000);
    rx_select_filter(c.filter);
    rx.squelch_on.store(true);  // the 16-bit chain has none: nothing is held back
    const int32_t values = dsp16_chunk_values(3000000, c.rate60);
    rx.rate60_chunk = c.rate60;
    chain_scene s16;
    std::vector<int16_t> chunk(static_cast<size_t>(values));
    const int32_t chunks = c.rate60 ? 1250 : 1000;  // one second
    for (chunk_index = 0; chunk_index < chunks; chunk_index++) {
      s16.chunk16(chunk.data(), values / 2, true);
      rx_process_chunk(chunk.data(), values * 2);
    }
    rx_prog = &recv_a_program;
    ASSERT_EQ(captured.size(), static_cast<size_t>(chunks) * dsp16_out);
    EXPECT_EQ(audio_chunks.front(), 0);
    // At 60,000 samples/s the tone shows at 800 Hz in 48,000/s analysis.
    const double db16 = sinad_db(captured, 9600, c.rate60 ? 800.0 : 1000.0);
    if (!c.rate60) {
      EXPECT_NEAR(db16, db8, 1.0);
    }
    EXPECT_GE(db16, db8 - 3.0);
    RecordProperty("sinad_16bit_a" + std::to_string(c.filter) + (c.rate60 ? "_60" : ""), std::to_string(db16));
  }
}

TEST_F(chain_fixture, AmToneSinad) {
  rx.demod_mode.store(1);
  chain_scene s;
  s.fm = false;
  run(s, 750);
  ASSERT_EQ(captured.size(), 750u * 64);
  const double db = sinad_db(captured, 9600, 1000.0);
  EXPECT_GE(db, 26.0);
  RecordProperty("sinad_am_db", std::to_string(db));
}

TEST_F(chain_fixture, SquelchSilencesNoiseAndOpensAfterTwoEvaluations) {
  rx.squelch_on.store(true);
  chain_scene s;
  // Noise only for three evaluation periods, then the station from the
  // first chunk of the fourth.
  const int32_t station_from = 3 * 48;
  run(s, 3 * 48 + 200, station_from);
  ASSERT_FALSE(audio_chunks.empty());
  // Decisions come after chunks 46, 94, ... with the results of the period
  // before. The period from chunk 144 sees the station: the decision after
  // chunk 238 counts one evaluation with a signal, the one after chunk 286
  // the second, and that chunk is the first with audio.
  EXPECT_EQ(audio_chunks.front(), 144 + 46 + 2 * 48);
  for (size_t k = 1; k < audio_chunks.size(); k++) ASSERT_EQ(audio_chunks[k], audio_chunks[k - 1] + 1);
  EXPECT_FALSE(rx.sq.closed.load());
}

TEST_F(chain_fixture, SquelchOffPassesEveryChunk) {
  chain_scene s;
  s.station = false;
  run(s, 100);
  EXPECT_EQ(audio_chunks.size(), 100u);
  EXPECT_EQ(rx.sq.open_count.load(), 999);
}

// ---------------------------------------------------------------- recording and playback

std::vector<uint8_t> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::filesystem::path only_file(const std::filesystem::path& dir, const std::string& ext) {
  std::filesystem::path found;
  int32_t count = 0;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ext) {
      found = e.path();
      count++;
    }
  EXPECT_EQ(count, 1) << dir << " " << ext;
  return found;
}

TEST_F(chain_fixture, PlaybackOfARecordingReproducesTheAudio) {
  char t1[] = "/tmp/rx_session_XXXXXX", t2[] = "/tmp/rx_replay_XXXXXX";
  const std::filesystem::path live = mkdtemp(t1), replay = mkdtemp(t2);
  constexpr int32_t chunks = 300;

  // Session: a station received while recording. Each side runs in a child
  // so both start from the program's initial chain state.
  child_result r1 = run_child([&] {
    std::filesystem::current_path(live);
    SetUp();
    rx.net_tcp_port.store(0);
    rx.device_hz.store(100600000);
    rx.recording.store(true);
    chain_scene s;
    std::vector<uint8_t> bytes(6400);
    for (int32_t k = 0; k < chunks; k++) {
      s.chunk(bytes.data(), true);
      rx_process_chunk(bytes.data());
    }
    rx.recording.store(false);
    rx_process_chunk(bytes.data());  // closes the files
  });
  ASSERT_TRUE(r1.exited && r1.code == 0) << r1.err;
  const std::filesystem::path iq = only_file(live, ".IQ");
  const std::vector<uint8_t> live_audio = read_all(only_file(live, ".FM"));
  ASSERT_EQ(live_audio.size(), static_cast<size_t>(chunks) * 64 * 2);

  // Playback: the recording on standard input of the processing thread,
  // recording again to capture the audio.
  child_result r2 = run_child([&] {
    std::filesystem::current_path(replay);
    err_fatal_delay_ms.store(0);
    SetUp();
    rx.net_tcp_port.store(0);
    rx.file_input = true;
    rx.offset_hz.store(600000);
    rx.recording.store(true);
    const int fd = open(iq.c_str(), O_RDONLY);
    con_std_in = fs_from_fd(fd);
    thr_handle h = nullptr;
    if (thr_start(rx_processing_thread, nullptr, nullptr, &h) != 0) _exit(3);
    // Wait until the audio of every chunk (and the one extra of the close)
    // is written, then stop the thread.
    const std::filesystem::path fm_dir = replay;
    for (int32_t wait = 0; wait < 60000; wait++) {
      fs_handle f = rx.rec_audio_file.load();
      if (f != fs_null && rx.tuned_hz.load() == 100000000) {
        bool done = false;
        for (auto& e : std::filesystem::directory_iterator(fm_dir))
          if (e.path().extension() == ".FM" && std::filesystem::file_size(e.path()) >= chunks * 128u) done = true;
        if (done) break;
      }
      thr_sleep_ms(1);
    }
    rx.stop_threads.store(true);
    while (thr_running(&h)) thr_sleep_ms(1);
    rx_close_recordings();
    if (rx.tuned_hz.load() != 100000000 || rx.device_hz.load() != 100600000) _exit(4);
    _exit(0);
  });
  ASSERT_TRUE(r2.exited) << r2.err;
  ASSERT_EQ(r2.code, 0) << r2.err;
  const std::vector<uint8_t> replay_audio = read_all(only_file(replay, ".FM"));
  ASSERT_EQ(replay_audio.size(), live_audio.size());
  EXPECT_TRUE(replay_audio == live_audio);
  // The replayed samples were recorded again unchanged (the start time in
  // bytes 12-15 is the replay's own).
  std::vector<uint8_t> again = read_all(only_file(replay, ".IQ")), first = read_all(iq);
  ASSERT_EQ(again.size(), first.size());
  std::memset(again.data() + 12, 0, 4);
  std::memset(first.data() + 12, 0, 4);
  EXPECT_TRUE(again == first);
  std::filesystem::remove_all(live);
  std::filesystem::remove_all(replay);
}

}  // namespace
