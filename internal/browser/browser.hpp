#pragma once
// The user's web browser, for the pages the launcher shows.
#include <string>

#include "internal/errors/errors.hpp"

namespace veldan::browser {

// Opens url in the user's browser: starts the platform's opener ("open" on macOS) with url as
// its only argument, no shell, and returns at once. Errors: the failure to start it.
// The child is reaped in the background. Safe from any thread.
errors::Error OpenURL(const std::string& url);

// OpenURL with the opener given (for tests).
errors::Error openURLWith(const std::string& program, const std::string& url);

}  // namespace veldan::browser
