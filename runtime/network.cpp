// Network transport: a table of connections carrying framed messages over
// non-blocking TCP sockets or through two byte rings in a named shared-memory
// block, plus unframed TCP for plain clients.
//
// Receiving is one search over a buffer of arrived bytes, the same for both
// carriers; the carriers only top the buffer up. The buffer keeps a head
// (first unconsumed byte) and a fill mark, so dropping garbage costs a step of
// the head rather than a move of everything behind it; the rest is moved to
// the front only before the carrier tops the buffer up.
//
// Shared memory trusts nothing the peer writes: each side computes both
// rings' places from the block's size and its own role, keeps its own write
// and read positions privately, and checks the one offset it must take from
// the peer (the peer's write offset) against that geometry. A block whose
// server process has ended is taken over by the next server; a peer whose
// process has ended while silent counts as gone.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "runtime/mem.h"
#include "runtime/net.h"
#include "runtime/net_consts.h"
#include "runtime/stored_text.h"
#include "runtime/thr.h"
#include "runtime/txt.h"

namespace {

// ---------------------------------------------------------------------------
// Table

ticket_lock table_lock;
net_connection* table[net_table_size];  // records made on first use, kept for the process (under table_lock)

constexpr uint32_t header_bytes = 64;    // the two ring headers in front of the rings
constexpr uint32_t ring_min = 64;
constexpr uint32_t ring_max = 1u << 28;  // keeps every offset of the block within 32 bits
constexpr uint32_t setup_grace_ms = 1000;  // a block without an owner this young may be mid-creation
constexpr uint8_t checksum_base = 216;

uint64_t mono_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

// errno as a result code. EPERM would read as the transport's own refusal (1)
// and a missing errno as success, so both are folded into neighbours.
int32_t sys_error() {
  const int e = errno;
  if (e == EPERM) return EACCES;
  if (e <= 0) return EIO;
  return e;
}

int32_t fail(net_connection* c, int32_t code) {
  c->last_error.store(code, std::memory_order_relaxed);
  c->state.store(net_failed, std::memory_order_release);
  return net_failed;
}

int32_t closed(net_connection* c, int32_t code) {
  c->last_error.store(code, std::memory_order_relaxed);
  c->state.store(net_closed, std::memory_order_release);
  return net_closed;
}

// A refused set-up: the code goes to the last error, the state stays.
int32_t refused(net_connection* c, int32_t code) {
  c->last_error.store(code, std::memory_order_relaxed);
  return code < 0 ? 1 : code;
}

void reset_record(net_connection* c) {
  c->last_error.store(0, std::memory_order_relaxed);
  c->sock = -1;
  c->local_address = 0;
  c->port = 0;
  c->peer_address = 0;
  c->peer_port = 0;
  c->marker = net_default_marker;
  c->length_mask = net_default_mask;
  c->scramble_addend = net_default_addend;
  c->scramble_multiplier = net_default_multiplier;
  c->messages_sent.store(0, std::memory_order_relaxed);
  c->messages_received.store(0, std::memory_order_relaxed);
  c->bytes_sent.store(0, std::memory_order_relaxed);
  c->bytes_received.store(0, std::memory_order_relaxed);
  c->sequence_gaps.store(0, std::memory_order_relaxed);
  c->bytes_skipped.store(0, std::memory_order_relaxed);
  c->last_sequence = 0;
  c->buffer_size = 0;
  c->send_buffer = nullptr;
  c->recv_buffer = nullptr;
  c->recv_head = 0;
  c->recv_fill = 0;
  c->shared_memory = false;
  c->owner_tag = 0;
  c->name_base[0] = 0;
  c->shm_name[0] = 0;
  c->ring_size = 0;
  c->shm_server = false;
  c->shm_fd = -1;
  c->mapping = nullptr;
  c->mapping_size = 0;
  c->own = nullptr;
  c->peer = nullptr;
  c->own_base = c->own_start = c->own_end = 0;
  c->peer_base = c->peer_start = c->peer_end = 0;
  c->own_write = 0;
  c->peer_read = 0;
  c->peer_pid = 0;
  c->peer_heard_ms = 0;
}

// ---------------------------------------------------------------------------
// Sockets

// Frames are written whole and small ones carry commands and status, so they
// go out at once rather than waiting to be merged.
void set_no_delay(int s) {
  const int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void close_socket(net_connection* c) {
  if (c->sock >= 0) close(c->sock);
  c->sock = -1;
}

// Sends all n bytes. A socket that takes only part of them (or none) is
// waited for while it keeps taking more: a frame cut short would cost the
// peer a resynchronisation. One that takes nothing for net_send_finish_ms
// fails the send, so a stalled reader cannot hold the producer for long.
// MSG_NOSIGNAL: a peer that has reset the link must give an error, not end
// the process. 0, or an errno.
int32_t send_all(int s, const uint8_t* p, size_t n) {
  uint64_t deadline = 0;
  while (n > 0) {
    const ssize_t k = send(s, p, n, MSG_NOSIGNAL);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      deadline = 0;
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return sys_error();
    const uint64_t now = mono_ms();
    if (deadline == 0) deadline = now + net_send_finish_ms;
    if (now >= deadline) return EAGAIN;
    pollfd w{s, POLLOUT, 0};
    poll(&w, 1, static_cast<int>(deadline - now));
  }
  return 0;
}

sockaddr_in ipv4_address(uint32_t address, int32_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(address);
  return a;
}

int32_t tcp_listen(net_connection* c, uint32_t address, int32_t port) {
  if (port < 0 || port > 65535) return refused(c, EINVAL);
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return refused(c, sys_error());
  // A server that restarts listening while its last link lingers in the
  // system's closing states must be able to bind the port again at once.
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = ipv4_address(address, port);
  int32_t r = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) r = sys_error();
  socklen_t len = sizeof a;
  if (r == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) r = sys_error();
  if (r == 0) r = net_nonblocking(s);
  if (r == 0 && listen(s, 1) != 0 && errno != EAGAIN && errno != EWOULDBLOCK) r = sys_error();
  if (r != 0) {
    close(s);
    return refused(c, r);
  }
  c->sock = s;
  c->local_address = ntohl(a.sin_addr.s_addr);
  c->port = ntohs(a.sin_port);
  c->state.store(net_listening, std::memory_order_release);
  return 0;
}

int32_t tcp_accept(net_connection* c) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int s = accept4(c->sock, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (s < 0) {
    // A client that gave up before it was taken is no reason to stop listening.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return 1;
    const int32_t e = sys_error();
    close_socket(c);
    fail(c, e);
    return e;
  }
  close_socket(c);  // one client per connection
  c->sock = s;
  set_no_delay(s);
  c->peer_address = ntohl(a.sin_addr.s_addr);
  c->peer_port = ntohs(a.sin_port);
  c->state.store(net_connected, std::memory_order_release);
  return 0;
}

// Waits for a connect that a signal interrupted; the attempt goes on meanwhile.
int32_t connect_finish(int s) {
  pollfd w{s, POLLOUT, 0};
  while (poll(&w, 1, -1) < 0) {
    if (errno != EINTR) return sys_error();
  }
  int e = 0;
  socklen_t len = sizeof e;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return sys_error();
  if (e == EPERM) return EACCES;
  return e;
}

int32_t tcp_connect(net_connection* c, uint32_t address, int32_t port) {
  if (port <= 0 || port > 65535) return refused(c, EINVAL);
  if (address == 0) address = net_loopback;
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return refused(c, sys_error());
  sockaddr_in a = ipv4_address(address, port);
  int32_t r = 0;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) r = errno == EINTR ? connect_finish(s) : sys_error();
  if (r == 0) r = net_nonblocking(s);
  if (r != 0) {
    close(s);
    return refused(c, r);
  }
  set_no_delay(s);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0) c->local_address = ntohl(local.sin_addr.s_addr);
  c->sock = s;
  c->peer_address = address;
  c->peer_port = port;
  c->port = port;
  c->state.store(net_connected, std::memory_order_release);
  return 0;
}

