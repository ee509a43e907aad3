// poslog_writer: a program outside the system that appends reports of
// moving stations to a position log, for the map viewer's tests and demo.
//
// Each station drives round a circle of its own about a common centre; its
// report gives the local time, its identity, its position and, by station,
// its speed in whole knots, in kilometres per hour with a decimal point, or
// no speed at all (five words). Identities cycle through the three forms: a
// number, a dotted IPv4 address and a short name packed into a number.
//
//   poslog_writer [options]
//     --dir DIR            directory of the log (default .)
//     --new                start the log afresh instead of appending
//     --stations N         stations (default 3)
//     --reports N          rounds of reports, then stop (default: until --seconds)
//     --seconds S          stop after S seconds (default: never, with no --reports)
//     --interval MS        pause between rounds (default 1000)
//     --start "Y-M-D h:m:s" time of the first round (default: now, real time)
//     --step S             seconds the report time advances per round
//                          (default: the real clock, or 1 with --start)
//     --centre LAT LON     middle of the tracks in degrees (default 51.5 -0.12)
//     --radius KM          radius of the first track (default 2; each of the next
//                          seven 20 % larger, then the same again)
//     --kmh SPEED          speed of the first station (default 40; each of the
//                          next seven 10 km/h faster, then the same again)
//     --identities FORM    number, address, name or all (default: all, one form per station)
//     --speeds FORM        knots, kmh, none or all (default: all, one form per station)
//     --partial            write each line in two pieces with a pause between
//                          (its last three characters after the pause)
//     --unicode            separate some words of every other line by Unicode spaces
//     --odd                each round, also lines the viewer must refuse or read
//                          in a particular way (see odd_lines)
//     --unterminated       leave the last line without its line feed
//     --distinct           each report of a round gets an identity of its own
//                          that no other round uses (with --stations N
//                          --reports 1: N distinct stations)
// The log's name and the name alphabet are those the viewer reads.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const log_name = "positions.log";
const char* const alphabet = " ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";  // symbol 0 is the blank
constexpr uint32_t name_base = 930656043;  // identity = the name's base-37 value + this
constexpr double knot_kmh = 1.852;

struct options {
  std::string dir = ".";
  bool fresh = false;
  int stations = 3;
  long reports = -1;
  double seconds = -1;
  int interval_ms = 1000;
  bool start_given = false;
  std::tm start{};
  int step = -1;
  double lat = 51.5, lon = -0.12;
  double radius_km = 2;
  double kmh = 40;
  std::string identities = "all";
  std::string speeds = "all";
  bool partial = false;
  bool unicode = false;
  bool odd = false;
  bool unterminated = false;
  bool distinct = false;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "poslog_writer: %s\n", why);
  std::exit(2);
}

// A name of up to six symbols as its identity.
uint32_t pack_name(const std::string& name) {
  uint64_t v = 0;
  for (size_t k = 0; k < 6; k++) {
    const char c = k < name.size() ? name[k] : ' ';
    const char* at = std::strchr(alphabet, c);
    v = v * 37 + static_cast<uint64_t>(at != nullptr && c != 0 ? at - alphabet : 0);
  }
  return static_cast<uint32_t>(v + name_base);
}

// A station's name: S and its number in base 36, five symbols.
std::string station_name(long n) {
  std::string s = "S";
  const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  char tail[5];
  for (int k = 4; k >= 0; k--) {
    tail[k] = digits[n % 36];
    n /= 36;
  }
  return s + std::string(tail, 5);
}

