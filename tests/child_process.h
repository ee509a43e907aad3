// Runs a piece of a test in a forked child whose standard error goes to a
// file, for behaviour that ends the process (fatal errors, crash reports).
#pragma once
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

struct child_result {
  bool exited = false;   // ended by exit, not by a signal
  int code = -1;         // exit code when exited
  int signal = 0;        // terminating signal otherwise
  std::string err;       // what the child wrote to standard error
};

inline child_result run_child(const std::function<void()>& body) {
  fflush(stdout);
  fflush(stderr);
  char path[] = "/tmp/rx_child_errXXXXXX";
  int fd = mkstemp(path);
  child_result r;
  if (fd < 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 2);
    // No display: message boxes go to standard error and close at once.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    body();
    _exit(0);
  }
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  r.err = ss.str();
  unlink(path);
  if (pid > 0 && WIFEXITED(status)) {
    r.exited = true;
    r.code = WEXITSTATUS(status);
  } else if (pid > 0 && WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}
