// Sound player: buffer ring, submission order, completion, close, device
// numbers, and real playback through SDL's disk audio driver.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "runtime/snd.h"

namespace {

constexpr int32_t rate = 48000;
constexpr int32_t count = 20;
constexpr int32_t size = 4800;

void use_driver(const char* driver) {
  setenv("SDL_AUDIODRIVER", driver, 1);
}

// A player on the silent driver whose device does not consume: the test steps
// playback itself with snd_consume.
struct held_player : ::testing::Test {
  snd_player p{};
  void SetUp() override {
    use_driver("dummy");
    ASSERT_EQ(snd_open(&p, 0, 1, rate, 16, count, size), 0);
    snd_pause(&p, 1);
  }
  void TearDown() override { snd_close(&p, 1); }

  // Fills a buffer with bytes start, start+1, ... and queues length bytes of it.
  snd_buffer* queue(uint8_t start, uint32_t length) {
    snd_buffer* b = snd_get_buffer(&p);
    if (b == nullptr) return nullptr;
    for (uint32_t i = 0; i < b->length; i++) b->data[i] = static_cast<uint8_t>(start + i);
    snd_submit(&p, b, length);
    return b;
  }
  std::vector<uint8_t> consume(int32_t n) {
    std::vector<uint8_t> out(n, 0xAA);
    snd_consume(&p, out.data(), n);
    return out;
  }
};

TEST_F(held_player, every_buffer_free_after_open_and_none_once_all_are_queued) {
  EXPECT_EQ(p.pending.load(), 0);
  for (int32_t i = 0; i < count; i++) EXPECT_EQ(p.headers[i].in_use.load(), 0u) << i;

  std::vector<snd_buffer*> queued;
  for (int32_t i = 0; i < count; i++) {
    snd_buffer* b = queue(static_cast<uint8_t>(i), size);
    ASSERT_NE(b, nullptr) << i;
    EXPECT_EQ(b->length, static_cast<uint32_t>(size));
    for (snd_buffer* q : queued) EXPECT_NE(q, b);
    queued.push_back(b);
  }
  EXPECT_EQ(p.pending.load(), count);
  EXPECT_EQ(snd_get_buffer(&p), nullptr);

  // One byte short of the first buffer: still nothing free.
  consume(size - 1);
  EXPECT_EQ(snd_get_buffer(&p), nullptr);
  EXPECT_EQ(p.pending.load(), count);

  consume(1);
  EXPECT_EQ(p.pending.load(), count - 1);
  EXPECT_EQ(queued[0]->in_use.load(), 0u);
  EXPECT_EQ(snd_get_buffer(&p), queued[0]);
}

TEST_F(held_player, buffers_play_in_submission_order_then_silence) {
  // Lengths differ, including an empty buffer, so a mix-up of order or length shows.
  const uint32_t lengths[] = {4800, 10, 0, 4799, 2, 4800};
  std::vector<uint8_t> expected;
  for (size_t i = 0; i < std::size(lengths); i++) {
    const uint8_t start = static_cast<uint8_t>(40 * i + 1);
    ASSERT_NE(queue(start, lengths[i]), nullptr);
    for (uint32_t k = 0; k < lengths[i]; k++) expected.push_back(static_cast<uint8_t>(start + k));
  }
  const size_t silence = 1000;
  expected.insert(expected.end(), silence, 0);

  struct step_case {
    const char* name;
    int32_t step;
  };
  const step_case steps[] = {{"whole", static_cast<int32_t>(expected.size())}, {"odd", 777}, {"bytes", 1}};
  for (const step_case& c : steps) {
    SCOPED_TRACE(c.name);
    // Queue the same content again for the next stepping.
    if (&c != &steps[0]) {
      for (size_t i = 0; i < std::size(lengths); i++) ASSERT_NE(queue(static_cast<uint8_t>(40 * i + 1), lengths[i]), nullptr);
    }
    std::vector<uint8_t> got;
    while (got.size() < expected.size()) {
      const int32_t n = std::min<int32_t>(c.step, static_cast<int32_t>(expected.size() - got.size()));
      std::vector<uint8_t> part = consume(n);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected);
    EXPECT_EQ(p.pending.load(), 0);
    for (int32_t i = 0; i < count; i++) EXPECT_EQ(p.headers[i].in_use.load(), 0u) << i;
  }
}

TEST_F(held_player, ring_keeps_order_over_many_laps) {
  // Keep the ring nearly full and retire one buffer at a time for several laps
  // of the ring positions: each retired buffer must be the oldest queued one.
  uint8_t next_start = 0;
  uint8_t oldest_start = 0;
  for (int32_t i = 0; i < count; i++) {
    ASSERT_NE(queue(next_start, size), nullptr);
    next_start = static_cast<uint8_t>(next_start + 3);
  }
  for (int32_t lap = 0; lap < 5 * count; lap++) {
    std::vector<uint8_t> got = consume(size);
    ASSERT_EQ(got[0], oldest_start) << lap;
    ASSERT_EQ(got[size - 1], static_cast<uint8_t>(oldest_start + size - 1)) << lap;
    oldest_start = static_cast<uint8_t>(oldest_start + 3);
    ASSERT_NE(queue(next_start, size), nullptr) << lap;
    next_start = static_cast<uint8_t>(next_start + 3);
    ASSERT_EQ(p.pending.load(), count);
  }
}

TEST_F(held_player, close_returns_when_the_queue_stops_moving) {
  ASSERT_NE(queue(1, size), nullptr);
  ASSERT_NE(queue(2, size), nullptr);
  // The device is held: nothing moves, so the close gives up waiting instead of hanging.
  EXPECT_EQ(snd_close(&p, 0), 0);
  EXPECT_EQ(p.handle, nullptr);
  EXPECT_EQ(p.data, nullptr);
  EXPECT_EQ(p.pending.load(), 0);
  EXPECT_EQ(snd_close(&p, 0), 1);
  EXPECT_EQ(snd_get_buffer(&p), nullptr);
}

TEST(sound_player, close_of_a_player_never_opened_returns_1) {
  snd_player p{};
  EXPECT_EQ(snd_close(&p, 0), 1);
  EXPECT_EQ(snd_close(&p, 1), 1);
  EXPECT_EQ(snd_get_buffer(&p), nullptr);
}

TEST(sound_player, bad_device_numbers_and_formats_are_refused_without_allocating) {
  use_driver("dummy");
  ASSERT_EQ(snd_device_count(), 1);
  EXPECT_STRNE(snd_device_name(0), "");
  EXPECT_STREQ(snd_device_name(1), "");
  EXPECT_STREQ(snd_device_name(-1), "");

  struct open_case {
    const char* name;
    int32_t device, channels, bits, buffers, bytes;
    int32_t result;
  };
  const open_case cases[] = {
      {"device past the last", 1, 1, 16, count, size, snd_err_bad_device},
      {"far device", 99, 1, 16, count, size, snd_err_bad_device},
      {"negative device", -1, 1, 16, count, size, snd_err_bad_device},
      {"12-bit samples", 0, 1, 12, count, size, snd_err_bad_format},
      {"no channels", 0, 0, 16, count, size, snd_err_bad_format},
      {"no buffers", 0, 1, 16, 0, size, snd_err_bad_format},
      {"empty buffers", 0, 1, 16, count, 0, snd_err_bad_format},
  };
  for (const open_case& c : cases) {
    SCOPED_TRACE(c.name);
    snd_player p{};
    EXPECT_EQ(snd_open(&p, c.device, c.channels, rate, c.bits, c.buffers, c.bytes), c.result);
    EXPECT_EQ(p.handle, nullptr);
    EXPECT_EQ(p.data, nullptr);
    EXPECT_EQ(p.headers, nullptr);
    EXPECT_EQ(snd_close(&p, 0), 1);
  }
}

TEST(sound_player, a_device_that_refuses_to_open_leaves_nothing_allocated) {
  // SDL's dummy driver plays on one device at a time, so a second player is refused by SDL itself.
  use_driver("dummy");
  snd_player first{};
  snd_player second{};
  ASSERT_EQ(snd_open(&first, 0, 1, rate, 16, count, size), 0);
  EXPECT_EQ(snd_open(&second, 0, 1, rate, 16, count, size), snd_err_general);
  EXPECT_EQ(second.handle, nullptr);
  EXPECT_EQ(second.data, nullptr);
  EXPECT_EQ(second.headers, nullptr);
  EXPECT_EQ(snd_open(&first, 0, 1, rate, 16, count, size), snd_err_no_slot) << "already open";
  EXPECT_EQ(snd_close(&first, 1), 0);
  // Once the first one is closed the device is free again.
  EXPECT_EQ(snd_open(&second, 0, 1, rate, 16, count, size), 0);
  EXPECT_EQ(snd_close(&second, 1), 0);
}

// Plays a tone through the real device path (SDL's own thread pulls the
// buffers) into the disk driver's file, closing without cut: the close must
// wait until every queued sample has been written.
TEST(sound_player, tone_reaches_the_disk_driver_file_in_full) {
  const std::string file = ::testing::TempDir() + "snd_disk_" + std::to_string(getpid()) + ".raw";
  use_driver("disk");
  setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);

