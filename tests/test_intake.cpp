// Sample intake: recording header, playback pacing and its failures, the
// block queue and sample ring, timing statistics, the transfer test and the
// recording files.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "devices/dev_record.h"
#include "dsp/filters.h"
#include "dsp/intake.h"
#include "receiver/rx_state.h"
#include "runtime/runtime.h"

namespace {

// Builds a 16-byte recording header: four magic bytes, then rate, frequency and time, each
// little-endian (byte i is the value shifted right by 8·i). Only four bytes of the magic literal
// are copied, so "FMP" brings its terminating zero as the fourth byte, while "FMPX" puts 'X'
// there. Negative values pass through uint32_t, so their two's-complement bytes are written.
std::vector<uint8_t> header_bytes(const char magic[4], int32_t rate, int32_t hz, uint32_t when) {
  std::vector<uint8_t> h(16);
  std::memcpy(h.data(), magic, 4);
  for (int32_t i = 0; i < 4; i++) {
    h[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(rate) >> (8 * i));
    h[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(hz) >> (8 * i));
    h[12 + i] = static_cast<uint8_t>(when >> (8 * i));
  }
  return h;
}

// The cases show the packed layout: years since 2017 from bit 26, month from bit 22, day from bit
// 17, seconds of the day below. For example, 23:59:59 is 23·3600 + 59·60 + 59 = 86,399, and 2080
// gives 63, the top of a six-bit field. A year before 2017 packs as 0.
TEST(IntakeHeader, PackedTime) {
  struct time_case {
    int32_t y, mo, d, h, mi, s;
    uint32_t packed;
  };
  const time_case cases[] = {
      {2017, 1, 1, 0, 0, 0, (0u << 26) | (1u << 22) | (1u << 17)},
      {2026, 12, 31, 23, 59, 59, (9u << 26) | (12u << 22) | (31u << 17) | 86399u},
      {2080, 6, 15, 12, 30, 1, (63u << 26) | (6u << 22) | (15u << 17) | 45001u},
      {2016, 12, 31, 23, 59, 59, 0},
  };
  for (const time_case& c : cases) {
    EXPECT_EQ(dsp_pack_time(c.y, c.mo, c.d, c.h, c.mi, c.s), c.packed) << c.y;
    // Zero marks a date that could not be packed, so it has no round trip to check.
    if (c.packed == 0) continue;
    int32_t y, mo, d, h, mi, s;
    dsp_unpack_time(c.packed, &y, &mo, &d, &h, &mi, &s);
    EXPECT_EQ((std::vector<int32_t>{y, mo, d, h, mi, s}), (std::vector<int32_t>{c.y, c.mo, c.d, c.h, c.mi, c.s}));
  }
}

TEST(IntakeHeader, MakeAndCheck) {
  uint8_t made[16];
  // Only frequency and time are passed; the comparison shows the rate field comes out as
  // 2,400,000.
  dsp_iq_header_make(made, 100600000, 0x12345678);
  EXPECT_EQ(std::vector<uint8_t>(made, made + 16), header_bytes("FMP", 2400000, 100600000, 0x12345678));
  struct check_case {
    std::vector<uint8_t> bytes;
    int32_t result;
  };
  // A frequency of −5 passes, so the check does not range-test the frequency. The rate must be
  // exactly 2,400,000, the magic is case-sensitive, and an all-zero header fails on its magic
  // before its rate.
  const check_case cases[] = {
      {header_bytes("FMP", 2400000, 433920000, 7), dsp_header_ok},
      {header_bytes("FMP", 2400000, -5, 0), dsp_header_ok},
      {header_bytes("FMQ", 2400000, 433920000, 7), dsp_header_bad_magic},
      {header_bytes("fmp", 2400000, 433920000, 7), dsp_header_bad_magic},
      {header_bytes("FMPX", 2400000, 433920000, 7), dsp_header_bad_magic},  // the fourth byte must be 0
      {header_bytes("FMP", 2500000, 433920000, 7), dsp_header_bad_rate},
      {header_bytes("FMP", 0, 433920000, 7), dsp_header_bad_rate},
      {std::vector<uint8_t>(16, 0), dsp_header_bad_magic},
  };
  for (const check_case& c : cases) {
    dsp_iq_header h;
    EXPECT_EQ(dsp_iq_header_check(c.bytes.data(), &h), c.result);
  }
  dsp_iq_header h;
  ASSERT_EQ(dsp_iq_header_check(made, &h), dsp_header_ok);
  EXPECT_EQ(h.device_hz, 100600000);
  EXPECT_EQ(h.start_time, 0x12345678u);
}

// ---------------------------------------------------------------- playback

TEST(IntakePlayback, PacingArithmetic) {
  struct pace_case {
    uint64_t total, elapsed;
    bool ahead;
  };
  // A playback is ahead when more than 4,800 bytes per elapsed millisecond have gone through. For
  // example, 4,801 bytes after 1 ms is ahead, 6,400 after 2 ms is not, and nothing sent is never
  // ahead.
  const pace_case cases[] = {
      {4800, 1, false}, {4801, 1, true},  {6400, 1, true},   {6400, 2, false},
      {9601, 2, true},  // a truncating total / elapsed would say 4,800 and let it pass
      {48000000, 10000, false}, {48000001, 10000, true}, {0, 1, false},
  };
  for (const pace_case& c : cases) EXPECT_EQ(dsp_playback_ahead(c.total, c.elapsed), c.ahead) << c.total;
}

// A recording in memory with a clock that moves only when the loop sleeps.
struct fake_input {
  // The clock starts at 1000 so that a first_now of 0 can mean "not read yet". seen keeps every
  // processed byte in order, to be compared with data.
  std::vector<uint8_t> data;
  size_t pos = 0;
  uint64_t now = 1000;
  uint64_t processed_bytes = 0;
  uint64_t first_now = 0;
  bool ran_ahead = false;
  std::vector<uint8_t> seen;
  int32_t stop_after = -1;  // processed chunks before stop is reported

