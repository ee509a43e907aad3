// rxclient: a client of a receiver's network output. It connects over TCP or
// shared memory, answers the challenge, writes the audio to standard output
// (WAV or raw 16-bit little-endian mono) or to a file, prints the status,
// station, symbol and batch messages (readably, or as JSON lines), sends tune
// commands from its command line or from lines typed on standard input, and
// can split the audio into one WAV file per transmission.
//
//   rxclient 127.0.0.1:4000 | aplay -f S16_LE -r 48000
//   rxclient --split calls --audio none 4000
//
// The message layouts are written out here once more, on purpose: this
// program is the receiver's counterpart, not a part of it.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/net.h"
#include "runtime/net_consts.h"

namespace {

using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------- link ----

constexpr uint16_t link_version = 7;
// Every message begins with its 16-bit little-endian type and then the 16-bit link version, as the
// send_ methods build them; handle dispatches on the type alone.
constexpr uint16_t msg_status = 258, msg_batch = 259, msg_audio = 260, msg_symbols = 261, msg_challenge = 262,
                   msg_station = 263, msg_tune = 264, msg_status_request = 265;
// Given to net_new as each connection's buffer size; run's receive buffer is this plus 8 bytes.
constexpr int32_t buffer_bytes = 100000;     // the receiver's largest payload
// Passed as this side's tag to net_use_shared_memory when the target is a shared-memory key.
constexpr uint32_t own_tag = 0x52584331u;    // this side's tag in a shared-memory block
constexpr uint32_t ring_bytes = 131072;      // asked for; a client maps the server's size

// Little-endian reads: get32 joins two halves, so bytes 01 02 03 04 give 0x04030201.
uint32_t get16(const uint8_t* p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | (get16(p + 2) << 16); }
int32_t get32s(const uint8_t* p) { return static_cast<int32_t>(get32(p)); }
// Sign-extends through int16_t: bytes FF FF give 0xFFFF, then -1.
int32_t get16s(const uint8_t* p) { return static_cast<int16_t>(get16(p)); }
// Writes low byte first, the mirror of get16, so a put/get pair round-trips.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// A zero-terminated text within a fixed field.
std::string field_text(const uint8_t* p, size_t size) {
  // Stops at the first zero or at the field's end, so a field filled to its last byte with no
  // terminator yields all `size` bytes.
  size_t n = 0;
  while (n < size && p[n] != 0) n++;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// ------------------------------------------------------------- options ----

struct options {
  std::string target;
  std::string audio = "wav";  // wav, raw, none
  // Set only by --audio, so run turns a default wav into none for a terminal but leaves an
  // explicit choice alone.
  bool audio_given = false;
  std::string out;            // empty: standard output
  std::string split_dir;
  // run turns this into both a sample count (times rate) and a wall time in milliseconds for the
  // splitter.
  double silence_s = 2.0;
  // A sample counts as sound only when its magnitude is strictly above this.
  int32_t level = 300;
  int32_t rate = 48000;
  bool json = false;
  bool quiet = false;
  bool tune = false;
  // Hz, from MHz parsed with six decimals.
  int32_t tune_hz = 0;
  // Kilohertz times 1000, so 12500 is the 12.5 kHz that fixed(bw, 3) prints back.
  int32_t tune_bw = 12500;
  // 0 is fm, -1 am, 1 fm60, as parse_mode maps the names; other codes go through unchanged.
  int32_t tune_mode = 0;
  // XORed with c1 in every reply; scale is XORed with c2 the same way.
  uint32_t factor = 1;
  uint32_t scale = 8192;
  bool detector_off = false;
  bool reply = true;
  // 0 answers each challenge once and never again on a timer.
  int32_t reply_every_ms = 1000;
  bool commands = true;
  double seconds = 0;      // 0: no limit
  int64_t samples = 0;     // 0: no limit
  // 0 makes connect_to try exactly once.
  double wait_s = 0;       // how long to keep trying to connect
};

// Printed by -h or --help, which exits with 0 at once, before any other option is checked.
const char* const help_text =
    "rxclient - listen to a receiver's network output\n"
    "\n"
    "usage: rxclient [options] TARGET\n"
    "  TARGET             HOST:PORT for TCP (HOST a name or dotted address), or\n"
    "                     the shared-memory key (256..65535) of a receiver on\n"
    "                     this machine (its -o option)\n"
    "\n"
    "audio:\n"
    "  -a, --audio FMT    wav (default; none when standard output is a terminal),\n"
    "                     raw (16-bit little-endian mono) or none\n"
    "  -o, --out FILE     audio to FILE instead of standard output\n"
    "  -r, --rate HZ      sample rate written into WAV headers (48000; 60000\n"
    "                     for the fm60 mode)\n"
    "  -s, --split DIR    also one timestamped WAV file per transmission in DIR\n"
    "      --silence SEC  silence that ends a transmission (2)\n"
    "      --level N      sample magnitude that counts as sound (300)\n"
    "\n"
    "messages (to standard output, or standard error when the audio goes there):\n"
    "  -j, --json         one JSON object per line\n"
    "  -q, --quiet        no message lines\n"
    "\n"
    "tuning:\n"
    "  -t, --tune MHZ     tune once the receiver has greeted us\n"
    "  -b, --bw KHZ       bandwidth of that tune command (12.5)\n"
    "  -m, --mode MODE    fm (default), am, fm60, or a mode code\n"
    "  typed lines on standard input:\n"
    "    tune MHZ [KHZ [MODE]]   tune\n"
    "    status                  ask for a status\n"
    "    quit                    end\n"
    "      --no-commands  do not read standard input\n"
    "\n"
    "challenge:\n"
    "      --factor N     offset factor in the reply (1: frequency tracking may\n"
    "                     move; 0: it stays)\n"
    "      --scale N      symbol scale in the reply (8192)\n"
    "      --detector-off ask the receiver to switch its digital detector off\n"
    "      --no-reply     never answer the challenge\n"
    "      --reply-every MS  answer again every MS ms, so that the reply's\n"
    "                     values stay in force (1000)\n"
    "\n"
    "ending:\n"
    "  -w, --wait SEC     keep trying to connect for SEC seconds (0)\n"
    "      --seconds SEC  end after SEC seconds\n"
    "      --samples N    end after N audio samples\n"
    "  -h, --help         this help\n"
    "\n"
    "examples:\n"
    "  rxclient 127.0.0.1:4000 --audio raw | aplay -f S16_LE -r 48000 -c 1\n"
    "  rxclient 4000 --audio wav --out call.wav --seconds 60\n"
    "  rxclient --split calls --audio none --tune 145.5 --bw 12.5 192.168.1.20:4000\n"
    "\n"
    "The program ends when the receiver goes away (exit code 0), when it cannot\n"
    "connect (1) or on a bad option (2).\n";

// A decimal with up to `decimals` fraction digits, times 10^decimals, as an
// exact integer (so 145.0125 MHz is 145,012,500 Hz, not a rounded float).
bool parse_fixed(const std::string& text, int decimals, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  // An optional sign; it is applied to the whole result at the end.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t whole = 0, frac = 0;
  int digits = 0, frac_digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); i++, digits++) {
    whole = whole * 10 + (text[i] - '0');
    // Caps the whole part at 10^12, which keeps whole * 10^decimals within int64 for up to six
    // decimals (10^18).
    if (whole > 1000000000000LL) return false;
  }
  if (i < text.size() && text[i] == '.') {
    for (i++; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); i++, frac_digits++) {
      // More fraction digits than wanted is an error, not rounding: "12.5001" with three decimals
      // fails.
      if (frac_digits >= decimals) return false;
      frac = frac * 10 + (text[i] - '0');
    }
  }
  // Rejects trailing text and input with no digits at all, such as "", "-" or ".".
  if (i != text.size() || digits + frac_digits == 0) return false;
  // Pads the fraction to its full width: "145.0125" with six decimals gives frac 125 over four
  // digits, padded to 12500, and 145 * 1000000 + 12500 = 145012500.
  for (int k = frac_digits; k < decimals; k++) frac *= 10;
  int64_t scale = 1;
  for (int k = 0; k < decimals; k++) scale *= 10;
  out = (whole * scale + frac) * (negative ? -1 : 1);
  return true;
}

