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
#include "internal/updater/updater.hpp"

namespace veldan::updater {
namespace {

uint64_t nonNegative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

}  // namespace

namespace {

// Bodies are written and hashed in pieces of this size.
constexpr size_t copyBlock = size_t{1} << 20;

bool isDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Where a body goes while it arrives: memory (the launcher's own update) or a file on disk.
class sink {
 public:
  virtual ~sink() = default;
  // Drops what was written (an answer that starts over).
  virtual errors::Error restart() = 0;
  virtual errors::Error write(std::string_view p) = 0;
};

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

class fileSink : public sink {
 public:
  fileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  errors::Error restart() override {
    if (::ftruncate(fd_, 0) != 0) return paths::SysError("truncate", path_, errno);
    if (::lseek(fd_, 0, SEEK_SET) < 0) return paths::SysError("seek", path_, errno);
    return {};
  }
  errors::Error write(std::string_view p) override { return fsx::WriteAll(fd_, p, path_); }

 private:
  int fd_;
  std::string path_;
};

// The first byte of a "bytes first-last/total" Content-Range, or -1.
int64_t rangeStart(std::string_view cr) {
  if (!cr.starts_with("bytes ")) return -1;
  cr.remove_prefix(6);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(cr.data(), cr.data() + cr.size(), v);
  if (ec != std::errc{} || end == cr.data() + cr.size() || *end != '-') return -1;
  return v;
}

// One request for a body: the whole, or from offset when offset > 0. What is received goes
// to out and into hash; offset and hash already cover what out held before.
struct attempt {
  errors::Error err;
  bool transient = false;
  std::string retryAfter;
};

attempt getBody(httpx::Client& client, const File& file, int64_t& offset, digest::Sha256& hash, sink& out,
                uint64_t& counted, const StatePtr& state, const ProgressCallbackFunc& cb) {
  const uint64_t cap = nonNegative(file.Size);
  uint64_t have = static_cast<uint64_t>(offset);
  errors::Error sinkErr;
  std::vector<std::string> headers;
  if (offset > 0) headers.push_back(fmt::format("Range: bytes={}-", offset));
  auto resp = client.Get(
      file.Url,
      [&](const httpx::Response& r) {
        if (offset > 0 && r.status == 206 && rangeStart(r.contentRange) == offset) {
          // Resumed: what was kept counts now, once.
          state->DownloadedSize.fetch_add(have);
          counted += have;
          return true;
        }
        if (r.status != 200) return false;
        if (offset > 0) {
          // The server sends the whole body again.
          offset = 0;
          have = 0;
          hash = digest::Sha256();
          sinkErr = out.restart();
          if (sinkErr) return false;
        }
        return true;
      },
      [&](std::string_view chunk) {
        if (chunk.empty()) return true;
        if (have + chunk.size() > cap) {
          sinkErr = errors::New(fmt::format("download {}: body is longer than its manifest size of {} bytes", file.Url, cap));
          return false;
        }
        if ((sinkErr = out.write(chunk))) return false;
        if ((sinkErr = hash.Update(chunk))) return false;
        have += chunk.size();
        counted += chunk.size();
        state->DownloadedSize.fetch_add(chunk.size());
        cb(PROGRESS_DOWNLOAD_PROGRESS, state);
        return true;
      },
      headers);
  offset = static_cast<int64_t>(have);
  if (sinkErr) return {sinkErr, false, {}};
  if (!resp) return {resp.error(), fetch::TransientError(resp.error()), {}};
  if (resp->status != 200 && resp->status != 206) {
    return {errors::New(fmt::format("download {}: {}", file.Url, resp->statusText)), fetch::TransientStatus(resp->status),
            resp->retryAfter};
  }
  return {};
}

// Downloads file's body into out, trying again where that may help and resuming from what out
// holds (offset bytes, already in hash). Returns the digest of the whole body.
errors::Result<std::string> download(httpx::Client& client, const File& file, int64_t offset, digest::Sha256& hash,
                                     sink& out, const StatePtr& state, const ProgressCallbackFunc& cb) {
  const httpx::Options& opts = client.options();
  uint64_t counted = 0;
  for (int n = 1;; ++n) {
    // A new attempt counts what it gets anew.
    state->DownloadedSize.fetch_sub(std::min<uint64_t>(counted, state->DownloadedSize.load()));
    counted = 0;
    attempt a = getBody(client, file, offset, hash, out, counted, state, cb);
    if (!a.err) return hash.Final();
    if (!a.transient || n > opts.retries) return errors::Fail(a.err);
    fetch::BeforeRetry("download", file.Url, a.err, n, opts, a.retryAfter);
  }
}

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

// A partial download: held open and locked, so that two launchers never write one.
struct partial {
  fsx::UniqueFd fd;
  std::string path;
};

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
  memorySink out(maxInMemory);
  digest::Sha256 hash;
  auto sum = download(*client_, file, 0, hash, out, callbackState, callbackFunc);
  if (!sum) return errors::Fail(sum.error());
  if (auto err = verifyDigest(file, *sum, callbackState, callbackFunc)) return errors::Fail(err);
  auto content = std::make_shared<const std::string>(std::move(out.body));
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
      callbackState->DownloadedSize.fetch_add(nonNegative(file.Size));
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
        callbackState->DownloadedSize.fetch_add(nonNegative(file.Size));
        callbackFunc(PROGRESS_DOWNLOAD_PROGRESS, callbackState);
        return err;
      }
    }
  }

  auto got = downloadToDisk(file, target, callbackState, callbackFunc);
  if (!got) return got.error();
  if (auto err = moveInto(*got, target)) {
    ::unlink(got->c_str());
    return err;
  }
  rememberFile(bundle, file, target, false, true);
  return {};
}

