// What the program records of the two 16-bit receivers (recv_b, recv_c)
// share: the rows of their option and key tables that act alike, and the
// steps of their device recovery that do not depend on the device family.
// Each record joins the shared rows with its own device rows into one table
// at compile time (rx16_join), so dispatch and help still come from one
// table per program.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include "receiver/rx_chain.h"
#include "receiver/rx_detect.h"
#include "receiver/rx_intake16.h"
#include "receiver/rx_program.h"
#include "receiver/rx_tables.h"
#include "runtime/con.h"
#include "runtime/thr.h"

// The tables of several parts, in order, as one array.
template <class T, size_t... N>
constexpr std::array<T, (N + ...)> rx16_join(const std::array<T, N>&... parts) {
  std::array<T, (N + ...)> all{};
  size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), all.begin() + static_cast<std::ptrdiff_t>(at)), at += N), ...);
  return all;
}

// ---- options ----

// Before the device rows: how options are written.
inline constexpr auto rx16_options_head = std::to_array<rx_option_entry>({
    {0, nullptr, TX("Each option is one word: a minus sign, a letter and the value written")},
    {0, nullptr, TX("directly after the letter, e.g. -f144.8 -v80 -i2.")},
    {0, nullptr, TX("Later options override earlier ones. The word -! skips the settings file.")},
    {0, nullptr, TX("A bad option or settings line ends the program with exit code 1 and a")},
    {0, nullptr, TX("message that names the option word or the settings line.")},
    {0, nullptr, TX("")},
    {0, nullptr, TX("Device")},
});

// After the device rows: output, channel, display, workers and help, up to
// the settings file's description.
inline constexpr auto rx16_options_body = std::to_array<rx_option_entry>({
    {0, nullptr, TX("")},
    {0, nullptr, TX("Output")},
    {'o', rx_opt_output, TX("  -o<n>         sound output device n, 1..255 (listed at start)")},
    {0, nullptr, TX("  -o<key>       audio to a network client over shared memory, key 256..65535")},
    {0, nullptr, TX("  -oT<port>     audio to a network client over TCP, port 256..65535")},
    {'v', rx_opt_volume, TX("  -v<percent>   volume, 0..500 (100 leaves the audio as it is)")},
    {'n', rx_opt_noise, TX("  -n<0..2>      noise filter: 0 off, 1 about 3.3 kHz, 2 about 2.5 kHz")},
    {'d', rx_opt_fm_precise, TX("  -d<0|1>       precise FM discriminator (less distortion, more processor time)")},
    {0, nullptr, TX("")},
    {0, nullptr, rx_help_pause},
    {0, nullptr, TX("Channel")},
    {'b', rx_opt_bandwidth_exact, TX("  -b<kHz>       channel filter by its bandwidth: 4.0, 7.6, 9.5, 12.5 or 22.0")},
    {'t', rx_opt_table_alone, TX("  -t<0|1>       filter table for the next filter choice: 0 = A, 1 = B")},
    {0, nullptr, TX("")},
    {0, nullptr, TX("Display")},
    {'u', rx_opt_u, TX("  -u<0|1>       display option U")},
    {'z', rx_opt_z, TX("  -z<0|1>       display option Z")},
    {'w', rx_opt_window, TX("  -wsl<a>,<b>   placement values of the display window (0,0)")},
    {'_', rx_opt_console, TX("  -_<0..3>      bit 0: minimise the console; bit 1: minimise the display")},
    {0, nullptr, TX("")},
    {0, nullptr, TX("Workers (at most one of -s1, -rc and -rv)")},
    {'s', rx_opt_scan, TX("  -s<0|1>       start the channel scan")},
    {'r', rx_opt_directory_workers, TX("  -rc           start the directory command worker")},
    {0, nullptr, TX("  -rv           start the directory request worker")},
    {'h', rx_opt_help, TX("  -h            this help")},
    {0, nullptr, TX("")},
    {0, nullptr, rx_help_pause},
    {0, nullptr, TX("Settings file (working directory), one value a line, ';' starts a note:")},
});

// After the program's description of line 1: the other lines, and the end.
inline constexpr auto rx16_options_tail = std::to_array<rx_option_entry>({
    {0, nullptr, TX("  2  display width in bins (1024)        7  first station file")},
    {0, nullptr, TX("  3  transform size / 1024 (16, 32, 64)  8  second station file")},
    {0, nullptr, TX("  4  display frames per second           9  units: K = km, B = station field")},
    {0, nullptr, TX("  5  frequency steps in Hz; the negative one is the default, 0 ends the list")},
    {0, nullptr, TX("  6  data directory (empty: the working directory)")},
    {0, nullptr, TX("  10 station radius                      11 latitude and longitude in degrees")},
    {-1, nullptr, TX("")},  // end
});

// ---- keys ----

