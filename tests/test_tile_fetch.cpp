// Tile download: server URLs, the reply head reader, the back-off table,
// fetches from a loopback HTTP and HTTPS server started by each test (with
// a certificate authority made here), and storing tiles in the single-file
// layout, also while another writer and a reader share the directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mapview/http_reply.h"
#include "mapview/tile_decode.h"
#include "mapview/tile_fetch.h"
#include "mapview/tile_store.h"
#include "runtime/thr.h"
#include "tile_images.h"
#include "tile_server.h"

namespace {

using namespace tile_images;
using namespace tile_server;
namespace stdfs = std::filesystem;

// Deadline for fetches that should end on their own. Tests that expect any code other than
// map_fetch_timed_out depend on it being far longer than a loopback fetch takes, so a client that
// waits for the close instead of stopping at the announced length shows up as a timeout.
constexpr uint32_t long_deadline_ms = 20000;  // never reached by a fetch that behaves
// Deadline for the silent-server and hanging-connect tests: long enough to pass a slow machine's
// connect to loopback, short enough to keep those tests quick.
constexpr uint32_t short_deadline_ms = 300;   // for the silent server

// ---------------------------------------------------------------------------
// Helpers

struct tile_dir {
  std::string path;
  // Each directory gets its own name from the process id plus a per-process counter, so test
  // processes running side by side and several tile_dir objects in one test never share a tree.
  // remove_all first clears anything left under the same name by an earlier process with the same
  // id.
  tile_dir() {
    static int counter = 0;
    path = (stdfs::temp_directory_path() / ("map_fetch_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
               .string();
    stdfs::remove_all(path);
    stdfs::create_directories(path);
  }
  // Removes the whole tree, including every tile and directory the code under test stored there.
  ~tile_dir() { stdfs::remove_all(path); }
  // Gives the z/x/y.png path the single-file layout is expected to use, so tests can read back
  // exactly what was stored.
  std::string tile(int z, int x, int y) const {
    return path + "/" + std::to_string(z) + "/" + std::to_string(x) + "/" + std::to_string(y) + ".png";
  }
};

// Reads the whole file as bytes. A missing file yields an empty result, and the writers test
// counts on that to mean "not written yet".
bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Collects the names of regular files at any depth, without their directories. A directory that
// does not exist gives an empty list. Tests use it to show that no temporary file is left next to
// the tile.
std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> names;
  if (!stdfs::exists(dir)) return names;
  for (const auto& e : stdfs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  return names;
}

// Reinterprets bytes as characters so a tile body can be glued into a reply string unchanged.
std::string text_of(const bytes& b) { return std::string(b.begin(), b.end()); }

// Builds the paletted test image once, on first use, and shares it across tests. .file is the
// encoded bytes a server sends; .expected is the picture decoding must produce.
const made_image& good_tile() {
  static const made_image m = [] {
    image_plan s;
    s.depth = 4;
    s.entries = 16;
    s.filter = -1;
    return make_image(s);
  }();
  return m;
}

// A palette of one colour (0x123456) with every index 0.
bytes one_colour_tile() { return one_colour_image(0x123456); }

// ---------------------------------------------------------------------------
// Certificates made at test time

struct pki {
  // Owns one key and its certificate; the destructor frees both, and OpenSSL's free calls accept
  // null, so a half-made pki is still released.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~pki() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// Builds an extension from its configuration text (for example "critical,CA:TRUE") in the given
// context and appends it as the last extension (-1). The certificate keeps its own copy, so the
// local one is freed.
void add_extension(X509* x, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  ASSERT_NE(e, nullptr) << value;
  X509_add_ext(x, e, -1);
  X509_EXTENSION_free(e);
}

// An authority (issuer null) or a server certificate for the names in san.
void make_certificate(pki* out, const char* common_name, const pki* issuer, const char* san) {
  // Shared across calls so each certificate made in the process gets a distinct serial number.
  static long serial = 1;
  out->key = EVP_EC_gen("P-256");
  ASSERT_NE(out->key, nullptr);
  X509* x = X509_new();
  out->cert = x;
  // Version field 2 is X.509 v3, which extensions require.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Valid from one hour in the past to one day ahead, so a small clock difference cannot make the
  // certificate not yet valid during the test.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, out->key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // With no issuer the certificate is self-signed: its issuer name is its own subject name.
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer->cert) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells the extension code which certificate issues this one. For an authority that
  // is the certificate itself, which the subject key identifier hash needs.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer->cert : x, x, nullptr, nullptr, 0);
  if (issuer == nullptr) {
    add_extension(x, &ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(x, &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(x, &ctx, NID_subject_key_identifier, "hash");
  } else {
    add_extension(x, &ctx, NID_basic_constraints, "CA:FALSE");
    add_extension(x, &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(x, &ctx, NID_subject_alt_name, san);
  }
  // Signed with SHA-256 by the issuer's key, or by its own key when it is an authority.
  ASSERT_GT(X509_sign(x, issuer != nullptr ? issuer->key : out->key, EVP_sha256()), 0);
}

// Writes the certificate in PEM form; the client reads it back as its ca_file of trusted
// authorities.
void write_pem(const std::string& path, X509* cert) {
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert);
  fclose(f);
}

// Lets a unique_ptr release a client: map_fetch_close frees what map_fetch_init set up, then the
// object itself is deleted.
struct client_closer {
  void operator()(map_fetch_client* c) const {
    map_fetch_close(c);
    delete c;
  }
};
using client_ptr = std::unique_ptr<map_fetch_client, client_closer>;

// These three values must reappear as "program/version (+contact)" in the User-Agent line the
// server receives.
const char* const agent_program = "mapview_test";
const char* const agent_version = "2.1";
const char* const agent_contact = "https://example.org/mapview";

// Uses EXPECT rather than ASSERT, so a refused init is reported and the client is still returned.
// The settings hold pointers into url and ca_file, which outlive the init call. An empty ca_file
// is passed as an empty string, not null.
client_ptr make_client(const std::string& url, uint32_t deadline_ms = long_deadline_ms,
                       const std::atomic<int32_t>* quit = nullptr, const std::string& ca_file = "") {
  client_ptr c(new map_fetch_client());
  map_fetch_settings s{url.c_str(), agent_program, agent_version, agent_contact, ca_file.c_str(), deadline_ms, quit};
  EXPECT_EQ(map_fetch_init(c.get(), &s), map_fetch_init_ok) << url;
  return c;
}

// One tile fetch: the result code, the body bytes the client kept, and the decoded pixels.
struct fetched {
  int32_t code;
  bytes body;
  picture p;
};

// The picture is first filled with 0xABCDEF so tests can tell whether decoding wrote it. len
// starts at an arbitrary value, and the body is taken as the first len bytes as map_fetch_tile
// leaves it.
fetched fetch(map_fetch_client* c, int z, int x, int y) {
  std::vector<uint8_t> buffer(map_fetch_buffer_size);
  fetched f{0, {}, picture(map_tile_pixels, 0xABCDEF)};
  uint32_t len = 12345;
  f.code = map_fetch_tile(c, z, x, y, buffer.data(), &len, f.p.data());
  f.body.assign(buffer.begin(), buffer.begin() + len);
  return f;
}

// Fetches and stores through map_download_tile into d. A local picture receives the pixels when
// the caller does not want them.
int32_t download(map_fetch_client* c, const tile_dir& d, int z, int x, int y, picture* p = nullptr) {
  std::vector<uint8_t> buffer(map_fetch_buffer_size);
  picture own(map_tile_pixels);
  return map_download_tile(c, d.path.c_str(), z, x, y, buffer.data(), p != nullptr ? p->data() : own.data());
}

// ---------------------------------------------------------------------------
// Server URLs

struct url_case {
  // Expected outcome for one URL. tls is 1 for https, and the port is the given one or the scheme
  // default (80 or 443). Host and port are only checked when parsing succeeds.
  const char* url;
  int32_t code;
  int32_t tls;
  const char* host;
  int32_t port;
};

TEST(TileFetch, ServerUrlsAreParsedOrRefused) {
  // Accepted cases show that scheme and host are case-insensitive (the host comes back
  // lower-cased) and that {z}, {x} and {y} may come in any order. Refused cases cover userinfo,
  // IPv6 literals, empty or malformed labels, CR LF that would inject a header, ports outside
  // 1..65535 or over-long, a missing or repeated placeholder, an unknown placeholder, a fragment,
  // a space and a stray brace.
  const url_case cases[] = {
      {"http://tiles.example.org/{z}/{x}/{y}.png", map_url_ok, 0, "tiles.example.org", 80},
      {"HTTPS://Tiles.Example.ORG/{z}/{x}/{y}.png", map_url_ok, 1, "tiles.example.org", 443},
      {"http://127.0.0.1:8080/a/{z}/{y}/{x}.png?style=1", map_url_ok, 0, "127.0.0.1", 8080},
      {"https://host:1/{x}{y}{z}", map_url_ok, 1, "host", 1},
      {"ftp://host/{z}/{x}/{y}", map_url_bad_scheme, 0, "", 0},
      {"http:/host/{z}/{x}/{y}", map_url_bad_scheme, 0, "", 0},
      {"http://user@host/{z}/{x}/{y}", map_url_bad_host, 0, "", 0},
      {"http://[::1]/{z}/{x}/{y}", map_url_bad_host, 0, "", 0},
      {"http:///{z}/{x}/{y}", map_url_bad_host, 0, "", 0},
      {"http://.host/{z}/{x}/{y}", map_url_bad_host, 0, "", 0},
      {"http://a..b/{z}/{x}/{y}", map_url_bad_host, 0, "", 0},
      {"http://ho st/{z}/{x}/{y}", map_url_bad_host, 0, "", 0},
      {"http://host\r\nX: 1/{z}/{x}/{y}", map_url_bad_host, 0, "", 0},
      {"http://host:0/{z}/{x}/{y}", map_url_bad_port, 0, "", 0},
      {"http://host:65536/{z}/{x}/{y}", map_url_bad_port, 0, "", 0},
      {"http://host:/{z}/{x}/{y}", map_url_bad_port, 0, "", 0},
      {"http://host:080080/{z}/{x}/{y}", map_url_bad_port, 0, "", 0},
      {"http://host", map_url_bad_path, 0, "", 0},
      {"http://host:81", map_url_bad_path, 0, "", 0},
      {"http://host/{z}/{x}.png", map_url_bad_path, 0, "", 0},
      {"http://host/{z}/{x}/{y}/{z}.png", map_url_bad_path, 0, "", 0},
      {"http://host/{z}/{x}/{y}.png#top", map_url_bad_path, 0, "", 0},
      {"http://host/{z}/{x}/{y} .png", map_url_bad_path, 0, "", 0},
      {"http://host/{z}/{x}/{y}.png\r\nX: 1", map_url_bad_path, 0, "", 0},
      {"http://host/{s}/{z}/{x}/{y}.png", map_url_bad_path, 0, "", 0},
      {"http://host/{z}/{x}/{y}}.png", map_url_bad_path, 0, "", 0},
  };
  // Refused URLs are checked only for their code, since the parsed fields are then undefined.
  for (const url_case& c : cases) {
    map_tile_server s;
    EXPECT_EQ(map_parse_tile_url(c.url, &s), c.code) << c.url;
    if (c.code != map_url_ok) continue;
    EXPECT_EQ(s.tls, c.tls) << c.url;
    EXPECT_STREQ(s.host, c.host) << c.url;
    EXPECT_EQ(s.port, c.port) << c.url;
  }
  // A host of 254 characters and a path of over 600 characters are too long to be taken.
  map_tile_server s;
  EXPECT_EQ(map_parse_tile_url((std::string("http://") + std::string(254, 'a') + "/{z}/{x}/{y}").c_str(), &s),
            map_url_bad_host);
  EXPECT_EQ(map_parse_tile_url(("http://h/" + std::string(600, 'p') + "/{z}/{x}/{y}").c_str(), &s), map_url_bad_path);
}

TEST(TileFetch, TheDefaultServerIsAnHttpsUrl) {
  map_tile_server s;
  // The built-in server text is passed through txt_decipher before parsing. It must name https and
  // give no explicit port.
  ASSERT_EQ(map_parse_tile_url(txt_decipher(map_default_tile_server()), &s), map_url_ok);
  EXPECT_EQ(s.tls, 1);
  EXPECT_EQ(s.port_given, 0);
}

TEST(TileFetch, RequestPathsHoldTheTileNumbers) {
  map_tile_server s;
  // %7B is passed through as literal text; only the exact brace placeholders are replaced.
  ASSERT_EQ(map_parse_tile_url("http://h/m/{y}-{x}/{z}.png?k=%7B", &s), map_url_ok);
  char out[64];
  // 262143 is 2^18 − 1, the last x at zoom 18. The result "/m/7-262143/18.png?k=%7B" has 24
  // characters, and the return value is that length without the terminating NUL.
  EXPECT_EQ(map_tile_request_path(&s, 18, 262143, 7, out, sizeof out), 24);
  EXPECT_STREQ(out, "/m/7-262143/18.png?k=%7B");
  // With room for only 20 bytes the 24-character path cannot fit, so -1 is returned rather than a
  // cut-off path.
  EXPECT_EQ(map_tile_request_path(&s, 18, 262143, 7, out, 20), -1);
}

TEST(TileFetch, IdentitiesThatWouldBreakTheHeaderAreRefused) {
  struct identity {
    const char* program;
    const char* version;
    const char* contact;
  };
  // Each identity would break the "program/version (+contact)" header: an empty or null part, a
  // space or slash in the program, CR LF, or a parenthesis in the contact.
  const identity bad[] = {
      {"", "1", "https://c"},         {"map view", "1", "https://c"},
      {"map/view", "1", "https://c"}, {"map", "1\r\nX: y", "https://c"},
      {"map", "1", "https://c (x)"},  {"map", "1", ""},
      {"map", "1", "https://c\r\n"},  {nullptr, "1", "https://c"},
  };
  // Each client is closed even though init refused it, so map_fetch_close has to cope with a
  // client init did not finish.
  for (const identity& i : bad) {
    map_fetch_client c{};
    map_fetch_settings s{"http://h/{z}/{x}/{y}", i.program, i.version, i.contact, nullptr, 1000, nullptr};
    EXPECT_EQ(map_fetch_init(&c, &s), map_fetch_init_bad_identity) << (i.program ? i.program : "(null)");
    map_fetch_close(&c);
  }
  map_fetch_client c{};
  map_fetch_settings s{"gopher://h/", "map", "1", "https://c", nullptr, 1000, nullptr};
  EXPECT_EQ(map_fetch_init(&c, &s), map_fetch_init_bad_url);
  s.url = "https://h/{z}/{x}/{y}";
  // An authority file that cannot be read refuses an https client with map_fetch_init_no_tls and
  // leaves no TLS context behind.
  s.ca_file = "/nonexistent/authorities.pem";
  EXPECT_EQ(map_fetch_init(&c, &s), map_fetch_init_no_tls);
  EXPECT_EQ(c.tls_context, nullptr);
}

// ---------------------------------------------------------------------------
// Reply heads

struct head_case {
  // One parser case. room is the buffer size the reply must fit. status is 0 when the head is
  // incomplete and -1 when the status line itself is malformed. length is -1 when no
  // Content-Length was read.
  const char* name;
  std::string head;
  uint32_t room;
  int32_t code;
  int32_t status;
  int64_t length;
};

TEST(TileFetch, ReplyHeadsAreReadLineByLine) {
  const std::string end = "\r\n\r\n";
  // A repeated Content-Length is taken only when its values agree; with 9 and then 10 the first
  // value stays and the reply is malformed. "X-Content-Length" must not match. A length is plain
  // decimal digits. Obsolete line folding, a bare CR and a NUL are refused. A length too large is
  // clamped to map_http_number_max and reported as too long.
  const head_case cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\nContent-Length: 1234" + end, 102400, map_http_complete, 200, 1234},
      {"no space after the colon", "HTTP/1.1 200 OK\r\nContent-Length:1234" + end, 102400, map_http_complete, 200,
       1234},
      {"lower case", "HTTP/1.1 200 OK\r\ncontent-length: 77" + end, 102400, map_http_complete, 200, 77},
      {"mixed case, tabs", "HTTP/1.0 200 OK\r\ncOnTeNt-LeNgTh:\t 88 \t" + end, 102400, map_http_complete, 200, 88},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 5\n\n", 102400, map_http_complete, 200, 5},
      {"no reason", "HTTP/1.1 404\r\nX: y" + end, 102400, map_http_complete, 404, -1},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0" + end, 102400, map_http_complete, 200, 0},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 9" + end, 102400,
       map_http_complete, 200, 9},
      {"a name that ends like the field", "HTTP/1.1 200 OK\r\nX-Content-Length: 5" + end, 102400, map_http_complete,
       200, -1},
      {"header not ended", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n", 102400, map_http_incomplete, 0, -1},
      {"first bytes only", "HTT", 102400, map_http_incomplete, 0, -1},
      {"not HTTP at all", "SSH-2.0-x", 102400, map_http_malformed, -1, -1},
      {"garbage from the first byte", "<", 102400, map_http_malformed, -1, -1},
      {"bad version", "HTTP/11 200 OK" + end, 102400, map_http_malformed, -1, -1},
      {"status of two digits", "HTTP/1.1 20 OK" + end, 102400, map_http_malformed, -1, -1},
      {"status glued to the reason", "HTTP/1.1 200OK" + end, 102400, map_http_malformed, -1, -1},
      {"status below 100", "HTTP/1.1 099 X" + end, 102400, map_http_malformed, -1, -1},
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nContent-Length: 10" + end, 102400,
       map_http_malformed, 200, 9},
      {"length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +9" + end, 102400, map_http_malformed, 200, -1},
      {"length with a unit", "HTTP/1.1 200 OK\r\nContent-Length: 9 bytes" + end, 102400, map_http_malformed, 200, -1},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:" + end, 102400, map_http_malformed, 200, -1},
      {"space before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 9" + end, 102400, map_http_malformed, 200, -1},
      {"no colon", "HTTP/1.1 200 OK\r\nContent-Length 9" + end, 102400, map_http_malformed, 200, -1},
      {"folded line", "HTTP/1.1 200 OK\r\nX: a\r\n b" + end, 102400, map_http_malformed, 200, -1},
      {"carriage return inside a line", "HTTP/1.1 200 OK\r\nX: a\rb" + end, 102400, map_http_malformed, 200, -1},
      {"NUL inside a line", std::string("HTTP/1.1 200 OK\r\nX: a\0b", 24) + end, 102400, map_http_malformed, 200, -1},
      {"length past the room", "HTTP/1.1 200 OK\r\nContent-Length: 102400" + end, 102400, map_http_too_long, 200,
       102400},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999" + end, 102400, map_http_too_long,
       200, map_http_number_max},
      {"head fills the room", "HTTP/1.1 200 OK\r\nX: " + std::string(60, 'a'), 64, map_http_too_long, 0, -1},
      {"whole head beyond the room", "HTTP/1.1 200 OK\r\nX: y" + end, 20, map_http_too_long, 200, -1},
  };
  // content_length is compared for too-long results as well, so the parser reports the length it
  // saw even when it refuses.
  for (const head_case& c : cases) {
    map_http_reply r;
    const int32_t code = map_http_parse_reply(reinterpret_cast<const uint8_t*>(c.head.data()),
                                              static_cast<uint32_t>(c.head.size()), c.room, &r);
    EXPECT_EQ(code, c.code) << c.name;
    if (code == map_http_complete || code == map_http_too_long) {
      EXPECT_EQ(r.content_length, c.length) << c.name;
    }
    // Every complete case ends at its blank line, so head_len must equal the whole input.
    if (code == map_http_complete) {
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(r.head_len, c.head.size()) << c.name;
    }
  }
}

TEST(TileFetch, TheLengthThatFitsTheRoomExactlyIsTaken) {
  // The head is 39 bytes, so with room 99 head plus 60-byte body fills the room exactly and is
  // taken. With room 98 it is one byte over and too long: the rule is head_len + length <= room.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n";
  map_http_reply r;
  const uint32_t room = static_cast<uint32_t>(head.size()) + 60;
  EXPECT_EQ(
      map_http_parse_reply(reinterpret_cast<const uint8_t*>(head.data()), static_cast<uint32_t>(head.size()), room, &r),
      map_http_complete);
  EXPECT_EQ(map_http_parse_reply(reinterpret_cast<const uint8_t*>(head.data()), static_cast<uint32_t>(head.size()),
                                 room - 1, &r),
            map_http_too_long);
}

// The reference is the C library's own conversion of a broken-down UTC time.
int64_t reference_seconds(int year, int month, int day, int h, int m, int s) {
  // tm_year counts from 1900 and tm_mon from 0. timegm reads the fields as UTC, unlike mktime,
  // which uses the local zone.
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return static_cast<int64_t>(timegm(&t));
}

TEST(TileFetch, DatesInTheFixedFormAreRead) {
  struct date_case {
    const char* text;
    int64_t seconds;
  };
  // Only the fixed "Day, DD Mon YYYY HH:MM:SS GMT" form is read, and anything else gives -1. 2000
  // is a leap year (divisible by 400) while 2100 is not, so March 1 2100 checks the day count
  // after a non-leap February. 2038-12-31 lies past what a signed 32-bit second count can hold.
  const date_case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", reference_seconds(1994, 11, 6, 8, 49, 37)},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 23:59:59 GMT", reference_seconds(2000, 2, 29, 23, 59, 59)},
      {"Mon, 01 Mar 2100 12:00:00 GMT", reference_seconds(2100, 3, 1, 12, 0, 0)},
      {"Fri, 31 Dec 2038 06:07:08 GMT", reference_seconds(2038, 12, 31, 6, 7, 8)},
      {"Sun, 06 Nov 1994 08:49:37 UTC", -1},
      {"Sunday, 06-Nov-94 08:49:37 GMT", -1},
      {"Sun Nov  6 08:49:37 1994", -1},
      {"Sun, 06 Foo 1994 08:49:37 GMT", -1},
      {"Sun, 32 Nov 1994 08:49:37 GMT", -1},
      {"Sun, 06 Nov 1994 24:49:37 GMT", -1},
      {"Sun, 06 Nov 19x4 08:49:37 GMT", -1},
  };
  for (const date_case& c : cases) {
    EXPECT_EQ(map_http_parse_date(c.text, static_cast<uint32_t>(strlen(c.text))), c.seconds) << c.text;
  }
}

