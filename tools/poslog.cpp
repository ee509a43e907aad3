// poslog: turns NMEA position sentences from a satellite receiver into
// position-log lines for the first map viewer.
//
//   poslog [options] [FILE | -]
//     FILE             a recorded NMEA file; "-" or nothing: standard input
//     --tcp HOST:PORT  read the sentences from a TCP stream instead (for
//                      instance a GPS daemon's raw NMEA port); poslog
//                      connects only to the address given here
//     --dir DIR        directory of the position log (default .)
//     --id IDENTITY    the station: a number up to 4294967295, a dotted IPv4
//                      address, or a name of up to six letters and digits
//                      (default 1)
//     --kmh            speed in kilometres per hour (else whole knots)
//     --every S        at most one report per S seconds of fix time (default 0: every fix)
//
// Reports come from the recommended-minimum sentences (RMC: time, date,
// position, speed, course) with a valid fix; a stream without them is read
// from its fix sentences (GGA: time and position, today's date, no speed).
// Sentences with a checksum that does not match are dropped. Times are
// turned from UTC into local time, as the log holds them. Each line is
// appended with one write, so a reader never sees half a report.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// The log's name and the name alphabet, as the viewer reads them.
const char* const log_name = "positions.log";
const char* const alphabet = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";  // symbol 0 is the blank
constexpr uint64_t name_base = 930656043;  // identity = the name's base-37 value + this
constexpr double knot_kmh = 1.852;

struct counts {
  long sentences = 0;
  long bad_checksum = 0;
  long reports = 0;
};

struct state {
  std::string identity = "1";
  bool kmh = false;
  long every = 0;
  int out = -1;
  bool seen_rmc = false;
  long long last_report = -1;  // UTC seconds of the last report written
  counts n;
};

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "poslog: %s\n", why.c_str());
  std::exit(2);
}

// The identity as the log writes it: numbers and addresses as they are,
// names packed into a number.
std::string identity_of(const std::string& text) {
  if (text.empty()) usage("empty identity");
  int dots = 0;
  bool digits = true;
  for (char c : text) {
    dots += c == '.';
    digits = digits && ((c >= '0' && c <= '9') || c == '.');
  }
  if (digits && dots == 0) {
    if (text.size() > 10 || std::strtoull(text.c_str(), nullptr, 10) > 4294967295ULL) usage("identity beyond 32 bits");
    return text;
  }
  if (digits && dots == 3) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
      usage("not an IPv4 address: " + text);
    return text;
  }
  if (text.size() > 6) usage("a name has at most six letters and digits");
  uint64_t v = 0;
  for (size_t k = 0; k < 6; k++) {
    char c = k < text.size() ? text[k] : ' ';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    const char* at = std::strchr(alphabet, c);
    if (at == nullptr || c == 0 || (k == 0 && c == ' ')) usage("a name is letters and digits: " + text);
    v = v * 37 + static_cast<uint64_t>(at - alphabet);
  }
  return std::to_string(v + name_base);
}

// Fields of a sentence between '$' and '*' (checksum checked when present).
bool split_sentence(const std::string& line, std::vector<std::string>* fields, counts* n) {
  const size_t start = line.find('$');
  if (start == std::string::npos) return false;
  size_t end = line.find('*', start);
  if (end != std::string::npos) {
    unsigned sum = 0;
    for (size_t i = start + 1; i < end; i++) sum ^= static_cast<unsigned char>(line[i]);
    if (end + 3 > line.size()) return false;
    const unsigned given = static_cast<unsigned>(std::strtoul(line.substr(end + 1, 2).c_str(), nullptr, 16));
    if (given != sum) {
      n->bad_checksum++;
      return false;
    }
  } else {
    end = line.size();
  }
  fields->clear();
  std::string f;
  for (size_t i = start + 1; i < end; i++) {
    if (line[i] == ',') {
      fields->push_back(f);
      f.clear();
    } else {
      f += line[i];
    }
  }
  fields->push_back(f);
  return true;
}

// ddmm.mmmm (or dddmm.mmmm) with its hemisphere to decimal degrees.
bool angle_of(const std::string& value, const std::string& side, double* out) {
  if (value.empty() || side.empty()) return false;
  const double v = std::atof(value.c_str());
  const double deg = std::floor(v / 100.0);
  double a = deg + (v - deg * 100.0) / 60.0;
  if (side == "S" || side == "W") a = -a;
  *out = a;
  return true;
}