//                 key                 exact  file   paused handler           help
// Tuning, volume, noise filter and channel filter width, before the rows of
// the filter table and the device's own keys.
inline constexpr auto rx16_keys_head = std::to_array<rx_key_entry>({
    {rx_entry_keys,     false, false, false, rx_key_digits,       TX("0-9 . Enter      type a frequency in MHz, Enter tunes (Backspace edits)")},
    {con_key_left,      false, false, false, rx_key_left,         TX("Left Right       step down / up by the current step")},
    {con_key_right,     false, false, false, rx_key_right,        TX("")},
    {con_key_ctrl_left, false, false, false, rx_key_fine_left,    TX("Ctrl+Left/Right  step by 250 Hz")},
    {con_key_ctrl_right,false, false, false, rx_key_fine_right,   TX("")},
    {'[',               false, false, false, rx_key_step_smaller, TX("[ ]              smaller / larger step")},
    {']',               false, false, false, rx_key_step_larger,  TX("")},
    {con_key_up,        false, false, false, rx_key_volume,       TX("Up Down          volume")},
    {con_key_down,      false, false, false, rx_key_volume,       TX("")},
    {' ',               false, false, false, rx_key_mute,         TX("Space            mute")},
    {'F',               false, false, false, rx_key_noise,        TX("F                noise filter off / 1 / 2")},
    {'W',               false, false, false, rx_key_fm_precise,   TX("W                precise FM discriminator on / off")},
    {'B',               false, false, false, rx_key_filter,       TX("B b              channel filter wider / narrower")},
});

// After the device's own keys: side, recording, display, workers, help, Esc.
inline constexpr auto rx16_keys_tail = std::to_array<rx_key_entry>({
    {'I',               false, false, false, rx_key_side,         TX("I                signal side of the device centre")},
    {'R',               false, false, false, rx_key_record,       TX("R                record samples and audio")},
    {'U',               false, false, false, rx_key_option_u,     TX("U M Z X          display options, redraw")},
    {'M',               false, false, false, rx_key_option_m,     TX("")},
    {'Z',               false, false, false, rx_key_option_z,     TX("")},
    {'X',               false, false, false, rx_key_redraw,       TX("")},
    {'S',               false, false, false, rx_key_scan,         TX("S                channel scan")},
    {'C',               false, false, false, rx_key_command_worker, TX("C V              directory command / request worker")},
    {'V',               false, false, false, rx_key_request_worker, TX("")},
    {'?',               false, false, false, rx_key_help,         TX("? /              this help")},
    {'/',               false, false, false, rx_key_help,         TX("")},
    {con_key_esc,       false, false, false, rx_key_quit,         TX("Esc              stop a worker, or quit")},
    {0, false, false, false, nullptr, TX("")},
});

// ---- the program record ----

// What the records of recv_b and recv_c have in common: 16-bit chunks
// through the 16-bit front end from the ring their device streams into,
// always FM, no playback, the timing and sound of these receivers, no
// library check. Each record starts from this one and fills in the rest
// (rx16_record).
inline constexpr rx_program rx16_program_base = {
    .name = TX(""),
    .description = TX(""),
    .settings_file = TX(""),
    .release_major = 1,
    .release_minor = 0,
    .sample_bits = 16,
    .sample_rate = 0,
    .chunk_bytes = 0,
    .block_count = 0,
    .block_bytes = 0,
    .front = &rx_front_16bit,
    .playback = false,
    .am = false,
    .ring_bytes = 0,
    .dc_fixed = false,
    .dc_i = 0,
    .dc_q = 0,
    .processing = rx16_processing_thread,
    .device = nullptr,
    .flow = nullptr,
    .device_library = TX(""),
    .tune_attempts = 1,
    .tune_lost_device = false,
    .settings_line_1_role = TX(""),
    .settings_line_1 = nullptr,
    .keys = nullptr,
    .options = nullptr,
    .keys_begin = nullptr,
    .keys_end = nullptr,
    .keys_during_scan = true,
    .scan = &rx_scan_dwelling,
    .detectors = rx_detect16_install,
    .client_switches_detector = false,
    .status_names_scan = false,
    .title_gain = false,
    .server_priority = thr_normal,
    .sound_buffers = 50,
    .sound_buffer_bytes = 1280,
    .loop_ms = 10,
    .loop_idle_only = true,
    .priority_first = false,
    .load_thread = false,
    .display_place_a = 0,
    .display_place_b = 0,
    .check_companions = nullptr,
    .check_library = nullptr,
    .library_missing = nullptr,
    .library_for_model = nullptr,
};

// ---- the device's life ----

// The status goes to the network client now (a removal, a return, gains).
void rx16_status_now();
// After a failed recovery attempt: a beep, then two seconds of title
// refreshes before the main loop tries again (shortened by a quit).
void rx16_retry_pause();