// The field name is matched without regard to case. The seconds form sets retry_after. The date
// form sets retry_at along with the reply's Date, 120 s apart. A value that is neither leaves both
// at -1.
TEST(TileFetch, RetryAfterIsReadInBothForms) {
  const std::string a = "HTTP/1.1 429 Too Many\r\nretry-after: 120\r\n\r\n";
  const std::string b =
      "HTTP/1.1 503 Busy\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nRetry-After: Sun, 06 Nov 1994 08:51:37 GMT\r\n\r\n";
  const std::string c = "HTTP/1.1 503 Busy\r\nRetry-After: soon\r\n\r\n";
  map_http_reply r;
  ASSERT_EQ(
      map_http_parse_reply(reinterpret_cast<const uint8_t*>(a.data()), static_cast<uint32_t>(a.size()), 102400, &r),
      map_http_complete);
  EXPECT_EQ(r.retry_after, 120);
  EXPECT_EQ(r.retry_at, -1);
  ASSERT_EQ(
      map_http_parse_reply(reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()), 102400, &r),
      map_http_complete);
  EXPECT_EQ(r.retry_after, -1);
  EXPECT_EQ(r.retry_at - r.date, 120);
  ASSERT_EQ(
      map_http_parse_reply(reinterpret_cast<const uint8_t*>(c.data()), static_cast<uint32_t>(c.size()), 102400, &r),
      map_http_complete);
  EXPECT_EQ(r.retry_after, -1);
  EXPECT_EQ(r.retry_at, -1);
}