// ---------------------------------------------------------------------------
// Shared memory

// A process that has ended (a zombie included: it runs no more code) is gone.
bool process_alive(uint32_t pid) {
  if (pid == 0 || pid > 0x7FFFFFFFu) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  char path[48];
  txt_format(path, TX("/proc/%u/stat"), pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // no process table to read: the signal test stands
  char stat[512];
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (n <= 0) return true;
  stat[n] = 0;
  // The state letter follows the last ')' (the command name may hold one).
  const char* p = strrchr(stat, ')');
  if (p == nullptr || p[1] != ' ') return true;
  return p[2] != 'Z' && p[2] != 'X';
}

bool block_is_young(const struct stat& st) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t age_ms = (static_cast<int64_t>(now.tv_sec) - st.st_ctim.tv_sec) * 1000 +
                         (now.tv_nsec - st.st_ctim.tv_nsec) / 1000000;
  return age_ms < static_cast<int64_t>(setup_grace_ms);
}

// An existing block of the name: 1 while a living server owns it (or it is
// being set up), 0 once a block left behind by an ended server has been
// removed (or is gone already), -1 when it cannot be looked at.
int32_t shm_remove_stale(const char* name) {
  const int fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return -1;
  }
  int32_t owned = 1;
  if (static_cast<uint64_t>(st.st_size) >= header_bytes) {
    void* m = mmap(nullptr, header_bytes, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
      close(fd);
      return -1;
    }
    const uint32_t pid = static_cast<const net_ring_header*>(m)->pid.load(std::memory_order_acquire);
    owned = pid != 0 ? process_alive(pid) : block_is_young(st);
    munmap(m, header_bytes);
  } else {
    owned = block_is_young(st);
  }
  close(fd);
  if (owned) return 1;
  shm_unlink(name);
  return 0;
}

