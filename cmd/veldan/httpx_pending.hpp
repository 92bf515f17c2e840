#pragma once
// Stand-ins for the process-wide network settings of the HTTP layer until it provides them;
// the entry point calls them in one place. Remove this file when internal/httpx declares them.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace veldan::httpx {

inline errors::Error SetProxy(std::string_view choice) {
  if (choice == "none") return {};
  return errors::New("proxies are not supported by this build");
}

inline std::string RedactURL(std::string_view url) { return std::string(url); }

inline void SetMaxRate(uint64_t) {}

}  // namespace veldan::httpx
