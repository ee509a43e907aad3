// Speed of the network transport on this machine: frames per second and
// round-trip latency through TCP on the loopback address and through shared
// memory, for message sizes from a status message to the largest frame.
//
// Machines and their loads differ, so every figure also comes as a ratio
// against a probe timed in the same process just before it: a plain memcpy
// of the frame's bytes (x_memcpy). The codec alone (encode, then the frame
// search over the bytes in memory) gives the share the carriers add.
//
// Throughput: a receiving thread drains the link while the benchmark thread
// sends; the sender keeps at most a window of frames in flight, as shared
// memory has no flow control and would otherwise overwrite unread frames.
// Latency: an echo thread sends each message back; one iteration is one
// round trip.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "runtime/net.h"
#include "runtime/thr.h"

namespace {

constexpr uint32_t bench_ring = 1u << 21;

using bench_clock = std::chrono::steady_clock;

double seconds_since(bench_clock::time_point t0) {
  return std::chrono::duration<double>(bench_clock::now() - t0).count();
}

// Nanoseconds of one memcpy of n bytes, from a run long enough to time.
double memcpy_probe_ns(size_t n) {
  std::vector<uint8_t> a(n, 1), b(n);
  const int32_t reps = static_cast<int32_t>(std::max<size_t>(1000, (64u << 20) / n));
  const auto t0 = bench_clock::now();
  for (int32_t i = 0; i < reps; i++) {
    a[static_cast<size_t>(i) % n] = static_cast<uint8_t>(i);
    std::memcpy(b.data(), a.data(), n);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  return seconds_since(t0) * 1e9 / reps;
}

struct link {
  net_connection* server = nullptr;
  net_connection* client = nullptr;
  bool ok = false;
};

link open_link(bool shm, int32_t buffer) {
  link l;
  l.server = net_new(buffer);
  l.client = net_new(buffer);
  if (l.server == nullptr || l.client == nullptr) return l;
  if (shm) {
    const std::string base = "bench" + std::to_string(getpid());
    net_use_shared_memory(l.server, 7, bench_ring, base.c_str());
    net_use_shared_memory(l.client, 7, bench_ring, base.c_str());
    if (net_listen(l.server, 1) != 0 || net_connect(l.client, 0, 1) != 0) return l;
  } else {
    if (net_listen_on(l.server, net_loopback, 0) != 0 || net_connect(l.client, net_loopback, l.server->port) != 0)
      return l;
  }
  for (int32_t i = 0; i < 5000 && net_accept(l.server) != 0; i++) thr_sleep_ms(1);
  l.ok = net_state(l.server) == net_connected;
  return l;
}

void close_link(link& l) {
  net_free(l.client);
  net_free(l.server);
}

void report(benchmark::State& state, double frames, double seconds, double probe_ns, const char* per) {
  const double ns = seconds * 1e9 / frames;
  state.counters["frames_per_s"] = benchmark::Counter(frames / seconds);
  state.counters[per] = benchmark::Counter(ns);
  state.counters["x_memcpy"] = benchmark::Counter(ns / probe_ns);
}

void bm_codec(benchmark::State& state) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  net_connection* c = net_new(n);
  std::vector<uint8_t> payload(static_cast<size_t>(n), 0x5A), frame(static_cast<size_t>(n) + 8), out(static_cast<size_t>(n));
  const double probe = memcpy_probe_ns(frame.size());
  uint8_t sequence = 1;
  const auto t0 = bench_clock::now();
  for (auto _ : state) {
    net_frame_encode(c, payload.data(), n, 0x1234, sequence++, frame.data());
    net_recv_feed(c, frame.data(), static_cast<int32_t>(frame.size()));
    benchmark::DoNotOptimize(net_recv_buffered(c, out.data()));
  }
  report(state, static_cast<double>(state.iterations()), seconds_since(t0), probe, "ns_per_frame");
  net_free(c);
}

void bm_frames(benchmark::State& state, bool shm) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  link l = open_link(shm, n);
  if (!l.ok) {
    state.SkipWithError("no link");
    close_link(l);
    return;
  }
  const int64_t window = std::max<int64_t>(1, bench_ring / 4 / (n + 8));
  std::atomic<int64_t> received{0};
  std::atomic<bool> done{false};
  std::thread rx([&] {
    std::vector<uint8_t> out(static_cast<size_t>(n));
    while (!done.load(std::memory_order_acquire)) {
      const int32_t r = net_recv_msg(l.client, out.data());
      if (r > 0) received.fetch_add(1, std::memory_order_release);
      else if (r == 0) thr_sleep_ms(0);
      else break;
    }
  });
  std::vector<uint8_t> payload(static_cast<size_t>(n), 0xA5);
  const double probe = memcpy_probe_ns(static_cast<size_t>(n) + 8);
  int64_t sent = 0;
  const auto t0 = bench_clock::now();
  for (auto _ : state) {
    while (sent - received.load(std::memory_order_acquire) >= window) thr_sleep_ms(0);
    if (net_send_msg(l.server, payload.data(), n) != 0) {
      state.SkipWithError("send failed");
      break;
    }
    sent++;
  }
  while (received.load(std::memory_order_acquire) < sent && net_state(l.client) == net_connected) thr_sleep_ms(0);
  const double seconds = seconds_since(t0);
  done.store(true, std::memory_order_release);
  rx.join();
  state.SetBytesProcessed(sent * n);
  if (sent > 0) report(state, static_cast<double>(sent), seconds, probe, "ns_per_frame");
  close_link(l);
}

