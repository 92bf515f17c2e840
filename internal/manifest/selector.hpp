#pragma once
// Selector strings: "[!|#]name[:destination]" or "[!|#]file@name[:destination]".
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace veldan::manifest {

// What a selector names: one file of a bundle, or the whole bundle.
enum class SelectorType : int {
  FILE_SELECTOR = 0,
  BUNDLE_SELECTOR = 1,
};
using enum SelectorType;

struct Selector {
  SelectorType Type = BUNDLE_SELECTOR;
  std::string Bundle;
  std::string File;
  std::string Destination;
  bool Verify = true;
  bool Delete = false;
};

// Parses s; the first failing check decides the error. No side effects.
errors::Result<Selector> ParseSelector(std::string_view s);

}  // namespace veldan::manifest
