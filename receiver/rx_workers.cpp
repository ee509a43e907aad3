// Directory command and request workers (see rx_workers.h for the file
// names other programs use).
#include "receiver/rx_workers.h"

#include "receiver/rx.h"

// Runs two background workers that poll the data directory for files whose names carry a
// frequency, a mode and a description. The command worker applies each matching command file once
// and deletes it. The request worker tunes to one request file, writes an ".ack" file beside it,
// and holds that tuning until the request file disappears. When no request remains, it stops
// reception. Starting either worker first stops a running scan through this hook, which stays null
// when there is none, and then stops the other worker, all under rx_worker_lock.
std::atomic<void (*)()> rx_scan_stop_hook{nullptr};

namespace {

// File-name patterns and the acknowledgement suffix. A request's
// acknowledgement ends in ".ack", so it never matches the request pattern;
// the cleanup pattern matches acknowledgements of requests only.
#define command_pattern TX("*_C_*_*_.cmd")
#define request_pattern TX("*_R_*_*_.req")
#define cleanup_pattern TX("*_.req.ack")
#define ack_suffix TX(".ack")

constexpr int32_t name_max = 256;                 // a file name and its terminator
constexpr int32_t path_max = 264 + 1 + name_max;  // data directory, separator, name

struct worker {
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  thr_handle thread = nullptr;
};
worker rc, rv;

// The data directory joined with a name; an empty directory is the working
// directory. Doubled separators are folded. False when it does not fit.
bool in_data_dir(const char* name, char* out) {
  const int32_t d = text_len(rx.data_dir), n = text_len(name);
  // Room for the separator and the terminator: with a 264-character directory, a 255-character
  // name gives 520 < 521 and fits, while a 256-character name is refused.
  if (d + 1 + n >= path_max) return false;
  out[0] = 0;
  if (d > 0) {
    text_copy(out, rx.data_dir);
    // A directory already ending in '/' or '\' gets no second separator, so "data/" and "x" give
    // "data/x".
    if (out[d - 1] != '/' && out[d - 1] != '\\') text_append(out, txt_char('/'));
  }
  text_append(out, name);
  return true;
}

// The first file matching a pattern in the data directory, directories and
// `skip` left out. False when none.
bool find_first(txt_stored pattern, const char* skip, char* name) {
  char path[path_max];
  if (!in_data_dir(txt_decipher(pattern), path)) return false;
  fs_search* s = nullptr;
  fs_find_data fd;
  bool found = false;
  // The first call opens the search and later calls continue it. The handle is closed below
  // whether or not a file was found.
  for (int32_t first = 1; fs_find(path, first, &s, &fd) == 0; first = 0) {
    if (fd.attributes & 0x10) continue;
    if (skip && skip[0] && text_compare(fd.name, skip) == 0) continue;
    text_copy_n(name, fd.name, name_max - 1);
    found = true;
    break;
  }
  if (s) fs_find_close(s);
  return found;
}

void delete_matching(txt_stored pattern) {
  char path[path_max], name[name_max];
  // Each pass searches again from the start. The loop ends at the first file that cannot be
  // deleted, which would otherwise be found forever.
  while (find_first(pattern, nullptr, name)) {
    if (!in_data_dir(name, path) || fs_delete(path) != 0) break;
  }
}

// Words of a file name, underscores read as blanks.
struct name_words {
  char description[name_max];
  char mode[name_max];
  int32_t hz;      // 0 when word 4 is no frequency
};

name_words parse_name(const char* name) {
  char spaced[name_max];
  text_copy_n(spaced, name, name_max - 1);
  for (char* p = spaced; *p; p++)
    if (*p == '_') *p = ' ';
  name_words w{};
  // Word 2 is the C or R letter of the patterns. "Talk_C_AM_7.1_.cmd" reads as description "Talk"
  // and mode "AM", with "7.1" as word 4.
  if (text_token_copy(spaced, 1, w.description) != 0) w.description[0] = 0;
  if (text_token_copy(spaced, 3, w.mode) != 0) w.mode[0] = 0;
  char freq[name_max];
  int32_t hz = 0;
  const char* end = nullptr;
  // The frequency word is scaled by 10^6, so "7.1" gives 7100000 Hz. Trailing text, zero or a
  // negative value leaves hz at 0.
  if (text_token_copy(spaced, 4, freq) == 0 && text_parse_fixed(freq, &end, 6, &hz) == 0 && *end == 0 && hz > 0)
    w.hz = hz;
  return w;
}

bool device_failed() {
  if (rx.file_input) return false;
  const dev_ops* d = rx_prog->device;
  // File input never counts as a failed device, and neither does a device without a lost callback.
  return d->lost && d->lost(rx_device_index()) != 0;
}

void tune_to(int32_t hz) {
  // Asking for the present frequency changes nothing, so the cursor and change notes stay as they
  // are.
  if (hz == rx.freq_hz.load()) return;
  if (!rx.paused.load()) txt_print(TX("Tuning to %,i Hz\n"), hz);
  rx.cursor_hz.store(0);
  // The station watch loop sleeps while lookup_hold is above zero, so it does not look up stations
  // during this retune.
  rx.lookup_hold.store(2);
  rx_note_change(5);
  rx.freq_hz.store(hz);
  rx.tuned_hz.store(hz);
  rx_retune(hz);
}

void choose_filter(const char* description, bool rate60) {
  // A forced bandwidth wins over the 60,000 samples/s mode and over the description.
  if (rx.bw_forced.load() != 0)
    rx_select_filter_by_bw(rx.bw_forced.load());
  else if (rate60)
    rx_select_filter(3);
  else
    rx_select_filter_by_text(description);
}

uint32_t rc_thread(void*) {
  thr_set_priority(thr_below_normal);
  txt_print(TX("Directory command worker started\n"));
  char name[name_max], path[path_max];
  char stuck[name_max] = "";  // a command file that cannot be deleted
  while (!rc.stop.load()) {
    if (device_failed()) {
      thr_sleep_ms(1);
      continue;
    }
    // The remembered undeletable file is forgotten once it no longer exists, so a new file of that
    // name is handled again.
    if (stuck[0] && (!in_data_dir(stuck, path) || !fs_is_file(path))) stuck[0] = 0;
    if (!find_first(command_pattern, stuck, name) || !in_data_dir(name, path)) {
      thr_sleep_ms(10);
      continue;
    }
    txt_print(TX("Command file %s\n"), name);
    const name_words w = parse_name(name);
    if (w.hz <= 0) {
      txt_print(TX("Command file %s: no frequency in its fourth word; it is ignored\n"), name);
    } else {
      tune_to(w.hz);
      choose_filter(w.description, false);
      rx.title_dirty.store(true);
    }
    // Without this, an undeletable command would be applied again every 10 ms.
    if (fs_delete(path) != 0) {
      txt_print(TX("Command file %s cannot be deleted; it is skipped while it exists\n"), name);
      text_copy(stuck, name);
    }
  }
  txt_print(TX("Directory command worker ended\n"));
  rc.running.store(false);
  thr_exit(0);
}

uint32_t rv_thread(void*) {
  thr_set_priority(thr_lowest);
  txt_print(TX("Directory request worker started\n"));
  char name[name_max], path[path_max], request[path_max];
  bool serving = false;
  while (!rv.stop.load()) {
    if (device_failed()) {
      thr_sleep_ms(1);
      continue;
    }
    if (serving) {
      // The tuning holds until the request's writer removes the file. The acknowledgements then
      // go, and the next request is looked for without sleeping.
      if (!fs_is_file(request)) {
        serving = false;
        delete_matching(cleanup_pattern);
        continue;  // the next request, if any, at once
      }
      thr_sleep_ms(10);
      continue;
    }
    if (find_first(request_pattern, nullptr, name) && in_data_dir(name, path)) {
      txt_print(TX("Request file %s\n"), name);
      const name_words w = parse_name(name);
      // Only a digit 1..9 after the word's '.' asks for the 60,000 samples/s mode.
      const char* dot = text_find(w.mode, txt_char('.'));
      const int32_t n = text_len(w.mode);
      const char last = n > 0 ? w.mode[n - 1] : 0;
      // A mode word "FM.2" sets the mode; "FM.0" or "FM" clears it.
      rx.rate60_mode.store(dot != nullptr && last >= '1' && last <= '9');
      if (w.hz > 0) tune_to(w.hz);
      else txt_print(TX("Request file %s: no frequency in its fourth word\n"), name);
      // The filter is chosen even when the name holds no frequency.
      choose_filter(w.description, rx.rate60_mode.load());
      text_copy(request, path);
      serving = true;
      rx.title_dirty.store(true);
      char ack[path_max + 8];
      text_copy(ack, path);
      text_append(ack, ack_suffix);
      fs_handle h = fs_null;
      // The acknowledgement is the request path plus ".ack", which the cleanup pattern matches.
      if (fs_create(ack, 0, &h) == 0) fs_close(h);
    } else if (rx.freq_hz.load() != 0) {
      delete_matching(cleanup_pattern);
      rx_note_change(5);
      rx.freq_hz.store(0);
      rx.tuned_hz.store(0);
      rx_retune(0);
      rx.title_dirty.store(true);
      txt_print(TX("No request: reception stopped\n"));
    }
    thr_sleep_ms(10);
  }
  // No acknowledgement outlives the worker.
  delete_matching(cleanup_pattern);
  txt_print(TX("Directory request worker ended\n"));
  rv.running.store(false);
  thr_exit(0);
}

// Both under rx_worker_lock, held by the caller.
void stop_locked(worker* w, bool clear_rate60) {
  if (!w->running.load()) return;
  w->stop.store(true);
  while (thr_running(&w->thread)) thr_sleep_ms(1);
  w->running.store(false);
  w->thread = nullptr;
  if (clear_rate60) rx.rate60_mode.store(false);
  rx_status_text();
  rx_note_change(3);
  rx.status_dirty.store(true);
}

void stop_scan() {
  if (auto stop = rx_scan_stop_hook.load()) stop();
}

void start_locked(worker* w, uint32_t (*body)(void*)) {
  if (!w->running.load()) {
    w->stop.store(false);
    w->running.store(true);
    // A thread that fails to start leaves running false. The status is refreshed either way.
    if (thr_start(body, nullptr, nullptr, &w->thread) != 0) {
      w->running.store(false);
      txt_print(TX("The directory worker cannot be started.\n"));
    }
  }
  rx_status_text();
  rx_note_change(3);
  rx.status_dirty.store(true);
}

}  // namespace

