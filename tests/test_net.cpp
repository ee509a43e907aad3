// Network transport: the frame codec against a reference encoder kept here,
// the frame search over every carrier (buffer fed whole and byte by byte,
// TCP on the loopback address, shared memory), message sizes, departures of
// the peer (orderly, crashed, killed), damaged ring headers, listening again,
// the connection table, error texts and IPv4 texts.
//
// TCP runs on 127.0.0.1 only, on ports the system picks at test time.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/mem.h"
#include "runtime/net.h"
#include "runtime/net_consts.h"
#include "runtime/thr.h"

namespace {

using bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Reference encoder: the frame layout written out once more, with the check
// code taken as parities over the length (the rows of the check table)
// rather than as an exclusive-or of its columns.

struct frame_params {
  uint8_t marker;
  uint32_t mask, addend, multiplier;
};
constexpr frame_params default_params{net_default_marker, net_default_mask, net_default_addend, net_default_multiplier};
constexpr frame_params rx_params{net_rx_marker, net_rx_mask, net_rx_addend, net_rx_multiplier};

uint32_t ref_check(uint32_t length) {
  static const uint8_t column[18] = {48, 24, 12, 6, 3, 33, 40, 22, 10, 5, 34, 17, 36, 18, 9, 56, 14, 7};
  uint32_t check = 0;
  for (uint32_t bit = 0; bit < 6; bit++) {
    uint32_t row = 0;  // the length bits that feed this check bit
    for (uint32_t i = 0; i < 18; i++)
      if (column[i] & (1u << bit)) row |= 1u << i;
    const uint32_t parity = static_cast<uint32_t>(__builtin_popcount(length & row)) & 1u;
    check |= (1u ^ parity) << bit;
  }
  return check;
}

bytes ref_keystream(uint32_t seed, uint32_t addend, uint32_t multiplier, size_t n) {
  bytes k(n);
  uint64_t s = seed;
  for (size_t i = 0; i < n; i++) {
    s = ((s + addend) % (1ull << 32)) * multiplier % (1ull << 32);
    k[i] = static_cast<uint8_t>(s & 0xFF);
  }
  return k;
}

bytes ref_frame(const frame_params& p, const bytes& payload, uint16_t seed, uint8_t sequence) {
  const uint32_t n = static_cast<uint32_t>(payload.size());
  const uint32_t word = ((n << 6) | ref_check(n)) ^ p.mask;
  bytes f{p.marker, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16)};
  const bytes k = ref_keystream(seed, p.addend, p.multiplier, n);
  for (uint32_t i = 0; i < n; i++) f.push_back(payload[i] ^ k[i]);
  f.push_back(static_cast<uint8_t>(seed));
  f.push_back(static_cast<uint8_t>(seed >> 8));
  uint32_t sum = 216;
  for (uint8_t b : f) sum += b;
  f.push_back(static_cast<uint8_t>(sum));
  f.push_back(sequence);
  return f;
}

bytes pattern(int32_t n, uint32_t salt) {
  bytes b(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + salt * 7 + (i >> 8));
  return b;
}

// Waits for a condition; the bound only keeps a broken build from hanging.
bool eventually(const std::function<bool()>& done) {
  for (int32_t i = 0; i < 20000; i++) {
    if (done()) return true;
    thr_sleep_ms(1);
  }
  return done();
}

// ---------------------------------------------------------------------------
// Codec

TEST(net_codec, length_check_agrees_with_the_parity_form_for_every_length) {
  EXPECT_EQ(net_length_check(0), 63u);
  EXPECT_EQ(net_length_check(1), 15u);  // 63 ^ 48
  EXPECT_EQ(net_length_check(3), 23u);  // 63 ^ 48 ^ 24
  for (uint32_t n = 0; n < (1u << 18); n++) ASSERT_EQ(net_length_check(n), ref_check(n)) << n;
}

TEST(net_codec, scrambling_twice_gives_the_bytes_back_and_matches_the_keystream) {
  const bytes plain = pattern(300, 5);
  for (uint32_t seed : {0u, 1u, 0xBEEFu, 0xFFFFu}) {
    bytes b = plain;
    net_scramble(b.data(), static_cast<uint32_t>(b.size()), seed, net_rx_addend, net_rx_multiplier);
    const bytes k = ref_keystream(seed, net_rx_addend, net_rx_multiplier, b.size());
    for (size_t i = 0; i < b.size(); i++) ASSERT_EQ(b[i], plain[i] ^ k[i]) << seed << " " << i;
    net_scramble(b.data(), static_cast<uint32_t>(b.size()), seed, net_rx_addend, net_rx_multiplier);
    EXPECT_EQ(b, plain);
  }
}

// With an even multiplier all keystreams agree from the eighth byte on, and
// with a low byte of 1 the low keystream byte is a plain count; neither may
// hold for the values the links use.
TEST(net_codec, keystreams_of_different_seeds_stay_apart) {
  for (const frame_params& p : {default_params, rx_params}) {
    EXPECT_TRUE(net_multiplier_usable(p.multiplier));
    int32_t equal_tails = 0;
    for (uint32_t seed = 1; seed < 64; seed++) {
      const bytes a = ref_keystream(0, p.addend, p.multiplier, 64);
      const bytes b = ref_keystream(seed, p.addend, p.multiplier, 64);
      if (std::equal(a.begin() + 8, a.end(), b.begin() + 8)) equal_tails++;
    }
    EXPECT_EQ(equal_tails, 0);
    const bytes k = ref_keystream(0, p.addend, p.multiplier, 64);
    int32_t steps_by_addend = 0;
    for (size_t i = 1; i < k.size(); i++)
      if (static_cast<uint8_t>(k[i] - k[i - 1]) == static_cast<uint8_t>(p.addend * p.multiplier)) steps_by_addend++;
    EXPECT_LT(steps_by_addend, 8);
  }
}

