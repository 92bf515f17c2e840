// File fetch, verification and writing.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "internal/fetch/retry.hpp"
#include "internal/paths/paths.hpp"
#include "internal/state/state.hpp"
#include "internal/updater/detail.hpp"
#include "internal/updater/updater.hpp"

namespace veldan::updater {
namespace {

// macOS refuses single writes above INT_MAX bytes.
constexpr size_t maxWrite = size_t{1} << 30;

std::string hex(const unsigned char* md, unsigned len) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(size_t{len} * 2, '\0');
  for (unsigned i = 0; i < len; ++i) {
    s[2 * i] = digits[md[i] >> 4];
    s[2 * i + 1] = digits[md[i] & 15];
  }
  return s;
}

uint64_t nonNegative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

}  // namespace

streamHash::streamHash() : ctx_(EVP_MD_CTX_new()) { reset(); }
streamHash::~streamHash() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void streamHash::reset() { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr); }
void streamHash::update(std::string_view p) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p.data(), p.size()); }
std::string streamHash::final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &len);
  return hex(out, len);
}

errors::Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), std::min(data.size(), maxWrite));
    if (n < 0) {
      if (errno == EINTR) continue;
      return paths::SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

errors::Result<std::string> hashFd(int fd, const std::string& path) {
  thread_local std::unique_ptr<char[]> buf(new char[hashBlockSize]);
  streamHash md;
  while (true) {
    const ssize_t n = ::read(fd, buf.get(), hashBlockSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(paths::SysError("read", path, errno));
    }
    if (n == 0) break;
    md.update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  return md.final();
}

errors::Result<std::string> hashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(paths::SysError("open", path, errno));
  auto digest = hashFd(fd, path);
  ::close(fd);
  return digest;
}

std::string tempSibling(const std::string& path) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = paths::Dir(path);
  std::string name = paths::Base(path);
  // Leave room for the marker within the usual 255-byte name limit.
  if (name.size() > 200) name.resize(200);
  return fmt::format("{}/.{}{}{:016x}", dir, name, tempMarker, rng());
}

errors::Error replaceFile(const std::string& path, std::string_view content) {
  struct stat old {};
  const bool keepMode = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = tempSibling(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || attempt == 8)) return paths::SysError("open", tmp, errno);
  }
  auto fail = [&](std::string_view op, int e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return paths::SysError(op, op == "rename" ? path : tmp, e);
  };
  if (keepMode && ::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod", errno);
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, std::min(left, maxWrite));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // A failed close may mean lost data: the old content is worth more than a doubtful new one.
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", errno);
  return {};
}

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
  errors::Error write(std::string_view p) override { return writeAll(fd_, p, path_); }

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

