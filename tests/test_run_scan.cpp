// The channel scan in recv_a against the simulated device: the ordinary
// scan leaves silent channels and dwells on a busy one; the survey, with the
// spectrum window on an X server of the test's own, writes one record per
// channel and pass (header fields and 1,024 column bytes), stopping it tunes
// the audio back with the usual offset, and the survey reader shows the
// files as text and as a picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/program_run.h"
#include "tests/x_display.h"

namespace {

namespace fsys = std::filesystem;
const std::string bin_dir = std::string(RX_TEST_BIN_DIR) + "/bin";

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
  return n;
}

std::vector<uint8_t> bytes_of(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

// The last centre frequency the device was given, from the simulator's log.
int64_t last_centre(const std::string& calls) {
  const size_t at = calls.rfind("set_center_freq ");
  if (at == std::string::npos) return -1;
  return std::stoll(calls.substr(at + 16));
}

std::string run_tool(const std::string& args) {
  std::string out;
  FILE* p = popen((bin_dir + "/survey " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

// A silent channel is left after its evaluations; the busy one holds the
// scan while its station sends.
TEST(RecvAScan, DwellsOnTheBusyChannelAndLeavesSilentOnes) {
  program_run r;
  r.env.push_back("SIMA_PACING=fast");
  r.env.push_back("SDL_AUDIODRIVER=dummy");
  r.scene("station fm 145500000 -20 audio=tone:1000");
  std::ofstream(r.dir + "/scan_list.txt") << "145.3 QUIET\n145.5 BUSY /BW 12.5\n145.7 AFTER\n";
  r.start({"-f100.0", "-s1"});
  ASSERT_TRUE(r.wait_for("BUSY", 20000)) << r.output();
  // Samples from before a retune can still be in the chain on a slow
  // machine, so a first visit may end early; once settled, the scan stays on
  // the busy channel. Were it to move on, it would pass QUIET again within a
  // second.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const std::string settled = r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string out = r.output();
  for (const char* name : {"QUIET", "BUSY", "AFTER"}) EXPECT_EQ(count_of(out, name), count_of(settled, name)) << out;
  const size_t busy = out.rfind("BUSY");
  EXPECT_GT(busy, out.rfind("QUIET")) << out;
  EXPECT_TRUE(out.find("AFTER") == std::string::npos || busy > out.rfind("AFTER")) << out;
  EXPECT_NE(out.find("3 channels to scan"), std::string::npos);
  EXPECT_EQ(last_centre(r.calls()), 145500000 + 600000);
  EXPECT_EQ(r.close_console(), 0) << r.output();
  EXPECT_NE(r.output().find("Channel scan ended"), std::string::npos);
}

TEST(RecvAScan, MissingListIsNamed) {
  program_run r;
  r.env.push_back("SIMA_PACING=fast");
  r.env.push_back("SDL_AUDIODRIVER=dummy");
  r.start({"-f100.0", "-s1"});
  ASSERT_TRUE(r.wait_for("scan_list.txt cannot be opened", 20000)) << r.output();
  ASSERT_TRUE(r.wait_for("Channel scan ended", 5000)) << r.output();
  EXPECT_EQ(r.close_console(), 0);
}

struct survey_run : ::testing::Test {
  static inline xvfb* server = nullptr;
  static void SetUpTestSuite() { server = shared_xvfb(); }
  void SetUp() override {
    if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_NE(server, nullptr) << "Xvfb did not start";
  }
};

TEST_F(survey_run, RecordsOneFramePerChannelAndTunesBackWhenStopped) {
  program_run r;
  r.env.push_back("DISPLAY=" + server->display);
  r.env.push_back("SDL_VIDEODRIVER=x11");
  r.env.push_back("SDL_AUDIODRIVER=dummy");
  r.env.push_back("SIMA_PACING=fast");
  r.scene("device gains=0,100,200,300;station fm 145500000 -20 audio=tone:1000;station carrier 147020000 -25");
  std::ofstream(r.dir + "/survey_list.txt") << "145.5 ONE\n147.0 TWO\n";
  r.start({"-f100.0", "-g20"}, true);
  // Y is refused until the window is up: typed again until the survey runs.
  ASSERT_TRUE(wait_until(
      [&] {
        r.drain_terminal();
        if (r.output().find("Survey started") != std::string::npos) return true;
        r.type("Y");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return false;
      },
      60))
      << r.output();
  auto files = [&] {
    std::vector<fsys::path> found;
    for (const auto& e : fsys::directory_iterator(r.dir))
      if (e.path().extension() == ".srv") found.push_back(e.path());
    std::sort(found.begin(), found.end());
    return found;
  };
  ASSERT_TRUE(wait_until(
      [&] {
        r.drain_terminal();
        const auto f = files();
        return f.size() == 2 && bytes_of(f[0]).size() >= 2 * 1040 && bytes_of(f[1]).size() >= 2 * 1040;
      },
      60))
      << r.output();
  r.type("\x1b");
  ASSERT_TRUE(r.wait_for("Survey ended", 20000)) << r.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Stopped: the device is back 600 kHz above the listening frequency.
  const int64_t centre = last_centre(r.calls());
  EXPECT_TRUE(centre == 145500000 + 600000 || centre == 147000000 + 600000) << centre;
  EXPECT_EQ(r.close_console(), 0) << r.output();

  const auto f = files();
  ASSERT_EQ(f.size(), 2u);
  // The stations lie apart by more than a frame's span; the carrier sits
  // 20 kHz off its channel, clear of the front end's DC removal.
  const int32_t hz[2] = {145500000, 147000000};
  const int expected_column[2] = {512, 520};
  for (int k = 0; k < 2; k++) {
    EXPECT_NE(f[k].filename().string().find("_" + std::to_string(hz[k]) + ".srv"), std::string::npos) << f[k];
    const std::vector<uint8_t> b = bytes_of(f[k]);
    ASSERT_EQ(b.size() % 1040, 0u) << f[k];
    for (size_t at = 0; at < b.size(); at += 1040) {
      const uint8_t* p = b.data() + at;
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 4), std::string("SRV\0", 4));
      const uint32_t t = le32(p + 4);
      EXPECT_GE((t >> 26) + 2017, 2024u);
      EXPECT_EQ(static_cast<int32_t>(le32(p + 8)), hz[k]);
      EXPECT_EQ(le32(p + 12), 0x5DC00000u | 200u);  // 20.0 dB
      int strongest = 0;
      std::vector<uint8_t> levels(p + 16, p + 1040);
      for (int c = 0; c < 1024; c++) {
        ASSERT_GE(levels[c], 1) << c;
        ASSERT_LE(levels[c], 200) << c;
        if (levels[c] > levels[strongest]) strongest = c;
      }
      // Centred on the channel: 2,343.75 Hz a column from the middle.
      EXPECT_NEAR(strongest, expected_column[k], 3) << f[k] << " record " << at / 1040;
      std::vector<uint8_t> sorted = levels;
      std::sort(sorted.begin(), sorted.end());
      EXPECT_GT(levels[strongest], sorted[512] + 30);
    }
  }

  const std::string text = run_tool(f[0].string());
  EXPECT_NE(text.find("145.500000 MHz  gain 20.0 dB"), std::string::npos) << text;
  EXPECT_NE(text.find("peak"), std::string::npos) << text;
  const fsys::path artifacts = fsys::path(RX_TEST_BIN_DIR) / "artifacts";
  fsys::create_directories(artifacts);
  const fsys::path png = artifacts / "survey_waterfall.png";
  fsys::remove(png);
  EXPECT_EQ(run_tool("--png " + png.string() + " " + f[0].string() + " " + f[1].string()), "");
  const std::vector<uint8_t> head = bytes_of(png);
  ASSERT_GT(head.size(), 8u);
  EXPECT_EQ(head[1], 'P');
  EXPECT_EQ(head[2], 'N');
  EXPECT_EQ(head[3], 'G');
  EXPECT_NE(run_tool(r.dir + "/missing.srv").find("cannot be read"), std::string::npos);
}
