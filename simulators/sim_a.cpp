// Simulated device library A: 8-bit I/Q receivers that synthesise a radio
// scene (FM and AM stations with speech-like audio, carriers, a four-level
// digital signal, noise) at the tuned centre frequency and sample rate.
// It sits outside the receivers and is loaded by them exactly like a real
// device library; its behaviour is set by a scene file and the environment
// (see README.md next to this file).
//
// Build variants (same source):
//   SIMA_VARIANT_ALT   the alternative build; behaves the same
//   SIMA_NO_GROUP      lacks the group of three extra entries and the switch
//   SIMA_NO_SWITCH     lacks only the switch
//   SIMA_NO_REQUIRED   lacks one required entry (read_config)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define SIMA_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" uint32_t simusb_session_open(void);

typedef void (*sima_callback)(unsigned char* block, uint32_t length, void* context);

namespace {

using sim_clock = std::chrono::steady_clock;

#ifdef SIMA_VARIANT_ALT
constexpr const char* sima_variant = "alternative";
#else
constexpr const char* sima_variant = "default";
#endif

// Result codes of this library (negative, as the hardware transport would give).
constexpr int32_t rc_error = -1;     // refused or invalid argument
constexpr int32_t rc_busy = -2;      // a reading is already running
constexpr int32_t rc_access = -3;    // the device could not be opened
constexpr int32_t rc_no_device = -4; // the device is gone
constexpr int32_t rc_io = -5;        // the reading ended by a transfer fault

// ---------------------------------------------------------------- scene ----

enum class st_kind { carrier, fm, am, psk4, fsk4 };
enum class audio_kind { speech, tone, silence };
enum class reopen_kind { ok, never, after };

struct station_cfg {
  st_kind kind = st_kind::carrier;
  double freq_hz = 0;
  double level_db = -30;
  double dev_hz = 2500;       // FM peak deviation
  double depth = 0.5;         // AM modulation depth
  audio_kind audio = audio_kind::speech;
  double tone_hz = 1000;
  double baud = 4800;
  double inner_hz = 600;      // four-level FSK deviations
  double outer_hz = 1800;
  int sync = 0;               // digital: insert the 24-symbol frame pattern
  uint32_t seed = 1;
  double key_on_ms = 0;       // keyed: on this long, then off key_off_ms, repeating (0: always on)
  double key_off_ms = 0;
};

struct device_cfg {
  std::string maker = "Simulated Radio Works";
  std::string product = "SR-A 8-bit receiver";
  std::string serial = "00000001";
  std::string tag = "SIMTAG01";
  int32_t tuner = 1;
  std::vector<int32_t> gains = {0,   10,  25,  40,  60,  80,  100, 125, 150, 175, 200,
                                230, 260, 290, 320, 350, 380, 410, 440, 470, 500};
};

struct scene_cfg {
  std::vector<device_cfg> devices = {device_cfg{}};
  std::vector<station_cfg> stations;
  double noise_db = -45;      // complex noise power, dB relative to full scale
  bool realtime = true;
  double ppm = 0;             // crystal error of every device
  int32_t gain_ref = 290;     // gain (tenths of dB) at which levels are as written
  uint32_t freq_min = 24000000, freq_max = 1766000000;
  uint32_t rate_min = 225000, rate_max = 3200000;
  // faults
  int64_t gone_after_blocks = -1;
  int64_t gone_after_ms = -1;
  int gone_device = -1;       // -1: every device
  int64_t stall_after_blocks = -1;  // deliveries stop, the reading keeps blocking
  reopen_kind reopen = reopen_kind::ok;
  int64_t reopen_ms = 0;
  std::vector<std::pair<int, int>> open_fail;  // (device, times; -1 = always)
  bool refuse_gain_all = false;
  std::vector<int32_t> refuse_gain_values;
  int tune_fail = 0;
  int64_t test_gap_every = 0, test_gap_bytes = 0;
};

void sim_warn(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fputs("simulated device A: ", stderr);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

bool parse_num(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end && *end == 0 && std::isfinite(out);
}

bool parse_int(const std::string& s, int64_t& out) {
  double d;
  if (!parse_num(s, d) || d != std::floor(d) || std::fabs(d) > 9e15) return false;
  out = static_cast<int64_t>(d);
  return true;
}

bool parse_int_list(const std::string& s, std::vector<int32_t>& out) {
  out.clear();
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ',')) {
    int64_t v;
    if (!parse_int(item, v) || v < INT32_MIN || v > INT32_MAX) return false;
    out.push_back(static_cast<int32_t>(v));
  }
  return true;
}