// ---------------------------------------------------------------------------
// Back-off table

TEST(TileFetch, BackOffDoublesUpToItsLimitAndHonoursTheServer) {
  // A zeroed table has no entries, and 0 from map_backoff_until means "no wait".
  map_backoff_table t{};
  const uint64_t now = 5000000;
  EXPECT_EQ(map_backoff_until(&t, 3, 1, 2, now), 0u);
  uint64_t expected_wait = map_backoff_first_ms;
  uint64_t at = now;
  // With no server value (-1), each failure doubles the wait from map_backoff_first_ms up to
  // map_backoff_max_ms. The query at exactly at + expected_wait returning 0 shows the wait ends at
  // that instant.
  for (int failure = 1; failure <= 7; failure++) {
    map_backoff_failed(&t, 3, 1, 2, at, -1);
    EXPECT_EQ(map_backoff_until(&t, 3, 1, 2, at), at + expected_wait) << failure;
    EXPECT_EQ(map_backoff_until(&t, 3, 1, 2, at + expected_wait), 0u) << "the wait has ended";
    at += expected_wait;
    expected_wait = std::min<uint64_t>(expected_wait * 2, map_backoff_max_ms);
  }
  EXPECT_EQ(map_backoff_until(&t, 3, 1, 3, now), 0u) << "other tiles are not held back";
  // A server-given wait of 7000 ms replaces the doubled wait rather than adding to it, even after
  // seven failures.
  map_backoff_failed(&t, 3, 1, 2, now, 7000);
  EXPECT_EQ(map_backoff_until(&t, 3, 1, 2, now), now + 7000);
  // A server value far beyond reason is clamped to map_retry_after_max_ms.
  map_backoff_failed(&t, 3, 1, 2, now, 999999999999);
  EXPECT_EQ(map_backoff_until(&t, 3, 1, 2, now), now + map_retry_after_max_ms);
  // Forgetting a tile clears its count, so the next failure starts again at the first wait.
  map_backoff_forget(&t, 3, 1, 2);
  EXPECT_EQ(map_backoff_until(&t, 3, 1, 2, now), 0u);
  map_backoff_failed(&t, 3, 1, 2, now, -1);
  EXPECT_EQ(map_backoff_until(&t, 3, 1, 2, now), now + map_backoff_first_ms) << "a success starts the count again";
}

