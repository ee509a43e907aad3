// The spectrum display: wisdom and plans at start-up, the chain's feed, the
// display thread's frame loop, the drawing of a frame, the title, the mouse
// and the batch search's frames (see rx_display.h for threads and locks).
#include "receiver/rx_display.h"

#include <cmath>
#include "dsp/display.h"
#include "dsp/fft.h"
#include "dsp/filters.h"
#include "dsp/window.h"
#include "receiver/rx.h"
#include "receiver/rx_chain.h"
#include "receiver/rx_display_names.h"
#include "receiver/rx_workers.h"
#include "runtime/draw.h"
#include "runtime/mouse.h"

disp_seam_record disp_seams;
void (*disp_wait_sleep)(uint32_t ms) = thr_sleep_ms;

namespace {

constexpr int32_t wisdom_capacity = 65535;    // bytes of the wisdom file read at most

constexpr int32_t turn_ms = 10;                // the frame loop's period
constexpr int32_t reset_frame_points = 1;      // a retune's first frame: guides only
constexpr int32_t fast_frame_points = 16384;   // frames while the user steps quickly
constexpr int32_t fast_hold_frames = 10;       // ... this many after four or more steps in a turn
constexpr int32_t retune_wait_looks = 50;      // a waiting retune looks this often, every 10 ms
constexpr int32_t paint_idle_start = 10;       // frames drawn before the window's painting is checked again
constexpr uint64_t unpainted_retry_ms = 1000;  // an unpainted window is tried again this much later
constexpr int32_t clear_every_turns = 32;      // with nothing tuned the window is cleared this often
constexpr int32_t label_line_step = 13;        // rows between the cursor's label lines
constexpr int32_t label_margin = 2;            // labels keep this far from the window's sides
constexpr uint32_t blink_ms = 256;             // option U greys only in even periods of this length
constexpr int32_t transform_sizes[3] = {16384, 32768, 65536};

struct display_module {
  std::atomic<win_surface*> surface;  // the window, or a test's headless surface; null: none
  bool headless;
  float* in;                          // collection buffer, 65,536 complex values: the transforms' input
  float* out;                         // the transforms' output
  dsp_fft_plan plan[3];               // by transform_sizes; null when not planned
  float* window[3];                   // flat-top coefficients, made on first use
  int32_t width;                      // columns
  double* average;                    // wideband column powers
  double* closeup;                    // close-up column powers
  int32_t* rows;                      // the last frame's wideband trace
  int32_t* hold;                      // peak hold, 0 = nothing held
  int32_t* closeup_rows;
  uint8_t* grey;                      // option U: column drawn grey
  uint8_t* stations;                  // station column map as flags
  int32_t hold_centre_hz;             // the centre the hold is aligned to (display lock)
  win_font font;
  bool font_made;
  // frame loop (display thread)
  bool frame_pending;                 // asked for and not yet drawn
  uint32_t frame_generation;          // rx.display_generation when it was asked for
  int32_t frame_retunes;              // rx.retune_count when it was asked for
  uint64_t next_frame_ms;
  uint32_t turn;
  uint64_t start_ms;
  // title (main thread: it reads the device's records, which that thread writes)
  char title[512];
  int32_t decimals_shown;             // the frequency keeps at least this many decimals
  int32_t step_seen;
  std::atomic<bool> title_stale;      // the flip, a batch frame or a clearing overwrote it: set it again
  std::atomic<int32_t> flip;
};

display_module dm;
win_surface window_record;
thr_handle display_thread_handle;
std::atomic<bool> display_stop{false};
char wisdom_text[wisdom_capacity + 1];
bool wisdom_full;
// The library's exported texts, kept for the run: it allocates them, and no
// entry bound here gives them back. A program exports once; tests a few times.
constexpr int32_t exports_kept = 16;
char* exported[exports_kept];
int32_t export_count;

int32_t size_index(int32_t n) {
  for (int32_t i = 0; i < 3; i++)
    if (transform_sizes[i] == n) return i;
  return -1;
}

bool survey_running() {
  return rx.scan_running.load(std::memory_order_relaxed) && rx.survey_form.load(std::memory_order_relaxed);
}

int32_t step_magnitude() {
  int32_t i = rx.step_index.load();
  if (i < 0 || i > 98) i = 0;
  const int32_t s = rx.step_list[i] < 0 ? -rx.step_list[i] : rx.step_list[i];
  return s > 0 ? s : 1;
}

int32_t column_x100() { return dsp_disp_column_x100(rx.sample_rate.load(std::memory_order_relaxed), dm.width); }

// ---------------------------------------------------------------------------
// Wisdom

// The wisdom is replaced whole: a temporary file is written and renamed over
// the old one, so a reader never meets half a file.
void write_wisdom(const char* text, int32_t len) {
  char temp[300];
  txt_format(temp, DISP_WISDOM_TEMP, DISP_WISDOM_FILE, static_cast<uint32_t>(tim_now_us()) ^ thr_current_id());
  fs_handle h;
  if (fs_create(temp, 0, &h) != 0) {
    txt_print(TX("The FFT wisdom cannot be saved (%s cannot be created).\n"), temp);
    return;
  }
  const int32_t written = fs_write_soft(h, text, static_cast<uint32_t>(len));
  const int32_t closed = fs_close(h);
  if (written != len || closed != 0 || fs_replace(temp, DISP_WISDOM_FILE) != 0) {
    fs_delete(temp);
    txt_print(TX("The FFT wisdom cannot be saved in %s.\n"), DISP_WISDOM_FILE);
  }
}

}  // namespace

