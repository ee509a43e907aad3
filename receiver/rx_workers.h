// Directory workers: other programs steer the receiver through files in its
// data directory.
//
// Command files (worker "rc", option -rc, key C) are handled once and deleted:
//     <description>_C_<any>_<MHz>_.cmd      e.g.  NFM_C_x_145.5_.cmd
// Request files (worker "rv", option -rv, key V) are served while they exist:
//     <description>_R_<mode>_<MHz>_.req     e.g.  DMR_R_2.1_446.00625_.req
// while one is served an empty acknowledgement <request name>.ack exists;
// when it is removed the acknowledgements are deleted and, with no other
// request, the receiver is tuned to nothing. Words are separated by
// underscores; the one after the frequency keeps the extension apart from it.
// The description chooses the channel filter; <mode> with a '.' whose last
// character is 1..9 selects the 60,000 samples/s mode. Producers write a file
// under another name and rename it into place, so a half-written name is
// never seen.
//
// At most one of the two workers and the channel scan runs. Every start and
// stop happens under rx_worker_lock; never while holding rx_retune_lock.
// Results: none; the procedures print notes.
#pragma once
#include <atomic>
#include <cstdint>

// Stops the channel scan; installed by the scan module (null until then).
extern std::atomic<void (*)()> rx_scan_stop_hook;

void rx_rc_start();
void rx_rc_stop_wait();
void rx_rv_start();
void rx_rv_stop_wait();
bool rx_rc_running();
bool rx_rv_running();
// Stops whichever worker runs; returns true when one did (key Esc).
bool rx_workers_stop_one();
// Stops both workers (shutdown, before the device is closed).
void rx_workers_stop_all();