TEST(net_codec, frames_match_the_reference_bit_for_bit) {
  struct codec_case {
    frame_params p;
    int32_t length;
    uint16_t seed;
    uint8_t sequence;
  };
  const codec_case cases[] = {
      {default_params, 1, 0, 1},        {default_params, 2, 0xFFFF, 2},  {rx_params, 56, 0x1234, 200},
      {rx_params, 1028, 0x8001, 255},   {rx_params, 65536, 7, 0},        {default_params, net_max_payload, 0xA5A5, 9},
      {{0x00, 0, 0, 1}, 17, 3, 4},
  };
  net_connection* c = net_new(16);
  ASSERT_NE(c, nullptr);
  for (const codec_case& k : cases) {
    net_set_params(c, k.p.marker, k.p.mask, k.p.addend, k.p.multiplier);
    const bytes payload = pattern(k.length, k.seed);
    bytes out(payload.size() + 8);
    ASSERT_EQ(net_frame_encode(c, payload.data(), k.length, k.seed, k.sequence, out.data()), k.length + 8);
    EXPECT_EQ(out, ref_frame(k.p, payload, k.seed, k.sequence)) << k.length;
  }
  bytes out(16);
  EXPECT_EQ(net_frame_encode(c, out.data(), 0, 0, 0, out.data()), 0);
  EXPECT_EQ(net_frame_encode(c, out.data(), net_max_payload + 1, 0, 0, out.data()), 0);
  net_free(c);
}

// ---------------------------------------------------------------------------
// Links over the real carriers

enum class carrier { feed_whole, feed_bytewise, tcp, shm };

const char* carrier_name(carrier k) {
  switch (k) {
    case carrier::feed_whole: return "fed whole";
    case carrier::feed_bytewise: return "fed byte by byte";
    case carrier::tcp: return "tcp";
    case carrier::shm: return "shared memory";
  }
  return "?";
}

// Fixed at start-up, so child processes name the same blocks as this one.
const std::string test_name_base = "nettest" + std::to_string(getpid());
std::string name_base() { return test_name_base; }
int32_t next_key() {
  static int32_t key = 1000;
  return ++key;
}
constexpr uint32_t test_tag = 7;

struct link {
  net_connection* server = nullptr;
  net_connection* client = nullptr;
  void close() {
    net_free(client);
    net_free(server);
    client = server = nullptr;
  }
};

net_connection* shm_side(int32_t buffer, uint32_t ring) {
  net_connection* c = net_new(buffer);
  if (c != nullptr) {
    EXPECT_EQ(net_use_shared_memory(c, test_tag, ring, name_base().c_str()), 0);
  }
  return c;
}

// A connected pair; ring only matters for shared memory.
link open_link(carrier k, int32_t buffer, uint32_t ring = 1u << 20) {
  link l;
  if (k == carrier::tcp) {
    l.server = net_new(buffer);
    l.client = net_new(buffer);
    EXPECT_EQ(net_listen_on(l.server, net_loopback, 0), 0);
    EXPECT_EQ(net_connect(l.client, net_loopback, l.server->port), 0);
  } else {
    const int32_t key = next_key();
    l.server = shm_side(buffer, ring);
    l.client = shm_side(buffer, ring);
    EXPECT_EQ(net_listen(l.server, key), 0) << net_error(l.server);
    EXPECT_EQ(net_connect(l.client, 0, key), 0) << net_error(l.client);
  }
  EXPECT_TRUE(eventually([&] { return net_accept(l.server) == 0; }));
  EXPECT_EQ(net_state(l.server), net_connected);
  EXPECT_EQ(net_state(l.client), net_connected);
  return l;
}

// The client's side of a shared-memory block as another process would see
// it: mapped on its own, laid out as documented.
struct block_view {
  uint8_t* m = nullptr;
  size_t size = 0;
  explicit block_view(const net_connection* c) {
    const int fd = shm_open(c->shm_name, O_RDWR, 0);
    EXPECT_GE(fd, 0) << c->shm_name;
    struct stat st {};
    fstat(fd, &st);
    size = static_cast<size_t>(st.st_size);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(p, MAP_FAILED);
    m = static_cast<uint8_t*>(p);
  }
  ~block_view() { munmap(m, size); }
  uint32_t ring() const { return static_cast<uint32_t>((size - 64) / 2); }
  net_ring_header* a() { return reinterpret_cast<net_ring_header*>(m); }
  net_ring_header* b() { return reinterpret_cast<net_ring_header*>(m + 32); }
  // Writes bytes into ring B (client to server) and publishes them.
  void put_client_bytes(const bytes& data) {
    const uint32_t start = ring() + 32, end = start + ring();
    uint32_t w = b()->write.load();
    for (uint8_t x : data) {
      m[32 + w] = x;
      if (++w == end) w = start;
    }
    b()->write.store(w);
  }
};

// Collects every message the receiving side can take from total delivered bytes.
std::vector<bytes> drain(net_connection* rx, uint64_t total, int32_t buffer) {
  std::vector<bytes> got;
  bytes out(static_cast<size_t>(buffer));
  eventually([&] {
    for (;;) {
      const int32_t n = net_recv_msg(rx, out.data());
      if (n > 0) {
        got.emplace_back(out.begin(), out.begin() + n);
        continue;
      }
      EXPECT_EQ(n, 0) << net_error(rx);
      return n != 0 || rx->bytes_received.load() >= total;
    }
  });
  int32_t n;
  while ((n = net_recv_msg(rx, out.data())) > 0) got.emplace_back(out.begin(), out.begin() + n);
  return got;
}

// ---------------------------------------------------------------------------
// The frame search, over every carrier