void rx_rc_start() {
  thr_lock(&rx_worker_lock);
  // Scan, then the other worker, are stopped before starting, so at most one of these runs at a
  // time.
  stop_scan();
  stop_locked(&rv, true);
  start_locked(&rc, rc_thread);
  thr_unlock(&rx_worker_lock);
}

void rx_rc_stop_wait() {
  thr_lock(&rx_worker_lock);
  stop_locked(&rc, false);
  thr_unlock(&rx_worker_lock);
}

void rx_rv_start() {
  thr_lock(&rx_worker_lock);
  stop_scan();
  stop_locked(&rc, false);
  start_locked(&rv, rv_thread);
  thr_unlock(&rx_worker_lock);
}

void rx_rv_stop_wait() {
  thr_lock(&rx_worker_lock);
  stop_locked(&rv, true);
  thr_unlock(&rx_worker_lock);
}

bool rx_rc_running() { return rc.running.load(); }
bool rx_rv_running() { return rv.running.load(); }

// Stops at most one worker per call, the command worker first. Returns false when neither runs.
bool rx_workers_stop_one() {
  if (rc.running.load()) {
    rx_rc_stop_wait();
    return true;
  }
  if (rv.running.load()) {
    rx_rv_stop_wait();
    return true;
  }
  return false;
}

void rx_workers_stop_all() {
  thr_lock(&rx_worker_lock);
  stop_scan();
  stop_locked(&rc, false);
  stop_locked(&rv, true);
  thr_unlock(&rx_worker_lock);
}
