// The receiver's spine: start-up, the main loop, retune, device restart and
// shutdown. The signal chain runs on threads of its own; this file starts
// and stops them and is the only place that changes the device frequency.
#include "receiver/rx.h"

#include "devices/dev_a.h"
#include "dsp/audio.h"
#include "dsp/demod.h"
#include "dsp/fft.h"
#include "dsp/filters.h"
#include "dsp/intake.h"
#include "receiver/rx_consts.h"

namespace {

thr_handle processing_thread;
thr_handle load_thread;
char fatal_buffer[2048];

// Names of the tuner types the device reports; codes outside 0..6 print name 0.
const txt_stored tuner_names[7] = {TX("unknown"), TX("T1"), TX("T2"), TX("T3"),
                                    TX("T4"),      TX("T5"), TX("T6")};

txt_stored tuner_name(int32_t type) { return tuner_names[(type < 0 || type > 6) ? 0 : type]; }

int32_t current_index() { return dev_index_of(dev_current.load()); }

// Files that ship with the program are looked for beside it, as the device
// library loader does, whatever the working directory is.
char* beside_program(txt_in name, char* out) {
  sys_program_dir(out);
  text_append(out, name);
  return out;
}

uint64_t shipped_file_id(txt_in name) {
  char path[4096 + 300];
  return dig_file_id(beside_program(name, path));
}

void check_shipped_file(txt_in name, uint64_t id) {
  char path[4096 + 300];
  dig_check_file(beside_program(name, path), static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32));
}

bool net_output() { return rx.net_shm_key.load() != 0 || rx.net_tcp_port.load() != 0; }

// Library verification: the file must exist and be one of the known builds;
// the default library also needs its companion file.
void check_library_file(txt_stored name) {
  uint64_t id = shipped_file_id(name);
  bool alt = text_compare(name, dev_alt_library_name()) == 0;
  if (id == 0) {
    if (alt) {
      txt_print(TX("\nThe device needs the alternative device library %s,\n"
                   "but it is not beside the program.\n"
                   "Put the library file into the program's directory\n"
                   "and start the receiver again.\n"
                   "Without it this device model delivers no usable samples.\n"
                   "The program ends now.\n"),
                name);
      txt_message_box(nullptr, 0x10010, TX("recv_a"), TX("%s is missing beside the program."), name);
      sys_exit(1);
    }
    rx_fatal(TX("The device library %s is missing or unreadable."), name);
  }
  bool known = false;
  if (alt) {
    known = id == rx_known_alt_library_id;
  } else {
    for (uint64_t k : rx_known_library_ids) known = known || id == k;
  }
  if (!known) rx_fatal(TX("The device library %s is not a known build (identifier %~x)."), name, id);
  if (!alt) {
    check_shipped_file(rx_companion_file_name, rx_companion_file_id);
    if (id == rx_library_id_needing_prerequisite_check)
      check_shipped_file(dev_prerequisite_library_name(), rx_prerequisite_id);
  }
}

void print_gain(int32_t tenths) { txt_print(TX("Gain %.1i dB\n"), tenths); }

// Reads the device's texts; an unreadable device gets the placeholder serial.
void read_device_texts(int32_t index, char* maker, char* product, char* serial) {
  maker[0] = product[0] = serial[0] = 0;
  if (dev_strings(index, maker, product, serial) != 0) {
    txt_print(TX("Device %i: its texts cannot be read.\n"), index + 1);
    text_copy(serial, rx_placeholder_serial);
    maker[0] = product[0] = 0;
    return;
  }
  text_trim_right(maker);
  text_trim_left(maker);
  text_trim_right(product);
  text_trim_left(product);
  text_trim_right(serial);
  text_trim_left(serial);
}

bool is_placeholder(const char* serial) { return text_compare(serial, rx_placeholder_serial) == 0; }

void load_library_or_die() {
  int32_t rc = dev_load(rx.device_library_name);
  if (rc == dev_load_no_prerequisite)
    rx_fatal(TX("The library %s that the device library needs cannot be loaded."),
             dev_prerequisite_library_name());
  if (rc == dev_load_no_library) rx_fatal(TX("%s is missing"), rx.device_library_name);
}

