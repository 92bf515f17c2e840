// File fetch, verification and writing.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <random>

#include "internal/paths/paths.hpp"
#include "internal/updater/detail.hpp"
#include "internal/updater/updater.hpp"

namespace veldan::updater {
namespace {

// A manifest's Size only sizes the first allocation; beyond this the buffer grows as the body does.
constexpr uint64_t maxReserve = uint64_t{512} << 20;
// macOS refuses single writes above INT_MAX bytes.
constexpr size_t maxWrite = size_t{1} << 30;

struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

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

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

errors::Result<std::string> hashFd(int fd, const std::string& path) {
  thread_local std::unique_ptr<char[]> buf(new char[hashBlockSize]);
  MdCtx md;
  EVP_DigestInit_ex(md.ctx, EVP_sha256(), nullptr);
  while (true) {
    const ssize_t n = ::read(fd, buf.get(), hashBlockSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(paths::SysError("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.ctx, buf.get(), static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.ctx, out, &len);
  return hex(out, len);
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

// Compares the SHA-256 of content with the record's; raises PROGRESS_FILE_CORRUPT on a mismatch.
errors::Error verifyHash(const File& file, std::string_view content, const StatePtr& callbackState,
                         const ProgressCallbackFunc& callbackFunc) {
  if (sha256Hex(content) == file.Sha256) return {};
  callbackFunc(PROGRESS_FILE_CORRUPT, callbackState);
  return errors::New("downloaded file has incorrect hash");
}

}  // namespace

void Updater::Remember(const BundlePtr& bundle, const File& file, Bytes content) {
  contents_[&file] = {bundle, std::move(content)};
}

errors::Result<Bytes> Updater::FetchFile(const BundlePtr& bundle, const File& file, const StatePtr& callbackState,
                                         const ProgressCallbackFunc& callbackFunc) {
  if (auto it = contents_.find(&file); it != contents_.end()) {
    const Bytes held = it->second.second;
    auto err = verifyHash(file, *held, callbackState, callbackFunc);
    callbackState->DownloadedSize.fetch_add(held->size());
    callbackFunc(PROGRESS_DOWNLOAD_PROGRESS, callbackState);
    if (err) return errors::Fail(err);
    return held;
  }

  std::string body;
  bool outOfMemory = false;
  const countingWriter sink{callbackState, &callbackFunc};
  auto resp = client_->Get(
      file.Url,
      [&](const httpx::Response& r) {
        if (r.status != 200) return false;
        try {
          body.reserve(static_cast<size_t>(std::min(nonNegative(file.Size), maxReserve)));
        } catch (const std::bad_alloc&) {
          // Only a hint; the buffer grows as the body arrives.
        }
        return true;
      },
      [&](std::string_view chunk) {
        if (chunk.empty()) return true;
        sink.Write(chunk);
        try {
          body.append(chunk);
        } catch (const std::bad_alloc&) {
          outOfMemory = true;
          return false;
        }
        return true;
      });
  if (outOfMemory) return errors::Fail(errors::New(fmt::format("download {}: out of memory", file.Url)));
  if (!resp) return errors::Fail(resp.error());
  if (resp->status != 200) return errors::Fail(errors::New(fmt::format("download {}: {}", file.Url, resp->statusText)));

  auto content = std::make_shared<const std::string>(std::move(body));
  if (auto err = verifyHash(file, *content, callbackState, callbackFunc)) return errors::Fail(err);
  Remember(bundle, file, content);
  return Bytes(std::move(content));
}

}  // namespace veldan::updater