enum class piece_kind { frame, damaged, garbage, marker_garbage, header_only };
struct piece {
  piece_kind kind;
  int32_t n;           // payload length, garbage bytes, or the length a lone header announces
  uint8_t sequence;
};

struct stream_case {
  const char* name;
  int32_t buffer;
  std::vector<piece> pieces;
  uint32_t skipped;
  uint32_t gaps;
};

// The wire bytes of a case and the payloads it must deliver, in order.
void build_stream(const stream_case& sc, bytes* wire, std::vector<bytes>* expected) {
  for (const piece& p : sc.pieces) {
    switch (p.kind) {
      case piece_kind::frame:
      case piece_kind::damaged: {
        const bytes payload = pattern(p.n, p.sequence);
        bytes f = ref_frame(default_params, payload, static_cast<uint16_t>(p.n * 977 + p.sequence), p.sequence);
        if (p.kind == piece_kind::damaged) f[f.size() - 2]++;
        else expected->push_back(payload);
        wire->insert(wire->end(), f.begin(), f.end());
        break;
      }
      case piece_kind::garbage:
        for (int32_t i = 0; i < p.n; i++) wire->push_back(static_cast<uint8_t>(0x10 + i));
        break;
      case piece_kind::marker_garbage:
        for (int32_t i = 0; i < p.n; i++) wire->push_back(i % 2 == 0 ? net_default_marker : 0xEE);
        break;
      case piece_kind::header_only: {
        const uint32_t word = ((static_cast<uint32_t>(p.n) << 6) | ref_check(static_cast<uint32_t>(p.n))) ^ default_params.mask;
        wire->insert(wire->end(), {net_default_marker, static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                   static_cast<uint8_t>(word >> 16)});
        break;
      }
    }
  }
}

const stream_case stream_cases[] = {
    {"one byte", 100, {{piece_kind::frame, 1, 1}}, 0, 0},
    {"largest message", net_max_payload, {{piece_kind::frame, net_max_payload, 1}}, 0, 0},
    {"ten bytes of garbage in front", 100, {{piece_kind::garbage, 10, 0}, {piece_kind::frame, 20, 1}}, 10, 0},
    {"garbage made of marker bytes", 100, {{piece_kind::marker_garbage, 10, 0}, {piece_kind::frame, 20, 1}}, 10, 0},
    {"damaged checksum, then an intact frame",
     100,
     {{piece_kind::frame, 30, 1}, {piece_kind::damaged, 30, 2}, {piece_kind::frame, 30, 3}},
     38,
     1},
    {"two frames in one piece", 100, {{piece_kind::frame, 5, 1}, {piece_kind::frame, 7, 2}}, 0, 0},
    {"length word beyond the buffer", 1000, {{piece_kind::header_only, 5000, 0}, {piece_kind::frame, 10, 1}}, 4, 0},
    {"length word of the largest message beyond a small buffer",
     1000,
     {{piece_kind::header_only, net_max_payload, 0}, {piece_kind::frame, 1000, 1}},
     4,
     0},
    {"length word of zero", 100, {{piece_kind::header_only, 0, 0}, {piece_kind::frame, 10, 1}}, 4, 0},
    {"garbage between frames", 100, {{piece_kind::frame, 9, 1}, {piece_kind::garbage, 3, 0}, {piece_kind::frame, 9, 2}}, 3, 0},
    {"a lost sequence number", 100, {{piece_kind::frame, 9, 1}, {piece_kind::frame, 9, 3}}, 0, 1},
};

class net_stream : public ::testing::TestWithParam<carrier> {};

TEST_P(net_stream, every_case_delivers_its_intact_frames_and_counts_the_rest) {
  const carrier k = GetParam();
  for (const stream_case& sc : stream_cases) {
    SCOPED_TRACE(std::string(sc.name) + ", " + carrier_name(k));
    bytes wire;
    std::vector<bytes> expected;
    build_stream(sc, &wire, &expected);
    std::vector<bytes> got;
    net_connection* rx = nullptr;
    link l;
    if (k == carrier::feed_whole || k == carrier::feed_bytewise) {
      rx = net_new(sc.buffer);
      ASSERT_NE(rx, nullptr);
      bytes out(static_cast<size_t>(sc.buffer));
      const size_t step = k == carrier::feed_whole ? wire.size() : 1;
      for (size_t at = 0; at < wire.size();) {
        const size_t want = std::min(step, wire.size() - at);
        at += static_cast<size_t>(net_recv_feed(rx, wire.data() + at, static_cast<int32_t>(want)));
        int32_t n;
        while ((n = net_recv_buffered(rx, out.data())) > 0) got.emplace_back(out.begin(), out.begin() + n);
      }
    } else {
      l = open_link(k, sc.buffer);
      rx = l.server;
      if (k == carrier::tcp) {
        // One write: the receiver takes several frames from one read.
        std::thread tx([&] { EXPECT_EQ(net_send_raw(l.client, wire.data(), static_cast<int32_t>(wire.size())), 0); });
        got = drain(rx, wire.size(), sc.buffer);
        tx.join();
      } else {
        block_view(l.client).put_client_bytes(wire);
        got = drain(rx, wire.size(), sc.buffer);
      }
    }
    EXPECT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < std::min(got.size(), expected.size()); i++) EXPECT_EQ(got[i], expected[i]) << i;
    EXPECT_EQ(rx->bytes_skipped.load(), sc.skipped);
    EXPECT_EQ(rx->sequence_gaps.load(), sc.gaps);
    EXPECT_EQ(rx->messages_received.load(), expected.size());
    if (l.server != nullptr) l.close();
    else net_free(rx);
  }
}