// Whole numbers only: any digit after a point exceeds zero decimals and fails.
bool parse_int(const std::string& text, int64_t& out) { return parse_fixed(text, 0, out); }

bool parse_mode(const std::string& text, int32_t& code) {
  if (text == "fm") code = 0;
  else if (text == "am") code = -1;
  else if (text == "fm60") code = 1;
  else {
    int64_t v;
    // A code must fit int32 because it is sent as a 32-bit field.
    if (!parse_int(text, v) || v < INT32_MIN || v > INT32_MAX) return false;
    code = static_cast<int32_t>(v);
  }
  return true;
}

bool in_int32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// 0 when the options are good, else the exit code.
int parse_options(int argc, char** argv, options& o) {
  // The 2 it returns becomes main's exit code, the one the help text gives for a bad option.
  auto bad = [](const std::string& why) {
    std::fprintf(stderr, "rxclient: %s (rxclient --help lists the options)\n", why.c_str());
    return 2;
  };
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value, advancing i; false when the option is the
    // last argument.
    auto value = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    int64_t n = 0;
    if (a == "-h" || a == "--help") {
      std::fputs(help_text, stdout);
      std::exit(0);
    } else if (a == "-a" || a == "--audio") {
      if (!value(v) || (v != "wav" && v != "raw" && v != "none")) return bad("--audio takes wav, raw or none");
      o.audio = v;
      o.audio_given = true;
    } else if (a == "-o" || a == "--out") {
      if (!value(o.out)) return bad("--out needs a file name");
    } else if (a == "-r" || a == "--rate") {
      if (!value(v) || !parse_int(v, n) || n < 1000 || n > 1000000) return bad("--rate takes 1000..1000000");
      o.rate = static_cast<int32_t>(n);
    } else if (a == "-s" || a == "--split") {
      if (!value(o.split_dir)) return bad("--split needs a directory");
    } else if (a == "--silence") {
      // Parsed as milliseconds, so "2.5" is 2500 and becomes 2.5 s; the range is 1 ms to one hour.
      if (!value(v) || !parse_fixed(v, 3, n) || n < 1 || n > 3600000) return bad("--silence takes seconds, 0.001..3600");
      o.silence_s = static_cast<double>(n) / 1000;
    } else if (a == "--level") {
      if (!value(v) || !parse_int(v, n) || n < 0 || n > 32767) return bad("--level takes 0..32767");
      o.level = static_cast<int32_t>(n);
    } else if (a == "-j" || a == "--json") {
      o.json = true;
    } else if (a == "-q" || a == "--quiet") {
      o.quiet = true;
    } else if (a == "-t" || a == "--tune") {
      // Six decimals turn MHz into Hz: "145.5" gives 145500000; int32 bounds it to 2147.483647
      // MHz.
      if (!value(v) || !parse_fixed(v, 6, n) || !in_int32(n)) return bad("--tune takes a frequency in MHz");
      o.tune = true;
      o.tune_hz = static_cast<int32_t>(n);
    } else if (a == "-b" || a == "--bw") {
      // Three decimals: "12.5" gives 12500, the unit of tune_bw.
      if (!value(v) || !parse_fixed(v, 3, n) || !in_int32(n)) return bad("--bw takes a bandwidth in kHz");
      o.tune_bw = static_cast<int32_t>(n);
    } else if (a == "-m" || a == "--mode") {
      if (!value(v) || !parse_mode(v, o.tune_mode)) return bad("--mode takes fm, am, fm60 or a number");
    } else if (a == "--factor") {
      if (!value(v) || !parse_int(v, n) || !in_int32(n)) return bad("--factor takes a whole number");
      // Negative values wrap through int32_t to their 32-bit two's complement, so -1 sends
      // 0xFFFFFFFF.
      o.factor = static_cast<uint32_t>(static_cast<int32_t>(n));
    } else if (a == "--scale") {
      if (!value(v) || !parse_int(v, n) || !in_int32(n)) return bad("--scale takes a whole number");
      o.scale = static_cast<uint32_t>(static_cast<int32_t>(n));
    } else if (a == "--detector-off") {
      o.detector_off = true;
    } else if (a == "--no-reply") {
      o.reply = false;
    } else if (a == "--reply-every") {
      if (!value(v) || !parse_int(v, n) || n < 0 || n > 3600000) return bad("--reply-every takes ms, 0 for once");
      o.reply_every_ms = static_cast<int32_t>(n);
    } else if (a == "--no-commands") {
      o.commands = false;
    } else if (a == "-w" || a == "--wait") {
      if (!value(v) || !parse_fixed(v, 3, n) || n < 0) return bad("--wait takes seconds");
      o.wait_s = static_cast<double>(n) / 1000;
    } else if (a == "--seconds") {
      if (!value(v) || !parse_fixed(v, 3, n) || n <= 0) return bad("--seconds takes seconds");
      o.seconds = static_cast<double>(n) / 1000;
    } else if (a == "--samples") {
      if (!value(v) || !parse_int(v, n) || n <= 0) return bad("--samples takes a count");
      o.samples = n;
    } else if (!a.empty() && a[0] == '-' && a.size() > 1) {
      return bad("unknown option " + a);
    } else if (o.target.empty()) {
      o.target = a;
    } else {
      return bad("one target only: " + a);
    }
  }
  // Missing target is reported only after all options are read, so a bad option is reported first.
  if (o.target.empty()) return bad("no target (HOST:PORT or a shared-memory key)");
  return 0;
}