void shm_unmap(net_connection* c) {
  if (c->mapping != nullptr) munmap(c->mapping, c->mapping_size);
  if (c->shm_fd >= 0) close(c->shm_fd);
  c->mapping = nullptr;
  c->mapping_size = 0;
  c->shm_fd = -1;
  c->own = nullptr;
  c->peer = nullptr;
}

// Geometry of both rings for a ring size and a side: the server writes ring A
// (header at 0, ring at 64 relative to it), the client ring B (header at 32,
// ring at ring size + 32 relative to it).
void shm_geometry(net_connection* c, uint32_t ring, bool server) {
  const uint32_t a_start = header_bytes, b_start = ring + 32;
  c->ring_size = ring;
  c->own_base = server ? 0 : 32;
  c->own_start = server ? a_start : b_start;
  c->peer_base = server ? 32 : 0;
  c->peer_start = server ? b_start : a_start;
  c->own_end = c->own_start + ring;
  c->peer_end = c->peer_start + ring;
  c->own = reinterpret_cast<net_ring_header*>(c->mapping + c->own_base);
  c->peer = reinterpret_cast<net_ring_header*>(c->mapping + c->peer_base);
  c->own_write = c->own_start;
  c->peer_read = c->peer_start;
}

void shm_format_name(net_connection* c) {
  const txt_arg args[2] = {txt_pack(static_cast<const char*>(c->name_base)), txt_pack(static_cast<uint32_t>(c->port))};
  txt_vformat_n(c->shm_name, sizeof c->shm_name, net_shm_name_format(), args, 2);
}

