#pragma once
// Random version-4 UUIDs from the system's secure random source.
#include <array>
#include <cstdint>
#include <string>

#include "internal/errors/errors.hpp"

namespace veldan::uuid {

struct UUID {
  std::array<uint8_t, 16> bytes{};
  // 36 characters, lower-case hexadecimal in groups 8-4-4-4-12.
  std::string String() const;
};

// Draws a version-4 (random, RFC 4122 variant) UUID; fails only when the random source does.
errors::Result<UUID> NewRandom();

}  // namespace veldan::uuid
