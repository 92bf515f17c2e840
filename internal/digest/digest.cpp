#include "internal/digest/digest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "internal/paths/paths.hpp"

namespace veldan::digest {
namespace {

// The reason OpenSSL queued for the failed step, or the step's name when it queued none.
errors::Error opensslError(std::string_view step) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errors::New(std::string("sha256: ") + std::string(step) + " failed");
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return errors::New(std::string("sha256: ") + buf);
}

std::string hexOf(const unsigned char* md, unsigned len) { return Hex(std::span<const unsigned char>(md, len)); }

}  // namespace

std::string Hex(std::span<const unsigned char> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    s[2 * i] = digits[bytes[i] >> 4];
    s[2 * i + 1] = digits[bytes[i] & 15];
  }
  return s;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) {
    err_ = opensslError("allocate digest");
  } else if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    err_ = opensslError("initialise digest");
  }
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)), err_(std::move(other.err_)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
    err_ = std::move(other.err_);
  }
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

errors::Error Sha256::Update(std::string_view data) {
  if (err_) return err_;
  if (!ctx_) return err_ = errors::New("sha256: digest already finished");
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) err_ = opensslError("update digest");
  return err_;
}

errors::Result<std::string> Sha256::Final() {
  if (err_) return errors::Fail(err_);
  if (!ctx_) return errors::Fail(err_ = errors::New("sha256: digest already finished"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  const bool ok = EVP_DigestFinal_ex(ctx_, md, &len) == 1;
  EVP_MD_CTX_free(std::exchange(ctx_, nullptr));
  if (!ok) return errors::Fail(err_ = opensslError("finish digest"));
  return hexOf(md, len);
}

bool IsDigest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

errors::Result<std::string> Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    return errors::Fail(opensslError("digest"));
  }
  return hexOf(md, len);
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
}  // namespace

Sum::Sum(std::string_view hex) {
  if (hex.size() != 2 * bytes_.size()) return;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    const int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return;
    bytes_[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  valid_ = true;
}

Sum Sum::Of(std::span<const unsigned char, 32> bytes) {
  Sum s;
  std::copy(bytes.begin(), bytes.end(), s.bytes_.begin());
  s.valid_ = true;
  return s;
}

std::string Sum::Hex() const { return valid_ ? digest::Hex(bytes_) : std::string(); }

bool operator==(const Sum& a, std::string_view hex) {
  static constexpr char digits[] = "0123456789abcdef";
  if (!a.valid_ || hex.size() != 2 * a.bytes_.size()) return false;
  for (size_t i = 0; i < a.bytes_.size(); ++i) {
    if (hex[2 * i] != digits[a.bytes_[i] >> 4] || hex[2 * i + 1] != digits[a.bytes_[i] & 15]) return false;
  }
  return true;
}

const errors::Error errEndsEarly = errors::New("file ends early");

namespace {
// The one read-and-hash loop: from fd's offset to its end, or size bytes from offset when a
// range is given.
errors::Error hashLoop(Sha256& h, int fd, std::optional<std::pair<uint64_t, uint64_t>> range,
                       const std::string& pathForErrors, const BlockFn& onBlock) {
  thread_local std::unique_ptr<char[]> buf(new char[hashBlockSize]);
  uint64_t offset = range ? range->first : 0, left = range ? range->second : 0;
  while (!range || left > 0) {
    const size_t want = range ? static_cast<size_t>(std::min<uint64_t>(left, hashBlockSize)) : hashBlockSize;
    const ssize_t n = range ? ::pread(fd, buf.get(), want, static_cast<off_t>(offset)) : ::read(fd, buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return paths::SysError("read", pathForErrors, errno);
    }
    if (n == 0) {
      if (range) return errors::Wrapped(fmt::format("read {}: file ends early", pathForErrors), errEndsEarly);
      break;
    }
    const std::string_view block(buf.get(), static_cast<size_t>(n));
    if (auto err = h.Update(block)) return err;
    if (onBlock) {
      if (auto err = onBlock(block)) return err;
    }
    offset += static_cast<uint64_t>(n);
    left -= range ? static_cast<uint64_t>(n) : 0;
  }
  return {};
}

errors::Result<std::string> hashed(Sha256& h, errors::Error err) {
  if (err) return errors::Fail(err);
  return h.Final();
}
}  // namespace

errors::Result<std::string> HashFd(int fd, const std::string& pathForErrors, const BlockFn& onBlock) {
  Sha256 h;
  return hashed(h, hashLoop(h, fd, std::nullopt, pathForErrors, onBlock));
}

errors::Result<Sum> HashFdSum(int fd, int64_t size, const std::string& pathForErrors) {
  thread_local std::unique_ptr<char[]> buf(new char[hashBlockSize]);
  // One context per thread, set up again for each file.
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> owned(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_MD_CTX* const ctx = owned.get();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
    return errors::Fail(opensslError("initialise digest"));
  uint64_t got = 0;
  const uint64_t expected = size > 0 ? static_cast<uint64_t>(size) : 0;
  for (;;) {
    // One byte more than is left: a read that falls short of it at the size is the end. Past
    // the size (it was wrong), whole blocks to the end.
    const uint64_t left = expected >= got ? expected - got : hashBlockSize;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left + 1, hashBlockSize));
    const ssize_t n = ::read(fd, buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(paths::SysError("read", pathForErrors, errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx, buf.get(), static_cast<size_t>(n)) != 1) {
      return errors::Fail(opensslError("update digest"));
    }
    got += static_cast<uint64_t>(n);
    if (got == expected && static_cast<size_t>(n) < want) break;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx, md, &len) != 1 || len != 32) return errors::Fail(opensslError("finish digest"));
  return Sum::Of(std::span<const unsigned char, 32>(md, 32));
}

errors::Error HashFdInto(Sha256& h, int fd, const std::string& pathForErrors, const BlockFn& onBlock) {
  return hashLoop(h, fd, std::nullopt, pathForErrors, onBlock);
}

errors::Result<std::string> HashRange(int fd, uint64_t offset, uint64_t size, const std::string& pathForErrors,
                                      const BlockFn& onBlock) {
  Sha256 h;
  return hashed(h, hashLoop(h, fd, std::pair(offset, size), pathForErrors, onBlock));
}

errors::Result<std::string> HashFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(paths::SysError("open", path, errno));
  auto digest = HashFd(fd, path);
  ::close(fd);
  return digest;
}

}  // namespace veldan::digest
