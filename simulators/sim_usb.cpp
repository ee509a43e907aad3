// Prerequisite library of the simulated device library A. The device library
// links against it, so a missing copy makes loading the device library fail
// the way a missing transport library does with real hardware.
#include <atomic>
#include <cstdint>

#define SIMUSB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<uint32_t> simusb_sessions{0};
}

// Opened by the device library once per device open; the count only serves
// as a link that cannot be optimised away.
SIMUSB_EXPORT uint32_t simusb_session_open(void) { return simusb_sessions.fetch_add(1) + 1; }

SIMUSB_EXPORT int32_t simusb_version(void) { return 0x0100; }