INSTANTIATE_TEST_SUITE_P(carriers, net_stream,
                         ::testing::Values(carrier::feed_whole, carrier::feed_bytewise, carrier::tcp, carrier::shm),
                         [](const auto& info) {
                           std::string s = carrier_name(info.param);
                           for (char& ch : s)
                             if (ch == ' ') ch = '_';
                           return s;
                         });

// ---------------------------------------------------------------------------
// Sending and receiving messages, both directions, both carriers

class net_link : public ::testing::TestWithParam<carrier> {};

TEST_P(net_link, sizes_at_the_limits_are_carried_and_beyond_them_refused) {
  link l = open_link(GetParam(), net_max_payload);
  for (int32_t n : {1, 2, 4096, net_max_payload}) {
    SCOPED_TRACE(n);
    const bytes payload = pattern(n, 3);
    std::vector<bytes> got;
    std::thread rx([&] { got = drain(l.client, l.client->bytes_received.load() + n + 8, net_max_payload); });
    EXPECT_EQ(net_send_msg(l.server, payload.data(), n), 0);
    rx.join();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], payload);
  }
  bytes big(net_max_payload + 1);
  EXPECT_EQ(net_send_msg(l.server, big.data(), 0), 1);
  EXPECT_EQ(net_send_msg(l.server, big.data(), net_max_payload + 1), 1);
  EXPECT_EQ(net_send_msg(l.server, big.data(), -1), 1);
  EXPECT_EQ(l.server->messages_sent.load(), 4u);
  EXPECT_EQ(l.server->bytes_sent.load(), uint64_t{1 + 2 + 4096 + net_max_payload} + 4 * 6);
  l.close();
}

TEST_P(net_link, a_message_longer_than_the_buffer_is_refused) {
  link l = open_link(GetParam(), 100);
  bytes b(101);
  EXPECT_EQ(net_send_msg(l.server, b.data(), 101), 1);
  EXPECT_EQ(net_send_msg(l.server, b.data(), 100), 0);
  l.close();
}

// Hundreds of messages both ways: sequence bytes wrap without a gap, nothing
// is skipped, and every payload arrives as sent.
TEST_P(net_link, many_messages_both_ways_arrive_in_order) {
  link l = open_link(GetParam(), 2000);
  const int32_t count = 600;
  for (net_connection* tx : {l.server, l.client}) {
    net_connection* rx = tx == l.server ? l.client : l.server;
    uint64_t total = rx->bytes_received.load();
    for (int32_t i = 0; i < count; i++) {
      const bytes p = pattern(1 + i % 97, static_cast<uint32_t>(i));
      ASSERT_EQ(net_send_msg(tx, p.data(), static_cast<int32_t>(p.size())), 0) << i;
      total += p.size() + 8;
    }
    const std::vector<bytes> got = drain(rx, total, 2000);
    ASSERT_EQ(got.size(), static_cast<size_t>(count));
    for (int32_t i = 0; i < count; i++) EXPECT_EQ(got[i], pattern(1 + i % 97, static_cast<uint32_t>(i))) << i;
    EXPECT_EQ(rx->sequence_gaps.load(), 0u);
    EXPECT_EQ(rx->bytes_skipped.load(), 0u);
  }
  l.close();
}

// Whichever side frees its connection, the other's next receive after the
// last message reports the departure, and nothing more is received.
TEST_P(net_link, the_side_that_stays_sees_the_other_leave) {
  for (bool server_leaves : {true, false}) {
    SCOPED_TRACE(server_leaves ? "server leaves" : "client leaves");
    link l = open_link(GetParam(), 100);
    net_connection* leaver = server_leaves ? l.server : l.client;
    net_connection* stayer = server_leaves ? l.client : l.server;
    const bytes last = pattern(10, 1);
    ASSERT_EQ(net_send_msg(leaver, last.data(), 10), 0);
    net_free(leaver);
    bytes out(100);
    int32_t r = 0;
    std::vector<int32_t> results;
    EXPECT_TRUE(eventually([&] {
      r = net_recv_msg(stayer, out.data());
      if (r != 0) results.push_back(r);
      return r < 0;
    }));
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0], 10);
    EXPECT_EQ(results[1], net_closed);
    EXPECT_EQ(net_state(stayer), net_closed);
    EXPECT_EQ(net_recv_msg(stayer, out.data()), net_failed);
    EXPECT_EQ(net_send_msg(stayer, last.data(), 10), net_closed);
    net_free(stayer);
  }
}

INSTANTIATE_TEST_SUITE_P(carriers, net_link, ::testing::Values(carrier::tcp, carrier::shm),
                         [](const auto& info) { return info.param == carrier::tcp ? "tcp" : "shared_memory"; });

// ---------------------------------------------------------------------------
// Shared memory: the block and its headers

TEST(net_shm, the_block_is_laid_out_as_documented) {
  const uint32_t ring = 4096;
  link l = open_link(carrier::shm, 100, ring);
  block_view v(l.server);
  ASSERT_EQ(v.size, 2 * ring + 64);
  EXPECT_EQ(v.a()->owner_tag.load(), test_tag);
  EXPECT_EQ(v.b()->owner_tag.load(), test_tag);
  EXPECT_EQ(v.a()->pid.load(), static_cast<uint32_t>(getpid()));
  EXPECT_EQ(v.a()->start.load(), 64u);
  EXPECT_EQ(v.a()->end.load(), 64u + ring);
  EXPECT_EQ(v.b()->start.load(), ring + 32);
  EXPECT_EQ(v.b()->end.load(), 2 * ring + 32);
  // A frame from the server lands at the start of ring A.
  const bytes p = pattern(5, 0);
  ASSERT_EQ(net_send_msg(l.server, p.data(), 5), 0);
  EXPECT_EQ(v.a()->write.load(), 64u + 13);
  EXPECT_EQ(v.m[64], net_default_marker);
  l.close();
}

