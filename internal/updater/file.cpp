// File fetch, verification and writing.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <new>
#include <vector>

#include "internal/digest/digest.hpp"
#include "internal/fetch/retry.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/state/state.hpp"
#include "internal/updater/transfers.hpp"
#include "internal/updater/updater.hpp"

namespace veldan::updater {
namespace {

// Bodies are written and hashed in pieces of this size.
constexpr size_t copyBlock = size_t{1} << 20;

class memorySink : public sink {
 public:
  explicit memorySink(size_t cap) : cap_(cap) {}
  errors::Error restart() override {
    body.clear();
    return {};
  }
  errors::Error write(std::string_view p) override {
    if (body.size() + p.size() > cap_) {
      return errors::New(fmt::format("the launcher update is larger than {} MiB", cap_ >> 20));
    }
    try {
      body.append(p);
    } catch (const std::bad_alloc&) {
      return errors::New("out of memory");
    }
    return {};
  }
  std::string body;

 private:
  size_t cap_;
};

// A partial download on disk, held open (and locked when it is one a later attempt may resume).
class fileSink : public sink {
 public:
  fileSink(fsx::UniqueFd fd, std::string path, uint64_t kept, bool resumable)
      : fd(std::move(fd)), path(std::move(path)), resumable(resumable), kept_(kept) {}
  errors::Error restart() override {
    if (::ftruncate(fd.get(), 0) != 0) return paths::SysError("truncate", path, errno);
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return paths::SysError("seek", path, errno);
    return {};
  }
  errors::Error write(std::string_view p) override { return fsx::WriteAll(fd.get(), p, path); }
  uint64_t kept() const override { return kept_; }
  void abandon() override {
    // Only a partial with something in it is worth a later resume.
    struct stat st {};
    if (!resumable || ::fstat(fd.get(), &st) != 0 || st.st_size == 0) ::unlink(path.c_str());
  }

  fsx::UniqueFd fd;
  std::string path;
  bool resumable;

