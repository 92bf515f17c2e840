#pragma once
// Hashing local files ahead of their turn: when a digest taken ahead still stands for the
// file, and how far ahead hashing runs. For the updater's own files and their tests.
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/chans/ordered_ahead.hpp"
#include "internal/digest/digest.hpp"

namespace veldan::updater {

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

// A digest taken ahead of a file's turn, and what the file looked like then.
struct Hashed {
  bool ok = false;  // false: not hashed ahead (not a regular file of its own, or it changed)
  digest::Sum digest;
  FileStamp stamp;  // from the fstat of the file opened for the hash
  int64_t hashedAtNs = 0;
};

// Hashes the regular file at path now; links are not followed. The file's look after the hash is
// left to aheadStillValid at its turn, against the stamp taken when it was opened.
Hashed hashAheadOne(const std::string& path);

// Hashes the files at paths (a null one is skipped) ahead of their turn, on a few threads;
// sizes are the manifest's, which decide only the order of the first window. The paths stay
// the caller's and must outlive the result.
std::unique_ptr<chans::OrderedAhead<Hashed>> hashAhead(std::vector<const std::string*> paths,
                                                       const std::vector<int64_t>& sizes);

// Local files are hashed ahead of their turn on at most this many threads, at most
// hashAheadWindow files ahead, unless the updater's options ask for one file at a time.
// While one worker is on a runtime's largest file (lib/modules, over 100 MiB) the others need
// some hundreds of MiB of files ahead to stay busy: thousands of typical files. A result held
// ahead is a digest and a stamp, so the window costs well under a MiB.
inline constexpr size_t maxHashWorkers = 4;
inline constexpr size_t hashAheadWindow = 4096;
// Files built from chunks ahead of their turn: at most this many at once, and ahead. Each holds
// a temporary of its file's size beside it until its turn.
inline constexpr size_t maxBuildsAhead = 4;
// The fast-load archive is unpacked on at most this many threads, a handle on the archive each.
inline constexpr size_t maxUnpackThreads = 4;
// Files of at least this size (by the manifest) in the first window are hashed before the rest.
inline constexpr int64_t hashAheadFirstSize = int64_t{16} << 20;

}  // namespace veldan::updater
