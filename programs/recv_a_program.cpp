// recv_a: the receiver for device family A (8-bit I/Q at 2,400,000
// samples/s). Its program record, and the checks of the files that ship with
// it: the device libraries' known builds and their companion files.
#include "programs/recv_a_program.h"

#include "devices/dev_a.h"
#include "devices/dev_a_names.h"
#include "receiver/rx.h"
#include "receiver/rx_chain.h"
#include "receiver/rx_detect.h"
#include "receiver/rx_intake.h"
#include "rx_build_ids.h"  // identifiers the build computed from the files it ships

namespace {

// Maker and product texts of the device model that needs the alternative library.
#define alt_model_maker TX("Simulated Radio Works")
#define alt_model_product TX("SIM-A2 legacy")

// Known builds of the default device library: the full build, the two
// older builds without the extra group or without the switch, and the build
// over the hardware layer (which has neither).
constexpr uint64_t known_library_ids[4] = {rx_build_id_device_library, rx_build_id_device_library_nogroup,
                                           rx_build_id_device_library_noswitch,
                                           rx_build_id_device_library_hardware};
// The only known build of the alternative library.
constexpr uint64_t known_alt_library_id = rx_build_id_alt_library;
// The default library build that lets the model above work with it; any
// other build makes the model switch to the alternative library.
constexpr uint64_t alt_rule_library_id = rx_build_id_device_library;
// The library build whose prerequisite library is checked as well.
constexpr uint64_t library_id_needing_prerequisite_check = rx_build_id_device_library;
constexpr uint64_t prerequisite_id = rx_build_id_prerequisite;

bool is_alt(txt_stored name) { return text_compare(name, dev_alt_library_name()) == 0; }

// The prerequisite ships beside the program and is checked at every start.
// The alternative library matters only for the model that needs it: a copy
// that is present must be the known build, a missing one is explained when
// that model is found.
void check_companions() {
  rx_check_shipped_file(dev_prerequisite_library_name(), prerequisite_id);
  if (rx_shipped_file_id(dev_alt_library_name()) != 0) rx_check_shipped_file(dev_alt_library_name(), known_alt_library_id);
}

[[noreturn]] void alt_missing(txt_stored name) {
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

// Library verification: the file must exist and be one of the known builds;
// the default library also needs its companion file.
void check_library(txt_stored name) {
  const uint64_t id = rx_shipped_file_id(name);
  const bool alt = is_alt(name);
  if (id == 0) {
    if (alt) alt_missing(name);
    rx_fatal(TX("The device library %s is missing or unreadable."), name);
  }
  bool known = false;
  if (alt) {
    known = id == known_alt_library_id;
  } else {
    for (uint64_t k : known_library_ids) known = known || id == k;
  }
  if (!known) rx_fatal(TX("The device library %s is not a known build (identifier %~x)."), name, id);
  if (!alt && id == library_id_needing_prerequisite_check)
    rx_check_shipped_file(dev_prerequisite_library_name(), prerequisite_id);
}

[[noreturn]] void library_missing(txt_stored name, int32_t load_result) {
  if (load_result == dev_load_no_prerequisite)
    rx_fatal(TX("The library %s that the device library needs cannot be loaded."), dev_prerequisite_library_name());
  rx_fatal(TX("%s is missing"), name);
}

txt_stored library_for_model(const char* maker, const char* product, txt_stored current) {
  if (text_compare_nocase(maker, alt_model_maker) != 0 || text_compare_nocase(product, alt_model_product) != 0 ||
      text_compare(current, dev_default_library_name()) != 0)
    return current;
  if (rx_shipped_file_id(dev_default_library_name()) == alt_rule_library_id) {
    txt_print(TX("This device model works with the default library.\n"));
    return current;
  }
  return dev_alt_library_name();
}

}  // namespace

const rx_program recv_a_program = {
    .name = TX("recv_a"),
    .description = TX("receiver for device family A"),
    .settings_file = TX("recv_a.ini"),
    .release_major = 1,
    .release_minor = 0,
    .sample_bits = 8,
    .sample_rate = 2400000,
    .chunk_bytes = 6400,
    .block_count = 8,
    .block_bytes = 307200,
    .front = &rx_front_8bit,
    .playback = true,
    .am = true,
    .ring_bytes = 0,
    .dc_fixed = false,
    .dc_i = 0,
    .dc_q = 0,
    .processing = rx_processing_thread,
    .device = &dev_a_ops,
    .flow = &rx_flow_indexed,
    .device_library = DEV_A_LIBRARY,
    .tune_attempts = 4,
    .tune_lost_device = true,
    .settings_line_1_role = TX("the sample rate"),
    .settings_line_1 = rx_settings_rate_line,
    .keys = rx_keys_a,
    .options = rx_options_a,
    .keys_begin = rx_keys_a_begin,
    .keys_end = rx_keys_a_end,
    .keys_during_scan = false,
    .scan = &rx_scan_squelched,
    .detectors = rx_detect_install,
    .client_switches_detector = true,
    .status_names_scan = true,
    .title_gain = true,
    .server_priority = thr_lowest,
    .sound_buffers = 20,
    .sound_buffer_bytes = 4800,
    .loop_ms = 100,
    .loop_idle_only = false,
    .priority_first = true,
    .load_thread = true,
    .display_place_a = 50,
    .display_place_b = 50,
    .check_companions = check_companions,
    .check_library = check_library,
    .library_missing = library_missing,
    .library_for_model = library_for_model,
};