TEST(TileFetch, AFullBackOffTableGivesUpTheEntryThatEndsFirst) {
  map_backoff_table t{};
  const uint64_t now = 1000000;
  // Fills every slot with waits of 1000 + i ms, so slot 0's 1000 ms ends first.
  for (int i = 0; i < map_backoff_slots; i++) map_backoff_failed(&t, 10, i, 0, now, 1000 + i);
  // The new tile finds no free slot and takes the place of the entry that ends earliest (x = 0).
  // The others keep their own end times, as x = 1 shows.
  map_backoff_failed(&t, 10, 999, 0, now, 500000);
  EXPECT_EQ(map_backoff_until(&t, 10, 0, 0, now), 0u) << "the shortest wait made room";
  EXPECT_EQ(map_backoff_until(&t, 10, 1, 0, now), now + 1001);
  EXPECT_EQ(map_backoff_until(&t, 10, 999, 0, now), now + 500000);
}

// ---------------------------------------------------------------------------
// Fetching over HTTP

TEST(TileFetch, AGoodTileIsFetchedStoredAndFoundByTheFileReader) {
  // The server answers every request with the good tile.
  loopback_server server(always({{reply_200(good_tile().file)}}));
  client_ptr c = make_client(http_url(server.port()));
  tile_dir d;
  picture p(map_tile_pixels);
  ASSERT_EQ(download(c.get(), d, 5, 10, 12, &p), map_fetch_ok);
  EXPECT_EQ(p, good_tile().expected);
  // The stored file is byte-for-byte the body the server sent, not a re-encoded image.
  EXPECT_EQ(read_file(d.tile(5, 10, 12)), good_tile().file);
  // downloaded counts tiles that were stored.
  EXPECT_EQ(c->downloaded.load(), 1u);
  EXPECT_EQ(files_under(d.path), std::vector<std::string>{"12.png"}) << "no temporary is left";
  picture again(map_tile_pixels);
  // The file reader returns 0 on success and must decode the stored file to the same pixels the
  // download gave.
  EXPECT_EQ(map_read_file_tile(d.path.c_str(), 5, 10, 12, again.data()), 0);
  EXPECT_EQ(again, good_tile().expected);
}