bool parse_station(const std::vector<std::string>& w, station_cfg& st, std::string& err) {
  if (w.size() < 4) { err = "station needs kind, frequency and level"; return false; }
  const std::string& k = w[1];
  if (k == "carrier") st.kind = st_kind::carrier;
  else if (k == "fm") st.kind = st_kind::fm;
  else if (k == "am") st.kind = st_kind::am;
  else if (k == "psk4") st.kind = st_kind::psk4;
  else if (k == "fsk4") st.kind = st_kind::fsk4;
  else { err = "unknown station kind '" + k + "'"; return false; }
  if (!parse_num(w[2], st.freq_hz) || st.freq_hz <= 0) { err = "bad frequency '" + w[2] + "'"; return false; }
  if (!parse_num(w[3], st.level_db) || st.level_db > 20) { err = "bad level '" + w[3] + "'"; return false; }
  st.seed = static_cast<uint32_t>(st.freq_hz) ^ 0x9e3779b9u;
  for (size_t i = 4; i < w.size(); i++) {
    size_t eq = w[i].find('=');
    std::string key = w[i].substr(0, eq), val = eq == std::string::npos ? "" : w[i].substr(eq + 1);
    double v = 0;
    bool num = parse_num(val, v);
    if (key == "dev" && num && v >= 0) st.dev_hz = v;
    else if (key == "depth" && num && v >= 0 && v <= 100) st.depth = v / 100.0;
    else if (key == "baud" && num && v >= 100 && v <= 100000) st.baud = v;
    else if (key == "inner" && num && v >= 0) st.inner_hz = v;
    else if (key == "outer" && num && v >= 0) st.outer_hz = v;
    else if (key == "sync" && num) st.sync = v != 0;
    else if (key == "seed" && num && v >= 0) st.seed = static_cast<uint32_t>(v);
    else if (key == "key" && val.find('/') != std::string::npos) {
      double on = 0, off = 0;
      const size_t slash = val.find('/');
      if (!parse_num(val.substr(0, slash), on) || !parse_num(val.substr(slash + 1), off) || on <= 0 || off < 0) {
        err = "bad keying '" + w[i] + "' (key=ON_MS/OFF_MS)";
        return false;
      }
      st.key_on_ms = on;
      st.key_off_ms = off;
    }
    else if (key == "audio" && val == "speech") st.audio = audio_kind::speech;
    else if (key == "audio" && val == "silence") st.audio = audio_kind::silence;
    else if (key == "audio" && val.rfind("tone:", 0) == 0 && parse_num(val.substr(5), v) && v > 0 && v < 20000) {
      st.audio = audio_kind::tone;
      st.tone_hz = v;
    } else { err = "bad station setting '" + w[i] + "'"; return false; }
  }
  return true;
}

// Applies one directive; returns false with a reason on a bad line.
bool apply_directive(scene_cfg& c, bool& devices_given, const std::vector<std::string>& w, std::string& err) {
  const std::string& k = w[0];
  auto arg_int = [&](size_t i, int64_t lo, int64_t hi, int64_t& out) {
    if (w.size() <= i || !parse_int(w[i], out) || out < lo || out > hi) {
      err = "'" + k + "' needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
      return false;
    }
    return true;
  };
  int64_t n = 0;
  if (k == "devices") {
    if (!arg_int(1, 0, 32, n)) return false;
    c.devices.clear();
    for (int64_t i = 0; i < n; i++) {
      device_cfg d;
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08d", static_cast<int>(i + 1));
      d.serial = buf;
      std::snprintf(buf, sizeof buf, "SIMTAG%02d", static_cast<int>(i + 1));
      d.tag = buf;
      c.devices.push_back(d);
    }
    devices_given = true;
    return true;
  }
  if (k == "device") {
    if (!devices_given) c.devices.clear();
    devices_given = true;
    if (c.devices.size() >= 32) { err = "at most 32 devices"; return false; }
    device_cfg d;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08d", static_cast<int>(c.devices.size() + 1));
    d.serial = buf;
    std::snprintf(buf, sizeof buf, "SIMTAG%02d", static_cast<int>(c.devices.size() + 1));
    d.tag = buf;
    for (size_t i = 1; i < w.size(); i++) {
      size_t eq = w[i].find('=');
      if (eq == std::string::npos) { err = "device setting '" + w[i] + "' lacks '='"; return false; }
      std::string key = w[i].substr(0, eq), val = w[i].substr(eq + 1);
      for (char& ch : val) if (ch == '_') ch = ' ';
      int64_t v;
      if (key == "maker") d.maker = val;
      else if (key == "product") d.product = val;
      else if (key == "serial") d.serial = w[i].substr(eq + 1);
      else if (key == "tag") d.tag = w[i].substr(eq + 1).substr(0, 8);
      else if (key == "tuner" && parse_int(val, v) && v >= 0 && v < 100) d.tuner = static_cast<int32_t>(v);
      else if (key == "gains" && parse_int_list(w[i].substr(eq + 1), d.gains) && d.gains.size() <= 100) {}
      else if (key == "gains" && val.empty()) d.gains.clear();
      else { err = "bad device setting '" + w[i] + "'"; return false; }
    }
    c.devices.push_back(d);
    return true;
  }
  if (k == "noise") {
    double v;
    if (w.size() < 2 || !parse_num(w[1], v) || v > 10) { err = "'noise' needs a level in dB (at most 10)"; return false; }
    c.noise_db = v;
    return true;
  }
  if (k == "pacing") {
    if (w.size() >= 2 && w[1] == "realtime") c.realtime = true;
    else if (w.size() >= 2 && w[1] == "fast") c.realtime = false;
    else { err = "'pacing' is realtime or fast"; return false; }
    return true;
  }
  if (k == "ppm") {
    double v;
    if (w.size() < 2 || !parse_num(w[1], v) || std::fabs(v) > 1000) { err = "'ppm' needs a number within +-1000"; return false; }
    c.ppm = v;
    return true;
  }
  if (k == "gain_ref") { if (!arg_int(1, -1000, 1000, n)) return false; c.gain_ref = static_cast<int32_t>(n); return true; }
  if (k == "freq_range") {
    int64_t lo, hi;
    if (!arg_int(1, 0, UINT32_MAX, lo) || !arg_int(2, lo, UINT32_MAX, hi)) return false;
    c.freq_min = static_cast<uint32_t>(lo);
    c.freq_max = static_cast<uint32_t>(hi);
    return true;
  }
  if (k == "rate_range") {
    int64_t lo, hi;
    if (!arg_int(1, 1000, 100000000, lo) || !arg_int(2, lo, 100000000, hi)) return false;
    c.rate_min = static_cast<uint32_t>(lo);
    c.rate_max = static_cast<uint32_t>(hi);
    return true;
  }
  if (k == "station") {
    station_cfg st;
    if (!parse_station(w, st, err)) return false;
    c.stations.push_back(st);
    return true;
  }
  if (k == "gone_after") { if (!arg_int(1, 0, INT64_C(1) << 40, n)) return false; c.gone_after_blocks = n; return true; }
  if (k == "gone_after_ms") { if (!arg_int(1, 0, INT64_C(1) << 40, n)) return false; c.gone_after_ms = n; return true; }
  if (k == "stall_after") { if (!arg_int(1, 0, INT64_C(1) << 40, n)) return false; c.stall_after_blocks = n; return true; }
  if (k == "gone_device") { if (!arg_int(1, -1, 31, n)) return false; c.gone_device = static_cast<int>(n); return true; }
  if (k == "reopen") {
    if (w.size() >= 2 && w[1] == "ok") c.reopen = reopen_kind::ok;
    else if (w.size() >= 2 && w[1] == "never") c.reopen = reopen_kind::never;
    else if (arg_int(1, 0, INT64_C(1) << 40, n)) { c.reopen = reopen_kind::after; c.reopen_ms = n; }
    else { err = "'reopen' is ok, never or a time in ms"; return false; }
    return true;
  }
  if (k == "open_fail") {
    int64_t dev, times = -1;
    if (!arg_int(1, 0, 31, dev)) return false;
    if (w.size() > 2 && !arg_int(2, 1, 1000000, times)) return false;
    c.open_fail.push_back({static_cast<int>(dev), static_cast<int>(times)});
    return true;
  }
  if (k == "refuse_gain") {
    if (w.size() < 2) { c.refuse_gain_all = true; return true; }
    if (!arg_int(1, INT32_MIN, INT32_MAX, n)) return false;
    c.refuse_gain_values.push_back(static_cast<int32_t>(n));
    return true;
  }
  if (k == "tune_fail") { if (!arg_int(1, 0, 1000000, n)) return false; c.tune_fail = static_cast<int>(n); return true; }
  if (k == "test_gap") {
    int64_t every, bytes;
    if (!arg_int(1, 1, INT64_C(1) << 40, every) || !arg_int(2, 1, 255, bytes)) return false;
    c.test_gap_every = every;
    c.test_gap_bytes = bytes;
    return true;
  }
  err = "unknown directive '" + k + "'";
  return false;
}

