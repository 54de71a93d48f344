// Byte-level helpers for register data.
#pragma once

#include <cstdint>
#include <span>

namespace agentkit::utils {

// Swaps the two bytes of every 16-bit pair in place; an odd last byte stays where it is.
std::span<std::uint8_t> ReverseBytePairs(std::span<std::uint8_t> buffer);

}  // namespace agentkit::utils