TEST(TileFetch, TheRequestNamesTheHostTheProgramAndWhatItTakes) {
  loopback_server server(always({{reply_200(good_tile().file)}}));
  client_ptr c = make_client(http_url(server.port()));
  ASSERT_EQ(fetch(c.get(), 7, 100, 27).code, map_fetch_ok);
  const std::vector<std::string> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The path comes from the server URL with z=7, x=100, y=27 substituted. The Host line carries
  // the port because the URL gave one. "Connection: close" asks for one reply per connection.
  const std::string expected =
      "GET /tiles/7/100/27.png HTTP/1.1\r\n"
      "Host: 127.0.0.1:" +
      std::to_string(server.port()) +
      "\r\n"
      "User-Agent: mapview_test/2.1 (+https://example.org/mapview)\r\n"
      "Accept: image/png\r\n"
      "Connection: close\r\n\r\n";
  EXPECT_EQ(seen[0], expected);
}

TEST(TileFetch, ADefaultPortStaysOutOfTheHostLine) {
  map_fetch_client c{};
  // No port is named, so port_given stays 0, which keeps the default port out of the Host line.
  map_fetch_settings s{"http://tiles.example.org/{z}/{x}/{y}.png", "p", "1", "https://c", nullptr, 100, nullptr};
  ASSERT_EQ(map_fetch_init(&c, &s), map_fetch_init_ok);
  EXPECT_EQ(c.server.port_given, 0);
  EXPECT_STREQ(c.user_agent, "p/1 (+https://c)");
  map_fetch_close(&c);
}

// A reply plan (from tile_server) lists the pieces the server sends and whether it holds the
// connection open afterwards. The expected code is what the client must answer.
struct reply_case {
  const char* name;
  reply_plan plan;
  int32_t code;
};

// Replies the client must take, in every shape a server may give them.
TEST(TileFetch, RepliesInAnyShapeAreTaken) {
  // The head is the full reply minus its last t.size() bytes, which is exactly the body.
  const bytes& t = good_tile().file;
  const std::string whole = reply_200(t);
  const std::string head = whole.substr(0, whole.size() - t.size());
  // Splits at several points show the client keeps reading until it has the head and then the
  // announced body. "Held open" shows it stops after Content-Length bytes without waiting for the
  // close. Extra bytes past the body are ignored.
  const reply_case cases[] = {
      {"lower-case field names",
       {{"HTTP/1.1 200 OK\r\ncontent-type: image/png\r\ncontent-length: " + std::to_string(t.size()) + "\r\n\r\n" +
         text_of(t)}},
       map_fetch_ok},
      {"no space after the colon", {{reply_200(t, "Content-Length:")}}, map_fetch_ok},
      {"split inside the head", {{whole.substr(0, 30), whole.substr(30, 3), whole.substr(33)}}, map_fetch_ok},
      {"split between head and body", {{head, text_of(t)}}, map_fetch_ok},
      {"body byte by byte at its end",
       {{whole.substr(0, whole.size() - 3), whole.substr(whole.size() - 3, 1), whole.substr(whole.size() - 2, 1),
         whole.substr(whole.size() - 1)}},
       map_fetch_ok},
      {"held open after the body", {{whole}, true}, map_fetch_ok},
      {"bytes after the announced body", {{whole + "trailing bytes"}}, map_fetch_ok},
  };
  for (const reply_case& rc : cases) {
    loopback_server server(always(rc.plan));
    client_ptr c = make_client(http_url(server.port()));
    const fetched f = fetch(c.get(), 4, 3, 2);
    EXPECT_EQ(f.code, rc.code) << rc.name;
    EXPECT_EQ(f.body, t) << rc.name;
    EXPECT_EQ(f.p, good_tile().expected) << rc.name;
  }
}

// PNG colour type 2 is truecolour. The decoder only takes paletted tiles, so this image must be
// refused.
bytes other_kind_of_image() {
  image_plan s;
  s.colour_type = 2;  // three colours per pixel, no palette
  s.depth = 8;
  picture unused;
  return serialise(image_chunks(s, &unused));
}

// Flips every bit of three bytes after the first "IDAT" found. If none is found, the bytes are
// returned unchanged.
bytes damaged_pixels() {
  bytes b = good_tile().file;
  // The first bytes of the deflate stream after the pixel-data chunk's type.
  for (size_t i = 0; i + 4 < b.size(); i++) {
    if (std::memcmp(&b[i], "IDAT", 4) == 0) {
      b[i + 6] ^= 0xFF;
      b[i + 7] ^= 0xFF;
      b[i + 8] ^= 0xFF;
      break;
    }
  }
  return b;
}

