#pragma once
// Reading the update archive: unpacking it into a directory with every name and link checked,
// and taking the one executable out of it. Pure functions of their arguments and the files
// under the directory; any thread.
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace veldan::selfupdate {

// Unpacks the archive into the existing directory dir. No entry is written outside dir: names
// and link texts are checked lexically, and links already on disk are followed only while
// they stay inside dir. The first failure ends it; what was unpacked before stays.
errors::Error unzip(std::string_view zipBytes, const std::string& dir);

// Clean(dir + "/" + name), or "archive path "<name>" escapes destination" (the name quoted,
// with escapes) when that is not below dir (or dir itself).
errors::Result<std::string> safeJoin(std::string_view dir, std::string_view name);

// The content of the first non-directory entry named "<something>/Contents/MacOS/...".
errors::Result<std::string> extractBundleBinary(std::string_view zipBytes);

}  // namespace veldan::selfupdate