void disp_wisdom_write() {
  if (export_count >= exports_kept) return;
  char* text = dsp_fft.export_wisdom();
  if (text == nullptr) return;
  exported[export_count++] = text;
  const int32_t len = text_len(text);
  // A text that fills the buffer was (or would be) cut short: never written.
  if (wisdom_full || len >= wisdom_capacity) {
    txt_print(TX("The FFT wisdom is too long to keep; %s is left as it is.\n"), DISP_WISDOM_FILE);
    return;
  }
  if (dsp_fft_same_wisdom(text, wisdom_text)) return;
  write_wisdom(text, len);
}

namespace {

// ---------------------------------------------------------------------------
// Windowing and transform (display thread, the frame complete)

const float* flat_top(int32_t index) {
  if (dm.window[index] == nullptr) {
    float* w = static_cast<float*>(mem_alloc(sizeof(float) * static_cast<size_t>(transform_sizes[index])));
    dsp_flat_top_window(w, transform_sizes[index]);
    dm.window[index] = w;
  }
  return dm.window[index];
}

// Windows and transforms the collected n points into dm.out; false when no
// transform of that size was planned.
bool transform(int32_t n) {
  const int32_t i = size_index(n);
  if (i < 0 || dm.plan[i] == nullptr) return false;
  const float* w = flat_top(i);
  for (int32_t k = 0; k < n; k++) {
    dm.in[2 * k] *= w[k];
    dm.in[2 * k + 1] *= w[k];
  }
  dsp_fft.execute(dm.plan[i]);
  dsp_fft_swap_halves(dm.out, n);
  return true;
}

// ---------------------------------------------------------------------------
// Drawing

dsp_disp_guides guides_now(bool marks) {
  const dsp_filter* f = rx.filter_current.load(std::memory_order_acquire);
  if (f == nullptr) {
    dsp_filters_design();
    f = &dsp_filter_tables[0][1];
  }
  const int32_t rate = rx.sample_rate.load(std::memory_order_relaxed);
  return dsp_disp_guides{dm.width,
                         dsp_disp_column_x100(rate, dm.width),
                         dsp_disp_closeup_x100(rate),
                         rx.offset_side.load(std::memory_order_relaxed),
                         f->pass_hz,
                         f->stop_hz,
                         marks,
                         rx.disp_option_z.load(std::memory_order_relaxed),
                         rx.cursor_hz.load(std::memory_order_relaxed) != 0 ? rx.cursor_x.load() : -1};
}

uint32_t trace_colour() {
  const bool am = rx.demod_mode.load(std::memory_order_relaxed) == 1;
  if (rx.cpu_load_on.load(std::memory_order_relaxed)) return am ? dsp_disp_trace_am_load : dsp_disp_trace_fm_load;
  return am ? dsp_disp_trace_am : dsp_disp_trace_fm;
}

// Distance as the labels show it: hundredths up to 9.99, tenths up to 99.9,
// whole units beyond.
void format_distance(char* out, int32_t d) {
  if (d <= 999)
    txt_format(out, TX("%>%.2i"), d);
  else if (d <= 9994)
    txt_format(out, TX("%>%.1i"), (d + 5) / 10);
  else
    txt_format(out, TX("%>%i"), (d + 50) / 100);
  txt_format(out, rx.unit_km ? TX("%> km") : TX("%> mi"));
}

// The cursor's labels, lowest line (the frequency) nearest the cursor.
void draw_labels(win_surface* s) {
  const int32_t hz = rx.cursor_hz.load();
  if (hz == 0 || !dm.font_made) return;
  char lines[4][160];
  for (auto& l : lines) l[0] = 0;
  txt_format(lines[0], DISP_LABEL_FREQUENCY, hz / 10);
  int32_t count = 1;
  const int32_t cx = rx.cursor_x.load(), cy = rx.cursor_y.load();
  disp_station_label st{};
  auto at = disp_seams.station_at.load(std::memory_order_acquire);
  if (at != nullptr && at(cx, &st)) {
    text_copy_n(lines[3], st.name, static_cast<int32_t>(sizeof st.name) - 1);
    text_copy_n(lines[2], st.text, static_cast<int32_t>(sizeof st.text) - 1);
    char* l = lines[1];
    txt_format(l, TX("%s %s"), st.short_a, st.short_b);
    if (st.has_position) {
      const bool bearing = rx.station_field_shown;
      const bool bearing_first = rx.station_field_form == (rx.unit_km ? 'K' : 'M');
      if (bearing && bearing_first) txt_format(l, TX("%> %i\xB0"), st.bearing);
      txt_format(l, TX("%> "));
      format_distance(l, st.distance);
      if (bearing && !bearing_first) txt_format(l, TX("%> %i\xB0"), st.bearing);
    }
    if (st.tag[0]) txt_format(l, TX("%> %s"), st.tag);
    count = 4;
  }
  int32_t top = cy - label_margin - dm.font.height - label_line_step * (count - 1);
  if (top < 0) top = 0;
  for (int32_t k = count - 1; k >= 0; k--) {
    const int32_t w = win_text_width(&dm.font, lines[k]);
    int32_t x = cx - w / 2;
    if (x > dm.width - label_margin - w) x = dm.width - label_margin - w;
    if (x < label_margin) x = label_margin;
    const int32_t y = top + label_line_step * (count - 1 - k);
    win_text(s, &dm.font, lines[k], w, static_cast<int32_t>(dsp_disp_label), static_cast<int32_t>(dsp_disp_background),
             y, x);
  }
}

// Publishes the drawn buffer and lets the window paint it; true when it
// painted. A headless surface has no screen to skip and counts as painted.
bool show(win_surface* s) {
  s->painted.store(0);
  win_flush(s, 0, 0, dm.width, dsp_disp_rows);
  if (dm.headless) return true;
  win_invalidate_all(s);
  win_update(s);
  return s->painted.load() > 0;
}

void after_frame(win_surface* s, bool reset_frame) {
  if (!reset_frame) draw_labels(s);
  if (show(s))
    rx.paint_idle.store(paint_idle_start);
  else if (rx.paint_idle.load() > 0)
    rx.paint_idle.fetch_sub(1);
}

// One frame of n points (dm.out holds its transform unless it is a reset
// frame). Returns true when it was drawn.
bool draw_frame(int32_t n, uint64_t now_ms) {
  thr_lock(&rx.display_lock);
  win_surface* s = dm.surface.load(std::memory_order_acquire);
  if (s == nullptr || rx.freq_hz.load() == 0) {
    thr_unlock(&rx.display_lock);
    return false;
  }
  const int32_t w = dm.width;
  const bool reset_frame = n < w;
  const bool first = rx.reset_frames.load() == 1;
  const bool survey = survey_running();
  const dsp_disp_guides g = guides_now(!survey && !rx.batch_mode);

  // Option U: the station map is asked for outside the pixel lock (it takes
  // the station list's own lock).
  const bool grey_on = rx.disp_option_u.load(std::memory_order_relaxed) &&
                       ((now_ms - dm.start_ms) / blink_ms) % 2 == 0 && rx.lookup_hold.load() == 0;
  if (grey_on) {
    auto columns = disp_seams.station_columns.load(std::memory_order_acquire);
    const bool map = columns != nullptr && columns(dm.stations, w);
    dsp_disp_grey_columns(map ? dm.stations : nullptr, w, dm.grey);
  }

  win_lock(s);
  dsp_disp_draw_guides(s, &g);
  if (!reset_frame) {
    dsp_disp_wide_average(dm.average, w, dm.out, n, first);
    dsp_disp_rows_of(dm.average, w, dsp_disp_wide_factor, dm.rows);

    // Peak hold: moved with the centre, unless the layout changed under it.
    const int32_t centre = rx.display_centre_hz;
    const bool relayout = rx.display_relayout;
    if (!relayout && dm.hold_centre_hz != 0 && centre != dm.hold_centre_hz)
      dsp_disp_hold_shift(dm.hold, w, dsp_disp_hold_columns(int64_t{centre} - dm.hold_centre_hz, g.column_x100));
    dm.hold_centre_hz = centre;
    if (rx.disp_option_m.load(std::memory_order_relaxed))
      dsp_disp_draw_trace(s, dm.hold, w, dsp_disp_hold, grey_on ? dm.grey : nullptr, dsp_disp_hold_grey, true);
    const bool dirty = rx.display_dirty.exchange(false);
    dsp_disp_hold_update(dm.hold, dm.rows, w, dirty || relayout);
    rx.display_relayout = false;

    dsp_disp_draw_trace(s, dm.rows, w, trace_colour(), grey_on ? dm.grey : nullptr, dsp_disp_trace_grey, false);

    if (g.closeup && !survey) {
      const int32_t c = dsp_disp_closeup_centre(n, g.offset_side, rx.offset_estimate.load(std::memory_order_relaxed),
                                                rx.sample_rate.load(std::memory_order_relaxed));
      dsp_disp_closeup_average(dm.closeup, w, dm.out, n, c, first);
      dsp_disp_rows_of(dm.closeup, w, dsp_disp_closeup_factor, dm.closeup_rows);
      dsp_disp_draw_trace(s, dm.closeup_rows, w, dsp_disp_closeup_trace, nullptr, 0, false);
    }
  }
  win_unlock(s);
  after_frame(s, reset_frame);
  if (rx.reset_frames.load() > 0) rx.reset_frames.fetch_sub(1);
  rx.display_ack.store(true);
  thr_unlock(&rx.display_lock);

  if (!reset_frame)
    if (auto record = disp_seams.survey_record.load(std::memory_order_acquire)) record(dm.rows, w, dm.frame_retunes);
  return true;
}

void clear_held(win_surface* s) {
  win_lock(s);
  win_fill_rect_held(s, 0, -1, dm.width - 1, dsp_disp_bottom, dsp_disp_background);
  win_unlock(s);
  show(s);
}

// ---------------------------------------------------------------------------
// Title

// MHz with the trailing zeros cut, but never fewer decimals than shown
// since the step last changed (so stepping does not make it jump in width).
void format_mhz(char* out, int32_t hz) {
  char digits[32];
  txt_format(digits, TX("%.6i"), hz);
  int32_t len = text_len(digits);
  int32_t decimals = 6;
  while (decimals > dm.decimals_shown && digits[len - 1] == '0') {
    digits[--len] = 0;
    decimals--;
  }
  if (decimals > dm.decimals_shown) dm.decimals_shown = decimals;
  txt_format(out, TX("%> %s MHz"), digits);
}

// kHz with the trailing zeros (and a bare point) cut: 12.5, 25, 6.25.
void format_khz(char* out, int32_t hz) {
  char digits[32];
  txt_format(digits, TX("%.3i"), hz);
  int32_t len = text_len(digits);
  while (digits[len - 1] == '0') digits[--len] = 0;
  if (digits[len - 1] == '.') digits[--len] = 0;
  txt_format(out, TX("%> %s kHz"), digits);
}

void build_title(char* t) {
  const int32_t step = rx.step_index.load();
  if (step != dm.step_seen) {
    dm.step_seen = step;
    dm.decimals_shown = 1;
  }
  txt_format(t, DISP_TITLE_BASE, rx_prog->name);
  if (rx.device_serial[0]) txt_format(t, TX("%>  %s"), rx.device_serial);
  if (rx_rc_running()) txt_format(t, TX("%>  [commands]"));
  if (rx_rv_running()) txt_format(t, TX("%>  [requests]"));
  if (rx.scan_running.load()) txt_format(t, rx.survey_form.load() ? TX("%>  [survey]") : TX("%>  [scan]"));
  const int32_t hz = rx.tuned_hz.load();
  if (hz == 0) {
    txt_format(t, TX("%>  --"));
  } else {
    txt_format(t, TX("%> "));
    format_mhz(t, hz);
  }
  txt_format(t, TX("%> %s"), rx_mode_name(rx.demod_mode.load()));
  if (const int32_t e = rx.offset_estimate.load(); e != 0) txt_format(t, TX("%> %+i Hz"), e);
  const dsp_filter* f = rx.filter_current.load(std::memory_order_acquire);
  if (f != nullptr) format_khz(t, f->pass_hz);
  txt_format(t, TX("%>  step"));
  format_khz(t, step_magnitude());
  const int32_t g = rx.gain_index_wanted.load();
  if (rx.gain_count > 0 && g >= 0 && g < rx.gain_count) txt_format(t, TX("%>  %.1i dB"), rx.gain_table[g]);
  if (rx.ppm_tenths.load() != 0) txt_format(t, TX("%>  %.1i ppm"), rx.ppm_tenths.load());
  if (rx.squelch_on.load()) txt_format(t, rx.sq.open_count.load() >= 2 ? TX("%>  sq open") : TX("%>  sq closed"));
  if (rx.fm_precise.load() && rx.demod_mode.load() == 2) txt_format(t, TX("%>  precise"));
  if (rx.noise_mode.load() != 0) txt_format(t, TX("%>  nr%i"), rx.noise_mode.load());
  if (rx.mute.load()) txt_format(t, TX("%>  mute"));
  if (rx.recording.load()) txt_format(t, TX("%>  REC"));
  if (rx.entry_text[0]) txt_format(t, TX("%>  [%s]"), rx.entry_text);
  text_trim_right(t);
}

// ---------------------------------------------------------------------------
// The icon, drawn from its formula: a spectrum with one station on the
// display's background.
constexpr int32_t icon_side = 32;
uint32_t icon_pixels[icon_side * icon_side];

void make_icon() {
  for (int32_t x = 0; x < icon_side; x++) {
    const double d = (x - 20.0) / 2.5;
    const int32_t top = 27 - static_cast<int32_t>(20.0 * std::exp(-d * d)) - (x * 7 % 5) / 2;
    for (int32_t y = 0; y < icon_side; y++) {
      uint32_t c = 0xFF000000u | dsp_disp_background;
      if (y == 8 || y == 16 || y == 24) c = 0xFF000000u | dsp_disp_grid;
      if (x >= 18 && x <= 22) c = 0xFF000000u | dsp_disp_band_pass;
      if (y == top) c = 0xFF000000u | dsp_disp_trace_fm;
      icon_pixels[y * icon_side + x] = c;
    }
  }
}

// ---------------------------------------------------------------------------
// The thread

void request_frame(uint64_t now_ms) {
  int32_t size = rx.fft_size;
  uint64_t next = now_ms;
  if (rx.reset_frames.load() >= 2) {
    size = reset_frame_points;
  } else if (rx.fast_hold.load() > 0) {
    size = fast_frame_points;
    rx.fast_hold.fetch_sub(1);
  } else {
    // The collection time is part of the frame period.
    const int32_t fps = rx.disp_fps > 0 ? rx.disp_fps : 1;
    const int64_t rate = rx.sample_rate.load() > 0 ? rx.sample_rate.load() : 1;
    const int64_t wait = 1000 / fps - int64_t{size} * 1000 / rate;
    if (wait > 0) next = now_ms + static_cast<uint64_t>(wait);
  }
  dm.next_frame_ms = next;
  rx.frame_size.store(size, std::memory_order_relaxed);
  rx.frame_fill.store(0, std::memory_order_relaxed);
  dm.frame_generation = rx.display_generation.load();
  dm.frame_retunes = rx.retune_count.load();
  dm.frame_pending = true;
  rx.frames_requested.fetch_add(1, std::memory_order_release);
}

bool window_painted_again(win_surface* s) { return show(s); }

uint32_t display_thread(void*) {
  thr_set_priority(thr_lowest);
  win_surface* s = &window_record;
  // -wsl a,b: a is the window's top, b its left edge.
  s->x = rx.disp_place_b;
  s->y = rx.disp_place_a;
  s->width = rx.disp_width;
  s->height = dsp_disp_rows;
  s->double_buffered = 1;
  s->start_minimised = (rx.console_option & 2) != 0 ? 1 : 0;
  if (win_open(s) != 0) {
    txt_print(TX("No spectrum window (no display here); the receiver runs without one.\n"));
    return 0;
  }
  make_icon();
  win_set_icon(s, icon_pixels, icon_side, icon_side);
  dm.font_made = win_font_create(s, &dm.font, DISP_LABEL_FACE, 15, 400, 0, 0) == 0;
  dm.headless = false;
  dm.surface.store(s, std::memory_order_release);
  rx.display_up.store(true);
  disp_clear();
  while (!display_stop.load()) {
    disp_turn(tim_now_ms());
    thr_sleep_ms(turn_ms);
  }
  return 0;
}

void allocate_state(int32_t width) {
  if (dm.width == width && dm.average != nullptr) return;
  dm.width = width;
  dm.average = static_cast<double*>(mem_alloc(sizeof(double) * static_cast<size_t>(width)));
  dm.closeup = static_cast<double*>(mem_alloc(sizeof(double) * static_cast<size_t>(width)));
  dm.rows = static_cast<int32_t*>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(width)));
  dm.hold = static_cast<int32_t*>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(width)));
  dm.closeup_rows = static_cast<int32_t*>(mem_alloc(sizeof(int32_t) * static_cast<size_t>(width)));
  dm.grey = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(width)));
  dm.stations = static_cast<uint8_t*>(mem_alloc(static_cast<size_t>(width)));
  for (int32_t x = 0; x < width; x++) dm.rows[x] = dm.closeup_rows[x] = dsp_disp_bottom;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up and shutdown