  // Hands out at most what is left, so the last read is short and later reads return 0.
  static int32_t read(void* c, void* buf, uint32_t count) {
    fake_input* f = static_cast<fake_input*>(c);
    size_t n = std::min<size_t>(count, f->data.size() - f->pos);
    std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    return static_cast<int32_t>(n);
  }
  // Records the first clock reading, which the pace check in process measures from.
  static uint64_t now_ms(void* c) {
    fake_input* f = static_cast<fake_input*>(c);
    if (f->first_now == 0) f->first_now = f->now;
    return f->now;
  }
  // Only sleeping moves the clock, so the pace the loop reaches depends on its own arithmetic
  // alone.
  static void sleep_ms(void* c, uint32_t ms) { static_cast<fake_input*>(c)->now += ms; }
  static void process(void* c, const uint8_t* chunk) {
    fake_input* f = static_cast<fake_input*>(c);
    // Allowance is 4,800 · (now − first_now + 1). At the first reading that is 4,800, less than
    // one 6,400-byte chunk, so a chunk handed over before any sleep would set ran_ahead.
    f->processed_bytes += 6400;
    // Since the start (one millisecond before the first reading) playback may
    // have delivered at most 4,800 bytes per elapsed millisecond.
    if (f->processed_bytes > 4800 * (f->now - (f->first_now - 1))) f->ran_ahead = true;
    f->seen.insert(f->seen.end(), chunk, chunk + 6400);
  }
  static bool stop(void* c) {
    fake_input* f = static_cast<fake_input*>(c);
    // With stop_after at −1 the stop is never reported; otherwise it is reported once that many
    // whole chunks have been processed.
    return f->stop_after >= 0 && f->processed_bytes >= static_cast<uint64_t>(f->stop_after) * 6400;
  }
  dsp_playback_io io() { return dsp_playback_io{this, read, now_ms, sleep_ms, process, stop}; }
};

TEST(IntakePlayback, RealTimePaceAndPartialChunkDropped) {
  fake_input f;
  // 25 whole chunks plus 1,234 extra bytes, with i·7 as the content so that any reordering or skip
  // shows in seen.
  for (int32_t i = 0; i < 25 * 6400 + 1234; i++) f.data.push_back(static_cast<uint8_t>(i * 7));
  dsp_playback_io io = f.io();
  // A 0 return marks the end of the input. The trailing 1,234 bytes never reach process, because
  // only whole chunks are handed over.
  EXPECT_EQ(dsp_playback_run(&io), 0);
  EXPECT_FALSE(f.ran_ahead);
  EXPECT_EQ(f.processed_bytes, 25u * 6400);
  EXPECT_TRUE(std::equal(f.seen.begin(), f.seen.end(), f.data.begin()));
  // 25 chunks at 4,800 bytes/ms take 33 1/3 ms; the loop never sleeps much longer.
  EXPECT_GE(f.now - f.first_now, 33u);
  EXPECT_LE(f.now - f.first_now, 36u);
}

TEST(IntakePlayback, StopsWhenAsked) {
  fake_input f;
  f.data.assign(10 * 6400, 1);
  // Exactly three chunks are processed, so the stop is asked for after each chunk and before the
  // next read is used.
  f.stop_after = 3;
  dsp_playback_io io = f.io();
  // 1 marks a run ended by the stop callback rather than by the end of the file.
  EXPECT_EQ(dsp_playback_run(&io), 1);
  EXPECT_EQ(f.processed_bytes, 3u * 6400);
}

// Runs the processing thread's file-input path on a file given as standard
// input in a child; bad recordings end it with exit code 1.
child_result play_file_in_child(const std::vector<uint8_t>& bytes) {
  // The bytes go to a fresh temporary file, rewound so that the child reads them from the start as
  // standard input.
  char path[] = "/tmp/rx_play_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  lseek(fd, 0, SEEK_SET);
  child_result r = run_child([fd] {
    // The delay before a fatal exit is zeroed, so the child ends at once with its message on the
    // error stream that r.err collects.
    err_fatal_delay_ms.store(0);
    con_std_in = fs_from_fd(fd);
    rx.file_input = true;
    rx_processing_thread(nullptr);
  });
  // The parent closes and removes the file only after the child has finished with the shared
  // descriptor.
  close(fd);
  unlink(path);
  return r;
}

TEST(IntakePlayback, BadRecordingsEndWithAMessage) {
  struct bad_case {
    std::vector<uint8_t> bytes;
    const char* says;
  };
  std::vector<uint8_t> wrong_magic = header_bytes("WAV", 2400000, 100000000, 0);
  std::vector<uint8_t> wrong_rate = header_bytes("FMP", 3000000, 100000000, 0);
  // Padding with one full chunk of 128s makes the rate, not the length, the reason for refusal;
  // the message must name the rate, 3000000.
  wrong_rate.resize(16 + 6400, 128);
  std::vector<uint8_t> cut_header = header_bytes("FMP", 2400000, 100000000, 0);
  // Twelve bytes keep the magic and rate but cut the time field.
  cut_header.resize(12);
  const bad_case cases[] = {
      {wrong_magic, "not a sample recording"},
      {wrong_rate, "3000000"},
      {std::vector<uint8_t>{'F', 'M'}, "not a sample recording"},  // shorter than the header
      {std::vector<uint8_t>{}, "not a sample recording"},
      // A file shorter than its header is refused at the magic check, however
      // much of the header it holds.
      {std::vector<uint8_t>{'F', 'M', 'P', 0, 0, 0x9F}, "not a sample recording"},
      {cut_header, "not a sample recording"},
      {header_bytes("FMP", 2400000, static_cast<int32_t>(0x80000000u), 0), "out of range"},
  };
  for (const bad_case& c : cases) {
    child_result r = play_file_in_child(c.bytes);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// ---------------------------------------------------------------- queue and ring

struct ring_fixture : ::testing::Test {
  // The ring holds two blocks. The test below takes 96 chunks of 6,400 bytes from two blocks, so a
  // block is 48 chunks.
  std::vector<uint8_t> ring;
  void SetUp() override {
    ring.assign(2 * rx_block_bytes, 0);
    rx_intake.ring_base = ring.data();
    rx_intake.ring_end = ring.data() + ring.size();
    rx_intake.ring_write = ring.data();
    rx_intake.ring_read = ring.data();
    rx.device_hz.store(0);
    rx.device_index.store(0);
    rx_intake.queue_read.store(0);
    rx_intake.queue_write.store(0);
    rx.paused.store(false);
    rx.ring_flush.store(false);
  }
  // The pointers are nulled because the vector they point into is freed with the fixture.
  void TearDown() override {
    rx_intake.ring_base = rx_intake.ring_end = nullptr;
    rx_intake.ring_write = rx_intake.ring_read = nullptr;
  }
};

TEST_F(ring_fixture, HandlerQueuesOnlyFullBlocksWhileTunedOrPaused) {
  std::vector<uint8_t> block(rx_block_bytes, 3);
  struct handler_case {
    uint32_t length;
    int32_t frequency;
    bool paused;
    uint32_t queued;
  };
  // A full block is queued only while tuned or paused; a short or empty block never is, even while
  // paused.
  const handler_case cases[] = {
      {rx_block_bytes, 100000000, false, 1}, {rx_block_bytes, 0, false, 0}, {rx_block_bytes, 0, true, 1},
      {rx_block_bytes - 1, 100000000, false, 0}, {0, 100000000, true, 0},
  };
  for (const handler_case& c : cases) {
    rx_intake.queue_write.store(0);
    // The watchdog is set low before each call so that the check below sees the handler raise it
    // to 100 for every block, queued or not.
    rx.watchdog.store(3);
    rx.device_hz.store(c.frequency);
    rx.paused.store(c.paused);
    rx_block_handler(block.data(), c.length, nullptr);
    EXPECT_EQ(rx_intake.queue_write.load(), c.queued) << c.length << " " << c.frequency;
    EXPECT_EQ(rx.watchdog.load(), 100);
    EXPECT_EQ(rx_intake.handler_busy.load(), 0);
  }
  // The write index wraps after 256 entries.
  rx.device_hz.store(100000000);
  // Index 255 is the last slot: one more block wraps the write index to 0. The slot holds the
  // caller's pointer, so the queue refers to blocks rather than copying them.
  rx_intake.queue_write.store(255);
  rx_block_handler(block.data(), rx_block_bytes, nullptr);
  EXPECT_EQ(rx_intake.queue_write.load(), 0u);
  EXPECT_EQ(rx_intake.queue[255], block.data());
}

TEST_F(ring_fixture, RingTakesBlocksInChunksAndFlushSkipsTheBacklog) {
  std::vector<uint8_t> a(rx_block_bytes), b(rx_block_bytes), c(rx_block_bytes);
  // The first byte of chunk k is k in a and 100 + k in b, and every byte of c is 200, so a chunk's
  // first byte tells which block and place it came from.
  for (size_t i = 0; i < a.size(); i++) {
    a[i] = static_cast<uint8_t>(i / 6400);
    b[i] = static_cast<uint8_t>(100 + i / 6400);
    c[i] = static_cast<uint8_t>(200);
  }
  rx.device_hz.store(1);
  // Nothing is queued yet, so there is nothing to read.
  EXPECT_EQ(rx_ring_next(), nullptr);
  rx_block_handler(a.data(), rx_block_bytes, nullptr);
  rx_block_handler(b.data(), rx_block_bytes, nullptr);
  // 96 chunks in order over the two blocks, each copied into the ring.
  for (int32_t k = 0; k < 96; k++) {
    const uint8_t* chunk = rx_ring_next();
    ASSERT_NE(chunk, nullptr) << k;
    // Each chunk lies inside the test's ring memory, so it is a copy, not a pointer into a or b.
    ASSERT_GE(chunk, ring.data());
    ASSERT_LT(chunk, ring.data() + ring.size());
    ASSERT_EQ(chunk[0], k < 48 ? k : 100 + k - 48) << k;
    rx_ring_advance();
  }
  EXPECT_EQ(rx_ring_next(), nullptr);
  // 96 chunks fill the two-block ring exactly, so the read pointer wraps back to the base.
  EXPECT_EQ(rx_intake.ring_read, ring.data());  // wrapped from the end to the base
  // A retune's flush: the ring's backlog is dropped, only later blocks play.
  rx_block_handler(a.data(), rx_block_bytes, nullptr);
  ASSERT_NE(rx_ring_next(), nullptr);
  rx_ring_advance();
  // One chunk of a has been read and the rest is backlog. The flag is raised before c arrives, so
  // the next read drops a's rest and c together, clears the flag and returns nothing; only the
  // later c plays.
  rx.ring_flush.store(true);
  rx_block_handler(c.data(), rx_block_bytes, nullptr);
  const uint8_t* after = rx_ring_next();
  EXPECT_FALSE(rx.ring_flush.load());
  EXPECT_EQ(after, nullptr);  // the new block arrived together with the flush
  rx_block_handler(c.data(), rx_block_bytes, nullptr);
  after = rx_ring_next();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after[0], 200);
}

// ---------------------------------------------------------------- timing statistics

// The block handler's use of the statistics: the load thread goes on when
// they ask for it.
int32_t feed(dsp_timing_state* st, int64_t interval_us, int32_t mode) {
  // Feeds one interval with the load thread's current state and switches the load thread on when
  // the statistics ask for it, as the block handler does.
  const int32_t r = dsp_timing_feed(st, interval_us, mode, rx.cpu_load_on.load());
  if (r == dsp_timing_load_on) rx.cpu_load_on.store(true);
  return r;
}

TEST(IntakeTiming, HistogramDecisions) {
  struct timing_case {
    int64_t regular_us, odd_us;  // most intervals, and the ones under test
    int32_t odd_count;           // of 500
    int32_t mode;
    bool load_on_before;
    int32_t result;
  };
  // The cases place deviations from 64,000 µs in 100 µs bins: 350 in bin 3, 450 in bin 4, 550 in
  // bin 5. 36 of 500 is 72 per 1,000, over the limit of 70.
  const timing_case cases[] = {
      {64000, 64350, 36, 2, false, dsp_timing_load_on},  // bin 3: 72 per 1,000 > 70
      {64000, 64350, 35, 2, false, dsp_timing_quiet},    // 70 per 1,000
      {64000, 63550, 26, 2, false, dsp_timing_load_on},  // bin 4: 52 > 50
      {64000, 64550, 26, 0, false, dsp_timing_warning},  // bin 5 in report-only mode
      {64000, 64350, 40, 2, true, dsp_timing_warning},   // load thread already on
      {64000, 65900, 400, 2, false, dsp_timing_quiet},   // bin 9: large deviations not weighed
      {64099, 64250, 30, 1, false, dsp_timing_quiet},    // bins 0 and 2 only
  };
  for (const timing_case& c : cases) {
    dsp_timing_state st{};
    // −1 matches no mode, so the first feed sees a change of mode and only records it.
    st.last_mode = -1;
    rx.cpu_load_on.store(c.load_on_before);
    // The first block only takes note of the mode.
    EXPECT_EQ(feed(&st, c.regular_us, c.mode), dsp_timing_quiet);
    int32_t result = -1;
    for (int32_t k = 0; k < 500; k++) {
      const int32_t r = feed(&st, k < c.odd_count ? c.odd_us : c.regular_us, c.mode);
      if (k < 499) {
        ASSERT_EQ(r, dsp_timing_quiet) << k;
      }
      result = r;
    }
    EXPECT_EQ(result, c.result) << c.odd_us << " x" << c.odd_count;
    // The flag turns on only through a load-on result, and nothing here turns it off.
    EXPECT_EQ(rx.cpu_load_on.load(), c.load_on_before || c.result == dsp_timing_load_on);
    // After 500 intervals the counts start again.
    EXPECT_EQ(st.blocks, 0);
  }
  // A mode change clears the counts: 499 odd blocks and a change give nothing.
  dsp_timing_state st{};
  st.last_mode = 0;
  rx.cpu_load_on.store(false);
  // Stopping at 499 keeps the count one short of a decision before the mode changes.
  for (int32_t k = 0; k < 499; k++) feed(&st, 64400, 0);
  EXPECT_EQ(feed(&st, 64400, 1), dsp_timing_quiet);
  EXPECT_EQ(st.blocks, 0);
  // The flag is shared state, so it is left off for later tests.
  rx.cpu_load_on.store(false);
}

// ---------------------------------------------------------------- transfer test

TEST(IntakeTransfer, CountsBreaksAndLostBytes) {
  dsp_transfer_state st;
  dsp_transfer_reset(&st);
  std::vector<uint8_t> chunk(6400);
  uint8_t next = 0;
  // Writes a byte counter that rises by one per byte modulo 256, adding jump at position jump_at
  // (−1 for none). next carries over from chunk to chunk, so continuity is checked across chunk
  // boundaries too.
  auto fill = [&](int32_t jump_at, int32_t jump) {
    for (int32_t k = 0; k < 6400; k++) {
      if (k == jump_at) next = static_cast<uint8_t>(next + jump);
      chunk[static_cast<size_t>(k)] = next++;
    }
  };
  // 999 chunks are skipped, whatever they hold.
  for (int32_t k = 0; k < 999; k++) {
    fill(17, 33);
    dsp_transfer_chunk(&st, chunk.data(), 6400);
  }
  EXPECT_EQ(st.total_bytes, 0);
  EXPECT_EQ(st.breaks, 0);
  // The 1,000th chunk is the first one counted.
  fill(-1, 0);
  dsp_transfer_chunk(&st, chunk.data(), 6400);
  EXPECT_EQ(st.total_bytes, 6400);
  EXPECT_EQ(st.breaks, 0);
  struct jump_case {
    int32_t at, jump, lost;
  };
  // Each jump loses as many bytes as it skips. A jump at 0 breaks across the boundary from the
  // previous chunk, and one at 6,399 breaks at the last byte.
  const jump_case jumps[] = {{100, 5, 5}, {0, 1, 1}, {6399, 250, 250}, {10, 200, 200}};
  int64_t lost = 0;
  for (const jump_case& j : jumps) {
    fill(j.at, j.jump);
    dsp_transfer_chunk(&st, chunk.data(), 6400);
    lost += j.lost;
    EXPECT_EQ(st.lost_bytes, lost);
    // A break sets the count of consecutive clean chunks back to 0.
    EXPECT_EQ(st.chunk_counter, 0);
  }
  EXPECT_EQ(st.breaks, 4);
  // A counter that steps back counts the jump modulo 256.
  next = static_cast<uint8_t>(next - 3);
  fill(-1, 0);
  dsp_transfer_chunk(&st, chunk.data(), 6400);
  EXPECT_EQ(st.lost_bytes, lost + 253);
  for (int32_t k = 0; k < 5; k++) {
    fill(-1, 0);
    dsp_transfer_chunk(&st, chunk.data(), 6400);
  }
  EXPECT_EQ(st.chunk_counter, 5);
  // Eleven chunks counted: the clean one, the four with jumps, the step back and five clean ones.
  EXPECT_EQ(st.total_bytes, 11 * 6400);
}

// ---------------------------------------------------------------- recording files

struct recording_fixture : ::testing::Test {
  std::filesystem::path dir, old;
  // Each test runs in a fresh directory made current, since the recording files appear in the
  // current directory; TearDown returns to the old one and removes it.
  void SetUp() override {
    old = std::filesystem::current_path();
    char tmpl[] = "/tmp/rx_rec_XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::current_path(dir);
    rx_test_reset();
    rx_select_table(0);
    rx_select_filter(1);
    rx.device_index.store(0);
    rx.paused.store(false);
    rx.recording.store(false);
    rx.squelch_on.store(false);
    rx.net_tcp_port.store(0);
  }
  void TearDown() override {
    rx.recording.store(false);
    rx_close_recordings();
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  // Lists the files in the test directory with the given extension.
  std::vector<std::filesystem::path> files(const std::string& ext) {
    std::vector<std::filesystem::path> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ext) out.push_back(e.path());
    return out;
  }
};

TEST_F(recording_fixture, RecordsHeaderAndChunksUntilStopped) {
  rx.device_hz.store(100000000);
  // The frequency is set twice; the header must carry the later value.
  rx.device_hz.store(100600000);
  std::vector<uint8_t> chunk(6400);
  for (size_t k = 0; k < chunk.size(); k++) chunk[k] = static_cast<uint8_t>(k * 13);
  rx.recording.store(true);
  for (int32_t k = 0; k < 3; k++) rx_process_chunk(chunk.data());
  ASSERT_NE(rx.rec_iq_file.load(), fs_null);
  rx.recording.store(false);
  // One more chunk after the recording is switched off is what closes both files, and it is not
  // written to them.
  rx_process_chunk(chunk.data());
  EXPECT_EQ(rx.rec_iq_file.load(), fs_null);
  EXPECT_EQ(rx.rec_audio_file.load(), fs_null);

  auto iq = files(".IQ");
  ASSERT_EQ(iq.size(), 1u);
  EXPECT_EQ(files(".FM").size(), 1u);
  // Only the length of the name is checked against the name pattern.
  EXPECT_EQ(iq[0].filename().string().size(), std::string("20261213_150102.IQ").size());
  std::ifstream in(iq[0], std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Header plus the three chunks taken while recording; the fourth is absent.
  ASSERT_EQ(bytes.size(), 16u + 3 * 6400);
  dsp_iq_header h;
  ASSERT_EQ(dsp_iq_header_check(bytes.data(), &h), dsp_header_ok);
  EXPECT_EQ(h.device_hz, 100600000);
  // A nonzero time shows that the header's clock reading could be packed.
  EXPECT_NE(h.start_time, 0u);
  for (int32_t k = 0; k < 3; k++)
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), bytes.begin() + 16 + 6400 * k)) << k;
}