TEST(net_shm, a_second_client_is_refused) {
  link l = open_link(carrier::shm, 100);
  net_connection* second = shm_side(100, 1u << 20);
  EXPECT_EQ(net_connect(second, 0, l.server->port), 1);
  EXPECT_EQ(net_error(second), net_err_client_present);
  EXPECT_EQ(net_state(second), net_allocated);
  // Even once the first has left, the block served its client: the next one
  // waits for the server to listen anew.
  net_free(l.client);
  l.client = nullptr;
  EXPECT_EQ(net_connect(second, 0, l.server->port), 1);
  EXPECT_EQ(net_error(second), net_err_client_present);
  net_free(second);
  l.close();
}

TEST(net_shm, set_up_failures_carry_their_own_codes) {
  const int32_t key = next_key();
  net_connection* client = shm_side(100, 4096);
  EXPECT_EQ(net_connect(client, 0, key), 1);
  EXPECT_EQ(net_error(client), net_err_shm_open);

  net_connection* server = shm_side(100, 4096);
  ASSERT_EQ(net_listen(server, key), 0);
  net_connection* rival = shm_side(100, 4096);
  EXPECT_EQ(net_listen(rival, key), 1);
  EXPECT_EQ(net_error(rival), net_err_server_present);
  EXPECT_EQ(net_state(rival), net_allocated);

  // A client maps the block at the server's ring size, whatever it asked for.
  EXPECT_EQ(net_connect(client, 0, key), 0);
  EXPECT_EQ(client->ring_size, 4096u);
  net_free(client);
  net_free(rival);
  net_free(server);

  net_connection* c = net_new(100);
  EXPECT_EQ(net_use_shared_memory(c, 0, 4096, "x"), 1);
  EXPECT_EQ(net_use_shared_memory(c, 7, 16, "x"), 1);
  EXPECT_EQ(net_use_shared_memory(c, 7, 4096, "a/b c"), 0);
  EXPECT_STREQ(c->name_base, "a_b_c");
  net_free(c);
  // The receivers' fixed name base is a stored text.
  c = net_new(100);
  EXPECT_EQ(net_use_shared_memory(c, 7, 4096, net_rx_shm_name_base()), 0);
  EXPECT_STREQ(c->name_base, "audio");
  net_free(c);
}

// Offsets the peer writes are checked against this side's own idea of the
// rings; one outside fails the connection instead of reading elsewhere.
TEST(net_shm, damaged_ring_offsets_fail_the_reader) {
  struct damage_case {
    const char* name;
    bool damage_client_ring;  // true: ring B, read by the server
    int64_t offset;           // relative to the ring's start; ring size = 4096
  };
  const damage_case cases[] = {
      {"below ring B", true, -1},        {"past ring B", true, 4097},         {"far past ring B", true, 0x7FFFFFF0},
      {"below ring A", false, -1},       {"past ring A", false, 4097},        {"zero in ring A", false, -64},
  };
  for (const damage_case& d : cases) {
    SCOPED_TRACE(d.name);
    link l = open_link(carrier::shm, 100, 4096);
    net_connection* reader = d.damage_client_ring ? l.server : l.client;
    {
      block_view v(l.server);
      net_ring_header* h = d.damage_client_ring ? v.b() : v.a();
      h->write.store(static_cast<uint32_t>(h->start.load() + d.offset));
    }
    bytes out(100);
    EXPECT_EQ(net_recv_msg(reader, out.data()), net_failed);
    EXPECT_EQ(net_error(reader), net_err_ring_damaged);
    EXPECT_EQ(net_state(reader), net_failed);
    l.close();
  }
}

// A write offset at the very end of a ring reads as its start.
TEST(net_shm, a_write_offset_at_the_ring_end_reads_as_the_start) {
  link l = open_link(carrier::shm, 100, 4096);
  block_view v(l.server);
  v.b()->write.store(v.b()->end.load());
  bytes out(100);
  EXPECT_EQ(net_recv_msg(l.server, out.data()), 0);
  EXPECT_EQ(net_state(l.server), net_connected);
  l.close();
}

TEST(net_shm, a_frame_as_large_as_the_ring_is_refused) {
  link l = open_link(carrier::shm, 8000, 4096);
  bytes b(8000);
  EXPECT_EQ(net_send_msg(l.server, b.data(), 4096 - 8), 1);
  EXPECT_EQ(net_send_msg(l.server, b.data(), 4096 - 9), 0);
  l.close();
}

// A writer that outruns its reader overwrites unread bytes. The reader then
// finds the newest lap of the ring: the frames whole in it arrive, the one
// cut at the lap's start is skipped, and the lost ones count as one gap.
TEST(net_shm, an_overrun_ring_costs_frames_not_the_link) {
  link l = open_link(carrier::shm, 1000, 4096);
  const int32_t count = 30, size = 200, frame = size + 8;  // 6,240 bytes: one lap and 2,144 more
  for (int32_t i = 0; i < count; i++) {
    const bytes p = pattern(size, static_cast<uint32_t>(i));
    ASSERT_EQ(net_send_msg(l.server, p.data(), size), 0);
  }
  std::vector<bytes> got = drain(l.client, count * frame - 4096, 1000);
  const int32_t first_whole = (4096 + frame - 1) / frame;  // frame 19 straddles byte 4,096
  ASSERT_EQ(got.size(), static_cast<size_t>(count - first_whole));
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], pattern(size, static_cast<uint32_t>(first_whole + i)));
  EXPECT_EQ(l.client->bytes_skipped.load(), static_cast<uint32_t>(first_whole * frame - 4096));
  EXPECT_EQ(l.client->sequence_gaps.load(), 1u);
  EXPECT_EQ(net_state(l.client), net_connected);
  l.close();
}

