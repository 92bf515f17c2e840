#pragma once
// Verifying fetched content and putting files in place. For the updater's own files.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/progress/progress.hpp"

namespace veldan::updater {

// Files are copied and hashed in pieces of this size.
inline constexpr size_t copyBlock = size_t{1} << 20;

// Compares the SHA-256 of content with the record's; raises PROGRESS_FILE_CORRUPT on a
// mismatch, then fails with "downloaded file has incorrect hash".
errors::Error verifyDigest(const manifest::File& file, const std::string& digest, const progress::Progress& progress);

// Copies the file at from into place at target through a temporary file beside it, hashing
// what it copies. Returns the digest of what was copied.
errors::Result<std::string> copyInto(const std::string& from, const std::string& target);

// What moveInto knows already, so that it looks at nothing it need not: the permission bits of
// the file at from, and that nothing stands at target (it was planned missing or cleared).
struct Known {
  std::optional<mode_t> fromMode;
  bool targetAbsent = false;
};

// Renames the verified file at from over target, keeping an existing regular file's
// permission bits (0666 less the umask for a new one); across file systems it is copied.
errors::Error moveInto(const std::string& from, const std::string& target, const Known& known = {});

}  // namespace veldan::updater
