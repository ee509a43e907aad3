// A loopback tile server for the tests: one connection at a time on a port
// of its own, each answered by the test's responder from the request it
// received, over plain HTTP or, given a TLS context, HTTPS.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tile_server {

struct reply_plan {
  std::vector<std::string> pieces;  // sent one after another, with a pause between
  bool hold_open = false;           // keep the connection until the client leaves
  bool reset = false;               // drop the connection at once, with a reset
};

class loopback_server {
 public:
  using responder = std::function<reply_plan(const std::string& request)>;

  explicit loopback_server(responder r, SSL_CTX* tls = nullptr) : respond_(std::move(r)), tls_(tls) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 16);
    socklen_t n = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~loopback_server() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
  }

 private:
  void run() {
    // A client that leaves early must not end the test process through the
    // server's own writes; the client's writes are what the tests watch.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_++;
      serve(fd);
      close(fd);
    }
  }

  int read_some(SSL* s, int fd, char* b, int n) {
    return s != nullptr ? SSL_read(s, b, n) : static_cast<int>(recv(fd, b, n, 0));
  }
  bool write_all(SSL* s, int fd, const std::string& t) {
    size_t at = 0;
    while (at < t.size()) {
      const int k = s != nullptr ? SSL_write(s, t.data() + at, static_cast<int>(t.size() - at))
                                 : static_cast<int>(send(fd, t.data() + at, t.size() - at, MSG_NOSIGNAL));
      if (k <= 0) return false;
      at += static_cast<size_t>(k);
    }
    return true;
  }

  void serve(int fd) {
    timeval step{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &step, sizeof step);
    SSL* s = nullptr;
    if (tls_ != nullptr) {
      s = SSL_new(tls_);
      SSL_set_fd(s, fd);
      int r = -1;
      for (int tries = 0; tries < 50 && !stop_; tries++) {
        r = SSL_accept(s);
        if (r == 1 || SSL_get_error(s, r) != SSL_ERROR_WANT_READ) break;
      }
      if (r != 1) {
        SSL_free(s);
        return;
      }
    }
    std::string request;
    char b[4096];
    for (int idle = 0; request.find("\r\n\r\n") == std::string::npos && idle < 10 && !stop_;) {
      const int k = read_some(s, fd, b, sizeof b);
      if (k > 0) {
        request.append(b, static_cast<size_t>(k));
      } else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && s == nullptr)) {
        break;
      } else {
        idle++;
      }
    }
    {
      std::lock_guard<std::mutex> g(mutex_);
      requests_.push_back(request);
    }
    const reply_plan plan = respond_(request);
    if (plan.reset) {
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else {
      for (size_t i = 0; i < plan.pieces.size(); i++) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!write_all(s, fd, plan.pieces[i])) break;
      }
      // Held open: wait until the client closes (or the test ends).
      while (plan.hold_open && !stop_) {
        const int k = read_some(s, fd, b, sizeof b);
        if (k == 0) break;
        if (k < 0 && s == nullptr && errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (k < 0 && s != nullptr && SSL_get_error(s, k) != SSL_ERROR_WANT_READ) break;
      }
    }
    if (s != nullptr) SSL_free(s);
  }

  responder respond_;
  SSL_CTX* tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A reply of status 200 with the body; length_line names its length.
inline std::string reply_200(const std::vector<uint8_t>& body, const std::string& length_line = "Content-Length: ") {
  return "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n" + length_line + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body.begin(), body.end());
}

inline loopback_server::responder always(reply_plan plan) {
  return [plan](const std::string&) { return plan; };
}

inline std::string http_url(int port, const std::string& host = "127.0.0.1") {
  return "http://" + host + ":" + std::to_string(port) + "/tiles/{z}/{x}/{y}.png";
}
inline std::string https_url(int port, const std::string& host = "127.0.0.1") {
  return "https://" + host + ":" + std::to_string(port) + "/tiles/{z}/{x}/{y}.png";
}

}  // namespace tile_server