// Directives are separated by line ends or ';'; '#' starts a comment.
void parse_scene_text(scene_cfg& c, bool& devices_given, const std::string& text, const std::string& origin) {
  std::string line;
  int line_no = 0;
  std::stringstream ss(text);
  while (std::getline(ss, line)) {
    line_no++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    std::stringstream parts(line);
    std::string piece;
    while (std::getline(parts, piece, ';')) {
      std::stringstream ws(piece);
      std::vector<std::string> words;
      std::string word;
      while (ws >> word) words.push_back(word);
      if (words.empty()) continue;
      std::string err;
      if (!apply_directive(c, devices_given, words, err))
        sim_warn("%s line %d: %s; line ignored", origin.c_str(), line_no, err.c_str());
    }
  }
}

// ------------------------------------------------------------ registry ----

struct device_history {
  bool gone = false;           // unplugged and not back yet
  bool fired = false;          // the unplug fault has happened
  sim_clock::time_point gone_at;
  int open_failures = 0;
};

struct sim_device;

struct registry {
  std::mutex lock;
  std::string cfg_text;        // what the current scene was built from
  std::shared_ptr<const scene_cfg> cfg;
  std::vector<device_history> history;
  int tune_failures = 0;
  std::set<sim_device*> open_devices;
};

// Never destroyed: devices a receiver abandons (its recovery drops handles
// without closing them) stay reachable until the process ends.
registry& reg() {
  static registry* r = new registry;
  return *r;
}

std::mutex log_lock;

void sim_log(const char* fmt, ...) {
  const char* path = std::getenv("SIMA_LOG");
  if (!path || !*path) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> g(log_lock);
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line);
  std::fclose(f);
}

