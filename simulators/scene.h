// The radio scene that every simulated device library synthesises: its
// language (stations, noise, pacing, crystal error, tunable range and the
// faults all devices share), reading it from the environment, the history of
// unplugged devices, the call log, and the synthesiser that turns a scene
// into 8-bit or 16-bit I/Q at any centre frequency and sample rate.
//
// A device library keeps its own directives (its device list, its own
// faults) and hands them to the parser as a callback; everything here is
// the same for every device, so a scene reads alike whichever library plays
// it. Levels are peak amplitudes in dB relative to a full scale that the
// library chooses (127.5 for 8-bit samples).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

using sim_clock = std::chrono::steady_clock;

enum class st_kind { carrier, fm, am, psk4, fsk4 };
enum class audio_kind { speech, tone, silence };
enum class reopen_kind { ok, never, after };

struct station {
  st_kind kind = st_kind::carrier;
  double freq_hz = 0;
  double level_db = -30;      // peak amplitude, dB relative to full scale
  double dev_hz = 2500;       // FM peak deviation
  double depth = 0.5;         // AM modulation depth
  audio_kind audio = audio_kind::speech;
  double tone_hz = 1000;
  double baud = 4800;
  double inner_hz = 600;      // four-level FSK deviations
  double outer_hz = 1800;
  int sync = 0;               // digital: insert the frame pattern of 24 (or 21) symbols
  bool invert = false;        // digital: every level negated (the other polarity)
  uint32_t seed = 1;
  double key_on_ms = 0;       // keyed: on this long, then off key_off_ms, repeating (0: always on)
  double key_off_ms = 0;
};

// The part of a scene every device has. A library sets its own defaults
// (tunable range, device limit) before the scene is read. Faults count the
// library's own deliveries: blocks for one library, packets for another.
struct scene {
  std::vector<station> stations;
  double noise_db = -45;      // complex noise power, dB relative to full scale
  bool realtime = true;
  double ppm = 0;             // crystal error of every device
  uint32_t freq_min = 24000000, freq_max = 1766000000;  // tunable range, Hz
  int tune_fail = 0;          // the first N tuning calls fail
  int device_limit = 32;      // devices a scene may configure
  int64_t gone_after = -1;    // unplug after N deliveries since open
  int64_t gone_after_ms = -1; // unplug after MS milliseconds of streaming
  int gone_device = -1;       // -1: every device
  reopen_kind reopen = reopen_kind::ok;
  int64_t reopen_ms = 0;
  int64_t stall_after = -1;   // deliveries stop after N of one stream
};

// Where a library finds its scene, and the name its warnings start with.
struct scene_env {
  const char* who;            // "simulated device A"
  const char* file_var;       // path of the scene file
  const char* text_var;       // directives given inline (after the file)
  const char* pacing_var;     // realtime or fast, overrides the scene
};

enum class verdict { ok, bad, unknown };

// A library's own directives: words[0] is the directive. Returns bad with a
// reason in err, or unknown for a directive it does not have.
using directive_fn = std::function<verdict(const std::vector<std::string>& words, std::string& err)>;

