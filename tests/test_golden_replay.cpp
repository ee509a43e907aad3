// The chain's regression guard: a committed recording (tests/golden, made by
// make_golden.py) goes through the whole chunk procedure under four settings
// (FM and AM, filters A1 and B4, both noise filters) and the 16-bit audio of
// each must hash to the digest recorded when the chain was known good. Any
// change of arithmetic anywhere in the chain changes a digest.
#include <gtest/gtest.h>
#include "rx_test.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/runtime.h"

namespace {

std::vector<int16_t> captured;
void capture(const int16_t* samples, int32_t n) { captured.insert(captured.end(), samples, samples + n); }

std::string md5_hex(const std::vector<int16_t>& audio) {
  dig_md5 s;
  dig_md5_init(&s);
  dig_md5_update(&s, audio.data(), static_cast<uint32_t>(audio.size() * sizeof(int16_t)));
  uint8_t d[16];
  dig_md5_final(&s, d);
  char hex[33];
  for (int i = 0; i < 16; i++) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

TEST(GoldenReplay, AudioDigestsAreUnchanged) {
  std::ifstream in(RX_TEST_SRC_DIR "/tests/golden/golden.IQ", std::ios::binary);
  ASSERT_TRUE(in) << "tests/golden/golden.IQ is missing";
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.size(), 16u + 360u * 6400u);

  struct golden_case {
    const char* name;
    int32_t mode;          // 1 AM, 2 FM
    int32_t table, index;  // channel filter
    int32_t noise;         // noise filter
    int32_t volume;        // percent
    const char* digest;
  };
  const golden_case cases[] = {
      {"FM A1", 2, 0, 1, 0, 100, "aef1b2027f89a717b23923fdb0495e2c"},
      {"FM B4", 2, 1, 4, 1, 100, "40bb6714a3d18d58715f621fdf6cd855"},
      {"AM A1", 1, 0, 1, 2, 100, "165db1adf56874d36e60efa1bc8bbd9a"},
      {"AM B4", 1, 1, 4, 1, 100, "c9e4f61d5bc60c8ef2177919c0727350"},
      {"AM B4 volume 250", 1, 1, 4, 1, 250, "63123aee7b1a902073b675ad27c97bff"},
  };
  for (const golden_case& c : cases) {
    rx_test_reset();
    rx.offset_side.store(1);
    rx.afc_on.store(false);
    rx.demod_mode.store(c.mode);
    rx_select_table(c.table);
    rx_select_filter(c.index);
    rx.noise_mode.store(c.noise);
    rx.volume.store(c.volume);
    rx.device_hz.store(100600000);
    rx.net_tcp_port.store(1);
    rx_listeners.net_audio.store(capture);
    captured.clear();
    for (size_t off = 16; off < file.size(); off += 6400) rx_process_chunk(file.data() + off);
    rx_listeners.net_audio.store(nullptr);
    EXPECT_EQ(captured.size(), 360u * 64) << c.name;
    // The digest guards a real signal, not silence.
    int64_t energy = 0;
    for (int16_t v : captured) energy += int64_t{v} * v;
    EXPECT_GT(energy / static_cast<int64_t>(captured.size() + 1), 10000) << c.name;
    EXPECT_EQ(md5_hex(captured), c.digest) << c.name;
  }
}

}  // namespace