std::string read_scene_sources() {
  std::string text;
  const char* path = std::getenv("SIMA_SCENE");
  if (path && *path) {
    std::ifstream in(path);
    if (!in) sim_warn("cannot read scene file %s (SIMA_SCENE); using the default scene", path);
    else {
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
  }
  text += "\n\x01";  // separates the file from the inline text in the identity
  if (const char* inline_text = std::getenv("SIMA_SCENE_TEXT")) text += inline_text;
  text += "\n\x01";
  if (const char* pacing = std::getenv("SIMA_PACING")) text += pacing;
  return text;
}

// (Re)reads the scene when no device is open. A changed scene also forgets
// the fault history; an unchanged one keeps it, so that an unplugged device
// stays away across the receiver's unload and reload of the library.
void refresh_scene_locked(registry& r) {
  if (!r.open_devices.empty() && r.cfg) return;
  std::string text = read_scene_sources();
  if (r.cfg && text == r.cfg_text) return;
  auto c = std::make_shared<scene_cfg>();
  bool devices_given = false;
  size_t sep1 = text.find("\n\x01");
  size_t sep2 = text.find("\n\x01", sep1 + 2);
  const char* path = std::getenv("SIMA_SCENE");
  parse_scene_text(*c, devices_given, text.substr(0, sep1), path ? path : "SIMA_SCENE");
  parse_scene_text(*c, devices_given, text.substr(sep1 + 2, sep2 - sep1 - 2), "SIMA_SCENE_TEXT");
  std::string pacing = text.substr(sep2 + 2);
  if (pacing == "fast") c->realtime = false;
  else if (pacing == "realtime") c->realtime = true;
  else if (!pacing.empty()) sim_warn("SIMA_PACING is realtime or fast, not '%s'; ignored", pacing.c_str());
  r.cfg = c;
  r.cfg_text = text;
  r.history.assign(c->devices.size(), device_history{});
  r.tune_failures = 0;
}

bool device_present_locked(registry& r, size_t i) {
  device_history& h = r.history[i];
  if (!h.gone) return true;
  const scene_cfg& c = *r.cfg;
  if (c.reopen == reopen_kind::never) return false;
  if (c.reopen == reopen_kind::after &&
      sim_clock::now() - h.gone_at < std::chrono::milliseconds(c.reopen_ms))
    return false;
  h.gone = false;  // plugged in again
  return true;
}

// Maps a list position to a configured device; -1 when there is none.
int listed_device_locked(registry& r, uint32_t index) {
  uint32_t pos = 0;
  for (size_t i = 0; i < r.cfg->devices.size(); i++) {
    if (!device_present_locked(r, i)) continue;
    if (pos == index) return static_cast<int>(i);
    pos++;
  }
  return -1;
}

uint32_t listed_count_locked(registry& r) {
  uint32_t n = 0;
  for (size_t i = 0; i < r.cfg->devices.size(); i++)
    if (device_present_locked(r, i)) n++;
  return n;
}

// ------------------------------------------------------------ synthesis ----

constexpr int lut_bits = 12;
constexpr int sub_step = 16;  // samples per update of audio and symbol-rate state

struct tables {
  float cos_lut[1 << lut_bits];
  float env_lut[1024];     // sin^2 over one symbol
  float half_sine[1 << lut_bits];  // sin over half a turn, for envelopes
  float gauss[1 << 16];
  tables() {
    for (int i = 0; i < (1 << lut_bits); i++) {
      cos_lut[i] = static_cast<float>(std::cos(2 * M_PI * i / (1 << lut_bits)));
      half_sine[i] = static_cast<float>(std::sin(M_PI * i / (1 << lut_bits)));
    }
    for (int i = 0; i < 1024; i++) {
      double s = std::sin(M_PI * (i + 0.5) / 1024);
      env_lut[i] = static_cast<float>(s * s);
    }
    // Normal values by the inverse of the distribution at evenly spaced
    // points, shuffled so that consecutive indexes are unrelated.
    uint32_t rng = 12345;
    for (int i = 0; i < (1 << 16); i++) {
      double p = (i + 0.5) / (1 << 16);
      gauss[i] = static_cast<float>(inverse_normal(p));
    }
    for (int i = (1 << 16) - 1; i > 0; i--) {
      rng ^= rng << 13; rng ^= rng >> 17; rng ^= rng << 5;
      std::swap(gauss[i], gauss[rng % static_cast<uint32_t>(i + 1)]);
    }
  }
  static double inverse_normal(double p) {
    // Bisection on the error function: exact enough and runs once.
    double lo = -10, hi = 10;
    for (int k = 0; k < 80; k++) {
      double mid = (lo + hi) / 2;
      if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p) lo = mid; else hi = mid;
    }
    return (lo + hi) / 2;
  }
};

const tables& tab() {
  static const tables t;
  return t;
}

inline float lut_sin(uint32_t phase) { return tab().cos_lut[(phase - 0x40000000u) >> (32 - lut_bits)]; }

