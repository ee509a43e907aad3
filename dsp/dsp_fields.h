// Fields of sample intake, front end, channel filter, squelch and demodulation.
#pragma once
#include <atomic>
#include <cstdint>

struct rx_chain_fields {
};
