#pragma once
// Planning a file's turn of a synchronisation: what stands in its place and on the way to it,
// looked at without changing anything, and what the file therefore needs. Also the look at the
// destination before anything is written: what is likely to be fetched, and whether it fits.
// For the updater's own files and their tests.
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/paths/confined.hpp"
#include "internal/updater/hash_ahead.hpp"

namespace veldan::updater {

enum class Need {
  Nothing,     // intact: PROGRESS_FILE_OK
  Unverified,  // present, not checked: PROGRESS_NO_NEED_TO_VERIFY
  Fetch,       // missing: PROGRESS_FILE_NEW
  Repair,      // damaged or in the way: PROGRESS_FILE_CORRUPT
};

// What must go before the file can be written.
enum class Clear {
  Nothing,
  LinkedDir,   // a symbolic link where one of the file's directories belongs
  BlockedDir,  // another non-directory where one of the file's directories belongs
  Tree,        // a directory in the file's place
  Entry,       // a link or a special file in the file's place
};

struct Plan {
  Need need = Need::Fetch;
  Clear clear = Clear::Nothing;
  std::string clearPath;

  Plan(Need n, Clear c = Clear::Nothing, std::string path = {}) : need(n), clear(c), clearPath(std::move(path)) {}
};

// The directories below a destination that one synchronisation found to be real directories, so
// that each is looked at once per run, not once per file below it. Only the run's own changes
// are followed: it forgets a directory before it removes it. One thread.
class KnownDirs {
 public:
  bool Has(std::string_view dir) const;
  // dir is a real directory, and so are all its parents below the destination.
  void Add(std::string_view dir);
  // dir and everything below it are about to go.
  void Forget(std::string_view dir);

  // The lstat of path, a file of a directory the run knows or of the destination: its name
  // looked up in its directory held open while the files of that directory come. Errors:
  // "lstat <path>: ...".
  errors::Result<fsx::Status> Lstat(const std::string& path) { return looker_.Lstat(path); }

 private:
  std::set<std::string, std::less<>> dirs_;
  std::string last_;  // the one added last: the files of a directory mostly come together
  fsx::Looker looker_;
};

// Looks at the file at target and the directories it lies in below target's root without
// changing anything. A link standing for one of the bundle's directories is never written
// through: a bundle's directories are real ones. ahead, when given, is the file's digest taken
// ahead of its turn; it counts only while the file still looks as it did then. verify off: a
// present file is Unverified. known, when given, holds the directories already looked at in this
// run and takes those found now. Errors: "lstat <path>: ...", the hash's.
errors::Result<Plan> planFile(const manifest::File& file, const paths::Confined& target, bool verify,
                              const Hashed* ahead, KnownDirs* known = nullptr);

// Whether path is a regular file (a link is not followed).
bool isRegular(const std::string& path);

// Which files a synchronisation of bundle into dest is about to fetch, from the manifest and a
// look at what stands on disk, without hashing: a file missing, not a regular file, or of
// another size than the manifest's (a damaged file of the right size is found at its turn).
// All of them when the destination is not present.
std::vector<bool> likelyFetches(const manifest::Bundle& bundle, const std::string& dest, bool present);
// Each listed file's place under a present dest (paths::Confine of its path), or why it has
// none, and likelyFetches of it: both in one look, shared out to a few threads for many files.
struct Looked {
  std::vector<std::expected<paths::Confined, paths::Refusal>> places;
  std::vector<bool> likely;
};
Looked lookAll(const manifest::Bundle& bundle, const std::string& dest);

// The look before a run (and the places) share out many files to at most this many threads.
inline constexpr size_t maxLookThreads = 8;

// What is about to be fetched against the free space of the file system that takes it. Error:
// "not enough free space in <dir> for bundle <code>: <need> needed, <avail> available (<avail>
// of <need> bytes)".
errors::Error checkFreeSpace(const manifest::Bundle& bundle, const std::string& dest, bool present,
                             const std::vector<bool>& likely);

// need bytes against the free space of the file system that holds dest (or its nearest
// existing parent), with checkFreeSpace's error. For a content that the look before the run
// could not count: a replacement of the same size, a build from chunks, the whole file after it.
errors::Error checkRoom(const manifest::Bundle& bundle, const std::string& dest, uint64_t need);

}  // namespace veldan::updater