  // More buffers than the ring holds, so buffers come back from SDL's thread and are reused.
  constexpr int32_t buffers = count + 8;
  constexpr int32_t samples_per_buffer = size / 2;
  std::vector<int16_t> tone(buffers * samples_per_buffer);
  for (size_t i = 0; i < tone.size(); i++)
    tone[i] = static_cast<int16_t>(std::lround(12000.0 * std::cos(2.0 * M_PI * 1000.0 * i / rate)));

  snd_player p{};
  ASSERT_EQ(snd_open(&p, 0, 1, rate, 16, count, size), 0);
  for (int32_t k = 0; k < buffers; k++) {
    snd_buffer* b = nullptr;
    // A device that never plays would leave the producer polling for ever.
    for (int32_t polls = 0; b == nullptr && polls < 4000; polls++)
      if ((b = snd_get_buffer(&p)) == nullptr) usleep(5000);
    if (b == nullptr) snd_close(&p, 1);
    ASSERT_NE(b, nullptr) << "no buffer came back from the device";
    std::memcpy(b->data, &tone[k * samples_per_buffer], size);
    snd_submit(&p, b, size);
  }
  EXPECT_EQ(snd_close(&p, 0), 0);

  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in.good()) << file;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> written(bytes.size() / 2);
  std::memcpy(written.data(), bytes.data(), written.size() * 2);
  std::remove(file.c_str());

  // Callbacks before the first submission wrote silence; the tone starts at its
  // peak, so its first sample marks where it begins.
  size_t start = 0;
  while (start < written.size() && written[start] == 0) start++;
  ASSERT_GE(written.size() - start, tone.size()) << "the close did not wait for the queue to drain";
  EXPECT_TRUE(std::equal(tone.begin(), tone.end(), written.begin() + static_cast<ptrdiff_t>(start)));
  for (size_t i = start + tone.size(); i < written.size(); i++) ASSERT_EQ(written[i], 0) << i;
}

}  // namespace
