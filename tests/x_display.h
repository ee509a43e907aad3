// An X server of the test's own (Xvfb, which picks a free display itself)
// and screenshots saved as PNG, for the tests that show real windows.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

inline std::string find_program(const char* name) {
  const char* path = getenv("PATH");
  std::string all = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= all.size()) {
    const size_t end = all.find(':', start);
    const std::string dir = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string file = (dir.empty() ? "." : dir) + "/" + name;
    if (access(file.c_str(), X_OK) == 0) return file;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return "";
}

inline bool wait_until(const std::function<bool()>& done, int seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct xvfb {
  std::string program;
  pid_t pid = -1;
  std::string display;

  // Xvfb picks a free display number itself and writes it to the pipe. It
  // keeps running as it is between clients (-noreset): a server that resets
  // when its last client leaves refuses the next test's connection meanwhile.
  bool start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    pid = fork();
    if (pid == 0) {
      close(fds[0]);
      if (fds[1] != 3) {
        dup2(fds[1], 3);
        close(fds[1]);
      }
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(program.c_str(), program.c_str(), "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (number.empty()) return false;
    display = ":" + number;
    return true;
  }
  ~xvfb() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The server a test program's window tests share: started on first use;
// null when Xvfb is not installed or did not start.
inline xvfb* shared_xvfb() {
  static xvfb x;
  static xvfb* const started = [] {
    x.program = find_program("Xvfb");
    return !x.program.empty() && x.start() ? &x : nullptr;
  }();
  return started;
}

// ---------------------------------------------------------------------------
// Screenshots as PNG

inline void put_be32(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; i--) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

inline bool write_png(const std::string& path, int32_t w, int32_t h, const std::vector<uint32_t>& px) {
  std::string raw;
  for (int32_t y = 0; y < h; y++) {
    raw.push_back(0);
    for (int32_t x = 0; x < w; x++) {
      const uint32_t v = px[static_cast<size_t>(y) * w + x];
      raw.push_back(static_cast<char>((v >> 16) & 0xFF));
      raw.push_back(static_cast<char>((v >> 8) & 0xFF));
      raw.push_back(static_cast<char>(v & 0xFF));
    }
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, 0);
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                raw.size(), 9) != Z_OK)
    return false;
  packed.resize(size);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_be32(header, static_cast<uint32_t>(w));
  put_be32(header, static_cast<uint32_t>(h));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  std::ofstream f(path, std::ios::binary);
  f << png;
  return f.good();
}