void disp_wisdom_read() {
  dsp_fft_require();
  wisdom_text[0] = 0;
  wisdom_full = false;
  fs_handle h;
  if (fs_open_shared(DISP_WISDOM_FILE, 0, &h) == 0) {
    const int32_t n = fs_read(h, wisdom_text, wisdom_capacity);
    fs_close(h);
    if (n >= wisdom_capacity) {
      wisdom_full = true;
      txt_print(TX("The FFT wisdom in %s is too long; it is not used.\n"), DISP_WISDOM_FILE);
    }
    wisdom_text[wisdom_full || n < 0 ? 0 : n] = 0;
  }
  if (wisdom_text[0] == 0) {
    txt_print(TX("No FFT wisdom yet: planning the transforms takes a while.\n"));
  } else if (dsp_fft.import_wisdom(wisdom_text) == 0) {
    txt_print(TX("The FFT wisdom in %s was not accepted; the transforms are planned afresh.\n"), DISP_WISDOM_FILE);
  }
}

void disp_prepare() {
  dsp_fft_require();
  allocate_state(rx.disp_width);
  const size_t bytes = sizeof(float) * 2 * dsp_disp_max_points;
  if (dm.in == nullptr) {
    dm.in = static_cast<float*>(dsp_fft.alloc(bytes));
    dm.out = static_cast<float*>(dsp_fft.alloc(bytes));
    if (dm.in == nullptr || dm.out == nullptr) err_fatal(TX("No memory for the display's transforms."));
  }
  bool planned = false;
  for (int32_t i = 0; i < 3; i++) {
    const int32_t n = transform_sizes[i];
    if (dm.plan[i] != nullptr || (n != fast_frame_points && n != rx.fft_size)) continue;
    dm.plan[i] = dsp_fft_plan_forward(n, dm.in, dm.out);
    if (dm.plan[i] == nullptr) err_fatal(TX("The %i-point transform cannot be planned."), n);
    planned = true;
  }
  if (planned) disp_wisdom_write();
  dm.start_ms = tim_now_ms();
  dm.decimals_shown = 1;
  rx_listeners.display_feed.store(disp_feed, std::memory_order_release);
  rx_listeners.survey_active.store(survey_running, std::memory_order_release);
}

