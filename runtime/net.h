// Network transport (network.cpp): framed messages over TCP or over two byte
// rings in a named shared-memory block, and unframed TCP for plain clients.
//
// Results: every operation returns an int32 code.
//   0        success (receive calls: no data yet; positive: a length or count)
//   1        refused by the transport itself: a length out of range, no ring,
//            a shared-memory failure whose own code is in the last error
//   > 1      a system error number (errno; EPERM is reported as EACCES so that
//            1 keeps its meaning)
//   < 0      a connection state (net_closed, net_failed, ...) or one of the
//            transport's own codes below
// net_error_text turns any of them into a message.
//
// A frame of L payload bytes (1 <= L <= net_max_payload, L no larger than the
// connection's buffer) is L + 8 bytes:
//   0      marker byte
//   1..3   24-bit little-endian word ((L << 6) | check(L)) XOR mask
//   4      L payload bytes, scrambled
//   4+L    16-bit little-endian scramble seed
//   6+L    checksum: (216 + sum of bytes 0 .. 5+L) mod 256
//   7+L    sequence byte: (messages sent before this one + 1) mod 256
// A receiver finds frame boundaries again after garbage or loss by dropping
// bytes until a marker starts a frame whose length word and checksum hold.
//
// Shared-memory block (2 x ring size + 64 bytes): ring header A at 0 written
// by the server (the side that created the block), ring header B at 32
// written by the client, then ring A and ring B. A's offsets are relative to
// the block, B's to offset 32. Each side writes frames into its own ring and
// reads the peer's; a writer never waits for its reader, the reader's frame
// search recovers from overwritten bytes. A block serves one client: when it
// leaves, the server frees its side (which removes the block) and listens
// anew. A peer silent for net_peer_idle_ms whose process has ended counts as
// gone (net_closed, last error net_err_peer_ended); the block of an ended
// server is taken over by the next server that listens on its key.
//
// Threads: a connection belongs to one receiving thread (listen, accept,
// receive, free) and one sending thread at a time (callers serialise their
// sends); net_free must not run while a send is in progress. Only the table
// is shared and locked.
#pragma once
#include <atomic>

#include "runtime/rt_types.h"
#include "runtime/stored_text.h"

// Connection states.
constexpr int32_t net_free_state = 0;
constexpr int32_t net_allocated = -10;
constexpr int32_t net_listening = -11;
constexpr int32_t net_connected = -12;
constexpr int32_t net_closed = -13;   // the peer left (or its process ended)
constexpr int32_t net_failed = -14;

// The transport's own codes (in the last error).
constexpr int32_t net_err_shm_create = -2;      // the block could not be created
constexpr int32_t net_err_shm_map = -3;         // the server could not map it
constexpr int32_t net_err_server_present = -4;  // a living server already owns the block
constexpr int32_t net_err_shm_open = -5;        // no block of that name (no server)
constexpr int32_t net_err_client_map = -6;      // the client could not map it, or its size is wrong
constexpr int32_t net_err_no_server = -7;       // the block has no (living) server
constexpr int32_t net_err_client_present = -8;  // a client is already attached
constexpr int32_t net_err_ring_damaged = -9;    // the peer's ring header holds offsets outside its ring
constexpr int32_t net_err_peer_ended = -15;     // the peer's process ended without leaving
constexpr int32_t net_err_stopped = -16;        // waiting to listen ended by the stop flag
// Host lookup codes, for callers that resolve names (11000 + the resolver's code).
constexpr int32_t net_err_host_not_found = 11001;
constexpr int32_t net_err_host_try_again = 11002;
constexpr int32_t net_err_host_no_recovery = 11003;
constexpr int32_t net_err_host_no_data = 11004;

constexpr int32_t net_max_payload = 262143;   // 18-bit length field
constexpr int32_t net_frame_overhead = 8;     // marker, length word, seed, checksum, sequence
constexpr int32_t net_table_size = 32;        // connections open at once
constexpr int32_t net_name_base_max = 512;    // bytes of a name base, terminator included
constexpr uint32_t net_loopback = 0x7F000001u;  // 127.0.0.1, host order
constexpr uint32_t net_send_finish_ms = 100;  // a TCP send fails once the socket has taken nothing for this long
constexpr uint32_t net_peer_idle_ms = 1000;   // shared memory: a silent peer's process is checked this often
constexpr uint32_t net_listen_step_ms = 25;   // net_listen_until looks at its stop flag this often