// ------------------------------------------------------------ printing ----

FILE* lines_out = stdout;  // message lines; standard error when the audio goes to standard output

std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch >= 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);  // texts are taken as Latin-1
      out += buf;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

// Hz as "100,500,000".
std::string grouped(int64_t v) {
  std::string digits = std::to_string(v < 0 ? -v : v), out;
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes before each digit that leaves a multiple of three after it: "100500000" gets
    // commas before indexes 3 and 6, giving 100,500,000.
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return (v < 0 ? "-" : "") + out;
}

// A scaled integer as fixed point: tenths(-15, 1) = "-1.5".
std::string fixed(int64_t v, int decimals) {
  int64_t scale = 1;
  for (int k = 0; k < decimals; k++) scale *= 10;
  const int64_t a = v < 0 ? -v : v;
  // The fraction is zero-padded to its width: fixed(5, 3) gives "0.005"; with zero decimals no
  // point is written.
  std::string frac = std::to_string(a % scale);
  while (static_cast<int>(frac.size()) < decimals) frac = "0" + frac;
  return (v < 0 ? "-" : "") + std::to_string(a / scale) + (decimals ? "." + frac : "");
}

// Flushes each line so that a reader on a pipe sees every message line as it arrives.
void line(const std::string& text) {
  std::fputs(text.c_str(), lines_out);
  std::fputc('\n', lines_out);
  std::fflush(lines_out);
}

// --------------------------------------------------------------- audio ----

// A WAV or raw stream. Sizes in a WAV header are fixed up at the end when
// the file can seek; a pipe keeps the "as long as it goes" sizes.
struct audio_sink {
  // Null means no output: write then does nothing and reports success.
  FILE* f = nullptr;
  bool wav = false;
  bool own = false;  // opened here (closed at the end)
  // Samples written so far, used by close to size the WAV header.
  int64_t samples = 0;