 private:
  uint64_t kept_;
};

// Compares the SHA-256 of content with the record's; raises PROGRESS_FILE_CORRUPT on a mismatch.
errors::Error verifyDigest(const File& file, const std::string& digest, const StatePtr& callbackState,
                           const ProgressCallbackFunc& callbackFunc) {
  if (digest == file.Sha256) return {};
  callbackFunc(PROGRESS_FILE_CORRUPT, callbackState);
  return errors::New("downloaded file has incorrect hash");
}

// The permission bits a new content of target gets: an existing regular file's, or 0666 less
// the umask.
mode_t modeFor(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Copies the file at from into place at target through a temporary file beside it, hashing
// what it copies. Returns the digest of what was copied.
errors::Result<std::string> copyInto(const std::string& from, const std::string& target) {
  auto in = fsx::OpenRegular(from, true);
  if (!in) return errors::Fail(in.error());
  auto out = fsx::AtomicFile::Create(target);
  if (!out) return errors::Fail(out.error());
  thread_local std::unique_ptr<char[]> buf(new char[copyBlock]);
  digest::Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(in->get(), buf.get(), copyBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(paths::SysError("read", from, errno));
    }
    if (n == 0) break;
    const std::string_view piece(buf.get(), static_cast<size_t>(n));
    if (auto err = out->Write(piece)) return errors::Fail(err);
    if (auto err = hash.Update(piece)) return errors::Fail(err);
  }
  if (auto err = out->Commit()) return errors::Fail(err);
  return hash.Final();
}

// Renames the verified file at from over target, with target's permission bits; across file
// systems it is copied instead.
errors::Error moveInto(const std::string& from, const std::string& target) {
  if (::chmod(from.c_str(), modeFor(target)) != 0) return paths::SysError("chmod", from, errno);
  if (::rename(from.c_str(), target.c_str()) == 0) return {};
  if (errno != EXDEV) return paths::SysError("rename", target, errno);
  auto copied = copyInto(from, target);
  if (!copied) return copied.error();
  ::unlink(from.c_str());
  return {};
}

// Partials nobody resumed for this long are given up: the manifests that listed them have
// moved on.
constexpr auto partialLifetime = std::chrono::hours(24 * 7);

void prunePartials(const std::string& dir) {
  auto names = paths::ListSorted(dir);
  if (!names) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : *names) {
    const std::string path = paths::Join(dir, name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (now - modified < partialLifetime) continue;
    if (!S_ISREG(st.st_mode)) {
      (void)paths::RemoveAll(path);
      continue;
    }
    // One that another launcher holds is in use.
    fsx::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
  }
}

}  // namespace

Updater::~Updater() { dropTemporaries(); }

void Updater::dropTemporaries() {
  for (auto it = contents_.begin(); it != contents_.end();) {
    if (it->second.temporary) {
      if (!it->second.path.empty()) ::unlink(it->second.path.c_str());
      it = contents_.erase(it);
    } else {
      ++it;
    }
  }
}

void Updater::Remember(const BundlePtr& bundle, const File& file, Bytes content) {
  contents_[&file] = Held{bundle, std::move(content), {}, false, true};
}

void Updater::rememberFile(const BundlePtr& bundle, const File& file, std::string path, bool temporary, bool verified) {
  if (auto it = contents_.find(&file); it != contents_.end() && it->second.temporary && it->second.path != path) {
    ::unlink(it->second.path.c_str());
  }
  contents_[&file] = Held{bundle, nullptr, std::move(path), temporary, verified};
}

errors::Result<Bytes> Updater::FetchFile(const BundlePtr& bundle, const File& file, const StatePtr& callbackState,
                                         const ProgressCallbackFunc& callbackFunc) {
  if (auto it = contents_.find(&file); it != contents_.end() && it->second.memory) {
    const Bytes held = it->second.memory;
    auto sha = digest::Sha256Hex(*held);
    if (!sha) return errors::Fail(sha.error());
    auto err = verifyDigest(file, *sha, callbackState, callbackFunc);
    callbackState->DownloadedSize.fetch_add(held->size());
    callbackFunc(PROGRESS_DOWNLOAD_PROGRESS, callbackState);
    if (err) return errors::Fail(err);
    return held;
  }
  Transfers transfers(engine(), callbackState);
  transfers.Start(0, file, std::make_unique<memorySink>(maxInMemory), digest::Sha256());
  auto got = transfers.Take(0, callbackState, callbackFunc);
  if (!got.digest) return errors::Fail(got.digest.error());
  if (auto err = verifyDigest(file, *got.digest, callbackState, callbackFunc)) return errors::Fail(err);
  auto content = std::make_shared<const std::string>(std::move(static_cast<memorySink&>(*got.out).body));
  Remember(bundle, file, content);
  return Bytes(std::move(content));
}

errors::Error Updater::FetchInto(const BundlePtr& bundle, const File& file, const std::string& target,
                                 const StatePtr& callbackState, const ProgressCallbackFunc& callbackFunc) {
  if (auto err = paths::MkdirAll(paths::Dir(target), 0777)) return err;
  if (auto it = contents_.find(&file); it != contents_.end()) {
    const Held held = it->second;
    if (held.memory) {
      auto sha = digest::Sha256Hex(*held.memory);
      if (!sha) return sha.error();
      auto err = verifyDigest(file, *sha, callbackState, callbackFunc);
      callbackState->DownloadedSize.fetch_add(held.memory->size());
      callbackFunc(PROGRESS_DOWNLOAD_PROGRESS, callbackState);
      if (err) return err;
      return fsx::ReplaceFile(target, *held.memory);
    }
    if (held.temporary) {
      // Unpacked from the fast-load archive and hashed on the way.
      auto err = held.verified ? errors::Error{} : verifyDigest(file, "", callbackState, callbackFunc);
      callbackState->DownloadedSize.fetch_add(file.Bytes());
      callbackFunc(PROGRESS_DOWNLOAD_PROGRESS, callbackState);
      if (err) return err;
      if (auto moved = moveInto(held.path, target)) return moved;
      rememberFile(bundle, file, target, false, true);
      return {};
    }
    // Placed earlier in this run: copied from there and verified again.
    if (held.path != target) {
      if (auto copied = copyInto(held.path, target)) {
        auto err = verifyDigest(file, *copied, callbackState, callbackFunc);
        callbackState->DownloadedSize.fetch_add(file.Bytes());
        callbackFunc(PROGRESS_DOWNLOAD_PROGRESS, callbackState);
        return err;
      }
    }
  }

  auto got = downloadToDisk(file, target, callbackState, callbackFunc);
  if (!got) return got.error();
  return placeDownload(bundle, file, *got, target);
}

errors::Error Updater::placeDownload(const BundlePtr& bundle, const File& file, const std::string& path,
                                     const std::string& target) {
  if (auto err = moveInto(path, target)) {
    ::unlink(path.c_str());
    return err;
  }
  rememberFile(bundle, file, target, false, true);
  return {};
}

httpx::Multi& Updater::engine() {
  if (!engine_) engine_ = std::make_unique<httpx::Multi>(opts_.http, opts_.maxConnections);
  return *engine_;
}

bool Updater::startDownload(Transfers& transfers, size_t key, const File& file, const std::string& beside,
                            bool mayUseTemporary, errors::Error* failure) {
  auto fail = [&](errors::Error err) {
    if (failure) *failure = std::move(err);
    return false;
  };
  // Into a partial that a later attempt resumes.
  fsx::UniqueFd fd;
  std::string path;
  const std::string dir = state::PartialsDir(basePath_);
  if (!partialsPruned_) {
    partialsPruned_ = true;
    prunePartials(dir);
  }
  if (digest::IsDigest(file.Sha256) && !state::Ensure(dir)) {
    path = paths::Join(dir, file.Sha256);
    fd = fsx::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    // Another download of this content is on it, here or in another launcher on this
    // installation: this one goes into a part of its own beside it, kept for nobody.
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      fd = fsx::UniqueFd();
      path = fsx::TempSibling(paths::Join(dir, file.Sha256));
      fsx::UniqueFd own(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (own) {
        transfers.Start(key, file, std::make_unique<fileSink>(std::move(own), path, 0, false), digest::Sha256());
        return true;
      }
    }
  }
  struct stat st {};
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    // Not a file of ours: out of the way, and no resume this time.
    fd = fsx::UniqueFd();
    (void)paths::RemoveAll(path);
  }
  const bool resumable = static_cast<bool>(fd);
  if (!fd) {
    if (!mayUseTemporary) return false;
    if (auto err = paths::MkdirAll(paths::Dir(beside), 0777)) return fail(err);
    path = fsx::TempSibling(beside);
    fd = fsx::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return fail(paths::SysError("open", path, errno));
    st = {};
  }
  auto drop = [&](errors::Error err) {
    ::unlink(path.c_str());
    return fail(std::move(err));
  };
  uint64_t kept = 0;
  digest::Sha256 hash;
  if (st.st_size > static_cast<off_t>(file.Bytes())) {
    if (::ftruncate(fd.get(), 0) != 0) return drop(paths::SysError("truncate", path, errno));
  } else if (st.st_size > 0) {
    // What an earlier attempt kept is hashed again, so that the digest covers the whole.
    thread_local std::unique_ptr<char[]> buf(new char[copyBlock]);
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.get(), copyBlock);
      if (n < 0) {
        if (errno == EINTR) continue;
        return drop(paths::SysError("read", path, errno));
      }
      if (n == 0) break;
      if (auto err = hash.Update(std::string_view(buf.get(), static_cast<size_t>(n)))) return drop(err);
      kept += static_cast<uint64_t>(n);
    }
  }
  transfers.Start(key, file, std::make_unique<fileSink>(std::move(fd), path, kept, resumable), std::move(hash));
  return true;
}