// hhmmss(.ss) and ddmmyy to UTC seconds since 1970.
bool utc_of(const std::string& time, const std::string& date, long long* out) {
  if (time.size() < 6 || date.size() != 6) return false;
  std::tm t{};
  t.tm_hour = std::atoi(time.substr(0, 2).c_str());
  t.tm_min = std::atoi(time.substr(2, 2).c_str());
  t.tm_sec = std::atoi(time.substr(4, 2).c_str());
  t.tm_mday = std::atoi(date.substr(0, 2).c_str());
  t.tm_mon = std::atoi(date.substr(2, 2).c_str()) - 1;
  t.tm_year = std::atoi(date.substr(4, 2).c_str()) + 100;
  *out = static_cast<long long>(timegm(&t));
  return true;
}

void report(state* s, long long utc, double lat, double lon, bool has_speed, double knots, double course) {
  if (s->every > 0 && s->last_report >= 0 && utc - s->last_report < s->every) return;
  s->last_report = utc;
  const std::time_t when = static_cast<std::time_t>(utc);
  std::tm local{};
  localtime_r(&when, &local);
  char line[160];
  int n = std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d %s %.5f %.5f", local.tm_year + 1900,
                        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                        s->identity.c_str(), lat, lon);
  if (has_speed) {
    const long c = std::lround(course) % 360;
    if (s->kmh)
      n += std::snprintf(line + n, sizeof line - n, " %.1f %ld", knots * knot_kmh, c);
    else
      n += std::snprintf(line + n, sizeof line - n, " %ld %ld", std::lround(knots), c);
  }
  line[n++] = '\n';
  if (write(s->out, line, static_cast<size_t>(n)) != n) {
    std::perror("poslog: position log");
    std::exit(1);
  }
  s->n.reports++;
}

void sentence(state* s, const std::string& line) {
  std::vector<std::string> f;
  if (!split_sentence(line, &f, &s->n) || f.empty() || f[0].size() != 5) return;
  s->n.sentences++;
  const std::string kind = f[0].substr(2);
  double lat, lon;
  long long utc;
  if (kind == "RMC" && f.size() >= 10) {
    s->seen_rmc = true;
    if (f[2] != "A" || !angle_of(f[3], f[4], &lat) || !angle_of(f[5], f[6], &lon) || !utc_of(f[1], f[9], &utc))
      return;
    const bool moving = !f[7].empty();
    report(s, utc, lat, lon, moving, std::atof(f[7].c_str()), f[8].empty() ? 0 : std::atof(f[8].c_str()));
  } else if (kind == "GGA" && f.size() >= 7 && !s->seen_rmc) {
    if (f[6].empty() || f[6] == "0" || !angle_of(f[2], f[3], &lat) || !angle_of(f[4], f[5], &lon)) return;
    std::time_t now = std::time(nullptr);
    std::tm today{};
    gmtime_r(&now, &today);
    char date[40];
    std::snprintf(date, sizeof date, "%02d%02d%02d", today.tm_mday, today.tm_mon + 1, today.tm_year % 100);
    if (!utc_of(f[1], date, &utc)) return;
    report(s, utc, lat, lon, false, 0, 0);
  }
}

int connect_to(const std::string& where) {
  const size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0) usage("--tcp wants HOST:PORT");
  const std::string host = where.substr(0, colon), port = where.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
    usage("cannot resolve " + where);
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) usage("cannot connect to " + where);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  state s;
  std::string dir = ".", file = "-", tcp;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value after " + a);
      return argv[++i];
    };
    if (a == "--tcp") tcp = next();
    else if (a == "--dir") dir = next();
    else if (a == "--id") s.identity = identity_of(next());
    else if (a == "--kmh") s.kmh = true;
    else if (a == "--every") s.every = std::atol(next().c_str());
    else if (a == "--help" || a == "-h") usage("see the head of tools/poslog.cpp for the options");
    else if (!a.empty() && a[0] == '-' && a != "-") usage("unknown option " + a);
    else file = a;
  }
  int in = 0;
  if (!tcp.empty())
    in = connect_to(tcp);
  else if (file != "-" && (in = open(file.c_str(), O_RDONLY)) < 0)
    usage("cannot open " + file);
  const std::string path = dir + "/" + log_name;
  s.out = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (s.out < 0) usage("cannot open " + path);

  std::string line;
  char buf[4096];
  for (ssize_t got; (got = read(in, buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < got; i++) {
      if (buf[i] == '\n') {
        sentence(&s, line);
        line.clear();
      } else if (buf[i] != '\r') {
        line += buf[i];
      }
    }
  }
  if (!line.empty()) sentence(&s, line);
  close(s.out);
  std::fprintf(stderr, "poslog: %ld sentences, %ld reports written to %s, %ld bad checksums\n", s.n.sentences,
               s.n.reports, path.c_str(), s.n.bad_checksum);
  return 0;
}