void bm_round_trip(benchmark::State& state, bool shm) {
  const int32_t n = static_cast<int32_t>(state.range(0));
  link l = open_link(shm, n);
  if (!l.ok) {
    state.SkipWithError("no link");
    close_link(l);
    return;
  }
  std::atomic<bool> done{false};
  std::thread echo([&] {
    std::vector<uint8_t> buf(static_cast<size_t>(n));
    while (!done.load(std::memory_order_acquire)) {
      const int32_t r = net_recv_msg(l.client, buf.data());
      if (r > 0) net_send_msg(l.client, buf.data(), r);
      else if (r == 0) thr_sleep_ms(0);
      else break;
    }
  });
  std::vector<uint8_t> payload(static_cast<size_t>(n), 0x3C), back(static_cast<size_t>(n));
  // Two copies per round trip: out and back.
  const double probe = 2 * memcpy_probe_ns(static_cast<size_t>(n) + 8);
  int64_t trips = 0;
  const auto t0 = bench_clock::now();
  for (auto _ : state) {
    if (net_send_msg(l.server, payload.data(), n) != 0) {
      state.SkipWithError("send failed");
      break;
    }
    int32_t r;
    while ((r = net_recv_msg(l.server, back.data())) == 0) thr_sleep_ms(0);
    if (r < 0) {
      state.SkipWithError("link lost");
      break;
    }
    trips++;
  }
  const double seconds = seconds_since(t0);
  done.store(true, std::memory_order_release);
  echo.join();
  if (trips > 0) report(state, static_cast<double>(trips), seconds, probe, "ns_per_round_trip");
  close_link(l);
}

void bm_tcp_frames(benchmark::State& state) { bm_frames(state, false); }
void bm_shm_frames(benchmark::State& state) { bm_frames(state, true); }
void bm_tcp_round_trip(benchmark::State& state) { bm_round_trip(state, false); }
void bm_shm_round_trip(benchmark::State& state) { bm_round_trip(state, true); }

// A status message, an audio message of 512 samples, a large block, the largest frame.
void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {int64_t{56}, int64_t{1028}, int64_t{16384}, int64_t{net_max_payload}}) b->Arg(n);
}

}  // namespace

BENCHMARK(bm_codec)->Apply(sizes);
BENCHMARK(bm_tcp_frames)->Apply(sizes)->UseRealTime();
BENCHMARK(bm_shm_frames)->Apply(sizes)->UseRealTime();
BENCHMARK(bm_tcp_round_trip)->Apply(sizes)->UseRealTime();
BENCHMARK(bm_shm_round_trip)->Apply(sizes)->UseRealTime();

BENCHMARK_MAIN();
