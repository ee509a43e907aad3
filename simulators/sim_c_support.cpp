// One of the four support libraries of the simulated device library C, which
// links against all four: a missing one makes the device library fail to
// load, as a missing runtime library of real hardware does. The receiver
// tries each by name before it loads the device library. SIMC_SUPPORT_ENTRY
// names the one entry each build exports.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t SIMC_SUPPORT_ENTRY(void) { return 1; }
