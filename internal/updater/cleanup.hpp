#pragma once
// The clean-up pass of a synchronisation: what stands under the destination and the manifest
// does not list goes. For the updater's own files and their tests.
#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/progress/progress.hpp"

namespace veldan::updater {

// Whether names in dir are looked up ignoring letter case, found by creating a probe file
// and looking it up under its upper-case name. False when the probe cannot be made.
bool caseInsensitiveDir(const std::string& dir);

// Identity of a file on disk.
struct FileID {
  uint64_t dev = 0;
  uint64_t ino = 0;
  auto operator<=>(const FileID&) const = default;
};

// The clean-up pass's decision for one non-directory entry under the destination: rel is its
// path relative to the destination as found on disk, id its identity; listed holds the
// manifest's paths, listedIDs the identities of the manifest's files at their local paths.
// Byte-equal paths always match. Where the file system ignores letter case, an entry whose
// name differs only in case is the very file that the manifest names, and the identity tells
// so without knowing the file system's folding rules.
bool keepOnCleanup(const std::string& rel, FileID id, const std::unordered_set<std::string>& listed,
                   const std::set<FileID>& listedIDs, bool caseInsensitive);

// The files a synchronisation placed.
struct Listed {
  std::unordered_set<std::string> names;  // paths relative to the destination
  std::vector<std::string> localPaths;    // where the listed files are
};

// Removes every non-directory entry under dest that keepOnCleanup does not keep, each after a
// PROGRESS_FILE_REMOVED with its relative path. A destination that is a link to a directory is
// walked through. Errors: the walk's, "remove <path>: ...".
errors::Error cleanUp(const std::string& dest, const Listed& listed, const progress::Progress& progress);

}  // namespace veldan::updater
