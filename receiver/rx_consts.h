// Fixed values of the receiver core.
#pragma once
#include <cstdint>
#include "rx_build_ids.h"  // identifiers the build computed from the files it ships
#include "runtime/stored_text.h"

// Settings file read from the working directory at start-up.
#define rx_settings_file_name TX("recv_a.ini")
// An argument text equal to this skips the settings file.
#define rx_skip_settings_text TX("-!")
// Serial given to a device whose texts cannot be read; such a device is unusable.
#define rx_placeholder_serial TX("<unreadable>")
// Maker and product texts of the device model that needs the alternative library.
#define rx_alt_model_maker TX("Simulated Radio Works")
#define rx_alt_model_product TX("SIM-A2 legacy")
// Companion file checked beside the default device library.
#define rx_companion_file_name dev_prerequisite_library_name()

// Known builds of the default device library: the full build and the two
// older builds without the extra group or without the switch.
constexpr uint64_t rx_known_library_ids[3] = {rx_build_id_device_library, rx_build_id_device_library_nogroup,
                                              rx_build_id_device_library_noswitch};
// The only known build of the alternative library.
constexpr uint64_t rx_known_alt_library_id = rx_build_id_alt_library;
// The default library build that makes the device model above switch to the
// alternative library is any build other than this one.
constexpr uint64_t rx_alt_rule_library_id = rx_build_id_device_library;
// The library build whose prerequisite library is checked as well.
constexpr uint64_t rx_library_id_needing_prerequisite_check = rx_build_id_device_library;
constexpr uint64_t rx_companion_file_id = rx_build_id_prerequisite;
constexpr uint64_t rx_prerequisite_id = rx_build_id_prerequisite;
