// Channel scan of fixed dwells (see rx_scan_dwell.h). The list, its notes
// and the hold folder are the list scan's (rx_scan.h).
#include "receiver/rx_scan_dwell.h"

#include <atomic>

#include "receiver/rx_actions.h"
#include "receiver/rx_program.h"
#include "receiver/rx_scan.h"
#include "receiver/rx_scan_names.h"
#include "receiver/rx_state.h"
#include "receiver/rx_workers.h"
#include "runtime/runtime.h"

// Runs the channel scan on a thread of its own. dwell_thread loads the list, then visits each
// channel in turn, pass after pass, until the stop flag is set or the list is empty. visit retunes
// and chooses the filter, then dwell naps a fixed time, and longer while the hold folder is busy.
// The stop flag in dw is shared between that thread and stop_locked, which the start, the stop and
// the installed stop hook reach under rx_worker_lock.
void (*scan_dwell_sleep)(uint32_t ms) = thr_sleep_ms;

namespace {

struct dwell_module {
  std::atomic<bool> stop;
  std::atomic<bool> running;
  thr_handle thread;
  scan_list list;
};

dwell_module dw;

// Sleeps ms in steps of at most scan_dwell_step_ms, looking at the stop flag
// before each; false when the scan is to stop.
bool nap(int32_t ms) {
  // Example: 25 ms sleeps 10, 10, then 5; the last step is cut to what is left.
  for (int32_t left = ms; left > 0; left -= scan_dwell_step_ms) {
    if (dw.stop.load()) return false;
    scan_dwell_sleep(static_cast<uint32_t>(left < scan_dwell_step_ms ? left : scan_dwell_step_ms));
  }
  // A stop set during the final sleep still makes the nap report false.
  return !dw.stop.load();
}

// A stop ends the extension loop without reading the folder.
bool hold_busy() { return !dw.stop.load() && scan_hold_folder_busy(); }

void dwell(const scan_channel& c) {
  const int32_t first = c.scan_watch ? scan_watch_dwell_ms : scan_dwell_ms;
  const int32_t more = c.scan_watch ? scan_watch_more_ms : scan_dwell_more_ms;
  if (!nap(first)) return;
  while (hold_busy())
    if (!nap(more)) return;
}

void visit(const scan_channel& c) {
  txt_print(TX("%.5i MHz  %s\n"), c.scan_freq / 10, c.scan_name);
  // Column map rebuilds wait until 750 ms after this visit starts.
  rx.column_map_time.store(tim_now_ms() + scan_dwell_map_pause_ms);
  rx.freq_hz.store(c.scan_freq);
  rx.tuned_hz.store(c.scan_freq);
  rx_retune(c.scan_freq);
  rx_select_filter_by_text(c.scan_name);
  rx.title_dirty.store(true);
  dwell(c);
}

uint32_t dwell_thread(void*) {
  thr_set_priority(thr_below_normal);
  txt_print(TX("Channel scan started\n"));
  dw.list.channels = static_cast<scan_channel*>(mem_alloc(sizeof(scan_channel) * scan_capacity));
  dw.list.count = dw.list.watch_count = 0;
  // A list that fails to open or holds no channels leaves count at 0, so the loop below ends at
  // once and the thread finishes.
  if (scan_load_list(SCAN_LIST_FILE, false, &dw.list) == 0) scan_print_counts(&dw.list);
  while (!dw.stop.load() && dw.list.count > 0)
    for (int32_t i = 0; i < dw.list.count && !dw.stop.load(); i++) visit(dw.list.channels[i]);
  mem_free(dw.list.channels);
  dw.list.channels = nullptr;
  txt_print(TX("Channel scan ended\n"));
  rx.title_dirty.store(true);
  rx.status_dirty.store(true);
  dw.running.store(false);
  rx.scan_running.store(false);
  return 0;
}

// The caller holds rx_worker_lock.
void stop_locked() {
  // Returns early only when neither the flag nor the thread shows a scan.
  if (!dw.running.load() && !thr_running(&dw.thread)) return;
  dw.stop.store(true);
  while (thr_running(&dw.thread)) thr_sleep_ms(1);
  dw.running.store(false);
  rx.scan_running.store(false);
  rx.status_dirty.store(true);
  rx.title_dirty.store(true);
}

}  // namespace

const rx_scan_form rx_scan_dwelling = {scan_dwell_install, scan_dwell_start, scan_dwell_stop_wait, scan_dwell_running};

void scan_dwell_start(bool) {
  rx_rc_stop_wait();
  rx_rv_stop_wait();
  thr_lock(&rx_worker_lock);
  if (!thr_running(&dw.thread)) {
    dw.stop.store(false);
    // The flags are set before the thread starts, so the thread's own clearing at its end is never
    // overwritten afterwards; a failed start clears them again.
    rx.scan_running.store(true);
    dw.running.store(true);
    if (thr_start(dwell_thread, nullptr, nullptr, &dw.thread) != 0) {
      dw.running.store(false);
      rx.scan_running.store(false);
      txt_print(TX("The channel scan cannot be started.\n"));
    }
  }
  thr_unlock(&rx_worker_lock);
  rx.status_dirty.store(true);
}

void scan_dwell_stop_wait() {
  thr_lock(&rx_worker_lock);
  stop_locked();
  thr_unlock(&rx_worker_lock);
}

bool scan_dwell_running() { return dw.running.load(); }

void scan_dwell_install() { rx_scan_stop_hook.store(stop_locked); }
