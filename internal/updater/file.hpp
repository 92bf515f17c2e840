#pragma once
// Verifying fetched content and putting files in place. For the updater's own files.
#include <cstddef>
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

// Renames the verified file at from over target, keeping an existing regular file's
// permission bits (0666 less the umask for a new one); across file systems it is copied.
errors::Error moveInto(const std::string& from, const std::string& target);

}  // namespace veldan::updater