// ---------------------------------------------------------------------------
// Peers that die: a child process killed with SIGKILL

struct child {
  pid_t pid = -1;
  int ready = -1;  // read end: one byte once the child has set up
  explicit child(const std::function<void()>& body) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    fflush(stdout);
    fflush(stderr);
    pid = fork();
    if (pid == 0) {
      close(p[0]);
      body();
      const char one = 1;
      if (write(p[1], &one, 1) != 1) _exit(2);
      for (;;) pause();
    }
    close(p[1]);
    ready = p[0];
  }
  bool wait_ready() {
    char one = 0;
    return read(ready, &one, 1) == 1;
  }
  void kill_now() { kill(pid, SIGKILL); }
  void reap() {
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~child() {
    if (pid > 0) {
      kill_now();
      reap();
    }
    close(ready);
  }
};

// Sending to a peer whose process was killed gives an error, never the
// signal that would end this process.
TEST(net_killed_peer, sending_over_tcp_to_a_killed_peer_fails_without_ending_the_process) {
  net_connection* server = net_new(1000);
  ASSERT_EQ(net_listen_on(server, net_loopback, 0), 0);
  const int32_t port = server->port;
  child peer([port] {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(net_loopback);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
  });
  ASSERT_TRUE(peer.wait_ready());
  ASSERT_TRUE(eventually([&] { return net_accept(server) == 0; }));
  peer.kill_now();
  peer.reap();
  const bytes p = pattern(500, 0);
  int32_t r = 0;
  EXPECT_TRUE(eventually([&] { return (r = net_send_msg(server, p.data(), 500)) != 0; }));
  EXPECT_EQ(r, net_failed);
  EXPECT_TRUE(net_error(server) == EPIPE || net_error(server) == ECONNRESET) << net_error(server);
  net_free(server);
}

// A shared-memory peer that was killed never clears its tag; once it has been
// silent a while its process is looked for, and its absence (a zombie
// counts as absent) ends the link.
TEST(net_killed_peer, a_killed_shared_memory_client_counts_as_gone) {
  const int32_t key = next_key();
  net_connection* server = shm_side(1000, 4096);
  ASSERT_EQ(net_listen(server, key), 0);
  child peer([key] {
    net_connection* c = shm_side(1000, 4096);
    if (net_connect(c, 0, key) != 0) _exit(3);
  });
  ASSERT_TRUE(peer.wait_ready());
  ASSERT_TRUE(eventually([&] { return net_accept(server) == 0; }));
  peer.kill_now();  // not reaped yet: a zombie until the end of the test
  bytes out(1000);
  int32_t r = 0;
  EXPECT_TRUE(eventually([&] { return (r = net_recv_msg(server, out.data())) != 0; }));
  EXPECT_EQ(r, net_closed);
  EXPECT_EQ(net_error(server), net_err_peer_ended);
  peer.reap();
  net_free(server);
}

TEST(net_killed_peer, a_killed_shared_memory_server_counts_as_gone_for_its_client) {
  const int32_t key = next_key();
  child peer([key] {
    net_connection* s = shm_side(1000, 4096);
    if (net_listen(s, key) != 0) _exit(3);
  });
  ASSERT_TRUE(peer.wait_ready());
  net_connection* client = shm_side(1000, 4096);
  ASSERT_EQ(net_connect(client, 0, key), 0);
  peer.kill_now();
  peer.reap();
  bytes out(1000);
  int32_t r = 0;
  EXPECT_TRUE(eventually([&] { return (r = net_recv_msg(client, out.data())) != 0; }));
  EXPECT_EQ(r, net_closed);
  EXPECT_EQ(net_error(client), net_err_peer_ended);
  net_free(client);
  // The next server takes the key over, and leaves nothing when it goes.
  net_connection* next = shm_side(1000, 4096);
  EXPECT_EQ(net_listen(next, key), 0);
  const std::string name = next->shm_name;
  net_free(next);
  EXPECT_LT(shm_open(name.c_str(), O_RDONLY, 0), 0);
}

// The block of a server that was killed is left behind; a client finds no
// living server there, and the next server takes the key over.
TEST(net_killed_peer, the_block_of_a_killed_server_is_taken_over) {
  const int32_t key = next_key();
  child peer([key] {
    net_connection* s = shm_side(1000, 4096);
    if (net_listen(s, key) != 0) _exit(3);
  });
  ASSERT_TRUE(peer.wait_ready());
  net_connection* server = shm_side(1000, 8192);
  EXPECT_EQ(net_listen(server, key), 1);
  EXPECT_EQ(net_error(server), net_err_server_present);
  peer.kill_now();
  peer.reap();

  net_connection* client = shm_side(1000, 4096);
  EXPECT_EQ(net_connect(client, 0, key), 1);
  EXPECT_EQ(net_error(client), net_err_no_server);

  ASSERT_EQ(net_listen(server, key), 0) << net_error(server);
  ASSERT_EQ(net_connect(client, 0, key), 0) << net_error(client);
  EXPECT_EQ(client->ring_size, 8192u);
  EXPECT_EQ(net_accept(server), 0);
  const bytes p = pattern(50, 1);
  ASSERT_EQ(net_send_msg(client, p.data(), 50), 0);
  bytes out(1000);
  EXPECT_EQ(net_recv_msg(server, out.data()), 50);
  net_free(client);
  net_free(server);
}

// A server that frees its side removes the block: nothing is left to find.
TEST(net_shm, a_freed_server_leaves_no_block_behind) {
  link l = open_link(carrier::shm, 100);
  const std::string name = l.server->shm_name;
  l.close();
  const int fd = shm_open(name.c_str(), O_RDONLY, 0);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, ENOENT);
  if (fd >= 0) close(fd);
}

// ---------------------------------------------------------------------------
// TCP specifics

