// Batch signal search: with -rf the receiver listens to no device. Once a
// network client is ready it analyses one-second recordings that appear in
// the working directory and reports the narrow signals it finds.
//
// File names (words separated by underscores):
//   <description>_<a>.<b>_<c>_<any>_<any>_<d>_<any>_<any>_<MHz with p>_..._.batch
// e.g. NFM_S1.2_3_x_x_6_x_x_145p5_.batch (word 9 is the frequency of the
// search's bin 12,288). Producers write a file under another name and rename
// it into place; a file of the wrong size is left for 2 s in case it is still
// growing, then reported and renamed without a result.
#include "receiver/rx_batch.h"

#include "dsp/batch.h"
#include "dsp/filters.h"
#include "receiver/rx.h"
#include "receiver/rx_display.h"
#include "receiver/rx_net.h"
#include "receiver/rx_workers.h"

namespace {

#define batch_pattern TX("*_.batch")
#define done_suffix TX(".handled")    // replaces ".batch": the new name never matches the pattern

constexpr int32_t name_max = 262;
constexpr uint64_t settle_ms = 2000;       // a wrong size must hold this long before the file is given up
constexpr int32_t silent_samples = 96000;  // two seconds of silence after each result

dsp_batch_state batch;
uint8_t* file_bytes;

struct name_values {
  char description[17];
  int32_t word2_a, word2_b, word3, word6;
  int32_t hz;  // word 9; 0 when absent
};

bool parse_int(const char* t, const char** end, int32_t* v) { return text_parse_int(t, end, v) == 0; }

name_values parse(const char* name) {
  char spaced[name_max], w[name_max];
  text_copy_n(spaced, name, name_max - 1);
  for (char* p = spaced; *p; p++)
    if (*p == '_') *p = ' ';
  name_values v{};
  if (text_token_copy(spaced, 1, w) == 0) text_copy_n(v.description, w, 16);
  if (text_token_copy(spaced, 2, w) == 0) {
    const char* p = w;
    if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z')) p++;
    const char* end = p;
    if (parse_int(p, &end, &v.word2_a) && *end != 0) parse_int(end + 1, &end, &v.word2_b);
  }
  const char* end = nullptr;
  if (text_token_copy(spaced, 3, w) == 0) parse_int(w, &end, &v.word3);
  if (text_token_copy(spaced, 6, w) == 0) parse_int(w, &end, &v.word6);
  if (text_token_copy(spaced, 9, w) == 0) {
    for (char* p = w; *p; p++)
      if (*p == 'p' || *p == 'P') *p = '.';
    int32_t tenths = 0;
    if (text_parse_fixed(w, &end, 1, &tenths) == 0 && tenths > 0 && tenths <= INT32_MAX / 100000)
      v.hz = tenths * 100000;
  }
  return v;
}

// The file's new name: without ".batch", with the handled suffix.
void handled_name(const char* name, char* out) {
  text_copy_n(out, name, name_max - 12);
  const int32_t n = text_len(out);
  if (n >= 6) out[n - 6] = 0;
  text_append(out, done_suffix);
}

// Sends one result and its silence; false when the client went meanwhile.
bool send_result(const name_values& v, int32_t hz) {
  rx_batch_result r{};
  text_copy_n(r.description, v.description, 16);
  r.values[0] = v.word2_a;
  r.values[1] = v.word2_b;
  r.values[2] = v.word3;
  r.values[3] = hz;
  r.values[4] = v.word6;
  r.values[5] = 0;
  r.marks[0] = 71;
  r.marks[1] = 0;
  r.marks[2] = 83;
  if (rx_net_send_batch_result(&r) != 0) return false;
  const int16_t silence[1] = {0};
  for (int32_t k = 0; k < silent_samples; k++) {
    if (!rx_net_client_ready()) return false;
    rx_net_send_audio(silence, 1);
  }
  return true;
}

// Analyses one file. Returns true when the file is done with (to be
// renamed), false when it should stay for a later turn.
bool handle_file(const char* name, uint64_t size) {
  txt_print(TX("Batch file %s\n"), name);
  const name_values v = parse(name);
  rx_select_filter_by_text(v.description);
  const dsp_filter* f = rx.filter_current.load();
  const int32_t width = dsp_batch_width(f ? f->pass_hz : 12500);
  if (size != dsp_batch_file_bytes) {
    txt_print(TX("Batch file %s: %~u bytes, not %u; no search\n"), name, size, dsp_batch_file_bytes);
    return true;
  }
  fs_handle h = fs_null;
  if (fs_open(name, 0, &h) != 0) {
    txt_print(TX("Batch file %s cannot be opened\n"), name);
    return true;
  }
  // A short read is a file of the wrong size, not the end of the program.
  const int32_t got = fs_read(h, file_bytes, dsp_batch_file_bytes);
  fs_close(h);
  if (got != static_cast<int32_t>(dsp_batch_file_bytes)) {
    txt_print(TX("Batch file %s: only %i bytes could be read; no search\n"), name, got);
    return true;
  }
  const int32_t peaks = dsp_batch_analyse(&batch, file_bytes, width);
  if (peaks == dsp_batch_no_spectrum) {
    txt_print(TX("Batch file %s holds no signal at all; no search\n"), name);
    return true;
  }
  // The display shows the searched spectrum, then the peaks picked in it.
  disp_batch_frame(batch.power, v.hz, nullptr);
  disp_batch_frame(batch.power, v.hz, batch.value);
  for (int32_t b = dsp_batch_first_bin; b <= dsp_batch_last_bin; b++) {
    if (batch.value[b] == 0) continue;
    const int32_t at = dsp_batch_peak_bin(&batch, b, width);
    if (!send_result(v, v.hz + dsp_batch_offset_hz(at))) {
      txt_print(TX("The client went while the results of %s were sent; the file stays\n"), name);
      return false;
    }
  }
  txt_print(TX("Batch file %s: %i signal%1p\n"), name, peaks, peaks);
  return true;
}

// Files seen at a wrong size, with when that size was first seen.
struct growing_file {
  char name[name_max];
  uint64_t size;
  uint64_t since_ms;
};
growing_file growing[16];
char refused_rename[name_max];  // a file whose rename failed: noted once, then skipped

bool settled(const char* name, uint64_t size) {
  const uint64_t now = tim_now_ms();
  for (growing_file& g : growing)
    if (text_compare(g.name, name) == 0) {
      if (g.size != size) {
        g.size = size;
        g.since_ms = now;
      }
      return now - g.since_ms >= settle_ms;
    }
  for (growing_file& g : growing)
    if (g.name[0] == 0) {
      text_copy_n(g.name, name, name_max - 1);
      g.size = size;
      g.since_ms = now;
      return false;
    }
  growing[0] = growing_file{};
  return false;
}

void forget_growing(const char* name) {
  for (growing_file& g : growing)
    if (text_compare(g.name, name) == 0) g = growing_file{};
}

bool esc_pressed() { return con_poll_key() == con_key_esc; }

}  // namespace

