// Updates from chunks: a file's new content built from the chunks its manifest entry lists,
// most of them copied from what lies on disk already, only the others fetched.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/chunks/chunks.hpp"
#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/logging/logging.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/hash_ahead.hpp"
#include "internal/updater/transfers.hpp"
#include "internal/updater/updater.hpp"

namespace veldan::updater {
namespace {

chunks::Params paramsOf(const Chunking& c) {
  return {static_cast<uint64_t>(c.Min), static_cast<uint64_t>(c.Avg), static_cast<uint64_t>(c.Max)};
}

// A chunk's body, written straight into its range of the file being built.
class rangeSink : public sink {
 public:
  rangeSink(int fd, uint64_t base, const std::string& path) : fd_(fd), base_(base), path_(path) {}
  errors::Error restart() override {
    pos_ = 0;
    return {};
  }
  errors::Error write(std::string_view p) override {
    if (auto err = fsx::WriteAllAt(fd_, p, base_ + pos_, path_)) return err;
    pos_ += p.size();
    return {};
  }

 private:
  int fd_;
  uint64_t base_;
  const std::string& path_;
  uint64_t pos_ = 0;
};

// Reads size bytes at offset of fd in blocks and hands each to use. False when the file ends
// first.
template <class Use>
errors::Result<bool> readRange(int fd, const std::string& path, uint64_t offset, uint64_t size, Use&& use) {
  thread_local std::unique_ptr<char[]> buf(new char[digest::hashBlockSize]);
  while (size > 0) {
    const ssize_t n =
        ::pread(fd, buf.get(), std::min<uint64_t>(size, digest::hashBlockSize), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(paths::SysError("read", path, errno));
    }
    if (n == 0) return false;
    if (auto err = use(std::string_view(buf.get(), static_cast<size_t>(n)), offset)) return errors::Fail(err);
    offset += static_cast<uint64_t>(n);
    size -= static_cast<uint64_t>(n);
  }
  return true;
}

// The whole digest of a file being built in order, taken by a thread of its own that reads
// what is in place behind the builder, so that hashing and copying overlap. Without a thread
// to be had, Finish reads it all.
class follower {
 public:
  follower(int fd, const std::string& path) : fd_(fd), path_(path) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~follower() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  follower(const follower&) = delete;
  follower& operator=(const follower&) = delete;

  // The first upTo bytes are in place.
  void Ready(uint64_t upTo) {
    {
      std::lock_guard lock(mu_);
      ready_ = upTo;
    }
    cv_.notify_one();
  }
  // The digest of the first total bytes, all of them in place.
  errors::Result<std::string> Finish(uint64_t total) {
    {
      std::lock_guard lock(mu_);
      ready_ = total;
      finished_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    } else {
      run();
    }
    if (err_) return errors::Fail(err_);
    return hash_.Final();
  }

 private:
  void run() {
    uint64_t at = 0;
    for (;;) {
      uint64_t upTo = 0;
      bool last = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || finished_ || ready_ > at; });
        if (stop_) return;
        upTo = ready_;
        last = finished_;
      }
      auto read =
          readRange(fd_, path_, at, upTo - at, [&](std::string_view piece, uint64_t) { return hash_.Update(piece); });
      if (!read || !*read) {
        err_ = read ? errors::New(fmt::format("read {}: ends early", path_)) : read.error();
        return;
      }
      at = upTo;
      if (last) return;  // nothing comes after the finish
    }
  }

  int fd_;
  const std::string& path_;
  digest::Sha256 hash_;
  errors::Error err_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t ready_ = 0;
  bool finished_ = false, stop_ = false;
  std::thread thread_;
};

// How often copying reports its progress.
constexpr auto copyTickEvery = std::chrono::milliseconds(50);

}  // namespace

bool UsableChunks(const File& file) {
  return file.Chunks && file.Chunks->Algorithm == chunks::algorithm && !file.Chunks->List.empty() &&
         !chunks::Check(paramsOf(*file.Chunks));
}