inline uint32_t xorshift(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

inline uint32_t phase_inc(double hz, double rate) {
  double cycles = hz / rate;
  cycles -= std::floor(cycles);
  return static_cast<uint32_t>(static_cast<uint64_t>(cycles * 4294967296.0) & 0xffffffffu);
}

// Speech-like audio: words of a few syllables, each a two-tone sound under
// a smooth envelope with its own pitch, separated by pauses.
struct audio_gen {
  audio_kind kind = audio_kind::silence;
  double rate = 150000;       // updates per second
  uint32_t acc1 = 0, acc2 = 0, inc1 = 0, inc2 = 0;
  uint32_t env_acc = 0, env_inc = 0;
  int64_t left = 0;           // updates left in the current syllable or pause
  int syllables = 0;          // syllables left in the current word
  bool voiced = false;
  uint32_t rng = 1;

  void start(audio_kind k, double tone_hz, double update_rate, uint32_t seed) {
    kind = k;
    rate = update_rate;
    rng = seed ? seed : 1;
    if (k == audio_kind::tone) inc1 = phase_inc(tone_hz, rate);
    left = 0;
    syllables = 0;
    voiced = false;
  }
  double uniform(double lo, double hi) { return lo + (hi - lo) * (xorshift(rng) >> 8) / 16777216.0; }
  float next() {
    if (kind == audio_kind::silence) return 0;
    if (kind == audio_kind::tone) {
      acc1 += inc1;
      return lut_sin(acc1);
    }
    if (left <= 0) {
      if (syllables > 0) {
        syllables--;
        voiced = true;
        left = static_cast<int64_t>(uniform(0.12, 0.28) * rate);
        inc1 = phase_inc(uniform(180, 450), rate);
        inc2 = phase_inc(uniform(700, 2600), rate);
        env_acc = 0;
        env_inc = static_cast<uint32_t>(2147483648.0 / static_cast<double>(left));
      } else {
        voiced = false;
        left = static_cast<int64_t>(uniform(0.15, 0.5) * rate);
        syllables = 2 + static_cast<int>(xorshift(rng) % 4);
      }
    }
    left--;
    if (!voiced) return 0;
    acc1 += inc1;
    acc2 += inc2;
    env_acc += env_inc;
    float env = tab().half_sine[(env_acc >> (32 - lut_bits - 1)) & ((1 << lut_bits) - 1)];
    return env * (0.6f * lut_sin(acc1) + 0.4f * lut_sin(acc2));
  }
};

// Symbol source of the digital signals: levels -3, -1, +1, +3 from a
// scrambler, with the optional 24-symbol frame pattern every 360 symbols.
struct symbol_gen {
  uint32_t lfsr = 1;
  int sync = 0;
  int pos = 0;
  static constexpr uint32_t sync_sign = 0x04CF5F;   // 1 = negative, oldest first
  static constexpr uint32_t sync_outer = 0x1FFFFF;  // 1 = outer level
  void start(uint32_t seed, int with_sync) {
    lfsr = (seed & 0x7fffff) ? (seed & 0x7fffff) : 1;
    sync = with_sync;
    pos = 0;
  }
  int bit() {
    // x^23 + x^18 + 1
    uint32_t b = ((lfsr >> 22) ^ (lfsr >> 17)) & 1;
    lfsr = ((lfsr << 1) | b) & 0x7fffff;
    return static_cast<int>(b);
  }
  int next() {
    int level;
    if (sync && pos < 24) {
      int shift = 23 - pos;
      int neg = (sync_sign >> shift) & 1;
      int outer = (sync_outer >> shift) & 1;
      level = (outer ? 3 : 1) * (neg ? -1 : 1);
    } else {
      int b1 = bit(), b0 = bit();
      static const int levels[4] = {1, 3, -1, -3};
      level = levels[b1 * 2 + b0];
    }
    pos = sync ? (pos + 1) % 360 : 0;
    return level;
  }
};

struct station_state {
  bool active = false;
  uint32_t base_inc = 0;      // carrier offset from the centre
  uint32_t acc = 0;
  float amp = 0;
  double dev_scale = 0;       // phase increment per unit of audio (FM)
  audio_gen audio;
  // digital
  symbol_gen symbols;
  uint32_t sym_acc = 0, sym_inc = 0;
  uint32_t sym_phase = 0;
  uint32_t fsk_inc = 0;
  int32_t inner_inc = 0, outer_inc = 0;
  uint64_t key_pos = 0;       // samples since the reading started, for the keying
  bool started = false;
};

struct synth {
  double rate = 0;
  double lo_hz = 0;
  double gain_scale = 1;
  std::vector<station_state> st;
  float noise_sigma = 0;
  uint32_t noise_rng = 0x2545F491u;
  std::vector<float> i_buf, q_buf;

  void configure(const scene_cfg& c, uint32_t centre, uint32_t sample_rate, double gscale) {
    rate = sample_rate;
    lo_hz = centre * (1.0 + c.ppm * 1e-6);
    gain_scale = gscale;
    st.resize(c.stations.size());
    noise_sigma = static_cast<float>(127.5 * std::pow(10.0, c.noise_db / 20.0) / std::sqrt(2.0) * gscale);
    for (size_t i = 0; i < c.stations.size(); i++) {
      const station_cfg& sc = c.stations[i];
      station_state& s = st[i];
      double offset = sc.freq_hz - lo_hz;
      s.active = std::fabs(offset) < rate / 2;
      s.base_inc = phase_inc(offset, rate);
      s.amp = static_cast<float>(127.5 * std::pow(10.0, sc.level_db / 20.0) * gscale);
      s.dev_scale = sc.dev_hz / rate * 4294967296.0;
      s.sym_inc = phase_inc(sc.baud, rate);
      s.inner_inc = static_cast<int32_t>(std::lround(sc.inner_hz / rate * 4294967296.0));
      s.outer_inc = static_cast<int32_t>(std::lround(sc.outer_hz / rate * 4294967296.0));
      if (!s.started) {
        s.audio.start(sc.audio, sc.tone_hz, rate / sub_step, sc.seed);
        s.symbols.start(sc.seed, sc.sync);
        s.fsk_inc = s.base_inc;
        s.started = true;
      }
    }
  }

  void run_station(const station_cfg& sc, station_state& s, float* I, float* Q, size_t n) {
    const float* cl = tab().cos_lut;
    constexpr int sh = 32 - lut_bits;
    switch (sc.kind) {
    case st_kind::carrier: {
      uint32_t acc = s.acc, inc = s.base_inc;
      float a = s.amp;
      for (size_t k = 0; k < n; k++) {
        acc += inc;
        I[k] += a * cl[acc >> sh];
        Q[k] += a * cl[(acc - 0x40000000u) >> sh];
      }
      s.acc = acc;
      break;
    }
    case st_kind::fm:
    case st_kind::am: {
      uint32_t acc = s.acc;
      for (size_t k0 = 0; k0 < n; k0 += sub_step) {
        size_t k1 = std::min(n, k0 + sub_step);
        float au = s.audio.next();
        uint32_t inc = s.base_inc;
        float a = s.amp;
        if (sc.kind == st_kind::fm)
          inc += static_cast<uint32_t>(static_cast<int32_t>(std::lround(s.dev_scale * au)));
        else
          a *= 1.0f + static_cast<float>(sc.depth) * au;
        for (size_t k = k0; k < k1; k++) {
          acc += inc;
          I[k] += a * cl[acc >> sh];
          Q[k] += a * cl[(acc - 0x40000000u) >> sh];
        }
      }
      s.acc = acc;
      break;
    }
    case st_kind::psk4: {
      // Differential phase steps of +-1/8 and +-3/8 turn per symbol under a
      // sin^2 envelope one symbol long: the envelope dips between symbols,
      // which is what lets a receiver find the symbol clock from power.
      uint32_t acc = s.acc, inc = s.base_inc, sacc = s.sym_acc, sinc = s.sym_inc, sph = s.sym_phase;
      const float* env = tab().env_lut;
      float a = s.amp;
      for (size_t k = 0; k < n; k++) {
        acc += inc;
        uint32_t prev = sacc;
        sacc += sinc;
        if (sacc < prev) sph += static_cast<uint32_t>(s.symbols.next()) * 0x20000000u;
        float e = a * env[sacc >> 22];
        uint32_t p = acc + sph;
        I[k] += e * cl[p >> sh];
        Q[k] += e * cl[(p - 0x40000000u) >> sh];
      }
      s.acc = acc;
      s.sym_acc = sacc;
      s.sym_phase = sph;
      break;
    }
    case st_kind::fsk4: {
      uint32_t acc = s.acc, sacc = s.sym_acc, sinc = s.sym_inc, inc = s.fsk_inc;
      float a = s.amp;
      for (size_t k = 0; k < n; k++) {
        uint32_t prev = sacc;
        sacc += sinc;
        if (sacc < prev) {
          int level = s.symbols.next();
          int32_t d = (level == 3 || level == -3) ? s.outer_inc : s.inner_inc;
          inc = s.base_inc + static_cast<uint32_t>(level > 0 ? d : -d);
        }
        acc += inc;
        I[k] += a * cl[acc >> sh];
        Q[k] += a * cl[(acc - 0x40000000u) >> sh];
      }
      s.acc = acc;
      s.sym_acc = sacc;
      s.fsk_inc = inc;
      break;
    }
    }
  }

  // A keyed station is synthesised only in its on-stretches; in between its
  // state stands still, so each transmission resumes where the last ended.
  void run_keyed(const station_cfg& sc, station_state& s, float* I, float* Q, size_t n) {
    if (sc.key_on_ms <= 0) {
      run_station(sc, s, I, Q, n);
      return;
    }
    const uint64_t on = std::max<uint64_t>(1, static_cast<uint64_t>(sc.key_on_ms * rate / 1000));
    const uint64_t period = on + static_cast<uint64_t>(sc.key_off_ms * rate / 1000);
    for (size_t k = 0; k < n;) {
      const uint64_t phase = s.key_pos % period;
      const size_t run = static_cast<size_t>(std::min<uint64_t>(n - k, phase < on ? on - phase : period - phase));
      if (phase < on) run_station(sc, s, I + k, Q + k, run);
      k += run;
      s.key_pos += run;
    }
  }

  void fill(const scene_cfg& c, uint8_t* out, size_t n_samples) {
    i_buf.assign(n_samples, 0.0f);
    q_buf.assign(n_samples, 0.0f);
    float* I = i_buf.data();
    float* Q = q_buf.data();
    for (size_t i = 0; i < c.stations.size() && i < st.size(); i++)
      if (st[i].active) run_keyed(c.stations[i], st[i], I, Q, n_samples);
    const float* g = tab().gauss;
    float sigma = noise_sigma;
    uint32_t rng = noise_rng;
    for (size_t k = 0; k < n_samples; k++) {
      uint32_t r = xorshift(rng);
      float vi = I[k] + sigma * g[r >> 16] + 128.0f;
      float vq = Q[k] + sigma * g[r & 0xffff] + 128.0f;
      vi = vi < 0.0f ? 0.0f : (vi > 255.0f ? 255.0f : vi);
      vq = vq < 0.0f ? 0.0f : (vq > 255.0f ? 255.0f : vq);
      out[2 * k] = static_cast<uint8_t>(vi);
      out[2 * k + 1] = static_cast<uint8_t>(vq);
    }
    noise_rng = rng;
  }
};

// --------------------------------------------------------------- device ----

struct sim_device {
  int cfg_index = 0;
  std::shared_ptr<const scene_cfg> cfg;
  std::mutex lock;             // settings below
  uint32_t freq = 100000000;
  uint32_t rate = 2400000;
  int32_t gain = 0;
  int32_t gain_manual = 0;
  int32_t test_mode = 0;
  int32_t aux_mode = 0;
  int32_t option = 0;
  int32_t tuner_option = 0;
  int32_t switch_on = 0;
  uint8_t counter = 0;
  int64_t blocks = 0;          // blocks delivered since open (all readings)
  synth syn;
  bool syn_valid = false;
  uint32_t syn_freq = 0, syn_rate = 0;
  double syn_gain = 0;
  std::atomic<bool> dead{false};     // unplugged while open: stays unusable
  std::atomic<bool> reading{false};
  std::atomic<bool> cancel{false};
  std::mutex wait_lock;
  std::condition_variable wake;
};

// Looks up a live handle and whether its device is still attached.
// Returns 0, rc_error for an unknown handle or rc_no_device for a gone one.
int32_t check_handle(void* h, sim_device** out) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  auto* d = static_cast<sim_device*>(h);
  if (!d || !r.open_devices.count(d)) return rc_error;
  *out = d;
  if (d->dead || r.cfg != d->cfg) return rc_no_device;
  return 0;
}

