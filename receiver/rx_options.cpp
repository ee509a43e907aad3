// The settings file and the command-line options. Every accepted value is
// echoed; every bad one stops the program with a message naming the line's
// role or the whole option word.
#include "receiver/rx.h"

#include "dsp/filters.h"
#include "receiver/rx_actions.h"
#include "receiver/rx_program.h"
#include "receiver/rx_tables.h"

namespace {

// Holds the current settings line; next_line fills it, cut_comment trims it in place, and
// bad_setting prints it. Its 1100 bytes hold the read limit of settings_line_max + 2 with room to
// spare.
char line[1100];
// Scratch for one word of the steps line, copied out of line by text_token_copy so that line
// itself stays whole.
char work[1100];

// Line reader over the settings file; a missing line reads as empty.
struct settings_reader {
  // Opened by fs_open_shared in rx_read_settings and closed there once every line has been read;
  // an error before that ends the program.
  fs_handle h;
  // Lines read so far: 0 before the first read, so the first line is number 1. It names the line
  // in the length error and picks its role.
  int32_t number;
};

constexpr int32_t settings_line_max = 1024;  // characters of one settings line

// A longer line is refused: its tail would otherwise be read as the next line
// and shift every value after it.
char* next_line(settings_reader* r) {
  // Counted before the read, so even a missing line advances the number, and the role of each
  // later line stays the same.
  r->number++;
  // The limit given is above settings_line_max, so a line that is too long still measures longer
  // than the maximum below. A failed read, as at the end of the file, leaves an empty line, so
  // each line's own check decides whether empty is allowed.
  if (fs_read_line(r->h, line, settings_line_max + 2) < 0) line[0] = 0;
  const txt_stored roles[11] = {rx_prog->settings_line_1_role, TX("the display width"),
                                        TX("the transform size"), TX("the refresh rate"),
                                        TX("the frequency steps"), TX("the data directory"),
                                        TX("the station file"),   TX("the second station file"),
                                        TX("the unit letters"),   TX("the station radius"),
                                        TX("the receiver position")};
  // The check runs after the read, so the error names the too-long line itself.
  if (text_len(line) > settings_line_max)
    rx_fatal(TX("Settings file %s, line %i (%s): longer than %i characters."), rx_prog->settings_file, r->number,
             roles[(r->number - 1) % 11], settings_line_max);
  return line;
}

// Cuts the line at its first ';' and trims it at both ends.
char* cut_comment(char* t) {
  // With no ';' the line is kept whole.
  char* semi = text_find(t, txt_char(';'));
  if (semi) *semi = 0;
  // Trimming the right after the cut also removes blanks before the ';'. Callers go on reading
  // line itself, not the returned pointer, so both trims must work in place on t.
  text_trim_right(t);
  text_trim_left(t);
  return t;
}

// True only when the number is followed by nothing but blanks: "80 " passes, while "80k" fails
// because text_skip_blank stops at the 'k'.
bool parse_whole_int(const char* t, int32_t* v) {
  const char* end = nullptr;
  if (text_parse_int(t, &end, v) != 0) return false;
  return *text_skip_blank(end) == 0;
}

// The value comes back scaled by 10^decimals: "2.4" with 1 decimal is 24, and "144.8" with 6
// decimals is 144800000.
bool parse_whole_fixed(const char* t, int32_t decimals, int32_t* v) {
  const char* end = nullptr;
  if (text_parse_fixed(t, &end, decimals, v) != 0) return false;
  return *text_skip_blank(end) == 0;
}

// Prints line as it stands after cut_comment, which is the value without its note.
[[noreturn]] void bad_setting(txt_stored role) {
  rx_fatal(TX("Settings file %s, line for %s: \"%s\" is not valid."), rx_prog->settings_file, role, line);
}

// ---- options ----

}  // namespace

// word is the whole option word, such as -v600, so the message shows exactly what was typed.
void rx_bad_option(const char* word) { rx_fatal(TX("Option %s is not valid."), word); }

// value is the text after the option letter, and lo..hi is inclusive. For -v600, value is "600",
// which is above 500, so "Option -v600 is not valid." ends the program.
int32_t rx_option_int(const char* word, const char* value, int32_t lo, int32_t hi) {
  int32_t v;
  if (!parse_whole_int(value, &v) || v < lo || v > hi) rx_bad_option(word);
  return v;
}

