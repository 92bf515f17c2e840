#include "internal/signing/verifier.hpp"

#include <fmt/format.h>

#include <mutex>

#include "internal/digest/digest.hpp"
#include "internal/logging/logging.hpp"
#include "internal/signing/serials.hpp"
#include "internal/signing/signature.hpp"
#include "internal/state/state.hpp"

namespace veldan::signing {
namespace {

// Takes every body. Handing fetch a verifier makes it read the whole answer rather than stop
// at the end of the first JSON value, so that the size limit holds for everything the server
// sends and Decode sees (and refuses) whatever follows the value.
class wholeBody final : public fetch::Verifier {
 public:
  errors::Error Verify(httpx::Client&, const fetch::Document&, std::string_view) const override { return {}; }
};

class SignatureVerifier final : public fetch::Verifier {
 public:
  SignatureVerifier(std::vector<PublicKey> trusted, const std::string& basePath)
      : trusted_(std::move(trusted)), serials_(state::SerialsPath(basePath)) {}

  errors::Error Verify(httpx::Client& client, const fetch::Document& doc, std::string_view body) const override {
    auto sha = digest::Sha256Hex(body);
    if (!sha) return refuse(doc, sha.error().Message());
    return VerifyDigest(client, doc, *sha);
  }

  // The statement binds the body by its digest alone: the body itself is never needed.
  bool VerifiesDigest() const override { return true; }

  errors::Error VerifyDigest(httpx::Client& client, const fetch::Document& doc,
                             std::string_view sha256) const override {
    auto sig = fetchSignature(client, doc, sha256);
    if (!sig) return sig.error();
    return check(doc, sha256, *sig, true);
  }

  // The signature fetched and checked now; the serial compared with the record as it stands,
  // which is neither raised nor set aside, and no line logged.
  errors::Result<std::string> CheckAhead(httpx::Client& client, const fetch::Document& doc,
                                         std::string_view sha256) const override {
    auto sig = fetchSignature(client, doc, sha256);
    if (!sig) return sig;
    if (auto err = check(doc, sha256, *sig, false)) return errors::Fail(err);
    return sig;
  }

  // The same signature document checked again in full: its expiry by the time of the turn,
  // the serial against the record as it stands then (another launcher may have raised it).
  errors::Error VerifyChecked(const fetch::Document& doc, std::string_view sha256,
                              std::string_view checked) const override {
    return check(doc, sha256, checked, true);
  }

 private:
  // The text of the signature document of the body with digest sha256.
  errors::Result<std::string> fetchSignature(httpx::Client& client, const fetch::Document& doc,
                                             std::string_view sha256) const {
    const std::string url = SignatureURL(doc.url, sha256);
    const wholeBody whole;
    auto got = fetch::Get(client, fetch::Document{doc.kind, doc.name, url}, &whole, maxSignatureBytes);
    if (!got) return errors::Fail(refuse(doc, got.error().Message()));
    if (got->response.status != 200)
      return errors::Fail(refuse(doc, fmt::format("no signature at {} ({})", url, got->response.statusText)));
    return std::move(got->body);
  }

  // Whether the signature document text accepts the body with digest sha256; when accept,
  // the record is raised and the acceptance logged.
  errors::Error check(const fetch::Document& doc, std::string_view sha256, std::string_view text, bool accept) const {
    auto refuse = [&](std::string_view why) { return this->refuse(doc, why); };
    auto sig = Decode(text);
    if (!sig) return refuse(sig.error().Message());
    if (auto err = Check(*sig, trusted_, doc.kind, doc.name, sha256, Now())) return refuse(err.Message());

    // One record file for every document of the run: read, compared and raised as one step.
    std::lock_guard lock(mu_);
    auto highest = accept ? serials_.Highest(doc.kind, doc.name, doc.url) : serials_.Peek(doc.kind, doc.name, doc.url);
    if (!highest) return refuse(highest.error().Message());
    const int64_t serial = sig->statement.serial;
    if (serial < *highest) {
      return refuse(
          fmt::format("serial {} is lower than {} accepted before: an older version served again", serial, *highest));
    }
    if (!accept) return {};
    if (auto err = serials_.Accept(doc.kind, doc.name, serial, doc.url)) return refuse(err.Message());
    if (doc.kind == fetch::Kind::Catalogue) {
      logging::Info("Signature accepted", {logging::F("document", KindName(doc.kind)), logging::F("serial", serial),
                                           logging::F("key", sig->key.String())});
    } else {
      logging::Info("Signature accepted", {logging::F("document", KindName(doc.kind)), logging::F("name", doc.name),
                                           logging::F("serial", serial), logging::F("key", sig->key.String())});
    }
    return {};
  }

  static errors::Error refuse(const fetch::Document& doc, std::string_view why) {
    return errors::New(fmt::format("signature of {}: {}", Subject(doc.kind, doc.name), why));
  }

  std::vector<PublicKey> trusted_;
  Serials serials_;
  mutable std::mutex mu_;
};

}  // namespace

fetch::VerifierPtr NewVerifier(std::vector<PublicKey> trusted, const std::string& basePath) {
  return std::make_shared<SignatureVerifier>(std::move(trusted), basePath);
}

}  // namespace veldan::signing
