#pragma once
// The clean-up pass of a synchronisation: what stands under the destination and the manifest
// does not list goes. For the updater's own files and their tests.
#include <algorithm>
#include <compare>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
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

// The files a synchronisation placed, by their paths relative to the destination: mostly
// views of the manifest's own paths (which outlive it), copies where a path is not its own
// relative place.
class Listed {
 public:
  void Reserve(size_t n) { names_.reserve(n); }
  // A name that outlives this.
  void Add(std::string_view name) { names_.push_back(name); }
  void AddCopy(std::string name) { names_.push_back(owned_.emplace_back(std::move(name))); }
  // Once every name is in: before Contains.
  void Seal();
  // Whether rel is listed. Asked in nearly the listed order (the clean-up walk's), the name
  // after the one found last is tried first. One thread.
  bool Contains(std::string_view rel) const;
  const std::vector<std::string_view>& Names() const { return names_; }

 private:
  std::vector<std::string_view> names_;
  std::deque<std::string> owned_;
  mutable size_t next_ = 0;  // the name after the one Contains found last
};

bool keepOnCleanup(const std::string& rel, FileID id, const Listed& listed, const std::set<FileID>& listedIDs,
                   bool caseInsensitive);

// Whether every non-directory entry under dest is listed as it stands, walked as cleanUp
// walks it and nothing changed: cleanUp would then remove nothing. listed is sealed, and its
// look-ups are this call's alone while it runs. False when the walk fails.
bool onlyListed(const std::string& dest, const Listed& listed);

// Removes every non-directory entry under dest that keepOnCleanup does not keep, each after a
// PROGRESS_FILE_REMOVED with its relative path; listed is sealed. A destination that is a link to a directory is
// walked through. Errors: the walk's, "remove <path>: ...".
errors::Error cleanUp(const std::string& dest, const Listed& listed, const progress::Progress& progress);

}  // namespace veldan::updater