// Only 0 and 1 pass; -q2 is refused rather than read as on.
bool rx_option_switch(const char* word, const char* value) { return rx_option_int(word, value, 0, 1) != 0; }

void rx_print_on_off(txt_stored what, bool on) { txt_print(on ? TX("%s on\n") : TX("%s off\n"), what); }

namespace {

int32_t option_fixed(const char* word, const char* value, int32_t decimals, int32_t lo, int32_t hi) {
  int32_t v;
  if (!parse_whole_fixed(value, decimals, &v) || v < lo || v > hi) rx_bad_option(word);
  return v;
}

[[noreturn]] void print_option_help();

}  // namespace

// -h takes no value, so -hx is refused. Otherwise the help is printed and the program exits.
void rx_opt_help(const char* word, const char* value) {
  if (*value) rx_bad_option(word);
  print_option_help();
}

// Each branch clears the other network choice, so the last -o given wins.
void rx_opt_output(const char* word, const char* value) {
  if (value[0] == 'T') {
    // The port is the text after 'T': -oT8000 gives port 8000, while -oT80 is refused because it
    // is below 256.
    rx.net_tcp_port.store(rx_option_int(word, value + 1, 256, 65535));
    rx.net_shm_key.store(0);
    txt_print(TX("Network output over TCP, port %i\n"), rx.net_tcp_port.load());
    return;
  }
  int32_t n = rx_option_int(word, value, 1, 65535);
  // One number covers two meanings. -o3 becomes sound device index 2, counted from zero. -o4000
  // becomes shared-memory key 4000, which rx_net_output then reports as network output.
  if (n <= 255) {
    rx.sound_device.store(n - 1);
    rx.net_shm_key.store(0);
    rx.net_tcp_port.store(0);
    txt_print(TX("Sound output device %i\n"), n);
  } else {
    rx.net_shm_key.store(n);
    rx.net_tcp_port.store(0);
    txt_print(TX("Network output over shared memory, key %i\n"), n);
  }
}

void rx_opt_frequency(const char* word, const char* value) {
  // MHz with 6 decimals becomes Hz: -f144.8 gives 144800000. A negative value is refused by the
  // lower bound of 0.
  rx.freq_hz.store(option_fixed(word, value, 6, 0, 2147483647));
  txt_print(TX("Frequency %i Hz\n"), rx.freq_hz.load());
}

void rx_opt_noise(const char* word, const char* value) {
  rx_set_noise_filter(rx_option_int(word, value, 0, 2));
  // The echo reads back what rx_set_noise_filter stored, not the value that was typed.
  txt_print(TX("Noise filter mode %i\n"), rx.noise_mode.load());
}

void rx_opt_fm_precise(const char* word, const char* value) {
  rx_set_fm_precise(rx_option_switch(word, value));
  rx_print_on_off(TX("Precise FM discriminator"), rx.fm_precise.load());
}

void rx_opt_volume(const char* word, const char* value) {
  // As with the noise filter, the echo shows the volume the setter stored.
  rx_set_volume(rx_option_int(word, value, 0, 500));
  txt_print(TX("Volume %i%%\n"), rx.volume.load());
}

void rx_opt_window(const char* word, const char* value) {
  // The value after the letter must begin with "sl", as in -wsl50,50.
  if (value[0] != 's' || value[1] != 'l') rx_bad_option(word);
  const char* end = nullptr;
  int32_t a, b;
  // a is read from "50,50". end must stop on the separator; if a runs to the end of the word,
  // there is no b, and the option is refused.
  if (text_parse_int(value + 2, &end, &a) != 0 || *end == 0) rx_bad_option(word);
  // end + 1 skips the single separator character, the comma, and b must fill the rest of the word.
  if (!parse_whole_int(end + 1, &b)) rx_bad_option(word);
  rx.disp_place_a = a;
  rx.disp_place_b = b;
  txt_print(TX("Display window placement %i, %i\n"), a, b);
}

void rx_opt_u(const char* word, const char* value) {
  rx.disp_option_u.store(rx_option_switch(word, value));
  rx_print_on_off(TX("Display option U"), rx.disp_option_u.load());
}

