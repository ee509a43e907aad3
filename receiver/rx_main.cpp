// The receiver's spine: start-up, the main loop, device restart and shutdown.
// The signal chain runs on threads of its own; this file starts and stops
// them. It drives the device only through the program's device contract.
#include "receiver/rx.h"

#include <signal.h>
#include "dsp/fft.h"
#include "receiver/rx_batch.h"
#include "receiver/rx_chain.h"
#include "receiver/rx_display.h"
#include "receiver/rx_intake.h"
#include "receiver/rx_intake16.h"
#include "receiver/rx_net.h"
#include "receiver/rx_stations.h"
#include "receiver/rx_workers.h"

const rx_program* rx_prog;

namespace {

thr_handle processing_thread;
thr_handle load_thread;
char fatal_buffer[2048];

// Serial given to a device whose texts cannot be read; such a device is unusable.
#define placeholder_serial TX("<unreadable>")

const dev_ops* dev() { return rx_prog->device; }

bool net_output() { return rx_net_output(); }

// Reads the device's texts; an unreadable device gets the placeholder serial.
void read_device_texts(int32_t index, char* maker, char* product, char* serial) {
  maker[0] = product[0] = serial[0] = 0;
  if (dev()->strings(index, maker, product, serial) != 0) {
    txt_print(TX("Device %i: its texts cannot be read.\n"), index + 1);
    text_copy(serial, placeholder_serial);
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

bool is_placeholder(const char* serial) { return text_compare(serial, placeholder_serial) == 0; }

void load_library_or_die() {
  const int32_t rc = dev()->load(rx.device_library_name);
  if (rc != dev_load_ok) rx_prog->library_missing(rx.device_library_name, rc);
}

// Indexes of the device list the library reports, at most the table's size.
int32_t listed_devices() {
  int32_t count = dev()->count();
  if (count > 32) count = 32;
  return count < 0 ? 0 : count;
}

// Copies the gain list of the opened device (up to 100 values).
void take_gain_table(int32_t index) {
  int32_t n = dev()->gain_count(index);
  n = n < 0 ? 0 : (n > dev_max_gains ? dev_max_gains : n);
  const int32_t* list = dev()->gain_list(index);
  for (int32_t i = 0; i < n; i++) rx.gain_table[i] = list[i];
  rx.gain_count = n;
}

// Gain after an open: the wanted index first, then the nearest others
// alternately below and above. A device that refuses a value is unusable
// until it is opened again, so each refusal costs a re-open. Returns 0 when a
// value was taken.
int32_t apply_gain_with_fallback(int32_t index, int32_t wanted) {
  if (rx.gain_count <= 0) return 0;
  for (int32_t d = 0; d < 2 * rx.gain_count; d++) {
    const int32_t g = wanted + ((d & 1) ? -(d + 1) / 2 : d / 2);
    if (g < 0 || g >= rx.gain_count) continue;
    if (rx_set_gain_index(g) == 0 && !(dev()->lost && dev()->lost(index))) {
      if (g != wanted) txt_print(TX("The nearest gain the device accepts is used.\n"));
      return 0;
    }
    dev()->close(index);
    if (dev()->open(index) != 0) return 1;
    dev_status status;
    dev()->configure(index, &status);
  }
  return 1;
}

// Everything done to a freshly opened device, at start-up and after a
// recovery alike.
int32_t configure_device(int32_t index, int32_t wanted_gain_index, bool announce) {
  dev_status status{0, TX("unknown")};
  dev()->configure(index, &status);
  rx.tuner_type.store(status.tuner_type);
  if (announce)
    txt_print(TX("Tuner type %i (%s), serial %s\n"), status.tuner_type, status.tuner_name, rx.device_serial);
  if (rx.device_switch.load()) rx_set_device_switch(1);
  take_gain_table(index);
  rx_set_sample_rate(rx.sample_rate.load());
  const int32_t rc = apply_gain_with_fallback(index, wanted_gain_index);
  if (announce)
    rx_set_ppm(rx.ppm_tenths.load());
  else
    dev()->set_correction(index, rx.ppm_tenths.load());
  return rc;
}

// Start-up device selection and opening, repeated from the top when the
// device model needs another library.
void select_and_open_device() {
  static char maker[32][dev_text_size];
  static char product[32][dev_text_size];
  static char serial[32][dev_text_size];
  bool switched = false;
  for (;;) {
    load_library_or_die();
    const int32_t count = listed_devices();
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
      const int32_t rc = dev()->open(index);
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

    const txt_stored wanted = rx_prog->library_for_model(rx.device_maker, rx.device_product, rx.device_library_name);
    if (wanted.s != rx.device_library_name.s) {
      dev()->close(index);
      dev()->unload();
      rx.device_library_name = wanted;
      txt_print(TX("This device model needs the alternative library %s.\n"), rx.device_library_name);
      rx_prog->check_library(rx.device_library_name);
      switched = true;
      continue;
    }
    (void)switched;
    break;
  }

  rx_ring_allocate();
  const int32_t index = rx.device_index.load();
  // -g names a value; the nearest one the device lists is used.
  take_gain_table(index);
  int32_t nearest = 0;
  int64_t best = INT64_MAX;
  for (int32_t i = rx.gain_count - 1; i >= 0; i--) {
    const int64_t d = rx.gain_request.load() > rx.gain_table[i] ? int64_t{rx.gain_request.load()} - rx.gain_table[i]
                                                                : int64_t{rx.gain_table[i]} - rx.gain_request.load();
    if (d < best) {
      best = d;
      nearest = i;
    }
  }
  if (configure_device(index, nearest, true) != 0) rx_fatal(TX("The device accepts none of its gains."));
  rx.tuned_hz.store(rx.freq_hz.load());
  rx_retune(rx.freq_hz.load());
  rx_note_change(rx_change_setting);
}

void print_sound_devices() {
  txt_print(TX("----------------------------------------\n"));
  int32_t n = snd_device_count();
  for (int32_t i = 0; i < n; i++) txt_print(TX("  sound device %i: %s\n"), i + 1, snd_device_name(i));
  if (n == 0) txt_print(TX("  no sound output device\n"));
  txt_print(TX("----------------------------------------\n"));
}

void open_sound() {
  int32_t d = rx.sound_device.load();
  txt_print(TX("Sound output: %s\n"), snd_device_name(d));
  int32_t rc = snd_open(&rx.player, d, 1, 48000, 16, rx_prog->sound_buffers, rx_prog->sound_buffer_bytes);
  if (rc != 0) rx_fatal(TX("Sound output device %i cannot be opened (code %i)."), d + 1, rc);
}

// Set by a recovery; the main loop prints "is back" once blocks flow again.
uint64_t back_since_us;
int32_t back_index = -1;

// Recovery of a lost device: unload, wait about two seconds, load again, find
// the device (by serial when one is known) and configure it as before.
void restart_device() {
  if (rx.paused.load()) {
    rx_set_pause(false);
    txt_print(TX("Transfer test ended by the device restart.\n"));
  }
  rx.restarting.store(true);
  // A fault inside the device library while it is being replaced ends only
  // the faulting thread, not the receiver.
  err_quiet_crash.store(1);
  rx.status_dirty.store(true);
  rx.change_level.store(rx_change_setting);
  rx_net_send_status();
  rx.watchdog.store(rx_watchdog_turns);
  const int32_t lost = rx.device_index.load();
  // The lost handle is closed (its result does not matter) so the library
  // frees what it holds before it goes.
  dev()->stop(lost);
  dev()->close(lost);
  dev()->unload();
  dev()->forget();
  if (rx.device_serial[0])
    txt_fprint(con_std_err, TX("The device with serial %s was lost; restarting it.\n"), rx.device_serial);
  else
    txt_fprint(con_std_err, TX("Device %i was lost; restarting it.\n"), lost + 1);
  con_beep();
  for (int32_t i = 0; i < 10 && !rx.quit.load(); i++) {
    disp_flip_title();
    thr_sleep_ms(200);
  }

  load_library_or_die();
  int32_t index = rx.device_index.load();
  if (rx.device_serial[0]) {
    static char maker[dev_text_size], product[dev_text_size], serial[dev_text_size];
    const int32_t count = listed_devices();
    txt_print(TX("%i device%1p found\n"), count);
    index = -1;
    for (int32_t i = 0; i < count && index < 0; i++) {
      read_device_texts(i, maker, product, serial);
      if (text_compare_nocase(serial, rx.device_serial) == 0) index = i;
    }
  }
  if (index < 0 || dev()->open(index) != 0) return;  // still restarting
  if (index != rx.device_index.load()) {
    rx.device_index.store(index);
    rx_status_text();
  }
  if (configure_device(index, rx.gain_index.load(), false) != 0) return;
  rx_note_change(rx_change_setting);
  rx_retune(rx.tuned_hz.load());
  rx.restarting.store(false);
  err_quiet_crash.store(0);
  rx.status_dirty.store(true);
  rx.title_dirty.store(true);
  rx.change_level.store(rx_change_setting);
  rx_net_send_status();
  back_since_us = tim_now_us();
  back_index = index;
}

// "Is back" only once the device really streams again.
void announce_back() {
  if (back_index < 0 || rx_intake.last_block_us.load(std::memory_order_relaxed) <= back_since_us) return;
  txt_print(TX("Device %i is back at %,i Hz.\n"), back_index + 1, rx.tuned_hz.load());
  back_index = -1;
}

// One look per main-loop turn: a device without blocks for 100 turns, or
// one the front-end reports lost, is restarted.
void indexed_watch() {
  const int32_t w = rx.watchdog.fetch_sub(1) - 1;
  if (w < 0 || (dev()->lost && dev()->lost(rx.device_index.load()))) restart_device();
  announce_back();
}

int32_t indexed_close() {
  const int32_t index = rx.device_index.load();
  dev()->stop(index);
  if (rx.device_switch.load()) rx_set_device_switch(0);
  dev()->close(index);
  return 0;
}

void wait_thread(thr_handle* h) {
  while (thr_running(h)) thr_sleep_ms(1);
}

// Everything that tunes stops before the device goes: the workers and the
// scan, the station list, and with the network server the client's tune
// commands. Returns the exit code the device flow gives.
int32_t shutdown() {
  rx_workers_stop_all();
  st_stop();
  rx.stop_threads.store(true);
  thr_sleep_ms(500);
  // The processing thread is the audio producer: it must be gone before the
  // player's buffers are released.
  wait_thread(&processing_thread);
  if (net_output()) {
    rx_net_stop();
  } else {
    snd_close(&rx.player, 0);
    rx.sound_buffer = nullptr;
  }
  rx_close_recordings();
  rx.cpu_load_on.store(false);
  const int32_t code = rx.file_input ? 0 : rx_prog->flow->close();
  disp_stop();
  return code;
}

}  // namespace

const rx_device_flow rx_flow_indexed = {select_and_open_device, indexed_watch, indexed_close};

namespace {
char* beside_program(txt_in name, char* out) {
  sys_program_dir(out);
  text_append(out, name);
  return out;
}
}  // namespace

uint64_t rx_shipped_file_id(txt_in name) {
  char path[4096 + 300];
  return dig_file_id(beside_program(name, path));
}

void rx_check_shipped_file(txt_in name, uint64_t id) {
  char path[4096 + 300];
  dig_check_file(beside_program(name, path), static_cast<uint32_t>(id), static_cast<uint32_t>(id >> 32));
}

void rx_vfatal(txt_in fmt, const txt_arg* args, int32_t nargs) {
  txt_vformat_n(fatal_buffer, sizeof fatal_buffer, fmt, args, nargs);
  text_make_visible(fatal_buffer, sizeof fatal_buffer);
  static char caption[128];
  text_copy(caption, rx_prog->name);
  text_append(caption, TX(" - fatal error"));
  err_fatal_box(caption, fatal_buffer);
  txt_print(TX("\n%s\n"), fatal_buffer);
  for (;;) thr_sleep_ms(1);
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
  if (!rx.file_input && rx_prog->title_gain) {
    int32_t g = rx.gain_index.load();
    int32_t gain = (rx.gain_count > 0 && g >= 0 && g < rx.gain_count) ? rx.gain_table[g] : 0;
    txt_format(t, TX("%>%.1ippm %.1idB "), rx.ppm_tenths.load(), gain);
  }
  if (rx.fm_precise.load() && rx.demod_mode.load() == 2) txt_format(t, TX("%>precise "));
  if (rx.noise_mode.load()) txt_format(t, TX("%>nr%i "), rx.noise_mode.load());
  if (rx.mute.load())
    txt_format(t, TX("%>mute "));
  else
    txt_format(t, TX("%>vol %i%% "), rx.volume.load());
  txt_format(t, TX("%>| %,i Hz"), rx.freq_hz.load());
  if (rx.recording.load() && rx.rec_iq_file != fs_null) txt_format(t, TX("%> REC"));
  const int64_t dropped = rx.audio_dropped.load() + rx.player.underruns.load();
  if (dropped > 0) txt_format(t, TX("%> gaps %~i"), dropped);
  if (rx.entry_text[0]) txt_format(t, TX("%> [%s]"), rx.entry_text);
  con_set_title(t);
}

void rx_status_text() {
  char* s = rx.status_text;
  txt_format(s, TX("%s %i.%i"), rx_prog->name, rx_prog->release_major, rx_prog->release_minor);
  if (!rx.file_input) txt_format(s, TX("%> device %i"), rx.device_index.load() + 1);
  if (rx.net_shm_key.load())
    txt_format(s, TX("%> shm %i"), rx.net_shm_key.load());
  else if (rx.net_tcp_port.load())
    txt_format(s, TX("%> tcp %i"), rx.net_tcp_port.load());
  else
    txt_format(s, TX("%> sound %i"), rx.sound_device.load() + 1);
  err_set_crash_handler(nullptr, s);
}

int32_t rx_console_event(uint32_t type) {
  if (type == 2 || type == 6) {
    rx.quit.store(true);
    thr_sleep_ms(30000);
  }
  return 1;
}

void rx_startup() {
  // A reader that goes away (recv_a | head) makes writes fail, not the
  // receiver die.
  signal(SIGPIPE, SIG_IGN);
  if (rx_prog->priority_first) {
    sys_priority_high();
    sys_priority_realtime();
  }
  rx_status_text();
  con_set_ctrl_handler(rx_console_event);
  err_box_enabled = true;
  err_caption = txt_decipher(rx_prog->name);
  txt_print(TX("%s %i.%i - %s\n"), rx_prog->name, rx_prog->release_major, rx_prog->release_minor,
            rx_prog->description);
  rx.file_input = fs_is_disk(con_std_in) != 0;
  if (rx.file_input && !rx_prog->playback)
    rx_fatal(TX("%s plays no recordings, but its standard input is a file.\n"
                "Start it with standard input from the terminal (or from /dev/null)."),
             rx_prog->name);

  rx_prog->check_companions();
  rx.device_library_name = rx_prog->device_library;
  if (!rx.file_input && rx_prog->check_library) rx_prog->check_library(rx.device_library_name);

  static char args[32768];
  sys_command_args(args);
  text_trim_right(args);
  text_trim_left(args);
  if (args[0] == 0) txt_print(TX("Options: -h for help. Keys: ? for help.\n"));

  const bool skip_settings = text_compare(args, TX("-!")) == 0;
  if (!skip_settings) rx_read_settings();
  rx_select_filter(1);
  if (!skip_settings) rx_parse_options(args);
  rx_status_text();

  // The transforms are planned here, before any chain thread runs, all of
  // them after the wisdom is read and before it is written back.
  disp_wisdom_read();
  // Without a squelch the channel counts as open for good: the station
  // list's lookups during a channel scan wait for an open squelch.
  if (rx_prog->front->squelch)
    dsp_squelch_init(&rx_squelch);
  else
    rx.sq.open_count.store(dsp_sq_open_when_off);
  rx_prog->detectors();
  rx_prog->scan->install();
  disp_prepare();

  if (rx.batch_mode && !net_output()) rx_fatal(TX("Batch mode (-rf) needs network output (-o or -oT)."));
  if (!net_output()) {
    rx.afc_on.store(false);
    txt_print(TX("Frequency tracking is off without network output.\n"));
  }

  print_sound_devices();
  if (rx.file_input) {
    rx.offset_hz.store(rx.sample_rate.load() / 4);
    rx.ppm_tenths.store(0);
    rx.opt_rc = rx.opt_rv = rx.opt_scan = false;
  } else if (!rx.batch_mode) {
    rx_prog->flow->open();
  }
  if (net_output()) {
    if (rx_net_start() != 0) rx_fatal(TX("The network server thread cannot be started."));
  } else {
    open_sound();
  }
  disp_start();
  if (rx_prog->load_thread && thr_start(rx_load_thread, nullptr, nullptr, &load_thread) != 0)
    rx_fatal(TX("The processor-load thread cannot be started."));
  sys_priority_realtime();
  rx_status_text();
}

int32_t rx_main(const rx_program* program) {
  rx_prog = program;
  rx_defaults(&rx);
  rx.sample_rate.store(program->sample_rate);
  rx.offset_hz.store(program->sample_rate / 4);
  rx.disp_place_a = program->display_place_a;
  rx.disp_place_b = program->display_place_b;
  // The 16-bit ring exists before the device can stream into it.
  if (program->ring_bytes != 0) rx16_ring_attach(mem_alloc(program->ring_bytes), program->ring_bytes);
  if (program->dc_fixed) {
    rx_front16.track_dc = false;
    rx_front16.dc_i = program->dc_i;
    rx_front16.dc_q = program->dc_q;
  }
  rx_startup();
  if (rx.batch_mode) {
    // Batch mode replaces the receiving life: no device, no chain threads.
    rx_batch_init();
    rx_batch_run();
    rx_net_stop();
    thr_sleep_ms(1000);
    return 0;
  }
  if (thr_start(program->processing, nullptr, nullptr, &processing_thread) != 0)
    rx_fatal(TX("The processing thread cannot be started."));
  rx.title_dirty.store(true);
  rx_update_title();
  rx_note_change(rx_change_start);
  if (rx.file_input) {
    // The recording's header names its frequency; give the processing thread
    // a moment to read it so the title shows it.
    for (int32_t w = 0; w < 200 && rx.device_hz.load() == 0; w++) thr_sleep_ms(1);
    if (rx.device_hz.load() != 0) rx.freq_hz.store(rx.tuned_hz.load());
  }
  rx.tuned_hz.store(rx.freq_hz.load());
  rx_retune(rx.tuned_hz.load());
  rx.pause_key_after_ms = static_cast<int64_t>(tim_now_ms()) + 500;
  st_start();
  if (rx.opt_scan) rx_prog->scan->start(false);
  if (rx.opt_rc) rx_rc_start();
  if (rx.opt_rv) rx_rv_start();

  while (!rx.quit.load()) {
    if (!rx.file_input) rx_prog->flow->watch();
    const bool keys = rx_keyboard();
    if (rx.quit.load()) break;
    disp_mouse();
    disp_update_title();
    if (!keys || !rx_prog->loop_idle_only) thr_sleep_ms(static_cast<uint32_t>(rx_prog->loop_ms));
  }
  return shutdown();
}
