#pragma once
// Unpacking the fast-load archive of a bundle into a destination that was not there: every
// entry that a listed file names, on a few threads, each into a temporary beside the file's
// place, hashed on the way. For the updater's own files.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/httpx/multi.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/updater/contents.hpp"
#include "internal/zipx/zipx.hpp"

namespace veldan::updater {

// An archive read while it downloads: its central directory comes first, with its tail, by a
// Range request of its own (when the server answers one; otherwise from the download when it
// gets there), and every other byte is read from the download's file once it has been
// written, so that an entry is inflated as soon as its bytes are there. What was read counts
// only if it is what the finished download holds (Faithful). Memory: the tail alone.
class ArrivingArchive final : public zipx::RandomAccess, public std::enable_shared_from_this<ArrivingArchive> {
 public:
  // An archive of size bytes whose last tailBytes are asked for apart.
  ArrivingArchive(uint64_t size, uint64_t tailBytes);

  uint64_t Size() const override { return size_; }
  // Waits until the bytes asked for are there; fails once the download has ended without them.
  errors::Result<size_t> ReadAt(uint64_t offset, std::span<char> buf) override;

  // Asks engine for the tail of url, unless the tail is the whole archive; Done or the engine's
  // end ends it. The archive must be held by a shared_ptr: the request keeps it while it runs.
  void FetchTail(httpx::Multi& engine, const std::string& url);
  // What the download has written so far into its file at path (a WriteWatch).
  void Written(const std::string& path, uint64_t have);
  // The download has ended: complete (its file holds every byte, checked) or not; waiting ends.
  void Done(bool complete);
  // Whether every byte read was the finished file's: the download never started over and the
  // tail fetched apart matches the file's. Only after Done(true).
  bool Faithful();

 private:
  bool tailAnswer(const httpx::Response& r);
  bool tailBody(std::string_view p);
  void tailEnded(bool ok);

  const uint64_t size_;
  const uint64_t tailStart_;
  std::mutex mu_;
  std::condition_variable cv_;
  fsx::UniqueFd fd_;  // the download's file, read-only
  std::string path_;
  uint64_t have_ = 0;
  std::multiset<uint64_t> needs_;  // what each waiting reader waits for the download to reach
  bool restarted_ = false;
  bool ended_ = false, complete_ = false;
  std::string tail_;
  bool tailReady_ = false, tailOver_ = false;
  httpx::Multi* engine_ = nullptr;
  uint64_t tailId_ = 0;
};

// How much of an archive's end to ask for apart, for a bundle of files listed files: its
// central directory with room to spare, within bounds.
uint64_t fastLoadTailBytes(size_t files);

// The archive: a file on disk, content in memory when that is what this run holds, or one
// that is still arriving.
struct FastLoadArchive {
  std::string path;
  Bytes memory;
  std::shared_ptr<ArrivingArchive> arriving;
};

// Hands one unpacked file on: its record, its temporary (empty for a damaged entry that was
// stopped) and whether its digest matched.
using KeepUnpacked = std::function<void(const manifest::File&, std::string, bool)>;

// Unpacks every entry of archive that index (records by path) names into dest and hands each
// to keep in the archive's order. Paths that a file's turn will refuse are left alone. An
// entry is stopped at the first byte past its declared size or its manifest size, so no
// archive fills memory or disk. The first failure in the archive's order is the result; then
// the temporaries made here are gone. Errors: "open fast-load archive: ...", "fast-load
// archive entry <name>: ...", "read fast-load archive entry <name>: ...", the file system's.
errors::Error unpackFastLoad(const FastLoadArchive& archive, const std::map<std::string, const manifest::File*>& index,
                             const std::string& dest, const KeepUnpacked& keep);

}  // namespace veldan::updater