void rx_opt_z(const char* word, const char* value) {
  rx.disp_option_z.store(rx_option_switch(word, value));
  rx_print_on_off(TX("Display option Z"), rx.disp_option_z.load());
}

void rx_opt_scan(const char* word, const char* value) {
  // A plain flag; rx_parse_options counts it against -rc and -rv once all options have been read.
  rx.opt_scan = rx_option_switch(word, value);
  rx_print_on_off(TX("Channel scan at start-up"), rx.opt_scan);
}

void rx_opt_console(const char* word, const char* value) {
  // A bit mask: -_3 sets both bits and prints both lines, while -_0 prints nothing.
  rx.console_option = rx_option_int(word, value, 0, 3);
  if (rx.console_option & 1) txt_print(TX("The console window is left as it is on this system.\n"));
  if (rx.console_option & 2) txt_print(TX("The display window starts minimised.\n"));
}

// Only the bandwidths of the filters themselves, in kHz with one decimal,
// select one: the filter of table A with that passband, in the table in use.
void rx_opt_bandwidth_exact(const char* word, const char* value) {
  int32_t tenths_khz;
  if (!parse_whole_fixed(value, 1, &tenths_khz)) rx_bad_option(word);
  // The filter tables are designed first, so their passbands exist before they are compared.
  dsp_filters_design();
  for (int32_t i = 0; i < dsp_filter_count; i++) {
    // Tenths of kHz become Hz: -b12.5 gives 125, times 100 is 12500 Hz. Only table A (index 0) is
    // searched. The product is taken in 64 bits, so a huge value cannot wrap into a match.
    if (int64_t{dsp_filter_tables[0][i].pass_hz} != int64_t{tenths_khz} * 100) continue;
    rx_select_filter(i);
    rx_print_filter();
    return;
  }
  // Reached only when no passband equals the value exactly.
  rx_bad_option(word);
}

void rx_opt_table_alone(const char* word, const char* value) {
  rx.filter_table.store(rx_option_int(word, value, 0, 1));
  // 0 or 1 becomes the letter 'A' or 'B'.
  txt_print(TX("Filter table %s, from the next filter choice on\n"), txt_char('A' + rx.filter_table.load()));
}

void rx_opt_directory_workers(const char* word, const char* value) {
  // Only "c" and "v" exactly are accepted. Both -rc and -rv arrive here through opt_workers.
  if (text_compare(value, TX("c")) == 0) {
    rx.opt_rc = true;
    txt_print(TX("Directory command worker at start-up\n"));
  } else if (text_compare(value, TX("v")) == 0) {
    rx.opt_rv = true;
    txt_print(TX("Directory request worker at start-up\n"));
  } else {
    rx_bad_option(word);
  }
}