attempt getBody(httpx::Client& client, const File& file, int64_t& offset, streamHash& hash, sink& out,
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
          hash.reset();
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
        hash.update(chunk);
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
errors::Result<std::string> download(httpx::Client& client, const File& file, int64_t offset, streamHash& hash,
                                     sink& out, const StatePtr& state, const ProgressCallbackFunc& cb) {
  const httpx::Options& opts = client.options();
  uint64_t counted = 0;
  for (int n = 1;; ++n) {
    // A new attempt counts what it gets anew.
    state->DownloadedSize.fetch_sub(std::min<uint64_t>(counted, state->DownloadedSize.load()));
    counted = 0;
    attempt a = getBody(client, file, offset, hash, out, counted, state, cb);
    if (!a.err) return hash.final();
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
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return errors::Fail(paths::SysError("open", from, errno));
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0; ++tries) {
    tmp = tempSibling(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || tries == 8)) {
      const int e = errno;
      ::close(in);
      return errors::Fail(paths::SysError("open", tmp, e));
    }
  }
  auto fail = [&](errors::Error err) {
    ::close(in);
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return errors::Fail(std::move(err));
  };
  thread_local std::unique_ptr<char[]> buf(new char[copyBlock]);
  streamHash hash;
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), copyBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(paths::SysError("read", from, errno));
    }
    if (n == 0) break;
    const std::string_view piece(buf.get(), static_cast<size_t>(n));
    if (auto err = writeAll(fd, piece, tmp)) return fail(err);
    hash.update(piece);
  }
  if (::fchmod(fd, modeFor(target)) != 0) return fail(paths::SysError("chmod", tmp, errno));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(paths::SysError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(paths::SysError("rename", target, errno));
  ::close(in);
  return hash.final();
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

// A partial download: held open and locked, so that two launchers never write one.
struct partial {
  int fd = -1;
  std::string path;
  ~partial() {
    if (fd >= 0) ::close(fd);
  }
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
    auto err = verifyDigest(file, sha256Hex(*held), callbackState, callbackFunc);
    callbackState->DownloadedSize.fetch_add(held->size());
    callbackFunc(PROGRESS_DOWNLOAD_PROGRESS, callbackState);
    if (err) return errors::Fail(err);
    return held;
  }
  memorySink out(maxInMemory);
  streamHash hash;
  auto digest = download(*client_, file, 0, hash, out, callbackState, callbackFunc);
  if (!digest) return errors::Fail(digest.error());
  if (auto err = verifyDigest(file, *digest, callbackState, callbackFunc)) return errors::Fail(err);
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
      auto err = verifyDigest(file, sha256Hex(*held.memory), callbackState, callbackFunc);
      callbackState->DownloadedSize.fetch_add(held.memory->size());
      callbackFunc(PROGRESS_DOWNLOAD_PROGRESS, callbackState);
      if (err) return err;
      return replaceFile(target, *held.memory);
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
  streamHash hash;
  const std::string dir = state::PartialsDir(basePath_);
  if (isDigest(file.Sha256) && !state::Ensure(dir)) {
    part.path = paths::Join(dir, file.Sha256);
    part.fd = ::open(part.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    // Another launcher on this installation is on the same content: this one starts afresh.
    if (part.fd >= 0 && ::flock(part.fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(part.fd);
      part.fd = -1;
    }
  }
  const bool keepable = part.fd >= 0;
  if (part.fd < 0) {
    if (auto err = paths::MkdirAll(paths::Dir(beside), 0777)) return errors::Fail(err);
    part.path = tempSibling(beside);
    part.fd = ::open(part.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (part.fd < 0) return errors::Fail(paths::SysError("open", part.path, errno));
  }
  auto fail = [&](errors::Error err) {
    ::unlink(part.path.c_str());
    return errors::Fail(std::move(err));
  };
  struct stat st {};
  if (::fstat(part.fd, &st) != 0) return fail(paths::SysError("stat", part.path, errno));
  fileSink out(part.fd, part.path);
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(nonNegative(file.Size))) {
    if (auto err = out.restart()) return fail(err);
  } else if (st.st_size > 0) {
    // What an earlier attempt kept is hashed again, so that the digest covers the whole.
    thread_local std::unique_ptr<char[]> buf(new char[copyBlock]);
    for (;;) {
      const ssize_t n = ::read(part.fd, buf.get(), copyBlock);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(paths::SysError("read", part.path, errno));
      }
      if (n == 0) break;
      hash.update(std::string_view(buf.get(), static_cast<size_t>(n)));
      offset += n;
    }
  }
  const bool resumed = offset > 0;
  auto digest = download(*client_, file, offset, hash, out, callbackState, callbackFunc);
  if (digest && *digest != file.Sha256 && resumed) {
    // The kept part was of no use: once more in full.
    hash.reset();
    if (auto err = out.restart()) return fail(err);
    digest = download(*client_, file, 0, hash, out, callbackState, callbackFunc);
  }
  if (!digest) {
    auto err = errors::Wrap(fmt::format("fetch {}", errors::Quote(file.Path)), digest.error());
    // What a dropped connection or a stall left is kept for the next attempt.
    struct stat kept {};
    if (keepable && fetch::TransientError(digest.error()) && ::fstat(part.fd, &kept) == 0 && kept.st_size > 0) {
      return errors::Fail(err);
    }
    return fail(err);
  }
  if (auto err = verifyDigest(file, *digest, callbackState, callbackFunc)) return fail(err);
  return part.path;
}

}  // namespace veldan::updater
