// Tile download: one tile fetched from the tile server over HTTP or HTTPS,
// checked, and stored in the single-file layout of the tile directory
// (tile_store.h), so that the file tile reader finds it afterwards.
//
// The server is given as a URL template, "http://host[:port]/path" or
// "https://...", whose path holds {z}, {x} and {y} (each once). The host
// is a name or a dotted IPv4 address; user names, IPv6 literals and
// fragments are refused. Every request is a GET with Host, User-Agent
// (program/version (+contact)), Accept: image/png and Connection: close.
//
// A reply counts only when its status is 200, it announces its length
// (Content-Length, no transfer coding), head and body fit the buffer
// (map_fetch_buffer_size), and the body is a whole palette tile image the
// decoder takes without complaint. Redirects are never followed: the only
// server this client talks to is the one the settings name, so a redirect
// is a failure like any other status. HTTPS checks the server's
// certificate against the trusted authorities and the URL's host name (or
// address); a certificate that fails either ends the fetch.
//
// Timing: one deadline (a setting) covers connecting, the TLS handshake,
// the request and the reply; the quit flag is looked at at least every
// map_fetch_step_ms while waiting. The host name lookup runs before the
// deadline starts, under the resolver lock, and takes as long as the
// system's resolver does.
//
// A tile whose fetch failed (anything but quitting) backs off: it is not
// asked for again for a minute, doubling with each further failure up to
// map_backoff_max_ms. A 429 or 503 reply with Retry-After sets the wait
// instead (capped at map_retry_after_max_ms). A success forgets the tile.
//
// Storing: the body is written to an exclusive temporary beside the final
// name, named with the process and the thread, then renamed over the final
// name, so readers never see half a file and viewers sharing a tile
// directory never write the same file. A failed write removes its
// temporary and is reported; the fetched tile is still shown.
//
// Threads: a client record is shared by the download threads; each fetch
// uses its own buffer and picture. The resolver and the back-off table
// have locks of their own; the downloaded count is atomic. Memory: the
// record lives where the caller puts it (zero-filled); the TLS library
// keeps its own state per fetch and frees it before the fetch returns.
//
// Results of map_fetch_tile and map_download_tile (int32):
//
//   code                     meaning
//   -----------------------  -------------------------------------------------
//   map_fetch_ok             the tile: body at the buffer's start, picture made
//   map_fetch_no_socket      no socket could be made
//   map_fetch_no_address     the host name has no address
//   map_fetch_no_connect     the connection was refused or failed
//   map_fetch_tls_refused    TLS handshake failed or the certificate was refused
//   map_fetch_send_failed    the request could not be sent
//   map_fetch_recv_failed    receiving failed, or the server closed early
//   map_fetch_timed_out      the deadline passed
//   map_fetch_quit           the quit flag was set
//   map_fetch_bad_reply      the reply head is malformed or has no usable length
//   map_fetch_bad_status     a status other than 200 (redirects included)
//   map_fetch_too_long       the reply does not fit the buffer
//   map_fetch_not_a_tile     the body is empty, too short or too long for a
//                            tile file, or not a palette image the decoder takes
//   map_fetch_backing_off    not asked: the tile failed lately and waits
//   map_fetch_out_of_range   the tile is outside its zoom's range
//
// Every failure is reported on the console, naming the tile.
#pragma once
#include <atomic>
#include <cstdint>

#include "runtime/stored_text.h"
#include "runtime/thr.h"

// Default tile server; its published usage policy admits identified,
// non-bulk clients that cache what they fetch and show the map's attribution.
inline txt_stored map_default_tile_server() { return TX("https://tile.openstreetmap.org/{z}/{x}/{y}.png"); }

constexpr int32_t map_fetch_ok = 0;
constexpr int32_t map_fetch_no_socket = 1;
constexpr int32_t map_fetch_no_address = 2;
constexpr int32_t map_fetch_no_connect = 3;
constexpr int32_t map_fetch_tls_refused = 4;
constexpr int32_t map_fetch_send_failed = 5;
constexpr int32_t map_fetch_recv_failed = 6;
constexpr int32_t map_fetch_timed_out = 7;
constexpr int32_t map_fetch_quit = 8;
constexpr int32_t map_fetch_bad_reply = 9;
constexpr int32_t map_fetch_bad_status = 10;
constexpr int32_t map_fetch_too_long = 11;
constexpr int32_t map_fetch_not_a_tile = 12;
constexpr int32_t map_fetch_backing_off = 13;
constexpr int32_t map_fetch_out_of_range = 14;

constexpr int32_t map_fetch_buffer_size = 102400;          // bytes of one reply, head and body
constexpr int32_t map_host_max = 254;                      // a host name of 253 characters and its terminator
constexpr int32_t map_url_path_max = 512;                  // bytes of the path template with its terminator
constexpr int32_t map_user_agent_max = 512;                // bytes of the User-Agent value with its terminator
constexpr uint32_t map_fetch_step_ms = 100;                // the quit flag is looked at this often while waiting
constexpr uint32_t map_fetch_deadline_default_ms = 60000;  // settings' starting value of the fetch deadline
constexpr int32_t map_backoff_slots = 64;                  // tiles remembered as failing at once
constexpr uint64_t map_backoff_first_ms = 60000;           // wait after a tile's first failure
constexpr uint64_t map_backoff_max_ms = 960000;            // longest wait after repeated failures
constexpr uint64_t map_retry_after_max_ms = 3600000;       // longest wait a server's Retry-After may ask
// Shortest body that can hold a tile: signature and header chunk (33), a
// one-colour palette chunk (15), a pixel-data chunk and an end chunk (12 each).
constexpr uint32_t map_tile_body_min = 72;

