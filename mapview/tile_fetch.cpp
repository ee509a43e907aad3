// Tile download (see tile_fetch.h): the server URL, the back-off table, the
// link to the server (a non-blocking socket, TLS over it for https), one
// fetch, and storing a fetched tile in the single-file layout.
//
// The link is a socket of its own rather than a transport connection: the
// transport's connect waits as long as the system lets it, and a download
// must give up at its deadline and at the quit flag. Errors keep the
// transport's codes and texts (net_error_text).
#include "mapview/tile_fetch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "mapview/http_reply.h"
#include "mapview/map_geo.h"
#include "mapview/tile_decode.h"
#include "mapview/tile_store.h"
#include "runtime/fs.h"
#include "runtime/net.h"
#include "runtime/txt.h"

namespace {

constexpr int32_t status_ok = 200;
constexpr int32_t status_too_many = 429;
constexpr int32_t status_unavailable = 503;
constexpr int32_t port_http = 80;
constexpr int32_t port_https = 443;
constexpr uint32_t palette_at = 33;      // first chunk after the signature and the header chunk
constexpr int32_t temp_suffix_max = 32;  // ".<pid>-<thread>.part"

uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

bool starts_with_nocase(const char* s, const char* prefix) {
  for (; *prefix != 0; s++, prefix++) {
    if (lower(static_cast<uint8_t>(*s)) != static_cast<uint8_t>(*prefix)) return false;
  }
  return true;
}

bool in_range(int32_t zoom, int32_t column, int32_t row) {
  return zoom >= map_zoom_min && zoom <= map_zoom_max && column >= 0 && row >= 0 && column < (1 << zoom) &&
         row < (1 << zoom);
}

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// ---------------------------------------------------------------------------
// Server URL

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Characters a request path may carry as they are; braces only in the
// placeholders, which are checked on their own.
bool path_char(char c) { return c > 0x20 && c < 0x7F && std::strchr(txt_decipher(TX("\"<>\\^`|#")), c) == nullptr; }

int32_t parse_host(const char** p, map_tile_server* out) {
  const char* h = *p;
  int32_t n = 0;
  while (h[n] != 0 && h[n] != ':' && h[n] != '/') {
    if (!host_char(h[n])) return map_url_bad_host;
    n++;
  }
  if (n == 0 || n >= map_host_max || h[0] == '.' || h[0] == '-' || h[n - 1] == '-') return map_url_bad_host;
  for (int32_t i = 0; i < n; i++) {
    if (h[i] == '.' && h[i + 1] == '.') return map_url_bad_host;
    out->host[i] = static_cast<char>(lower(static_cast<uint8_t>(h[i])));
  }
  out->host[n] = 0;
  *p = h + n;
  return map_url_ok;
}

int32_t parse_port(const char** p, map_tile_server* out) {
  const char* s = *p;
  if (*s != ':') return map_url_ok;
  s++;
  int32_t port = 0;
  int32_t digits = 0;
  for (; *s >= '0' && *s <= '9'; s++, digits++) {
    if (digits >= 5) return map_url_bad_port;
    port = port * 10 + (*s - '0');
  }
  if (digits == 0 || port < 1 || port > 65535) return map_url_bad_port;
  out->port = port;
  out->port_given = 1;
  *p = s;
  return map_url_ok;
}

// The path template: URL characters only, each placeholder exactly once.
int32_t parse_path(const char* p, map_tile_server* out) {
  if (*p != '/') return map_url_bad_path;
  const char* holders = txt_decipher(TX("{z}{x}{y}"));
  int32_t seen[3] = {};
  int32_t n = 0;
  while (p[n] != 0) {
    if (n >= map_url_path_max - 1) return map_url_bad_path;
    if (p[n] == '{') {
      int32_t k = 0;
      while (k < 3 && std::strncmp(p + n, holders + 3 * k, 3) != 0) k++;
      if (k == 3) return map_url_bad_path;
      seen[k]++;
      n += 3;
      continue;
    }
    if (p[n] == '}' || !path_char(p[n])) return map_url_bad_path;
    n++;
  }
  if (n >= map_url_path_max || seen[0] != 1 || seen[1] != 1 || seen[2] != 1) return map_url_bad_path;
  std::memcpy(out->path, p, static_cast<size_t>(n));
  out->path[n] = 0;
  return map_url_ok;
}

txt_stored url_problem(int32_t code) {
  switch (code) {
    case map_url_bad_scheme:
      return TX("it starts with neither http:// nor https://");
    case map_url_bad_host:
      return TX("its host is not a plain name or IPv4 address");
    case map_url_bad_port:
      return TX("its port is not 1..65535");
    default:
      return TX("its path must hold {z}, {x} and {y} once each, in URL characters, without a fragment");
  }
}

// ---------------------------------------------------------------------------
// Back-off

uint64_t backoff_wait(uint32_t failures, int64_t retry_ms) {
  if (retry_ms >= 0) {
    return static_cast<uint64_t>(retry_ms) < map_retry_after_max_ms ? static_cast<uint64_t>(retry_ms)
                                                                    : map_retry_after_max_ms;
  }
  uint64_t wait = map_backoff_first_ms;
  for (uint32_t i = 1; i < failures && wait < map_backoff_max_ms; i++) wait *= 2;
  return wait < map_backoff_max_ms ? wait : map_backoff_max_ms;
}

map_backoff_entry* backoff_find(map_backoff_table* t, int32_t zoom, int32_t column, int32_t row) {
  for (map_backoff_entry& e : t->entries) {
    if (e.until_ms != 0 && e.zoom == zoom && e.column == column && e.row == row) return &e;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Identity

// Program and version are tokens; the contact is a URL inside a comment, so
// parentheses would end the comment early.
bool identity_part(const char* s, bool contact) {
  if (s == nullptr || s[0] == 0) return false;
  for (; *s != 0; s++) {
    const char c = *s;
    if (c <= 0x20 || c >= 0x7F || c == '(' || c == ')') return false;
    if (!contact && (c == '/' || c == ';')) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// TLS socket adapter: sends with MSG_NOSIGNAL, so that a server that resets
// the link gives an error and never ends the process.

int socket_of(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

int bio_write(BIO* b, const char* data, int n) {
  BIO_clear_retry_flags(b);
  const ssize_t k = send(socket_of(b), data, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(k);
}

int bio_read(BIO* b, char* data, int n) {
  BIO_clear_retry_flags(b);
  const ssize_t k = recv(socket_of(b), data, static_cast<size_t>(n), 0);
  if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(k);
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int32_t tls_start_context(map_fetch_client* c, const char* ca_file) {
  BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, txt_decipher(TX("tile link")));
  if (m == nullptr || BIO_meth_set_write(m, bio_write) != 1 || BIO_meth_set_read(m, bio_read) != 1 ||
      BIO_meth_set_ctrl(m, bio_ctrl) != 1) {
    BIO_meth_free(m);
    return map_fetch_init_no_tls;
  }
  c->tls_bio_method = m;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return map_fetch_init_no_tls;
  c->tls_context = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A server that closes without the closing alert is taken as closing: the
  // announced length, not the alert, tells whether the body is whole.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  const int loaded = ca_file != nullptr && ca_file[0] != 0 ? SSL_CTX_load_verify_locations(ctx, ca_file, nullptr)
                                                           : SSL_CTX_set_default_verify_paths(ctx);
  if (loaded != 1) {
    txt_print(TX("Trusted certificate authorities could not be loaded from %s\n"),
              ca_file != nullptr && ca_file[0] != 0 ? ca_file : txt_decipher(TX("the system's store")));
    return map_fetch_init_no_tls;
  }
  return map_fetch_init_ok;
}

// ---------------------------------------------------------------------------
// Link: one socket to the server with the fetch's deadline and quit flag.

struct link {
  int fd;
  SSL* ssl;
  uint64_t deadline_ms;
  const std::atomic<int32_t>* quit;
  int32_t error;  // errno (or the transport's code) of the last failure
};

// Waits until the socket is ready for events (or in error: the next call
// tells), the deadline passes or the quit flag is set.
int32_t link_wait(const link* l, short events) {
  for (;;) {
    if (l->quit != nullptr && l->quit->load(std::memory_order_relaxed) != 0) return map_fetch_quit;
    const uint64_t now = tim_now_ms();
    if (now >= l->deadline_ms) return map_fetch_timed_out;
    const uint64_t left = l->deadline_ms - now;
    pollfd p{l->fd, events, 0};
    const int r = poll(&p, 1, static_cast<int>(left < map_fetch_step_ms ? left : map_fetch_step_ms));
    if (r > 0 || (r < 0 && errno != EINTR)) return map_fetch_ok;
  }
}

int32_t link_connect(link* l, uint32_t address, int32_t port) {
  l->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (l->fd < 0) {
    l->error = errno;
    return map_fetch_no_socket;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(address);
  if (connect(l->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return map_fetch_ok;
  if (errno != EINPROGRESS && errno != EINTR) {
    l->error = errno;
    return map_fetch_no_connect;
  }
  const int32_t w = link_wait(l, POLLOUT);
  if (w != map_fetch_ok) return w;
  int e = 0;
  socklen_t n = sizeof e;
  if (getsockopt(l->fd, SOL_SOCKET, SO_ERROR, &e, &n) != 0) e = errno;
  if (e == 0) return map_fetch_ok;
  l->error = e;
  return map_fetch_no_connect;
}

// Waits for what TLS asks for after a call that could not finish; ok when
// the call should be made again, else the code that ends the fetch.
int32_t tls_retry(link* l, int ret, int32_t failure) {
  const int e = SSL_get_error(l->ssl, ret);
  if (e == SSL_ERROR_WANT_READ) return link_wait(l, POLLIN);
  if (e == SSL_ERROR_WANT_WRITE) return link_wait(l, POLLOUT);
  l->error = e == SSL_ERROR_SYSCALL && errno != 0 ? errno : EPROTO;
  return failure;
}

void report_tls_failure(const link* l, const map_fetch_client* c, int32_t zoom, int32_t column, int32_t row) {
  const long v = SSL_get_verify_result(l->ssl);
  if (v != X509_V_OK) {
    txt_print(TX("Tile %i/%i/%i: the certificate of %s was refused: %s\n"), zoom, column, row, c->server.host,
              X509_verify_cert_error_string(v));
    return;
  }
  char text[256];
  ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
  txt_print(TX("Tile %i/%i/%i: TLS with %s failed: %s\n"), zoom, column, row, c->server.host, text);
}

int32_t link_tls(link* l, const map_fetch_client* c, int32_t zoom, int32_t column, int32_t row) {
  l->ssl = SSL_new(static_cast<SSL_CTX*>(c->tls_context));
  BIO* b = l->ssl != nullptr ? BIO_new(static_cast<BIO_METHOD*>(c->tls_bio_method)) : nullptr;
  if (b == nullptr) {
    txt_print(TX("Tile %i/%i/%i: no TLS session could be made\n"), zoom, column, row);
    return map_fetch_tls_refused;
  }
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(l->fd)));
  BIO_set_init(b, 1);
  SSL_set_bio(l->ssl, b, b);
  // The certificate must name the host as the URL gives it: an address
  // literal is checked against the certificate's addresses, a name against
  // its names (and is sent to the server, which may serve several).
  const char* host = c->server.host;
  const char* end = nullptr;
  uint32_t unused = 0;
  const bool literal = net_parse_ipv4(host, &end, &unused) == 0 && *end == 0;
  const bool set = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(l->ssl), host) == 1
                           : SSL_set_tlsext_host_name(l->ssl, host) == 1 && SSL_set1_host(l->ssl, host) == 1;
  if (!set) {
    txt_print(TX("Tile %i/%i/%i: the host %s could not be set for checking\n"), zoom, column, row, host);
    return map_fetch_tls_refused;
  }
  ERR_clear_error();
  for (;;) {
    const int r = SSL_connect(l->ssl);
    if (r == 1) return map_fetch_ok;
    const int32_t w = tls_retry(l, r, map_fetch_tls_refused);
    if (w == map_fetch_tls_refused) report_tls_failure(l, c, zoom, column, row);
    if (w != map_fetch_ok) return w;
  }
}

int32_t link_send(link* l, const uint8_t* p, uint32_t n) {
  while (n > 0) {
    if (l->ssl != nullptr) {
      ERR_clear_error();
      const int k = SSL_write(l->ssl, p, static_cast<int>(n));
      if (k > 0) {
        p += k;
        n -= static_cast<uint32_t>(k);
        continue;
      }
      const int32_t w = tls_retry(l, k, map_fetch_send_failed);
      if (w != map_fetch_ok) return w;
      continue;
    }
    const ssize_t k = send(l->fd, p, n, MSG_NOSIGNAL);
    if (k > 0) {
      p += k;
      n -= static_cast<uint32_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      l->error = errno;
      return map_fetch_send_failed;
    }
    const int32_t w = link_wait(l, POLLOUT);
    if (w != map_fetch_ok) return w;
  }
  return map_fetch_ok;
}

// Bytes received (> 0), 0 when the server has closed, or minus a code.
int32_t link_recv(link* l, uint8_t* p, uint32_t n) {
  for (;;) {
    if (l->ssl != nullptr) {
      ERR_clear_error();
      const int k = SSL_read(l->ssl, p, static_cast<int>(n));
      if (k > 0) return k;
      if (SSL_get_error(l->ssl, k) == SSL_ERROR_ZERO_RETURN) return 0;
      const int32_t w = tls_retry(l, k, map_fetch_recv_failed);
      if (w != map_fetch_ok) return -w;
      continue;
    }
    const ssize_t k = recv(l->fd, p, n, 0);
    if (k >= 0) return static_cast<int32_t>(k);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      l->error = errno;
      return -map_fetch_recv_failed;
    }
    const int32_t w = link_wait(l, POLLIN);
    if (w != map_fetch_ok) return -w;
  }
}

void link_close(link* l) {
  if (l->ssl != nullptr) SSL_free(l->ssl);  // frees the adapter with it
  if (l->fd >= 0) close(l->fd);
  l->ssl = nullptr;
  l->fd = -1;
}

// ---------------------------------------------------------------------------
// One fetch

int32_t lookup_code(int r) {
  switch (r) {
    case EAI_NONAME:
      return net_err_host_not_found;
    case EAI_AGAIN:
      return net_err_host_try_again;
    case EAI_NODATA:
      return net_err_host_no_data;
    case EAI_SYSTEM:
      return errno != 0 ? errno : net_err_host_no_recovery;
    default:
      return net_err_host_no_recovery;
  }
}

// The server's address in host order; 0 on failure (reported). An address
// literal needs no lookup; a name is looked up on every fetch, so that a
// server that moves is followed, and a new address is reported.
uint32_t resolve_server(map_fetch_client* c) {
  const char* end = nullptr;
  uint32_t address = 0;
  if (net_parse_ipv4(c->server.host, &end, &address) == 0 && *end == 0) return address;
  thr_lock(&c->resolver_lock);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int r = getaddrinfo(c->server.host, nullptr, &hints, &found);
  if (r != 0 || found == nullptr) {
    txt_print(TX("Tile server %s: %s\n"), c->server.host, net_error_text(lookup_code(r)));
    thr_unlock(&c->resolver_lock);
    return 0;
  }
  address = ntohl(reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  if (address != c->last_address) {
    txt_print(TX("Tile server %s is at %u.%u.%u.%u\n"), c->server.host, address >> 24, (address >> 16) & 0xFF,
              (address >> 8) & 0xFF, address & 0xFF);
    c->last_address = address;
  }
  thr_unlock(&c->resolver_lock);
  return address;
}

// Appends a plain text; false when it does not fit.
bool put(char* out, int32_t size, int32_t* n, const char* text) {
  const size_t k = std::strlen(text);
  if (*n + static_cast<int64_t>(k) >= size) return false;
  std::memcpy(out + *n, text, k);
  *n += static_cast<int32_t>(k);
  out[*n] = 0;
  return true;
}

// The request of a tile: its length, or -1 when it does not fit.
int32_t make_request(const map_fetch_client* c, int32_t zoom, int32_t column, int32_t row, char* out, int32_t size) {
  int32_t n = 0;
  char path[map_url_path_max + 64];
  char port[16];
  port[0] = 0;
  if (c->server.port_given != 0) txt_format(port, TX(":%i"), c->server.port);
  if (map_tile_request_path(&c->server, zoom, column, row, path, sizeof path) < 0) return -1;
  const bool whole = put(out, size, &n, txt_decipher(TX("GET "))) && put(out, size, &n, path) &&
                     put(out, size, &n, txt_decipher(TX(" HTTP/1.1\r\nHost: "))) &&
                     put(out, size, &n, c->server.host) && put(out, size, &n, port) &&
                     put(out, size, &n, txt_decipher(TX("\r\nUser-Agent: "))) && put(out, size, &n, c->user_agent) &&
                     put(out, size, &n, txt_decipher(TX("\r\nAccept: image/png\r\nConnection: close\r\n\r\n")));
  return whole ? n : -1;
}

// The wait a 429 or 503 reply asks for, in ms; -1 when it names none. A
// dated wait is taken against the server's own clock when it sends one.
int64_t retry_after_ms(const map_http_reply* h) {
  if (h->status != status_too_many && h->status != status_unavailable) return -1;
  if (h->retry_after >= 0) return h->retry_after * 1000;
  if (h->retry_at < 0) return -1;
  const int64_t now = h->date >= 0 ? h->date : static_cast<int64_t>(time(nullptr));
  return h->retry_at > now ? (h->retry_at - now) * 1000 : 0;
}

void report_wait_end(int32_t code, const link* l, int32_t zoom, int32_t column, int32_t row, uint32_t fill) {
  if (code == map_fetch_timed_out) {
    txt_print(TX("Tile %i/%i/%i: no whole reply before the deadline (%u bytes)\n"), zoom, column, row, fill);
  } else if (code == map_fetch_quit) {
    txt_print(TX("Tile %i/%i/%i: download stopped\n"), zoom, column, row);
  } else {
    txt_print(TX("Tile %i/%i/%i: receiving failed after %u bytes: %s\n"), zoom, column, row, fill,
              net_error_text(l->error));
  }
}

// Checks the head once it is whole; ok when the body is worth waiting for.
int32_t check_head(const map_http_reply* h, int32_t zoom, int32_t column, int32_t row, int64_t* retry_ms) {
  if (h->status != status_ok) {
    *retry_ms = retry_after_ms(h);
    txt_print(TX("Tile %i/%i/%i: the server answered %i\n"), zoom, column, row, h->status);
    return map_fetch_bad_status;
  }
  if (h->transfer_coded != 0 || h->content_length < 0) {
    txt_print(TX("Tile %i/%i/%i: the reply does not announce its body's length\n"), zoom, column, row);
    return map_fetch_bad_reply;
  }
  if (h->content_length < map_tile_body_min || h->content_length > map_tile_file_max) {
    txt_print(TX("Tile %i/%i/%i: a body of %u bytes cannot be a tile\n"), zoom, column, row,
              static_cast<uint32_t>(h->content_length));
    return map_fetch_not_a_tile;
  }
  return map_fetch_ok;
}

// Receives the reply into the buffer; on ok the body is at its start.
int32_t receive_reply(link* l, int32_t zoom, int32_t column, int32_t row, uint8_t* buffer, uint32_t* len,
                      int64_t* retry_ms) {
  uint32_t fill = 0;
  map_http_reply head{};
  bool head_whole = false;
  for (;;) {
    const int32_t k = link_recv(l, buffer + fill, map_fetch_buffer_size - fill);
    if (k < 0) {
      report_wait_end(-k, l, zoom, column, row, fill);
      return -k;
    }
    if (k == 0) {
      txt_print(TX("Tile %i/%i/%i: the server closed after %u bytes, before the whole reply\n"), zoom, column, row,
                fill);
      return map_fetch_recv_failed;
    }
    fill += static_cast<uint32_t>(k);
    if (!head_whole) {
      const int32_t p = map_http_parse_reply(buffer, fill, map_fetch_buffer_size, &head);
      if (p == map_http_incomplete) continue;
      if (p == map_http_malformed) {
        txt_print(TX("Tile %i/%i/%i: the reply is not an HTTP reply head\n"), zoom, column, row);
        return map_fetch_bad_reply;
      }
      if (p == map_http_too_long) {
        // A status other than success matters more than the size of its page.
        if (head.status != status_ok && head.head_len != 0) return check_head(&head, zoom, column, row, retry_ms);
        txt_print(TX("Tile %i/%i/%i: the reply does not fit %i bytes\n"), zoom, column, row, map_fetch_buffer_size);
        return map_fetch_too_long;
      }
      const int32_t r = check_head(&head, zoom, column, row, retry_ms);
      if (r != map_fetch_ok) return r;
      head_whole = true;
    }
    const uint32_t body = static_cast<uint32_t>(head.content_length);
    if (fill - head.head_len >= body) {
      std::memmove(buffer, buffer + head.head_len, body);
      *len = body;
      return map_fetch_ok;
    }
  }
}

// A body is a tile only if the decoder takes all of it without complaint:
// an error page, an image of another kind or one with damaged pixels never
// reaches the tile directory.
int32_t check_body(const uint8_t* body, uint32_t len, int32_t zoom, int32_t column, int32_t row, uint32_t* picture) {
  const int32_t d = map_decode_tile_file(body, len, picture);
  if (d != map_decode_ok) {
    map_decode_report(d, zoom, column, row);
    txt_print(TX("Tile %i/%i/%i: the downloaded body is not a tile; not stored\n"), zoom, column, row);
    return map_fetch_not_a_tile;
  }
  // A palette of one colour: the tile is that colour, whatever its indices.
  if (be32(body + palette_at) == 3 && std::memcmp(body + palette_at + 4, txt_decipher(TX("PLTE")), 4) == 0) {
    const uint8_t* rgb = body + palette_at + 8;
    const uint32_t colour = uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | uint32_t{rgb[2]};
    for (int32_t i = 0; i < map_tile_pixels; i++) picture[i] = colour;
  }
  return map_fetch_ok;
}

int32_t fetch_once(map_fetch_client* c, int32_t zoom, int32_t column, int32_t row, uint8_t* buffer, uint32_t* len,
                   uint32_t* picture, int64_t* retry_ms) {
  const uint32_t address = resolve_server(c);
  if (address == 0) return map_fetch_no_address;
  link l{-1, nullptr, tim_now_ms() + c->deadline_ms, c->quit, 0};
  int32_t r = link_connect(&l, address, c->server.port);
  if (r == map_fetch_no_socket || r == map_fetch_no_connect) {
    txt_print(TX("Tile %i/%i/%i: no connection to %s port %i: %s\n"), zoom, column, row, c->server.host, c->server.port,
              net_error_text(l.error));
  } else if (r == map_fetch_timed_out) {
    txt_print(TX("Tile %i/%i/%i: no connection to %s port %i before the deadline\n"), zoom, column, row, c->server.host,
              c->server.port);
  } else if (r != map_fetch_ok) {
    report_wait_end(r, &l, zoom, column, row, 0);
  }
  if (r == map_fetch_ok && c->tls_context != nullptr) r = link_tls(&l, c, zoom, column, row);
  if (r == map_fetch_ok) {
    const int32_t n = make_request(c, zoom, column, row, reinterpret_cast<char*>(buffer), map_fetch_buffer_size);
    l.error = EMSGSIZE;
    r = n > 0 ? link_send(&l, buffer, static_cast<uint32_t>(n)) : map_fetch_send_failed;
    if (r == map_fetch_send_failed) {
      txt_print(TX("Tile %i/%i/%i: the request could not be sent: %s\n"), zoom, column, row, net_error_text(l.error));
    } else if (r != map_fetch_ok) {
      report_wait_end(r, &l, zoom, column, row, 0);
    }
  }
  if (r == map_fetch_ok) {
    txt_print(TX("Fetching tile %i/%i/%i\n"), zoom, column, row);
    r = receive_reply(&l, zoom, column, row, buffer, len, retry_ms);
  }
  link_close(&l);
  if (r == map_fetch_ok) r = check_body(buffer, *len, zoom, column, row, picture);
  return r;
}

// ---------------------------------------------------------------------------
// Storing

// Makes a directory unless it is there; a failure shows when the file is made.
void make_dir_upto(char* path, char* cut) {
  const char keep = *cut;
  *cut = 0;
  if (path[0] != 0) fs_make_dir(path);
  *cut = keep;
}

// The name as the system takes it (the file layer's separator rule).
void system_name(char* s) {
  for (; *s != 0; s++) {
    if (*s == '\\') *s = '/';
  }
}

// An exclusive temporary; a leftover of the same name can only come from
// an ended process that had this one's id, so it is removed and made again.
int create_exclusive(const char* temp) {
  for (int32_t attempt = 0; attempt < 2; attempt++) {
    int fd;
    do fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != EEXIST) return fd;
    unlink(temp);
  }
  return -1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Interface

int32_t map_parse_tile_url(const char* url, map_tile_server* out) {
  std::memset(out, 0, sizeof *out);
  if (url == nullptr) return map_url_bad_scheme;
  const char* p = url;
  if (starts_with_nocase(p, txt_decipher(TX("https://")))) {
    out->tls = 1;
    out->port = port_https;
    p += 8;
  } else if (starts_with_nocase(p, txt_decipher(TX("http://")))) {
    out->port = port_http;
    p += 7;
  } else {
    return map_url_bad_scheme;
  }
  int32_t r = parse_host(&p, out);
  if (r == map_url_ok) r = parse_port(&p, out);
  if (r == map_url_ok) r = parse_path(p, out);
  return r;
}

int32_t map_tile_request_path(const map_tile_server* s, int32_t zoom, int32_t column, int32_t row, char* out,
                              int32_t size) {
  const char* holders = txt_decipher(TX("{z}{x}{y}"));
  const int32_t values[3] = {zoom, column, row};
  int32_t n = 0;
  for (const char* p = s->path; *p != 0;) {
    char number[16];
    const char* piece = nullptr;
    int32_t k = 0;
    while (*p == '{' && k < 3 && std::strncmp(p, holders + 3 * k, 3) != 0) k++;
    if (*p == '{' && k < 3) {
      txt_format(number, TX("%i"), values[k]);
      piece = number;
      p += 3;
    } else {
      number[0] = *p++;
      number[1] = 0;
      piece = number;
    }
    if (!put(out, size, &n, piece)) return -1;
  }
  return n;
}

uint64_t map_backoff_until(map_backoff_table* t, int32_t zoom, int32_t column, int32_t row, uint64_t now_ms) {
  thr_lock(&t->lock);
  const map_backoff_entry* e = backoff_find(t, zoom, column, row);
  const uint64_t until = e != nullptr && e->until_ms > now_ms ? e->until_ms : 0;
  thr_unlock(&t->lock);
  return until;
}

// An expired entry keeps its failure count, so a tile that fails again
// after its wait waits longer; it is the first to give way to a new tile.
void map_backoff_failed(map_backoff_table* t, int32_t zoom, int32_t column, int32_t row, uint64_t now_ms,
                        int64_t retry_ms) {
  thr_lock(&t->lock);
  map_backoff_entry* e = backoff_find(t, zoom, column, row);
  if (e == nullptr) {
    e = &t->entries[0];
    for (map_backoff_entry& x : t->entries) {
      if (x.until_ms < e->until_ms) e = &x;
    }
    *e = map_backoff_entry{zoom, column, row, 0, 0};
  }
  e->failures++;
  const uint64_t until = now_ms + backoff_wait(e->failures, retry_ms);
  e->until_ms = until != 0 ? until : 1;
  thr_unlock(&t->lock);
}

void map_backoff_forget(map_backoff_table* t, int32_t zoom, int32_t column, int32_t row) {
  thr_lock(&t->lock);
  map_backoff_entry* e = backoff_find(t, zoom, column, row);
  if (e != nullptr) *e = map_backoff_entry{};
  thr_unlock(&t->lock);
}

int32_t map_fetch_init(map_fetch_client* c, const map_fetch_settings* s) {
  const char* url = s->url != nullptr ? s->url : txt_decipher(map_default_tile_server());
  const int32_t u = map_parse_tile_url(url, &c->server);
  if (u != map_url_ok) {
    txt_print(TX("Tile server URL \"%s\" refused: %s\n"), url, url_problem(u));
    return map_fetch_init_bad_url;
  }
  if (!identity_part(s->program, false) || !identity_part(s->version, false) || !identity_part(s->contact, true) ||
      std::strlen(s->program) + std::strlen(s->version) + std::strlen(s->contact) + 8 > map_user_agent_max) {
    txt_print(TX("The program's name, version and contact must be short printable words\n"));
    return map_fetch_init_bad_identity;
  }
  txt_format(c->user_agent, TX("%s/%s (+%s)"), s->program, s->version, s->contact);
  c->deadline_ms = s->deadline_ms != 0 ? s->deadline_ms : map_fetch_deadline_default_ms;
  c->quit = s->quit;
  c->tls_context = nullptr;
  c->tls_bio_method = nullptr;
  c->last_address = 0;
  for (map_backoff_entry& e : c->backoff.entries) e = map_backoff_entry{};
  c->downloaded.store(0, std::memory_order_relaxed);
  if (c->server.tls == 0) return map_fetch_init_ok;
  const int32_t t = tls_start_context(c, s->ca_file);
  if (t != map_fetch_init_ok) map_fetch_close(c);
  return t;
}

void map_fetch_close(map_fetch_client* c) {
  SSL_CTX_free(static_cast<SSL_CTX*>(c->tls_context));
  BIO_meth_free(static_cast<BIO_METHOD*>(c->tls_bio_method));
  c->tls_context = nullptr;
  c->tls_bio_method = nullptr;
}

int32_t map_fetch_tile(map_fetch_client* c, int32_t zoom, int32_t column, int32_t row, uint8_t* buffer, uint32_t* len,
                       uint32_t* picture) {
  *len = 0;
  if (!in_range(zoom, column, row)) {
    txt_print(TX("Tile %i/%i/%i is outside its zoom's range; not fetched\n"), zoom, column, row);
    return map_fetch_out_of_range;
  }
  if (c->quit != nullptr && c->quit->load(std::memory_order_relaxed) != 0) return map_fetch_quit;
  const uint64_t waits_until = map_backoff_until(&c->backoff, zoom, column, row, tim_now_ms());
  if (waits_until != 0) {
    txt_print(TX("Tile %i/%i/%i failed lately; not asked for again yet\n"), zoom, column, row);
    return map_fetch_backing_off;
  }
  int64_t retry_ms = -1;
  const int32_t r = fetch_once(c, zoom, column, row, buffer, len, picture, &retry_ms);
  if (r == map_fetch_ok) {
    map_backoff_forget(&c->backoff, zoom, column, row);
  } else {
    *len = 0;
    if (r != map_fetch_quit) map_backoff_failed(&c->backoff, zoom, column, row, tim_now_ms(), retry_ms);
  }
  return r;
}

int32_t map_store_tile_file(const char* tile_dir, int32_t zoom, int32_t column, int32_t row, const uint8_t* body,
                            uint32_t len) {
  char path[map_tile_path_max];
  char temp[map_tile_path_max + temp_suffix_max];
  if (!map_tile_file_path(path, tile_dir, zoom, column, row)) {
    txt_print(TX("Tile directory name too long for tile files\n"));
    return map_store_path_too_long;
  }
  system_name(path);
  // The tile directory, then the zoom's, then the column's.
  char* cuts[3] = {};
  int32_t found = 0;
  for (char* p = path + std::strlen(path); p > path && found < 3;) {
    if (*--p == '/') cuts[found++] = p;
  }
  for (int32_t i = found - 1; i >= 0; i--) make_dir_upto(path, cuts[i]);
  txt_format(temp, TX("%s.%u-%u.part"), path, static_cast<uint32_t>(getpid()), thr_current_id());
  const int fd = create_exclusive(temp);
  if (fd < 0) {
    txt_print(TX("Tile %i/%i/%i: %s could not be created (error %i); not stored\n"), zoom, column, row, temp, errno);
    return map_store_no_temporary;
  }
  const fs_handle h = fs_from_fd(fd);
  const bool written = fs_write_soft(h, body, len) == static_cast<int32_t>(len);
  const int32_t write_error = errno;
  const bool closed = fs_close(h) == 0;
  if (!written || !closed) {
    fs_delete(temp);
    txt_print(TX("Tile %i/%i/%i: writing %s failed (error %i); not stored\n"), zoom, column, row, temp,
              written ? errno : write_error);
    return map_store_write_failed;
  }
  // Renamed over whatever is there: a tile is fetched only when the file
  // reader found none or could not take it, and another viewer's copy of
  // the same tile is as good as this one.
  if (rename(temp, path) != 0) {
    const int32_t e = errno;
    fs_delete(temp);
    txt_print(TX("Tile %i/%i/%i: %s could not be renamed (error %i); not stored\n"), zoom, column, row, temp, e);
    return map_store_rename_failed;
  }
  return map_store_ok;
}

int32_t map_download_tile(map_fetch_client* c, const char* tile_dir, int32_t zoom, int32_t column, int32_t row,
                          uint8_t* buffer, uint32_t* picture) {
  uint32_t len = 0;
  const int32_t r = map_fetch_tile(c, zoom, column, row, buffer, &len, picture);
  if (r == map_fetch_ok && map_store_tile_file(tile_dir, zoom, column, row, buffer, len) == map_store_ok) {
    c->downloaded.fetch_add(1, std::memory_order_relaxed);
  }
  return r;
}