  bool open(const std::string& path, bool as_wav, int32_t rate) {
    wav = as_wav;
    // An empty path writes to standard output, which is then not owned and never closed here.
    if (path.empty()) {
      f = stdout;
    } else {
      f = std::fopen(path.c_str(), "wb");
      own = true;
    }
    if (f == nullptr) return false;
    // The length is unknown at the start, so the header carries the all-ones placeholder.
    if (wav) write_header(rate, 0xFFFFFFFFu);
    return true;
  }
  // Writes the 44-byte PCM header for 16-bit mono: byte rate is rate * 2 and each frame is 2
  // bytes.
  void write_header(int32_t rate, uint32_t data_bytes) {
    uint8_t h[44];
    std::memcpy(h, "RIFF", 4);
    // RIFF size is the data size plus the 36 header bytes after this field: 48000 samples are
    // 96000 data bytes and a RIFF size of 96036.
    put32(h + 4, data_bytes == 0xFFFFFFFFu ? 0xFFFFFFFFu : data_bytes + 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);  // PCM
    put16(h + 22, 1);  // mono
    put32(h + 24, static_cast<uint32_t>(rate));
    put32(h + 28, static_cast<uint32_t>(rate) * 2);
    put16(h + 32, 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    // With the placeholder, both size fields stay near the 32-bit maximum.
    put32(h + 40, data_bytes == 0xFFFFFFFFu ? 0xFFFFFFFFu - 36 : data_bytes);
    std::fwrite(h, 1, sizeof h, f);
  }
  // bytes: little-endian samples as they came.
  bool write(const uint8_t* bytes, size_t n_samples) {
    if (f == nullptr) return true;
    // The count grows before the write, so a failed write still counts its samples.
    samples += static_cast<int64_t>(n_samples);
    if (std::fwrite(bytes, 2, n_samples, f) != n_samples) return false;
    // Flushed per message so that a player reading the pipe gets the audio without delay; a failed
    // flush also means the output is gone.
    return std::fflush(f) == 0;
  }
  void close(int32_t rate) {
    if (f == nullptr) return;
    // fseek fails on a pipe, which keeps the placeholder sizes; a file gets its header rewritten
    // with the real sizes.
    if (wav && std::fseek(f, 0, SEEK_SET) == 0) {
      const int64_t bytes = samples * 2;
      // Byte counts above 0xFFFFFFF0 are capped to that value.
      write_header(rate, bytes > 0xFFFFFFF0LL ? 0xFFFFFFF0u : static_cast<uint32_t>(bytes));
    }
    // Only a file opened here is closed; standard output is just flushed.
    if (own) std::fclose(f);
    else std::fflush(f);
    // Cleared so a second close is harmless and later writes do nothing.
    f = nullptr;
  }
};

// One WAV file per transmission: a file opens with the first message that
// holds sound, and closes once no sound came for the silence time, counted
// in samples received and in wall time (a closed squelch sends nothing).
struct splitter {
  std::string dir;
  // These defaults match two seconds at 48000 Hz; run overwrites them from the options.
  int64_t silence_samples = 96000;
  std::chrono::milliseconds silence_time{2000};
  int32_t level = 300;
  int32_t rate = 48000;
  audio_sink sink;
  std::string name;
  // Samples since the last loud one in the open file.
  int64_t quiet_samples = 0;
  // Wall time of the last message with sound, which tick compares against silence_time.
  clock_type::time_point last_sound;
  // Counted for the end line in JSON mode.
  int files = 0;

  // Names a file YYYYMMDD-hhmmss-mmm from local time; a name already taken gets -2, -3 and so on
  // appended.
  std::string new_name() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const int ms = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm tm{};
    localtime_r(&t, &tm);
    char base[64];
    std::snprintf(base, sizeof base, "%04d%02d%02d-%02d%02d%02d-%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    std::string path = dir + "/" + base + ".wav";
    for (int k = 2; std::filesystem::exists(path); k++) path = dir + "/" + base + "-" + std::to_string(k) + ".wav";
    return path;
  }

  void feed(const uint8_t* bytes, size_t n, bool json, bool quiet) {
    // n serves as the marker for no loud sample in this message.
    size_t last_loud = n;  // index of the last sample with sound
    for (size_t k = 0; k < n; k++) {
      const int32_t v = get16s(bytes + 2 * k);
      if (v > level || v < -level) last_loud = k;
    }
    const bool loud = last_loud != n;
    // With no file open, a message without sound is dropped; one with sound opens a new file and
    // is written into it.
    if (sink.f == nullptr) {
      if (!loud) return;
      name = new_name();
      // On failure this message is lost, and the next one with sound tries again under a fresh
      // name.
      if (!sink.open(name, true, rate)) {
        std::fprintf(stderr, "rxclient: %s cannot be written: %s\n", name.c_str(), std::strerror(errno));
        return;
      }
      files++;
      if (!quiet) line(json ? "{\"type\":\"split_open\",\"file\":" + json_text(name) + "}" : "transmission: " + name);
      quiet_samples = 0;
    }
    // Quiet messages inside a transmission are kept, so a file ends with up to the silence time of
    // quiet audio.
    sink.write(bytes, n);
    if (loud) {
      // Only the quiet tail after the last loud sample counts: with n = 480 and last_loud = 100,
      // that is 379.
      quiet_samples = static_cast<int64_t>(n - 1 - last_loud);
      last_sound = clock_type::now();
    } else {
      quiet_samples += static_cast<int64_t>(n);
    }
    // At 48000 Hz and 2 s, the file closes once 96000 quiet samples have accumulated.
    if (quiet_samples >= silence_samples) finish(json, quiet);
  }
  // A closed squelch sends no messages, so feed never runs; run calls this between messages to
  // close a file by wall time instead.
  void tick(bool json, bool quiet) {
    if (sink.f != nullptr && clock_type::now() - last_sound >= silence_time) finish(json, quiet);
  }
  void finish(bool json, bool quiet) {
    if (sink.f == nullptr) return;
    // Read before close, because the count also sizes the header there.
    const int64_t n = sink.samples;
    sink.close(rate);
    // audio_sink keeps its count across open, so it is reset here for the next file to start at
    // zero.
    sink.samples = 0;
    if (!quiet)
      line(json ? "{\"type\":\"split_close\",\"file\":" + json_text(name) + ",\"samples\":" + std::to_string(n) + "}"
                : "transmission ended: " + name + " (" + fixed(n * 1000 / rate, 3) + " s)");
  }
};

// ------------------------------------------------------------ messages ----

struct client {
  options o;
  // Made by connect_to in run and freed at run's end.
  net_connection* c = nullptr;
  audio_sink audio;
  splitter split;
  // Values from the latest challenge, echoed back in every reply.
  uint32_t c1 = 0, c2 = 0;
  // Replies on the timer start only after the first challenge has arrived.
  bool greeted = false;
  clock_type::time_point last_reply;
  // audio_samples is what the --samples limit compares against.
  int64_t audio_messages = 0, audio_samples = 0;
  std::mutex typed_lock;
  // Filled by the typing thread and emptied by the main loop, always under typed_lock.
  std::deque<std::string> typed;  // lines typed on standard input
  std::atomic<bool> typed_end{false};

