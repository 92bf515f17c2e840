// A signature document as a bundle service sends it: any body decodes to a signature whose
// fields are in their one written form, or to an error; none passes a check by no trusted key.
#include <nlohmann/json.hpp>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "internal/signing/signature.hpp"

namespace veldan::fuzz {

int Signature(std::string_view in) {
  auto sig = signing::Decode(in);
  if (!sig) {
    if (!sig.error().Message().starts_with("decode signature: ")) Fail("decode error without its prefix");
    return 0;
  }
  const signing::Statement& s = sig->statement;
  if (s.serial < 0) Fail("accepted a negative serial");
  if (sig->sig.size() != 64) Fail("accepted a signature that is not 64 bytes");
  if (!signing::ParsePublicKey(sig->key.String()) || *signing::ParsePublicKey(sig->key.String()) != sig->key) {
    Fail("the key does not survive its written form");
  }
  if (s.expires) {
    const auto back = signing::ParseTime(signing::FormatTime(*s.expires));
    if (!back || *back != *s.expires) Fail("the expiry does not survive its written form");
  }
  if (!signing::Check(*sig, {}, s.kind, s.name, s.sha256, signing::Now())) Fail("accepted without a trusted key");

  // Written again with the same fields, it decodes to the same statement.
  nlohmann::ordered_json doc = {{"v", 1},
                                {"kind", signing::KindName(s.kind)},
                                {"name", s.name},
                                {"serial", s.serial},
                                {"sha256", s.sha256},
                                {"key", sig->key.String()},
                                {"sig", std::string(128, '0')}};
  if (s.expires) doc["expires"] = signing::FormatTime(*s.expires);
  auto again = signing::Decode(doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  if (!again) Fail("its own fields written again do not decode: " + again.error().Message());
  if (signing::Message(again->statement) != signing::Message(s)) Fail("the same fields give another message");
  return 0;
}

}  // namespace veldan::fuzz