int32_t shm_listen(net_connection* c, int32_t key) {
  c->port = key;
  shm_format_name(c);
  const uint32_t size = 2 * c->ring_size + header_bytes;
  int fd = -1;
  for (int32_t attempt = 0; attempt < 2 && fd < 0; attempt++) {
    fd = shm_open(c->shm_name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (errno != EEXIST) return refused(c, net_err_shm_create);
    const int32_t stale = shm_remove_stale(c->shm_name);
    if (stale > 0) return refused(c, net_err_server_present);
    if (stale < 0) return refused(c, net_err_shm_create);
  }
  if (fd < 0) return refused(c, net_err_server_present);  // another server made it meanwhile
  if (ftruncate(fd, size) != 0) {
    close(fd);
    shm_unlink(c->shm_name);
    return refused(c, net_err_shm_create);
  }
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (m == MAP_FAILED) {
    close(fd);
    shm_unlink(c->shm_name);
    return refused(c, net_err_shm_map);
  }
  c->shm_fd = fd;
  c->mapping = static_cast<uint8_t*>(m);
  c->mapping_size = size;
  c->shm_server = true;
  shm_geometry(c, c->ring_size, true);
  net_ring_header* a = c->own;
  net_ring_header* b = c->peer;
  a->start.store(c->own_start, std::memory_order_relaxed);
  a->end.store(c->own_end, std::memory_order_relaxed);
  a->read.store(c->own_start, std::memory_order_relaxed);
  a->write.store(c->own_start, std::memory_order_relaxed);
  b->start.store(c->peer_start, std::memory_order_relaxed);
  b->end.store(c->peer_end, std::memory_order_relaxed);
  b->read.store(c->peer_start, std::memory_order_relaxed);
  b->write.store(c->peer_start, std::memory_order_relaxed);
  a->attached_ms.store(tim_now_ms(), std::memory_order_relaxed);
  a->pid.store(static_cast<uint32_t>(getpid()), std::memory_order_release);
  a->owner_tag.store(c->owner_tag, std::memory_order_release);
  c->state.store(net_listening, std::memory_order_release);
  return 0;
}

int32_t shm_accept(net_connection* c) {
  if (c->peer->owner_tag.load(std::memory_order_acquire) == 0) return 1;
  c->peer_pid = c->peer->pid.load(std::memory_order_acquire);
  c->peer_read = c->peer_start;
  c->peer_heard_ms = mono_ms();
  c->peer_address = 0;
  c->peer_port = 0;
  c->state.store(net_connected, std::memory_order_release);
  return 0;
}

int32_t shm_connect(net_connection* c, int32_t key) {
  c->port = key;
  shm_format_name(c);
  const int fd = shm_open(c->shm_name, O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return refused(c, net_err_shm_open);
  // The ring size is the server's: it follows from the block's size.
  struct stat st {};
  const bool sized = fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(header_bytes + 2 * ring_min) &&
                     st.st_size <= static_cast<off_t>(header_bytes + 2 * uint64_t{ring_max}) &&
                     (st.st_size - header_bytes) % 2 == 0;
  void* m = sized ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
  if (m == MAP_FAILED) {
    close(fd);
    return refused(c, net_err_client_map);
  }
  c->shm_fd = fd;
  c->mapping = static_cast<uint8_t*>(m);
  c->mapping_size = static_cast<uint32_t>(st.st_size);
  c->shm_server = false;
  shm_geometry(c, (c->mapping_size - header_bytes) / 2, false);
  net_ring_header* a = c->peer;
  net_ring_header* b = c->own;
  const uint32_t server_pid = a->pid.load(std::memory_order_acquire);
  if (a->owner_tag.load(std::memory_order_acquire) == 0 || !process_alive(server_pid)) {
    shm_unmap(c);
    return refused(c, net_err_no_server);
  }
  // The process id is the claim: of two clients arriving together one wins.
  uint32_t none = 0;
  if (b->owner_tag.load(std::memory_order_acquire) != 0 ||
      !b->pid.compare_exchange_strong(none, static_cast<uint32_t>(getpid()), std::memory_order_acq_rel)) {
    shm_unmap(c);
    return refused(c, net_err_client_present);
  }
  a->read.store(c->peer_start, std::memory_order_relaxed);
  a->write.store(c->peer_start, std::memory_order_release);
  b->read.store(c->own_start, std::memory_order_relaxed);
  b->write.store(c->own_start, std::memory_order_release);
  b->attached_ms.store(tim_now_ms(), std::memory_order_relaxed);
  b->owner_tag.store(c->owner_tag, std::memory_order_release);
  c->peer_pid = server_pid;
  c->peer_heard_ms = mono_ms();
  c->peer_address = 0;
  c->peer_port = 0;
  c->state.store(net_connected, std::memory_order_release);
  return 0;
}

// Leaves the block: the tag first, so the peer sees the departure at once.
// The server also clears its process id and removes the block's name, so
// nothing outlives it; the next client finds the block its next listen makes.
// A client keeps its process id in place: the block served one client, and
// another one taking the place before the server has seen the first leave
// would be served without a handshake of its own.
void shm_leave(net_connection* c) {
  if (c->mapping != nullptr) {
    c->own->owner_tag.store(0, std::memory_order_release);
    if (c->shm_server) {
      c->own->pid.store(0, std::memory_order_release);
      shm_unlink(c->shm_name);
    }
  }
  shm_unmap(c);
}

int32_t shm_send(net_connection* c, const uint8_t* frame, uint32_t n) {
  if (c->mapping == nullptr || n >= c->ring_size) return 1;
  uint32_t w = c->own_write;
  const uint32_t first = c->own_end - w < n ? c->own_end - w : n;
  uint8_t* ring = c->mapping + c->own_base;
  std::memcpy(ring + w, frame, first);
  std::memcpy(ring + c->own_start, frame + first, n - first);
  w += n;
  if (w >= c->own_end) w -= c->ring_size;
  c->own_write = w;
  c->own->write.store(w, std::memory_order_release);
  return 0;
}

// Moves what the peer's ring holds into the receive buffer (room > 0). The
// tag is read before the write offset: a peer stores its last bytes before
// it clears its tag, so whatever it sent is taken before its departure is
// reported.
int32_t shm_top_up(net_connection* c, uint32_t room) {
  if (c->mapping == nullptr) return 0;
  net_ring_header* p = c->peer;
  const bool present = p->owner_tag.load(std::memory_order_acquire) != 0;
  uint32_t w = p->write.load(std::memory_order_acquire);
  if (w < c->peer_start || w > c->peer_end) return fail(c, net_err_ring_damaged);
  if (w == c->peer_end) w = c->peer_start;
  const uint32_t r = c->peer_read;
  const uint32_t waiting = w >= r ? w - r : c->ring_size - (r - w);
  const uint64_t now = mono_ms();
  if (waiting == 0) {
    if (!present) return closed(c, net_closed);
    // A peer that crashed never clears its tag; its silence makes us look.
    if (now - c->peer_heard_ms >= net_peer_idle_ms) {
      if (!process_alive(c->peer_pid)) return closed(c, net_err_peer_ended);
      c->peer_heard_ms = now;
    }
    return 0;
  }
  const uint32_t n = waiting < room ? waiting : room;
  const uint32_t first = c->peer_end - r < n ? c->peer_end - r : n;
  const uint8_t* ring = c->mapping + c->peer_base;
  uint8_t* dst = c->recv_buffer + c->recv_fill;
  std::memcpy(dst, ring + r, first);
  std::memcpy(dst + first, ring + c->peer_start, n - first);
  uint32_t next = r + n;
  if (next >= c->peer_end) next -= c->ring_size;
  c->peer_read = next;
  p->read.store(next, std::memory_order_release);
  c->recv_fill += static_cast<int32_t>(n);
  c->bytes_received.fetch_add(n, std::memory_order_relaxed);
  c->peer_heard_ms = now;
  return 0;
}

// ---------------------------------------------------------------------------
// Receive buffer

int32_t recv_capacity(const net_connection* c) { return c->buffer_size + net_frame_overhead; }

void recv_compact(net_connection* c) {
  if (c->recv_head == 0) return;
  const int32_t left = c->recv_fill - c->recv_head;
  if (left > 0) std::memmove(c->recv_buffer, c->recv_buffer + c->recv_head, static_cast<size_t>(left));
  c->recv_fill = left;
  c->recv_head = 0;
}

int32_t tcp_top_up(net_connection* c, uint32_t room) {
  const ssize_t k = recv(c->sock, c->recv_buffer + c->recv_fill, room, 0);
  if (k > 0) {
    c->recv_fill += static_cast<int32_t>(k);
    c->bytes_received.fetch_add(static_cast<uint64_t>(k), std::memory_order_relaxed);
    return 0;
  }
  if (k == 0) return closed(c, net_closed);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return fail(c, sys_error());
}

// ---------------------------------------------------------------------------
// Texts

struct net_error_entry {
  int32_t code;
  txt_stored text;
};

const net_error_entry net_errors[] = {
    {net_err_shm_create, TX("The shared-memory block could not be created")},
    {net_err_shm_map, TX("The shared-memory block could not be mapped")},
    {net_err_server_present, TX("A server is already attached to the shared-memory block")},
    {net_err_shm_open, TX("No shared-memory block of that name: no server is running")},
    {net_err_client_map, TX("The shared-memory block could not be mapped or has a wrong size")},
    {net_err_no_server, TX("The shared-memory block has no server")},
    {net_err_client_present, TX("A client is already attached to the shared-memory block")},
    {net_err_ring_damaged, TX("The peer's ring header holds offsets outside its ring")},
    {net_closed, TX("The peer has closed the connection")},
    {net_failed, TX("The connection has failed")},
    {net_err_peer_ended, TX("The peer's process has ended")},
    {net_err_stopped, TX("Listening was stopped")},
    {EINTR, TX("Interrupted system call")},
    {EBADF, TX("Bad socket descriptor")},
    {EACCES, TX("Permission denied")},
    {EFAULT, TX("Bad address")},
    {EINVAL, TX("Invalid argument")},
    {EMFILE, TX("Too many open files")},
    {ENFILE, TX("Too many open files in the system")},
    {ENOMEM, TX("Out of memory")},
    {ENOENT, TX("No such file or block")},
    {EIO, TX("Input/output error")},
    {EPIPE, TX("Broken pipe: the peer has gone")},
    {ENAMETOOLONG, TX("Name too long")},
    {ENOSPC, TX("No space left")},
    {EAGAIN, TX("The operation would block")},
    {EINPROGRESS, TX("Operation now in progress")},
    {EALREADY, TX("Operation already in progress")},
    {ENOTSOCK, TX("Not a socket")},
    {EDESTADDRREQ, TX("Destination address required")},
    {EMSGSIZE, TX("Message too long")},
    {EPROTOTYPE, TX("Protocol wrong type for socket")},
    {ENOPROTOOPT, TX("Bad protocol option")},
    {EPROTONOSUPPORT, TX("Protocol not supported")},
    {ESOCKTNOSUPPORT, TX("Socket type not supported")},
    {EOPNOTSUPP, TX("Operation not supported")},
    {EPFNOSUPPORT, TX("Protocol family not supported")},
    {EAFNOSUPPORT, TX("Address family not supported")},
    {EADDRINUSE, TX("Address already in use")},
    {EADDRNOTAVAIL, TX("Cannot assign the requested address")},
    {ENETDOWN, TX("Network is down")},
    {ENETUNREACH, TX("Network is unreachable")},
    {ENETRESET, TX("Network dropped the connection on reset")},
    {ECONNABORTED, TX("Connection aborted")},
    {ECONNRESET, TX("Connection reset by the peer")},
    {ENOBUFS, TX("No buffer space available")},
    {EISCONN, TX("Socket is already connected")},
    {ENOTCONN, TX("Socket is not connected")},
    {ESHUTDOWN, TX("Cannot send after the socket was shut down")},
    {ETOOMANYREFS, TX("Too many references")},
    {ETIMEDOUT, TX("Connection timed out")},
    {ECONNREFUSED, TX("Connection refused")},
    {ELOOP, TX("Too many levels of symbolic links")},
    {EHOSTDOWN, TX("Host is down")},
    {EHOSTUNREACH, TX("No route to host")},
    {EPROTO, TX("Protocol error")},
    {net_err_host_not_found, TX("Host not found")},
    {net_err_host_try_again, TX("Host not found for now; try again")},
    {net_err_host_no_recovery, TX("Name lookup failed for good")},
    {net_err_host_no_data, TX("The name has no address")},
};

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

int32_t net_startup() { return 0; }

net_connection* net_new(int32_t buffer_size) {
  if (buffer_size < 1) buffer_size = 1;
  if (buffer_size > net_max_payload) buffer_size = net_max_payload;
  tim_now_us();  // the scrambler's seeds mix in the last microsecond reading
  net_connection* c = nullptr;
  thr_lock(&table_lock);
  for (int32_t i = net_table_size - 1; i >= 0 && c == nullptr; i--) {
    if (table[i] == nullptr) table[i] = new (mem_alloc(sizeof(net_connection))) net_connection();
    if (table[i]->state.load(std::memory_order_relaxed) == net_free_state) c = table[i];
  }
  if (c != nullptr) c->state.store(net_allocated, std::memory_order_release);
  thr_unlock(&table_lock);
  if (c == nullptr) return nullptr;
  reset_record(c);
  c->buffer_size = buffer_size;
  c->send_buffer = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(recv_capacity(c))));
  c->recv_buffer = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(recv_capacity(c))));
  return c;
}

