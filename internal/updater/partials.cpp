#include "internal/updater/partials.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/state/state.hpp"
#include "internal/updater/file.hpp"

namespace veldan::updater {

// A download's file on disk, held open (and locked when it is a partial a later attempt may
// resume).
class FileSink : public Sink {
 public:
  FileSink(fsx::UniqueFd fd, std::string path, uint64_t kept, bool resumable)
      : fd(std::move(fd)), path(std::move(path)), resumable(resumable), kept_(kept) {}
  errors::Error Restart() override {
    if (::ftruncate(fd.get(), 0) != 0) return paths::SysError("truncate", path, errno);
    if (::lseek(fd.get(), 0, SEEK_SET) < 0) return paths::SysError("seek", path, errno);
    return {};
  }
  errors::Error Write(std::string_view p) override { return fsx::WriteAll(fd.get(), p, path); }
  uint64_t Kept() const override { return kept_; }
  void Abandon() override {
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

namespace {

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

std::string Partials::Dir() {
  const std::string dir = state::PartialsDir(basePath_);
  if (!pruned_) {
    pruned_ = true;
    prunePartials(dir);
  }
  return dir;
}

DiskDownloads::DiskDownloads(httpx::Multi& engine, progress::StatePtr state, Partials& partials)
    : partials_(partials), transfers_(engine, std::move(state)) {}

DiskDownloads::~DiskDownloads() = default;

bool DiskDownloads::Start(size_t key, const manifest::File& file, const std::string& beside, bool mayUseTemporary,
                          errors::Error* failure) {
  if (transfers_.Started(key)) return true;
  auto fail = [&](errors::Error err) {
    if (failure) *failure = std::move(err);
    return false;
  };
  auto start = [&](std::shared_ptr<FileSink> out, digest::Sha256 kept) {
    sinks_[key] = out;
    transfers_.Start(key, file, std::move(out), std::move(kept));
    return true;
  };
  // Into a partial that a later attempt resumes.
  fsx::UniqueFd fd;
  std::string path;
  const std::string dir = partials_.Dir();
  if (digest::IsDigest(file.Sha256) && !state::Ensure(dir)) {
    path = paths::Join(dir, file.Sha256);
    fd = fsx::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    // Another download of this content is on it, here or in another launcher on this
    // installation: this one goes into a part of its own beside it, kept for nobody.
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      fd = fsx::UniqueFd();
      path = fsx::TempSibling(paths::Join(dir, file.Sha256));
      fsx::UniqueFd own(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
      if (own) return start(std::make_shared<FileSink>(std::move(own), path, 0, false), digest::Sha256());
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
  return start(std::make_shared<FileSink>(std::move(fd), path, kept, resumable), std::move(hash));
}

void DiskDownloads::Drop(size_t key) {
  transfers_.Drop(key);
  sinks_.erase(key);
}

errors::Result<std::string> DiskDownloads::Finish(size_t key, const manifest::File& file,
                                                  const progress::Progress& progress) {
  auto got = transfers_.Take(key, progress);
  auto it = sinks_.find(key);
  if (it == sinks_.end()) return errors::Fail(got.digest.error());
  const std::shared_ptr<FileSink> out = std::move(it->second);
  sinks_.erase(it);
  auto drop = [&](errors::Error err) {
    ::unlink(out->path.c_str());
    return errors::Fail(std::move(err));
  };
  if (!got.digest) {
    // Named by its manifest path, or by its address when it has none (the fast-load archive).
    auto err = errors::Wrap(fmt::format("fetch {}", errors::Quote(file.Path.empty() ? file.Url : file.Path)),
                            got.digest.error());
    // What a dropped connection or a stall left is kept for the next attempt.
    struct stat kept {};
    if (out->resumable && got.transient && ::fstat(out->fd.get(), &kept) == 0 && kept.st_size > 0) {
      return errors::Fail(err);
    }
    return drop(err);
  }
  if (auto err = verifyDigest(file, *got.digest, progress)) return drop(err);
  return out->path;
}

errors::Result<std::string> downloadToDisk(httpx::Multi& engine, Partials& partials, const manifest::File& file,
                                           const std::string& beside, const progress::Progress& progress) {
  DiskDownloads downloads(engine, progress.State(), partials);
  errors::Error failure;
  if (!downloads.Start(0, file, beside, true, &failure)) return errors::Fail(failure);
  return downloads.Finish(0, file, progress);
}

}  // namespace veldan::updater