  bool quiet() const { return o.quiet; }

  // Failures are only reported; the main loop notices a lost connection on its next receive.
  void send(const uint8_t* payload, int32_t n) {
    const int32_t rc = net_send_msg(c, payload, n);
    if (rc != 0) std::fprintf(stderr, "rxclient: sending failed (%d: %s)\n", rc, net_error_text(rc));
  }
  // Sixteen bytes: header, c1 XOR factor, c2 XOR scale, and the detector flag; c1 = 5 with factor
  // 1 sends 4.
  void send_reply() {
    uint8_t m[16] = {};
    put16(m, msg_challenge);
    put16(m + 2, link_version);
    put32(m + 4, c1 ^ o.factor);
    put32(m + 8, c2 ^ o.scale);
    put32(m + 12, o.detector_off ? 1u : 0u);
    send(m, sizeof m);
    // Restarts the interval for the periodic reply in run.
    last_reply = clock_type::now();
  }
  // Sixteen bytes: header, then Hz, bandwidth and mode code as 32-bit fields; am's -1 goes out as
  // 0xFFFFFFFF.
  void send_tune(int32_t hz, int32_t bw, int32_t mode) {
    uint8_t m[16];
    put16(m, msg_tune);
    put16(m + 2, link_version);
    put32(m + 4, static_cast<uint32_t>(hz));
    put32(m + 8, static_cast<uint32_t>(bw));
    put32(m + 12, static_cast<uint32_t>(mode));
    send(m, sizeof m);
    if (!quiet())
      line(o.json ? "{\"type\":\"tune_sent\",\"hz\":" + std::to_string(hz) + ",\"bw\":" + std::to_string(bw) +
                        ",\"mode\":" + std::to_string(mode) + "}"
                  : "tune sent: " + grouped(hz) + " Hz, " + fixed(bw, 3) + " kHz, mode code " + std::to_string(mode));
  }
  // Only the four-byte header; nothing follows it.
  void send_status_request() {
    uint8_t m[4];
    put16(m, msg_status_request);
    put16(m + 2, link_version);
    send(m, sizeof m);
    if (!quiet()) line(o.json ? "{\"type\":\"status_request_sent\"}" : "status request sent");
  }

  void on_challenge(const uint8_t* m, int32_t n) {
    // Needs the header and both 32-bit values.
    if (n < 12) return short_message("challenge", n);
    c1 = get32(m + 4);
    c2 = get32(m + 8);
    greeted = true;
    if (!quiet())
      line(o.json ? "{\"type\":\"challenge\",\"c1\":" + std::to_string(c1) + ",\"c2\":" + std::to_string(c2) + "}"
                  : "challenge: c1 " + std::to_string(c1) + ", c2 " + std::to_string(c2));
    // Every challenge gets a fresh reply and, with --tune, the tune again, the tune after the
    // reply.
    if (o.reply) send_reply();
    if (o.tune) send_tune(o.tune_hz, o.tune_bw, o.tune_mode);
  }

  void on_status(const uint8_t* m, int32_t n) {
    // The status layout runs to byte 56; fields are read even when quiet, before the early return.
    if (n < 56) return short_message("status", n);
    const int32_t restarting = get32s(m + 4), km = get32s(m + 8), rate = get32s(m + 12), device = get32s(m + 16),
                  tuned = get32s(m + 20), offset = get32s(m + 24), lat = get32s(m + 28), lon = get32s(m + 32);
    const int32_t ppm = get16s(m + 36), gain = get16s(m + 38), volume = get16s(m + 46), mute = get16s(m + 48);
    // Single bytes, so 0..255; this keeps the worker index from being negative.
    const int32_t noise = m[50], worker = m[51], level = m[52];
    // The device's gain stages (families with stages; 0 otherwise).
    const int32_t stage[3] = {get16s(m + 40), get16s(m + 42), get16s(m + 44)};
    if (quiet()) return;
    if (o.json) {
      line("{\"type\":\"status\",\"version\":" + std::to_string(get16(m + 2)) + ",\"restarting\":" +
           std::to_string(restarting) + ",\"km\":" + std::to_string(km) + ",\"sample_rate\":" + std::to_string(rate) +
           ",\"device_hz\":" + std::to_string(device) + ",\"tuned_hz\":" + std::to_string(tuned) +
           ",\"offset_hz\":" + std::to_string(offset) + ",\"lat\":" + std::to_string(lat) +
           ",\"lon\":" + std::to_string(lon) + ",\"ppm_tenths\":" + std::to_string(ppm) +
           ",\"gain_tenths\":" + std::to_string(gain) + ",\"stages\":[" + std::to_string(stage[0]) + "," +
           std::to_string(stage[1]) + "," + std::to_string(stage[2]) + "],\"volume\":" + std::to_string(volume) +
           ",\"mute\":" + std::to_string(mute) + ",\"noise_mode\":" + std::to_string(noise) +
           ",\"worker\":" + std::to_string(worker) + ",\"change_level\":" + std::to_string(level) + "}");
      return;
    }
    static const char* const workers[] = {"none", "channel scan", "command worker", "request worker"};
    // Gain and correction are tenths and shown with one decimal; latitude and longitude have four
    // implied decimals, so 515000 prints as 51.5000.
    line("status: tuned " + grouped(tuned) + " Hz, device " + grouped(device) + " Hz, rate " + grouped(rate) +
         "/s, offset " + std::to_string(offset) + " Hz, gain " + fixed(gain, 1) + " dB, correction " + fixed(ppm, 1) +
         " ppm, stages " + std::to_string(stage[0]) + " " + std::to_string(stage[1]) + " " + std::to_string(stage[2]) +
         ", volume " + std::to_string(volume) + "%" + (mute ? " (muted)" : "") + ", noise filter " +
         std::to_string(noise) + ", worker " + (worker < 4 ? workers[worker] : std::to_string(worker)) +
         ", position " + fixed(lat, 4) + " " + fixed(lon, 4) + ", " + (km ? "km" : "miles") + ", change level " +
         std::to_string(level) + (restarting ? ", device restarting" : ""));
  }

