// Intake of the 16-bit receivers: which packets the stream callback keeps,
// the removed flag, and chunks of the size the rate and mode ask for, put
// together from packets that do not divide them; the transfer callback's
// interleaved buffers, their sample counts and the ring's end.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "receiver/rx_intake16.h"
#include "receiver/rx_state.h"

namespace {

class Intake16 : public ::testing::Test {
 protected:
  std::vector<int16_t> memory = std::vector<int16_t>(2 * 100000);
  int16_t next = 0;  // value of the next sample sent (I; Q is its negation)
  void SetUp() override {
    rx16_ring_attach(memory.data(), memory.size() * sizeof(int16_t));
    rx_intake16.removed = false;
    rx_intake16.first_packet_seen = false;
    rx_intake16.filled = 0;
    rx_intake16.overruns_noted = 0;
    rx_intake16.ignored = 0;
    rx_intake16.ignored_noted = 0;
    rx.freq_hz = 99900000;
  }
  // One interleaved buffer of count samples (I = next, Q = -next), handed
  // over with the sample count `reported`.
  void transfer(int32_t count, int32_t reported) {
    std::vector<int16_t> iq(2 * static_cast<size_t>(count > 0 ? count : 1));
    for (int32_t k = 0; k < count; k++) {
      iq[2 * k] = next;
      iq[2 * k + 1] = static_cast<int16_t>(-next);
      next++;
    }
    rx16_transfer(iq.data(), reported, nullptr);
  }
  void transfer(int32_t count) { transfer(count, count); }
  // Takes every whole chunk of `values` from the ring and checks that the
  // samples run on from `expect` without a gap or a repeat.
  int chunks_in_order(int32_t values, int16_t& expect) {
    int chunks = 0;
    int32_t got = 0;
    while (const int16_t* chunk = rx16_next_chunk(3000000, false, false, &got)) {
      EXPECT_EQ(got, values);
      for (int k = 0; k < got / 2; k++) {
        if (chunk[2 * k] != expect || chunk[2 * k + 1] != static_cast<int16_t>(-expect)) {
          ADD_FAILURE() << "sample " << k << " of chunk " << chunks << " is " << chunk[2 * k] << ", not " << expect;
          return chunks;
        }
        expect++;
      }
      chunks++;
    }
    return chunks;
  }
  void packet(uint32_t count) {
    std::vector<int16_t> i(count), q(count);
    for (uint32_t k = 0; k < count; k++) {
      i[k] = next;
      q[k] = static_cast<int16_t>(-next);
      next++;
    }
    rx16_stream(i.data(), q.data(), count, nullptr);
  }
  uint64_t stored() { return rx_intake16.ring.produced.load(); }
};

TEST_F(Intake16, DropsTheFirstPacketAndWhileNothingIsWanted) {
  packet(10);
  EXPECT_EQ(stored(), 0u) << "the first packet after start is dropped";
  packet(10);
  EXPECT_EQ(stored(), 10u);
  rx.freq_hz = 0;
  packet(10);
  EXPECT_EQ(stored(), 10u) << "no frequency wanted";
  rx.freq_hz = 100000000;
  packet(10);
  EXPECT_EQ(stored(), 20u);
}

// After a removal, the reopened device's first packet is dropped only when a
// packet came while the flag was set.
TEST_F(Intake16, RemovalDropsPacketsAndResetsTheFirstPacketRule) {
  struct row {
    bool packet_while_removed;
    uint64_t kept_after_return;
  };
  for (row r : {row{true, 10}, row{false, 20}}) {
    SCOPED_TRACE(r.packet_while_removed);
    SetUp();
    packet(5);
    rx16_event(0, nullptr);
    EXPECT_FALSE(rx_intake16.removed.load());
    rx16_event(dev_event_removed, nullptr);
    EXPECT_TRUE(rx_intake16.removed.load());
    if (r.packet_while_removed) packet(7);
    EXPECT_EQ(stored(), 0u);
    rx_intake16.removed = false;  // the recovery reopened the device
    packet(10);
    packet(10);
    EXPECT_EQ(stored(), r.kept_after_return);
  }
}

TEST_F(Intake16, ChunksFollowRateAndModeFromPacketsOfAnySize) {
  struct row {
    int32_t rate;
    bool rate60, client;
    int32_t values;
  };
  const row rows[] = {{3000000, false, false, 6000},
                      {3000000, true, false, 6000},  // the mode holds only with a client
                      {3000000, true, true, 4800},
                      {2500000, true, true, 4000}};
  for (row r : rows) {
    SCOPED_TRACE(testing::Message() << r.rate << " " << r.rate60 << " " << r.client);
    SetUp();
    next = 0;
    packet(1);  // dropped: the first
    next = 0;
    int16_t expect = 0;
    int chunks = 0;
    for (int p = 0; p < 40; p++) {
      packet(1250);  // 1,250 samples per packet do not divide a chunk
      int32_t values = 0;
      while (const int16_t* chunk = rx16_next_chunk(r.rate, r.rate60, r.client, &values)) {
        ASSERT_EQ(values, r.values);
        for (int k = 0; k < values / 2; k++) {
          ASSERT_EQ(chunk[2 * k], expect);
          ASSERT_EQ(chunk[2 * k + 1], static_cast<int16_t>(-expect));
          expect++;
        }
        chunks++;
      }
    }
    EXPECT_EQ(chunks, 40 * 1250 * 2 / r.values);
  }
}

// The first buffer after start is dropped; every kept one feeds the main
// loop's watchdog; counts that no buffer can have are ignored and counted.
TEST_F(Intake16, TransfersKeepPlausibleCountsAndFeedTheWatchdog) {
  transfer(10);
  EXPECT_EQ(stored(), 0u) << "the first buffer after start is dropped";
  struct row {
    int32_t count, reported;
    uint64_t stored;  // samples added
    uint32_t ignored;
  } rows[] = {
      {65536, 65536, 65536, 0},
      {65000, 65000, 65000, 0},
      {4097, 4097, 4097, 0},  // odd: off the 16-byte grid
      {8, -1, 0, 1},
      {8, 0, 0, 1},
      {8, INT32_MIN, 0, 1},
      {8, 100001, 0, 1},  // more than the ring holds
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.reported);
    rx.watchdog = 3;
    const uint64_t before = stored();
    const uint32_t ignored = rx_intake16.ignored.load();
    transfer(r.count, r.reported);
    EXPECT_EQ(stored() - before, r.stored);
    EXPECT_EQ(rx_intake16.ignored.load() - ignored, r.ignored);
    EXPECT_EQ(rx.watchdog.load(), rx_watchdog_turns) << "a buffer arrived, whatever its count";
  }
}

// Buffers that do not divide the ring run past its end: the part that does
// not fit goes to the base, so the reader, which takes 1 ms chunks across
// the end, sees the samples in order and none twice. Every size plays the
// same stream.
TEST_F(Intake16, BuffersAcrossTheRingsEndArriveWhole) {
  const int32_t ring_samples = 100000;
  for (int32_t size : {4000, 65000 % ring_samples, 4097, 99999}) {
    SCOPED_TRACE(size);
    SetUp();
    transfer(1);  // dropped: the first
    next = 0;
    int16_t expect = 0;
    int chunks = 0;
    // Three times round the ring, read as it goes.
    for (int64_t sent = 0; sent < 3 * int64_t{ring_samples}; sent += size) {
      transfer(size);
      chunks += chunks_in_order(6000, expect);
    }
    EXPECT_GE(chunks, 3 * ring_samples / 3000 - 1);
    EXPECT_EQ(rx_intake16.ring.overruns.load(), 0u);
  }
}

}  // namespace
