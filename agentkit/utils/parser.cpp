// Byte-level helpers for register data.
#include "agentkit/utils/parser.h"

#include <utility>

namespace agentkit::utils {

std::span<std::uint8_t> ReverseBytePairs(std::span<std::uint8_t> buffer) {
  for (std::size_t i = 1; i < buffer.size(); i += 2) std::swap(buffer[i - 1], buffer[i]);
  return buffer;
}

}  // namespace agentkit::utils
