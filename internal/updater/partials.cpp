#include "internal/updater/partials.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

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
  FileSink(fsx::UniqueFd fd, std::string path, uint64_t kept, bool resumable, mode_t mode, WriteWatch watch = {})
      : fd(std::move(fd)),
        path(std::move(path)),
        resumable(resumable),
        mode(mode),
        kept_(kept),
        have_(kept),
        watch_(std::move(watch)) {
    if (watch_) watch_(this->path, have_);
  }
  errors::Error Restart() override {
    have_ = 0;
    if (watch_) watch_(path, 0);
    if (auto err = fsx::Truncate(fd.get(), 0, path)) return err;
    return fsx::Seek(fd.get(), 0, path);
  }
  errors::Error Write(std::string_view p) override {
    if (auto err = fsx::WriteAll(fd.get(), p, path)) return err;
    have_ += p.size();
    if (watch_) watch_(path, have_);
    return {};
  }
  uint64_t Kept() const override { return kept_; }
  void Abandon() override {
    // Only a partial with something in it is worth a later resume.
    auto st = resumable ? fsx::Fstat(fd.get(), path) : errors::Result<struct stat>();
    if (!resumable || !st || st->st_size == 0) (void)fsx::Remove(path);
  }

  fsx::UniqueFd fd;
  std::string path;
  bool resumable;
  mode_t mode;  // its permission bits

 private:
  uint64_t kept_;
  uint64_t have_;
  WriteWatch watch_;
};

namespace {

// Partials nobody resumed for this long are given up: the manifests that listed them have
// moved on.
constexpr auto partialLifetime = std::chrono::hours(24 * 7);

}  // namespace

std::string Partials::Dir() {
  if (!pruned_) {
    pruned_ = true;
    state::PrunePartials(basePath_, partialLifetime);
  }
  return state::PartialsDir(basePath_);
}

DiskDownloads::DiskDownloads(httpx::Multi& engine, progress::StatePtr state, Partials& partials)
    : partials_(partials), transfers_(engine, std::move(state)) {}

DiskDownloads::~DiskDownloads() = default;

bool DiskDownloads::Start(size_t key, const manifest::File& file, const std::string& beside, bool mayUseTemporary,
                          errors::Error* failure, WriteWatch watch) {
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
  struct stat st {};
  std::string path;
  const std::string dir = partials_.Dir();
  if (ready_ < 0) ready_ = state::Ensure(dir) ? 0 : 1;
  if (file.Sha256.Valid() && ready_ == 1) {
    path = paths::Join(dir, file.Sha256.Hex());
    // Never through a link, never waiting on a FIFO: whatever stands there is looked at first.
    if (auto o = fsx::OpenNoFollow(path, O_RDWR | O_CREAT, 0666)) {
      fd = std::move(o->fd);
      st = o->st;
    }
    // Another download of this content is on it, here or in another launcher on this
    // installation: this one goes into a part of its own beside it, kept for nobody.
    if (fd) {
      if (auto free = fsx::Flock(fd.get(), true, false, path); !free || !*free) {
        fd = fsx::UniqueFd();
        path = fsx::TempSibling(paths::Join(dir, file.Sha256.Hex()));
        if (auto own = fsx::CreateExclusive(path, 0666)) {
          return start(
              std::make_shared<FileSink>(std::move(*own), path, 0, false, fsx::NewFileMode(), std::move(watch)),
              digest::Sha256());
        }
      }
    }
  }
  if (fd && !S_ISREG(st.st_mode)) {
    // Not a file of ours (one that opens for writing is no directory): out of the way, and no
    // resume this time.
    fd = fsx::UniqueFd();
    (void)fsx::Remove(path);
  }
  const bool resumable = static_cast<bool>(fd);
  if (!fd) {
    if (!mayUseTemporary) return false;
    if (auto err = fsx::MkdirAll(paths::Dir(beside), 0777)) return fail(err);
    path = fsx::TempSibling(beside);
    int e = 0;
    auto own = fsx::CreateExclusive(path, 0666, &e);
    if (!own) return fail(paths::SysError("open", path, e));
    fd = std::move(*own);
    st = {};
    st.st_mode = S_IFREG | fsx::NewFileMode();
  }
  auto drop = [&](errors::Error err) {
    (void)fsx::Remove(path);
    return fail(std::move(err));
  };
  uint64_t kept = 0;
  digest::Sha256 hash;
  if (st.st_size > static_cast<off_t>(file.Bytes())) {
    if (auto err = fsx::Truncate(fd.get(), 0, path)) return drop(err);
  } else if (st.st_size > 0) {
    // What an earlier attempt kept is hashed again, so that the digest covers the whole.
    auto counted = [&](std::string_view block) {
      kept += block.size();
      return errors::Error();
    };
    if (auto err = digest::HashFdInto(hash, fd.get(), path, counted)) return drop(err);
  }
  return start(std::make_shared<FileSink>(std::move(fd), path, kept, resumable, st.st_mode & 07777, std::move(watch)),
               std::move(hash));
}

void DiskDownloads::Drop(size_t key) {
  transfers_.Drop(key);
  sinks_.erase(key);
}

errors::Result<std::string> DiskDownloads::Finish(size_t key, const manifest::File& file,
                                                  const progress::Progress& progress, mode_t* mode) {
  auto got = transfers_.Take(key, progress);
  auto it = sinks_.find(key);
  if (it == sinks_.end()) return errors::Fail(got.digest.error());
  const std::shared_ptr<FileSink> out = std::move(it->second);
  sinks_.erase(it);
  auto drop = [&](errors::Error err) {
    (void)fsx::Remove(out->path);
    return errors::Fail(std::move(err));
  };
  if (!got.digest) {
    // Named by its manifest path, or by its address when it has none (the fast-load archive).
    auto err = errors::Wrap(fmt::format("fetch {}", errors::Quote(file.Path.empty() ? file.Url : file.Path)),
                            got.digest.error());
    // What a dropped connection or a stall left is kept for the next attempt.
    const bool keep = out->resumable && got.transient;
    if (auto kept = keep ? fsx::Fstat(out->fd.get(), out->path) : errors::Result<struct stat>();
        keep && kept && kept->st_size > 0) {
      return errors::Fail(err);
    }
    return drop(err);
  }
  if (auto err = verifyDigest(file, *got.digest, progress)) return drop(err);
  if (mode) *mode = out->mode;
  return out->path;
}

errors::Result<std::string> downloadToDisk(httpx::Multi& engine, Partials& partials, const manifest::File& file,
                                           const std::string& beside, const progress::Progress& progress, mode_t* mode,
                                           WriteWatch watch) {
  DiskDownloads downloads(engine, progress.State(), partials);
  errors::Error failure;
  if (!downloads.Start(0, file, beside, true, &failure, std::move(watch))) return errors::Fail(failure);
  return downloads.Finish(0, file, progress, mode);
}

}  // namespace veldan::updater