namespace {

void opt_timing(const char* word, const char* value) {
  int32_t m = rx_option_int(word, value, 0, 2);
  rx.timing_mode.store(m);
  // The processor-load thread flag is set only for mode 1; modes 0 and 2 clear it.
  rx.cpu_load_on.store(m == 1);
  txt_print(TX("Timing report mode %i\n"), m);
}

void opt_switch(const char* word, const char* value) {
  rx.device_switch.store(rx_option_switch(word, value));
  rx_print_on_off(TX("Device switch"), rx.device_switch.load());
}

void set_serial(const char* word, const char* serial, int32_t n) {
  // Longer than the field that keeps it: no device can carry it.
  if (n >= static_cast<int32_t>(sizeof rx.device_serial)) rx_bad_option(word);
  text_copy_n(rx.device_serial, serial, n);
  text_trim_right(rx.device_serial);
  text_trim_left(rx.device_serial);
  // A serial made only of blanks trims to empty and is refused.
  if (rx.device_serial[0] == 0) rx_bad_option(word);
  // Index -1 together with a non-empty serial selects the device by serial. opt_device's number
  // branch clears the serial again, so the later of the two options wins.
  rx.device_index.store(-1);
  txt_print(TX("Device serial %s\n"), rx.device_serial);
}

// -i<n> is a device number 0..255 written without leading zeros; a serial is
// -i=SERIAL or -iS:SERIAL (a shell passes both unchanged) or -i"SERIAL" when
// the quotes reach the program. Anything else is refused, so a serial whose
// quotes the shell removed (-i00000001) never opens device 1.
void opt_device(const char* word, const char* value) {
  if (value[0] == '"') {
    // For -i"AB12", value is "AB12" with both quotes; n = 5 counts 'AB12"', and value[n] is the
    // closing quote, so n drops to 4. Without a closing quote the rest is taken whole. A lone -i"
    // gives n = 0 and is refused as an empty serial.
    int32_t n = text_len(value + 1);
    if (n > 0 && value[n] == '"') n--;
    set_serial(word, value + 1, n);
    return;
  }
  if (value[0] == '=') {
    set_serial(word, value + 1, text_len(value + 1));
    return;
  }
  if ((value[0] == 'S' || value[0] == 's') && value[1] == ':') {
    set_serial(word, value + 2, text_len(value + 2));
    return;
  }
  const int32_t n = text_len(value);
  // One to three characters, with no leading zero except "0" itself: "007" is refused, while "256"
  // passes here and fails the range check below.
  bool digits = n >= 1 && n <= 3 && (value[0] != '0' || n == 1);
  for (int32_t i = 0; i < n && digits; i++) digits = value[i] >= '0' && value[i] <= '9';
  if (!digits)
    rx_fatal(TX("Option %s is not valid: a device number is 0..255 without leading zeros; "
                "give a serial as -i=%s"),
             word, value);
  // Stored counting from zero: -i1 gives 0, and -i0 gives -1, which is printed as the first usable
  // device. Clearing the serial lets the number override an earlier serial.
  rx.device_index.store(rx_option_int(word, value, 0, 255) - 1);
  rx.device_serial[0] = 0;
  if (rx.device_index.load() < 0)
    txt_print(TX("Device: the first usable one\n"));
  else
    txt_print(TX("Device %i\n"), rx.device_index.load() + 1);
}

void opt_correction(const char* word, const char* value) {
  // Kept in tenths of a ppm: -P12.5 is stored as 125.
  rx.ppm_tenths.store(option_fixed(word, value, 1, -9999, 9999));
  txt_print(TX("Frequency correction %.1i ppm\n"), rx.ppm_tenths.load());
}

void opt_gain(const char* word, const char* value) {
  // Any value that parses is accepted, kept in tenths of a dB; the tuner's nearest value is chosen
  // elsewhere.
  rx.gain_request.store(option_fixed(word, value, 1, -2147483647, 2147483647));
  txt_print(TX("Gain %.1i dB requested\n"), rx.gain_request.load());
}

void opt_bandwidth(const char* word, const char* value) {
  // The sign carries the forcing and the magnitude carries the bandwidth.
  const int32_t tenths_khz = option_fixed(word, value, 1, -2147483647, 2147483647);
  // In 64 bits: a huge bandwidth picks the widest filter, not a wrapped one.
  int64_t hz = static_cast<int64_t>(tenths_khz < 0 ? -int64_t{tenths_khz} : tenths_khz) * 100;
  // With the largest input of 2147483647 tenths, 64-bit Hz would be 214748364700, so it is clamped
  // to INT32_MAX and picks the widest filter.
  if (hz > INT32_MAX) hz = INT32_MAX;
  rx_select_filter_by_bw(static_cast<int32_t>(hz));
  rx_print_filter();
  // Only a negative value sets bw_forced: -b-12.5 selects the filter nearest 12500 Hz and forces
  // 12500 Hz on remote and scan commands.
  if (tenths_khz < 0) {
    rx.bw_forced.store(static_cast<int32_t>(hz));
    txt_print(TX("Remote and scan commands use %,i Hz.\n"), static_cast<int32_t>(hz));
  }
}

void opt_table(const char* word, const char* value) {
  rx_select_table(rx_option_int(word, value, 0, 1));
  rx_print_filter();
}

void opt_tracking(const char* word, const char* value) {
  rx.afc_on.store(rx_option_switch(word, value));
  rx_print_on_off(TX("Frequency tracking"), rx.afc_on.load());
}

void opt_squelch(const char* word, const char* value) {
  rx_set_squelch(rx_option_switch(word, value));
  rx_print_on_off(TX("Squelch"), rx.squelch_on.load());
}

void opt_survey(const char* word, const char* value) {
  rx.scan_list_number = rx_option_int(word, value, 0, 999);
  txt_print(TX("Survey list number %i\n"), rx.scan_list_number);
}

void opt_workers(const char* word, const char* value) {
  // Anything but "f" goes to the directory workers, which accept only "c" and "v". -rf sets batch
  // mode, which the final worker count does not include.
  if (text_compare(value, TX("f")) != 0) {
    rx_opt_directory_workers(word, value);
    return;
  }
  rx.batch_mode = true;
  txt_print(TX("Batch signal search\n"));
}

}  // namespace