// Ring header in the shared-memory block; lock-free atomics work across processes.
struct net_ring_header {
  std::atomic<uint32_t> owner_tag;  // non-zero while the writing side is attached
  std::atomic<uint32_t> pid;        // process id of the writing side, 0 when absent
  std::atomic<uint64_t> attached_ms;  // its millisecond clock when it attached
  std::atomic<uint32_t> start;      // ring start, relative to this header's base
  std::atomic<uint32_t> end;        // start + ring size
  std::atomic<uint32_t> write;      // next byte to write (the writing side stores it)
  std::atomic<uint32_t> read;       // next byte to read (the reading side stores it)
};
static_assert(sizeof(net_ring_header) == 32, "ring headers are 32 bytes in the block");

struct net_connection {
  // ---- link ----
  std::atomic<int32_t> state;       // net_free_state, net_allocated ... net_failed
  std::atomic<int32_t> last_error;  // errno or an own code (net_err_*)
  int32_t sock;                     // socket descriptor, -1 when none
  uint32_t local_address;           // host order, after bind
  int32_t port;                     // local port (server, after listen) or peer port (client); key for shared memory
  uint32_t peer_address;            // host order; 0 for shared memory
  int32_t peer_port;                // 0 for shared memory
  // ---- frame parameters ----
  uint8_t marker;                   // first byte of every frame
  uint32_t length_mask;             // XOR mask over the length word (24 bits)
  uint32_t scramble_addend;
  uint32_t scramble_multiplier;
  // ---- counters (relaxed; readable from any thread) ----
  std::atomic<uint64_t> messages_sent;      // its low byte + 1 is the next sequence byte
  std::atomic<uint64_t> messages_received;
  std::atomic<uint64_t> bytes_sent;         // + L + 6 per message; seeds the scrambler
  std::atomic<uint64_t> bytes_received;     // unframed receive count
  std::atomic<uint32_t> sequence_gaps;      // frames whose sequence byte was not the last + 1
  std::atomic<uint32_t> bytes_skipped;      // bytes dropped while finding a frame again
  uint8_t last_sequence;                    // of the last good frame (receiving thread)
  // ---- buffers: buffer_size + 8 bytes each ----
  int32_t buffer_size;              // largest payload this connection sends or accepts
  uint8_t* send_buffer;             // one frame (sending thread)
  uint8_t* recv_buffer;
  int32_t recv_head;                // first unconsumed byte (receiving thread)
  int32_t recv_fill;                // end of the buffered bytes
  // ---- shared memory ----
  bool shared_memory;
  uint32_t owner_tag;               // written into this side's ring header
  char name_base[net_name_base_max];
  char shm_name[net_name_base_max + 32];  // the formatted block name
  uint32_t ring_size;               // bytes of each ring
  bool shm_server;                  // this side created the block
  int32_t shm_fd;                   // -1 when none
  uint8_t* mapping;                 // the whole block, null when not mapped
  uint32_t mapping_size;
  net_ring_header* own;             // this side's ring header
  net_ring_header* peer;            // the other side's
  // Geometry of both rings as this side computed it; offsets the peer
  // stores are checked against it before use, never taken as they are.
  uint32_t own_base, own_start, own_end;     // header offset in the block; ring offsets relative to it
  uint32_t peer_base, peer_start, peer_end;
  uint32_t own_write;               // private copy of the own write offset (sending thread)
  uint32_t peer_read;               // private copy of the read offset in the peer's ring
  uint32_t peer_pid;                // the peer's process as it attached
  uint64_t peer_heard_ms;           // last time data came or the peer's process was seen
};

// ---- set-up ----
int32_t net_startup();  // 0; nothing to start on this platform, kept for callers that call it
net_connection* net_new(int32_t buffer_size);  // state net_allocated; null when the table is full
// Switches a new connection to shared memory (before listen or connect).
// owner_tag non-zero; 64 <= ring_size <= 2^28 (a client maps the server's
// block at whatever ring size it has); in the name base, '/' and characters
// outside printable ASCII become '_'. 0, or 1 when refused.
int32_t net_use_shared_memory(net_connection* c, uint32_t owner_tag, uint32_t ring_size, txt_in name_base);
void net_set_params(net_connection* c, uint8_t marker, uint32_t length_mask, uint32_t addend, uint32_t multiplier);