void mark_gone(sim_device* d) {
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  if (r.cfg != d->cfg) return;
  device_history& hist = r.history[d->cfg_index];
  hist.gone = true;
  hist.fired = true;
  hist.gone_at = sim_clock::now();
  for (sim_device* other : r.open_devices)
    if (other->cfg_index == d->cfg_index) other->dead = true;
}

bool gone_fault_due(sim_device* d, int64_t blocks_this_read, sim_clock::time_point read_start) {
  const scene_cfg& c = *d->cfg;
  if (c.gone_device >= 0 && c.gone_device != d->cfg_index) return false;
  {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.cfg != d->cfg || r.history[d->cfg_index].fired) return false;
  }
  if (c.gone_after_blocks >= 0 && d->blocks >= c.gone_after_blocks) return true;
  (void)blocks_this_read;
  if (c.gone_after_ms >= 0 && sim_clock::now() - read_start >= std::chrono::milliseconds(c.gone_after_ms))
    return true;
  return false;
}

// The settings are read under the device lock; the synthesis itself runs
// without it (the synthesiser belongs to the one reading thread), so that
// setting calls from the receiver never wait for a block to be made.
void fill_block(sim_device* d, uint8_t* buf, uint32_t len, bool count_block) {
  uint32_t freq, rate;
  double gscale;
  {
    std::lock_guard<std::mutex> g(d->lock);
    const scene_cfg& c = *d->cfg;
    if (d->test_mode) {
      if (count_block && c.test_gap_every > 0 && d->blocks > 0 && d->blocks % c.test_gap_every == 0)
        d->counter = static_cast<uint8_t>(d->counter + c.test_gap_bytes);
      uint8_t v = d->counter;
      for (uint32_t k = 0; k < len; k++) buf[k] = v++;
      d->counter = v;
      return;
    }
    double gain_db10 = d->gain_manual ? d->gain : c.gain_ref;
    gscale = std::pow(10.0, (gain_db10 - c.gain_ref) / 200.0);
    freq = d->freq;
    rate = d->rate;
  }
  const scene_cfg& c = *d->cfg;
  if (!d->syn_valid || d->syn_freq != freq || d->syn_rate != rate || d->syn_gain != gscale) {
    d->syn.configure(c, freq, rate, gscale);
    d->syn_valid = true;
    d->syn_freq = freq;
    d->syn_rate = rate;
    d->syn_gain = gscale;
  }
  d->syn.fill(c, buf, len / 2);
  if (len & 1) buf[len - 1] = 128;
}

