// The network server: one thread that listens, greets each client with a
// challenge and handles what it sends, and the send procedures every other
// thread calls (see rx_net.h for who calls what and the locks).
#include "receiver/rx_net.h"

#include <cstring>
#include "dsp/filters.h"
#include "receiver/rx.h"
#include "receiver/rx_chain.h"
#include "receiver/rx_intake16.h"
#include "receiver/rx_workers.h"
#include "runtime/net_consts.h"

namespace {

constexpr int32_t audio_capacity = 4096;  // samples; a hand-over is flushed in pieces beyond this
constexpr int32_t symbol_capacity = 64;   // bytes; flushed at 32

thr_handle server_thread;

// Send path state: the processing thread (or the batch search) alone.
int16_t audio_buffer[audio_capacity];
int32_t audio_count;
uint8_t symbol_buffer[symbol_capacity];
int32_t symbol_bytes;
uint32_t symbol_bits;  // symbols of the byte being packed, newest in the low bits
int32_t symbol_fill;   // symbols in symbol_bits (0..3)

// The station copy (under rx.station_copy_lock).
rx_station_record station_copy;
int32_t station_matched_10hz;

// The server thread's receive buffer: room for the largest payload.
uint8_t receive_buffer[rx_net_buffer_bytes];

// ---- payload fields, little-endian ----

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v & 0xFFFFu);
  put16(p + 2, v >> 16);
}
void put32s(uint8_t* p, int32_t v) { put32(p, static_cast<uint32_t>(v)); }
uint32_t get32(const uint8_t* p) {
  return p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
int32_t get32s(const uint8_t* p) { return static_cast<int32_t>(get32(p)); }
uint32_t get16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }

void put_header(uint8_t* p, uint16_t type) {
  put16(p, type);
  put16(p + 2, rx_net_version);
}

// A text into a fixed field: at most size - 1 bytes of the source (which is
// read no further than its own size), zero-filled to the field's end.
void put_text(uint8_t* field, int32_t size, const char* src, int32_t src_size) {
  int32_t n = 0;
  while (n < size - 1 && n < src_size && src[n] != 0) {
    field[n] = static_cast<uint8_t>(src[n]);
    n++;
  }
  std::memset(field + n, 0, static_cast<size_t>(size - n));
}