void rx_batch_init() {
  rx_workers_stop_all();
  sys_priority_below_normal();
  dsp_batch_init(&batch);
  if (!file_bytes) file_bytes = static_cast<uint8_t*>(mem_alloc(dsp_batch_file_bytes));
}

void rx_batch_run() {
  txt_print(TX("Batch search: waiting for a client and for files matching %s\n"), batch_pattern);
  while (!rx.quit.load() && !esc_pressed()) {
    if (!rx_net_client_ready()) {
      thr_sleep_ms(100);
      continue;
    }
    fs_search* s = nullptr;
    fs_find_data fd;
    bool found = false;
    for (int32_t first = 1; fs_find(batch_pattern, first, &s, &fd) == 0; first = 0) {
      if ((fd.attributes & 0x10) || text_compare(fd.name, refused_rename) == 0) continue;
      if (fd.size != dsp_batch_file_bytes && !settled(fd.name, fd.size)) continue;
      found = true;
      break;
    }
    if (s) fs_find_close(s);
    if (!found) {
      thr_sleep_ms(100);
      continue;
    }
    forget_growing(fd.name);
    if (!handle_file(fd.name, fd.size)) continue;
    char done[name_max];
    handled_name(fd.name, done);
    if (fs_move(fd.name, done) != 0) {
      txt_print(TX("Batch file %s cannot be renamed; it is skipped\n"), fd.name);
      text_copy_n(refused_rename, fd.name, name_max - 1);
    }
  }
  txt_print(TX("Batch search ended\n"));
}
