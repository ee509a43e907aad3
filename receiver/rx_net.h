// Network server for one remote client. With network output (-o above 255:
// shared memory under that key; -oT: TCP on that port) the audio goes to the
// client instead of the sound card, together with the receiver's status, the
// station on the tuned frequency, the digital detector's symbols and batch
// results; the client sends tune commands and status requests back. One
// client is served at a time; when it goes, the server listens for the next.
//
// Every payload starts with its type (uint16) and the link version (uint16),
// little-endian like every integer after them; texts are zero-terminated
// within fixed fields. The transport (runtime/net.h) frames and scrambles
// each payload.
//
// Who calls what:
//   start-up / shutdown     rx_net_start, rx_net_stop
//   chain (audio path)      rx_net_send_audio (installed as the net_audio listener)
//   digital detector        rx_net_send_symbols (installed as the net_symbols
//                           listener); reads rx.offset_factor and
//                           rx.detector_off, which the server keeps current
//   station list            rx_net_queue_station (the server sends it with the
//                           next status)
//   batch search            rx_net_client_ready, rx_net_send_batch_result,
//                           rx_net_send_audio
//   keys, device restart    rx_net_send_status after setting status_dirty
//
// Threads and locks: the server thread (at the program's priority) listens, accepts,
// receives and handles commands; any thread may send. send_lock serialises
// the sends and the release of the connection, so a sender never writes to a
// connection being freed; the station copy has a lock of its own and is
// turned into its message before send_lock is taken. Lock order as in
// rx_actions.h: ... dsp_lock, station copy, change levels, send lock.
//
// A client that never answers the challenge is still served: audio and
// status flow, the detector's tracking stays still (offset factor 0) and
// symbols use scale 1. A reply's values hold for a budget of audio and
// symbols (about two seconds of audio), so a client answers again and again.
#pragma once
#include <atomic>
#include <cstdint>
#include "runtime/net.h"

// ---- messages ----
constexpr uint16_t rx_net_version = 7;         // link version, second word of every payload
constexpr uint16_t rx_msg_status = 258;        // server: status (56 bytes)
constexpr uint16_t rx_msg_batch = 259;         // server: batch result (52 bytes)
constexpr uint16_t rx_msg_audio = 260;         // server: 16-bit audio samples
constexpr uint16_t rx_msg_symbols = 261;       // server: four 2-bit symbols a byte, first in the high bits
constexpr uint16_t rx_msg_challenge = 262;     // server: challenge; client: its reply (16 bytes)
constexpr uint16_t rx_msg_station = 263;       // server: station on the tuned frequency (148 bytes)
constexpr uint16_t rx_msg_tune = 264;          // client: frequency, bandwidth, mode code (16 bytes)
constexpr uint16_t rx_msg_status_request = 265;  // client: send a status
constexpr int32_t rx_status_bytes = 56;
constexpr int32_t rx_batch_bytes = 52;
constexpr int32_t rx_station_bytes = 148;
constexpr int32_t rx_challenge_bytes = 16;
constexpr int32_t rx_command_min_bytes = 16;   // shorter replies and tune commands are ignored
constexpr int32_t rx_audio_min_samples = 512;  // audio is sent once this many samples are gathered
constexpr int32_t rx_symbol_min_bytes = 32;    // symbols are sent once this many bytes are packed
constexpr int32_t rx_tune_mode_am = -1;        // tune mode code: amplitude mode (any other: frequency mode)
constexpr int32_t rx_tune_mode_fm60 = 1;       // tune mode code: frequency mode at 60,000 samples/s
constexpr int32_t rx_handshake_budget = 9600;  // audio samples / 10 plus symbols one reply is good for

// ---- connection parameters ----
constexpr int32_t rx_net_buffer_bytes = 100000;  // largest payload either way
constexpr uint32_t rx_net_owner_tag = 7;         // this side's tag in the shared-memory block
constexpr uint32_t rx_net_ring_bytes = 131072;   // each ring of the shared-memory block
constexpr uint32_t rx_net_poll_ms = 25;          // accept and receive polling
constexpr uint32_t rx_net_listen_retry_ms = 2000;  // pause after a failed listen

// The station record of the station list, as message 263 carries it.
struct rx_station_record {
  int32_t freq_a;     // first frequency, units of 10 Hz
  int32_t freq_b;     // second frequency, units of 10 Hz; 0 when absent
  int32_t lat, lon;   // ten-thousandths of a degree; both non-zero when the station has a position
  int32_t distance;   // hundredths of a kilometre or mile (the settings unit); 0 without position
  int16_t bearing;    // whole degrees 0..359 from the receiver; 0 without position
  char name[32];      // plain texts (from the list files), zero-terminated
  char text[48];
  char tag[3];
  char short_a[16];
  char short_b[16];
};

// One batch search result; the values go out as they are, in this order.
struct rx_batch_result {
  char description[17];  // channel description, at most 16 characters (plain)
  int32_t values[6];     // +24 .. +44 of the message
  uint8_t marks[3];      // +48 .. +50 of the message
};

// ---- server ----
bool rx_net_output();  // -o above 255 or -oT was given
// Installs the audio and client listeners and starts the server thread.
// 0, or 1 when the thread cannot be started.
int32_t rx_net_start();
// Asks the server thread to end, waits for it, then 25 ms more; the client
// is let go first. Returns at once when the server does not run.
void rx_net_stop();
bool rx_net_running();

// ---- sending (any thread) ----
// A connection exists, is connected, and its client was greeted.
bool rx_net_client_ready();
// With status_dirty set and a client ready: clears it and sends a status;
// then, in any case, rx_net_send_station.
void rx_net_send_status();
// With a station queued and a client ready: sends it.
void rx_net_send_station();
// Keeps a copy of the station found for the tuned frequency (matched_10hz in
// units of 10 Hz) until the next status goes out.
void rx_net_queue_station(const rx_station_record* station, int32_t matched_10hz);
// One hand-over of n audio samples (the chain's chunk, or single samples).
void rx_net_send_audio(const int16_t* samples, int32_t n);
// One hand-over of n detector values (-32,768..32,767; 0 is the carrier).
void rx_net_send_symbols(const int16_t* values, int32_t n);
// Sends a 259 message if a client is ready; 0 sent, 1 not.
int32_t rx_net_send_batch_result(const rx_batch_result* result);

// ---- handshake ----
// The symbol scale in force: the reply's while its budget lasts (>= 1),
// else 1. (The offset factor in force is rx.offset_factor.)
int32_t rx_net_symbol_scale();

// ---- parts, for the tests ----
// A client's message: challenge reply, tune command, status request; any
// other type or a short message is ignored.
void rx_net_handle_message(const uint8_t* payload, int32_t length);
// Sends the challenge on c and forgets the previous client's handshake.
int32_t rx_net_greet(net_connection* c);
// Payload builders; each returns the payload's length. The status takes
// and clears change_level, the station change_level_b.
int32_t rx_net_build_status(uint8_t* out);
int32_t rx_net_build_station(uint8_t* out);
int32_t rx_net_build_batch(const rx_batch_result* result, uint8_t* out);
// The symbol of one detector value at the given scale (0..3).
int32_t rx_net_symbol(int32_t value, int32_t scale);
// Forgets the accumulated audio and symbols.
void rx_net_reset_buffers();
