#pragma once
// Ed25519 keys of the publisher and of the launchers that trust it, through OpenSSL 3.
//
// A public key is written "ed25519:" and its 32 bytes as 64 lower-case hexadecimal digits: the
// form of the build's trusted-key list, of the "key" of a signature document and of the line
// that keygen prints. A private key is a PEM file (PKCS #8, unencrypted), which OpenSSL's own
// tools read too.
// Any thread; a PrivateKey belongs to one thread at a time.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

struct evp_pkey_st;

namespace veldan::signing {

inline constexpr std::string_view keyPrefix = "ed25519:";

struct PublicKey {
  std::array<unsigned char, 32> raw{};

  // "ed25519:<64 hex digits>".
  std::string String() const;
  bool operator==(const PublicKey&) const = default;
};

// The key in its written form. Errors: "invalid public key "<text>": ..." (quoted, with escapes).
errors::Result<PublicKey> ParsePublicKey(std::string_view text);

// The keys of a list separated by ";" or white space (a CMake list); empty entries are
// skipped, so "" is the empty list. Errors: ParsePublicKey's for the first bad entry.
errors::Result<std::vector<PublicKey>> ParseKeyList(std::string_view list);

// True when sig is a valid Ed25519 signature (64 bytes) by key over message.
bool Verify(const PublicKey& key, std::string_view message, std::string_view sig);

// An Ed25519 private key. Move-only.
class PrivateKey {
 public:
  // A fresh key from OpenSSL's random source. Errors: "generate key: <OpenSSL's reason>".
  static errors::Result<PrivateKey> Generate();
  // The key of a PEM file (a passphrase is never asked for). Errors: "read key <path>: ...",
  // "<path> holds no Ed25519 private key".
  static errors::Result<PrivateKey> Load(const std::string& path);

  PrivateKey(PrivateKey&& other) noexcept;
  PrivateKey& operator=(PrivateKey&& other) noexcept;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey();

  // Writes the key as a new file of mode 0600, whatever the umask; an existing file is never
  // replaced. Errors: "create <path>: ..." (EEXIST among them), "write <path>: ...".
  errors::Error Save(const std::string& path) const;

  PublicKey Public() const { return public_; }

  // The 64-byte signature of message. Errors: "sign: <OpenSSL's reason>".
  errors::Result<std::string> Sign(std::string_view message) const;

 private:
  PrivateKey(evp_pkey_st* pkey, PublicKey pub) : pkey_(pkey), public_(pub) {}
  static errors::Result<PrivateKey> adopt(evp_pkey_st* pkey, std::string_view what);
  evp_pkey_st* pkey_ = nullptr;
  PublicKey public_;
};

// Lower-case hexadecimal digits, two per byte, as bytes; nothing for any other text (upper-case
// digits included: every written form has one spelling).
std::optional<std::string> FromHex(std::string_view s);

}  // namespace veldan::signing
