// A client of the receivers' network server written for the tests: the
// runtime's transport with the receivers' frame parameters, the payload
// fields read and written by hand, and a source of random inputs (garbage,
// frames of random payloads, frames cut short, length words announcing more
// than the server takes).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/net.h"
#include "runtime/net_consts.h"
#include "runtime/thr.h"

using bytes = std::vector<uint8_t>;

constexpr int32_t test_net_buffer = 100000;  // the largest payload the server takes

inline uint32_t u16(const bytes& m, size_t at) { return m[at] | (uint32_t{m[at + 1]} << 8); }
inline int32_t s16(const bytes& m, size_t at) { return static_cast<int16_t>(u16(m, at)); }
inline uint32_t u32(const bytes& m, size_t at) { return u16(m, at) | (u16(m, at + 2) << 16); }
inline int32_t s32(const bytes& m, size_t at) { return static_cast<int32_t>(u32(m, at)); }
inline void w32(bytes& m, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline std::string text_at(const bytes& m, size_t at, size_t size) {
  std::string s;
  for (size_t i = 0; i < size && m[at + i] != 0; i++) s += static_cast<char>(m[at + i]);
  return s;
}

// A payload: type, version 7, then the words; `length` cuts or pads it.
inline bytes message(uint16_t type, std::vector<uint32_t> words, size_t length = 0) {
  bytes m(4 + 4 * words.size());
  m[0] = static_cast<uint8_t>(type);
  m[1] = static_cast<uint8_t>(type >> 8);
  m[2] = 7;
  for (size_t i = 0; i < words.size(); i++) w32(m, 4 + 4 * i, words[i]);
  if (length) m.resize(length);
  return m;
}

// Waits for a condition; the bound only keeps a broken build from hanging.
inline bool eventually(const std::function<bool()>& done, int ms = 20000) {
  for (int i = 0; i < ms; i++) {
    if (done()) return true;
    thr_sleep_ms(1);
  }
  return done();
}

// A TCP port on the loopback address that nothing uses at the moment.
inline int32_t free_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

struct test_client {
  net_connection* c = nullptr;
  bytes buf = bytes(test_net_buffer);

  bool connect(int32_t port) {
    return eventually([&] {
      c = net_new(test_net_buffer);
      net_set_params(c, net_rx_marker, net_rx_mask, net_rx_addend, net_rx_multiplier);
      if (net_connect(c, net_loopback, port) == 0) return true;
      net_free(c);
      c = nullptr;
      return false;
    });
  }
  // Connects and waits for the challenge. A client that connects while the
  // server is taking another one may be dropped with the listening socket
  // (one client at a time): it tries again.
  bytes connect_greeted(int32_t port) {
    for (int attempt = 0; attempt < 50; attempt++) {
      if (!connect(port)) return {};
      bytes m = next(2000);
      if (!m.empty()) return m;
      net_free(c);
      c = nullptr;
    }
    return {};
  }
  ~test_client() { net_free(c); }
  // The next message (empty when none came in time or the link ended).
  bytes next(int ms = 10000) {
    int32_t n = 0;
    eventually([&] { return (n = net_recv_msg(c, buf.data())) != 0; }, ms);
    return n > 0 ? bytes(buf.begin(), buf.begin() + n) : bytes();
  }
  // The next message of a type, skipping others.
  bytes next_of(uint16_t type, int ms = 10000) {
    for (;;) {
      bytes m = next(ms);
      if (m.empty() || u16(m, 0) == type) return m;
    }
  }
  void send(const bytes& m) { ASSERT_EQ(net_send_msg(c, m.data(), static_cast<int32_t>(m.size())), 0); }
};

// Random inputs for the server: garbage, whole frames of random payloads
// (often of the types the server handles, often with a frequency one could
// tune), frames cut in half, length words that pass their check but announce
// more than the server takes.
struct random_inputs {
  std::mt19937 rng;
  net_connection* codec;

  explicit random_inputs(uint32_t seed) : rng(seed), codec(net_new(test_net_buffer)) {
    net_set_params(codec, net_rx_marker, net_rx_mask, net_rx_addend, net_rx_multiplier);
  }
  ~random_inputs() { net_free(codec); }
  random_inputs(const random_inputs&) = delete;
  random_inputs& operator=(const random_inputs&) = delete;

  bytes frame(const bytes& payload) {
    bytes f(payload.size() + net_frame_overhead);
    net_frame_encode(codec, payload.data(), static_cast<int32_t>(payload.size()), static_cast<uint16_t>(rng()),
                     static_cast<uint8_t>(rng()), f.data());
    return f;
  }
  bytes payload() {
    static const uint16_t types[] = {262, 264, 265, 258, 260, 0, 0xFFFF};
    bytes p(rng() % 40);
    for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
    if (p.size() >= 2) {
      const uint16_t t = types[rng() % 7];
      p[0] = static_cast<uint8_t>(t);
      p[1] = static_cast<uint8_t>(t >> 8);
    }
    if (p.size() >= 8 && rng() % 2) w32(p, 4, 88000000 + rng() % 60000000);
    return p;
  }
  bytes piece() {
    bytes out;
    switch (rng() % 5) {
      case 0:
        out.resize(rng() % 64);
        for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
        break;
      case 1:
      case 2:
        out = frame(payload());
        break;
      case 3: {
        bytes p = payload();
        if (p.empty()) p.push_back(1);
        out = frame(p);
        out.resize(out.size() / 2);
        break;
      }
      default: {
        const uint32_t n = test_net_buffer + 1 + rng() % 100000;
        const uint32_t word = ((n << 6) | net_length_check(n)) ^ net_rx_mask;
        out = {net_rx_marker, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
               static_cast<uint8_t>(word >> 16)};
        for (int k = 0; k < 20; k++) out.push_back(static_cast<uint8_t>(rng()));
      }
    }
    return out;
  }
  // `count` pieces in a row, then zeros: garbage may hold a marker byte and a
  // length word that passes its check, and the frame search then waits for
  // that many bytes before it can tell; zeros (never a marker) as long as
  // the longest frame the server takes settle every such start.
  bytes stream(int count, int& inputs) {
    bytes s;
    for (int i = 0; i < count; i++, inputs++) {
      const bytes p = piece();
      s.insert(s.end(), p.begin(), p.end());
    }
    s.resize(s.size() + test_net_buffer + net_frame_overhead, 0);
    return s;
  }
};
