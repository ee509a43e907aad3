// Control actions of the receiver: every change that keys, options, and
// later the network server, the scan and the directory workers make goes
// through these procedures, so each is written once.
//
// Two locks serialise the actors:
//   rx_worker_lock  around every start and stop of the scan and the
//                   directory workers (one runs at a time);
//   rx_retune_lock  around every retune (rx_retune takes it itself).
// Lock order, outermost first: rx_worker_lock, rx_retune_lock, the display
// lock, dsp_lock, the station copy, the change levels, the send lock. Never
// wait for a worker to end while holding rx_retune_lock: the worker may be
// waiting for it.
//
// Results: 0 for success, 1 when the action could not be done (a note says
// why); device codes are not passed on.
#pragma once
#include <cstdint>
#include "runtime/stored_text.h"
#include "runtime/thr.h"

extern ticket_lock rx_retune_lock;
extern ticket_lock rx_worker_lock;

// The device in use (0-based), or -1 while none is open (playback).
int32_t rx_device_index();

// Tunes the listening frequency hz (0: nothing tuned): programs the device
// centre on the configured side, resets the chain's timing and the squelch.
int32_t rx_retune(int32_t hz);
// Raises the change level for the network client's status (0 clears it).
void rx_note_change(int32_t level);

// Change levels: how much happened since the network client's last status
// (the status and the station message each report the highest one pending).
constexpr int32_t rx_change_none = 0;
constexpr int32_t rx_change_start = 1;        // the receiver has started
constexpr int32_t rx_change_request = 2;      // the client asked for a status
constexpr int32_t rx_change_setting = 3;      // a setting changed, a device came back, a client arrived
constexpr int32_t rx_change_tracking = 4;     // the tracked offset moved
constexpr int32_t rx_change_remote_tune = 5;  // the client tuned
constexpr int32_t rx_change_user_tune = 7;    // the user tuned (keys, typed frequency)

void rx_set_sample_rate(int32_t rate);
void rx_set_ppm(int32_t tenths);
// Applies gain_table[index] (clamped); a refused value falls back to the
// nearest value the device accepts.
int32_t rx_set_gain_index(int32_t index);
int32_t rx_set_device_switch(int32_t on);

// Channel filter: index wraps once into 0..4 in the current table.
void rx_select_filter(int32_t index);
void rx_select_filter_by_bw(int32_t hz);
void rx_select_filter_by_text(txt_in text);
void rx_select_table(int32_t table);
void rx_print_filter();

void rx_set_mode(int32_t mode);       // 1 AM, 2 FM
void rx_set_fm_precise(bool on);      // the precise FM discriminator instead of the standard one
void rx_set_volume(int32_t percent);  // clamped to 0..500
void rx_set_mute(bool on);
void rx_set_noise_filter(int32_t mode);
void rx_set_squelch(bool on);
void rx_set_recording(bool on);
// Transfer test: the device sends a byte counter while paused.
void rx_set_pause(bool on);