// ---- server ----
// Listens on any address (net_listen) or one address (net_listen_on, host
// order, 0 = any) at port (0: the system picks one; read it from c->port).
// Shared memory: port is the key. 0; 1 (shared memory, own code in the last
// error); or an errno. A failed listen leaves the connection allocated with
// nothing open, so it can simply be called again.
int32_t net_listen(net_connection* c, int32_t port);
int32_t net_listen_on(net_connection* c, uint32_t address, int32_t port);
// Listens, retrying every retry_ms for up to wait_ms while *stop (may be
// null) stays false, looking at it every net_listen_step_ms. 0 once
// listening; net_err_stopped when the flag ended the wait; else the last
// result of net_listen.
int32_t net_listen_until(net_connection* c, uint32_t address, int32_t port, uint32_t wait_ms, uint32_t retry_ms,
                         const std::atomic<bool>* stop);
// 0 = a client is connected; 1 = none yet (or not listening); else an errno
// (the connection has failed).
int32_t net_accept(net_connection* c);

// ---- client ----
// address in host order, 0 = 127.0.0.1. 0; 1 (shared memory, own code in the
// last error); or an errno.
int32_t net_connect(net_connection* c, uint32_t address, int32_t port);

// ---- framed messages ----
// 0 sent; 1 length out of range (or no ring, or the frame would not fit the
// ring); net_failed when the send failed; the state when not connected
// (net_failed for a free entry). Over TCP a frame the socket takes only in
// part is finished while the socket keeps taking bytes.
int32_t net_send_msg(net_connection* c, const void* payload, int32_t length);
// Payload length of one whole message written to out (room for buffer_size
// bytes); 0 none yet; net_closed the peer left; net_failed failed or not
// connected. Messages already buffered are delivered before a close is reported.
int32_t net_recv_msg(net_connection* c, void* out);

// ---- unframed TCP ----
// 0 sent (all of it, as net_send_msg finishes a frame); net_failed; the state
// when not connected; 1 on shared memory.
int32_t net_send_raw(net_connection* c, const void* bytes, int32_t count);
// Bytes received; 0 none yet (always 0 on shared memory); net_closed; net_failed.
int32_t net_recv_raw(net_connection* c, void* buffer, int32_t size);

void net_free(net_connection* c);  // closes everything and returns the entry; null is ignored
int32_t net_state(const net_connection* c);
int32_t net_error(const net_connection* c);
int32_t net_nonblocking(int32_t sock);  // 0, or an errno

// ---- frame codec (also for tools, tests and fuzzing) ----
uint32_t net_length_check(uint32_t length);  // 6-bit check code of an 18-bit length
// The same operation scrambles and unscrambles.
void net_scramble(uint8_t* bytes, uint32_t count, uint32_t seed, uint32_t addend, uint32_t multiplier);
// Writes the frame of payload[0..length) with c's parameters to out
// (length + 8 bytes); returns the frame's size, or 0 for a length outside
// 1..net_max_payload.
int32_t net_frame_encode(const net_connection* c, const void* payload, int32_t length, uint16_t seed, uint8_t sequence,
                         uint8_t* out);
// Appends bytes to the receive buffer as if they had arrived; returns how
// many fitted.
int32_t net_recv_feed(net_connection* c, const void* bytes, int32_t count);
// The frame search over what is buffered: a payload length (message in out),
// or 0 when no whole frame is buffered.
int32_t net_recv_buffered(net_connection* c, void* out);

// ---- texts and addresses ----
const char* net_error_text(int32_t code);  // plain message text; a default one for unknown codes
// Four decimal numbers below 256 separated by dots: 0 and *address (first
// number in the top byte). 1 otherwise. *end (may be null) is set after the
// last digit, or to text on failure. text is taken as it is (never deciphered).
int32_t net_parse_ipv4(const char* text, const char** end, uint32_t* address);
char* net_format_ipv4(uint32_t address);  // dotted text in 16 bytes of scratch