// Start-up device selection and opening, repeated from the top when the
// alternative library is switched in.
void select_and_open_device() {
  static char maker[dev_max_devices][1024];
  static char product[dev_max_devices][1024];
  static char serial[dev_max_devices][1024];
  bool switched = false;
  for (;;) {
    load_library_or_die();
    int32_t count = dev_count();
    if (count > dev_max_devices) count = dev_max_devices;
    txt_print(TX("%i device%1p found\n"), count);
    for (int32_t i = 0; i < count; i++) {
      read_device_texts(i, maker[i], product[i], serial[i]);
      if (!is_placeholder(serial[i]))
        txt_print(TX("  %i: %s %s, serial %s\n"), i + 1, maker[i], product[i], serial[i]);
    }
    bool automatic = false;
    int32_t index = rx.device_index.load();
    if (rx.device_serial[0]) {
      index = -1;
      for (int32_t i = 0; i < count && index < 0; i++)
        if (text_compare_nocase(serial[i], rx.device_serial) == 0) index = i;
      if (index < 0) rx_fatal(TX("No device has the serial \"%s\"."), rx.device_serial);
    }
    if (index == -1) {
      automatic = true;
      index = 0;
      while (index < count && is_placeholder(serial[index])) index++;
    }
    for (;;) {
      if (index >= count) {
        if (automatic) rx_fatal(TX("No usable device found."));
        rx_fatal(TX("Device %i does not exist (%i found)."), index + 1, count);
      }
      if (is_placeholder(serial[index])) {
        if (automatic) {
          index++;
          continue;
        }
        rx_fatal(TX("Device %i cannot be used: its texts cannot be read."), index + 1);
      }
      int32_t rc = dev_open(index);
      if (rc == 0) break;
      if (automatic) {
        index++;
        continue;
      }
      txt_print(TX("Opening the device failed with code %i.\n"), rc);
      if (rx.device_serial[0]) rx_fatal(TX("The device with serial \"%s\" cannot be opened."), rx.device_serial);
      rx_fatal(TX("Device %i cannot be opened."), index + 1);
    }
    rx.device_index.store(index);
    text_copy(rx.device_maker, maker[index]);
    text_copy(rx.device_product, product[index]);
    text_copy(rx.device_serial, serial[index]);

    if (text_compare_nocase(rx.device_maker, rx_alt_model_maker) == 0 &&
        text_compare_nocase(rx.device_product, rx_alt_model_product) == 0 &&
        text_compare(rx.device_library_name, dev_default_library_name()) == 0) {
      if (shipped_file_id(dev_default_library_name()) != rx_alt_rule_library_id) {
        dev_close(index);
        dev_unload();
        rx.device_library_name = dev_alt_library_name();
        txt_print(TX("This device model needs the alternative library %s.\n"), rx.device_library_name);
        rx_check_device_library(rx.device_library_name);
        switched = true;
        continue;
      }
      if (!switched) txt_print(TX("This device model works with the default library.\n"));
    }
    break;
  }

  int32_t index = rx.device_index.load();
  dev_current.store(&dev_table[index]);
  rx.tuner_type.store(dev_tuner_type(index));
  txt_print(TX("Tuner type %i (%s), serial %s\n"), rx.tuner_type.load(), tuner_name(rx.tuner_type.load()),
            rx.device_serial);
  if (rx.tuner_type.load() == 1 && dev_set_tuner_option(index, 1) != 0)
    txt_print(TX("The tuner's special mode could not be switched on.\n"));
  if (rx.device_switch.load()) rx_set_device_switch(1);
  rx.gain_count = dev_gain_count(index);
  if (rx.gain_count > 64) rx.gain_count = 64;
  for (int32_t i = 0; i < rx.gain_count; i++) rx.gain_table[i] = dev_gain_list(index)[i];
  rx_set_sample_rate(rx.sample_rate.load());
  rx.gain_index.store(dev_nearest_gain(index, rx.gain_request.load()));
  rx_set_gain_index(rx.gain_index.load());
  rx.tuned_hz.store(rx.freq_hz.load());
  rx_retune(rx.freq_hz.load());
  rx_note_change(3);
  rx_set_ppm(rx.ppm_tenths.load());
}

void print_sound_devices() {
  txt_print(TX("----------------------------------------\n"));
  int32_t n = snd_device_count();
  for (int32_t i = 0; i < n; i++) txt_print(TX("  sound device %i: %s\n"), i + 1, snd_device_name(i));
  if (n == 0) txt_print(TX("  no sound output device\n"));
  txt_print(TX("----------------------------------------\n"));
}

void open_sound() {
  int32_t dev = rx.sound_device.load();
  txt_print(TX("Sound output: %s\n"), snd_device_name(dev));
  int32_t rc = snd_open(&rx.player, dev, 1, 48000, 16, 20, 4800);
  if (rc != 0) rx_fatal(TX("Sound output device %i cannot be opened (code %i)."), dev + 1, rc);
}