void warn(const char* who, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

bool parse_num(const std::string& s, double& out);
bool parse_int(const std::string& s, int64_t& out);
bool parse_int_list(const std::string& s, std::vector<int32_t>& out);
// words[i] as a whole number within lo..hi; otherwise a reason in err.
bool arg_int(const std::vector<std::string>& words, size_t i, int64_t lo, int64_t hi, int64_t& out,
             std::string& err);

// A device line's text with '_' standing for a space.
std::string spaced_text(const std::string& value);

// Directives separated by line ends or ';'; '#' starts a comment. A bad
// line is reported (origin and line number) and ignored.
void parse_text(const char* who, const std::string& text, const std::string& origin, scene& band,
                const directive_fn& own);

// The device list directives of a library: `devices N` (N numbered
// devices) and `device key=value ...` (the first replaces the defaults).
// numbered(i) makes device i with the library's defaults; set(device, key,
// value) takes one setting and says whether it is good. unknown for any
// other directive.
template <class D, class Numbered, class Set>
verdict device_directive(const std::vector<std::string>& w, std::vector<D>& devices, bool& given, int limit,
                         Numbered numbered, Set set, std::string& err) {
  int64_t n = 0;
  if (w[0] == "devices") {
    if (!arg_int(w, 1, 0, limit, n, err)) return verdict::bad;
    devices.clear();
    for (int64_t i = 0; i < n; i++) devices.push_back(numbered(static_cast<size_t>(i)));
    given = true;
    return verdict::ok;
  }
  if (w[0] != "device") return verdict::unknown;
  if (!given) devices.clear();
  given = true;
  if (devices.size() >= static_cast<size_t>(limit)) {
    err = "at most " + std::to_string(limit) + " devices";
    return verdict::bad;
  }
  D d = numbered(devices.size());
  for (size_t i = 1; i < w.size(); i++) {
    const size_t eq = w[i].find('=');
    if (eq == std::string::npos) {
      err = "device setting '" + w[i] + "' lacks '='";
      return verdict::bad;
    }
    if (!set(d, w[i].substr(0, eq), w[i].substr(eq + 1))) {
      err = "bad device setting '" + w[i] + "'";
      return verdict::bad;
    }
  }
  devices.push_back(d);
  return verdict::ok;
}

// The scene's sources (file, inline text, pacing override) as one text:
// equal texts mean an unchanged scene.
std::string read_sources(const scene_env& env);
// Parses what read_sources returned into band (and the library's own
// directives through own).
void parse_sources(const scene_env& env, const std::string& sources, scene& band, const directive_fn& own);

// An unplugged device and the faults that have happened to it; kept while
// the scene stays the same, so a device stays away across a reload.
struct device_history {
  bool gone = false;          // unplugged and not back yet
  bool fired = false;         // the unplug fault has happened
  sim_clock::time_point gone_at;
  int open_failures = 0;
};

// Whether the device is attached; plugs it in again once the scene's reopen
// rule allows.
bool device_present(device_history& h, const scene& band);

// The fault history of a scene's devices, shared between a library's
// entries and its stream threads: whether each is attached, and whether its
// unplug fault is due and has happened.
struct fault_history {
  std::mutex lock;
  std::vector<device_history> devices;

  void reset(size_t count);
  bool present(size_t index, const scene& band);
  // The unplug fault of device `index` is due after `deliveries` since its
  // open, or after the time since `stream_start` (each at most once).
  bool removal_due(size_t index, const scene& band, int64_t deliveries, sim_clock::time_point stream_start);
  void mark_removed(size_t index);
};

// How a stream thread is asked to stop, and how it waits for its next
// deadline meanwhile.
struct stream_stop {
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable wake;

  void request();
  // Waits until the deadline or a stop request; true when asked to stop.
  bool wait_until(sim_clock::time_point deadline);
  // Waits for a stop request (a stalled device).
  void wait();
};

// Appends one line to the call log named by the variable path_var (nothing
// when it is unset or empty).
void log_line(const char* path_var, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void vlog_line(const char* path_var, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

// The next absolute deadline of a paced delivery. A consumer that fell more
// than a second behind is not caught up by a burst.
sim_clock::time_point next_deadline(sim_clock::time_point deadline, std::chrono::nanoseconds period);

// ------------------------------------------------------------ synthesis ----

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

  void start(audio_kind k, double tone_hz, double update_rate, uint32_t seed);
  float next();

 private:
  double uniform(double lo, double hi);
};

// Symbol source of the digital signals: levels -3, -1, +1, +3 from a
// scrambler, with the optional frame pattern (24 symbols, or the 21-symbol
// form of the 6,000 symbols/s signals) every 360 symbols; inverted polarity
// negates every level.
struct symbol_gen {
  uint32_t lfsr = 1;
  int sync = 0;               // 0, 24 or 21
  bool invert = false;
  int pos = 0;
  void start(uint32_t seed, int with_sync, bool inverted = false);
  int next();

 private:
  int bit();
};

struct station_state {
  bool active = false;
  uint32_t base_inc = 0;      // carrier offset from the centre
  uint32_t acc = 0;
  float amp = 0;
  double dev_scale = 0;       // phase increment per unit of audio (FM)
  audio_gen audio;
  symbol_gen symbols;         // digital
  uint32_t sym_acc = 0, sym_inc = 0;
  uint32_t sym_phase = 0;
  uint32_t fsk_inc = 0;
  int32_t inner_inc = 0, outer_inc = 0;
  uint64_t key_pos = 0;       // samples since the reading started, for the keying
  float audio_now = 0;        // the audio value of the current audio step (FM, AM)
  uint32_t step_left = 0;     // samples still to make with it; a step goes on across deliveries
  bool started = false;
};

// One device's synthesiser. Reconfiguring (a new centre, rate or gain)
// keeps each station's audio, symbols and phase running, as a transmitter
// does not restart when a receiver retunes. Not shared between threads.
struct synth {
  double rate = 0;
  double lo_hz = 0;
  double gain_scale = 1;
  std::vector<station_state> st;
  float noise_sigma = 0;
  uint32_t noise_rng = 0x2545F491u;
  std::vector<float> i_buf, q_buf;

  // 0 dB is a peak amplitude of full_scale; gain_scale multiplies signal
  // and noise (the device's gain relative to the scene's reference).
  void configure(const scene& band, double centre_hz, double sample_rate, double gscale, double full_scale);
  // n complex samples, I then Q, unsigned with their zero at 127.5
  // (full scale 127.5).
  void fill_u8(const scene& band, uint8_t* out, size_t n);
  // n complex samples rounded to signed 16-bit and clipped; I at i[k * step],
  // Q at q[k * step] (step 1 for separate arrays, 2 for interleaved ones).
  // Returns the number of samples that clipped.
  size_t fill_s16(const scene& band, int16_t* i, int16_t* q, size_t step, size_t n);

 private:
  void run_stations(const scene& band, size_t n);
  void run_station(const station& sc, station_state& s, float* I, float* Q, size_t n);
  void run_keyed(const station& sc, station_state& s, float* I, float* Q, size_t n);
};

}  // namespace sim