__attribute__((constructor)) void sima_loaded() { sim_log("load %s", sima_variant); }

}  // namespace

// --------------------------------------------------------------- entries ----

SIMA_EXPORT uint32_t sima_get_device_count(void) {
  registry& r = reg();
  uint32_t n;
  {
    std::lock_guard<std::mutex> g(r.lock);
    refresh_scene_locked(r);
    n = listed_count_locked(r);
  }
  sim_log("get_device_count");
  return n;
}

SIMA_EXPORT const char* sima_get_device_name(uint32_t index) {
  registry& r = reg();
  int dev;
  {
    std::lock_guard<std::mutex> g(r.lock);
    refresh_scene_locked(r);
    dev = listed_device_locked(r, index);
  }
  sim_log("get_device_name %u", index);
  if (dev < 0) return "";
#ifdef SIMA_VARIANT_ALT
  return "Simulated receiver A (alternative build)";
#else
  return "Simulated receiver A";
#endif
}

SIMA_EXPORT int32_t sima_get_device_strings(uint32_t index, char* maker, char* product, char* serial) {
  registry& r = reg();
  sim_log("get_device_strings %u", index);
  std::lock_guard<std::mutex> g(r.lock);
  refresh_scene_locked(r);
  int dev = listed_device_locked(r, index);
  if (dev < 0) return rc_error;
  const device_cfg& d = r.cfg->devices[static_cast<size_t>(dev)];
  if (maker) std::snprintf(maker, 256, "%s", d.maker.c_str());
  if (product) std::snprintf(product, 256, "%s", d.product.c_str());
  if (serial) std::snprintf(serial, 256, "%s", d.serial.c_str());
  return 0;
}

SIMA_EXPORT int32_t sima_open(void** handle, uint32_t index) {
  sim_log("open %u", index);
  if (!handle) return rc_error;
  *handle = nullptr;
  registry& r = reg();
  std::lock_guard<std::mutex> g(r.lock);
  refresh_scene_locked(r);
  int dev = listed_device_locked(r, index);
  if (dev < 0) return rc_no_device;
  for (const auto& f : r.cfg->open_fail) {
    if (f.first != dev) continue;
    device_history& h = r.history[static_cast<size_t>(dev)];
    if (f.second < 0 || h.open_failures < f.second) {
      h.open_failures++;
      return rc_access;
    }
  }
  simusb_session_open();
  auto* d = new sim_device;
  d->cfg_index = dev;
  d->cfg = r.cfg;
  r.open_devices.insert(d);
  *handle = d;
  return 0;
}

SIMA_EXPORT int32_t sima_close(void* handle) {
  sim_log("close");
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc == rc_error) return rc_error;
  // A reading still running on this device is ended first, so that its
  // thread never touches a freed record.
  d->cancel = true;
  d->wake.notify_all();
  while (d->reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    r.open_devices.erase(d);
  }
  delete d;
  return 0;
}

#define SIMA_SETTER(name, field, fmt)                       \
  SIMA_EXPORT int32_t sima_##name(void* handle, int32_t v) { \
    sim_log(#name " " fmt, v);                               \
    sim_device* d = nullptr;                                 \
    int32_t rc = check_handle(handle, &d);                   \
    if (rc) return rc;                                       \
    std::lock_guard<std::mutex> g(d->lock);                  \
    d->field = v;                                            \
    return 0;                                                \
  }

SIMA_SETTER(set_test_mode, test_mode, "%d")
SIMA_SETTER(set_aux_mode, aux_mode, "%d")
SIMA_SETTER(set_option, option, "%d")
SIMA_SETTER(set_tuner_option, tuner_option, "%d")

SIMA_EXPORT int32_t sima_set_center_freq(void* handle, uint32_t freq) {
  sim_log("set_center_freq %u", freq);
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  {
    registry& r = reg();
    std::lock_guard<std::mutex> g(r.lock);
    if (r.tune_failures < d->cfg->tune_fail) {
      r.tune_failures++;
      return rc_error;
    }
  }
  if (freq < d->cfg->freq_min || freq > d->cfg->freq_max) return rc_error;
  std::lock_guard<std::mutex> g(d->lock);
  d->freq = freq;
  return 0;
}

SIMA_EXPORT int32_t sima_get_tuner_type(void* handle) {
  sim_log("get_tuner_type");
  sim_device* d = nullptr;
  if (check_handle(handle, &d)) return 0;
  return d->cfg->devices[static_cast<size_t>(d->cfg_index)].tuner;
}

SIMA_EXPORT int32_t sima_get_tuner_gains(void* handle, int32_t* gains) {
  sim_log("get_tuner_gains");
  sim_device* d = nullptr;
  if (check_handle(handle, &d)) return 0;
  const std::vector<int32_t>& list = d->cfg->devices[static_cast<size_t>(d->cfg_index)].gains;
  if (gains) std::copy(list.begin(), list.end(), gains);
  return static_cast<int32_t>(list.size());
}

SIMA_EXPORT int32_t sima_set_tuner_gain(void* handle, int32_t gain) {
  sim_log("set_tuner_gain %d", gain);
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  const scene_cfg& c = *d->cfg;
  if (c.refuse_gain_all) return rc_error;
  for (int32_t v : c.refuse_gain_values)
    if (v == gain) return rc_error;
  std::lock_guard<std::mutex> g(d->lock);
  d->gain = gain;
  return 0;
}

SIMA_EXPORT int32_t sima_set_tuner_gain_mode(void* handle, int32_t manual) {
  sim_log("set_tuner_gain_mode %d", manual);
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  std::lock_guard<std::mutex> g(d->lock);
  d->gain_manual = manual != 0;
  return 0;
}