Built Updater::buildFromChunks(const File& file, const std::string& target, const ChunkIndex& known,
                               const StatePtr& callbackState, const ProgressCallbackFunc* ticks) {
  Built b;
  if (!UsableChunks(file)) {
    b.err = errors::New("no usable chunk list");
    return b;
  }
  const Chunking& c = *file.Chunks;

  // Progress goes into a state of this build's own and is passed on, so that a failure can
  // take back exactly what it counted (other files' downloads count beside it meanwhile).
  auto own = std::make_shared<ProgressCallbackState>(callbackState->Bundle);
  auto passOn = [&] {
    const uint64_t now = own->DownloadedSize.load();
    if (now >= b.counted) {
      callbackState->DownloadedSize.fetch_add(now - b.counted);
    } else {
      callbackState->DownloadedSize.fetch_sub(std::min(b.counted - now, callbackState->DownloadedSize.load()));
    }
    b.counted = now;
  };
  const ProgressCallbackFunc relay = [&](ProgressCallbackActionType action, const StatePtr&) {
    passOn();
    if (ticks) (*ticks)(action, callbackState);
  };
  auto lastTick = std::chrono::steady_clock::now();
  auto countCopied = [&](uint64_t n) {
    own->DownloadedSize.fetch_add(n);
    if (const auto now = std::chrono::steady_clock::now(); now - lastTick >= copyTickEvery) {
      lastTick = now;
      relay(PROGRESS_DOWNLOAD_PROGRESS, own);
    }
  };

  auto build = [&]() -> errors::Error {
    // The old content, cut as the publisher cut the new one, its chunks hashed on a few threads
    // (ahead of the file's turn, the other builds' share of the cores).
    auto old = fsx::OpenRegular(target, false);
    if (!old) return old.error();
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t threads = std::max<size_t>(1, std::min(maxHashWorkers, ticks ? cores : cores / maxBuildsAhead));
    auto pieces = chunks::CutFd(old->get(), target, paramsOf(c), threads);
    if (!pieces) return pieces.error();
    std::unordered_map<std::string_view, const chunks::Piece*> local;
    for (const auto& p : *pieces) local.emplace(p.sha256, &p);

    auto out = fsx::AtomicFile::Create(target);
    if (!out) return out.error();
    const std::string& tmp = out->tempPath();
    fsx::UniqueFd built(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
    if (!built) return paths::SysError("open", tmp, errno);

    // Where each chunk comes from: the old content, another file of the bundle, its first place
    // in the new content, or the network.
    enum class From { Old, Known, Again, Fetch };
    struct Source {
      From from = From::Fetch;
      size_t key = 0;  // Fetch: the transfer's key; Again: the chunk it repeats
    };
    std::vector<Source> sources(c.List.size());
    std::unordered_map<std::string_view, size_t> first;
    std::vector<size_t> fetch;
    for (size_t i = 0; i < c.List.size(); ++i) {
      const Chunk& k = c.List[i];
      const auto size = static_cast<uint64_t>(k.Size);
      if (auto [it, fresh] = first.emplace(k.Sha256, i); !fresh) {
        sources[i] = {From::Again, it->second};
      } else if (auto o = local.find(k.Sha256); o != local.end() && o->second->size == size) {
        sources[i].from = From::Old;
      } else if (auto kn = known.find(k.Sha256);
                 kn != known.end() && kn->second.size == size && kn->second.path != target) {
        sources[i].from = From::Known;
      } else {
        sources[i] = {From::Fetch, fetch.size()};
        fetch.push_back(i);
      }
    }

    // The missing chunks start at once, several at a time, each into its range, and arrive
    // while the rest is copied.
    auto store = httpx::ResolveURL(file.Url, c.Store);
    if (!store) return store.error();
    if (!store->ends_with('/')) *store += '/';
    Transfers transfers(engine(), own);
    auto start = [&](size_t key, const Chunk& k) {
      File rec;
      rec.Path = file.Path;
      rec.Url = *store + k.Sha256.substr(0, 2) + "/" + k.Sha256;
      rec.Size = k.Size;
      rec.Sha256 = k.Sha256;
      transfers.Start(key, rec, std::make_unique<rangeSink>(out->fd(), static_cast<uint64_t>(k.Offset), tmp),
                      digest::Sha256());
    };
    const size_t window = std::max<size_t>(1, opts_.fetchAhead);
    size_t next = 0;
    auto refill = [&] {
      for (; next < fetch.size() && transfers.Running() < window; ++next) start(next, c.List[fetch[next]]);
    };
    transfers.OnWait(refill);
    refill();

    // In order: each chunk is put in place (or, fetched, waited for); the whole file's digest
    // follows behind on its own thread.
    follower whole(built.get(), tmp);
    for (size_t i = 0; i < c.List.size(); ++i) {
      const Chunk& k = c.List[i];
      const auto at = static_cast<uint64_t>(k.Offset), size = static_cast<uint64_t>(k.Size);
      auto copyFrom = [&](int fd, const std::string& path, uint64_t offset) -> errors::Result<bool> {
        return readRange(fd, path, offset, size, [&](std::string_view piece, uint64_t from) {
          return fsx::WriteAllAt(out->fd(), piece, at + (from - offset), tmp);
        });
      };
      // A chunk of another file, which may have changed since its listing, is read whole (at
      // most Max bytes) and checked before it is written.
      auto copyChecked = [&](int fd, const std::string& path, uint64_t offset) -> errors::Result<bool> {
        std::string bytes;
        bytes.reserve(size);
        auto read = readRange(fd, path, offset, size, [&](std::string_view piece, uint64_t) -> errors::Error {
          bytes.append(piece);
          return {};
        });
        if (!read || !*read) return read;
        auto sum = digest::Sha256Hex(bytes);
        if (!sum) return errors::Fail(sum.error());
        if (*sum != k.Sha256) return false;
        if (auto err = fsx::WriteAllAt(out->fd(), bytes, at, tmp)) return errors::Fail(err);
        return true;
      };
      auto takeFetched = [&](size_t key) -> errors::Error {
        auto got = transfers.Take(key, own, relay);
        if (!got.digest) return got.digest.error();
        if (*got.digest != k.Sha256) return errors::New(fmt::format("chunk at {} has incorrect hash", k.Offset));
        b.fetched += size;
        ++b.fetchedChunks;
        return {};
      };
      bool fetched = false;
      errors::Result<bool> placed = false;
      switch (sources[i].from) {
        case From::Old:
          placed = copyFrom(old->get(), target, local.at(k.Sha256)->offset);
          break;
        case From::Known: {
          const ChunkPlace& place = known.at(k.Sha256);
          fsx::UniqueFd from(::open(place.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
          placed = from ? copyChecked(from.get(), place.path, place.offset) : false;
          if (!placed) return placed.error();
          if (*placed) break;
          // Not what it was: fetched after all.
          start(fetch.size() + i, k);
          if (auto err = takeFetched(fetch.size() + i)) return err;
          fetched = true;
          break;
        }
        case From::Again:
          placed = copyFrom(built.get(), tmp, static_cast<uint64_t>(c.List[sources[i].key].Offset));
          break;
        case From::Fetch:
          refill();
          if (auto err = takeFetched(sources[i].key)) return err;
          fetched = true;
          break;
      }
      if (!fetched) {
        if (!placed) return placed.error();
        if (!*placed) return errors::New(fmt::format("chunk at {} has incorrect hash", k.Offset));
        b.reused += size;
        countCopied(size);
      }
      whole.Ready(at + size);
    }
    auto sum = whole.Finish(file.Bytes());
    if (!sum) return sum.error();
    if (*sum != file.Sha256) return errors::New("the file built from chunks has incorrect hash");
    b.out.emplace(std::move(*out));
    return {};
  };

  b.err = build();
  passOn();
  if (b.err) {
    callbackState->DownloadedSize.fetch_sub(std::min(b.counted, callbackState->DownloadedSize.load()));
    b.counted = 0;
    b.err = errors::Wrap(fmt::format("update {} from chunks", errors::Quote(file.Path)), b.err);
  }
  return b;
}

errors::Error Updater::placeBuilt(const BundlePtr& bundle, const File& file, Built& built, const std::string& target,
                                  const StatePtr& callbackState, const ProgressCallbackFunc& callbackFunc) {
  auto undo = [&](errors::Error err) {
    callbackState->DownloadedSize.fetch_sub(std::min(built.counted, callbackState->DownloadedSize.load()));
    built.counted = 0;
    return err;
  };
  if (built.err) return built.err;
  if (!built.out || built.out->target() != target) return undo(errors::New("built for another place"));
  if (auto err = built.out->Commit())
    return undo(errors::Wrap(fmt::format("update {} from chunks", errors::Quote(file.Path)), err));
  built.counted = 0;  // it stays counted
  callbackFunc(PROGRESS_DOWNLOAD_PROGRESS, callbackState);
  rememberFile(bundle, file, target, false, true);
  logging::Info(
      "Updated from chunks",
      {logging::F("path", file.Path), logging::F("fetched", built.fetched), logging::F("reused", built.reused),
       logging::F("chunks", fmt::format("{}/{}", built.fetchedChunks, file.Chunks->List.size()))});
  return {};
}

errors::Error Updater::PatchFromChunks(const BundlePtr& bundle, const File& file, const std::string& target,
                                       const ChunkIndex& known, const StatePtr& callbackState,
                                       const ProgressCallbackFunc& callbackFunc) {
  Built built = buildFromChunks(file, target, known, callbackState, &callbackFunc);
  return placeBuilt(bundle, file, built, target, callbackState, callbackFunc);
}

}  // namespace veldan::updater