errors::Result<std::string> Updater::finishDownload(Transfers& transfers, size_t key, const File& file,
                                                    const StatePtr& callbackState,
                                                    const ProgressCallbackFunc& callbackFunc) {
  auto got = transfers.Take(key, callbackState, callbackFunc);
  auto* out = static_cast<fileSink*>(got.out.get());
  if (!out) return errors::Fail(got.digest.error());
  auto drop = [&](errors::Error err) {
    ::unlink(out->path.c_str());
    return errors::Fail(std::move(err));
  };
  if (!got.digest) {
    auto err = errors::Wrap(fmt::format("fetch {}", errors::Quote(file.Path)), got.digest.error());
    // What a dropped connection or a stall left is kept for the next attempt.
    struct stat kept {};
    if (out->resumable && got.transient && ::fstat(out->fd.get(), &kept) == 0 && kept.st_size > 0) {
      return errors::Fail(err);
    }
    return drop(err);
  }
  if (auto err = verifyDigest(file, *got.digest, callbackState, callbackFunc)) return drop(err);
  return out->path;
}

errors::Result<std::string> Updater::downloadToDisk(const File& file, const std::string& beside,
                                                    const StatePtr& callbackState,
                                                    const ProgressCallbackFunc& callbackFunc) {
  Transfers transfers(engine(), callbackState);
  errors::Error failure;
  if (!startDownload(transfers, 0, file, beside, true, &failure)) return errors::Fail(failure);
  return finishDownload(transfers, 0, file, callbackState, callbackFunc);
}

}  // namespace veldan::updater
