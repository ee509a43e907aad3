// recv_c: the receiver for device family C (16-bit I/Q at 2,500,000 or
// 3,000,000 samples/s, whichever the device lists last; the device streams
// by itself into the 16-bit ring once started). Its program record: the
// device's life over device front-end C (start-up, the transfer watchdog
// and recovery, the end), the serial number list of settings line 1, its
// options and keys, and the checks of the files that ship with it. The core,
// the 16-bit front end and the chain after it are the receivers' shared ones.
//
// The device-away flag of the 16-bit intake (rx_intake16.removed) is recv_c's
// disabled flag: set when the watchdog runs out, cleared once a recovery has
// opened the device again.
#include "programs/recv_c_program.h"

#include <atomic>

#include "devices/dev_c.h"
#include "devices/dev_c_names.h"
#include "programs/rx16_program.h"
#include "receiver/rx.h"
#include "receiver/rx_chain.h"
#include "receiver/rx_detect.h"
#include "receiver/rx_intake16.h"
#include "rxc_build_ids.h"  // identifiers the build computed from the files it ships

namespace {

constexpr int32_t rate_low = 2500000;           // the two rates the front end takes, samples/s
constexpr int32_t rate_high = 3000000;
constexpr uint64_t ring_bytes = 0xc80000;       // the 16-bit ring: 50 transfers of 65,536 samples
// The front end's fixed DC offset, 1/4,096 of an input step: the
// conversion adds half a step to every I and a quarter to every Q.
constexpr int32_t fixed_dc_i = -2048, fixed_dc_q = -1024;
constexpr int32_t serial_list_max = 255;        // entries of the serial number list (settings line 1)
constexpr int32_t serial_digits = 16;           // hexadecimal digits of one entry
constexpr int32_t settings_word_max = 1100;     // a word of a settings line (lines hold at most 1,024 characters)
constexpr int32_t stages = 3;                   // gain stages 1..3
constexpr int32_t stage_defaults[stages] = {15, 15, 10};
constexpr int32_t rate_unit = 100000;           // rates are printed in units of 100 kHz
constexpr uint32_t away_look_ms = 50;           // pause before each recovery attempt

// Companion files: the device library must be there (any build of it will
// do; its entries are bound by name); the programs that ship with the
// receiver must be the ones built with it: rxclient speaks this build's
// network protocol, rtcheck checks this build's runtime, survey reads its
// survey files, and the two map viewers read what this build writes.
#define companion_client TX("rxclient")
#define companion_check TX("rtcheck")
#define companion_survey TX("survey")
#define companion_map_a TX("mapview_a")
#define companion_map_b TX("mapview_b")

// recv_c's own settings and device state. The main thread writes them
// (options, keys, start-up, recovery); the gains are atomics because the
// status, sent from other threads, reads them.
struct recv_c_state {
  uint64_t serials[serial_list_max];        // settings line 1; entry n at [n - 1]; 0: none
  int32_t serial_count;
  std::atomic<int32_t> stage_gain[stages] = {stage_defaults[0], stage_defaults[1], stage_defaults[2]};
  int32_t output_pin_on;
  int32_t gain_wanted[stages];              // the keys' wishes, applied at the end of the turn
  uint64_t serial;                          // the open device's serial number (board information)
};
recv_c_state rxc;

bool away() { return rx_intake16.removed.load(std::memory_order_acquire); }

// 16 hexadecimal digits, high half first.
const char* serial_text(uint64_t serial) {
  static char text[2][serial_digits + 1];
  static int32_t which = 0;
  char* t = text[which ^= 1];
  for (int32_t k = 0; k < serial_digits; k++)
    t[k] = "0123456789ABCDEF"[(serial >> (4 * (serial_digits - 1 - k))) & 0xF];
  t[serial_digits] = 0;
  return t;
}

// The status carries the three stages at +40, +42 and +44.
void show_gains() {
  for (int32_t k = 0; k < stages; k++) rx.status_gains[k].store(rxc.stage_gain[k].load());
}

// Stage k (1..3): clamped, stored and sent; nothing while the device is away.
void set_stage(int32_t k, int32_t value) {
  if (away() || !cdev_is_open()) return;
  const int32_t v = value < 0 ? 0 : (value > devc_gain_max ? devc_gain_max : value);
  rxc.stage_gain[k - 1].store(v);
  cdev_set_gain(k, v);
  show_gains();
}

void set_all_stages() {
  for (int32_t k = 1; k <= stages; k++) set_stage(k, rxc.stage_gain[k - 1].load());
}

// The entry device_index + 1 of the serial number list; 0 (the first
// device) when the list has none there.
uint64_t chosen_serial() {
  const int32_t n = rx.device_index.load();
  return n >= 0 && n < rxc.serial_count ? rxc.serials[n] : 0;
}

// ---- the device contract: what the core's retune and workers use ----

// Every retune programs the device and starts the stream if it is not
// running yet; the library's answers are not checked, the watchdog finds a
// device that does not stream.
int32_t contract_set_frequency(int32_t, int32_t hz) {
  cdev_set_frequency(hz);
  if (!cdev_streaming()) {
    const int32_t rc = cdev_start(rx16_transfer, nullptr);
    if (rc != 0) txt_print(TX("The device did not start streaming (code %i).\n"), rc);
  }
  return 0;
}
void contract_untuned(int32_t) { cdev_stop(); }
int32_t contract_lost(int32_t) { return away() ? 1 : 0; }

// The rest of the contract serves the indexed devices' flow; recv_c's own
// flow below drives device front-end C directly.
const dev_ops device_c = [] {
  dev_ops d{};
  d.family = TX("C");
  d.lost = contract_lost;
  d.set_frequency = contract_set_frequency;
  d.untuned = contract_untuned;
  return d;
}();

// ---- start-up ----

[[noreturn]] void load_failed(int32_t rc) {
  if (rc == cdev_load_missing_entry)
    rx_fatal(TX("The device library %s lacks an entry point the receiver needs."), cdev_library_name(rc));
  if (rc == cdev_load_no_library) rx_fatal(TX("The device library %s cannot be loaded."), cdev_library_name(rc));
  rx_fatal(TX("The support library %s, which the device library needs, cannot be loaded."), cdev_library_name(rc));
}

void check_version() {
  int32_t major = 0, minor = 0, revision = 0;
  const int32_t rc = cdev_version(&major, &minor, &revision);
  txt_print(TX("Device library %s version %i.%i.%i\n"), DEV_C_LIBRARY, major, minor, revision);
  const int32_t code = major << 16 | minor << 8 | revision;
  if (rc != 0 || code < devc_version_needed)
    rx_fatal(TX("The device library %s has version %i.%i.%i; the receiver needs version 1.0.8 or later."),
             DEV_C_LIBRARY, major, minor, revision);
}

// The device's rates, printed from the last to the first; the one used is
// the last that the front end takes.
int32_t choose_rate() {
  int32_t rates[cdev_max_rates];
  int32_t count = 0, listed = 0;
  const int32_t rc = cdev_sample_rates(rates, &count, &listed);
  if (rc != 0) rx_fatal(TX("The device does not list its sample rates (code %i)."), rc);
  if (listed > count)
    txt_print(TX("The device lists %i sample rates; the first %i of them are read.\n"), listed, count);
  int32_t chosen = 0;
  txt_print(TX("Sample rates of the device (100 kHz):"));
  for (int32_t k = count - 1; k >= 0; k--) {
    txt_print(TX(" %i"), rates[k] / rate_unit);
    if (chosen == 0 && (rates[k] == rate_low || rates[k] == rate_high)) chosen = rates[k];
  }
  txt_print(TX("\n"));
  if (chosen == 0) rx_fatal(TX("The device offers neither 2,500,000 nor 3,000,000 samples/s."));
  return chosen;
}

// The receiver's rate values, then the device's rate; a refusal is reported
// and the receiver goes on.
void set_up_rate(int32_t rate) {
  const int32_t before = rx.sample_rate.load();
  rx_set_sample_rate(rate);
  const int32_t rc = cdev_set_sample_rate(rate);
  if (rc != 0)
    txt_print(TX("The device refused the sample rate %,i samples/s (code %i).\n"), rate, rc);
  else if (rate != before)
    txt_print(TX("Sample rate set to %i (100 kHz)\n"), rate / rate_unit);
}

void set_sample_type() {
  const int32_t rc = cdev_set_sample_type(devc_sample_int16);
  if (rc != 0) txt_print(TX("The device refused the 16-bit sample format (code %i).\n"), rc);
}

void open_device() {
  const int32_t loaded = cdev_load();
  if (loaded != 0) load_failed(loaded);
  check_version();

  if (rx.device_index.load() < 0) rx.device_index.store(0);
  const uint64_t serial = chosen_serial();
  const int32_t rc = cdev_open(serial);
  if (rc != 0) {
    if (serial != 0)
      rx_fatal(TX("Device %i (serial number %s) cannot be opened (code %i)."), rx.device_index.load() + 1,
               serial_text(serial), rc);
    if (rc == devc_not_found) rx_fatal(TX("No device found."));
    rx_fatal(TX("No device can be opened (code %i)."), rc);
  }
  if (cdev_board_serial(&rxc.serial) != 0) rxc.serial = serial;
  text_copy(rx.device_serial, serial_text(rxc.serial));
  txt_print(TX("Device %i: serial number %s\n"), rx.device_index.load() + 1, rx.device_serial);
  set_sample_type();
  set_up_rate(choose_rate());
  set_all_stages();
  if (rxc.output_pin_on) cdev_set_output_pin(1);
  // The first retune (the core's, after start-up) starts the stream.
  rx_note_change(rx_change_setting);
}

// ---- the main loop's look at the device: the watchdog and recovery ----

// While a frequency is wanted the watchdog counts main-loop turns without a
// transfer; when it runs out the device is taken for gone: the library is
// loaded afresh and the device opened again by its serial number; back, it
// gets its settings and the frequency it had.
void watch_device() {
  if (rx.tuned_hz.load() == 0) return;
  if (rx.watchdog.fetch_sub(1) - 1 >= 0) return;
  rx.watchdog.store(rx_watchdog_turns);
  rx_intake16.removed.store(true, std::memory_order_release);
  rx16_status_now();  // the client sees the device away
  thr_sleep_ms(away_look_ms);
  if (cdev_is_open()) {
    cdev_close();
    cdev_unload();
  }
  int32_t rc = cdev_load();
  if (rc == 0) rc = cdev_open(rxc.serial);
  const int32_t number = rx.device_index.load() + 1;
  if (rc == 0) {
    txt_print(TX("Device %i (serial number %s) is back at %,i Hz.\n"), number, rx.device_serial, rx.tuned_hz.load());
    set_sample_type();
    set_up_rate(rx.sample_rate.load());
    rx_intake16.removed.store(false, std::memory_order_release);
    rx16_status_now();
    set_all_stages();
    if (rxc.output_pin_on) cdev_set_output_pin(1);
    // Through another frequency, so that the device takes the old one afresh
    // (the first of the two retunes starts the stream).
    const int32_t hz = rx.tuned_hz.load();
    rx_retune(hz + 1);
    rx_retune(hz);
    rx.title_dirty.store(true);
    return;
  }
  cdev_unload();
  txt_fprint(con_std_err, TX("Device %i (serial number %s) is not back yet (code %i); trying again.\n"), number,
             rx.device_serial, rc);
  rx16_retry_pause();
}

// The exit code tells whether the device was still away at the end.
int32_t close_device() {
  if (cdev_is_open()) {
    if (rxc.output_pin_on) cdev_set_output_pin(0);
    cdev_close();
  }
  cdev_unload();
  return away() ? 1 : 0;
}

const rx_device_flow flow_c = {open_device, watch_device, close_device};

// ---- settings line 1: the serial number list ----

bool parse_serial(const char* word, uint64_t* serial) {
  if (text_len(word) != serial_digits) return false;
  uint64_t v = 0;
  for (const char* p = word; *p; p++) {
    const char c = *p;
    const int32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  *serial = v;
  return true;
}

void serial_list_line(char* line) {
  rxc.serial_count = 0;
  const int32_t words = text_token_count(line);
  for (int32_t w = 1; w <= words; w++) {
    static char word[settings_word_max];
    text_token_copy(line, w, word);
    uint64_t serial = 0;
    if (!parse_serial(word, &serial))
      rx_fatal(TX("The serial number list (settings line 1) holds \"%s\", which is not 16 hexadecimal digits."), word);
    if (rxc.serial_count == serial_list_max) {
      txt_print(TX("  the serial number list holds %i entries; the %i after them are left out\n"), serial_list_max,
                words - serial_list_max);
      break;
    }
    rxc.serials[rxc.serial_count++] = serial;
    txt_print(TX("  serial number %i: %s\n"), rxc.serial_count, serial_text(serial));
  }
  if (rxc.serial_count == 0)
    txt_print(TX("  the serial number list is empty: the first device is used\n"));
  else
    txt_print(TX("  %i serial number%1p in the list\n"), rxc.serial_count);
}

// ---- options ----

void opt_entry(const char* word, const char* value) {
  const int32_t n = rx_option_int(word, value, 1, serial_list_max);
  if (n > rxc.serial_count || rxc.serials[n - 1] == 0) {
    txt_print(TX("The serial number list of the settings file has no entry %i.\n"), n);
    rx_bad_option(word);
  }
  rx.device_index.store(n - 1);
  txt_print(TX("Device %i: serial number %s\n"), n, serial_text(rxc.serials[n - 1]));
}

void opt_stage(const char* word, const char* value) {
  const int32_t k = word[1] == 'L' ? 1 : (word[1] == 'M' ? 2 : 3);
  rxc.stage_gain[k - 1].store(rx_option_int(word, value, 0, devc_gain_max));
  txt_print(TX("Gain stage %i: %i\n"), k, rxc.stage_gain[k - 1].load());
}

void opt_pin(const char* word, const char* value) {
  rxc.output_pin_on = rx_option_switch(word, value) ? 1 : 0;
  rx_print_on_off(TX("Output pin"), rxc.output_pin_on != 0);
}

constexpr auto options_c = rx16_join(
    rx16_options_head,
    std::to_array<rx_option_entry>({
        {'i', opt_entry, TX("  -i<n>         the device whose serial number is entry n of the list, 1..255")},
        {'f', rx_opt_frequency, TX("  -f<MHz>       listening frequency, up to 6 decimals (-f144.8)")},
        {'L', opt_stage, TX("  -L<0..15>     gain of stage 1")},
        {'M', opt_stage, TX("  -M<0..15>     gain of stage 2")},
        {'V', opt_stage, TX("  -V<0..15>     gain of stage 3")},
        {'T', opt_pin, TX("  -T<0|1>       the device's output pin")},
    }),
    rx16_options_body,
    std::to_array<rx_option_entry>({
        {0, nullptr, TX("  1  serial number list: 16 hexadecimal digits each, separated by blanks (-i<n>")},
        {0, nullptr, TX("     takes entry n; empty: the first device)")},
    }),
    rx16_options_tail);

// ---- keys ----

// j J, k K, l L: stage 1, 2, 3 down / up.
void key_stage(int32_t key) {
  const int32_t k = key == 'j' || key == 'J' ? 1 : (key == 'k' || key == 'K' ? 2 : 3);
  int32_t& wanted = rxc.gain_wanted[k - 1];
  if (key >= 'a') {
    if (wanted > 0) wanted--;
  } else if (wanted < devc_gain_max) {
    wanted++;
  }
  rx.title_dirty.store(true);
  rx_key_level3();
}

void key_pin(int32_t) {
  rxc.output_pin_on = rxc.output_pin_on ? 0 : 1;
  rx_print_on_off(TX("Output pin"), rxc.output_pin_on != 0);
  cdev_set_output_pin(rxc.output_pin_on);
}

void keys_begin() {
  for (int32_t k = 0; k < stages; k++) rxc.gain_wanted[k] = rxc.stage_gain[k].load();
}

// Stage 3 first, then 2, then 1; the client hears of the values in force.
void keys_end() {
  bool changed = false;
  for (int32_t k = stages; k >= 1; k--) {
    if (rxc.gain_wanted[k - 1] == rxc.stage_gain[k - 1].load()) continue;
    set_stage(k, rxc.gain_wanted[k - 1]);
    txt_print(TX("Gain stage %i: %i\n"), k, rxc.stage_gain[k - 1].load());
    rx.display_dirty.store(true);
    rx.title_dirty.store(true);
    changed = true;
  }
  if (changed) rx16_status_now();
}

//                 key                 exact  file   paused handler           help
constexpr auto keys_c = rx16_join(
    rx16_keys_head,
    std::to_array<rx_key_entry>({
        {'T',               true,  false, false, rx_key_table,        TX("T                filter table A / B")},
        {'t',               true,  false, false, key_pin,             TX("t                output pin on / off")},
        {'j',               true,  false, false, key_stage,           TX("j J              gain stage 1 down / up")},
        {'J',               true,  false, false, key_stage,           TX("")},
        {'k',               true,  false, false, key_stage,           TX("k K              gain stage 2 down / up")},
        {'K',               true,  false, false, key_stage,           TX("")},
        {'l',               true,  false, false, key_stage,           TX("l L              gain stage 3 down / up")},
        {'L',               true,  false, false, key_stage,           TX("")},
    }),
    rx16_keys_tail);

// ---- files that ship with the program ----

void check_companions() {
  rx_check_shipped_file(DEV_C_LIBRARY, 0);
  rx_check_shipped_file(companion_client, rxc_build_id_client);
  rx_check_shipped_file(companion_check, rxc_build_id_check);
  rx_check_shipped_file(companion_survey, rxc_build_id_survey);
  rx_check_shipped_file(companion_map_a, rxc_build_id_map_a);
  rx_check_shipped_file(companion_map_b, rxc_build_id_map_b);
}

}  // namespace

const rx_program recv_c_program = [] {
  rx_program p = rx16_program_base;
  p.name = TX("recv_c");
  p.description = TX("receiver for device family C");
  p.settings_file = TX("recv_c.ini");
  p.sample_rate = rate_high;
  p.ring_bytes = ring_bytes;
  p.dc_fixed = true;
  p.dc_i = fixed_dc_i;
  p.dc_q = fixed_dc_q;
  p.device = &device_c;
  p.flow = &flow_c;
  p.device_library = DEV_C_LIBRARY;
  p.settings_line_1_role = TX("the serial number list");
  p.settings_line_1 = serial_list_line;
  p.keys = keys_c.data();
  p.options = options_c.data();
  p.keys_begin = keys_begin;
  p.keys_end = keys_end;
  p.check_companions = check_companions;
  return p;
}();
