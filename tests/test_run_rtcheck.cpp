// The runtime self-check program run for real: keys typed on a
// pseudo-terminal through the whole console path, control keys, terminal
// modes given back, the redirection flag and the non-interactive self-test.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// ---------------------------------------------------------------------------
// The whole path on a pseudo-terminal: the self-check program reads the keys
// from its controlling terminal and prints their codes.

struct pty_child {
  pid_t pid = -1;
  int fd = -1;
  std::string out;
};

std::string rtcheck_path() {
  return std::string(RX_TEST_BIN_DIR) + "/bin/rtcheck";
}

bool spawn_on_pty(pty_child* c, const std::vector<std::string>& args) {
  const std::string path = rtcheck_path();
  if (access(path.c_str(), X_OK) != 0) return false;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  c->pid = forkpty(&c->fd, nullptr, nullptr, nullptr);
  if (c->pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  return c->pid > 0;
}

// Reads the child's output until it holds text after position from; bounded.
bool wait_output(pty_child* c, const std::string& text, size_t from = 0) {
  for (int i = 0; i < 200; i++) {
    if (c->out.find(text, from) != std::string::npos) return true;
    pollfd p{c->fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) {
      char buf[4096];
      const ssize_t r = read(c->fd, buf, sizeof buf);
      if (r <= 0) return c->out.find(text, from) != std::string::npos;
      c->out.append(buf, static_cast<size_t>(r));
    }
  }
  return false;
}

void drain_output(pty_child* c) {
  pollfd p{c->fd, POLLIN, 0};
  if (poll(&p, 1, 50) > 0) {
    char buf[4096];
    const ssize_t r = read(c->fd, buf, sizeof buf);
    if (r > 0) c->out.append(buf, static_cast<size_t>(r));
  }
}

int wait_exit(pty_child* c) {
  // Keep draining so the child never blocks on a full terminal.
  for (int i = 0; i < 400; i++) {
    int status = 0;
    if (waitpid(c->pid, &status, WNOHANG) == c->pid) return status;
    drain_output(c);
  }
  kill(c->pid, SIGKILL);
  int status = 0;
  waitpid(c->pid, &status, 0);
  return status;
}

TEST(ConsolePty, KeysTypedInTheTerminalGiveTheirCodes) {
  pty_child c;
  ASSERT_TRUE(spawn_on_pty(&c, {"rtcheck"})) << "needs the rtcheck program: " << rtcheck_path();
  ASSERT_TRUE(wait_output(&c, "Esc or q ends")) << c.out;

  termios during{};
  ASSERT_EQ(tcgetattr(c.fd, &during), 0);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "keys are read one by one and not echoed";
  EXPECT_NE(during.c_lflag & ISIG, 0u) << "Ctrl+C must still raise a control event";

  const struct {
    const char* bytes;
    const char* line;
  } keys[] = {
      {"\x1b[A", "key 328 scan 72"},   {"\x1b[1;5D", "key 371 scan 75"}, {"\x1bOP", "key 315 scan 59"},
      {"\x1b[1;2P", "key 340 scan 59"}, {"\x1b[Z", "key 271 scan 15"},  {"\x01", "key 1 scan 30"},
      {"\x1bx", "key 301 scan 45"},    {"\x1b[3~", "key 339 scan 83"},  {"\r", "key 13 scan 28"},
      {"\x1b[24~", "key 390 scan 88"},
  };
  for (const auto& k : keys) {
    const size_t from = c.out.size();
    ASSERT_EQ(write(c.fd, k.bytes, strlen(k.bytes)), static_cast<ssize_t>(strlen(k.bytes)));
    EXPECT_TRUE(wait_output(&c, k.line, from)) << "after sending " << k.line << ":\n" << c.out;
  }
  const char nul = 0;
  size_t from = c.out.size();
  ASSERT_EQ(write(c.fd, &nul, 1), 1);
  EXPECT_TRUE(wait_output(&c, "key 0 scan 3", from)) << c.out;

  // A lone Esc is the Esc key once nothing follows it; it ends the program.
  from = c.out.size();
  ASSERT_EQ(write(c.fd, "\x1b", 1), 1);
  EXPECT_TRUE(wait_output(&c, "key 27 scan 1", from)) << c.out;
  const int status = wait_exit(&c);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  termios after{};
  ASSERT_EQ(tcgetattr(c.fd, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO)) << "modes given back at exit";
  EXPECT_NE(c.out.find("\x1b]0;rtcheck: press keys\x07"), std::string::npos) << "title set";
  EXPECT_NE(c.out.find("\x1b[23;0t"), std::string::npos) << "terminal's own title given back";
  close(c.fd);
}

TEST(ConsolePty, CtrlCWithoutHandlerEndsTheProgramAndGivesTheTerminalBack) {
  pty_child c;
  ASSERT_TRUE(spawn_on_pty(&c, {"rtcheck"})) << "needs the rtcheck program: " << rtcheck_path();
  ASSERT_TRUE(wait_output(&c, "Esc or q ends")) << c.out;
  ASSERT_EQ(write(c.fd, "\x03", 1), 1);
  const int status = wait_exit(&c);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "status " << status;
  termios after{};
  ASSERT_EQ(tcgetattr(c.fd, &after), 0);
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  close(c.fd);
}

// ---------------------------------------------------------------------------
// Redirection: standard output and standard error of different kinds.

std::string run_without_terminal(int out_fd, int err_fd) {
  const std::string path = rtcheck_path();
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();  // no controlling terminal: no keys to wait for
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execl(path.c_str(), "rtcheck", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? std::to_string(WEXITSTATUS(status)) : "signal";
}

std::string read_all(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t r; (r = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(r));
  return s;
}

TEST(ConsoleRedirect, FlagFollowsTheKindsOfOutputAndError) {
  ASSERT_EQ(access(rtcheck_path().c_str(), X_OK), 0) << "needs the rtcheck program: " << rtcheck_path();
  char out_name[] = "/tmp/con_out_XXXXXX";
  char err_name[] = "/tmp/con_err_XXXXXX";
  const int out_file = mkstemp(out_name);
  const int err_file = mkstemp(err_name);
  ASSERT_GE(out_file, 0);
  ASSERT_GE(err_file, 0);
  unlink(out_name);
  unlink(err_name);
  const int null_fd = open("/dev/null", O_WRONLY);

  // Both to files: same kind, no copy on standard error.
  EXPECT_EQ(run_without_terminal(out_file, err_file), "0");
  EXPECT_NE(read_all(out_file).find("output redirected: no"), std::string::npos);
  EXPECT_EQ(read_all(err_file), "");

  // Output to a file, error to a character device: redirected; lines go to both.
  ASSERT_EQ(ftruncate(out_file, 0), 0);
  EXPECT_EQ(run_without_terminal(out_file, null_fd), "0");
  EXPECT_NE(read_all(out_file).find("output redirected: yes"), std::string::npos);

  // Output to a character device, error to a file: redirected, so error gets the lines.
  ASSERT_EQ(ftruncate(err_file, 0), 0);
  EXPECT_EQ(run_without_terminal(null_fd, err_file), "0");
  EXPECT_NE(read_all(err_file).find("output redirected: yes"), std::string::npos);
  close(out_file);
  close(err_file);
  close(null_fd);
}

TEST(ConsoleSelfCheck, SelftestPasses) {
  ASSERT_EQ(access(rtcheck_path().c_str(), X_OK), 0) << "needs the rtcheck program: " << rtcheck_path();
  char out_name[] = "/tmp/con_self_XXXXXX";
  const int out_file = mkstemp(out_name);
  ASSERT_GE(out_file, 0);
  unlink(out_name);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(out_file, 1);
    dup2(out_file, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const std::string path = rtcheck_path();
    execl(path.c_str(), "rtcheck", "--selftest", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string out = read_all(out_file);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("selftest: ok"), std::string::npos) << out;
  close(out_file);
}

}  // namespace
