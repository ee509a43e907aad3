// recv_b: the receiver for device family B (16-bit I/Q at 3,000,000
// samples/s; the device streams by itself into the 16-bit ring once open).
// Its program record: the device's life over device front-end B (start-up,
// recovery after a removal, the end), the serial list of settings line 1,
// its options and keys, and the checks of the files that ship with it. The
// core, the 16-bit front end and the chain after it are the receivers'
// shared ones.
#include "programs/recv_b_program.h"

#include <atomic>

#include "devices/dev_b.h"
#include "devices/dev_b_names.h"
#include "programs/rx16_program.h"
#include "receiver/rx.h"
#include "receiver/rx_chain.h"
#include "receiver/rx_detect.h"
#include "receiver/rx_intake16.h"
#include "receiver/rx_tables.h"
#include "rxb_build_ids.h"  // identifiers the build computed from the files it ships

namespace {

constexpr int32_t device_rate = 3000000;        // samples/s, the family's only rate
constexpr uint64_t ring_bytes = 0x4080000;      // the 16-bit ring: 16,908,288 complex samples
constexpr int32_t serial_list_max = 255;        // entries of the serial list (settings line 1)
constexpr int32_t serial_size = 128;            // bytes of one entry
constexpr int32_t settings_word_max = 1100;     // a word of a settings line (lines hold at most 1,024 characters)
constexpr int32_t lna_step_top = 8;             // keys and -L ask for at most this step
constexpr int32_t lna_step_opening = 3;         // the step in force until the device is open
constexpr int32_t lna_step_default = 3;         // unconfigured step, every model but code 3
constexpr int32_t lna_step_default_model3 = 2;  // unconfigured step of model code 3
constexpr int32_t hw_v1 = 1, hw_v255 = 255;     // hardware versions told apart
constexpr int32_t model_v1 = 3, model_v255 = 4, model_other = 5;
constexpr int32_t gain_default = 30;            // gain value 0..59
constexpr uint32_t v255_settle_ms = 250;        // version 255: pause around the gain nudge
constexpr uint32_t removed_look_ms = 50;        // pause before each recovery attempt
// Message box of a version warning: exclamation icon, system-modal, topmost.
constexpr uint32_t box_version_warning = 0x30 | 0x1000 | 0x40000;
// The interface version the receiver is written for, as the library reports it.
constexpr char expected_version[] = "3.11";

// Companion files: the device library must be there (any build of it will
// do; its entries are bound by name); the helper programs that ship with the
// receiver must be the ones built with it: rxclient speaks this build's
// network protocol, rtcheck checks this build's runtime, survey reads its
// survey files.
#define companion_client TX("rxclient")
#define companion_check TX("rtcheck")
#define companion_survey TX("survey")

// recv_b's own settings and device state. The main thread writes them
// (options, keys, start-up, recovery); a retune on any thread reads the LNA
// step back from the device, so the two gains are atomics.
struct recv_b_state {
  char serials[serial_list_max][serial_size];  // settings line 1; entry n at [n - 1]
  int32_t serial_count;
  std::atomic<int32_t> lna_step{-1};        // LNA step 0..8; -1: not configured (start-up chooses)
  std::atomic<int32_t> gain_value{gain_default};  // 0..59, sent as a reduction of 59 - value
  int32_t antenna;                          // 0 = A, 1 = B
  int32_t bias_on;
  int32_t notch_on;
  int32_t model_code = model_other;         // 3, 4 or 5 from the opened device's hardware version
  int32_t lna_wanted, gain_wanted;          // the keys' wishes, applied at the end of the turn
};
recv_b_state rxb;

// The status carries the LNA step at +40 and the gain value at +44.
void show_gains() {
  rx.status_gains[0].store(rxb.lna_step.load());
  rx.status_gains[1].store(0);
  rx.status_gains[2].store(rxb.gain_value.load());
}

// The setters keep what is in force afterwards: the old value when the
// device refused the new one.
void set_lna(int32_t step) {
  int32_t in_force = step;
  bdev_set_lna_step(rx.device_index.load(), step, &in_force);
  rxb.lna_step.store(in_force);
  show_gains();
}

void set_gain(int32_t value) {
  int32_t in_force = value;
  bdev_set_gain(rx.device_index.load(), value, &in_force);
  rxb.gain_value.store(in_force);
  show_gains();
}

void set_switches() {
  const int32_t d = rx.device_index.load();
  bdev_set_antenna(d, rxb.antenna);
  bdev_set_bias(d, rxb.bias_on);
  bdev_set_notch(d, rxb.notch_on);
}

void set_everything() {
  set_lna(rxb.lna_step.load());
  set_gain(rxb.gain_value.load());
  set_switches();
}

// The serial of entry device_index + 1 of the list; empty (the first device
// listed) when the list has no such entry.
const char* chosen_serial() {
  const int32_t n = rx.device_index.load();
  return n >= 0 && n < rxb.serial_count ? rxb.serials[n] : "";
}

// ---- the device contract: what the core's retune and workers use ----

int32_t contract_set_frequency(int32_t index, int32_t hz) { return bdev_set_frequency(index, hz); }
// The frequency rule may have raised the LNA step.
void contract_after_tune(int32_t index) {
  rxb.lna_step.store(bdev_lna_step(index));
  show_gains();
}
int32_t contract_lost(int32_t) { return rx_intake16.removed.load(std::memory_order_acquire) ? 1 : 0; }

// The rest of the contract serves the indexed devices' flow; recv_b's own
// flow below drives device front-end B directly.
const dev_ops device_b = [] {
  dev_ops d{};
  d.family = TX("B");
  d.lost = contract_lost;
  d.set_frequency = contract_set_frequency;
  d.after_tune = contract_after_tune;
  return d;
}();

// ---- start-up ----

// The version as the library reports it, with four decimals and without
// trailing zeros ("3.11").
void version_text(float version, char* out) {
  const int32_t v = static_cast<int32_t>((version + 0.00001f) * 10000.0f);
  txt_format(out, TX("%.4i"), v);
  int32_t n = text_len(out);
  while (n > 0 && out[n - 1] == '0') out[--n] = 0;
  if (n > 0 && out[n - 1] == '.') out[--n] = 0;
}

void check_version() {
  float version = 0;
  if (bdev_api_version(&version) != 0) return;
  char text[64];
  version_text(version, text);
  txt_print(TX("Device library %s, interface version %s\n"), bdev_library_name(), text);
  if (text_compare(text, expected_version) == 0) return;
  txt_print(TX("Warning: the receiver is written for interface version %s of the device library.\n"),
            expected_version);
  txt_message_box(nullptr, box_version_warning, TX("recv_b"),
                  TX("The device library reports interface version %s; the receiver is written for %s."), text,
                  expected_version);
}

// Returns the number of devices listed.
int32_t list_devices() {
  const int32_t count = bdev_count();
  txt_print(TX("%i device%1p found\n"), count);
  for (int32_t k = 0; k < count; k++) {
    const char* serial;
    int32_t hw, tuner, mode;
    bdev_device_info(k, &serial, &hw, &tuner, &mode);
    txt_print(TX("  serial %s, hardware version %i, tuner %i\n"), serial, hw, tuner);
  }
  return count;
}

int32_t model_of(int32_t hw) { return hw == hw_v1 ? model_v1 : (hw == hw_v255 ? model_v255 : model_other); }

void open_device() {
  const int32_t loaded = bdev_load();
  if (loaded == bdev_load_no_library) rx_fatal(TX("%s is missing"), bdev_library_name());
  if (loaded != 0) rx_fatal(TX("The device library %s lacks an entry point the receiver needs."), bdev_library_name());
  check_version();
  if (list_devices() == 0) rx_fatal(TX("No device found."));

  // Before a device is open the setters only store their values; the open
  // uses them.
  rx_set_sample_rate(device_rate);
  const int32_t configured = rxb.lna_step.load();
  rx.tuned_hz.store(rx.freq_hz.load());
  rx_retune(rx.freq_hz.load());
  set_lna(lna_step_opening);
  set_gain(rxb.gain_value.load());
  set_switches();

  if (rx.device_index.load() < 0) rx.device_index.store(0);
  const char* serial = chosen_serial();
  const int32_t rc = bdev_open(serial, rx16_stream, rx16_stream_b, rx16_event, nullptr);
  if (rc != 0) {
    if (serial[0]) rx_fatal(TX("Device %i (serial %s) cannot be opened (code %i)."), rx.device_index.load() + 1, serial, rc);
    rx_fatal(TX("No device can be opened (code %i)."), rc);
  }
  const char* opened;
  int32_t hw, tuner, mode;
  bdev_selected_info(&opened, &hw, &tuner, &mode);
  rxb.model_code = model_of(hw);

  rx_retune(rx.freq_hz.load());
  const int32_t wanted =
      configured >= 0 ? configured : (rxb.model_code == model_v1 ? lna_step_default_model3 : lna_step_default);
  rxb.lna_step.store(wanted);
  set_everything();
  if (rxb.lna_step.load() != wanted)
    txt_print(TX("LNA step %i cannot be used with this device; step %i is in force.\n"), wanted, rxb.lna_step.load());
  text_copy_n(rx.device_serial, bdev_selected_serial(), static_cast<int32_t>(sizeof rx.device_serial) - 1);
  txt_print(TX("Device %i: serial %s, hardware version %i\n"), rx.device_index.load() + 1, rx.device_serial, hw);
  set_everything();

  // Version 255 takes its gains only after it has seen them change.
  if (hw == hw_v255) {
    const int32_t lna = rxb.lna_step.load(), gain = rxb.gain_value.load();
    thr_sleep_ms(v255_settle_ms);
    set_lna(lna + 1);
    set_gain(gain + 1);
    thr_sleep_ms(v255_settle_ms);
    set_lna(lna);
    set_gain(gain);
  }
  rx_note_change(rx_change_setting);
}

// ---- the main loop's look at the device: recovery after a removal ----

// One attempt per main-loop turn while the device is away: the library is
// loaded afresh and the device opened again by its serial; back, it gets its
// gains and the frequency it had.
void watch_device() {
  if (!rx_intake16.removed.load(std::memory_order_acquire)) return;
  rx16_status_now();  // the client sees the removal
  thr_sleep_ms(removed_look_ms);
  bdev_close();
  bdev_unload();
  int32_t rc = bdev_load();
  if (rc == 0) rc = bdev_open(rx.device_serial, rx16_stream, rx16_stream_b, rx16_event, nullptr);
  const int32_t number = rx.device_index.load() + 1;
  if (rc == 0) {
    txt_print(TX("Device %i (serial %s) is back at %,i Hz.\n"), number, rx.device_serial, rx.tuned_hz.load());
    rx.offset_hz.store(rx.sample_rate.load() / 4);
    rx_intake16.removed.store(false, std::memory_order_release);
    set_lna(rxb.lna_step.load());
    set_gain(rxb.gain_value.load());
    // Through another frequency, so that the device takes the old one afresh.
    const int32_t hz = rx.tuned_hz.load();
    rx_retune(hz + 1);
    rx_retune(hz);
    set_lna(rxb.lna_step.load());
    set_gain(rxb.gain_value.load());
    rx.title_dirty.store(true);
    rx16_status_now();
    return;
  }
  bdev_unload();
  txt_fprint(con_std_err, TX("Device %i (serial %s) is not back yet (code %i); trying again.\n"), number,
             rx.device_serial, rc);
  rx16_retry_pause();
}

// The exit code tells whether the device was still away at the end.
int32_t close_device() {
  bdev_close();
  bdev_unload();
  return rx_intake16.removed.load(std::memory_order_acquire) ? 1 : 0;
}

const rx_device_flow flow_b = {open_device, watch_device, close_device};

// ---- settings line 1: the serial list ----

void serial_list_line(char* line) {
  rxb.serial_count = 0;
  const int32_t words = text_token_count(line);
  for (int32_t w = 1; w <= words; w++) {
    if (rxb.serial_count == serial_list_max) {
      txt_print(TX("  the serial list holds %i entries; the %i after them are left out\n"), serial_list_max,
                words - serial_list_max);
      break;
    }
    static char word[settings_word_max];
    text_token_copy(line, w, word);
    char* entry = rxb.serials[rxb.serial_count++];
    text_copy_n(entry, word, serial_size - 1);
    txt_print(TX("  serial %i: %s\n"), rxb.serial_count, entry);
  }
  if (rxb.serial_count == 0)
    txt_print(TX("  the serial list is empty: the first device listed is used\n"));
  else
    txt_print(TX("  %i serial%1p in the list\n"), rxb.serial_count);
}

// ---- options ----

void opt_entry(const char* word, const char* value) {
  const int32_t n = rx_option_int(word, value, 1, serial_list_max);
  if (n > rxb.serial_count || rxb.serials[n - 1][0] == 0) {
    txt_print(TX("The serial list of the settings file has no entry %i.\n"), n);
    rx_bad_option(word);
  }
  rx.device_index.store(n - 1);
  txt_print(TX("Device %i: serial %s\n"), n, rxb.serials[n - 1]);
}

void opt_lna(const char* word, const char* value) {
  rxb.lna_step.store(rx_option_int(word, value, 0, lna_step_top));
  txt_print(TX("LNA step %i\n"), rxb.lna_step.load());
}

void opt_gain(const char* word, const char* value) {
  rxb.gain_value.store(rx_option_int(word, value, 0, bdev_gain_max));
  txt_print(TX("Gain value %i\n"), rxb.gain_value.load());
}

void opt_antenna(const char* word, const char* value) {
  rxb.antenna = rx_option_int(word, value, 1, 2) - 1;
  txt_print(TX("Antenna %s\n"), txt_char('A' + rxb.antenna));
}

void opt_notch(const char* word, const char* value) {
  rxb.notch_on = rx_option_switch(word, value) ? 1 : 0;
  rx_print_on_off(TX("Notch filter"), rxb.notch_on != 0);
}

void opt_bias(const char* word, const char* value) {
  rxb.bias_on = rx_option_switch(word, value) ? 1 : 0;
  rx_print_on_off(TX("Bias supply"), rxb.bias_on != 0);
}

constexpr auto options_b = rx16_join(
    rx16_options_head,
    std::to_array<rx_option_entry>({
        {'i', opt_entry, TX("  -i<n>         the device whose serial is entry n of the serial list, 1..255")},
        {'f', rx_opt_frequency, TX("  -f<MHz>       listening frequency, up to 6 decimals (-f144.8)")},
        {'L', opt_lna, TX("  -L<0..8>      LNA step (higher is more gain; version 1 devices take 0..3)")},
        {'M', opt_gain, TX("  -M<0..59>     gain value (sent as a gain reduction of 59 - value dB)")},
        {'A', opt_antenna, TX("  -A<1|2>       antenna input A or B")},
        {'N', opt_notch, TX("  -N<0|1>       notch filter")},
        {'T', opt_bias, TX("  -T<0|1>       bias supply on the antenna input")},
    }),
    rx16_options_body,
    std::to_array<rx_option_entry>({
        {0, nullptr, TX("  1  serial list: the devices' serials, separated by blanks (-i<n> takes entry n;")},
        {0, nullptr, TX("     empty: the first device listed)")},
    }),
    rx16_options_tail);

// ---- keys ----

void key_lna(int32_t key) {
  if (key == 'j') {
    if (rxb.lna_wanted > 0) rxb.lna_wanted--;
  } else if (rxb.lna_wanted < lna_step_top) {
    rxb.lna_wanted++;
  }
  rx.title_dirty.store(true);
  rx_key_level3();
}

void key_gain(int32_t key) {
  if (key == 'k') {
    if (rxb.gain_wanted > 0) rxb.gain_wanted--;
  } else if (rxb.gain_wanted < bdev_gain_max) {
    rxb.gain_wanted++;
  }
  rx.title_dirty.store(true);
  rx_key_level3();
}

void key_antenna(int32_t) {
  if (rxb.model_code != model_other) {
    txt_print(TX("The antenna input of this device cannot be switched.\n"));
    return;
  }
  rxb.antenna = rxb.antenna == 0 ? 1 : 0;
  txt_print(TX("Antenna %s\n"), txt_char('A' + rxb.antenna));
  bdev_set_antenna(rx.device_index.load(), rxb.antenna);
}

void key_notch(int32_t) {
  rxb.notch_on = rxb.notch_on ? 0 : 1;
  rx_print_on_off(TX("Notch filter"), rxb.notch_on != 0);
  bdev_set_notch(rx.device_index.load(), rxb.notch_on);
}

void keys_begin() {
  rxb.lna_wanted = rxb.lna_step.load();
  rxb.gain_wanted = rxb.gain_value.load();
}

// The client hears of the values in force, once they are.
void keys_end() {
  bool changed = false;
  if (rxb.lna_wanted != rxb.lna_step.load()) {
    set_lna(rxb.lna_wanted);
    txt_print(TX("LNA step %i\n"), rxb.lna_step.load());
    changed = true;
  }
  if (rxb.gain_wanted != rxb.gain_value.load()) {
    set_gain(rxb.gain_wanted);
    txt_print(TX("Gain value %i\n"), rxb.gain_value.load());
    changed = true;
  }
  if (!changed) return;
  rx.display_dirty.store(true);
  rx.title_dirty.store(true);
  rx16_status_now();
}

//                 key                 exact  file   paused handler           help
constexpr auto keys_b = rx16_join(
    rx16_keys_head,
    std::to_array<rx_key_entry>({
        {'T',               false, false, false, rx_key_table,        TX("T t              filter table A / B")},
        {'j',               true,  false, false, key_lna,             TX("j J              LNA step down / up")},
        {'J',               true,  false, false, key_lna,             TX("")},
        {'k',               true,  false, false, key_gain,            TX("k K              gain value down / up")},
        {'K',               true,  false, false, key_gain,            TX("")},
        {'A',               false, false, false, key_antenna,         TX("A                antenna input A / B")},
        {'O',               false, false, false, key_notch,           TX("O                notch filter on / off")},
    }),
    rx16_keys_tail);

// ---- files that ship with the program ----

void check_companions() {
  rx_check_shipped_file(bdev_library_name(), 0);
  rx_check_shipped_file(companion_client, rxb_build_id_client);
  rx_check_shipped_file(companion_check, rxb_build_id_check);
  rx_check_shipped_file(companion_survey, rxb_build_id_survey);
}

}  // namespace

const rx_program recv_b_program = [] {
  rx_program p = rx16_program_base;
  p.name = TX("recv_b");
  p.description = TX("receiver for device family B");
  p.settings_file = TX("recv_b.ini");
  p.sample_rate = device_rate;
  p.ring_bytes = ring_bytes;
  p.device = &device_b;
  p.flow = &flow_b;
  p.device_library = DEV_B_LIBRARY;
  p.settings_line_1_role = TX("the serial list");
  p.settings_line_1 = serial_list_line;
  p.keys = keys_b.data();
  p.options = options_b.data();
  p.keys_begin = keys_begin;
  p.keys_end = keys_end;
  p.check_companions = check_companions;
  return p;
}();
