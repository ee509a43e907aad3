// Channel scan of fixed dwells, for receivers without a squelch: it steps
// through the channels of the scan list (rx_scan.h reads it; only each
// channel's frequency, name and watch flag are used) and stays a fixed time
// on each, longer only while the hold folder holds an entry:
//     ordinary channel   500 ms, then 100 ms more for each busy look
//     watch channel      1,000 ms, then 2,000 ms more for each busy look
// The channel's name chooses the filter. Every sleep of a dwell lasts at
// most scan_dwell_step_ms, and the stop flag is looked at before each, so
// Esc or a tune command from the network client ends a dwell at once. A
// device that is away does not hold the scan: the retune does nothing and
// the scan goes on through the list. There is no survey form.
//
// The program record names this form as rx_scan_dwelling (rx_program.h);
// starts and stops happen under rx_worker_lock.
#pragma once
#include <cstdint>

constexpr int32_t scan_dwell_step_ms = 10;      // longest single sleep of a dwell
constexpr int32_t scan_dwell_ms = 500;          // an ordinary channel
constexpr int32_t scan_dwell_more_ms = 100;     // ... for each look that finds the hold folder busy
constexpr int32_t scan_watch_dwell_ms = 1000;   // a watch channel
constexpr int32_t scan_watch_more_ms = 2000;    // ... for each busy look
constexpr int32_t scan_dwell_map_pause_ms = 750;  // no column map build while the scan settles on a channel

// Starts the scan thread unless it runs (survey: no such form here, ignored).
void scan_dwell_start(bool survey);
// Stops the scan and waits for its end. Takes rx_worker_lock.
void scan_dwell_stop_wait();
bool scan_dwell_running();
// Installs the stop hook the directory workers and the network server use.
void scan_dwell_install();
// How a dwell sleeps (thr_sleep_ms; tests put a recorder here).
extern void (*scan_dwell_sleep)(uint32_t ms);
