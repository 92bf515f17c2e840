#pragma once
// The launcher's own files under the base path, kept together in one hidden folder: partial
// downloads that a later run resumes, and whatever else the launcher must remember between
// runs. No bundle synchronisation walks, cleans or writes into it.
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace veldan::state {

inline constexpr std::string_view dirName = ".veldan";

// "<basePath>/.veldan", cleaned. Touches nothing.
std::string Dir(const std::string& basePath);

// Where interrupted downloads wait to be resumed: "<basePath>/.veldan/partials".
std::string PartialsDir(const std::string& basePath);

// The highest serial of every signed document this installation has accepted:
// "<basePath>/.veldan/serials.json".
std::string SerialsPath(const std::string& basePath);

// True when the cleaned path is the launcher's folder under basePath or lies inside it.
bool Inside(const std::string& basePath, const std::string& path);

// What the last run whose synchronisations succeeded launched, for an offline start:
// "<basePath>/.veldan/last-launch.json".
std::string LaunchRecordPath(const std::string& basePath);

// Replaces the launch record with content, creating the launcher's folder when needed. Crash
// safe: the record holds its old or its new content at every moment, and the new content is on
// stable storage before it takes the old one's place. Errors: the file system's.
errors::Error WriteLaunchRecord(const std::string& basePath, std::string_view content);

// The launch record's content; nullopt when there is none. Errors: the file system's.
errors::Result<std::optional<std::string>> ReadLaunchRecord(const std::string& basePath);

// Creates dir with its missing parents (mode 0777 less the umask). Safe to call from several
// processes at once.
errors::Error Ensure(const std::string& dir);

}  // namespace veldan::state