std::string identity_text(const options& o, long n, int form_index) {
  std::string form = o.identities;
  if (form == "all") form = form_index % 3 == 0 ? "number" : form_index % 3 == 1 ? "address" : "name";
  char buf[64];
  if (form == "number") {
    std::snprintf(buf, sizeof buf, "%ld", 1000 + n);
  } else if (form == "address") {
    const unsigned long a = 0x0A000000UL + static_cast<unsigned long>(n);
    std::snprintf(buf, sizeof buf, "%lu.%lu.%lu.%lu", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
  } else {
    std::snprintf(buf, sizeof buf, "%u", pack_name(station_name(n)));
  }
  return buf;
}

std::string time_text(const std::tm& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// Lines of every round with --odd; each comment says what the viewer does.
std::vector<std::string> odd_lines(const std::string& when, const options& o) {
  char pos[64];
  std::snprintf(pos, sizeof pos, "%.5f %.5f", o.lat, o.lon);
  const std::string p = pos;
  return {
      when + " 7001 " + p + " 12 90.5",            // a decimal point in the course: 12 km/h, course 90
      when + " 7002 " + p + " 3000000 45",         // 3,000,000 knots: beyond 32 bits in metres per hour, refused
      "99999999-12-31 23:59:59 7003 " + p,          // a year far beyond the range, refused
      "2024 05 17 08 15",                          // the line ends where the second should be: refused
      when + " 4294967296 " + p,                   // an identity beyond 32 bits, refused
      when + " 10.0.1 " + p,                       // two dots: no identity, refused
      when + " 7004 91.00000 0.00000",             // latitude out of range, refused
      when + " 7005 " + p + " 400.001 10",          // 400.001 km/h: out of range, refused
      std::string(1100, 'x') + " " + when + " 7006 " + p,  // over-long line: refused whole, its tail included
      when + " 7007 " + p + " 400.000 359",         // the fastest speed and the last course: read
  };
}

}  // namespace

int main(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage(("missing value after " + a).c_str());
      return argv[++i];
    };
    if (a == "--dir") o.dir = next();
    else if (a == "--new") o.fresh = true;
    else if (a == "--stations") o.stations = std::atoi(next());
    else if (a == "--reports") o.reports = std::atol(next());
    else if (a == "--seconds") o.seconds = std::atof(next());
    else if (a == "--interval") o.interval_ms = std::atoi(next());
    else if (a == "--start") {
      const char* s = next();
      if (std::sscanf(s, "%d-%d-%d %d:%d:%d", &o.start.tm_year, &o.start.tm_mon, &o.start.tm_mday, &o.start.tm_hour,
                      &o.start.tm_min, &o.start.tm_sec) != 6)
        usage("--start wants \"Y-M-D h:m:s\"");
      o.start.tm_year -= 1900;
      o.start.tm_mon -= 1;
      o.start.tm_isdst = -1;
      o.start_given = true;
    } else if (a == "--step") o.step = std::atoi(next());
    else if (a == "--centre") {
      o.lat = std::atof(next());
      o.lon = std::atof(next());
    } else if (a == "--radius") o.radius_km = std::atof(next());
    else if (a == "--kmh") o.kmh = std::atof(next());
    else if (a == "--identities") o.identities = next();
    else if (a == "--speeds") o.speeds = next();
    else if (a == "--partial") o.partial = true;
    else if (a == "--unicode") o.unicode = true;
    else if (a == "--odd") o.odd = true;
    else if (a == "--unterminated") o.unterminated = true;
    else if (a == "--distinct") o.distinct = true;
    else usage(("unknown option " + a).c_str());
  }
  if (o.stations < 1) usage("--stations must be at least 1");
  if (o.step < 0) o.step = o.start_given ? 1 : 0;

  const std::string path = o.dir + "/" + log_name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | (o.fresh ? O_TRUNC : 0), 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    return 1;
  }
  // Whole pieces in one write each: with O_APPEND a reader sees a line grow
  // only where --partial splits it.
  auto put = [&](const std::string& s) {
    if (write(fd, s.data(), s.size()) != static_cast<ssize_t>(s.size())) {
      std::perror(path.c_str());
      std::exit(1);
    }
  };

  const auto begin = std::chrono::steady_clock::now();
  std::time_t start = o.start_given ? std::mktime(&o.start) : std::time(nullptr);
  std::string pending;  // the text written last, without its line feed
  for (long round = 0; o.reports < 0 || round < o.reports; round++) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (o.seconds >= 0 && elapsed >= o.seconds) break;
    const std::time_t now = o.step > 0 || o.start_given ? start + static_cast<std::time_t>(round) * o.step
                                                        : std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string when = time_text(local);
    const double t = static_cast<double>(o.step > 0 ? round * o.step : elapsed);

    std::vector<std::string> lines;
    for (int s = 0; s < o.stations; s++) {
      const double kmh = o.kmh + 10.0 * (s % 8);
      const double radius = o.radius_km * std::pow(1.2, s % 8);
      const double turn = kmh / 3600.0 * t / radius + s;  // radians travelled, each station from its own start
      const double north = radius * std::cos(turn), east = radius * std::sin(turn);
      const double lat = o.lat + north / 111.32;
      const double lon = o.lon + east / (111.32 * std::cos(o.lat * M_PI / 180.0));
      // Counter-clockwise seen from above: the heading is the angle plus 90 degrees.
      const double course = std::fmod(turn * 180.0 / M_PI + 90.0 + 360.0 * 1000, 360.0);
      const long id = o.distinct ? round * o.stations + s : s;
      std::string speed_form = o.speeds;
      if (speed_form == "all") speed_form = s % 3 == 0 ? "knots" : s % 3 == 1 ? "kmh" : "none";
      char line[256];
      const std::string ident = identity_text(o, id, o.distinct ? static_cast<int>(id % 3) : s);
      if (speed_form == "knots")
        std::snprintf(line, sizeof line, "%s %s %.5f %.5f %ld %d", when.c_str(), ident.c_str(), lat, lon,
                      std::lround(kmh / knot_kmh), static_cast<int>(course));
      else if (speed_form == "kmh")
        std::snprintf(line, sizeof line, "%s %s %.5f %.5f %.1f %d", when.c_str(), ident.c_str(), lat, lon, kmh,
                      static_cast<int>(course));
      else
        std::snprintf(line, sizeof line, "%s %s %.5f %.5f", when.c_str(), ident.c_str(), lat, lon);
      std::string text = line;
      if (o.unicode && (round + s) % 2 == 1) {
        // No-break space after the identity, em space after the latitude.
        const size_t a = text.find(' ', when.size() + 1);
        text.replace(a, 1, "\xC2\xA0");
        const size_t b = text.find(' ', a + 3);
        text.replace(b, 1, "\xE2\x80\x83");
      }
      lines.push_back(text);
    }
    if (o.odd)
      for (const std::string& l : odd_lines(when, o)) lines.push_back(l);

    for (const std::string& l : lines) {
      if (!pending.empty()) put("\n");
      if (o.partial) {
        // The last three characters come later: what is there before them
        // reads as a whole report of its own with another course, speed or
        // longitude.
        const size_t cut = l.size() > 3 ? l.size() - 3 : 0;
        put(l.substr(0, cut));
        std::this_thread::sleep_for(std::chrono::milliseconds(o.interval_ms / 2));
        put(l.substr(cut));
      } else {
        put(l);
      }
      pending = l;
    }
    if (!o.unterminated) {
      put("\n");
      pending.clear();
    }
    if (o.reports < 0 || round + 1 < o.reports) std::this_thread::sleep_for(std::chrono::milliseconds(o.interval_ms));
  }
  if (o.unterminated) pending.clear();
  close(fd);
  return 0;
}
