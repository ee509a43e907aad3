// One run of a receiver program in a directory of its own: the simulated
// device configured through the environment, output captured, an optional
// terminal of its own through which keys are typed, and the console-close
// event for an orderly end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace program_run_detail {
inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace program_run_detail

// What differs between the receivers as the tests run them: the program,
// its settings file and its first line, and the variables of the simulated
// device it loads.
struct program_kind {
  const char* program;     // file name beside the tests
  const char* settings;    // settings file name
  const char* first_line;  // settings line 1 of a run that needs nothing special
  const char* sim;         // the simulator's variable prefix
};
inline const program_kind recv_a_kind{"recv_a", "recv_a.ini", "2.4 ; MHz", "SIMA"};
inline const program_kind recv_b_kind{"recv_b", "recv_b.ini", "; no serials: the first device listed", "SIMB"};
inline const program_kind recv_c_kind{"recv_c", "recv_c.ini", "; no serial numbers: the first device", "SIMC"};

// A settings file every receiver test can start from (recv_a's line 1).
inline const char* program_run_settings =
    "2.4 ; MHz\n"
    "1024\n"
    "16\n"
    "10\n"
    "6250 -12500 25000 ; steps\n"
    "data\n"
    "st1.csv\n"
    "st2.csv\n"
    "K\n"
    "50.00\n"
    "51.5000-0.1200\n";

// The settings file above with another line 1.
inline std::string program_run_settings_with(const std::string& first_line) {
  const std::string all = program_run_settings;
  return first_line + all.substr(all.find('\n'));
}

struct program_run {
  const program_kind kind;
  std::string dir;
  std::string program = std::string(RX_TEST_BIN_DIR) + "/bin/" + kind.program;
  std::vector<std::string> env;
  std::string stdin_path = "/dev/null";
  int stdout_fd = -1;  // when set, standard output and error go there instead of out.txt
  pid_t pid = -1;
  int status = -1;
  int terminal = -1;  // our side of the program's terminal

  explicit program_run(const char* prefix = "rx_run_", const program_kind& of = recv_a_kind) : kind(of) {
    static int counter = 0;
    dir = (std::filesystem::temp_directory_path() /
           (prefix + std::to_string(getpid()) + "_" + std::to_string(counter++)))
              .string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/data");
    settings(program_run_settings_with(kind.first_line));
    // The transforms are planned from wisdom made beforehand, not patiently
    // afresh on every run.
    std::filesystem::copy_file(std::string(RX_TEST_SRC_DIR) + "/tests/fixtures/fft_wisdom.txt",
                               dir + "/fft_wisdom.txt");
    // No display (fatal paths must not wait for a box) and no settings of the
    // simulators, the hardware layer or SDL from the caller's environment.
    for (char** e = environ; *e; e++) {
      std::string v = *e;
      if (v.rfind("SIMA_", 0) == 0 || v.rfind("SIMB_", 0) == 0 || v.rfind("SIMC_", 0) == 0 ||
          v.rfind("SIMS_", 0) == 0 || v.rfind("SOAPY_SDR_", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
          v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("SDL_", 0) == 0)
        continue;
      env.push_back(v);
    }
    sim("LOG=" + dir + "/calls.log");
  }
  ~program_run() {
    if (pid > 0 && status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (terminal >= 0) close(terminal);
    std::filesystem::remove_all(dir);
  }
  program_run(const program_run&) = delete;
  program_run& operator=(const program_run&) = delete;

  void settings(const std::string& text) { std::ofstream(dir + "/" + kind.settings) << text; }
  // A variable of the simulated device: "PACING=fast" and the like.
  void sim(const std::string& assignment) { env.push_back(std::string(kind.sim) + "_" + assignment); }
  void scene(const std::string& text) { sim("SCENE_TEXT=" + text); }

  void start(const std::vector<std::string>& args, bool with_terminal = false) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The program runs with the signals a shell would give it, whatever this
    // test process blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGMASK;
    std::string input = stdin_path;
    if (with_terminal) {
      // A new session whose first terminal opened becomes its controlling
      // terminal: the program reads its keys from there.
      terminal = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(terminal, 0);
      fcntl(terminal, F_SETFD, FD_CLOEXEC);
      fcntl(terminal, F_SETFL, fcntl(terminal, F_GETFL) | O_NONBLOCK);
      ASSERT_EQ(grantpt(terminal), 0);
      ASSERT_EQ(unlockpt(terminal), 0);
      input = ptsname(terminal);
      flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&attr, flags);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), with_terminal ? O_RDWR : O_RDONLY, 0);
    const std::string out = dir + "/out.txt";
    if (stdout_fd >= 0)
      posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
    else
      posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    const int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0) << program;
  }

  // Drains what the program writes to its terminal (title updates), so that
  // the terminal never fills up.
  void drain_terminal() {
    char buf[4096];
    if (terminal >= 0)
      while (read(terminal, buf, sizeof buf) > 0) {
      }
  }
  void type(const std::string& keys) {
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(write(terminal, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  bool ended() {
    if (status != -1) return true;
    if (waitpid(pid, &status, WNOHANG) == pid) return true;
    status = -1;
    return false;
  }
  // Waits up to ms for the program to end; true when it did.
  bool wait_end(int ms) {
    for (int i = 0; i < ms; i += 10) {
      if (ended()) return true;
      drain_terminal();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits until the output (or the simulator's call log) contains a text.
  bool wait_for(const std::string& text, int ms, bool in_log = false) {
    for (int i = 0; i < ms; i += 10) {
      if ((in_log ? calls() : output()).find(text) != std::string::npos) return true;
      drain_terminal();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }
  std::string output() const { return program_run_detail::read_text(dir + "/out.txt"); }
  std::string calls() const { return program_run_detail::read_text(dir + "/calls.log"); }

  // Ends the run as closing the console does; the program shuts down in order.
  int close_console() {
    kill(pid, SIGHUP);
    if (!wait_end(20000)) return -1;
    return exit_code();
  }
  // Runs to its end (a fatal error, say); returns the exit code, -1 when it
  // did not end within ms.
  int run_to_end(const std::vector<std::string>& args, int ms = 15000) {
    start(args);
    if (!wait_end(ms)) return -1;
    return exit_code();
  }
};
