#pragma once
// Selector strings: "[!|#]name[:destination]" or "[!|#]file@name[:destination]".
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace veldan::updater {

using SelectorType = int;
inline constexpr SelectorType FILE_SELECTOR = 0;
inline constexpr SelectorType BUNDLE_SELECTOR = 1;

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

}  // namespace veldan::updater
