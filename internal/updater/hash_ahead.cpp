#include "internal/updater/hash_ahead.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"

namespace veldan::updater {
namespace {

template <class T>
int64_t nanos(const T& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

// The platforms name the precise times differently.
template <class S>
int64_t mtimeOf(const S& st) {
  if constexpr (requires { st.st_mtim; }) {
    return nanos(st.st_mtim);
  } else if constexpr (requires { st.st_mtimespec; }) {
    return nanos(st.st_mtimespec);
  } else {
    return static_cast<int64_t>(st.st_mtime) * 1'000'000'000;
  }
}
template <class S>
int64_t ctimeOf(const S& st) {
  if constexpr (requires { st.st_ctim; }) {
    return nanos(st.st_ctim);
  } else if constexpr (requires { st.st_ctimespec; }) {
    return nanos(st.st_ctimespec);
  } else {
    return static_cast<int64_t>(st.st_ctime) * 1'000'000'000;
  }
}

}  // namespace

FileStamp stampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          mtimeOf(st), ctimeOf(st)};
}

bool aheadStillValid(const FileStamp& then, const FileStamp& now, int64_t hashedAtNs) {
  return then == now && then.ctimeNs < hashedAtNs - racyWindow.count();
}

Hashed hashAheadOne(const std::string& path) {
  Hashed h;
  h.hashedAtNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Only regular files of their own are hashed ahead (a FIFO in a file's place cannot hold a
  // worker, a link is not followed); anything else is left to the file's turn.
  auto o = fsx::OpenRegularToRead(path);
  if (!o) return h;
  auto sum = digest::HashFdSum(o->fd.get(), o->st.st_size, path);
  if (!sum) return h;
  h.ok = true;
  h.digest = *sum;
  h.stamp = stampOf(o->st);
  return h;
}

// Hashes the files at paths ahead of their turn. The large files of the first window (by the
// manifest's sizes, which decide nothing else) start first: started in their turn, one of them
// (a runtime's lib/modules) would still be hashing on one worker long after the others ran out
// of work.
std::unique_ptr<chans::OrderedAhead<Hashed>> hashAhead(std::vector<const std::string*> paths,
                                                       const std::vector<int64_t>& sizes) {
  const size_t first = std::min(hashAheadWindow, paths.size());
  std::vector<size_t> order;
  order.reserve(first);
  for (size_t i = 0; i < first; ++i) {
    if (sizes[i] >= hashAheadFirstSize) order.push_back(i);
  }
  for (size_t i = 0; i < first; ++i) {
    if (sizes[i] < hashAheadFirstSize) order.push_back(i);
  }
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t n = paths.size();
  return std::make_unique<chans::OrderedAhead<Hashed>>(
      n, hashAheadWindow, std::min(cores, maxHashWorkers),
      [paths = std::move(paths)](size_t i) { return paths[i] ? hashAheadOne(*paths[i]) : Hashed{}; }, order);
}

}  // namespace veldan::updater