TEST_F(recording_fixture, NothingIsRecordedWhileUntunedPausedOrToggledWithinAChunk) {
  std::vector<uint8_t> chunk(6400, 128);
  // R pressed twice between two chunks: no files at all.
  rx.recording.store(true);
  rx.recording.store(false);
  rx.device_hz.store(100000000);
  rx_process_chunk(chunk.data());
  EXPECT_TRUE(files(".IQ").empty());
  // Untuned or paused: the files open but take no samples.
  rx.recording.store(true);
  rx.device_hz.store(0);
  rx_process_chunk(chunk.data());
  rx.paused.store(true);
  rx.device_hz.store(100000000);
  rx_process_chunk(chunk.data());
  rx.paused.store(false);
  rx.recording.store(false);
  rx_process_chunk(chunk.data());
  auto iq = files(".IQ");
  ASSERT_EQ(iq.size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(iq[0]), 16u);
  EXPECT_EQ(std::filesystem::file_size(files(".FM")[0]), 0u);
}

TEST_F(recording_fixture, AFullDiskEndsTheRecordingNotTheReceiver) {
  // A file size limit stands in for a full disk: the write that crosses it
  // fails, the recording closes with a message naming the file, the chain
  // plays on, and what was written stays.
  child_result r = run_child([&] {
    // With SIGXFSZ ignored, crossing the size limit makes the write fail instead of killing the
    // child. Console output goes to the error stream, so the message reaches r.err.
    signal(SIGXFSZ, SIG_IGN);
    con_std_out = fs_from_fd(2);
    // The limit is the header plus three chunks exactly, so the fourth chunk's write is the first
    // to fail.
    const rlimit limit{16 + 3 * 6400, 16 + 3 * 6400};
    // Exit codes 5 and 6 tell a limit that could not be set apart from a recording that stayed on.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(5);
    std::vector<uint8_t> chunk(6400, 128);
    rx.recording.store(true);
    rx.device_hz.store(100000000);
    for (int32_t k = 0; k < 6; k++) rx_process_chunk(chunk.data());
    if (rx.recording.load() || rx.rec_iq_file.load() != fs_null) _exit(6);
    _exit(0);
  });
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.code, 0) << r.err;
  auto iq = files(".IQ");
  ASSERT_EQ(iq.size(), 1u);
  EXPECT_NE(r.err.find("Recording stops: writing " + iq[0].filename().string()), std::string::npos) << r.err;
  // The three chunks written before the failure remain in the file.
  EXPECT_EQ(std::filesystem::file_size(iq[0]), 16u + 3 * 6400);
}