// The option table: dispatch and help in one. Entries without a letter are
// help lines only; rx_help_pause waits for a key on a terminal.
const rx_option_entry rx_options_a[] = {
    {0, nullptr, TX("Each option is one word: a minus sign, a letter and the value written")},
    {0, nullptr, TX("directly after the letter, e.g. -f144.8 -v80 -i=SERIAL.")},
    {0, nullptr, TX("Later options override earlier ones. The word -! skips the settings file.")},
    {0, nullptr, TX("A bad option or settings line ends the program with exit code 1 and a")},
    {0, nullptr, TX("message that names the option word or the settings line.")},
    {0, nullptr, TX("")},
    {0, nullptr, TX("Device")},
    {'i', opt_device, TX("  -i<n>         device number n as listed at start (1 = first, no leading zeros);")},
    {0, nullptr, TX("                -i0 takes the first usable device")},
    {0, nullptr, TX("  -i=SERIAL     the device with this serial text (letter case ignored);")},
    {0, nullptr, TX("                also -iS:SERIAL, or -i\"SERIAL\" where the quotes reach the program")},
    {0, nullptr, TX("                with the hardware libraries, SoapySDRUtil --find lists the devices")},
    {'f', rx_opt_frequency, TX("  -f<MHz>       listening frequency, up to 6 decimals (-f144.8)")},
    {'g', opt_gain, TX("  -g<dB>        gain; the nearest value the tuner offers is used")},
    {'P', opt_correction, TX("  -P<ppm>       frequency correction, -999.9..999.9")},
    {'T', opt_switch, TX("  -T<0|1>       the device's on/off switch")},
    {0, nullptr, TX("")},
    {0, nullptr, TX("Output")},
    {'o', rx_opt_output, TX("  -o<n>         sound output device n, 1..255 (listed at start)")},
    {0, nullptr, TX("  -o<key>       audio to a network client over shared memory, key 256..65535")},
    {0, nullptr, TX("  -oT<port>     audio to a network client over TCP, port 256..65535")},
    {'v', rx_opt_volume, TX("  -v<percent>   volume, 0..500 (100 leaves the audio as it is)")},
    {'n', rx_opt_noise, TX("  -n<0..2>      noise filter: 0 off, 1 about 3.3 kHz, 2 about 2.5 kHz")},
    {'q', opt_squelch, TX("  -q<0|1>       squelch")},
    {'d', rx_opt_fm_precise, TX("  -d<0|1>       precise FM discriminator (less distortion, more processor time)")},
    {0, nullptr, TX("")},
    {0, nullptr, rx_help_pause},
    {0, nullptr, TX("Channel")},
    {'b', opt_bandwidth, TX("  -b<kHz>       the channel filter nearest to this bandwidth, e.g. -b12.5;")},
    {0, nullptr, TX("                a negative value also forces it on remote and scan commands")},
    {'t', opt_table, TX("  -t<0|1>       channel filter table: 0 = A (moderate edges), 1 = B (1 kHz edges)")},
    {'a', opt_tracking, TX("  -a<0|1>       frequency tracking for the network client")},
    {0, nullptr, TX("")},
    {0, nullptr, TX("Display and diagnostics")},
    {'e', opt_timing, TX("  -e<0..2>      timing report: 0 report only, 1 processor-load thread, 2 automatic")},
    {'u', rx_opt_u, TX("  -u<0|1>       display option U")},
    {'z', rx_opt_z, TX("  -z<0|1>       display option Z")},
    {'w', rx_opt_window, TX("  -wsl<a>,<b>   placement values of the display window (50,50)")},
    {'_', rx_opt_console, TX("  -_<0..3>      bit 0: minimise the console; bit 1: minimise the display")},
    {0, nullptr, TX("")},
    {0, nullptr, TX("Workers (at most one of -s1, -rc and -rv)")},
    {'s', rx_opt_scan, TX("  -s<0|1>       start the channel scan")},
    {'y', opt_survey, TX("  -y<n>         survey list number, 0..999")},
    {'r', opt_workers, TX("  -rc           start the directory command worker")},
    {0, nullptr, TX("  -rv           start the directory request worker")},
    {0, nullptr, TX("  -rf           batch signal search (needs network output)")},
    {'h', rx_opt_help, TX("  -h            this help")},
    {0, nullptr, TX("")},
    {0, nullptr, rx_help_pause},
    {0, nullptr, TX("Settings file (working directory), one value a line, ';' starts a note:")},
    {0, nullptr, TX("  1  sample rate in MHz (2.4)            7  first station file")},
    {0, nullptr, TX("  2  display width in bins (1024)        8  second station file")},
    {0, nullptr, TX("  3  transform size / 1024 (16, 32, 64)  9  units: K = km, B = station field")},
    {0, nullptr, TX("  4  display frames per second           10 station radius")},
    {0, nullptr, TX("  5  frequency steps in Hz; the negative one is the default, 0 ends the list")},
    {0, nullptr, TX("  6  data directory (empty: the working directory)")},
    {0, nullptr, TX("                                         11 latitude and longitude in degrees")},
    {-1, nullptr, TX("")},  // end
};