errors::Result<std::string> Updater::downloadToDisk(const File& file, const std::string& beside,
                                                    const StatePtr& callbackState, const ProgressCallbackFunc& callbackFunc) {
  // Into a partial that a later attempt resumes.
  partial part;
  int64_t offset = 0;
  digest::Sha256 hash;
  const std::string dir = state::PartialsDir(basePath_);
  if (!partialsPruned_) {
    partialsPruned_ = true;
    prunePartials(dir);
  }
  if (isDigest(file.Sha256) && !state::Ensure(dir)) {
    part.path = paths::Join(dir, file.Sha256);
    part.fd = fsx::UniqueFd(::open(part.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    // Another launcher on this installation is on the same content: this one starts afresh.
    if (part.fd && ::flock(part.fd.get(), LOCK_EX | LOCK_NB) != 0) part.fd = fsx::UniqueFd();
  }
  struct stat st {};
  if (part.fd && (::fstat(part.fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    // Not a file of ours: out of the way, and no resume this time.
    part.fd = fsx::UniqueFd();
    (void)paths::RemoveAll(part.path);
  }
  const bool keepable = static_cast<bool>(part.fd);
  if (!part.fd) {
    if (auto err = paths::MkdirAll(paths::Dir(beside), 0777)) return errors::Fail(err);
    part.path = fsx::TempSibling(beside);
    part.fd = fsx::UniqueFd(::open(part.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!part.fd) return errors::Fail(paths::SysError("open", part.path, errno));
  }
  auto fail = [&](errors::Error err) {
    ::unlink(part.path.c_str());
    return errors::Fail(std::move(err));
  };
  if (::fstat(part.fd.get(), &st) != 0) return fail(paths::SysError("stat", part.path, errno));
  fileSink out(part.fd.get(), part.path);
  if (st.st_size > static_cast<off_t>(nonNegative(file.Size))) {
    if (auto err = out.restart()) return fail(err);
  } else if (st.st_size > 0) {
    // What an earlier attempt kept is hashed again, so that the digest covers the whole.
    thread_local std::unique_ptr<char[]> buf(new char[copyBlock]);
    for (;;) {
      const ssize_t n = ::read(part.fd.get(), buf.get(), copyBlock);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(paths::SysError("read", part.path, errno));
      }
      if (n == 0) break;
      if (auto err = hash.Update(std::string_view(buf.get(), static_cast<size_t>(n)))) return fail(err);
      offset += n;
    }
  }
  const bool resumed = offset > 0;
  auto sum = download(*client_, file, offset, hash, out, callbackState, callbackFunc);
  if (sum && *sum != file.Sha256 && resumed) {
    // The kept part was of no use: once more in full.
    hash = digest::Sha256();
    if (auto err = out.restart()) return fail(err);
    sum = download(*client_, file, 0, hash, out, callbackState, callbackFunc);
  }
  if (!sum) {
    auto err = errors::Wrap(fmt::format("fetch {}", errors::Quote(file.Path)), sum.error());
    // What a dropped connection or a stall left is kept for the next attempt.
    struct stat kept {};
    if (keepable && fetch::TransientError(sum.error()) && ::fstat(part.fd.get(), &kept) == 0 && kept.st_size > 0) {
      return errors::Fail(err);
    }
    return fail(err);
  }
  if (auto err = verifyDigest(file, *sum, callbackState, callbackFunc)) return fail(err);
  return part.path;
}

}  // namespace veldan::updater