// Replies that must never give a tile, and never put a file in the tile
// directory. Those marked held open keep the connection after their last
// byte: a client that did not end the fetch by itself would wait for the
// (long) deadline and answer map_fetch_timed_out instead.
TEST(TileFetch, FaultyRepliesAreRefusedAndNeverStored) {
  const bytes& t = good_tile().file;
  const std::string html = "<html><body><h1>Tile not available</h1><p>Please try again later today.</p></body></html>";
  // Content-Length is required; the close alone is never taken as the end. Chunked transfer is
  // refused even with a length. For error statuses the status decides before the length does, so a
  // 500 with a huge length gives bad_status, not too_long. Redirects are never followed. A body
  // cut short or no reply at all is a receive failure.
  const reply_case cases[] = {
      {"length 0", {{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}, true}, map_fetch_not_a_tile},
      {"body too short for a tile", {{reply_200(bytes(t.begin(), t.begin() + 60))}, true}, map_fetch_not_a_tile},
      {"no length", {{"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n" + text_of(t)}}, map_fetch_bad_reply},
      {"chunked",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nabcde"}, true},
       map_fetch_bad_reply},
      {"announced length past the buffer",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n"}, true},
       map_fetch_too_long},
      {"announced length that leaves the head no room",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 102390\r\n\r\n"}, true},
       map_fetch_too_long},
      {"head that fills the buffer",
       {{"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(110000, 'p')}, true},
       map_fetch_too_long},
      {"not HTTP", {{"SSH-2.0-server\r\n"}, true}, map_fetch_bad_reply},
      {"error page with success status",
       {{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(html.size()) + "\r\n\r\n" +
         html}},
       map_fetch_not_a_tile},
      {"error status with a tile body",
       {{"HTTP/1.1 404 Not Found\r\nContent-Length: " + std::to_string(t.size()) + "\r\n\r\n" + text_of(t)}},
       map_fetch_bad_status},
      {"error status with a huge page",
       {{"HTTP/1.1 500 Oops\r\nContent-Length: 900000\r\n\r\n"}, true},
       map_fetch_bad_status},
      {"redirect, even to the same host",
       {{"HTTP/1.1 301 Moved\r\nLocation: /tiles/4/3/2.png\r\nContent-Length: 0\r\n\r\n"}},
       map_fetch_bad_status},
      {"an image without a palette", {{reply_200(other_kind_of_image())}}, map_fetch_not_a_tile},
      {"a tile with damaged pixel data", {{reply_200(damaged_pixels())}}, map_fetch_not_a_tile},
      {"closed before the whole body", {{reply_200(t).substr(0, 200)}}, map_fetch_recv_failed},
      {"closed without a word", {{}}, map_fetch_recv_failed},
  };
  // Each case gets a fresh server, client and directory, so connection counts, stored files and
  // the downloaded count belong to that case alone.
  for (const reply_case& rc : cases) {
    loopback_server server(always(rc.plan));
    client_ptr c = make_client(http_url(server.port()));
    tile_dir d;
    EXPECT_EQ(download(c.get(), d, 4, 3, 2), rc.code) << rc.name;
    EXPECT_TRUE(files_under(d.path).empty()) << rc.name;
    EXPECT_EQ(c->downloaded.load(), 0u) << rc.name;
    EXPECT_EQ(server.connections(), 1) << rc.name << ": nothing is followed or retried";
  }
}

TEST(TileFetch, AOneColourPaletteGivesAPlainTile) {
  // A palette of one colour, every index 0, decoded into a tile of 0x123456 everywhere.
  const bytes body = one_colour_tile();
  loopback_server server(always({{reply_200(body)}}));
  client_ptr c = make_client(http_url(server.port()));
  tile_dir d;
  picture p(map_tile_pixels);
  ASSERT_EQ(download(c.get(), d, 9, 300, 200, &p), map_fetch_ok);
  EXPECT_EQ(p, picture(map_tile_pixels, 0x123456));
  EXPECT_EQ(read_file(d.tile(9, 300, 200)), body);
}

TEST(TileFetch, ASilentServerEndsAtTheDeadline) {
  // The server holds the connection but never sends a byte, so only the 300 ms deadline ends the
  // fetch.
  loopback_server server(always({{}, true}));
  client_ptr c = make_client(http_url(server.port()), short_deadline_ms);
  EXPECT_EQ(fetch(c.get(), 2, 1, 1).code, map_fetch_timed_out);
}

TEST(TileFetch, ASilentServerEndsAtTheQuitFlag) {
  std::atomic<int32_t> quit{0};
  // The flag is set once the request has arrived, so the fetch is waiting
  // for its reply when it is told to stop.
  loopback_server server([&](const std::string&) {
    // Runs when the request arrives, so the flag is set while the client waits for its reply.
    quit = 1;
    return reply_plan{{}, true};
  });
  client_ptr c = make_client(http_url(server.port()), long_deadline_ms, &quit);
  EXPECT_EQ(fetch(c.get(), 2, 1, 1).code, map_fetch_quit);
  // Asked at time 0, any entry would report an end time after 0, so 0 proves quitting left no
  // back-off entry.
  EXPECT_EQ(map_backoff_until(&c->backoff, 2, 1, 1, 0), 0u) << "stopping is no failure of the server";
  // With the flag still set, the next fetch returns at once without connecting, as the single
  // connection shows.
  EXPECT_EQ(fetch(c.get(), 2, 1, 2).code, map_fetch_quit);
  EXPECT_EQ(server.connections(), 1) << "once the flag is set, no fetch starts";
}

TEST(TileFetch, AConnectThatHangsEndsAtTheDeadline) {
  // A listening socket that never accepts: once its queue is full, further
  // connection requests are left unanswered.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Binding port 0 lets the kernel pick a free port, and getsockname reads it back. A backlog of 0
  // keeps the accept queue as short as possible.
  ASSERT_EQ(listen(fd, 0), 0);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  std::vector<int> fillers;
  // Non-blocking connects return at once while their handshakes take up the queue, which is never
  // drained.
  for (int i = 0; i < 4; i++) {
    const int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  client_ptr c = make_client(http_url(ntohs(a.sin_port)), short_deadline_ms);
  EXPECT_EQ(fetch(c.get(), 1, 0, 0).code, map_fetch_timed_out);
  for (int f : fillers) close(f);
  close(fd);
}

TEST(TileFetch, ARefusedConnectionFailsAtOnce) {
  int port = 0;
  {
    // The server closes when this block ends, so its port then has no listener and the connect is
    // refused.
    loopback_server gone(always({}));
    port = gone.port();
  }
  client_ptr c = make_client(http_url(port));
  EXPECT_EQ(fetch(c.get(), 1, 0, 0).code, map_fetch_no_connect);
}

TEST(TileFetch, AServerThatResetsTheLinkEndsTheFetchNotTheProcess) {
  // The server resets the connection. Depending on timing the reset reaches the client on send or
  // on receive. A write to a reset socket would by default raise SIGPIPE, so finishing at all
  // shows the fetch returned a code instead.
  loopback_server server(always({{}, false, true}));
  client_ptr c = make_client(http_url(server.port()));
  const int32_t code = fetch(c.get(), 1, 0, 0).code;
  EXPECT_TRUE(code == map_fetch_recv_failed || code == map_fetch_send_failed) << code;
}

TEST(TileFetch, TilesOutsideTheirZoomAreNotAskedFor) {
  loopback_server server(always({{reply_200(good_tile().file)}}));
  client_ptr c = make_client(http_url(server.port()));
  // Zoom 19 is refused. At zoom 3 a coordinate must lie in 0..7 (2^3 tiles per side), so x = 8 and
  // y = -1 are refused, all before any connection.
  EXPECT_EQ(fetch(c.get(), 19, 0, 0).code, map_fetch_out_of_range);
  EXPECT_EQ(fetch(c.get(), 3, 8, 0).code, map_fetch_out_of_range);
  EXPECT_EQ(fetch(c.get(), 3, 0, -1).code, map_fetch_out_of_range);
  EXPECT_EQ(server.connections(), 0);
}

TEST(TileFetch, AFailedTileWaitsWhileOthersAreFetched) {
  // Only tile 6/1/1 fails, with 502.
  loopback_server server([](const std::string& request) {
    if (request.find("/6/1/1.png") != std::string::npos) return reply_plan{{"HTTP/1.1 502 Bad Gateway\r\n\r\n"}};
    return reply_plan{{reply_200(good_tile().file)}};
  });
  client_ptr c = make_client(http_url(server.port()));
  const uint64_t before = tim_now_ms();
  // The failure is recorded at some time between before and after, so its end lies between before
  // + first wait and after + first wait.
  EXPECT_EQ(fetch(c.get(), 6, 1, 1).code, map_fetch_bad_status);
  const uint64_t after = tim_now_ms();
  // The failed tile is refused locally with map_fetch_backing_off while its wait runs.
  EXPECT_EQ(fetch(c.get(), 6, 1, 1).code, map_fetch_backing_off);
  EXPECT_EQ(server.connections(), 1) << "the waiting tile was not asked for";
  const uint64_t until = map_backoff_until(&c->backoff, 6, 1, 1, after);
  EXPECT_GE(until, before + map_backoff_first_ms);
  EXPECT_LE(until, after + map_backoff_first_ms);
  EXPECT_EQ(fetch(c.get(), 6, 1, 2).code, map_fetch_ok);
  EXPECT_EQ(server.connections(), 2);
}

TEST(TileFetch, RetryAfterSetsTheWait) {
  struct retry_case {
    const char* name;
    std::string reply;
    uint64_t wait_ms;
  };
  // 300 s becomes 300000 ms. The date form is measured against the server's Date, 10:02:30 −
  // 10:00:00 = 150 s, not against the local clock. 86400 s is clamped. A 503 without the field and
  // a 404 even with one get the ordinary first wait, so here Retry-After counts only with 429 and
  // 503.
  const retry_case cases[] = {
      {"429 with seconds", "HTTP/1.1 429 Too Many Requests\r\nRetry-After: 300\r\nContent-Length: 0\r\n\r\n", 300000},
      {"503 with a date against the server's clock",
       "HTTP/1.1 503 Service Unavailable\r\nDate: Wed, 01 Jan 2020 10:00:00 GMT\r\n"
       "Retry-After: Wed, 01 Jan 2020 10:02:30 GMT\r\nContent-Length: 0\r\n\r\n",
       150000},
      {"503 asking for more than the longest wait", "HTTP/1.1 503 Busy\r\nRetry-After: 86400\r\n\r\n",
       map_retry_after_max_ms},
      {"503 without Retry-After", "HTTP/1.1 503 Busy\r\n\r\n", map_backoff_first_ms},
      {"404 with Retry-After is an ordinary failure", "HTTP/1.1 404 No\r\nRetry-After: 5\r\n\r\n",
       map_backoff_first_ms},
  };
  for (const retry_case& rc : cases) {
    loopback_server server(always({{rc.reply}}));
    client_ptr c = make_client(http_url(server.port()));
    const uint64_t before = tim_now_ms();
    EXPECT_EQ(fetch(c.get(), 8, 5, 5).code, map_fetch_bad_status) << rc.name;
    const uint64_t after = tim_now_ms();
    // The until time is bounded by the same before/after window as above.
    const uint64_t until = map_backoff_until(&c->backoff, 8, 5, 5, after);
    EXPECT_GE(until, before + rc.wait_ms) << rc.name;
    EXPECT_LE(until, after + rc.wait_ms) << rc.name;
  }
}

// ---------------------------------------------------------------------------
// Fetching over HTTPS

struct tls_fixture {
  // One trusted authority, a stranger authority, and three server identities: right names, wrong
  // name, and signed by the stranger. Members are built in declaration order, so dir exists before
  // the constructor body uses its path.
  pki ca, stranger_ca, server_ok, server_wrong_name, server_unknown_ca;
  std::string ca_file;
  tile_dir dir;
  tls_fixture() {
    make_certificate(&ca, "Tile test authority", nullptr, nullptr);
    make_certificate(&stranger_ca, "Stranger authority", nullptr, nullptr);
    make_certificate(&server_ok, "tile server", &ca, "IP:127.0.0.1,DNS:localhost");
    make_certificate(&server_wrong_name, "tile server", &ca, "DNS:tiles.invalid");
    make_certificate(&server_unknown_ca, "tile server", &stranger_ca, "IP:127.0.0.1,DNS:localhost");
    // Only the trusted authority is written, so the stranger's certificates have nothing to chain
    // to.
    ca_file = dir.path + "/authority.pem";
    write_pem(ca_file, ca.cert);
  }
  // Returns a context the caller owns (ctx_ptr frees it), serving the given identity's certificate
  // and key.
  static SSL_CTX* server_context(const pki& id) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, id.cert);
    SSL_CTX_use_PrivateKey(ctx, id.key);
    return ctx;
  }
};

struct ctx_closer {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using ctx_ptr = std::unique_ptr<SSL_CTX, ctx_closer>;

TEST(TileFetch, HttpsIsVerifiedAgainstTheTrustedAuthority) {
  tls_fixture f;
  ctx_ptr ctx(tls_fixture::server_context(f.server_ok));
  // The certificate names both the address and localhost, so verification must pass whether the
  // URL gives an IP address or a DNS name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    loopback_server server(always({{reply_200(good_tile().file)}}), ctx.get());
    client_ptr c = make_client(https_url(server.port(), host), long_deadline_ms, nullptr, f.ca_file);
    tile_dir d;
    picture p(map_tile_pixels);
    ASSERT_EQ(download(c.get(), d, 5, 10, 12, &p), map_fetch_ok) << host;
    EXPECT_EQ(p, good_tile().expected) << host;
    EXPECT_EQ(read_file(d.tile(5, 10, 12)), good_tile().file) << host;
    const std::vector<std::string> seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The Host line carries the host exactly as the URL gave it, with the port.
    EXPECT_NE(seen[0].find(std::string("\r\nHost: ") + host + ":" + std::to_string(server.port()) + "\r\n"),
              std::string::npos)
        << seen[0];
    EXPECT_NE(seen[0].find("\r\nUser-Agent: mapview_test/2.1 (+https://example.org/mapview)\r\n"), std::string::npos);
  }
}

TEST(TileFetch, HttpsIsRefusedForAnotherNameOrAnUnknownAuthority) {
  tls_fixture f;
  struct refusal {
    const char* name;
    const pki* server;
    std::string host;
  };
  // A name mismatch is refused whether the URL uses the address or a name, and so is a chain from
  // an authority not in ca_file.
  const refusal cases[] = {
      {"certificate for another name, asked by address", &f.server_wrong_name, "127.0.0.1"},
      {"certificate for another name, asked by name", &f.server_wrong_name, "localhost"},
      {"certificate from an unknown authority", &f.server_unknown_ca, "127.0.0.1"},
  };
  for (const refusal& r : cases) {
    ctx_ptr ctx(tls_fixture::server_context(*r.server));
    loopback_server server(always({{reply_200(good_tile().file)}}), ctx.get());
    client_ptr c = make_client(https_url(server.port(), r.host), long_deadline_ms, nullptr, f.ca_file);
    tile_dir d;
    EXPECT_EQ(download(c.get(), d, 5, 10, 12), map_fetch_tls_refused) << r.name;
    EXPECT_TRUE(files_under(d.path).empty()) << r.name;
    // The handshake fails before any request bytes, so the server records none, or an empty one.
    EXPECT_TRUE(server.requests().empty() || server.requests()[0].empty()) << r.name << ": no request was sent";
  }
}

TEST(TileFetch, HttpsToAServerThatSpeaksPlainHttpFails) {
  tls_fixture f;
  // The server speaks plain HTTP and holds the connection. The failure must therefore come from
  // the TLS handshake, well before the long deadline.
  loopback_server server(always({{reply_200(good_tile().file)}, true}));
  client_ptr c = make_client(https_url(server.port()), long_deadline_ms, nullptr, f.ca_file);
  EXPECT_EQ(fetch(c.get(), 1, 1, 1).code, map_fetch_tls_refused);
}

// ---------------------------------------------------------------------------
// Storing

TEST(TileFetch, AFailedWriteRemovesItsTemporaryAndTheNextOneWorks) {
  tile_dir d;
  const bytes& t = good_tile().file;
  // A file size limit below the tile makes the write fall short, as a full
  // disk does; the signal the limit would raise is ignored for the test.
  rlimit old{};
  // The old limit and handler are saved so both can be restored straight after the one store call
  // that must fail.
  getrlimit(RLIMIT_FSIZE, &old);
  // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
  // process.
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int32_t failed = map_store_tile_file(d.path.c_str(), 3, 2, 1, t.data(), static_cast<uint32_t>(t.size()));
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(failed, map_store_write_failed);
  EXPECT_TRUE(files_under(d.path).empty());
  // The failed attempt left nothing behind, so a second store of the same tile succeeds.
  EXPECT_EQ(map_store_tile_file(d.path.c_str(), 3, 2, 1, t.data(), static_cast<uint32_t>(t.size())), map_store_ok);
  EXPECT_EQ(read_file(d.tile(3, 2, 1)), t);
}

TEST(TileFetch, ATileThatCannotBeStoredIsStillShown) {
  tile_dir d;
  // A plain file where the tile directory should be makes every store fail.
  const std::string not_a_dir = d.path + "/plain_file";
  std::ofstream(not_a_dir) << "x";
  loopback_server server(always({{reply_200(good_tile().file)}}));
  client_ptr c = make_client(http_url(server.port()));
  std::vector<uint8_t> buffer(map_fetch_buffer_size);
  picture p(map_tile_pixels);
  // The download still returns ok and the pixels, because storing is a side step after decoding.
  EXPECT_EQ(map_download_tile(c.get(), not_a_dir.c_str(), 2, 1, 1, buffer.data(), p.data()), map_fetch_ok);
  EXPECT_EQ(p, good_tile().expected);
  // Nothing was stored, so downloaded stays 0.
  EXPECT_EQ(c->downloaded.load(), 0u);
}

TEST(TileFetch, AnEarlierDamagedFileIsReplaced) {
  tile_dir d;
  stdfs::create_directories(d.path + "/3/2");
  // A short damaged file stands where the tile goes, and the store must replace it wholesale.
  std::ofstream(d.tile(3, 2, 1)) << "half a tile";
  const bytes& t = good_tile().file;
  EXPECT_EQ(map_store_tile_file(d.path.c_str(), 3, 2, 1, t.data(), static_cast<uint32_t>(t.size())), map_store_ok);
  EXPECT_EQ(read_file(d.tile(3, 2, 1)), t);
}

// Two writers of the same tile (two viewers sharing the directory, or two
// download threads) and a reader: the reader finds no file or a whole one,
// never a part, and no temporary is left behind.
TEST(TileFetch, WritersSharingADirectoryNeverShowHalfATile) {
  tile_dir d;
  const bytes a = good_tile().file;
  const bytes b = one_colour_tile();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  // Each writer stores its body 150 times. Any non-zero store result counts as a failure.
  auto writer = [&](const bytes& body) {
    for (int i = 0; i < 150; i++) {
      if (map_store_tile_file(d.path.c_str(), 6, 7, 8, body.data(), static_cast<uint32_t>(body.size())) != 0)
        failures++;
    }
  };
  std::thread reader([&] {
    // Runs until both writers finish. A read that is neither empty nor one of the two whole bodies
    // is a torn tile.
    while (!done) {
      const bytes seen = read_file(d.tile(6, 7, 8));
      if (!seen.empty() && seen != a && seen != b) failures++;
    }
  });
  std::thread w1(writer, a), w2(writer, b);
  w1.join();
  w2.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // Whatever the interleaving, only the tile itself remains.
  EXPECT_EQ(files_under(d.path), std::vector<std::string>{"8.png"});
}

// Three download threads of one client: the count and the back-off table
// are shared (run under the thread sanitizer, this is the race check).
TEST(TileFetch, DownloadThreadsShareOneClient) {
  // Zoom-8 paths hold x in 0..2 and y in 0..3, so "/9/" matches only the zoom-9 requests, which
  // get 404.
  loopback_server server([](const std::string& request) {
    if (request.find("/9/") != std::string::npos) return reply_plan{{"HTTP/1.1 404 No\r\n\r\n"}};
    return reply_plan{{reply_200(good_tile().file)}};
  });
  client_ptr c = make_client(http_url(server.port()));
  tile_dir d;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 3; t++) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; i++) {
        if (download(c.get(), d, 8, t, i) == map_fetch_ok) ok++;
        // The result is ignored. These calls exist to record back-off entries from all three
        // threads at once.
        download(c.get(), d, 9, t, i);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 3 threads × 4 zoom-8 tiles = 12 successes, and the shared count must agree.
  EXPECT_EQ(ok.load(), 12);
  EXPECT_EQ(c->downloaded.load(), 12u);
  for (int t = 0; t < 3; t++)
    for (int i = 0; i < 4; i++) EXPECT_NE(map_backoff_until(&c->backoff, 9, t, i, tim_now_ms()), 0u);
}

}  // namespace
