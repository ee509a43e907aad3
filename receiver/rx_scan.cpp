// Channel scan: list reading, the scan thread's two forms, the hold folder
// and the survey recorder (see rx_scan.h).
#include "receiver/rx_scan.h"

#include "receiver/rx_actions.h"
#include "receiver/rx_chain.h"
#include "receiver/rx_display.h"
#include "receiver/rx_intake.h"
#include "receiver/rx_program.h"
#include "receiver/rx_scan_names.h"
#include "receiver/rx_state.h"
#include "receiver/rx_stations.h"
#include "receiver/rx_workers.h"
#include "runtime/runtime.h"

namespace {

// Dwell sleeps are cut into steps of this length, so a stop request is seen within about 10 ms
// rather than after the whole dwell.
constexpr int32_t nap_step_ms = 10;           // dwell sleeps look at the stop flag this often
constexpr int32_t watch_first_look_ms = 250;  // a watch channel's first squelch look
constexpr int32_t watch_told_ms = 650;        // ... then the client has been told: at least this long
constexpr int32_t watch_poll_ms = 100;        // ... then the hold folder is looked at this often
constexpr int32_t column_map_pause_ms = 500;  // no column map build while the scan settles on a channel

// State of the one scan: `stop` and `running` are read across threads; `survey` is set by
// scan_start before the thread starts, and `list` and `survey_start` are filled by the scan thread
// for its run.
struct scan_module {
  std::atomic<bool> stop;
  std::atomic<bool> running;
  thr_handle thread;
  bool survey;                 // the form of the running scan (scan thread)
  scan_list list;
  char survey_start[32];       // the survey's start time, the stem of its file names
};

scan_module sc;
char line_buffer[st_line_room];

// Sleeps ms in short steps; false when the scan is to stop.
bool nap(int32_t ms) {
  // The flag is checked before each step: nap(25) sleeps 10, 10, then 5 ms, and a zero or negative
  // ms does not sleep at all.
  for (int32_t left = ms; left > 0 && !sc.stop.load(); left -= nap_step_ms)
    thr_sleep_ms(static_cast<uint32_t>(left < nap_step_ms ? left : nap_step_ms));
  // The flag is read again after the last step, so a stop that arrives during it still gives
  // false.
  return !sc.stop.load();
}

// Takes the keyword out of the line: a keyword without a value whole; one
// with a value all but its last character (a blank), then the number after
// it. Returns true when it was there.
bool take_keyword(char* line, txt_in keyword, int32_t decimals, int32_t* value) {
  // Only the first occurrence is taken. Without a value, the text after the keyword is moved over
  // it. With a value, the keyword's last character stays in place, the number is read from there,
  // and the text after the number is moved back over it. A hold of "2.5" read with 3 decimals
  // gives 2500.
  char* at = text_find(line, keyword);
  if (at == nullptr) return false;
  const int32_t n = text_len(keyword);
  if (value == nullptr) {
    mem_move(at + n, at, static_cast<size_t>(text_len(at + n)) + 1);
    return true;
  }
  mem_move(at + n - 1, at, static_cast<size_t>(text_len(at + n - 1)) + 1);
  const char* end = at;
  // A number that cannot be read leaves the value 0.
  if (text_parse_fixed(at, &end, decimals, value) != 0) *value = 0;
  mem_move(end, at, static_cast<size_t>(text_len(end)) + 1);
  return true;
}

// Frequency text: MHz with the trailing zeros cut but one decimal kept,
// padded to 10 characters.
void frequency_text(char* out, int32_t hz) {
  char t[32];
  // Six implied decimals turn Hz into MHz: 146520000 becomes "146.520000", cut to "146.52";
  // 100000000 stops at "100.0" because the zero after the point is kept.
  txt_format(t, TX("%.6i"), hz);
  int32_t n = text_len(t);
  while (n > 1 && t[n - 1] == '0' && t[n - 2] != '.') t[--n] = 0;
  txt_format(out, TX("%10s"), t);
}

// Entries are compared by absolute distance in tenths. On a tie the lower index wins, because only
// a strictly smaller distance replaces the best so far. An empty table gives 0.
int32_t nearest_gain_index(int32_t tenths) {
  int32_t best = 0;
  for (int32_t i = 1; i < rx.gain_count; i++) {
    const int32_t d = rx.gain_table[i] > tenths ? rx.gain_table[i] - tenths : tenths - rx.gain_table[i];
    const int32_t b = rx.gain_table[best] > tenths ? rx.gain_table[best] - tenths : tenths - rx.gain_table[best];
    if (d < b) best = i;
  }
  return best;
}

void print_channel(const scan_channel& c) {
  if (rx.paused.load()) return;
  char line[256];
  frequency_text(line, c.scan_freq);
  // A survey line shows only the frequency. A scan line adds '-' for a channel without hold and
  // the name padded to scan_name_max; gain, bandwidth and hold appear only when set.
  if (!sc.survey) {
    txt_format(line, TX("%> %s %s"), c.scan_no_hold ? TX("-") : TX(" "), c.scan_name);
    for (int32_t k = text_len(c.scan_name); k < scan_name_max; k++) text_append(line, TX(" "));
    if (c.scan_gain != scan_keep_gain) txt_format(line, TX("%> %.1i dB"), c.scan_gain);
    if (c.scan_bw != 0) txt_format(line, TX("%> %.3i kHz"), c.scan_bw);
    if (c.scan_hold_ms != 0) {
      char s[32];
      // The hold is shown in seconds with trailing zeros and a bare point cut: 2500 gives "2.5",
      // 3000 gives "3".
      txt_format(s, TX("%.3i"), c.scan_hold_ms);
      int32_t n = text_len(s);
      while (n > 0 && s[n - 1] == '0') s[--n] = 0;
      if (n > 0 && s[n - 1] == '.') s[--n] = 0;
      txt_format(line, TX("%> %3s s"), s);
    }
    txt_format(line, TX("%> %s"), c.scan_text);
  }
  txt_print(TX("%s\n"), line);
}

// True while a restart runs, or for a live device whose contract reports it lost. During file
// input only the restart flag counts.
bool device_failed() {
  if (rx.restarting.load()) return true;
  const dev_ops* d = rx_prog->device;
  return !rx.file_input && d->lost != nullptr && d->lost(rx.device_index.load()) != 0;
}

// Tunes with offset mode 0, marks the survey as waiting, and blocks until survey_record releases
// it or the scan is told to stop.
void survey_channel(const scan_channel& c) {
  rx.offset_mode.store(0);
  rx.freq_hz.store(c.scan_freq);
  rx.tuned_hz.store(c.scan_freq);
  rx_retune(c.scan_freq);
  // Only a frame asked for after this retune is filed under this frequency.
  rx.survey_retune.store(rx.retune_count.load());
  rx.survey_wait.store(survey_waiting);
  rx.title_dirty.store(true);
  while (rx.survey_wait.load() == survey_waiting && !sc.stop.load()) thr_sleep_ms(1);
}

void tune_channel(const scan_channel& c) {
  rx.column_map_time.store(tim_now_ms() + column_map_pause_ms);
  rx.squelch_on.store(true);
  rx.noise_mode.store(c.scan_watch ? 0 : 1);
  // The device gain moves to the table entry nearest the channel's gain, and only when that entry
  // differs from the current one.
  if (c.scan_gain != scan_keep_gain && rx.gain_count > 0) {
    const int32_t index = nearest_gain_index(c.scan_gain);
    if (index != rx.gain_index.load()) rx_set_gain_index(index);
  }
  rx_note_change(6);
  rx.freq_hz.store(c.scan_freq);
  rx.tuned_hz.store(c.scan_freq);
  rx_retune(c.scan_freq);
  // The filter is chosen in this order: the channel's own bandwidth, then a forced bandwidth, then
  // a filter that matches the channel name.
  if (c.scan_bw != 0) rx_select_filter_by_bw(c.scan_bw);
  else if (rx.bw_forced.load() != 0) rx_select_filter_by_bw(rx.bw_forced.load());
  else rx_select_filter_by_text(c.scan_name);
  // The squelch counts are cleared after the retune, so the dwell judges only this channel.
  rx.sq.open_count.store(0);
  rx.sq.closed_count.store(0);
  rx.demod_mode.store(c.scan_am ? 1 : 2);
  rx.title_dirty.store(true);
}

// A watch channel with hold is left after its first look if the squelch has closed more than once.
// Otherwise the client is told, and after the told period the scan stays while the hold folder
// holds a file, then for the hold time after the folder empties. If the folder is empty at the
// first poll, the dwell ends at once.
void dwell(const scan_channel& c) {
  bool hold_set = false;
  uint64_t hold_until = 0;
  if (c.scan_watch && !c.scan_no_hold) {
    if (!nap(watch_first_look_ms) || rx.sq.closed_count.load() > 1) return;
    rx_note_change(3);
    rx.status_dirty.store(true);  // the client learns of the signal at once
    if (!nap(watch_told_ms)) return;
    while (!sc.stop.load()) {
      if (scan_hold_folder_busy()) {
        hold_set = true;
        hold_until = tim_now_ms() + static_cast<uint64_t>(c.scan_hold_ms);
      } else if (!hold_set || tim_now_ms() >= hold_until) {
        return;
      }
      nap(watch_poll_ms);
    }
    return;
  }
  // An ordinary channel, or a watch channel marked no-hold, waits in 1 ms steps. Each look that
  // finds a hold time set and the squelch opened more than once pushes the hold end to now plus
  // the hold.
  while (!sc.stop.load()) {
    if (c.scan_hold_ms != 0 && rx.sq.open_count.load() > 1) {
      hold_set = true;
      hold_until = tim_now_ms() + static_cast<uint64_t>(c.scan_hold_ms);
    }
    // The channel is left once no hold is pending and the squelch has closed more than once.
    if (!(hold_set && tim_now_ms() < hold_until) && rx.sq.closed_count.load() > 1) return;
    thr_sleep_ms(1);
  }
}

// Waits out a device restart or loss before each channel. A survey channel gets no dwell, because
// survey_channel has already waited for its frame.
void scan_one(const scan_channel& c) {
  while (!sc.stop.load() && device_failed()) thr_sleep_ms(1);
  if (sc.stop.load()) return;
  print_channel(c);
  if (sc.survey) {
    survey_channel(c);
    return;
  }
  tune_channel(c);
  dwell(c);
}

void print_counts() {
  const scan_list& l = sc.list;
  if (!sc.survey) {
    scan_print_counts(&l);
    return;
  }
  if (l.count == 0) txt_print(TX("The survey list holds no channel.\n"));
  else txt_print(TX("%,i survey channel%s\n"), l.count, l.count == 1 ? TX("") : TX("s"));
}

// Squelch, noise mode and gain index are saved at the start and restored at the end. The list is
// allocated for this run and freed after it, and it is walked from its first channel again and
// again until the scan is stopped.
uint32_t scan_thread(void*) {
  thr_set_priority(thr_lowest);
  txt_print(sc.survey ? TX("Survey started\n") : TX("Channel scan started\n"));
  const bool squelch = rx.squelch_on.load();
  const int32_t noise = rx.noise_mode.load();
  const int32_t gain = rx.gain_index.load();
  // The recording name with an empty suffix becomes the stem of every survey file of this run.
  rx_recording_name(sc.survey_start, TX(""));
  sc.list.channels = static_cast<scan_channel*>(mem_alloc(sizeof(scan_channel) * scan_capacity));
  sc.list.count = sc.list.watch_count = 0;
  char name[300];
  scan_list_name(sc.survey, rx.scan_list_number, name);
  if (scan_load_list(name, rx.gain_count > 0, &sc.list) == 0) print_counts();
  // An empty or unreadable list stops the scan at once, so the thread goes straight to the
  // restore.
  if (sc.list.count == 0) sc.stop.store(true);
  while (!sc.stop.load())
    for (int32_t i = 0; i < sc.list.count && !sc.stop.load(); i++) scan_one(sc.list.channels[i]);
  rx.squelch_on.store(squelch);
  rx.noise_mode.store(noise);
  // The device follows the restored gain, not only the record.
  if (rx.gain_index.load() != gain) rx_set_gain_index(gain);
  mem_free(sc.list.channels);
  sc.list.channels = nullptr;
  // A zero survey wait releases anything still waiting for a survey frame.
  rx.survey_wait.store(0);
  txt_print(sc.survey ? TX("Survey ended\n") : TX("Channel scan ended\n"));
  if (sc.survey) {
    rx.offset_side.store(1);
    rx.offset_mode.store(1);
    rx.survey_form.store(false);
  }
  rx.title_dirty.store(true);
  // The running flags are cleared last, after every restore, so a caller that sees them false
  // finds the settings already back.
  sc.running.store(false);
  rx.scan_running.store(false);
  return 0;
}

// Stops the scan; the caller holds rx_worker_lock. The form is noted before
// the thread ends (it clears it), so a survey's receiver is tuned back with
// the usual offset once the thread is gone.
void stop_locked() {
  if (!sc.running.load() && !thr_running(&sc.thread)) return;
  const bool survey = rx.survey_form.load();
  sc.stop.store(true);
  while (thr_running(&sc.thread)) thr_sleep_ms(1);
  sc.running.store(false);
  rx.scan_running.store(false);
  if (survey) {
    rx.offset_side.store(1);
    rx.offset_mode.store(1);
    rx.survey_form.store(false);
    rx.freq_hz.store(rx.tuned_hz.load());
    rx_retune(rx.tuned_hz.load());
  }
  rx_note_change(3);
  rx.status_dirty.store(true);
  rx.title_dirty.store(true);
}

// ---- listeners ----

bool scan_running_now() { return rx.scan_running.load(std::memory_order_relaxed); }

// Gets one display frame of row values per column. The frame is dropped unless the survey is
// waiting and the frame's retune count matches the survey's.
void survey_record(const int32_t* rows, int32_t width, int32_t retunes) {
  if (rx.survey_wait.load() != survey_waiting || retunes != rx.survey_retune.load()) return;
  const int32_t hz = rx.tuned_hz.load();
  const int32_t index = rx.gain_index_wanted.load();
  // Gain in tenths from the wanted index; 0 when there is no gain table or the index is out of
  // range.
  const int32_t tenths = rx.gain_count > 0 && index >= 0 && index < rx.gain_count ? rx.gain_table[index] : 0;
  const uint32_t gain_word = (static_cast<uint32_t>(tenths) & survey_gain_field) | survey_gain_marker;
  uint8_t record[survey_header_bytes + 4096];
  if (width > 4096) width = 4096;
  record[0] = 'S';
  record[1] = 'R';
  record[2] = 'V';
  record[3] = 0;
  // The "SRV" tag and a zero byte are followed by the packed time, the frequency and the gain
  // word, each written low byte first.
  const uint32_t words[3] = {rx_packed_now(), static_cast<uint32_t>(hz), gain_word};
  for (int32_t w = 0; w < 3; w++)
    for (int32_t b = 0; b < 4; b++) record[4 + 4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  for (int32_t c = 0; c < width; c++) {
    // Rows are clamped to 0..199 and stored as 200 minus the row, so row 0 gives 200 and row 199
    // gives 1.
    int32_t row = rows[c] < 0 ? 0 : (rows[c] > 199 ? 199 : rows[c]);
    record[survey_header_bytes + c] = static_cast<uint8_t>(200 - row);
  }
  // The scan is released before the file write, so it moves on without waiting for the disk.
  rx.survey_wait.store(1000);  // releases the scan to the next channel

  char name[300];
  text_copy(name, sc.survey_start);
  txt_format(name + text_len(name), SURVEY_FILE_SUFFIX, hz);
  fs_handle h;
  // The file is named from the run's stem and the frequency. If it cannot be opened, it is created
  // only when no file of that name exists; otherwise the record is dropped.
  if (fs_open_shared(name, 2, &h) != 0) {
    if (fs_is_file(name) != 0 || fs_create(name, 0, &h) != 0) return;
  }
  fs_seek(h, -1, -1);
  fs_write_soft(h, record, static_cast<uint32_t>(survey_header_bytes + width));
  fs_close(h);
}

}  // namespace

// A scan list has a single file and ignores `number`. A survey uses its plain file for number 0
// and a numbered file otherwise.
void scan_list_name(bool survey, int32_t number, char* out) {
  if (!survey) text_copy(out, SCAN_LIST_FILE);
  else if (number == 0) text_copy(out, SURVEY_LIST_FILE);
  else txt_format(out, SURVEY_LIST_NUMBERED, number);
}

// Returns true only for a channel. Blank and comment-only lines, a frequency that cannot be read
// or is not positive, and the end keyword (which also sets *end) give false.
bool scan_parse_line(char* line, bool gain_keyword, scan_channel* c, bool* end) {
  *end = false;
  char* semi = text_find(line, txt_char(';'));
  if (semi != nullptr) *semi = 0;
  st_spaces_to_blanks(line, TX("scan list"));
  text_trim_right(line);
  for (char* p = line; *p; p++)
    if (*p == '\t') *p = ' ';
  if (line[0] == 0) return false;
  if (text_find(line, SCAN_END_KEYWORD) != nullptr) {
    *end = true;
    return false;
  }
  *c = scan_channel{};
  c->scan_gain = scan_keep_gain;
  // Keywords are taken out before the frequency is read, so they may stand anywhere in the line.
  // The gain keyword is always removed, but its value is kept only when gain_keyword is set.
  if (take_keyword(line, SCAN_NO_HOLD_KEYWORD, 0, nullptr)) c->scan_no_hold = true;
  take_keyword(line, SCAN_HOLD_KEYWORD, 3, &c->scan_hold_ms);
  int32_t gain = 0;
  if (take_keyword(line, SCAN_GAIN_KEYWORD, 1, &gain) && gain_keyword) c->scan_gain = gain;
  take_keyword(line, SCAN_BW_KEYWORD, 3, &c->scan_bw);
  if (c->scan_hold_ms < 0) c->scan_hold_ms = 0;
  if (c->scan_bw < 0) c->scan_bw = 0;

  const char* end_of_freq = nullptr;
  // Six decimals read MHz as Hz: "146.52" gives 146520000.
  if (text_parse_fixed(line, &end_of_freq, 6, &c->scan_freq) != 0) return false;
  if (c->scan_freq <= 0) {
    txt_print(TX("Scan list line without a usable frequency left out: %s\n"), line);
    return false;
  }
  const char* name = text_skip_blank(end_of_freq);
  // The name is the first word after the frequency, at most scan_name_max characters, upper-cased.
  // The appended blank makes sure the cut always finds one.
  char word[scan_name_max + 2];
  text_copy_n(word, name, scan_name_max);
  text_append(word, TX(" "));
  *text_find(word, txt_char(' ')) = 0;
  text_upper(word);
  text_copy(c->scan_name, word);
  if (text_find(c->scan_name, SCAN_AM_KEYWORD) != nullptr) c->scan_am = true;
  static const txt_stored watch_keywords[scan_watch_keyword_count] = SCAN_WATCH_KEYWORDS;
  // AM and watch keywords count wherever they occur inside the name.
  for (const txt_stored& k : watch_keywords)
    if (c->scan_name[0] != 0 && text_find(c->scan_name, k) != nullptr) c->scan_watch = true;
  const char* rest = name;
  while (*rest != 0 && *rest != ' ') rest++;
  text_copy_n(c->scan_text, text_skip_blank(rest), scan_text_max);
  return true;
}

// Returns 1 only when the file cannot be opened; a file without channels still gives 0. Reading
// ends at the end keyword, at scan_capacity channels, or when a read fails.
int32_t scan_load_list(txt_in name, bool gain_keyword, scan_list* list) {
  fs_handle h;
  if (fs_open(name, 0, &h) != 0) {
    txt_print(TX("The list file %s cannot be opened.\n"), name);
    return 1;
  }
  list->count = list->watch_count = 0;
  bool end = false;
  while (!end && list->count < scan_capacity) {
    if (fs_read_line(h, line_buffer, st_line_max + 1) < 0) break;
    // Each line is parsed straight into the next free slot. A rejected line leaves count
    // unchanged, so the next line reuses that slot.
    scan_channel* c = &list->channels[list->count];
    if (!scan_parse_line(line_buffer, gain_keyword, c, &end)) continue;
    if (c->scan_watch) list->watch_count++;
    list->count++;
  }
  fs_close(h);
  return 0;
}

void scan_print_counts(const scan_list* l) {
  if (l->count == 0) {
    txt_print(TX("The scan list holds no channel.\n"));
    return;
  }
  if (l->watch_count != 0)
    txt_print(TX("%,i watch channel%s\n"), l->watch_count, l->watch_count == 1 ? TX("") : TX("s"));
  const int32_t others = l->count - l->watch_count;
  if (others != 0) txt_print(TX("%,i channel%s to scan\n"), others, others == 1 ? TX("") : TX("s"));
}

// Builds the pattern from the data directory, turns forward slashes into backslashes, and
// collapses doubled backslashes until none remain. The folder is busy when the search finds an
// entry without attribute bit 0x10 whose name does not start with '.'.
bool scan_hold_folder_busy() {
  char pattern[600];
  text_copy(pattern, rx.data_dir);
  text_append(pattern, SCAN_HOLD_PATTERN);
  text_replace_all(pattern, TX("/"), TX("\\"));
  while (text_replace_all(pattern, TX("\\\\"), TX("\\")) != 0) {
  }
  fs_search* search = nullptr;
  fs_find_data data;
  bool busy = false;
  for (int32_t first = 1; fs_find(pattern, first, &search, &data) == 0; first = 0) {
    if ((data.attributes & 0x10) != 0 || data.name[0] == '.') continue;
    busy = true;
    break;
  }
  if (search != nullptr) fs_find_close(search);
  return busy;
}

// A survey needs the spectrum display. rx_rc_stop_wait and rx_rv_stop_wait run first. Under the
// worker lock a thread starts only when none runs, so a second start during a scan changes only
// the notes after the lock.
void scan_start(bool survey) {
  if (survey && !rx.display_up.load()) {
    txt_print(TX("The survey records the spectrum display, which is not open: survey refused.\n"));
    return;
  }
  rx_rc_stop_wait();
  rx_rv_stop_wait();
  thr_lock(&rx_worker_lock);
  if (!thr_running(&sc.thread)) {
    sc.stop.store(false);
    sc.survey = survey;
    rx.survey_form.store(survey);
    rx.survey_wait.store(0);
    // The flags are set before the thread starts, so the thread and the listeners see them; a
    // failed start takes them back.
    rx.scan_running.store(true);
    sc.running.store(true);
    if (thr_start(scan_thread, nullptr, nullptr, &sc.thread) != 0) {
      sc.running.store(false);
      rx.scan_running.store(false);
      rx.survey_form.store(false);
      txt_print(TX("The channel scan cannot be started.\n"));
    }
  }
  thr_unlock(&rx_worker_lock);
  rx_note_change(3);
  rx.status_dirty.store(true);
}

// stop_locked is also installed as the stop hook for callers that already hold the lock.
void scan_stop_wait() {
  thr_lock(&rx_worker_lock);
  stop_locked();
  thr_unlock(&rx_worker_lock);
}

bool scan_is_running() { return sc.running.load(); }

// The entries follow rx_scan_form's order: install, start, stop_wait, running.
const rx_scan_form rx_scan_squelched = {scan_install, scan_start, scan_stop_wait, scan_is_running};

// Publishes the stop hook and both listeners with release stores, so threads that load them see
// the functions.
void scan_install() {
  rx_scan_stop_hook.store(stop_locked);
  rx_listeners.scan_running.store(scan_running_now, std::memory_order_release);
  disp_seams.survey_record.store(survey_record, std::memory_order_release);
}
