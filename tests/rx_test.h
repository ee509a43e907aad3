// What the receiver tests share: the receiver core's headers and one reset
// of the whole receiver (program, state record and chain work areas).
#pragma once
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "programs/recv_a_program.h"
#include "receiver/rx.h"
#include "receiver/rx_chain.h"
#include "receiver/rx_intake.h"

// recv_a's program record and the start values of everything the chain keeps.
inline void rx_test_reset() {
  rx_prog = &recv_a_program;
  rx_reset();
  rx_chain_reset();
  rx_listeners.display_feed = nullptr;
  rx_listeners.survey_active = nullptr;
  rx_listeners.spectrum_estimate = nullptr;
  rx_listeners.digital_detector = nullptr;
  rx_listeners.scan_running = nullptr;
  rx_listeners.net_audio = nullptr;
  rx_listeners.net_symbols = nullptr;
  rx_listeners.client_connected = nullptr;
  rx_listeners.station_centre = nullptr;
}

// The squelch as the chain runs it, on the receiver's own records.
inline void rx_test_squelch_step(const int32_t* iq, int32_t n) {
  const dsp_squelch_settings set{rx.squelch_on.load(), rx.filter_index.load(), false};
  dsp_squelch_step(&rx_squelch, iq, n, set, &rx.sq);
}

// Polls a condition every millisecond for up to ms; true once it holds.
inline bool rx_test_soon(const std::function<bool()>& done, int ms = 3000) {
  for (int i = 0; i < ms; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// A whole file as bytes in a string (empty when it cannot be read).
inline std::string rx_test_slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A test's own working directory, left again at the end, with the console
// captured in console.txt; the receiver reset to retune without a device and
// its data directory (with a hold folder) inside.
struct rx_test_workdir {
  std::filesystem::path dir, old_cwd;
  fs_handle saved_out = fs_null, console = fs_null;

  // False when the console file cannot be made.
  bool enter_workdir(const char* name_template) {
    std::string tmpl = name_template;
    dir = mkdtemp(tmpl.data());
    old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    rx_test_reset();
    rx.file_input = true;
    text_copy(rx.data_dir, (dir / "data").c_str());
    std::filesystem::create_directories(dir / "data" / "hold");
    saved_out = con_std_out;
    if (fs_create((dir / "console.txt").c_str(), 0, &console) != 0) return false;
    con_std_out = console;
    return true;
  }
  void leave_workdir() {
    con_std_out = saved_out;
    fs_close(console);
    std::filesystem::current_path(old_cwd);
    std::filesystem::remove_all(dir);
  }
  std::string console_text() { return rx_test_slurp(dir / "console.txt"); }
};
