// Fields of the front end (shift, mix, decimation) and the channel filter selection.
#pragma once
#include <atomic>
#include <cstdint>

struct rx_front_fields {
};