int32_t net_use_shared_memory(net_connection* c, uint32_t owner_tag, uint32_t ring_size, txt_in name_base) {
  if (c->state.load(std::memory_order_acquire) != net_allocated || owner_tag == 0 || ring_size < ring_min ||
      ring_size > ring_max || txt_is_char(name_base))
    return 1;
  // The base becomes part of a file-system name and of a formatted text:
  // keep it to printable characters other than the separator.
  int32_t n = 0;
  for (; n < net_name_base_max - 1 && name_base[n] != 0; n++) {
    const unsigned char ch = static_cast<unsigned char>(name_base[n]);
    c->name_base[n] = ch > ' ' && ch < 127 && ch != '/' ? static_cast<char>(ch) : '_';
  }
  c->name_base[n] = 0;
  c->shared_memory = true;
  c->owner_tag = owner_tag;
  c->ring_size = ring_size;
  return 0;
}

void net_set_params(net_connection* c, uint8_t marker, uint32_t length_mask, uint32_t addend, uint32_t multiplier) {
  c->marker = marker;
  c->length_mask = length_mask & 0xFFFFFFu;
  c->scramble_addend = addend;
  c->scramble_multiplier = multiplier;
}

// ---------------------------------------------------------------------------
// Server and client

int32_t net_listen_on(net_connection* c, uint32_t address, int32_t port) {
  if (c->state.load(std::memory_order_acquire) != net_allocated) return refused(c, EINVAL);
  return c->shared_memory ? shm_listen(c, port) : tcp_listen(c, address, port);
}

