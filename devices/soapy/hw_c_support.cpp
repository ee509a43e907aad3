// One of the four support libraries of device library C over the hardware
// layer. Library C links all four, so it does not load without them, and
// the receiver tries each by name before it loads the library itself. They
// carry no work of their own: the hardware layer does the device's. The
// build names the one entry each exports (HWC_SUPPORT_ENTRY).
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t HWC_SUPPORT_ENTRY(void) { return 1; }
