#pragma once
// Pieces shared by the updater's own files (and its tests); not for other modules.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "internal/errors/errors.hpp"

namespace veldan::updater {

// Local files are hashed in blocks of this size.
inline constexpr size_t hashBlockSize = size_t{1} << 20;

// Marks the temporary files that a file is written to before it replaces its target:
// ".<name>.veldan-tmp-<random>" beside the target. One left behind by a crash is a stray
// for the next clean-up pass.
inline constexpr std::string_view tempMarker = ".veldan-tmp-";

// SHA-256 fed piece by piece, as 64 lower-case hexadecimal digits at the end.
class streamHash {
 public:
  streamHash();
  ~streamHash();
  streamHash(const streamHash&) = delete;
  streamHash& operator=(const streamHash&) = delete;
  void reset();
  void update(std::string_view p);
  std::string final();

 private:
  void* ctx_;
};

// Writes all of data to fd, in pieces that every system accepts. Errors name path.
errors::Error writeAll(int fd, std::string_view data, const std::string& path);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// SHA-256 of the file's whole content (a symbolic link is followed). Errors name the path.
errors::Result<std::string> hashFile(const std::string& path);
// The same over an open file, read from its current offset to the end.
errors::Result<std::string> hashFd(int fd, const std::string& path);

// Makes path hold content: written to a temporary file beside it, then renamed over it, so
// that path always holds either its old or its new content. An existing regular file's
// permission bits carry over; otherwise the file gets 0666 less the umask. The parent
// directory must exist. On failure the temporary file is gone and path is untouched.
errors::Error replaceFile(const std::string& path, std::string_view content);

// What a file looked like when it was hashed ahead of its turn.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const struct stat& st);

// A file changed this shortly before its hash began is hashed again at its turn: file systems
// keep times as coarse as seconds, so a change after the hash could leave the same times.
inline constexpr std::chrono::nanoseconds racyWindow = std::chrono::seconds(2);

// Whether a digest taken ahead, of a file that looked like then when its hash began at
// hashedAtNs (wall clock), still stands for the file that looks like now.
bool aheadStillValid(const FileStamp& then, const FileStamp& now, int64_t hashedAtNs);

// Local files are hashed ahead of their turn on at most this many threads, at most
// hashAheadWindow files ahead, unless the updater's options ask for one file at a time.
// While one worker is on a runtime's largest file (lib/modules, over 100 MiB) the others need
// some hundreds of MiB of files ahead to stay busy: thousands of typical files. A result held
// ahead is a digest and a stamp, so the window costs well under a MiB.
inline constexpr size_t maxHashWorkers = 4;
inline constexpr size_t hashAheadWindow = 4096;
// Files of at least this size (by the manifest) in the first window are hashed before the rest.
inline constexpr int64_t hashAheadFirstSize = int64_t{16} << 20;

// A fresh temporary name beside path, carrying tempMarker.
std::string tempSibling(const std::string& path);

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

}  // namespace veldan::updater
