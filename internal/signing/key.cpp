/*
 * Reads and writes Ed25519 public keys as text, makes and verifies signatures, and creates, loads
 * and saves private keys through OpenSSL's EVP interface. Generate and Load both end in adopt,
 * which checks the key's type and derives the public half, so the handle and the public key of a
 * PrivateKey come from the same EVP_PKEY. Sign and Save then work from that handle. OpenSSL's
 * error queue is shared by all calls on a thread: opensslReason and Verify empty it, so that an
 * old reason is not reported for a later failure.
 */
#include "internal/signing/key.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::signing {
namespace {

constexpr size_t signatureSize = 64;

// The reason OpenSSL queued for the failed step, or the step's name when it queued none.
std::string opensslReason(std::string_view step) {
  // The oldest queued entry is the one raised first; the entries after it are dropped with the
  // queue.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(step) + " failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// These deleters let unique_ptr release OpenSSL objects on every return path.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A passphrase callback that gives none: loading an encrypted key fails instead of asking on
// the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

// Each pair of digits gives one byte, high half first: "1f" becomes (1 << 4) | 15 = 31. An odd
// length is refused up front, which keeps the index 2 * i + 1 inside s. Empty text gives an empty
// string, not nullopt.
std::optional<std::string> FromHex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out(s.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(s[2 * i]), lo = nibble(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string PublicKey::String() const { return std::string(keyPrefix) + digest::Hex(raw); }

errors::Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return errors::Fail(errors::New(fmt::format("invalid public key {}: {}", errors::Quote(text), why)));
  };
  if (!text.starts_with(keyPrefix)) return bad(fmt::format("does not start with \"{}\"", keyPrefix));
  auto bytes = FromHex(text.substr(keyPrefix.size()));
  PublicKey key;
  // FromHex takes any even number of digits, so the size is compared here: longer text would make
  // the copy below run past the end of raw.
  if (!bytes || bytes->size() != key.raw.size()) return bad("not 64 lower-case hexadecimal digits after the prefix");
  std::copy(bytes->begin(), bytes->end(), key.raw.begin());
  return key;
}

errors::Result<std::vector<PublicKey>> ParseKeyList(std::string_view list) {
  std::vector<PublicKey> keys;
  size_t i = 0;
  while (i < list.size()) {
    // An entry runs to the next separator or to the end of the list. In "a; b" the entries are
    // "a", then an empty one between ";" and the space, then "b", where end is npos and the loop
    // stops.
    const size_t end = list.find_first_of("; \t\r\n", i);
    const std::string_view entry = list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!entry.empty()) {
      auto key = ParsePublicKey(entry);
      if (!key) return errors::Fail(key.error());
      // A key listed twice is kept once, at its first place.
      if (std::find(keys.begin(), keys.end(), *key) == keys.end()) keys.push_back(*key);
    }
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return keys;
}

bool Verify(const PublicKey& key, std::string_view message, std::string_view sig) {
  if (sig.size() != signatureSize) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.raw.data(), key.raw.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so no digest is named and the whole message goes through the
  // one-shot call. A key OpenSSL rejects, a failed allocation and a wrong signature all come out
  // as false.
  const bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A refused signature leaves its reason queued; it is no failure of this thread's next call.
  ERR_clear_error();
  return ok;
}

errors::Result<PrivateKey> PrivateKey::adopt(EVP_PKEY* pkey, std::string_view what) {
  // Ownership is taken before the first check, so each error return frees the key; release hands
  // it on only once all checks have passed. Both callers rule out null beforehand.
  std::unique_ptr<EVP_PKEY, PkeyFree> owned(pkey);
  // A PEM file can hold another type of key, RSA for instance, and still load without error; it is
  // turned away here.
  if (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_ED25519) {
    return errors::Fail(errors::New(fmt::format("{} holds no Ed25519 private key", what)));
  }
  PublicKey pub;
  // len goes in as the room in raw and comes back as the number of bytes written.
  size_t len = pub.raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey, pub.raw.data(), &len) != 1 || len != pub.raw.size()) {
    return errors::Fail(errors::New(fmt::format("{}: public key: {}", what, opensslReason("get public key"))));
  }
  return PrivateKey(owned.release(), pub);
}

errors::Result<PrivateKey> PrivateKey::Generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!pkey) return errors::Fail(errors::New("generate key: " + opensslReason("keygen")));
  return adopt(pkey, "generated key");
}

errors::Result<PrivateKey> PrivateKey::Load(const std::string& path) {
  auto pem = fsx::ReadFile(path);
  if (!pem) return errors::Fail(errors::Wrap("read key " + path, pem.error()));
  // The memory BIO reads pem's buffer in place, so the text may be wiped only after the parse. The
  // wipe stands before the test of pkey so that it also happens when parsing failed.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr) : nullptr;
  // The PEM text holds the secret: no copy of it outlives this call.
  OPENSSL_cleanse(pem->data(), pem->size());
  if (!pkey) return errors::Fail(errors::New(fmt::format("read key {}: {}", path, opensslReason("read PEM"))));
  return adopt(pkey, path);
}

// The source keeps its public half but is left with a null handle, so its destructor frees nothing
// and the key has one owner.
PrivateKey::PrivateKey(PrivateKey&& other) noexcept
    : pkey_(std::exchange(other.pkey_, nullptr)), public_(other.public_) {}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
  // Without this test a self-move would free the key and then store the freed pointer again.
  if (this != &other) {
    EVP_PKEY_free(pkey_);
    pkey_ = std::exchange(other.pkey_, nullptr);
    public_ = other.public_;
  }
  return *this;
}

PrivateKey::~PrivateKey() { EVP_PKEY_free(pkey_); }

errors::Error PrivateKey::Save(const std::string& path) const {
  // The PEM text is complete in memory before the file is created, so a failed encoding leaves
  // nothing on disk. The null cipher writes the key unencrypted.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey_, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return errors::New(fmt::format("write {}: {}", path, opensslReason("write PEM")));
  }
  char* data = nullptr;
  // data points into the BIO's own buffer, so bio has to live until the write is done.
  const long n = BIO_get_mem_data(bio.get(), &data);
  // A failure here returns before the removal below, so a file that already stood at path is not
  // deleted.
  auto fd = fsx::CreateExclusive(path, 0600);
  if (!fd) return fd.error();
  auto written = [&]() -> errors::Error {
    // Whatever the umask, a key file keeps no group or other bits.
    if (auto err = fsx::Fchmod(fd->get(), 0600, path)) return err;
    if (auto err = fsx::WriteAll(fd->get(), std::string_view(data, static_cast<size_t>(n)), path)) return err;
    if (auto err = fsx::Sync(fd->get(), path)) return err;
    // Close's result counts too, as a write error may show up only there; the file is then removed
    // like after any other failed step.
    return fd->Close(path);
  }();
  // A half-written key is no key: the file goes, and the next attempt may create it again.
  if (written) (void)fsx::Remove(path);
  return written;
}

errors::Result<std::string> PrivateKey::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(signatureSize, '\0');
  // len is the room in sig on the way in and the signature's length on the way out. Ed25519
  // signatures are deterministic: the same key and message give the same bytes.
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey_) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != signatureSize) {
    return errors::Fail(errors::New("sign: " + opensslReason("sign")));
  }
  return sig;
}

}  // namespace veldan::signing