int32_t net_listen(net_connection* c, int32_t port) { return net_listen_on(c, 0, port); }

int32_t net_listen_until(net_connection* c, uint32_t address, int32_t port, uint32_t wait_ms, uint32_t retry_ms,
                         const std::atomic<bool>* stop) {
  const uint64_t start = mono_ms();
  uint64_t next_try = start;
  int32_t r = 1;
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_acquire)) return net_err_stopped;
    uint64_t now = mono_ms();
    if (now >= next_try) {
      r = net_listen_on(c, address, port);
      if (r == 0) return 0;
      now = mono_ms();
      next_try = now + (retry_ms > 0 ? retry_ms : 1);
    }
    if (now - start >= wait_ms) return r;
    uint64_t pause = next_try - now;
    if (pause > start + wait_ms - now) pause = start + wait_ms - now;
    if (pause > net_listen_step_ms) pause = net_listen_step_ms;
    thr_sleep_ms(static_cast<uint32_t>(pause));
  }
}

int32_t net_accept(net_connection* c) {
  if (c->state.load(std::memory_order_acquire) != net_listening) return 1;
  return c->shared_memory ? shm_accept(c) : tcp_accept(c);
}

int32_t net_connect(net_connection* c, uint32_t address, int32_t port) {
  if (c->state.load(std::memory_order_acquire) != net_allocated) return refused(c, EINVAL);
  return c->shared_memory ? shm_connect(c, port) : tcp_connect(c, address, port);
}

// ---------------------------------------------------------------------------
// Frames

uint32_t net_length_check(uint32_t length) {
  static constexpr uint8_t column[18] = {48, 24, 12, 6, 3, 33, 40, 22, 10, 5, 34, 17, 36, 18, 9, 56, 14, 7};
  uint32_t check = 63;
  for (uint32_t i = 0; i < 18; i++)
    if ((length >> i) & 1u) check ^= column[i];
  return check;
}

void net_scramble(uint8_t* bytes, uint32_t count, uint32_t seed, uint32_t addend, uint32_t multiplier) {
  uint32_t state = seed;
  for (uint32_t i = 0; i < count; i++) {
    state = (state + addend) * multiplier;
    bytes[i] ^= static_cast<uint8_t>(state);
  }
}