// Recovery of a lost device: unload, wait about two seconds, load again, find
// the device (by serial when one is known) and configure it as before.
void restart_device() {
  if (rx.paused.load()) {
    rx.paused.store(false);
    txt_print(TX("Transfer test ended by the device restart.\n"));
  }
  rx.restarting.store(true);
  // A fault inside the device library while it is being replaced ends only
  // the faulting thread, not the receiver.
  err_quiet_crash.store(1);
  rx.status_dirty.store(true);
  rx.change_level.store(3);
  rx.watchdog.store(100);
  int32_t lost = current_index();
  dev_unload();
  dev_clear_table();
  if (rx.device_serial[0])
    txt_fprint(con_std_err, TX("The device with serial %s was lost; restarting it.\n"), rx.device_serial);
  else
    txt_fprint(con_std_err, TX("Device %i was lost; restarting it.\n"), lost + 1);
  con_beep();
  for (int32_t i = 0; i < 10 && !rx.quit.load(); i++) thr_sleep_ms(200);

  load_library_or_die();
  int32_t index = rx.device_index.load();
  if (rx.device_serial[0]) {
    static char maker[1024], product[1024], serial[1024];
    int32_t count = dev_count();
    txt_print(TX("%i device%1p found\n"), count);
    index = -1;
    for (int32_t i = 0; i < count && i < dev_max_devices && index < 0; i++) {
      read_device_texts(i, maker, product, serial);
      if (text_compare_nocase(serial, rx.device_serial) == 0) index = i;
    }
    if (index >= 0) {
      rx.device_index.store(index);
      dev_current.store(&dev_table[index]);
    }
  }
  if (index < 0 || index >= dev_max_devices || dev_open(index) != 0) return;  // still restarting
  dev_current.store(&dev_table[index]);
  rx.tuner_type.store(dev_tuner_type(index));
  rx.gain_count = dev_gain_count(index);
  if (rx.gain_count > 64) rx.gain_count = 64;
  for (int32_t i = 0; i < rx.gain_count; i++) rx.gain_table[i] = dev_gain_list(index)[i];
  if (rx.device_switch.load()) rx_set_device_switch(1);
  dev_set_sample_rate(index, rx.sample_rate.load());
  rx_set_gain_index(rx.gain_index.load());
  dev_set_correction(index, rx.ppm_tenths.load());
  rx_note_change(3);
  rx_retune(rx.tuned_hz.load());
  rx.restarting.store(false);
  err_quiet_crash.store(0);
  rx.status_dirty.store(true);
  rx.change_level.store(3);
  txt_print(TX("Device %i is back at %,i Hz.\n"), index + 1, rx.tuned_hz.load());
}

void wait_thread(thr_handle* h) {
  while (thr_running(h)) thr_sleep_ms(1);
}

void shutdown() {
  rx.stop_threads.store(true);
  thr_sleep_ms(500);
  if (!rx.file_input) {
    int32_t index = current_index();
    dev_stop_reading(index);
    if (rx.device_switch.load()) rx_set_device_switch(0);
    dev_close(index);
  }
  // The processing thread is the audio producer: it must be gone before the
  // player's buffers are released.
  wait_thread(&processing_thread);
  snd_close(&rx.player, 0);
  rx.sound_buffer = nullptr;
  dsp_close_recordings();
  rx.cpu_load_on.store(false);
}

}  // namespace

void rx_vfatal(txt_in fmt, const txt_arg* args, int32_t nargs) {
  txt_vformat_n(fatal_buffer, sizeof fatal_buffer, fmt, args, nargs);
  static char caption[128];
  text_copy(caption, TX("recv_a"));
  text_append(caption, TX(" - fatal error"));
  err_fatal_box(caption, fatal_buffer);
  txt_print(TX("\n%s\n"), fatal_buffer);
  for (;;) thr_sleep_ms(1);
}

void rx_note_change(int32_t level) {
  thr_lock(&rx.change_lock);
  rx.change_level.store(level == 0 ? 0 : (level > rx.change_level.load() ? level : rx.change_level.load()));
  thr_unlock(&rx.change_lock);
  thr_lock(&rx.change_lock_b);
  rx.change_level_b.store(level == 0 ? 0 : (level > rx.change_level_b.load() ? level : rx.change_level_b.load()));
  thr_unlock(&rx.change_lock_b);
}

void rx_set_sample_rate(int32_t rate) {
  rx.sample_rate.store(rate);
  rx.offset_hz.store(rate / 4);
  txt_print(TX("Sample rate %,i samples/s\n"), rate);
  if (!rx.file_input) dev_set_sample_rate(current_index(), rate);
}