TEST(net_tcp, a_listening_port_can_be_listened_on_again_right_after_a_link_ends) {
  link l = open_link(carrier::tcp, 100);
  const int32_t port = l.server->port;
  net_free(l.server);  // the server closes first: its side lingers in the closing states
  net_free(l.client);
  net_connection* again = net_new(100);
  EXPECT_EQ(net_listen_on(again, net_loopback, port), 0) << net_error_text(net_error(again));
  EXPECT_EQ(again->port, port);
  net_free(again);
}

TEST(net_tcp, a_refused_connect_leaves_the_connection_ready_to_try_again) {
  net_connection* probe = net_new(100);
  ASSERT_EQ(net_listen_on(probe, net_loopback, 0), 0);
  const int32_t port = probe->port;
  net_free(probe);  // nobody listens there now
  net_connection* c = net_new(100);
  EXPECT_EQ(net_connect(c, 0, port), ECONNREFUSED);
  EXPECT_EQ(net_error(c), ECONNREFUSED);
  EXPECT_EQ(net_state(c), net_allocated);
  net_connection* server = net_new(100);
  ASSERT_EQ(net_listen_on(server, net_loopback, port), 0);
  EXPECT_EQ(net_connect(c, 0, port), 0);
  EXPECT_EQ(c->peer_address, net_loopback);
  EXPECT_TRUE(eventually([&] { return net_accept(server) == 0; }));
  EXPECT_EQ(server->peer_address, net_loopback);
  net_free(c);
  net_free(server);
}

// Listening in short steps: a port held by another listener is retried until
// it comes free, and the stop flag ends the wait at any step.
TEST(net_tcp, listening_is_retried_until_the_port_is_free_or_the_stop_flag_is_set) {
  net_connection* holder = net_new(100);
  ASSERT_EQ(net_listen_on(holder, net_loopback, 0), 0);
  const int32_t port = holder->port;
  net_connection* c = net_new(100);

  EXPECT_EQ(net_listen_until(c, net_loopback, port, 0, 10, nullptr), EADDRINUSE);
  EXPECT_EQ(net_state(c), net_allocated);

  std::atomic<bool> stop{true};
  EXPECT_EQ(net_listen_until(c, net_loopback, port, 60000, 10, &stop), net_err_stopped);

  // Stopped while it waits: the flag is raised once an attempt has failed.
  stop = false;
  c->last_error.store(0);
  std::thread raise([&] {
    eventually([&] { return net_error(c) == EADDRINUSE; });
    stop = true;
  });
  EXPECT_EQ(net_listen_until(c, net_loopback, port, 60000, 10, &stop), net_err_stopped);
  raise.join();

  // The port comes free while it waits.
  stop = false;
  c->last_error.store(0);
  std::thread release([&] {
    eventually([&] { return net_error(c) == EADDRINUSE; });
    net_free(holder);
  });
  EXPECT_EQ(net_listen_until(c, net_loopback, port, 60000, 10, &stop), 0);
  release.join();
  EXPECT_EQ(net_state(c), net_listening);
  net_free(c);
}

// A frame larger than the socket will take at once is finished once the
// reader makes room, never left cut off.
TEST(net_tcp, frames_larger_than_the_socket_buffer_arrive_whole) {
  link l = open_link(carrier::tcp, 100000);
  const int small = 4096;  // the system's smallest: each frame goes out in many pieces
  setsockopt(l.server->sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const int32_t count = 30;
  std::vector<bytes> got;
  std::thread rx([&] { got = drain(l.client, uint64_t{count} * (100000 + 8), 100000); });
  for (int32_t i = 0; i < count; i++) {
    const bytes p = pattern(100000, static_cast<uint32_t>(i));
    const int32_t r = net_send_msg(l.server, p.data(), 100000);
    EXPECT_EQ(r, 0) << i << " " << net_error(l.server);
    if (r != 0) break;
  }
  rx.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(count));
  for (int32_t i = 0; i < count; i++) EXPECT_EQ(got[i], pattern(100000, static_cast<uint32_t>(i)));
  EXPECT_EQ(l.client->bytes_skipped.load(), 0u);
  l.close();
}

// A reader that takes nothing: the send gives up after its short grace.
TEST(net_tcp, a_send_the_reader_never_makes_room_for_fails) {
  link l = open_link(carrier::tcp, net_max_payload);
  const bytes p = pattern(net_max_payload, 0);
  int32_t r = 0;
  for (int32_t i = 0; i < 1000 && r == 0; i++) r = net_send_msg(l.server, p.data(), net_max_payload);
  EXPECT_EQ(r, net_failed);
  EXPECT_EQ(net_error(l.server), EAGAIN);
  l.close();
}