  void on_station(const uint8_t* m, int32_t n) {
    // Ends at 148: the texts sit at 33, 65, 113 and 129 with widths 32, 48, 16 and 19.
    if (n < 148) return short_message("station", n);
    const int32_t matched = get32s(m + 4), fa = get32s(m + 8), fb = get32s(m + 12), lat = get32s(m + 16),
                  lon = get32s(m + 20), bearing = get32s(m + 24), distance = get32s(m + 28);
    const int32_t level = m[32];
    const std::string name = field_text(m + 33, 32), text = field_text(m + 65, 48), sa = field_text(m + 113, 16),
                      sb = field_text(m + 129, 19);
    if (quiet()) return;
    if (o.json) {
      line("{\"type\":\"station\",\"matched_hz\":" + std::to_string(matched) + ",\"freq_a_hz\":" + std::to_string(fa) +
           ",\"freq_b_hz\":" + std::to_string(fb) + ",\"lat\":" + std::to_string(lat) + ",\"lon\":" +
           std::to_string(lon) + ",\"bearing\":" + std::to_string(bearing) + ",\"distance\":" +
           std::to_string(distance) + ",\"change_level\":" + std::to_string(level) + ",\"name\":" + json_text(name) +
           ",\"text\":" + json_text(text) + ",\"short_a\":" + json_text(sa) + ",\"short_b\":" + json_text(sb) + "}");
      return;
    }
    // Hz divided by 100 and shown with four decimals is MHz: 145012500 becomes 1450125 and prints
    // as 145.0125.
    std::string s = "station: " + name + (text.empty() ? "" : " - " + text) + ", " + fixed(fa / 100, 4) + " MHz";
    // A second frequency of 0 is left out, as is a position of 0 and 0 below.
    if (fb) s += " / " + fixed(fb / 100, 4) + " MHz";
    s += " (matched " + fixed(matched / 100, 4) + " MHz)";
    if (lat || lon) s += ", at " + fixed(lat, 4) + " " + fixed(lon, 4);
    // Hundredths, with the sign choosing the unit: -1234 prints as 12.34 mi.
    if (distance) s += ", " + fixed(distance < 0 ? -distance : distance, 2) + (distance < 0 ? " mi" : " km");
    // The bearing's form: 0 not shown, b + 1, or -1 - b when it is to come first.
    if (bearing) s += ", bearing " + std::to_string(bearing > 0 ? bearing - 1 : -1 - bearing) + " deg";
    if (!sa.empty() || !sb.empty()) s += " [" + sa + (sb.empty() ? "" : " " + sb) + "]";
    line(s);
  }

  // Each byte after the header holds four 2-bit symbols, high pair first: 0xB4 gives "2310". A
  // message with only the header yields none.
  void on_symbols(const uint8_t* m, int32_t n) {
    if (quiet()) return;
    std::string sym;
    for (int32_t i = 4; i < n; i++)
      for (int shift = 6; shift >= 0; shift -= 2) sym += static_cast<char>('0' + ((m[i] >> shift) & 3));
    line(o.json ? "{\"type\":\"symbols\",\"count\":" + std::to_string(sym.size()) + ",\"symbols\":\"" + sym + "\"}"
                : "symbols (" + std::to_string(sym.size()) + "): " + sym);
  }

  void on_batch(const uint8_t* m, int32_t n) {
    // Layout: a 17-byte text at 4, six 32-bit values at 24..47, and three mark bytes at 48..50.
    if (n < 51) return short_message("batch result", n);
    const std::string desc = field_text(m + 4, 17);
    int32_t v[6];
    for (int i = 0; i < 6; i++) v[i] = get32s(m + 24 + 4 * i);
    if (quiet()) return;
    if (o.json) {
      std::string s = "{\"type\":\"batch\",\"description\":" + json_text(desc) + ",\"values\":[";
      for (int i = 0; i < 6; i++) s += (i ? "," : "") + std::to_string(v[i]);
      s += "],\"marks\":[" + std::to_string(m[48]) + "," + std::to_string(m[49]) + "," + std::to_string(m[50]) + "]}";
      line(s);
      return;
    }
    line("batch result: " + desc + ", " + std::to_string(v[0]) + " " + std::to_string(v[1]) + " " +
         std::to_string(v[2]) + ", " + grouped(v[3]) + " Hz, " + std::to_string(v[4]) + " " + std::to_string(v[5]) +
         ", marks " + std::to_string(m[48]) + " " + std::to_string(m[49]) + " " + std::to_string(m[50]));
  }

  void on_audio(const uint8_t* m, int32_t n) {
    // Samples follow the 4-byte header; an odd final byte is dropped by the division.
    const size_t count = static_cast<size_t>(n - 4) / 2;
    audio_messages++;
    audio_samples += static_cast<int64_t>(count);
    // A failed write means the audio's reader has gone (SIGPIPE is ignored, so the write fails
    // instead); the program ends at once with 0.
    if (o.audio != "none" && !audio.write(m + 4, count)) {
      std::fprintf(stderr, "rxclient: the audio output is closed\n");
      std::fflush(stderr);
      std::_Exit(0);
    }
    // The splitter receives samples even when --audio is none.
    if (!o.split_dir.empty()) split.feed(m + 4, count, o.json, quiet());
  }

