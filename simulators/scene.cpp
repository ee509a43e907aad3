// The shared radio scene of the simulated device libraries: its language,
// its sources in the environment, the call log and the synthesiser (see
// scene.h and README.md next to this file).
#include "simulators/scene.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace sim {

// Writes one warning to stderr as "who: message" and a line end; the message is formatted
// printf-style from fmt and the remaining arguments.
void warn(const char* who, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "%s: ", who);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
  va_end(ap);
}

// Accepts only text that strtod consumes completely and that yields a finite value. So "", "1x",
// "inf" and "nan" all fail, and out may already have been overwritten when the result is false.
bool parse_num(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  return end && *end == 0 && std::isfinite(out);
}

bool parse_int(const std::string& s, int64_t& out) {
  double d;
  // Rejects fractions and anything beyond 9e15, which keeps the value below 2^53 so the double
  // holds it exactly. Because parsing goes through parse_num, "2.0" and "1e3" count as whole
  // numbers.
  if (!parse_num(s, d) || d != std::floor(d) || std::fabs(d) > 9e15) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// Returns a copy with every '_' replaced by a space; all other characters are kept as they are.
std::string spaced_text(const std::string& value) {
  std::string out = value;
  for (char& ch : out)
    if (ch == '_') ch = ' ';
  return out;
}

// Splits on commas and checks that each item is a whole number that fits in int32_t. An empty
// string gives an empty list and succeeds; an empty item such as the middle of "1,,2" fails. On
// failure, out keeps the items read so far.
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

// Fails when the word is missing, is not a whole number, or lies outside lo..hi. The error names
// the directive from words[0] and gives the range.
bool arg_int(const std::vector<std::string>& w, size_t i, int64_t lo, int64_t hi, int64_t& out, std::string& err) {
  if (w.size() <= i || !parse_int(w[i], out) || out < lo || out > hi) {
    err = "'" + w[0] + "' needs a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    return false;
  }
  return true;
}

namespace {

// Words are: station KIND FREQ LEVEL followed by optional key=value settings. st is filled in as
// parsing goes, so on failure it holds partial values that the caller discards.
bool parse_station(const std::vector<std::string>& w, station& st, std::string& err) {
  if (w.size() < 4) { err = "station needs kind, frequency and level"; return false; }
  const std::string& k = w[1];
  if (k == "carrier") st.kind = st_kind::carrier;
  else if (k == "fm") st.kind = st_kind::fm;
  else if (k == "am") st.kind = st_kind::am;
  else if (k == "psk4") st.kind = st_kind::psk4;
  else if (k == "fsk4") st.kind = st_kind::fsk4;
  else { err = "unknown station kind '" + k + "'"; return false; }
  // The frequency must be positive, and the level may be at most 20 dB above full scale.
  if (!parse_num(w[2], st.freq_hz) || st.freq_hz <= 0) { err = "bad frequency '" + w[2] + "'"; return false; }
  if (!parse_num(w[3], st.level_db) || st.level_db > 20) { err = "bad level '" + w[3] + "'"; return false; }
  // This is the default seed, set before the settings are read, so a seed= setting overrides it
  // wherever it appears. Stations whose frequencies have the same integer part get the same
  // default seed.
  st.seed = static_cast<uint32_t>(st.freq_hz) ^ 0x9e3779b9u;
  // A setting without '=' has an empty value, which parse_num rejects. Such a setting therefore
  // always ends in the error branch.
  for (size_t i = 4; i < w.size(); i++) {
    size_t eq = w[i].find('=');
    std::string key = w[i].substr(0, eq), val = eq == std::string::npos ? "" : w[i].substr(eq + 1);
    double v = 0;
    bool num = parse_num(val, v);
    // depth is given in percent and stored as a fraction. sync=1 is stored as 24. Every other sync
    // value except 0 and 21 is rejected.
    if (key == "dev" && num && v >= 0) st.dev_hz = v;
    else if (key == "depth" && num && v >= 0 && v <= 100) st.depth = v / 100.0;
    else if (key == "baud" && num && v >= 100 && v <= 100000) st.baud = v;
    else if (key == "inner" && num && v >= 0) st.inner_hz = v;
    else if (key == "outer" && num && v >= 0) st.outer_hz = v;
    else if (key == "sync" && num && (v == 0 || v == 1 || v == 24 || v == 21)) st.sync = v == 21 ? 21 : (v != 0 ? 24 : 0);
    else if (key == "invert" && num) st.invert = v != 0;
    else if (key == "seed" && num && v >= 0) st.seed = static_cast<uint32_t>(v);
    else if (key == "key" && val.find('/') != std::string::npos) {
      // key=ON/OFF in milliseconds. ON must be positive and OFF may be zero. A value with no '/'
      // falls through to the generic error.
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

// The directives every device has.
verdict apply_common(scene& c, const std::vector<std::string>& w, std::string& err) {
  // Each directive checks its own word count before reading arguments. On success it returns ok,
  // on an argument error it returns bad with err set, and it returns unknown for a word it does
  // not handle so that the library's callback can try it.
  const std::string& k = w[0];
  int64_t n = 0;
  auto done = [](bool ok) { return ok ? verdict::ok : verdict::bad; };
  if (k == "noise") {
    double v;
    if (w.size() < 2 || !parse_num(w[1], v) || v > 10) { err = "'noise' needs a level in dB (at most 10)"; return verdict::bad; }
    c.noise_db = v;
    return verdict::ok;
  }
  if (k == "pacing") {
    if (w.size() >= 2 && w[1] == "realtime") c.realtime = true;
    else if (w.size() >= 2 && w[1] == "fast") c.realtime = false;
    else { err = "'pacing' is realtime or fast"; return verdict::bad; }
    return verdict::ok;
  }
  if (k == "ppm") {
    double v;
    if (w.size() < 2 || !parse_num(w[1], v) || std::fabs(v) > 1000) { err = "'ppm' needs a number within +-1000"; return verdict::bad; }
    c.ppm = v;
    return verdict::ok;
  }
  if (k == "freq_range") {
    int64_t lo, hi;
    // lo is passed as the lower bound for hi, so a range with hi below lo is refused.
    if (!arg_int(w, 1, 0, UINT32_MAX, lo, err) || !arg_int(w, 2, lo, UINT32_MAX, hi, err)) return verdict::bad;
    c.freq_min = static_cast<uint32_t>(lo);
    c.freq_max = static_cast<uint32_t>(hi);
    return verdict::ok;
  }
  if (k == "station") {
    station st;
    if (!parse_station(w, st, err)) return verdict::bad;
    c.stations.push_back(st);
    return verdict::ok;
  }
  // These three settings accept 0 up to 2^40; -1, their default, leaves them disabled.
  if (k == "gone_after") return done(arg_int(w, 1, 0, INT64_C(1) << 40, c.gone_after, err));
  if (k == "gone_after_ms") return done(arg_int(w, 1, 0, INT64_C(1) << 40, c.gone_after_ms, err));
  if (k == "stall_after") return done(arg_int(w, 1, 0, INT64_C(1) << 40, c.stall_after, err));
  if (k == "gone_device") {
    // The upper bound comes from device_limit at the moment the directive is read, so a library
    // must set its limit before parsing. A value of -1 selects every device.
    if (!arg_int(w, 1, -1, c.device_limit - 1, n, err)) return verdict::bad;
    c.gone_device = static_cast<int>(n);
    return verdict::ok;
  }
  if (k == "reopen") {
    if (w.size() >= 2 && w[1] == "ok") c.reopen = reopen_kind::ok;
    else if (w.size() >= 2 && w[1] == "never") c.reopen = reopen_kind::never;
    else if (arg_int(w, 1, 0, INT64_C(1) << 40, n, err)) { c.reopen = reopen_kind::after; c.reopen_ms = n; }
    else { err = "'reopen' is ok, never or a time in ms"; return verdict::bad; }
    return verdict::ok;
  }
  if (k == "tune_fail") {
    if (!arg_int(w, 1, 0, 1000000, n, err)) return verdict::bad;
    c.tune_fail = static_cast<int>(n);
    return verdict::ok;
  }
  return verdict::unknown;
}

}  // namespace

// The common directives are tried first and the library's own directives only for words they leave
// unknown. A failed piece does not stop the parse: it is reported with the origin and the line
// number, then skipped.
void parse_text(const char* who, const std::string& text, const std::string& origin, scene& band,
                const directive_fn& own) {
  std::string line;
  int line_no = 0;
  std::stringstream ss(text);
  while (std::getline(ss, line)) {
    line_no++;
    size_t hash = line.find('#');
    // The comment is cut off before the ';' split, so anything after '#' is ignored, including
    // later ';' pieces.
    if (hash != std::string::npos) line.resize(hash);
    std::stringstream parts(line);
    std::string piece;
    // Pieces split by ';' share one line number. A bad piece skips only that piece; the other
    // pieces on the line are still applied.
    while (std::getline(parts, piece, ';')) {
      std::stringstream ws(piece);
      std::vector<std::string> words;
      std::string word;
      while (ws >> word) words.push_back(word);
      if (words.empty()) continue;
      std::string err;
      verdict v = apply_common(band, words, err);
      if (v == verdict::unknown && own) v = own(words, err);
      if (v == verdict::unknown) err = "unknown directive '" + words[0] + "'";
      if (v != verdict::ok) warn(who, "%s line %d: %s; line ignored", origin.c_str(), line_no, err.c_str());
    }
  }
}

// The separator cannot appear in a scene text, so the three sources never
// run into each other in the identity.
std::string read_sources(const scene_env& env) {
  std::string text;
  // An unset or empty variable means no file and no warning. A file that cannot be read gives a
  // warning and empty file text.
  const char* path = std::getenv(env.file_var);
  if (path && *path) {
    std::ifstream in(path);
    if (!in) warn(env.who, "cannot read scene file %s (%s); using the default scene", path, env.file_var);
    else {
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
  }
  text += "\n\x01";
  if (const char* inline_text = std::getenv(env.text_var)) text += inline_text;
  text += "\n\x01";
  // The pacing variable's value is appended raw; parse_sources interprets it.
  if (const char* pacing = std::getenv(env.pacing_var)) text += pacing;
  return text;
}

void parse_sources(const scene_env& env, const std::string& sources, scene& band, const directive_fn& own) {
  // The two separators split the sources into file text, inline text and the pacing word. The
  // second search starts after the first separator's two characters.
  size_t sep1 = sources.find("\n\x01");
  size_t sep2 = sources.find("\n\x01", sep1 + 2);
  // Warnings name the file by its path when the variable is set, and by the variable's name
  // otherwise.
  const char* path = std::getenv(env.file_var);
  parse_text(env.who, sources.substr(0, sep1), path ? path : env.file_var, band, own);
  parse_text(env.who, sources.substr(sep1 + 2, sep2 - sep1 - 2), env.text_var, band, own);
  std::string pacing = sources.substr(sep2 + 2);
  // The pacing word is applied after both texts, so it overrides any pacing directive inside them.
  if (pacing == "fast") band.realtime = false;
  else if (pacing == "realtime") band.realtime = true;
  else if (!pacing.empty()) warn(env.who, "%s is realtime or fast, not '%s'; ignored", env.pacing_var, pacing.c_str());
}

// Mutates h when the device comes back, so the caller must hold the lock guarding it, as present
// does. With reopen ok, a gone device reappears on its first check.
bool device_present(device_history& h, const scene& band) {
  if (!h.gone) return true;
  if (band.reopen == reopen_kind::never) return false;
  if (band.reopen == reopen_kind::after &&
      sim_clock::now() - h.gone_at < std::chrono::milliseconds(band.reopen_ms))
    return false;
  h.gone = false;  // plugged in again
  return true;
}

void fault_history::reset(size_t count) {
  std::lock_guard<std::mutex> g(lock);
  devices.assign(count, device_history{});
}

// An index at or beyond the number of devices counts as absent.
bool fault_history::present(size_t index, const scene& band) {
  std::lock_guard<std::mutex> g(lock);
  return index < devices.size() && device_present(devices[index], band);
}

bool fault_history::removal_due(size_t index, const scene& band, int64_t deliveries,
                                sim_clock::time_point stream_start) {
  // A fault aimed at another device never fires for this one. fired makes the removal happen at
  // most once per history, even after the device is plugged in again.
  if (band.gone_device >= 0 && static_cast<size_t>(band.gone_device) != index) return false;
  {
    std::lock_guard<std::mutex> g(lock);
    if (index >= devices.size() || devices[index].fired) return false;
  }
  // Either trigger is enough, and -1 disables it. Example: gone_after 100 fires at the 100th
  // delivery even if gone_after_ms has not yet elapsed.
  if (band.gone_after >= 0 && deliveries >= band.gone_after) return true;
  return band.gone_after_ms >= 0 && sim_clock::now() - stream_start >= std::chrono::milliseconds(band.gone_after_ms);
}

// Unlike present, index is not checked, so the caller must pass one below the number of devices.
void fault_history::mark_removed(size_t index) {
  std::lock_guard<std::mutex> g(lock);
  device_history& h = devices[index];
  h.gone = true;
  h.fired = true;
  h.gone_at = sim_clock::now();
}

void stream_stop::request() {
  {
    // stop is set under the lock so that a waiter between testing the predicate and going to sleep
    // cannot miss the notification.
    std::lock_guard<std::mutex> g(lock);
    stop = true;
  }
  wake.notify_all();
}

bool stream_stop::wait_until(sim_clock::time_point deadline) {
  std::unique_lock<std::mutex> lk(lock);
  wake.wait_until(lk, deadline, [this] { return stop.load(); });
  // The result is read after the wait, so a stop requested just as the deadline passes is still
  // reported.
  return stop;
}

void stream_stop::wait() {
  std::unique_lock<std::mutex> lk(lock);
  wake.wait(lk, [this] { return stop.load(); });
}

namespace {
std::mutex log_lock;
}

void log_line(const char* path_var, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_line(path_var, fmt, ap);
  va_end(ap);
}

// Does nothing unless the variable names a path. A message longer than 511 characters is cut by
// vsnprintf. The file is opened and closed for each line under one process-wide lock, so lines
// from different threads do not interleave.
void vlog_line(const char* path_var, const char* fmt, va_list ap) {
  const char* path = std::getenv(path_var);
  if (!path || !*path) return;
  char line[512];
  std::vsnprintf(line, sizeof line, fmt, ap);
  std::lock_guard<std::mutex> g(log_lock);
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  std::fprintf(f, "%s\n", line);
  std::fclose(f);
}

// The period is added to the previous deadline rather than to now, so pacing does not drift.
// Example: with 10 ms periods and 0.5 s behind, the next deadlines are already past and deliveries
// follow at once; at more than 1 s behind, the deadline jumps to now instead.
sim_clock::time_point next_deadline(sim_clock::time_point deadline, std::chrono::nanoseconds period) {
  deadline += period;
  auto now = sim_clock::now();
  if (now > deadline + std::chrono::seconds(1)) deadline = now;
  return deadline;
}

// ------------------------------------------------------------ synthesis ----

namespace {

// All phases are 32-bit turns; the top lut_bits bits index 4096-entry tables.
constexpr int lut_bits = 12;
constexpr int sub_step = 16;  // samples per update of audio and symbol-rate state

// Built once on first use through tab(), so the cost of the bisections is paid once per process.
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
      // Sample i sits at the middle of its slice of probability, (i + 0.5) / 65536, so neither end
      // reaches 0 or 1.
      gauss[i] = static_cast<float>(inverse_normal(p));
    }
    // A Fisher-Yates shuffle driven by a fixed xorshift seed, so the table is the same in every
    // run.
    for (int i = (1 << 16) - 1; i > 0; i--) {
      rng ^= rng << 13; rng ^= rng >> 17; rng ^= rng << 5;
      std::swap(gauss[i], gauss[rng % static_cast<uint32_t>(i + 1)]);
    }
  }
  static double inverse_normal(double p) {
    // Bisection on the error function: exact enough and runs once.
    double lo = -10, hi = 10;
    // 80 halvings of a width of 20 are far below double precision, and the midpoint is returned.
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

// Subtracting a quarter turn turns the cosine table into a sine, since cos(x - 90 degrees) = sin
// x.
inline float lut_sin(uint32_t phase) { return tab().cos_lut[(phase - 0x40000000u) >> (32 - lut_bits)]; }

inline uint32_t xorshift(uint32_t& s) {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// Keeps only the fractional part of the cycles per sample, so a negative frequency wraps to its
// equivalent. Example: -0.25 cycles becomes 0.75, giving 0xC0000000, which is -1/4 turn modulo
// 2^32.
inline uint32_t phase_inc(double hz, double rate) {
  double cycles = hz / rate;
  cycles -= std::floor(cycles);
  return static_cast<uint32_t>(static_cast<uint64_t>(cycles * 4294967296.0) & 0xffffffffu);
}

}  // namespace

// A zero seed is replaced by 1 because xorshift never leaves zero. Setting left and syllables to
// zero makes the first speech call start a pause that opens a new word.
void audio_gen::start(audio_kind k, double tone_hz, double update_rate, uint32_t seed) {
  kind = k;
  rate = update_rate;
  rng = seed ? seed : 1;
  if (k == audio_kind::tone) inc1 = phase_inc(tone_hz, rate);
  left = 0;
  syllables = 0;
  voiced = false;
}

// Uses the top 24 bits of the generator for a value in [lo, hi).
double audio_gen::uniform(double lo, double hi) { return lo + (hi - lo) * (xorshift(rng) >> 8) / 16777216.0; }

float audio_gen::next() {
  if (kind == audio_kind::silence) return 0;
  if (kind == audio_kind::tone) {
    acc1 += inc1;
    return lut_sin(acc1);
  }
  // A pause is followed by a word of 2 to 5 syllables; each syllable lasts 0.12 to 0.28 s and has
  // its own pitch and second tone.
  if (left <= 0) {
    if (syllables > 0) {
      syllables--;
      voiced = true;
      left = static_cast<int64_t>(uniform(0.12, 0.28) * rate);
      inc1 = phase_inc(uniform(180, 450), rate);
      inc2 = phase_inc(uniform(700, 2600), rate);
      env_acc = 0;
      // Over the syllable, env_acc climbs to half of 2^32. With the shift of 19 bits, that spans
      // all 4096 half-sine entries, so the envelope rises from zero and falls back.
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

namespace {
constexpr uint32_t sync_sign = 0x04CF5F;   // 1 = negative, oldest first
constexpr uint32_t sync_outer = 0x1FFFFF;  // 1 = outer level
constexpr uint32_t sync21_sign = 0x1E0ACC; // the 21-symbol form
constexpr uint32_t sync21_outer = 0x1FFFFF;
}

void symbol_gen::start(uint32_t seed, int with_sync, bool inverted) {
  // The register keeps 23 bits. An all-zero seed is replaced by 1 because the register would
  // otherwise stay at zero.
  lfsr = (seed & 0x7fffff) ? (seed & 0x7fffff) : 1;
  sync = with_sync == 21 ? 21 : (with_sync ? 24 : 0);
  invert = inverted;
  pos = 0;
}

int symbol_gen::bit() {
  // x^23 + x^18 + 1
  uint32_t b = ((lfsr >> 22) ^ (lfsr >> 17)) & 1;
  lfsr = ((lfsr << 1) | b) & 0x7fffff;
  return static_cast<int>(b);
}

int symbol_gen::next() {
  int level;
  // During the first sync symbols of every 360, levels come from the pattern constants, read from
  // their highest used bit downward; all other symbols take two scrambler bits each.
  if (sync && pos < sync) {
    int shift = sync - 1 - pos;
    int neg = ((sync == 21 ? sync21_sign : sync_sign) >> shift) & 1;
    int outer = ((sync == 21 ? sync21_outer : sync_outer) >> shift) & 1;
    level = (outer ? 3 : 1) * (neg ? -1 : 1);
  } else {
    int b1 = bit(), b0 = bit();
    static const int levels[4] = {1, 3, -1, -3};
    level = levels[b1 * 2 + b0];
  }
  pos = sync ? (pos + 1) % 360 : 0;
  return invert ? -level : level;
}

void synth::configure(const scene& band, double centre_hz, double sample_rate, double gscale, double full_scale) {
  rate = sample_rate;
  // The ppm error moves the device's real centre. Example: 100 MHz at +10 ppm is 100.001 MHz, so a
  // station at 100 MHz appears 1 kHz below the centre.
  lo_hz = centre_hz * (1.0 + band.ppm * 1e-6);
  gain_scale = gscale;
  st.resize(band.stations.size());
  noise_sigma = static_cast<float>(full_scale * std::pow(10.0, band.noise_db / 20.0) / std::sqrt(2.0) * gscale);
  for (size_t i = 0; i < band.stations.size(); i++) {
    const station& sc = band.stations[i];
    station_state& s = st[i];
    double offset = sc.freq_hz - lo_hz;
    // Stations outside the band of plus or minus half the sample rate are skipped entirely.
    s.active = std::fabs(offset) < rate / 2;
    s.base_inc = phase_inc(offset, rate);
    s.amp = static_cast<float>(full_scale * std::pow(10.0, sc.level_db / 20.0) * gscale);
    s.dev_scale = sc.dev_hz / rate * 4294967296.0;
    s.sym_inc = phase_inc(sc.baud, rate);
    s.inner_inc = static_cast<int32_t>(std::lround(sc.inner_hz / rate * 4294967296.0));
    s.outer_inc = static_cast<int32_t>(std::lround(sc.outer_hz / rate * 4294967296.0));
    // Audio, symbols and keying start only once; later calls recompute increments and amplitudes
    // but keep the running state.
    if (!s.started) {
      s.audio.start(sc.audio, sc.tone_hz, rate / sub_step, sc.seed);
      s.symbols.start(sc.seed, sc.sync, sc.invert);
      s.fsk_inc = s.base_inc;
      s.started = true;
    }
  }
}

void synth::run_station(const station& sc, station_state& s, float* I, float* Q, size_t n) {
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
    // One audio value per sub_step samples, counted across deliveries: a
    // delivery that ends inside a step leaves the rest of it to the next,
    // so the audio keeps its rate whatever the delivery size.
    uint32_t acc = s.acc;
    for (size_t k0 = 0; k0 < n;) {
      if (s.step_left == 0) {
        s.audio_now = s.audio.next();
        s.step_left = sub_step;
      }
      const size_t k1 = std::min(n, k0 + s.step_left);
      s.step_left -= static_cast<uint32_t>(k1 - k0);
      const float au = s.audio_now;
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
      k0 = k1;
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
      // A wrap of the symbol accumulator starts a new symbol. The level times 1/8 turn is added to
      // the running phase, so a level of +3 steps by 3/8 turn.
      if (sacc < prev) sph += static_cast<uint32_t>(s.symbols.next()) * 0x20000000u;
      // The top 10 bits of the symbol phase index the 1024-entry envelope, which goes to zero at
      // symbol edges.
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
        // The outer deviation is used for levels of plus or minus 3 and the inner for plus or
        // minus 1, with the sign of the level. The frequency then holds until the next symbol.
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
void synth::run_keyed(const station& sc, station_state& s, float* I, float* Q, size_t n) {
  if (sc.key_on_ms <= 0) {
    run_station(sc, s, I, Q, n);
    return;
  }
  // on has at least one sample so the period is never zero. Example: 1 MHz with key=10/20 gives on
  // 10000 and period 30000; at key_pos 25000 the next 5000 samples are off and left as zeros.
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

void synth::run_stations(const scene& band, size_t n) {
  // The buffers are cleared for each delivery because stations add into them. Only stations that
  // configure has prepared are run.
  i_buf.assign(n, 0.0f);
  q_buf.assign(n, 0.0f);
  for (size_t i = 0; i < band.stations.size() && i < st.size(); i++)
    if (st[i].active) run_keyed(band.stations[i], st[i], i_buf.data(), q_buf.data(), n);
}

void synth::fill_u8(const scene& band, uint8_t* out, size_t n) {
  run_stations(band, n);
  const float* I = i_buf.data();
  const float* Q = q_buf.data();
  const float* g = tab().gauss;
  float sigma = noise_sigma;
  uint32_t rng = noise_rng;
  for (size_t k = 0; k < n; k++) {
    uint32_t r = xorshift(rng);
    // Adding 128 and then truncating rounds value + 127.5 to the nearest integer. Example: -0.6
    // gives 127.4, which becomes 127.
    float vi = I[k] + sigma * g[r >> 16] + 128.0f;
    float vq = Q[k] + sigma * g[r & 0xffff] + 128.0f;
    vi = vi < 0.0f ? 0.0f : (vi > 255.0f ? 255.0f : vi);
    vq = vq < 0.0f ? 0.0f : (vq > 255.0f ? 255.0f : vq);
    out[2 * k] = static_cast<uint8_t>(vi);
    out[2 * k + 1] = static_cast<uint8_t>(vq);
  }
  noise_rng = rng;
}

size_t synth::fill_s16(const scene& band, int16_t* i_out, int16_t* q_out, size_t step, size_t n) {
  run_stations(band, n);
  const float* I = i_buf.data();
  const float* Q = q_buf.data();
  const float* g = tab().gauss;
  float sigma = noise_sigma;
  uint32_t rng = noise_rng;
  size_t clipped = 0;
  for (size_t k = 0; k < n; k++) {
    uint32_t r = xorshift(rng);
    float vi = I[k] + sigma * g[r >> 16];
    float vq = Q[k] + sigma * g[r & 0xffff];
    // A sample counts once when either component lies outside the 16-bit range, before both are
    // clamped.
    bool clip = vi < -32768.0f || vi > 32767.0f || vq < -32768.0f || vq > 32767.0f;
    clipped += clip ? 1 : 0;
    vi = vi < -32768.0f ? -32768.0f : (vi > 32767.0f ? 32767.0f : vi);
    vq = vq < -32768.0f ? -32768.0f : (vq > 32767.0f ? 32767.0f : vq);
    i_out[k * step] = static_cast<int16_t>(std::lrint(vi));
    q_out[k * step] = static_cast<int16_t>(std::lrint(vq));
  }
  noise_rng = rng;
  return clipped;
}

}  // namespace sim