void rx_set_ppm(int32_t tenths) {
  txt_print(TX("Frequency correction %.1i ppm\n"), tenths);
  if (!rx.file_input) dev_set_correction(current_index(), tenths);
  rx.display_dirty.store(true);
}

void rx_set_gain_index(int32_t index) {
  if (index > rx.gain_count - 1) index = rx.gain_count - 1;
  if (index < 0) index = 0;
  rx.gain_index.store(index);
  if (rx.gain_count > 0 && !rx.file_input) {
    dev_set_gain_value(current_index(), rx.gain_table[index]);
    print_gain(rx.gain_table[index]);
  }
  rx.display_dirty.store(true);
}

void rx_set_device_switch(int32_t on) {
  int32_t rc = dev_set_switch(current_index(), on);
  if (rc == dev_missing_entry) {
    rx.device_switch.store(false);
    txt_print(TX("This device library has no device switch.\n"));
    txt_message_box(nullptr, 0x10040, TX("recv_a"), TX("This device library has no device switch."));
    return;
  }
  txt_print(on ? TX("Device switch on\n") : TX("Device switch off\n"));
}

void rx_retune(int32_t hz) {
  if (rx.paused.load()) return;
  if (rx.lookup_hold.load() > 0) rx.lookup_hold.fetch_sub(1);
  rx.ring_flush.store(true);
  rx.status_dirty.store(true);
  rx.sq_eval_count.store(0);
  dev_record* rec = dev_current.load();
  if (hz == 0) {
    rec->frequency.store(0);
    rx.device_hz.store(0);
    return;
  }

  int32_t side = rx.offset_mode.load();
  int32_t off = rx.offset_hz.load();
  int32_t dev_hz = side < 0 ? hz - off : (side == 0 ? hz : hz + off);
  if (!rx.file_input && !dev_has_switch() &&
      dev_in_avoid_window(rx.tuner_type.load(), dev_hz, rx.ppm_tenths.load())) {
    side = side == 1 ? -1 : 1;
    dev_hz = side < 0 ? hz - off : hz + off;
  }
  if (side != rx.offset_side.load()) rx.display_dirty.store(true);
  rx.offset_side.store(side);
  rx.device_hz.store(dev_hz);
  rx.retune_count.fetch_add(1);
  int32_t index = dev_index_of(rec);
  if (rx.file_input) {
    // No device: the recording plays at its own centre; the chain runs while
    // something is tuned.
    rec->frequency.store(dev_hz);
  } else {
    for (int32_t attempt = 0; attempt < 4; attempt++)
      if (dev_set_frequency(index, dev_hz) == 0) break;
    if (rx.tuner_type.load() == 1) dev_set_tuner_option(index, 1);
  }
  rx.cursor_hz.store(0);
  rx.first_after_retune.store(true);
  if (!rx.file_input) dev_start_reading(index, dsp_block_handler, 8, 307200);
  rx.fast_steps.store(0);
  rx.wait_display.store(false);
}

void rx_update_title() {
  if (!rx.title_dirty.exchange(false)) return;
  char t[512];
  t[0] = 0;
  if (!rx.file_input) txt_format(t, TX("#%i "), rx.device_index.load() + 1);
  if (rx.net_shm_key.load())
    txt_format(t, TX("%>shm %i "), rx.net_shm_key.load());
  else if (rx.net_tcp_port.load())
    txt_format(t, TX("%>tcp %i "), rx.net_tcp_port.load());
  else
    txt_format(t, TX("%>snd %i "), rx.sound_device.load() + 1);
  if (!rx.file_input) {
    int32_t g = rx.gain_index.load();
    int32_t gain = (rx.gain_count > 0 && g >= 0 && g < rx.gain_count) ? rx.gain_table[g] : 0;
    txt_format(t, TX("%>%.1ippm %.1idB "), rx.ppm_tenths.load(), gain);
  }
  if (rx.noise_mode.load()) txt_format(t, TX("%>nr%i "), rx.noise_mode.load());
  if (rx.mute.load())
    txt_format(t, TX("%>mute "));
  else
    txt_format(t, TX("%>vol %i%% "), rx.volume.load());
  txt_format(t, TX("%>| %,i Hz"), rx.freq_hz.load());
  if (rx.recording.load() && rx.rec_iq_file != fs_null) txt_format(t, TX("%> REC"));
  if (rx.entry_text[0]) txt_format(t, TX("%> [%s]"), rx.entry_text);
  con_set_title(t);
}