  void short_message(const char* what, int32_t n) {
    if (!quiet()) line(o.json ? "{\"type\":\"short\",\"length\":" + std::to_string(n) + "}"
                              : std::string("short ") + what + " message (" + std::to_string(n) + " bytes)");
  }

  void handle(const uint8_t* m, int32_t n) {
    // Shorter than the header, the message has no type to dispatch on.
    if (n < 4) return short_message("unknown", n);
    switch (get16(m)) {
      case msg_challenge: on_challenge(m, n); break;
      case msg_status: on_status(m, n); break;
      case msg_station: on_station(m, n); break;
      case msg_audio: on_audio(m, n); break;
      case msg_symbols: on_symbols(m, n); break;
      case msg_batch: on_batch(m, n); break;
      default:
        if (!quiet())
          line(o.json ? "{\"type\":\"unknown\",\"id\":" + std::to_string(get16(m)) + ",\"length\":" +
                            std::to_string(n) + "}"
                      : "message of unknown type " + std::to_string(get16(m)) + " (" + std::to_string(n) + " bytes)");
    }
  }

  // A typed line: true to go on, false to end.
  bool command(const std::string& text) {
    std::vector<std::string> w;
    // Splits the line into words on any run of whitespace.
    for (size_t i = 0; i < text.size();) {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
      size_t j = i;
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) j++;
      if (j > i) w.push_back(text.substr(i, j - i));
      i = j;
    }
    if (w.empty()) return true;
    // false makes run leave its loop with the reason "quit".
    if (w[0] == "quit" || w[0] == "q") return false;
    if (w[0] == "status") {
      send_status_request();
      return true;
    }
    // "tune 145.5 25 am" sends 145500000 Hz, 25000 and -1; missing bandwidth or mode fall back to
    // the option values.
    if (w[0] == "tune" && w.size() >= 2 && w.size() <= 4) {
      int64_t hz = 0, bw = o.tune_bw;
      int32_t mode = o.tune_mode;
      if (parse_fixed(w[1], 6, hz) && in_int32(hz) && (w.size() < 3 || (parse_fixed(w[2], 3, bw) && in_int32(bw))) &&
          (w.size() < 4 || parse_mode(w[3], mode))) {
        send_tune(static_cast<int32_t>(hz), static_cast<int32_t>(bw), mode);
        return true;
      }
    }
    // Any line not understood prints the forms on standard error and keeps going.
    std::fprintf(stderr, "rxclient: typed lines: tune MHZ [KHZ [fm|am|fm60|CODE]], status, quit\n");
    return true;
  }

  void start_typing() {
    // Detached: it may block in getline forever, which is why main ends with _Exit.
    std::thread([this] {
      std::string l;
      while (std::getline(std::cin, l)) {
        std::lock_guard<std::mutex> g(typed_lock);
        typed.push_back(l);
      }
      typed_end.store(true);
    }).detach();
  }
  // Never blocks: returns false at once when no line is waiting.
  bool take_typed(std::string& l) {
    std::lock_guard<std::mutex> g(typed_lock);
    if (typed.empty()) return false;
    l = typed.front();
    typed.pop_front();
    return true;
  }
};

// ------------------------------------------------------------- connect ----

// host:port, or a bare key for shared memory.
bool parse_target(const std::string& t, bool& shm, uint32_t& address, int32_t& port) {
  int64_t n = 0;
  // The last colon splits host from port; with no colon, the target is a shared-memory key carried
  // in `port`.
  const size_t colon = t.rfind(':');
  if (colon == std::string::npos) {
    // Keys are limited to 256..65535, as the help text states.
    if (!parse_int(t, n) || n < 256 || n > 65535) return false;
    shm = true;
    port = static_cast<int32_t>(n);
    return true;
  }
  shm = false;
  const std::string host = t.substr(0, colon);
  if (!parse_int(t.substr(colon + 1), n) || n < 1 || n > 65535) return false;
  port = static_cast<int32_t>(n);
  const char* end = nullptr;
  // A dotted address is taken only when it makes up the whole host; anything else is looked up by
  // name.
  if (net_parse_ipv4(host.c_str(), &end, &address) == 0 && *end == 0) return true;
  addrinfo hints{};
  // IPv4 only; the first result is used.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    std::fprintf(stderr, "rxclient: host %s not found\n", host.c_str());
    return false;
  }
  // Stored in host byte order.
  address = ntohl(reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(found);
  return true;
}

