// Updates from chunks: a file's new content built from the chunks its manifest entry lists,
// most of them copied from what lies on disk already, only the others fetched.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <unordered_map>
#include <vector>

#include "internal/chunks/chunks.hpp"
#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/logging/logging.hpp"
#include "internal/paths/paths.hpp"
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

// Copies size bytes at from's offset into to at toOffset; with want, the bytes copied must
// have that digest (false when they do not).
errors::Result<bool> copyRange(int from, const std::string& fromPath, uint64_t fromOffset, int to,
                               const std::string& toPath, uint64_t toOffset, uint64_t size, std::string_view want) {
  thread_local std::unique_ptr<char[]> buf(new char[digest::hashBlockSize]);
  digest::Sha256 hash;
  while (size > 0) {
    const ssize_t n = ::pread(from, buf.get(), std::min<uint64_t>(size, digest::hashBlockSize), static_cast<off_t>(fromOffset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(paths::SysError("read", fromPath, errno));
    }
    if (n == 0) return false;  // shorter than it was
    const std::string_view piece(buf.get(), static_cast<size_t>(n));
    if (!want.empty()) {
      if (auto err = hash.Update(piece)) return errors::Fail(err);
    }
    if (auto err = fsx::WriteAllAt(to, piece, toOffset, toPath)) return errors::Fail(err);
    fromOffset += static_cast<uint64_t>(n);
    toOffset += static_cast<uint64_t>(n);
    size -= static_cast<uint64_t>(n);
  }
  if (want.empty()) return true;
  auto sum = hash.Final();
  if (!sum) return errors::Fail(sum.error());
  return *sum == want;
}

// How often copying reports its progress.
constexpr auto copyTickEvery = std::chrono::milliseconds(50);

}  // namespace

bool UsableChunks(const File& file) {
  return file.Chunks && file.Chunks->Algorithm == chunks::algorithm && !file.Chunks->List.empty() &&
         !chunks::Check(paramsOf(*file.Chunks));
}