namespace {

// The option help, paced so it can be read as it comes, with pauses for a
// key (on a terminal), then the key table, then a moment before the end.
void help_line(txt_stored l) {
  // An entry with no text, an rx_help_pause entry, is a pause. Without a terminal it is skipped,
  // so piped help never waits.
  if (!l.s) {
    if (!con_has_terminal()) return;
    txt_fprint(con_std_err, TX("-- press a key --"));
    // Loops until a key arrives; a negative result means none yet.
    while (con_poll_key_idle() < 0) {
    }
    // Carriage returns around blanks erase the prompt, so the next help line starts on a clean
    // line.
    txt_fprint(con_std_err, TX("\r                 \r"));
    return;
  }
  txt_print(TX("%s\n"), l);
  // The 20 ms after each line paces the help so it can be read as it scrolls.
  thr_sleep_ms(20);
}

[[noreturn]] void print_option_help() {
  txt_print(TX("%s - %s\n\n"), rx_prog->name, rx_prog->description);
  txt_print(TX("Usage: %s [options]            (samples from the device)\n"), rx_prog->name);
  if (rx_prog->playback) txt_print(TX("       %s [options] < FILE.IQ  (samples from a recording)\n"), rx_prog->name);
  txt_print(TX("\n"));
  // Walks the program's table up to the letter -1 end entry and prints every help text, including
  // the texts of entries that carry a handler.
  for (const rx_option_entry* e = rx_prog->options; e->letter != -1; e++) help_line(e->help);
  txt_print(TX("\nKeys while running\n"));
  rx_print_key_lines(TX("  "));
  txt_print(TX("\nThe program ends in 5 seconds.\n"));
  // The help ends the program with exit code 0 after the 5-second pause it announces.
  thr_sleep_ms(5000);
  sys_exit(0);
}

}  // namespace

void rx_settings_rate_line(char* text) {
  int32_t v;
  // Only 2.4 is accepted, which reads as 24 with one decimal. The offset is then fixed at 600000
  // Hz, a quarter of the 2400000 Hz rate.
  if (!parse_whole_fixed(text, 1, &v) || v != 24) bad_setting(TX("the sample rate (2.4 MHz)"));
  rx.sample_rate.store(2400000);
  rx.offset_hz.store(600000);
  txt_print(TX("  sample rate %i kHz\n"), 2400);
}