int32_t net_frame_encode(const net_connection* c, const void* payload, int32_t length, uint16_t seed, uint8_t sequence,
                         uint8_t* out) {
  if (length < 1 || length > net_max_payload) return 0;
  const uint32_t n = static_cast<uint32_t>(length);
  const uint32_t word = ((n << 6) | net_length_check(n)) ^ (c->length_mask & 0xFFFFFFu);
  out[0] = c->marker;
  out[1] = static_cast<uint8_t>(word);
  out[2] = static_cast<uint8_t>(word >> 8);
  out[3] = static_cast<uint8_t>(word >> 16);
  std::memcpy(out + 4, payload, n);
  net_scramble(out + 4, n, seed, c->scramble_addend, c->scramble_multiplier);
  out[4 + n] = static_cast<uint8_t>(seed);
  out[5 + n] = static_cast<uint8_t>(seed >> 8);
  uint32_t sum = checksum_base;
  for (uint32_t i = 0; i < n + 6; i++) sum += out[i];
  out[6 + n] = static_cast<uint8_t>(sum);
  out[7 + n] = sequence;
  return length + net_frame_overhead;
}

int32_t net_send_msg(net_connection* c, const void* payload, int32_t length) {
  const int32_t st = c->state.load(std::memory_order_acquire);
  if (st != net_connected) return st == net_free_state ? net_failed : st;
  if (length < 1 || length > net_max_payload || length > c->buffer_size) return 1;
  const uint64_t sent = c->bytes_sent.load(std::memory_order_relaxed);
  const uint16_t seed = static_cast<uint16_t>(static_cast<uint32_t>(sent) ^ tim_last_us_low());
  const uint8_t sequence = static_cast<uint8_t>(c->messages_sent.load(std::memory_order_relaxed) + 1);
  const int32_t n = net_frame_encode(c, payload, length, seed, sequence, c->send_buffer);
  if (c->shared_memory) {
    if (shm_send(c, c->send_buffer, static_cast<uint32_t>(n)) != 0) return 1;
  } else {
    const int32_t e = send_all(c->sock, c->send_buffer, static_cast<size_t>(n));
    if (e != 0) return fail(c, e);
  }
  c->messages_sent.fetch_add(1, std::memory_order_relaxed);
  c->bytes_sent.fetch_add(static_cast<uint64_t>(length) + 6, std::memory_order_relaxed);
  return 0;
}

int32_t net_recv_feed(net_connection* c, const void* bytes, int32_t count) {
  recv_compact(c);
  const int32_t room = recv_capacity(c) - c->recv_fill;
  const int32_t n = count < 0 ? 0 : count < room ? count : room;
  if (n > 0) std::memcpy(c->recv_buffer + c->recv_fill, bytes, static_cast<size_t>(n));
  c->recv_fill += n;
  return n;
}

// The frame search. A length word must pass its check code and announce a
// frame that fits this connection's buffer: a word announcing more could
// never be completed, and waiting for it would stall the link for good, so
// it is garbage like any other. Sequence bytes are only believed once the
// checksum holds, so a damaged frame counts as the gap it leaves.
int32_t net_recv_buffered(net_connection* c, void* out) {
  uint8_t* b = c->recv_buffer;
  const int32_t fill = c->recv_fill;
  const uint32_t limit = static_cast<uint32_t>(c->buffer_size);
  const uint32_t mask = c->length_mask & 0xFFFFFFu;
  int32_t head = c->recv_head;
  uint32_t skipped = 0;
  int32_t result = 0;
  while (fill - head > net_frame_overhead) {
    const uint8_t* f = b + head;
    if (f[0] != c->marker) {
      const void* m = std::memchr(f + 1, c->marker, static_cast<size_t>(fill - head - 1));
      const int32_t next = m != nullptr ? static_cast<int32_t>(static_cast<const uint8_t*>(m) - b) : fill;
      skipped += static_cast<uint32_t>(next - head);
      head = next;
      continue;
    }
    const uint32_t word = (f[1] | (uint32_t{f[2]} << 8) | (uint32_t{f[3]} << 16)) ^ mask;
    const uint32_t n = word >> 6;
    if ((word & 63u) == net_length_check(n) && n >= 1 && n <= limit) {
      if (static_cast<uint32_t>(fill - head) < n + net_frame_overhead) break;  // the rest is on its way
      uint32_t sum = checksum_base;
      for (uint32_t i = 0; i < n + 6; i++) sum += f[i];
      if (static_cast<uint8_t>(sum) == f[6 + n]) {
        const uint8_t sequence = f[7 + n];
        if (sequence != static_cast<uint8_t>(c->last_sequence + 1)) c->sequence_gaps.fetch_add(1, std::memory_order_relaxed);
        c->last_sequence = sequence;
        std::memcpy(out, f + 4, n);
        net_scramble(static_cast<uint8_t*>(out), n, f[4 + n] | (uint32_t{f[5 + n]} << 8), c->scramble_addend,
                     c->scramble_multiplier);
        head += static_cast<int32_t>(n) + net_frame_overhead;
        c->messages_received.fetch_add(1, std::memory_order_relaxed);
        result = static_cast<int32_t>(n);
        break;
      }
    }
    head++;
    skipped++;
  }
  if (skipped != 0) c->bytes_skipped.fetch_add(skipped, std::memory_order_relaxed);
  if (head == fill) head = c->recv_fill = 0;
  c->recv_head = head;
  return result;
}