// Results of map_parse_tile_url.
constexpr int32_t map_url_ok = 0;
constexpr int32_t map_url_bad_scheme = 1;  // neither http:// nor https://
constexpr int32_t map_url_bad_host = 2;    // empty, too long, user info, IPv6, other characters
constexpr int32_t map_url_bad_port = 3;    // not 1..65535
constexpr int32_t map_url_bad_path = 4;    // no path, a fragment, a character outside the URL set,
                                           // a placeholder missing or repeated, too long

struct map_tile_server {
  int32_t tls;                  // 1 for https
  int32_t port;                 // 1..65535
  int32_t port_given;           // the URL names the port (it goes into Host)
  char host[map_host_max];      // lower case
  char path[map_url_path_max];  // template, from the first '/'
};

// Parses a server URL (an outside text, never deciphered).
int32_t map_parse_tile_url(const char* url, map_tile_server* out);
// The request path of a tile into out (size bytes): its length, or -1 when
// it does not fit.
int32_t map_tile_request_path(const map_tile_server* s, int32_t zoom, int32_t column, int32_t row, char* out,
                              int32_t size);

// Back-off table: tiles whose fetch failed, and until when they wait.
struct map_backoff_entry {
  int32_t zoom;
  int32_t column;
  int32_t row;
  uint32_t failures;  // in a row
  uint64_t until_ms;  // tim_now_ms time before which the tile is not asked for; 0: empty entry
};
struct map_backoff_table {
  ticket_lock lock;
  map_backoff_entry entries[map_backoff_slots];
};
// The time the tile waits until, 0 when it does not (or no longer) wait.
uint64_t map_backoff_until(map_backoff_table* t, int32_t zoom, int32_t column, int32_t row, uint64_t now_ms);
// A failure at now_ms; retry_ms >= 0 is the server's own wait (Retry-After),
// -1 lets the table choose. A full table gives up the entry that ends first.
void map_backoff_failed(map_backoff_table* t, int32_t zoom, int32_t column, int32_t row, uint64_t now_ms,
                        int64_t retry_ms);
void map_backoff_forget(map_backoff_table* t, int32_t zoom, int32_t column, int32_t row);

struct map_fetch_settings {
  const char* url;                // server URL template; null: the default server
  const char* program;            // User-Agent product, e.g. the program's name
  const char* version;            // its version
  const char* contact;            // a URL where the server's operators reach the program's people
  const char* ca_file;            // trusted authorities (PEM); null or empty: the system's
  uint32_t deadline_ms;           // one fetch, from connecting to the reply's last byte
  const std::atomic<int32_t>* quit;  // non-zero: give up; may be null
};

struct map_fetch_client {
  map_tile_server server;
  char user_agent[map_user_agent_max];
  uint32_t deadline_ms;
  const std::atomic<int32_t>* quit;
  void* tls_context;     // the TLS library's context, null for http
  void* tls_bio_method;  // its socket adapter (sends without SIGPIPE)
  ticket_lock resolver_lock;
  uint32_t last_address;  // host order, 0 before the first lookup (resolver lock)
  map_backoff_table backoff;
  std::atomic<uint32_t> downloaded;  // tile files written
};

// Results of map_fetch_init.
constexpr int32_t map_fetch_init_ok = 0;
constexpr int32_t map_fetch_init_bad_url = 1;       // reported with the URL's own code
constexpr int32_t map_fetch_init_bad_identity = 2;  // program, version or contact empty, too long or not printable
constexpr int32_t map_fetch_init_no_tls = 3;        // TLS context or trusted authorities could not be loaded

// Fills a zero-filled client record; reports what it refuses.
int32_t map_fetch_init(map_fetch_client* c, const map_fetch_settings* s);
void map_fetch_close(map_fetch_client* c);  // releases the TLS context

// One tile from the server. buffer: map_fetch_buffer_size bytes; on
// map_fetch_ok the body is at its start, its length in *len, and the
// picture (65,536 words) is made from it. Any other code: nothing usable.
int32_t map_fetch_tile(map_fetch_client* c, int32_t zoom, int32_t column, int32_t row, uint8_t* buffer, uint32_t* len,
                       uint32_t* picture);

// Results of map_store_tile_file.
constexpr int32_t map_store_ok = 0;
constexpr int32_t map_store_path_too_long = 1;
constexpr int32_t map_store_no_temporary = 2;   // the temporary could not be created
constexpr int32_t map_store_write_failed = 3;   // temporary removed
constexpr int32_t map_store_rename_failed = 4;  // temporary removed

// Writes a checked tile body to its single-file path (making the zoom and
// column directories); reports failures.
int32_t map_store_tile_file(const char* tile_dir, int32_t zoom, int32_t column, int32_t row, const uint8_t* body,
                            uint32_t len);

// What a download thread does for one tile: fetch, then store (counting a
// stored file in c->downloaded). The result is the fetch's: a tile that
// could not be stored is still map_fetch_ok, with its picture.
int32_t map_download_tile(map_fetch_client* c, const char* tile_dir, int32_t zoom, int32_t column, int32_t row,
                          uint8_t* buffer, uint32_t* picture);
