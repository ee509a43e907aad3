// The spectrum display of the receivers: one window showing the whole
// received band (device centre in the middle, sample_rate wide), the
// channel's bands, a close-up of the channel, a peak hold, the cursor with
// the station under it, and the receiver's status as its title. A click
// tunes; closing the window ends the receiver.
//
// Threads. The display thread (lowest priority) runs the frame loop: it asks
// the chain for a frame of wideband samples, which the processing thread's
// feed (listener display_feed) collects; then it windows, transforms and
// draws it. The main thread runs disp_mouse and disp_update_title (the title
// reads the device's records, which that thread writes) and, through
// rx_retune, disp_retuned; the batch search draws its own frames on the main
// thread.
// The display lock (rx.display_lock) guards the drawing state; lock order:
// retune lock, display lock. No window command is sent while the surface's
// pixel lock is held.
//
// Everything is shaped by rx.sample_rate and rx.disp_width, never by one
// program's rate: a column is sample_rate / disp_width Hz wide.
//
// Without a window (no display, or it cannot be made) the receiver says so
// once and runs on; retunes then never wait for frames.
#pragma once
#include <atomic>
#include <cstdint>
#include "runtime/win.h"

// ---- start-up (main thread, before any chain thread runs) ----
// Loads the FFT library and imports the wisdom file, so that every transform
// planned afterwards (the squelch's and the estimate's too) can use it.
void disp_wisdom_read();
// Writes the library's wisdom back to the file when it holds other entries
// than were read (a temporary file renamed over the old one). A file that
// filled the read buffer is left alone: it was cut short.
void disp_wisdom_write();
// The display's buffers and its transforms (16,384 points, and rx.fft_size
// when larger); then the wisdom is written back when it changed. Installs the
// display's listeners of the chain.
void disp_prepare();
// Starts the display thread, which opens the window (placed at -wsl, client
// area rx.disp_width x 200) and runs the frame loop.
void disp_start();
// Shutdown: ends the display thread and closes the window.
void disp_stop();

// ---- operations ----
// Listener display_feed: n complex samples at sample_rate of one chunk.
void disp_feed(const int32_t* iq, int32_t n);
// Clears the window to the background; the title is set again by the next
// disp_update_title (no frequency tuned).
void disp_clear();
// The main loop's mouse step: a move sets the cursor, a left click tunes.
void disp_mouse();
// Alternates the title between two fixed texts (device restart; main thread).
void disp_flip_title();
// The main loop's title step: rebuilds the title from the receiver's state
// and sets it when it changed (main thread only).
void disp_update_title();
// Called by rx_retune with its lock held: hz the new listening frequency (0:
// none), side_changed when the centre moved to the other side, fast after
// four or more arrow steps, wait when the caller waits (at most 500 ms) for
// a frame drawn after the retune. Never waits without a window.
void disp_retuned(int32_t hz, bool side_changed, bool fast, bool wait);
// The batch search's frame (main thread): its summed bin powers (65,536, 0 Hz
// at bin 32,768) without peaks, or the picked peaks (negative values of
// peaks, 65,536) over the last spectrum. hz: the searched range starts here.
void disp_batch_frame(const double* power, int32_t hz, const int32_t* peaks);

// ---- seams for the station list and the channel scan ----
// One station as the cursor labels show it.
struct disp_station_label {
  char name[32];
  char text[48];
  char short_a[16];
  char short_b[16];
  char tag[3];
  bool has_position;
  int32_t distance;  // hundredths of the settings unit (km or miles)
  int32_t bearing;   // whole degrees
};
// Each is null until its module installs it.
struct disp_seam_record {
  // Station list: fills stations[0 .. width - 1] with 1 where the station
  // column map holds a station, 0 elsewhere, when the map is current (built
  // for the present retune count); returns false when it is not.
  std::atomic<bool (*)(uint8_t* stations, int32_t width)> station_columns{nullptr};
  // Station list: the station of the map at a column, when the map is
  // current and holds one there.
  std::atomic<bool (*)(int32_t column, disp_station_label* out)> station_at{nullptr};
  // Channel scan: the rows of a drawn frame's wideband trace (0 top .. 199)
  // and the retune count when the frame was asked for; it records them only
  // while its survey waits for a frame asked for after its retune.
  std::atomic<void (*)(const int32_t* rows, int32_t width, int32_t retunes)> survey_record{nullptr};
};
extern disp_seam_record disp_seams;

// ---- for tests and the benchmark ----
// Draws into s (a headless surface of rx.disp_width x 200) as if it were the
// window; null detaches. A headless surface counts as painted.
void disp_attach(win_surface* s);
// One turn of the frame loop at time now_ms; true when a frame was drawn.
bool disp_turn(uint64_t now_ms);
// The title as last set.
const char* disp_title();
// The last frame's rows: wideband trace, peak hold, close-up.
const int32_t* disp_trace_rows();
const int32_t* disp_hold_rows();
const int32_t* disp_closeup_rows();
// How a waiting retune sleeps between looks at the acknowledgement
// (thr_sleep_ms; tests count the calls).
extern void (*disp_wait_sleep)(uint32_t ms);