void rx_status_text() {
  char* s = rx.status_text;
  txt_format(s, TX("recv_a %i.%i"), rx_release_major, rx_release_minor);
  if (!rx.file_input) txt_format(s, TX("%> device %i"), rx.device_index.load() + 1);
  if (rx.net_shm_key.load())
    txt_format(s, TX("%> shm %i"), rx.net_shm_key.load());
  else if (rx.net_tcp_port.load())
    txt_format(s, TX("%> tcp %i"), rx.net_tcp_port.load());
  else
    txt_format(s, TX("%> sound %i"), rx.sound_device.load() + 1);
  err_set_crash_handler(nullptr, s);
}

void rx_check_device_library(txt_stored name) { check_library_file(name); }

int32_t rx_console_event(uint32_t type) {
  if (type == 2 || type == 6) {
    rx.quit.store(true);
    thr_sleep_ms(30000);
  }
  return 1;
}

void rx_startup() {
  sys_priority_high();
  sys_priority_realtime();
  rx_status_text();
  con_set_ctrl_handler(rx_console_event);
  err_box_enabled = true;
  err_caption = txt_decipher(TX("recv_a"));
  txt_print(TX("recv_a %i.%i - receiver for device family A\n"), rx_release_major, rx_release_minor);
  rx.timing_mode.store(2);
  rx.file_input = fs_is_disk(con_std_in) != 0;

  // The two companion files that ship beside the program.
  check_shipped_file(dev_prerequisite_library_name(), rx_prerequisite_id);
  check_shipped_file(dev_alt_library_name(), rx_known_alt_library_id);
  rx.device_library_name = dev_default_library_name();
  if (!rx.file_input) {
    rx_check_device_library(rx.device_library_name);
  }

  static char args[32768];
  sys_command_args(args);
  text_trim_right(args);
  text_trim_left(args);
  if (args[0] == 0) txt_print(TX("Options: -h for help. Keys: ? for help.\n"));

  rx_option_defaults();
  if (text_compare(args, rx_skip_settings_text) != 0) rx_read_settings();
  dsp_select_filter(1);
  if (text_compare(args, rx_skip_settings_text) != 0) rx_parse_options(args);
  rx_status_text();

  // The transforms are planned here, before any chain thread runs.
  dsp_fft_require();
  dsp_squelch_init(&dsp_squelch);

  if (rx.batch_mode && !net_output()) rx_fatal(TX("Batch mode (-rf) needs network output (-o or -oT)."));
  if (net_output())
    rx_fatal(TX("Network output (-o%i / -oT%i) is not available in this version."), rx.net_shm_key.load(),
             rx.net_tcp_port.load());
  rx.afc_on.store(false);
  txt_print(TX("Frequency tracking is off without network output.\n"));

  print_sound_devices();
  if (rx.file_input) {
    rx.offset_hz.store(rx.sample_rate.load() / 4);
    rx.ppm_tenths.store(0);
    rx.opt_rc = rx.opt_rv = rx.opt_scan = false;
    dev_current.store(&dev_table[0]);
  } else {
    select_and_open_device();
  }
  open_sound();
  txt_print(TX("No spectrum window in this version; the receiver runs without one.\n"));
  if (thr_start(dsp_load_thread, nullptr, nullptr, &load_thread) != 0)
    rx_fatal(TX("The processor-load thread cannot be started."));
  sys_priority_realtime();
  rx_status_text();
}

int32_t rx_main() {
  rx_startup();
  if (thr_start(dsp_processing_thread, nullptr, nullptr, &processing_thread) != 0)
    rx_fatal(TX("The processing thread cannot be started."));
  rx.title_dirty.store(true);
  rx_update_title();
  rx_note_change(1);
  if (rx.file_input) {
    // The recording's header names its frequency; give the processing thread
    // a moment to read it so the title shows it.
    for (int32_t w = 0; w < 200 && rx.device_hz.load() == 0; w++) thr_sleep_ms(1);
    if (rx.device_hz.load() != 0) rx.freq_hz.store(rx.tuned_hz.load());
  }
  rx.tuned_hz.store(rx.freq_hz.load());
  rx_retune(rx.tuned_hz.load());
  rx.pause_key_after_ms = static_cast<int64_t>(tim_now_ms()) + 500;
  if (rx.opt_rc || rx.opt_rv || rx.opt_scan)
    txt_print(TX("The scan and the directory workers are not available in this version.\n"));

  while (!rx.quit.load()) {
    if (!rx.file_input) {
      int32_t w = rx.watchdog.fetch_sub(1) - 1;
      if (w < 0 || dev_failed(current_index())) restart_device();
    }
    rx_keyboard();
    if (rx.quit.load()) break;
    thr_sleep_ms(100);
  }
  shutdown();
  return 0;
}
