// Fixed values of the network transport and of the receivers' link: frame
// markers, scrambling parameters, the challenge constant and the name of the
// shared-memory block. Both ends of a link must use the same values.
#pragma once
#include <cstdint>

#include "runtime/stored_text.h"

// A multiplier must be odd (an even one zeroes the low keystream bits after
// eight bytes, so every frame's keystream would end the same) and its low byte
// must not be 1 (then the low keystream byte only steps by the addend).
constexpr bool net_multiplier_usable(uint32_t m) { return (m & 1u) != 0 && (m & 0xFFu) != 1; }

constexpr uint8_t net_default_marker = 0x57;            // first byte of every frame of a new connection
constexpr uint32_t net_default_mask = 0xA35C96u;        // XOR mask over the 24-bit length word, new connections
constexpr uint32_t net_default_addend = 0x3F1D2C6Bu;    // scrambler addend, new connections
constexpr uint32_t net_default_multiplier = 0x2E6D4B35u;  // scrambler multiplier, new connections

constexpr uint8_t net_rx_marker = 0x64;                 // first byte of every frame between a receiver and its client
constexpr uint32_t net_rx_mask = 0x5B1EC7u;             // XOR mask over the length word on the receivers' link
constexpr uint32_t net_rx_addend = 0x7A41D39Bu;         // scrambler addend on the receivers' link
constexpr uint32_t net_rx_multiplier = 0x6C8E9CF5u;     // scrambler multiplier on the receivers' link
constexpr uint32_t net_rx_challenge_xor = 0x35C9A7E1u;  // c2 = c1 XOR this in a receiver's challenge

static_assert(net_multiplier_usable(net_default_multiplier) && net_multiplier_usable(net_rx_multiplier));
static_assert(net_default_mask <= 0xFFFFFFu && net_rx_mask <= 0xFFFFFFu, "length masks are 24-bit");

// Name of a shared-memory block from its name base and key (the port).
inline txt_stored net_shm_name_format() { return TX("/rxsuite-%s-%u"); }
// Name base of the block a receiver serves its client through.
inline txt_stored net_rx_shm_name_base() { return TX("audio"); }