void rx_read_settings() {
  char path[300];
  // The full path is used only for messages; the file is opened by the name as given.
  if (fs_full_path(rx_prog->settings_file, path) != 0) text_copy(path, rx_prog->settings_file);
  txt_print(TX("Settings file %s\n"), path);
  settings_reader r{fs_null, 0};
  if (fs_open_shared(rx_prog->settings_file, 0, &r.h) != 0)
    rx_fatal(TX("The settings file %s cannot be opened."), path);
  int32_t v;

  // A byte-order mark some editors put in front of the first line.
  next_line(&r);
  // Removing the three bytes moves text_len - 2 bytes: the text after the mark plus its
  // terminator. For a mark followed by "2.4", text_len is 6, and 4 bytes, "2.4" and the
  // terminator, move to the front.
  if (static_cast<uint8_t>(line[0]) == 0xEF && static_cast<uint8_t>(line[1]) == 0xBB &&
      static_cast<uint8_t>(line[2]) == 0xBF)
    mem_move(line + 3, line, static_cast<size_t>(text_len(line)) - 2);
  // The first line belongs to the program, and its handler gets it without its note.
  rx_prog->settings_line_1(cut_comment(line));

  cut_comment(next_line(&r));
  if (!parse_whole_int(line, &v) || v != 1024) bad_setting(TX("the display width (1024)"));
  rx.disp_width = v;
  txt_print(TX("  display width %i\n"), v);

  cut_comment(next_line(&r));
  if (!parse_whole_int(line, &v) || (v != 16 && v != 32 && v != 64)) bad_setting(TX("the transform size (16, 32 or 64)"));
  // The line gives the size in units of 1024: 16 becomes 16384.
  rx.fft_size = v * 1024;
  txt_print(TX("  transform size %i\n"), rx.fft_size);

  cut_comment(next_line(&r));
  if (!parse_whole_int(line, &v) || v < 1 || v > 1000) bad_setting(TX("the display refresh rate"));
  rx.disp_fps = v;
  txt_print(TX("  refresh rate %i\n"), v);

  // Steps: up to 99 words; words that do not parse are skipped; a negative
  // entry marks the default step.
  cut_comment(next_line(&r));
  // Slot 0 starts as the default of 6250 Hz, so a steps line with no usable word still leaves one
  // step.
  rx.step_list[0] = -6250;
  int32_t n = 0;
  int32_t words = text_token_count(line);
  // At most 99 steps are taken, so the 0 end mark written after them lands at index 99 at most.
  for (int32_t w = 1; w <= words && n < 99; w++) {
    text_token_copy(line, w, work);
    int32_t s;
    if (!parse_whole_int(work, &s)) continue;
    if (s == 0) break;  // a 0 ends the list, as it does in the table
    rx.step_list[n++] = s;
  }
  // With no step read, the preset -6250 in slot 0 stays as the only entry.
  if (n == 0) n = 1;
  rx.step_list[n] = 0;
  int32_t def = 0;
  // The search runs from the top, so the last negative entry from index 1 on becomes the default.
  // For "100 -500 1000 -5000" the default is index 3, 5000 Hz. Slot 0 is the default when no later
  // entry is negative.
  for (int32_t i = 99; i >= 1; i--)
    if (i < n && rx.step_list[i] < 0) {
      def = i;
      break;
    }
  rx.step_index.store(def);
  txt_print(TX("  steps"));
  // Steps are kept with their sign, as the default mark, and shown as magnitudes.
  for (int32_t i = 0; i < n; i++) txt_print(TX(" %i"), rx.step_list[i] < 0 ? -rx.step_list[i] : rx.step_list[i]);
  txt_print(TX(" Hz (default %i)\n"), rx.step_list[def] < 0 ? -rx.step_list[def] : rx.step_list[def]);

  // An empty data directory is the working directory. A name that does not
  // fit is refused rather than cut into another name.
  cut_comment(next_line(&r));
  if (text_len(line) > 259) bad_setting(TX("the data directory (at most 259 characters)"));
  text_copy(rx.data_dir, line);
  if (rx.data_dir[0] == 0) {
    txt_print(TX("  data directory: the working directory\n"));
  } else {
    // The full path is only shown; rx.data_dir keeps the text as written.
    if (fs_full_path(rx.data_dir, path) != 0) text_copy(path, rx.data_dir);
    txt_print(TX("  data directory %s\n"), path);
  }

  cut_comment(next_line(&r));
  if (text_len(line) > 259) bad_setting(TX("the station file (at most 259 characters)"));
  text_copy(rx.station_file_1, line);
  cut_comment(next_line(&r));
  if (text_len(line) > 259) bad_setting(TX("the second station file (at most 259 characters)"));
  text_copy(rx.station_file_2, line);
  txt_print(TX("  station files %s, %s\n"), rx.station_file_1, rx.station_file_2);

  cut_comment(next_line(&r));
  // Upper case makes the letters k, b and m count too. K anywhere selects km, even after B. With
  // "k b m", unit_km is set, and since no K follows B, the field form is 'M'.
  text_upper(line);
  rx.unit_km = text_find(line, txt_char('K')) != nullptr;
  char* b = text_find(line, txt_char('B'));
  rx.station_field_shown = b != nullptr;
  rx.station_field_form = 0;
  if (b) {
    char* k = text_find(b, txt_char('K'));
    char* m = text_find(b, txt_char('M'));
    if (k && (!m || k < m)) rx.station_field_form = 'K';
    else if (m) rx.station_field_form = 'M';
  }

  cut_comment(next_line(&r));
  // Two decimals, not negative: "25.5" is stored as 2550 and shown as 25.50 in the unit chosen
  // above.
  if (!parse_whole_fixed(line, 2, &v) || v < 0) bad_setting(TX("the station radius"));
  rx.station_radius = v;
  txt_print(rx.unit_km ? TX("  radius %.2i km\n") : TX("  radius %.2i mi\n"), v);

  cut_comment(next_line(&r));
  const char* end = nullptr;
  int32_t lat, lon;
  // Ten-thousandths of a degree, the unit of rx_station_record's lat and lon. "52.5 13.4" gives
  // 525000 and 134000. Parsing longitude from end makes the two numbers one pair, and any text
  // after it is refused.
  if (text_parse_fixed(line, &end, 4, &lat) != 0 || lat < -899999 || lat > 899999)
    bad_setting(TX("the receiver position"));
  if (text_parse_fixed(end, &end, 4, &lon) != 0 || lon < -1799999 || lon > 1799999 || *text_skip_blank(end) != 0)
    bad_setting(TX("the receiver position"));
  rx.rx_lat = lat;
  rx.rx_lon = lon;
  txt_print(TX("  position %.4i %.4i\n"), lat, lon);
  // Reached only when every line passed; any error ends the program before this point.
  fs_close(r.h);
}

