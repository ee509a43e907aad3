// Fields of start-up, main loop, keys, options and settings.
#pragma once
#include <atomic>
#include <cstdint>

struct rx_core_fields {
};