errors::Error Updater::PatchFromChunks(const BundlePtr& bundle, const File& file, const std::string& target,
                                       const ChunkIndex& known, const StatePtr& callbackState,
                                       const ProgressCallbackFunc& callbackFunc) {
  if (!UsableChunks(file)) return errors::New("no usable chunk list");
  const Chunking& c = *file.Chunks;

  // Progress goes into a state of this patch's own and is passed on, so that a failure can
  // take back exactly what it counted (other files' downloads count beside it meanwhile).
  auto own = std::make_shared<ProgressCallbackState>(callbackState->Bundle);
  uint64_t passed = 0;
  auto passOn = [&] {
    const uint64_t now = own->DownloadedSize.load();
    if (now >= passed) {
      callbackState->DownloadedSize.fetch_add(now - passed);
    } else {
      callbackState->DownloadedSize.fetch_sub(std::min(passed - now, callbackState->DownloadedSize.load()));
    }
    passed = now;
  };
  const ProgressCallbackFunc relay = [&](ProgressCallbackActionType action, const StatePtr&) {
    passOn();
    callbackFunc(action, callbackState);
  };
  auto lastTick = std::chrono::steady_clock::now();
  auto countCopied = [&](uint64_t n) {
    own->DownloadedSize.fetch_add(n);
    if (const auto now = std::chrono::steady_clock::now(); now - lastTick >= copyTickEvery) {
      lastTick = now;
      relay(PROGRESS_DOWNLOAD_PROGRESS, own);
    }
  };

  uint64_t fetchedBytes = 0, reusedBytes = 0;
  size_t fetchedChunks = 0;
  auto build = [&]() -> errors::Error {
    // The old content, cut as the publisher cut the new one.
    auto old = fsx::OpenRegular(target, false);
    if (!old) return old.error();
    auto pieces = chunks::CutFd(old->get(), target, paramsOf(c));
    if (!pieces) return pieces.error();
    std::unordered_map<std::string_view, const chunks::Piece*> local;
    for (const auto& p : *pieces) local.emplace(p.sha256, &p);

    auto out = fsx::AtomicFile::Create(target);
    if (!out) return out.error();
    const std::string& tmp = out->tempPath();
    if (::ftruncate(out->fd(), static_cast<off_t>(file.Bytes())) != 0) return paths::SysError("truncate", tmp, errno);
    fsx::UniqueFd built(::open(tmp.c_str(), O_RDONLY | O_CLOEXEC));
    if (!built) return paths::SysError("open", tmp, errno);

    // Each chunk is copied from the old content, from another file, or from its first place in
    // the new one; what none of them has is fetched.
    std::unordered_map<std::string_view, size_t> first;
    std::vector<size_t> fetch, again;
    for (size_t i = 0; i < c.List.size(); ++i) {
      const Chunk& k = c.List[i];
      const auto size = static_cast<uint64_t>(k.Size), at = static_cast<uint64_t>(k.Offset);
      if (!first.emplace(k.Sha256, i).second) {
        again.push_back(i);
        continue;
      }
      if (auto it = local.find(k.Sha256); it != local.end() && it->second->size == size) {
        auto copied = copyRange(old->get(), target, it->second->offset, out->fd(), tmp, at, size, "");
        if (!copied) return copied.error();
        if (*copied) {
          reusedBytes += size;
          countCopied(size);
          continue;
        }
      }
      if (auto it = known.find(k.Sha256); it != known.end() && it->second.size == size) {
        // Another file's chunk is checked as it is copied: that file may have changed since.
        fsx::UniqueFd from(::open(it->second.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (from) {
          auto copied = copyRange(from.get(), it->second.path, it->second.offset, out->fd(), tmp, at, size, k.Sha256);
          if (!copied) return copied.error();
          if (*copied) {
            reusedBytes += size;
            countCopied(size);
            continue;
          }
        }
      }
      fetch.push_back(i);
    }

    // The missing chunks, several at once, each into its range.
    std::vector<std::string> urls;
    urls.reserve(fetch.size());
    for (size_t i : fetch) {
      const std::string& sha = c.List[i].Sha256;
      auto url = httpx::ResolveURL(file.Url, c.Store + sha.substr(0, 2) + "/" + sha);
      if (!url) return url.error();
      urls.push_back(std::move(*url));
    }
    {
      Transfers transfers(engine(), own);
      const size_t window = std::max<size_t>(1, opts_.fetchAhead);
      size_t next = 0;
      auto refill = [&] {
        for (; next < fetch.size() && transfers.Running() < window; ++next) {
          const Chunk& k = c.List[fetch[next]];
          File rec;
          rec.Path = file.Path;
          rec.Url = urls[next];
          rec.Size = k.Size;
          rec.Sha256 = k.Sha256;
          transfers.Start(next, rec, std::make_unique<rangeSink>(out->fd(), static_cast<uint64_t>(k.Offset), tmp),
                          digest::Sha256());
        }
      };
      transfers.OnWait(refill);
      for (size_t j = 0; j < fetch.size(); ++j) {
        refill();
        const Chunk& k = c.List[fetch[j]];
        auto got = transfers.Take(j, own, relay);
        if (!got.digest) return got.digest.error();
        if (*got.digest != k.Sha256) return errors::New(fmt::format("chunk at {} has incorrect hash", k.Offset));
        fetchedBytes += static_cast<uint64_t>(k.Size);
        ++fetchedChunks;
      }
    }

    for (size_t i : again) {
      const Chunk& k = c.List[i];
      const Chunk& src = c.List[first.at(k.Sha256)];
      auto copied = copyRange(built.get(), tmp, static_cast<uint64_t>(src.Offset), out->fd(), tmp,
                              static_cast<uint64_t>(k.Offset), static_cast<uint64_t>(k.Size), "");
      if (!copied) return copied.error();
      if (!*copied) return errors::New(fmt::format("chunk at {} has incorrect hash", k.Offset));
      reusedBytes += static_cast<uint64_t>(k.Size);
      countCopied(static_cast<uint64_t>(k.Size));
    }

    auto sum = digest::HashFd(built.get(), tmp);
    if (!sum) return sum.error();
    if (*sum != file.Sha256) return errors::New("the file built from chunks has incorrect hash");
    return out->Commit();
  };

  if (auto err = build()) {
    passOn();
    callbackState->DownloadedSize.fetch_sub(std::min(passed, callbackState->DownloadedSize.load()));
    return errors::Wrap(fmt::format("update {} from chunks", errors::Quote(file.Path)), err);
  }
  relay(PROGRESS_DOWNLOAD_PROGRESS, own);
  rememberFile(bundle, file, target, false, true);
  logging::Info("Updated from chunks",
                {logging::F("path", file.Path), logging::F("fetched", fetchedBytes), logging::F("reused", reusedBytes),
                 logging::F("chunks", fmt::format("{}/{}", fetchedChunks, c.List.size()))});
  return {};
}

}  // namespace veldan::updater
