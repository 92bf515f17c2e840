#pragma once
// SHA-256 digests as the manifests write them (64 lower-case hexadecimal digits), of memory,
// of an open file and of a file by path. Backed by OpenSSL's EVP interface; a failure there
// (which takes a broken installation or exhausted memory) is an error value, never a digest.
// Any thread; a Sha256 object belongs to one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

struct evp_md_ctx_st;

namespace veldan::digest {

// HashFd reads in blocks of this size, into one buffer per thread.
inline constexpr size_t hashBlockSize = size_t{1} << 20;

// The bytes as lower-case hexadecimal digits, two per byte.
std::string Hex(std::span<const unsigned char> bytes);

// A digest fed piece by piece. The first failure sticks: every later Update and Final reports
// it. Errors read "sha256: <what OpenSSL says>". Move-only.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  errors::Error Update(std::string_view data);

  // The digest of everything fed so far. Once: a later Update or Final fails.
  errors::Result<std::string> Final();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
  errors::Error err_;
};

// A digest as its 32 bytes: held and compared per file without an allocation. Made from the
// digits a manifest writes, it compares equal to the digest they spell; text that spells no
// digest makes a Sum equal to no digest (nor to itself).
class Sum {
 public:
  Sum() = default;
  // Implicit: the digits and the bytes are one digest.
  Sum(std::string_view hex);                                   // NOLINT(google-explicit-constructor)
  Sum(const std::string& hex) : Sum(std::string_view(hex)) {}  // NOLINT(google-explicit-constructor)
  Sum(const char* hex) : Sum(std::string_view(hex)) {}         // NOLINT(google-explicit-constructor)
  static Sum Of(std::span<const unsigned char, 32> bytes);

  bool valid() const { return valid_; }
  std::span<const unsigned char, 32> bytes() const { return bytes_; }
  // The digits as Sha256Hex writes them; empty for an invalid Sum.
  std::string Hex() const;

  friend bool operator==(const Sum& a, const Sum& b) { return a.valid_ && b.valid_ && a.bytes_ == b.bytes_; }
  // Against the digits as manifests write them (lower case), without parsing them.
  friend bool operator==(const Sum& a, std::string_view hex);
  friend bool operator==(const Sum& a, const std::string& hex) { return a == std::string_view(hex); }

 private:
  std::array<unsigned char, 32> bytes_{};
  bool valid_ = false;
};

// The digest of data.
errors::Result<std::string> Sha256Hex(std::string_view data);

// True for a digest as Sha256Hex writes it: 64 lower-case hexadecimal digits.
bool IsDigest(std::string_view s);

// What the hashing loop hands each block to, in order, before it reads the next: for callers
// that also copy what they hash. An error stops the loop and is returned as it is.
using BlockFn = std::function<errors::Error(std::string_view block)>;

// The digest of what fd holds from its current offset to the end, read in hashBlockSize
// blocks (EINTR retried) into one buffer per thread. Errors: "read <pathForErrors>: ...",
// onBlock's, or Sha256's.
errors::Result<std::string> HashFd(int fd, const std::string& pathForErrors, const BlockFn& onBlock = {});

// HashFd as a Sum, for a file that fstat said holds size bytes: the read that would only find
// the end is left out where a short read at size says it already (a file that grew meanwhile
// has another size or time, which the caller's check of the file after the hash sees). Errors:
// HashFd's.
errors::Result<Sum> HashFdSum(int fd, int64_t size, const std::string& pathForErrors);

// HashFd into a digest that is already running (a resumed download's, whose tail comes
// later): feeds h what fd holds from its current offset to the end without finishing it.
// Errors: HashFd's; on failure h holds some prefix.
errors::Error HashFdInto(Sha256& h, int fd, const std::string& pathForErrors, const BlockFn& onBlock = {});

// Returned by HashRange when the file ends before the range does.
extern const errors::Error errEndsEarly;

// The digest of the size bytes at offset of fd, read with pread (fd's own offset does not
// move, so threads may share fd). Errors: "read <pathForErrors>: ...", errEndsEarly wrapped
// as "read <pathForErrors>: file ends early", onBlock's, Sha256's.
errors::Result<std::string> HashRange(int fd, uint64_t offset, uint64_t size, const std::string& pathForErrors,
                                      const BlockFn& onBlock = {});

// The digest of the file's whole content. The path is opened as it is (a symbolic link is
// followed, and nothing checks that it is a regular file: a FIFO would block; open it with
// fsx::OpenRegular and use HashFd where that matters). Errors: "open <path>: ...", HashFd's.
errors::Result<std::string> HashFile(const std::string& path);

}  // namespace veldan::digest