int16_t clamp16(int32_t v) { return static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

// Takes a pending change level and clears it.
int32_t take_level(std::atomic<int32_t>* level, ticket_lock* lock) {
  thr_lock(lock);
  const int32_t v = level->exchange(0);
  thr_unlock(lock);
  return v;
}

bool stopping() { return rx.net_stop.load(std::memory_order_acquire); }

// Sleeps ms in polling steps; false when the stop request came meanwhile.
bool pause_ms(uint32_t ms) {
  for (uint32_t t = 0; t < ms; t += rx_net_poll_ms) {
    if (stopping()) return false;
    thr_sleep_ms(rx_net_poll_ms);
  }
  return !stopping();
}

// Sends one payload on the served connection. The connection is looked up
// under send_lock, which the server also holds while it lets the connection
// go, so the lookup and the send see the same living connection.
int32_t send_payload(const uint8_t* payload, int32_t length) {
  int32_t rc = 1;
  thr_lock(&rx.send_lock);
  net_connection* c = rx.net_conn.load(std::memory_order_acquire);
  if (c != nullptr && rx.client_connected.load(std::memory_order_acquire) && net_state(c) == net_connected)
    rc = net_send_msg(c, payload, length);
  thr_unlock(&rx.send_lock);
  return rc;
}

// The reply's values hold for a budget of audio and symbols; the budget
// stops at -1, however long no reply comes. The one hand-over that uses it
// up takes the offset factor back to 0; should a reply have refilled the
// budget meanwhile, the reply's factor is put back, so neither side's write
// is lost.
void spend_budget(int32_t amount) {
  if (amount <= 0) return;
  int32_t now = rx.handshake_budget.load();
  int32_t next = now;
  for (;;) {
    const int64_t next64 = int64_t{now} - amount;
    next = next64 < -1 ? -1 : static_cast<int32_t>(next64);
    if (next == now || rx.handshake_budget.compare_exchange_weak(now, next)) break;
  }
  if (now >= 0 && next < 0) {
    rx.offset_factor.store(0);
    if (rx.handshake_budget.load() >= 0) rx.offset_factor.store(rx.reply_offset_factor.load());
  }
}

bool budget_lasts() { return rx.handshake_budget.load(std::memory_order_relaxed) >= 0; }

void flush_audio() {
  if (audio_count > 0 && rx_net_client_ready()) {
    rx_net_send_status();
    if (rx.audio_skip.load(std::memory_order_relaxed) < 1) {
      static uint8_t payload[4 + 2 * audio_capacity];
      put_header(payload, rx_msg_audio);
      for (int32_t i = 0; i < audio_count; i++) put16(payload + 4 + 2 * i, static_cast<uint16_t>(audio_buffer[i]));
      send_payload(payload, 4 + 2 * audio_count);
    } else {
      rx.audio_skip.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  audio_count = 0;
}

void flush_symbols() {
  if (symbol_bytes > 0 && rx_net_client_ready()) {
    rx_net_send_status();
    if (rx.symbol_skip.load(std::memory_order_relaxed) < 1) {
      uint8_t payload[4 + symbol_capacity];
      put_header(payload, rx_msg_symbols);
      std::memcpy(payload + 4, symbol_buffer, static_cast<size_t>(symbol_bytes));
      send_payload(payload, 4 + symbol_bytes);
    } else {
      rx.symbol_skip.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  symbol_bytes = 0;
}

// ---- commands from the client ----

// The reply's offset factor multiplies the tracked shift at every step, so
// only 1 (tracking moves) and 0 (it stays) are meaningful; anything else
// would blow the shift up and counts as 0. A scale of 0 or below would
// divide by nothing or turn the symbols over, and counts as 1.
void handle_reply(const uint8_t* m, int32_t length) {
  if (length < rx_command_min_bytes) return;
  const uint32_t factor = get32(m + 4) ^ rx.challenge_c1.load(std::memory_order_relaxed);
  const int32_t scale = static_cast<int32_t>(get32(m + 8) ^ rx.challenge_c2.load(std::memory_order_relaxed));
  rx.reply_offset_factor.store(factor == 1 ? 1 : 0);
  rx.reply_symbol_scale.store(scale >= 1 ? scale : 1);
  rx.detector_off.store(rx_prog->client_switches_detector && get32s(m + 12) != 0);
  rx.handshake_budget.store(rx_handshake_budget);
  rx.offset_factor.store(factor == 1 ? 1 : 0);
}

void print_tune(bool retuned) {
  if (rx.paused.load()) return;
  const int32_t table = rx.filter_table.load();
  const dsp_filter* f = rx.filter_current.load(std::memory_order_acquire);
  const int32_t pass = f ? f->pass_hz : 0;
  if (retuned)
    txt_print(TX("Client tunes to %,i Hz %s, channel filter %s%i (%i.%i kHz)\n"), rx.tuned_hz.load(),
              rx_mode_name(rx.demod_mode.load()), txt_char('A' + table), rx.filter_index.load(), pass / 1000,
              pass % 1000 / 100);
  else
    txt_print(TX("Client chooses channel filter %s%i (%i.%i kHz)\n"), txt_char('A' + table), rx.filter_index.load(),
              pass / 1000, pass % 1000 / 100);
}

// A frequency below 0 has no meaning, and one whose device centre would not
// fit 32 bits cannot be tuned: both are ignored before anything changes. 0
// keeps its meaning of tuning nothing.
void handle_tune(const uint8_t* m, int32_t length) {
  if (length < rx_command_min_bytes) return;
  const int32_t hz = get32s(m + 4);
  const int32_t bw = get32s(m + 8);
  const int32_t code = get32s(m + 12);
  if (hz < 0 || int64_t{hz} + rx.offset_hz.load() > INT32_MAX) return;
  // Once shutdown has begun the device may be closed already: no more tuning.
  if (rx.stop_threads.load()) return;
  // The client's frequency wins over the workers'. They are stopped before
  // any retune: a worker being stopped may be waiting for the retune lock.
  rx_rc_stop_wait();
  rx_rv_stop_wait();
  if (auto stop = rx_scan_stop_hook.load(); stop && rx.scan_running.load()) {
    thr_lock(&rx_worker_lock);
    stop();
    thr_unlock(&rx_worker_lock);
  }
  // A program without the amplitude mode tunes every code in FM.
  const int32_t mode = code == rx_tune_mode_am && rx_prog->am ? 1 : 2;
  const bool rate60 = code == rx_tune_mode_fm60;
  rx.rate60_mode.store(rate60);
  bool retuned = false;
  if (hz != rx.freq_hz.load() || mode != rx.demod_mode.load()) {
    rx.cursor_hz.store(0);
    rx.lookup_hold.store(2);
    rx_set_mode(mode);
    // The frequency is in place before the level is raised, so that a
    // status sent meanwhile never reports the remote retune with the old one.
    rx.freq_hz.store(hz);
    rx.tuned_hz.store(hz);
    rx_note_change(rx_change_remote_tune);
    rx_retune(hz);
    retuned = true;
  }
  const int32_t forced = rx.bw_forced.load();
  if (forced != 0)
    rx_select_filter_by_bw(forced);
  else if (rate60)
    rx_select_filter(3);
  else
    rx_select_filter_by_bw(bw);
  rx.title_dirty.store(true);
  print_tune(retuned);
}

void handle_status_request() {
  thr_lock(&rx.change_lock);
  if (rx.change_level.load() < rx_change_request) rx.change_level.store(rx_change_request);
  thr_unlock(&rx.change_lock);
  rx.status_dirty.store(true);
}

// ---- the server thread ----

bool shared_memory() { return rx.net_shm_key.load() != 0; }
int32_t listen_port() { return shared_memory() ? rx.net_shm_key.load() : rx.net_tcp_port.load(); }

net_connection* new_connection() {
  net_connection* c = net_new(rx_net_buffer_bytes);
  if (c == nullptr) return nullptr;
  if (shared_memory() && net_use_shared_memory(c, rx_net_owner_tag, rx_net_ring_bytes, net_rx_shm_name_base()) != 0) {
    net_free(c);
    return nullptr;
  }
  net_set_params(c, net_rx_marker, net_rx_mask, net_rx_addend, net_rx_multiplier);
  return c;
}

void print_peer(const net_connection* c) {
  if (c->shared_memory)
    txt_print(TX("Client connected through shared memory, key %i\n"), c->port);
  else if (c->peer_address == net_loopback)
    txt_print(TX("Client connected on this machine, port %i\n"), c->peer_port);
  else
    txt_print(TX("Client connected from %s port %i\n"), net_format_ipv4(c->peer_address), c->peer_port);
}

// The client is let go under send_lock: a sender either finished its
// message before, or finds no client after.
void release(net_connection* c) {
  thr_lock(&rx.send_lock);
  rx.client_connected.store(false, std::memory_order_release);
  rx.net_conn.store(nullptr, std::memory_order_release);
  net_free(c);
  thr_unlock(&rx.send_lock);
}

// Greets a connected client and serves it until it goes or the server is
// asked to stop.
void serve(net_connection* c) {
  print_peer(c);
  rx_net_greet(c);
  const int32_t level = rx.change_level.load();
  if (level == rx_change_none || level == rx_change_user_tune) {
    rx_note_change(rx_change_none);
    rx_note_change(rx_change_setting);
  }
  rx.status_dirty.store(true);
  thr_lock(&rx.send_lock);
  rx.net_conn.store(c, std::memory_order_release);
  rx.client_connected.store(true, std::memory_order_release);
  thr_unlock(&rx.send_lock);
  // The status goes out at once, not with the next audio: the chain may be
  // idle (squelch closed, nothing tuned).
  rx_net_send_status();
  for (;;) {
    if (stopping()) {
      release(c);
      txt_print(TX("Network server stopped; the client was let go.\n"));
      return;
    }
    const int32_t n = net_recv_msg(c, receive_buffer);
    if (n == 0) {
      thr_sleep_ms(rx_net_poll_ms);
      continue;
    }
    if (n < 0) {
      const int32_t e = net_error(c);
      release(c);
      txt_print(TX("The client has gone (%i: %s).\n"), e, net_error_text(e));
      return;
    }
    rx_net_handle_message(receive_buffer, n);
    rx_net_send_status();
  }
}

uint32_t server_main(void*) {
  thr_set_priority(static_cast<thr_priority>(rx_prog->server_priority));
  while (!stopping()) {
    rx.client_connected.store(false);
    net_connection* c = new_connection();
    if (c == nullptr) {
      txt_print(TX("Network server: no connection can be made; trying again.\n"));
      pause_ms(rx_net_listen_retry_ms);
      continue;
    }
    const int32_t port = listen_port();
    const int32_t rc = net_listen(c, port);
    if (rc != 0 || c->port == 0) {
      if (rc != 0) {
        const int32_t e = rc == 1 ? net_error(c) : rc;
        txt_print(TX("Network server cannot listen on %i (%i: %s); trying again.\n"), port, e, net_error_text(e));
      } else {
        txt_print(TX("Network server has no port; trying again.\n"));
      }
      net_free(c);
      pause_ms(rx_net_listen_retry_ms);
      continue;
    }
    if (c->shared_memory)
      txt_print(TX("Network server waits for a client, shared memory key %i\n"), c->port);
    else
      txt_print(TX("Network server waits for a client, TCP port %i\n"), c->port);
    int32_t accepted = 1;
    while (!stopping()) {
      accepted = net_accept(c);
      if (accepted != 1) break;
      thr_sleep_ms(rx_net_poll_ms);
    }
    if (accepted == 0) {
      serve(c);
      continue;
    }
    if (accepted != 1) txt_print(TX("Network server: waiting failed (%i: %s).\n"), accepted, net_error_text(accepted));
    net_free(c);
  }
  return 0;
}

bool connected_listener() { return rx.client_connected.load(std::memory_order_relaxed); }

}  // namespace

bool rx_net_output() { return rx.net_shm_key.load() != 0 || rx.net_tcp_port.load() != 0; }

int32_t rx_net_start() {
  if (rx_net_running()) return 0;
  rx.net_stop.store(false);
  rx_net_reset_buffers();
  rx_listeners.client_connected.store(connected_listener, std::memory_order_release);
  rx_listeners.net_audio.store(rx_net_send_audio, std::memory_order_release);
  rx_listeners.net_symbols.store(rx_net_send_symbols, std::memory_order_release);
  return thr_start(server_main, nullptr, nullptr, &server_thread) == 0 ? 0 : 1;
}

bool rx_net_running() { return thr_running(&server_thread) != 0; }

void rx_net_stop() {
  if (!rx_net_running()) return;
  rx.net_stop.store(true, std::memory_order_release);
  while (rx_net_running()) thr_sleep_ms(1);
  thr_sleep_ms(25);
}

bool rx_net_client_ready() {
  const net_connection* c = rx.net_conn.load(std::memory_order_acquire);
  return c != nullptr && net_state(c) == net_connected && rx.client_connected.load(std::memory_order_acquire);
}

int32_t rx_net_greet(net_connection* c) {
  const uint32_t c1 = static_cast<uint32_t>(rnd_range_mixed(0, 1048576));
  const uint32_t c2 = c1 ^ net_rx_challenge_xor;
  rx.challenge_c1.store(c1);
  rx.challenge_c2.store(c2);
  // A new client starts from the defaults, not from its predecessor's reply.
  rx.reply_offset_factor.store(0);
  rx.reply_symbol_scale.store(1);
  rx.detector_off.store(false);
  rx.handshake_budget.store(0);
  rx.offset_factor.store(0);
  uint8_t payload[rx_challenge_bytes] = {};
  put_header(payload, rx_msg_challenge);
  put32(payload + 4, c1);
  put32(payload + 8, c2);
  return net_send_msg(c, payload, rx_challenge_bytes);
}

void rx_net_handle_message(const uint8_t* m, int32_t length) {
  if (length < 4) return;
  switch (get16(m)) {
    case rx_msg_challenge: handle_reply(m, length); break;
    case rx_msg_tune: handle_tune(m, length); break;
    case rx_msg_status_request: handle_status_request(); break;
    default: break;
  }
}

int32_t rx_net_symbol_scale() { return budget_lasts() ? rx.reply_symbol_scale.load(std::memory_order_relaxed) : 1; }

int32_t rx_net_build_status(uint8_t* out) {
  std::memset(out, 0, rx_status_bytes);
  put_header(out, rx_msg_status);
  // A device being restarted or reported removed.
  put32s(out + 4, rx.restarting.load() || rx_intake16.removed.load() ? 1 : 0);
  put32s(out + 8, rx.unit_km ? 1 : 0);
  put32s(out + 12, rx.sample_rate.load());
  put32s(out + 16, rx.device_hz.load());
  put32s(out + 20, rx.tuned_hz.load());
  put32s(out + 24, rx.offset_estimate.load());
  put32s(out + 28, rx.rx_lat);
  put32s(out + 32, rx.rx_lon);
  put16(out + 36, static_cast<uint16_t>(clamp16(rx.ppm_tenths.load())));
  put16(out + 38, static_cast<uint16_t>(clamp16(rx.gain_applied.load())));
  for (int32_t k = 0; k < 3; k++) put16(out + 40 + 2 * k, static_cast<uint16_t>(clamp16(rx.status_gains[k].load())));
  put16(out + 46, static_cast<uint16_t>(clamp16(rx.volume.load())));
  put16(out + 48, rx.mute.load() ? 1 : 0);
  out[50] = static_cast<uint8_t>(rx.noise_mode.load());
  // The running worker; of two, the later in this order is named.
  uint8_t worker = 0;
  if (rx.scan_running.load() && rx_prog->status_names_scan) worker = 1;
  if (rx_rc_running()) worker = 2;
  if (rx_rv_running()) worker = 3;
  out[51] = worker;
  out[52] = static_cast<uint8_t>(take_level(&rx.change_level, &rx.change_lock));
  return rx_status_bytes;
}

int32_t rx_net_build_station(uint8_t* out) {
  std::memset(out, 0, rx_station_bytes);
  put_header(out, rx_msg_station);
  thr_lock(&rx.station_copy_lock);
  const rx_station_record& s = station_copy;
  put32s(out + 4, static_cast<int32_t>(int64_t{station_matched_10hz} * 10));
  put32s(out + 8, static_cast<int32_t>(int64_t{s.freq_a} * 10));
  put32s(out + 12, static_cast<int32_t>(int64_t{s.freq_b} * 10));
  put32s(out + 16, s.lat);
  put32s(out + 20, s.lon);
  // The bearing's message form: 0 when it is not shown, else bearing + 1, or
  // -1 - bearing when it is to come first.
  int32_t bearing = 0;
  if (rx.station_field_shown) {
    const bool first = rx.station_field_form == (rx.unit_km ? 'K' : 'M');
    bearing = first ? -1 - s.bearing : s.bearing + 1;
  }
  put32s(out + 24, bearing);
  put32s(out + 28, rx.unit_km ? s.distance : -s.distance);
  out[32] = static_cast<uint8_t>(take_level(&rx.change_level_b, &rx.change_lock_b));
  put_text(out + 33, 32, s.name, sizeof s.name);
  put_text(out + 65, 48, s.text, sizeof s.text);
  put_text(out + 113, 16, s.short_a, sizeof s.short_a);
  put_text(out + 129, 19, s.short_b, sizeof s.short_b);
  thr_unlock(&rx.station_copy_lock);
  return rx_station_bytes;
}

int32_t rx_net_build_batch(const rx_batch_result* r, uint8_t* out) {
  std::memset(out, 0, rx_batch_bytes);
  put_header(out, rx_msg_batch);
  put_text(out + 4, 17, r->description, sizeof r->description);  // 16 characters, then the zero at +20
  for (int32_t i = 0; i < 6; i++) put32s(out + 24 + 4 * i, r->values[i]);
  for (int32_t i = 0; i < 3; i++) out[48 + i] = r->marks[i];
  return rx_batch_bytes;
}

void rx_net_send_status() {
  if (rx_net_client_ready() && rx.status_dirty.exchange(false)) {
    uint8_t payload[rx_status_bytes];
    rx_net_build_status(payload);
    send_payload(payload, rx_status_bytes);
  }
  rx_net_send_station();
}

void rx_net_send_station() {
  if (!rx_net_client_ready() || !rx.station_changed.exchange(false)) return;
  uint8_t payload[rx_station_bytes];
  rx_net_build_station(payload);
  send_payload(payload, rx_station_bytes);
}

void rx_net_queue_station(const rx_station_record* station, int32_t matched_10hz) {
  thr_lock(&rx.station_copy_lock);
  station_copy = *station;
  station_matched_10hz = matched_10hz;
  rx.station_changed.store(true);
  thr_unlock(&rx.station_copy_lock);
}

void rx_net_send_audio(const int16_t* samples, int32_t n) {
  if (n <= 0) return;
  rx.symbol_skip.store(1, std::memory_order_relaxed);
  spend_budget(n / 10);
  while (n > 0) {
    const int32_t take = n < audio_capacity - audio_count ? n : audio_capacity - audio_count;
    std::memcpy(audio_buffer + audio_count, samples, sizeof(int16_t) * static_cast<size_t>(take));
    audio_count += take;
    samples += take;
    n -= take;
    if (audio_count >= rx_audio_min_samples) flush_audio();
  }
}

int32_t rx_net_symbol(int32_t value, int32_t scale) {
  const int32_t s = (value + 16384) / (scale >= 1 ? scale : 1);
  return s < 0 ? 0 : (s > 3 ? 3 : s);
}

void rx_net_send_symbols(const int16_t* values, int32_t n) {
  if (n <= 0) return;
  rx.audio_skip.store(1, std::memory_order_relaxed);
  spend_budget(n);
  const int32_t scale = rx_net_symbol_scale();
  for (int32_t i = 0; i < n; i++) {
    symbol_bits = (symbol_bits << 2) | static_cast<uint32_t>(rx_net_symbol(values[i], scale));
    if (++symbol_fill < 4) continue;
    symbol_buffer[symbol_bytes++] = static_cast<uint8_t>(symbol_bits);
    symbol_bits = 0;
    symbol_fill = 0;
    if (symbol_bytes >= rx_symbol_min_bytes) flush_symbols();
  }
}

int32_t rx_net_send_batch_result(const rx_batch_result* result) {
  if (!rx_net_client_ready()) return 1;
  uint8_t payload[rx_batch_bytes];
  rx_net_build_batch(result, payload);
  return send_payload(payload, rx_batch_bytes) == 0 ? 0 : 1;
}

void rx_net_reset_buffers() {
  audio_count = 0;
  symbol_bytes = 0;
  symbol_bits = 0;
  symbol_fill = 0;
}