SIMA_EXPORT int32_t sima_set_sample_rate(void* handle, uint32_t rate) {
  sim_log("set_sample_rate %u", rate);
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  if (rate < d->cfg->rate_min || rate > d->cfg->rate_max) return rc_error;
  std::lock_guard<std::mutex> g(d->lock);
  d->rate = rate;
  return 0;
}

SIMA_EXPORT int32_t sima_reset_buffer(void* handle) {
  sim_log("reset_buffer");
  sim_device* d = nullptr;
  return check_handle(handle, &d);
}

SIMA_EXPORT int32_t sima_read_sync(void* handle, void* buf, int32_t len, int32_t* n_read) {
  sim_log("read_sync %d", len);
  if (n_read) *n_read = 0;
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  if (!buf || len < 0) return rc_error;
  if (d->reading) return rc_busy;
  fill_block(d, static_cast<uint8_t*>(buf), static_cast<uint32_t>(len), false);
  if (n_read) *n_read = len;
  return 0;
}

SIMA_EXPORT int32_t sima_read_async(void* handle, sima_callback cb, void* ctx, uint32_t buf_num, uint32_t buf_len) {
  sim_log("read_async %u %u", buf_num, buf_len);
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  if (!cb) return rc_error;
  if (buf_num == 0) buf_num = 15;
  if (buf_len == 0) buf_len = 262144;
  if (buf_num > 64 || buf_len > (64u << 20) || (buf_len & 1)) return rc_error;
  if (d->reading.exchange(true)) return rc_busy;
  d->cancel = false;

  std::vector<std::vector<uint8_t>> bufs(buf_num, std::vector<uint8_t>(buf_len));
  const auto start = sim_clock::now();
  auto deadline = start;
  uint32_t next = 0;
  int64_t this_read = 0;
  rc = 0;
  for (;;) {
    if (d->cancel) break;
    if (check_handle(handle, &d) == rc_no_device) { rc = rc_io; break; }
    if (gone_fault_due(d, this_read, start)) {
      mark_gone(d);
      rc = rc_io;
      sim_log("unplugged");
      break;
    }
    if (d->cfg->stall_after_blocks >= 0 && this_read >= d->cfg->stall_after_blocks) {
      // A hung transfer: nothing arrives, only a cancel ends the reading.
      std::unique_lock<std::mutex> lk(d->wait_lock);
      d->wake.wait(lk, [d] { return d->cancel.load(); });
      break;
    }
    uint8_t* block = bufs[next].data();
    fill_block(d, block, buf_len, true);
    if (d->cfg->realtime) {
      uint32_t rate;
      {
        std::lock_guard<std::mutex> g(d->lock);
        rate = d->rate;
      }
      deadline += std::chrono::nanoseconds(static_cast<int64_t>(buf_len / 2 * 1e9 / rate));
      auto now = sim_clock::now();
      if (now > deadline + std::chrono::seconds(1)) deadline = now;  // fell far behind: no burst
      std::unique_lock<std::mutex> lk(d->wait_lock);
      d->wake.wait_until(lk, deadline, [d] { return d->cancel.load(); });
      if (d->cancel) break;
    }
    cb(block, buf_len, ctx);
    {
      std::lock_guard<std::mutex> g(d->lock);
      d->blocks++;
    }
    this_read++;
    next = (next + 1) % buf_num;
  }
  d->reading = false;
  sim_log("read_async_end %d", rc);
  return rc;
}

SIMA_EXPORT int32_t sima_cancel_async(void* handle) {
  sim_log("cancel_async");
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc == rc_error) return rc;
  if (!d->reading) return rc_error;
  {
    std::lock_guard<std::mutex> g(d->wait_lock);
    d->cancel = true;
  }
  d->wake.notify_all();
  return 0;
}

#ifndef SIMA_NO_REQUIRED
// Configuration memory: 256 bytes; the device tag sits at the odd places
// 55, 57, ... 69 (two-byte characters from 54 on).
SIMA_EXPORT int32_t sima_read_config(void* handle, uint8_t* data, uint32_t offset, uint32_t len) {
  sim_log("read_config %u %u", offset, len);
  sim_device* d = nullptr;
  int32_t rc = check_handle(handle, &d);
  if (rc) return rc;
  if (!data || offset > 256 || len > 256 - offset) return rc_error;
  uint8_t mem[256];
  std::memset(mem, 0xff, sizeof mem);
  mem[0] = 0x28;
  mem[1] = 0x32;
  const std::string& tag = d->cfg->devices[static_cast<size_t>(d->cfg_index)].tag;
  mem[52] = 18;
  mem[53] = 3;
  for (int k = 0; k < 8; k++) {
    mem[54 + 2 * k] = 0;
    mem[55 + 2 * k] = k < static_cast<int>(tag.size()) ? static_cast<uint8_t>(tag[static_cast<size_t>(k)]) : ' ';
  }
  std::memcpy(data, mem + offset, len);
  return 0;
}
#endif

#ifndef SIMA_NO_GROUP
SIMA_EXPORT int32_t sima_extra_1(void* handle, int32_t v) {
  sim_log("extra_1 %d", v);
  sim_device* d = nullptr;
  return check_handle(handle, &d);
}

SIMA_EXPORT int32_t sima_extra_2(void* handle, int32_t v) {
  sim_log("extra_2 %d", v);
  sim_device* d = nullptr;
  return check_handle(handle, &d);
}

SIMA_EXPORT int32_t sima_extra_3(void* handle, int32_t v) {
  sim_log("extra_3 %d", v);
  sim_device* d = nullptr;
  return check_handle(handle, &d);
}
#endif

#if !defined(SIMA_NO_GROUP) && !defined(SIMA_NO_SWITCH)
SIMA_SETTER(set_switch, switch_on, "%d")
#endif