void disp_start() {
  display_stop.store(false);
  if (thr_start(display_thread, nullptr, nullptr, &display_thread_handle) != 0)
    rx_fatal(TX("The display thread cannot be started."));
}

void disp_stop() {
  display_stop.store(true);
  while (thr_running(&display_thread_handle)) thr_sleep_ms(1);
  if (dm.surface.load() != &window_record) return;
  thr_lock(&rx.display_lock);
  rx.display_up.store(false);
  dm.surface.store(nullptr, std::memory_order_release);
  thr_unlock(&rx.display_lock);
  if (dm.font_made) win_font_free(&window_record, &dm.font);
  dm.font_made = false;
  win_close(&window_record);
}

// ---------------------------------------------------------------------------
// The feed (processing thread)

void disp_feed(const int32_t* iq, int32_t n) {
  if (rx.batch_mode) return;
  const uint32_t wanted = rx.frames_requested.load(std::memory_order_acquire);
  if (wanted == rx.frames_completed.load(std::memory_order_relaxed)) return;
  const int32_t size = rx.frame_size.load(std::memory_order_relaxed);
  int32_t fill = rx.frame_fill.load(std::memory_order_relaxed);
  int32_t take = size - fill;
  if (take > n) take = n;
  float* to = dm.in + 2 * static_cast<size_t>(fill);
  const float scale = rx_prog->front->display_scale;
  for (int32_t k = 0; k < 2 * take; k++) to[k] = static_cast<float>(iq[k]) * scale;
  fill += take;
  rx.frame_fill.store(fill, std::memory_order_relaxed);
  if (fill >= size) rx.frames_completed.store(wanted, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// The frame loop

bool disp_turn(uint64_t now_ms) {
  win_surface* s = dm.surface.load(std::memory_order_acquire);
  if (s == nullptr) return false;
  dm.turn++;
  if (s->close_requested.load()) rx.quit.store(true);
  if (rx.batch_mode) return false;
  if (s->minimised.load() && !survey_running()) {
    // A hidden display never holds up a retune.
    rx.display_ack.store(true);
    return false;
  }
  if (rx.tuned_hz.load() == 0 && dm.turn % clear_every_turns == 0) disp_clear();

  bool drew = false;
  if (dm.frame_pending &&
      rx.frames_completed.load(std::memory_order_acquire) == rx.frames_requested.load(std::memory_order_relaxed)) {
    dm.frame_pending = false;
    const int32_t n = rx.frame_size.load(std::memory_order_relaxed);
    if (dm.frame_generation != rx.display_generation.load()) {
      // Collected across a retune: partly the old band. Dropped; the reset
      // frame comes next.
      dm.next_frame_ms = now_ms;
    } else if (n < dm.width || transform(n)) {
      drew = draw_frame(n, now_ms);
    }
  }
  if (!dm.frame_pending && now_ms >= dm.next_frame_ms) {
    if (rx.paint_idle.load() == 0 && !survey_running() && !window_painted_again(s)) {
      dm.next_frame_ms = now_ms + unpainted_retry_ms;
      return drew;
    }
    request_frame(now_ms);
  }
  return drew;
}

// ---------------------------------------------------------------------------
// Retunes, clearing, title, mouse

void disp_retuned(int32_t hz, bool side_changed, bool fast, bool wait) {
  if (hz == 0) {
    disp_clear();
    return;
  }
  thr_lock(&rx.display_lock);
  if (wait) rx.display_ack.store(false);
  rx.display_generation.fetch_add(1);
  rx.reset_frames.store(2);
  if (fast) rx.fast_hold.store(fast_hold_frames);
  if (side_changed) rx.display_relayout = true;
  rx.display_centre_hz = hz;
  if (dm.average != nullptr)
    for (int32_t x = 0; x < dm.width; x++) dm.average[x] = dm.closeup[x] = 0;
  thr_unlock(&rx.display_lock);
  if (!wait || !rx.display_up.load()) return;
  for (int32_t i = 0; i < retune_wait_looks && !rx.display_ack.load(); i++) disp_wait_sleep(10);
}

void disp_clear() {
  thr_lock(&rx.display_lock);
  win_surface* s = dm.surface.load(std::memory_order_acquire);
  if (s != nullptr) clear_held(s);
  thr_unlock(&rx.display_lock);
  dm.title_stale.store(true);  // the main loop sets it again
}

void disp_update_title() {
  win_surface* s = dm.surface.load(std::memory_order_acquire);
  if (s == nullptr) return;
  char t[sizeof dm.title];
  t[0] = 0;
  build_title(t);
  if (!dm.title_stale.exchange(false) && text_compare(t, dm.title) == 0) return;
  text_copy(dm.title, t);
  win_set_title(s, t);
}

void disp_flip_title() {
  win_surface* s = dm.surface.load(std::memory_order_acquire);
  if (s == nullptr) return;
  const int32_t f = dm.flip.fetch_add(1);
  win_set_title_fmt(s, (f & 1) ? DISP_TITLE_RESTARTING : DISP_TITLE_LOST,
                    rx_prog->name);
  dm.title_stale.store(true);
}

void disp_mouse() {
  win_surface* s = dm.surface.load(std::memory_order_acquire);
  if (s == nullptr) return;
  int32_t x, y;
  for (int32_t code; (code = win_next_event(s, &x, &y)) != 0;) {
    if (rx.paused.load()) continue;  // dropped: a click must not tune once the pause ends
    code &= ~win_ev_modifiers;
    const bool move = code == win_ev_move;
    if (!move && code != win_ev_left_down) continue;
    // The column's frequency, rounded to the step (halves up).
    const int64_t step = step_magnitude();
    const int64_t off = rx.offset_hz.load();
    const int64_t f = off * rx.offset_side.load() + rx.tuned_hz.load() + (int64_t{x} * column_x100() + 50) / 100 -
                      2 * off;
    const int64_t rounded = step * ((f + step / 2) / step);
    if (rounded <= 0 || rounded > INT32_MAX) continue;
    const int32_t hz = static_cast<int32_t>(rounded);
    if (move) {
      rx.lookup_hold.store(0);
      rx.cursor_hz.store(hz);
      rx.cursor_x.store(x);
      rx.cursor_y.store(y);
      continue;
    }
    rx.rate60_mode.store(false);
    rx_note_change(7);
    rx.freq_hz.store(hz);
    rx.tuned_hz.store(hz);
    rx_retune(hz);
    rx.cursor_hz.store(0);
    rx.title_dirty.store(true);
  }
}

// ---------------------------------------------------------------------------
// Batch search frames (main thread)

void disp_batch_frame(const double* power, int32_t hz, const int32_t* peaks) {
  thr_lock(&rx.display_lock);
  win_surface* s = dm.surface.load(std::memory_order_acquire);
  if (s == nullptr || dm.average == nullptr) {
    thr_unlock(&rx.display_lock);
    return;
  }
  const int32_t n = dsp_disp_max_points, w = dm.width;
  rx.frame_size.store(n);
  if (s->close_requested.load()) rx.quit.store(true);
  win_set_title_fmt(s, DISP_TITLE_BATCH, rx_prog->name, hz / 100000, hz / 100000 + 15);
  dm.title_stale.store(true);
  const dsp_disp_guides g = guides_now(false);
  win_lock(s);
  dsp_disp_draw_guides(s, &g);
  if (peaks == nullptr) {
    dsp_disp_batch_powers(dm.average, w, power, n);
    dsp_disp_rows_of(dm.average, w, dsp_disp_wide_factor, dm.rows);
  } else {
    const int32_t per_column = n / w;
    for (int32_t bin = 0; bin < n; bin++)
      if (peaks[bin] < 0) win_line_held(s, bin / per_column, 0, bin / per_column, dsp_disp_bottom, dsp_disp_peak_mark);
  }
  dsp_disp_draw_trace(s, dm.rows, w, trace_colour(), nullptr, 0, false);
  win_unlock(s);
  after_frame(s, false);
  rx.display_ack.store(true);
  thr_unlock(&rx.display_lock);
}

// ---------------------------------------------------------------------------
// Tests and the benchmark

void disp_attach(win_surface* s) {
  thr_lock(&rx.display_lock);
  win_surface* old = dm.surface.load();
  if (old != nullptr && dm.font_made) {
    win_font_free(old, &dm.font);
    dm.font_made = false;
  }
  allocate_state(rx.disp_width);
  for (int32_t x = 0; x < dm.width; x++) {
    dm.average[x] = dm.closeup[x] = 0;
    dm.hold[x] = 0;
  }
  dm.hold_centre_hz = 0;
  dm.frame_pending = false;
  dm.next_frame_ms = 0;
  dm.turn = 0;
  dm.start_ms = 0;
  dm.title[0] = 0;
  dm.decimals_shown = 1;
  dm.headless = true;
  if (s != nullptr) dm.font_made = win_font_create(s, &dm.font, DISP_LABEL_FACE, 15, 400, 0, 0) == 0;
  dm.surface.store(s, std::memory_order_release);
  thr_unlock(&rx.display_lock);
}

const char* disp_title() { return dm.title; }
const int32_t* disp_trace_rows() { return dm.rows; }
const int32_t* disp_hold_rows() { return dm.hold; }
const int32_t* disp_closeup_rows() { return dm.closeup_rows; }
