// Runs of the receivers whose device streams by itself (recv_b, recv_c):
// the simulated device in real time (the receiver cannot hold such a device
// back, and faster it would only lap the receiver's ring), no sound card,
// and the checks their program tests share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/child_process.h"  // count_of
#include "tests/program_run.h"

struct stream_run : program_run {
  stream_run(const char* prefix, const program_kind& of) : program_run(prefix, of) {
    sim("PACING=realtime");
    env.push_back("SDL_AUDIODRIVER=dummy");
  }
  // Waits until `what` occurs more often than `before` times.
  bool wait_more(const std::string& what, size_t before, bool in_log, int ms = 5000) {
    for (int i = 0; i < ms; i += 10) {
      if (count_of(in_log ? calls() : output(), what) > before) return true;
      drain_terminal();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Started and streaming: `started` is in the device's log and the sound
  // output is open.
  bool streaming_after(const std::string& started) {
    return wait_for(started, 10000, true) && wait_for("Sound output", 10000);
  }
};

// Each word on the command line ends the run with exit code 1 and a message
// that names it; a serial list of two entries has no entry 3.
template <class Run>
void expect_words_refused(const std::string& two_serials, const std::vector<const char*>& words) {
  for (const char* word : words) {
    Run r;
    r.settings(program_run_settings_with(two_serials));
    EXPECT_EQ(r.run_to_end({word}), 1) << word << "\n" << r.output();
    EXPECT_NE(r.output().find(word), std::string::npos) << word << "\n" << r.output();
  }
  Run r;
  r.settings(program_run_settings_with(two_serials));
  EXPECT_EQ(r.run_to_end({"-i3"}), 1);
  EXPECT_NE(r.output().find("no entry 3"), std::string::npos) << r.output();
}

// A program directory of its own with copies of the files that ship with a
// program, so that one can be left out or changed.
struct private_bin {
  std::string dir;
  private_bin(const std::string& at, const std::vector<const char*>& files) : dir(at + "/bin") {
    std::filesystem::create_directories(dir);
    for (const char* f : files)
      std::filesystem::copy_file(std::string(RX_TEST_BIN_DIR) + "/bin/" + f, dir + "/" + f);
  }
};