void rx_parse_options(const char* text) {
  // Static, so the 32 KB word buffer is not on the stack.
  static char word[32768];
  int32_t count = text_word_count(text);
  for (int32_t w = 1; w <= count; w++) {
    // A word that cannot be copied ends the parse, and the words after it are not read.
    if (text_word_copy(text, w, word) != 0) break;
    // A word the shell passed with a blank inside comes quoted as a whole
    // ("-i=AB C"): the quotes are not part of it.
    if (word[0] == '"') {
      const int32_t n = text_len(word);
      if (n >= 2 && word[n - 1] == '"') {
        // For the 9-character word "-i=AB C" with its quotes, 7 bytes move left one place and
        // word[7] ends the word, leaving -i=AB C.
        mem_move(word + 1, word, static_cast<size_t>(n) - 2);
        word[n - 2] = 0;
      }
    }
    // A word needs a minus sign and a letter, so "-" alone and "v80" are refused.
    if (word[0] != '-' || word[1] == 0) rx_bad_option(word);
    // Help-only entries have no handler and are passed over even when their letter matches. The
    // search stops at the -1 end entry.
    const rx_option_entry* e = rx_prog->options;
    while (e->letter != -1 && (e->letter != word[1] || e->handler == nullptr)) e++;
    if (e->letter == -1) rx_bad_option(word);
    // The handler gets the whole word for its messages and the text after the letter as its value.
    e->handler(word, word + 2);
  }
  // Counted from what the options leave set, so a repeated or a withdrawn
  // choice is not a second worker.
  if (int32_t(rx.opt_rc) + int32_t(rx.opt_rv) + int32_t(rx.opt_scan) > 1)
    rx_fatal(TX("Only one of -rc, -rv and -s1 may be given."));
}