net_connection* connect_to(bool shm, uint32_t address, int32_t port, double wait_s) {
  // Deadline for retries; with wait_s 0 it has already passed, giving a single attempt.
  const auto until = clock_type::now() + std::chrono::milliseconds(static_cast<int64_t>(wait_s * 1000));
  for (;;) {
    // A fresh connection for every try; a failed one is freed below.
    net_connection* c = net_new(buffer_bytes);
    if (c == nullptr) return nullptr;
    int32_t rc = 0;
    // Shared memory is set up before connecting; a failure there skips net_connect and counts as a
    // failed try.
    if (shm) rc = net_use_shared_memory(c, own_tag, ring_bytes, net_rx_shm_name_base());
    net_set_params(c, net_rx_marker, net_rx_mask, net_rx_addend, net_rx_multiplier);
    if (rc == 0) rc = net_connect(c, address, port);
    if (rc == 0) return c;
    // rc 1 means the connection holds the error code; other codes are the error themselves.
    const int32_t e = rc == 1 ? net_error(c) : rc;
    net_free(c);
    // Checked after a failure, so there is always at least one attempt.
    if (clock_type::now() >= until) {
      std::fprintf(stderr, "rxclient: cannot connect (%d: %s)\n", e, net_error_text(e));
      return nullptr;
    }
    // Retries every 50 ms until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int run(client& cl) {
  options& o = cl.o;
  bool shm = false;
  uint32_t address = 0;
  int32_t port = 0;
  // Returns 2, the same code as a bad option.
  if (!parse_target(o.target, shm, address, port)) {
    std::fprintf(stderr, "rxclient: target %s is neither HOST:PORT nor a key 256..65535\n", o.target.c_str());
    return 2;
  }
  // Samples are no sight for a terminal: without a file or a pipe to take
  // them, and unless asked for, no audio is written.
  if (!o.audio_given && o.out.empty() && isatty(1)) o.audio = "none";
  // Audio on standard output moves message lines to standard error so they do not mix with the
  // samples.
  if (o.audio != "none" && o.out.empty()) lines_out = stderr;
  if (!o.split_dir.empty()) {
    std::error_code ec;
    // Errors are ignored here; a directory that cannot be used shows up when the first file fails
    // to open.
    std::filesystem::create_directories(o.split_dir, ec);
    cl.split.dir = o.split_dir;
    cl.split.level = o.level;
    cl.split.rate = o.rate;
    // 2.0 s at 48000 Hz gives 96000 samples.
    cl.split.silence_samples = static_cast<int64_t>(o.silence_s * o.rate);
    cl.split.silence_time = std::chrono::milliseconds(static_cast<int64_t>(o.silence_s * 1000));
  }
  cl.c = connect_to(shm, address, port, o.wait_s);
  if (cl.c == nullptr) return 1;
  // The audio file is opened only after connecting, so a failed connect leaves no file behind.
  if (o.audio != "none" && !cl.audio.open(o.out, o.audio == "wav", o.rate)) {
    std::fprintf(stderr, "rxclient: %s cannot be written: %s\n", o.out.c_str(), std::strerror(errno));
    return 1;
  }
  if (!o.quiet)
    line(o.json ? "{\"type\":\"connected\"}"
                : (shm ? "connected through shared memory, key " + std::to_string(port)
                       : "connected to " + std::string(net_format_ipv4(address)) + " port " + std::to_string(port)));
  if (o.commands) cl.start_typing();

  // Static to keep the roughly 100 KB buffer off the stack.
  static uint8_t buf[buffer_bytes + 8];
  const auto started = clock_type::now();
  auto last_chores = started;
  std::string reason = "end";
  for (;;) {
    // Positive is a message length, negative means the connection has ended, zero means nothing
    // was waiting.
    const int32_t n = net_recv_msg(cl.c, buf);
    if (n > 0) {
      cl.handle(buf, n);
      // Checked after each whole message, so the count may pass the limit by part of a message.
      if (o.samples > 0 && cl.audio_samples >= o.samples) {
        reason = "samples";
        break;
      }
    } else if (n < 0) {
      const int32_t e = net_error(cl.c);
      // In JSON mode the end line's reason "gone" reports this instead.
      if (!o.quiet && !o.json) line("the receiver has gone (" + std::string(net_error_text(e)) + ")");
      reason = "gone";
      break;
    }
    // Typed lines, replies and the clocks are seen to between messages, and
    // every few milliseconds even while messages keep coming.
    const auto now = clock_type::now();
    // While messages keep arriving, the chores below run at most every 5 ms; when idle they run on
    // every pass.
    if (n > 0 && now - last_chores < std::chrono::milliseconds(5)) continue;
    last_chores = now;
    std::string typed;
    bool go_on = true;
    while (go_on && cl.take_typed(typed)) go_on = cl.command(typed);
    if (!go_on) {
      reason = "quit";
      break;
    }
    // Keeps the reply's values in force by answering again every reply_every_ms once greeted.
    if (cl.greeted && o.reply && o.reply_every_ms > 0 &&
        now - cl.last_reply >= std::chrono::milliseconds(o.reply_every_ms))
      cl.send_reply();
    if (!o.split_dir.empty()) cl.split.tick(o.json, o.quiet);
    if (o.seconds > 0 && now - started >= std::chrono::milliseconds(static_cast<int64_t>(o.seconds * 1000))) {
      reason = "time";
      break;
    }
    // Sleeps only when nothing came, so a busy stream is read without pauses.
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Closes an open transmission file and fixes the WAV sizes of a seekable audio file.
  cl.split.finish(o.json, o.quiet);
  cl.audio.close(o.rate);
  if (!o.quiet && o.json)
    line("{\"type\":\"end\",\"reason\":\"" + reason + "\",\"audio_messages\":" + std::to_string(cl.audio_messages) +
         ",\"audio_samples\":" + std::to_string(cl.audio_samples) + ",\"files\":" + std::to_string(cl.split.files) +
         "}");
  net_free(cl.c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Static so the object outlives run, as the detached typing thread holds a pointer to it.
  static client cl;
  // Non-zero only for a bad option (2); --help exits inside.
  if (const int rc = parse_options(argc, argv, cl.o)) return rc;
  // A reader of the audio that goes away ends the writes, not the program.
  std::signal(SIGPIPE, SIG_IGN);
  const int rc = run(cl);
  // The thread reading typed lines may still wait for a line, holding the
  // input stream's lock: only the output streams are flushed, and the
  // program leaves without waiting for that thread.
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit skips destructors and atexit handlers; both output streams were flushed just above.
  std::_Exit(rc);
}