// Buffered frames go first; the carrier is asked only when none is whole,
// so a burst of small frames is not moved down the buffer once per frame,
// and a peer's last messages are delivered before its departure.
int32_t net_recv_msg(net_connection* c, void* out) {
  if (c->state.load(std::memory_order_acquire) != net_connected) return net_failed;
  int32_t n = net_recv_buffered(c, out);
  if (n != 0) return n;
  recv_compact(c);
  const int32_t room = recv_capacity(c) - c->recv_fill;
  if (room > 0) {
    const int32_t r = c->shared_memory ? shm_top_up(c, static_cast<uint32_t>(room))
                                       : tcp_top_up(c, static_cast<uint32_t>(room));
    if (r != 0) return r;
  }
  return net_recv_buffered(c, out);
}

// ---------------------------------------------------------------------------
// Unframed TCP

int32_t net_send_raw(net_connection* c, const void* bytes, int32_t count) {
  const int32_t st = c->state.load(std::memory_order_acquire);
  if (st != net_connected) return st == net_free_state ? net_failed : st;
  if (c->shared_memory) return 1;
  if (count <= 0) return 0;
  const int32_t e = send_all(c->sock, static_cast<const uint8_t*>(bytes), static_cast<size_t>(count));
  if (e != 0) return fail(c, e);
  c->bytes_sent.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
  return 0;
}

int32_t net_recv_raw(net_connection* c, void* buffer, int32_t size) {
  if (c->state.load(std::memory_order_acquire) != net_connected) return net_failed;
  if (c->shared_memory || size <= 0) return 0;
  const ssize_t k = recv(c->sock, buffer, static_cast<size_t>(size), 0);
  if (k > 0) {
    c->bytes_received.fetch_add(static_cast<uint64_t>(k), std::memory_order_relaxed);
    return static_cast<int32_t>(k);
  }
  if (k == 0) return closed(c, net_closed);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return fail(c, sys_error());
}

// ---------------------------------------------------------------------------
// Release and queries

void net_free(net_connection* c) {
  if (c == nullptr || c->state.load(std::memory_order_acquire) == net_free_state) return;
  if (c->shared_memory) shm_leave(c);
  close_socket(c);
  uint8_t* send_buffer = c->send_buffer;
  uint8_t* recv_buffer = c->recv_buffer;
  c->send_buffer = nullptr;
  c->recv_buffer = nullptr;
  if (send_buffer != nullptr) mem_free(send_buffer);
  if (recv_buffer != nullptr) mem_free(recv_buffer);
  thr_lock(&table_lock);
  c->state.store(net_free_state, std::memory_order_release);
  thr_unlock(&table_lock);
}

int32_t net_nonblocking(int32_t sock) {
  const int flags = fcntl(sock, F_GETFL);
  if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return sys_error();
  return 0;
}

int32_t net_state(const net_connection* c) { return c->state.load(std::memory_order_acquire); }
int32_t net_error(const net_connection* c) { return c->last_error.load(std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// Texts and addresses

const char* net_error_text(int32_t code) {
  for (const net_error_entry& e : net_errors)
    if (e.code == code) return txt_decipher(e.text);
  return txt_decipher(TX("Unknown network error"));
}

int32_t net_parse_ipv4(const char* text, const char** end, uint32_t* address) {
  if (end != nullptr) *end = text;
  if (text == nullptr) return 1;
  const char* p = text;
  uint32_t value = 0;
  for (int32_t part = 0; part < 4; part++) {
    if (part > 0) {
      if (*p != '.') return 1;
      p++;
    }
    if (*p < '0' || *p > '9') return 1;
    uint32_t number = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
      number = number * 10 + static_cast<uint32_t>(*p - '0');
      if (number > 255) return 1;
    }
    value = (value << 8) | number;
  }
  if (end != nullptr) *end = p;
  if (address != nullptr) *address = value;
  return 0;
}

char* net_format_ipv4(uint32_t address) {
  char* out = static_cast<char*>(mem_scratch(16));
  txt_format(out, TX("%u.%u.%u.%u"), address >> 24, (address >> 16) & 255u, (address >> 8) & 255u, address & 255u);
  return out;
}