TEST(IntakeTransfer, RatesStayRightPastTheSixtyFourBitLimit) {
  // Every byte a break: after some 850 chunks the break count times the
  // rate scale passes 2^63; the printed rates must stay positive.
  char path[] = "/tmp/rx_transfer_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const fs_handle saved = con_std_out;
  con_std_out = fs_from_fd(fd);
  dsp_transfer_state st;
  dsp_transfer_reset(&st);
  // Every byte is 7, so after the first byte the expected +1 never comes and each byte counts as a
  // break.
  std::vector<uint8_t> chunk(6400, 7);
  for (int32_t k = 0; k < 999 + 1500; k++) dsp_transfer_chunk(&st, chunk.data(), 6400);
  dsp_transfer_summary(&st);
  // The console is restored before the file is read back, so the summary is wholly in the file.
  con_std_out = saved;
  std::ifstream in(path);
  const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  close(fd);
  unlink(path);
  EXPECT_NE(out.find("/min"), std::string::npos) << out.substr(0, 400);
  // Any '-' followed by a digit would be a negative number in the summary.
  for (size_t p = out.find('-'); p != std::string::npos; p = out.find('-', p + 1))
    ASSERT_FALSE(p + 1 < out.size() && out[p + 1] >= '0' && out[p + 1] <= '9') << out.substr(p > 60 ? p - 60 : 0, 120);
}

}  // namespace