TEST(net_tcp, raw_bytes_travel_unframed) {
  link l = open_link(carrier::tcp, 1);
  const char request[] = "GET /1/2/3.png HTTP/1.0\r\n\r\n";
  ASSERT_EQ(net_send_raw(l.client, request, sizeof request - 1), 0);
  std::string got;
  char buf[64];
  EXPECT_TRUE(eventually([&] {
    const int32_t n = net_recv_raw(l.server, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    return got.size() >= sizeof request - 1;
  }));
  EXPECT_EQ(got, request);
  EXPECT_EQ(net_recv_raw(l.server, buf, sizeof buf), 0);
  net_free(l.client);
  l.client = nullptr;
  int32_t r = 0;
  EXPECT_TRUE(eventually([&] { return (r = net_recv_raw(l.server, buf, sizeof buf)) != 0; }));
  EXPECT_EQ(r, net_closed);
  EXPECT_EQ(net_send_raw(l.server, buf, 1), net_closed);
  l.close();

  link s = open_link(carrier::shm, 100);
  EXPECT_EQ(net_send_raw(s.client, request, 4), 1);
  EXPECT_EQ(net_recv_raw(s.server, buf, sizeof buf), 0);
  s.close();
}

TEST(net_tcp, operations_out_of_turn_answer_with_the_state) {
  net_connection* c = net_new(100);
  bytes b(10);
  EXPECT_EQ(net_send_msg(c, b.data(), 10), net_allocated);
  EXPECT_EQ(net_recv_msg(c, b.data()), net_failed);
  EXPECT_EQ(net_send_raw(c, b.data(), 10), net_allocated);
  EXPECT_EQ(net_recv_raw(c, b.data(), 10), net_failed);
  EXPECT_EQ(net_accept(c), 1);
  ASSERT_EQ(net_listen_on(c, net_loopback, 0), 0);
  EXPECT_EQ(net_accept(c), 1);  // nobody is there yet
  EXPECT_EQ(net_listen_on(c, net_loopback, 0), EINVAL);
  EXPECT_EQ(net_connect(c, 0, 1), EINVAL);
  EXPECT_EQ(net_send_msg(c, b.data(), 10), net_listening);
  net_free(c);
  net_free(nullptr);
}

TEST(net_tcp, sockets_are_made_non_blocking) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(net_nonblocking(s), 0);
  EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
  close(s);
  EXPECT_EQ(net_nonblocking(s), EBADF);
  link l = open_link(carrier::tcp, 10);
  EXPECT_NE(fcntl(l.server->sock, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(l.client->sock, F_GETFL) & O_NONBLOCK, 0);
  l.close();
}

// ---------------------------------------------------------------------------
// The table

TEST(net_table, holds_thirty_two_connections_and_reuses_freed_entries) {
  std::vector<net_connection*> open;
  for (net_connection* c; (c = net_new(10)) != nullptr;) open.push_back(c);
  EXPECT_EQ(open.size(), static_cast<size_t>(net_table_size));
  net_free(open[5]);
  net_connection* again = net_new(10);
  EXPECT_EQ(again, open[5]);
  EXPECT_EQ(net_state(again), net_allocated);
  EXPECT_EQ(again->marker, net_default_marker);
  EXPECT_EQ(again->messages_sent.load(), 0u);
  for (net_connection* c : open) net_free(c);
}

// ---------------------------------------------------------------------------
// Texts and addresses

TEST(net_text, every_code_of_the_transport_has_its_own_message) {
  const std::string unknown = net_error_text(123456);
  EXPECT_FALSE(unknown.empty());
  const int32_t codes[] = {net_err_shm_create, net_err_shm_map,         net_err_server_present, net_err_shm_open,
                           net_err_client_map, net_err_no_server,       net_err_client_present, net_err_ring_damaged,
                           net_closed,         net_failed,              net_err_peer_ended,     net_err_stopped,
                           EADDRINUSE,         ECONNREFUSED,            ECONNRESET,             EPIPE,
                           EAGAIN,             EACCES,                  ETIMEDOUT,              EHOSTUNREACH,
                           net_err_host_not_found, net_err_host_no_data};
  std::vector<std::string> seen;
  for (int32_t code : codes) {
    const std::string t = net_error_text(code);
    EXPECT_NE(t, unknown) << code;
    EXPECT_EQ(std::find(seen.begin(), seen.end(), t), seen.end()) << code << " " << t;
    for (unsigned char ch : t) EXPECT_TRUE(ch >= 32 && ch < 127) << code;
    seen.push_back(t);
  }
}

TEST(net_text, ipv4_texts_are_read_and_written) {
  struct parse_case {
    const char* text;
    int32_t result;
    uint32_t address;
    int32_t end;  // characters consumed
  };
  const parse_case cases[] = {
      {"1.2.3.4", 0, 0x01020304u, 7},
      {"127.0.0.1", 0, net_loopback, 9},
      {"255.255.255.255", 0, 0xFFFFFFFFu, 15},
      {"0.0.0.0", 0, 0, 7},
      {"010.001.0.00", 0, 0x0A010000u, 12},
      {"1.2.3.4 rest", 0, 0x01020304u, 7},
      {"1.2.3.4.5", 0, 0x01020304u, 7},
      {"1.2.3.256", 1, 0, 0},
      {"256.1.1.1", 1, 0, 0},
      {"1.2.3", 1, 0, 0},
      {"1.2.3.", 1, 0, 0},
      {"1..3.4", 1, 0, 0},
      {"", 1, 0, 0},
      {" 1.2.3.4", 1, 0, 0},
      {"+1.2.3.4", 1, 0, 0},
      {"1.2.3.99999999999999999999", 1, 0, 0},
      {"a.b.c.d", 1, 0, 0},
  };
  for (const parse_case& k : cases) {
    SCOPED_TRACE(k.text);
    uint32_t address = 0xDEADBEEF;
    const char* end = nullptr;
    EXPECT_EQ(net_parse_ipv4(k.text, &end, &address), k.result);
    EXPECT_EQ(end - k.text, k.end);
    EXPECT_EQ(address, k.result == 0 ? k.address : 0xDEADBEEFu);
    if (k.result == 0) {
      uint32_t back = 0;
      const std::string written = net_format_ipv4(address);
      EXPECT_EQ(net_parse_ipv4(written.c_str(), nullptr, &back), 0);
      EXPECT_EQ(back, address);
    }
  }
  EXPECT_STREQ(net_format_ipv4(0x01020304u), "1.2.3.4");
  EXPECT_STREQ(net_format_ipv4(0xFFFFFFFFu), "255.255.255.255");
  EXPECT_STREQ(net_format_ipv4(0), "0.0.0.0");
  EXPECT_EQ(net_parse_ipv4(nullptr, nullptr, nullptr), 1);
}

}  // namespace
