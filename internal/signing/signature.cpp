/*
 * Turns statements about documents into signed JSON and back, and decides whether such a signature
 * covers a given document. Sign and Check both rebuild the signed bytes with Message, so the
 * signature covers the field values and not the JSON's layout, and a change to Message or
 * FormatTime would invalidate signatures already made. Decode checks form only: its result proves
 * nothing until Check has found the key among the trusted ones and verified the signature. The
 * rest derives signature addresses and serials, and converts times and durations.
 */
#include "internal/signing/signature.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "internal/digest/digest.hpp"
#include "internal/jsonx/jsonx.hpp"

namespace veldan::signing {
namespace {

// Written by Sign and demanded by Decode. The "v1" in Message is separate text that does not
// follow this constant.
constexpr int64_t formatVersion = 1;

// Taking each char as unsigned matters for UTF-8: where char is signed, bytes from 0x80 up would
// be negative and count as below 0x20.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

errors::Error decodeError(std::string_view what) { return errors::New(fmt::format("decode signature: {}", what)); }

// The text value of key, or an error when it is absent or not text.
errors::Result<std::string> textField(const jsonx::Json& doc, const char* key, bool required) {
  const auto it = doc.find(key);
  // A null value counts as absent. An optional field that is absent reads as empty text, so
  // callers cannot tell it from "".
  if (it == doc.end() || it->is_null()) {
    if (required) return errors::Fail(decodeError(fmt::format("no \"{}\"", key)));
    return std::string();
  }
  if (!it->is_string()) {
    return errors::Fail(decodeError(fmt::format("\"{}\" is a {}, not a string", key, jsonx::TypeName(*it))));
  }
  return it->get<std::string>();
}

}  // namespace

// These words are part of the signed bytes and are also what Decode compares "kind" with, so
// changing one breaks existing signatures.
std::string_view KindName(fetch::Kind kind) { return kind == fetch::Kind::Catalogue ? "catalogue" : "manifest"; }

std::string Subject(fetch::Kind kind, std::string_view name) {
  return kind == fetch::Kind::Catalogue ? std::string("the catalogue") : fmt::format("manifest {}", name);
}

// Check calls this on a decoded statement, so the text must come out byte for byte as it did in
// Sign. Times survive the round trip because ParseTime takes only the shape that FormatTime
// writes.
std::string Message(const Statement& s) {
  return fmt::format("veldan-signature-v1\nkind={}\nname={}\nserial={}\nexpires={}\nsha256={}\n", KindName(s.kind),
                     s.name, s.serial, s.expires ? FormatTime(*s.expires) : "", s.sha256);
}

errors::Result<std::string> Sign(const Statement& s, const PrivateKey& key) {
  if (hasControl(s.name)) return errors::Fail(errors::New("sign: name holds a control character"));
  // Decode demands the same digest form and serial range; without these two checks Sign could
  // produce documents that Decode refuses.
  if (!digest::IsDigest(s.sha256)) {
    return errors::Fail(errors::New(fmt::format("sign: {} is not a digest", errors::Quote(s.sha256))));
  }
  if (s.serial < 0) return errors::Fail(errors::New("sign: negative serial"));
  auto sig = key.Sign(Message(s));
  if (!sig) return errors::Fail(sig.error());
  // ordered_json keeps keys in the order of insertion, where the plain json type would sort them
  // by name.
  nlohmann::ordered_json doc;
  doc["v"] = formatVersion;
  doc["kind"] = KindName(s.kind);
  doc["name"] = s.name;
  doc["serial"] = s.serial;
  if (s.expires) doc["expires"] = FormatTime(*s.expires);
  doc["sha256"] = s.sha256;
  doc["key"] = key.Public().String();
  doc["sig"] = digest::Hex(std::span(reinterpret_cast<const unsigned char*>(sig->data()), sig->size()));
  // The strict handler makes dump throw when the name is not valid UTF-8. Replacing or dropping
  // the bad bytes instead would change the name, and the message rebuilt from it would no longer
  // match the signature.
  try {
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict) + "\n";
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("sign: {}", e.what())));
  }
}

errors::Result<Signature> Decode(std::string_view text) {
  auto parsed = jsonx::ParseExactlyOne(text);
  if (!parsed) return errors::Fail(errors::Wrap("decode signature", parsed.error()));
  const jsonx::Json& doc = *parsed;
  if (!doc.is_object()) return errors::Fail(decodeError(fmt::format("a {}, not an object", jsonx::TypeName(doc))));

  const auto v = doc.find("v");
  // Floating-point numbers are not integers here, so a version written as 1.0 is refused as well.
  if (v == doc.end() || !v->is_number_integer()) return errors::Fail(decodeError("no format version \"v\""));
  if (v->get<int64_t>() != formatVersion) {
    return errors::Fail(decodeError(fmt::format("format version {} is not supported", v->dump())));
  }

  Signature out;
  auto kind = textField(doc, "kind", true);
  if (!kind) return errors::Fail(kind.error());
  if (*kind == "catalogue") {
    out.statement.kind = fetch::Kind::Catalogue;
  } else if (*kind == "manifest") {
    out.statement.kind = fetch::Kind::Manifest;
  } else {
    return errors::Fail(decodeError(fmt::format("unknown kind {}", errors::Quote(*kind))));
  }
  auto name = textField(doc, "name", false);
  if (!name) return errors::Fail(name.error());
  out.statement.name = std::move(*name);

  // Unsigned values are compared as uint64_t before the conversion, because 2^63 read as int64_t
  // would turn into a negative serial. The test for below zero is left to the signed ones.
  const auto serial = doc.find("serial");
  if (serial == doc.end() || !serial->is_number_integer() ||
      (serial->is_number_unsigned() ? serial->get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()}
                                    : serial->get<int64_t>() < 0)) {
    return errors::Fail(decodeError("\"serial\" is not a whole number from 0 to 2^63-1"));
  }
  out.statement.serial = serial->get<int64_t>();

  auto expires = textField(doc, "expires", false);
  if (!expires) return errors::Fail(expires.error());
  // Empty text means no expiry, just like a missing or null key; Message gives the same bytes for
  // all three.
  if (!expires->empty()) {
    auto t = ParseTime(*expires);
    if (!t) return errors::Fail(errors::Wrap("decode signature", t.error()));
    out.statement.expires = *t;
  }

  auto sha = textField(doc, "sha256", true);
  if (!sha) return errors::Fail(sha.error());
  if (!digest::IsDigest(*sha)) return errors::Fail(decodeError("\"sha256\" is not 64 lower-case hexadecimal digits"));
  out.statement.sha256 = std::move(*sha);

  auto key = textField(doc, "key", true);
  if (!key) return errors::Fail(key.error());
  auto pub = ParsePublicKey(*key);
  if (!pub) return errors::Fail(errors::Wrap("decode signature", pub.error()));
  out.key = *pub;

  auto sigHex = textField(doc, "sig", true);
  if (!sigHex) return errors::Fail(sigHex.error());
  auto sig = FromHex(*sigHex);
  if (!sig || sig->size() != 64) return errors::Fail(decodeError("\"sig\" is not 128 lower-case hexadecimal digits"));
  out.sig = std::move(*sig);
  return out;
}

errors::Error Check(const Signature& sig, const std::vector<PublicKey>& trusted, fetch::Kind kind,
                    std::string_view name, std::string_view sha256, Time now) {
  const Statement& s = sig.statement;
  // The key comes from the signature document itself, so verifying with it means something only
  // once it is known to be trusted. An empty trusted list refuses every signature.
  if (std::find(trusted.begin(), trusted.end(), sig.key) == trusted.end()) {
    return errors::New(fmt::format("signed by untrusted key {}", sig.key.String()));
  }
  // Only a statement that holds says anything: what follows compares its fields.
  if (!Verify(sig.key, Message(s), sig.sig)) return errors::New(fmt::format("bad signature by {}", sig.key.String()));
  if (s.kind != kind) {
    // Both kinds named: a manifest's empty name would otherwise read as nothing at all.
    const std::string signedFor =
        s.kind == fetch::Kind::Manifest && s.name.empty() ? std::string("manifest \"\"") : Subject(s.kind, s.name);
    return errors::New(fmt::format("signed for {}, not for {}", signedFor, Subject(kind, name)));
  }
  // The kinds are equal from here on. The name is compared for the catalogue too, so its caller
  // has to pass the name that was signed.
  if (s.name != name) return errors::New(fmt::format("signed for {}, not for this one", Subject(s.kind, s.name)));
  if (s.sha256 != sha256) return errors::New(fmt::format("signed for other bytes (sha256 {})", s.sha256));
  // The expiry second is already outside: a statement that expires at 12:00:00 is refused at
  // 12:00:00 and last accepted at 11:59:59.
  if (s.expires && now >= *s.expires) return errors::New(fmt::format("expired at {}", FormatTime(*s.expires)));
  return {};
}

std::string SignatureURL(std::string_view documentURL, std::string_view sha256) {
  return fmt::format("{}{}sig/{}", documentURL, documentURL.ends_with('/') ? "" : ".", sha256);
}

// With previous 1718000000, a clock at 1718000005 gives 1718000005, while a clock running behind
// at 1717999990 gives 1718000001. At the highest int64_t previous is kept, since adding 1 would
// overflow.
int64_t NextSerial(int64_t previous, Time now) {
  const int64_t unix = now.time_since_epoch().count();
  return std::max(previous < std::numeric_limits<int64_t>::max() ? previous + 1 : previous, unix);
}

std::string FormatTime(Time t) {
  // floor goes to the earlier midnight also for times before 1970, so t - day is never negative:
  // one second before the epoch gives 1969-12-31 and 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(t - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

errors::Result<Time> ParseTime(std::string_view text) {
  auto bad = [&] {
    return errors::Fail(errors::New(fmt::format("invalid time {}: want YYYY-MM-DDTHH:MM:SSZ", errors::Quote(text))));
  };
  // YYYY-MM-DDTHH:MM:SSZ
  static constexpr std::string_view shape = "0000-00-00T00:00:00Z";
  if (text.size() != shape.size()) return bad();
  // A "0" in shape stands for any digit, and every other character must match exactly. Past this
  // loop num can read its positions without checking them again.
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == '0' ? !digit : text[i] != shape[i]) return bad();
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  const int h = num(11, 2), m = num(14, 2), sec = num(17, 2);
  // The shape lets through numbers that are no date or time. ok() refuses days such as 30
  // February, and the limits refuse 24:00:00 and a leap second written as :60.
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) return bad();
  return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(m) + std::chrono::seconds(sec);
}

errors::Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return errors::Fail(errors::New(fmt::format("invalid duration {}: {}", errors::Quote(text), why)));
  };
  // One digit and a unit are the least. This also keeps size() - 1 from wrapping around on empty
  // text.
  if (text.size() < 2) return bad("want a whole number and a unit: s, m, h or d (\"90d\")");
  const std::string_view digits = text.substr(0, text.size() - 1);
  // Nine digits keep the products below far inside int64_t: 999999999 days are 86399999913600
  // seconds. A sign is no digit, so "-5m" is refused here.
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad("want a whole number of at most 9 digits and a unit: s, m, h or d (\"90d\")");
  }
  int64_t n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  if (n == 0) return bad("must be longer than nothing");
  // "90d" arrives with n = 90 and gives 90 * 86400 = 7776000 seconds. The unit is looked at last,
  // so a zero count is reported before an unknown unit.
  switch (text.back()) {
    case 's':
      return std::chrono::seconds(n);
    case 'm':
      return std::chrono::seconds(n * 60);
    case 'h':
      return std::chrono::seconds(n * 3600);
    case 'd':
      return std::chrono::seconds(n * 86400);
    default:
      return bad("the unit is one of s, m, h and d");
  }
}

// The system clock may count in fractions of a second; floor drops them, since Time holds whole
// seconds, as the documents do.
Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

}  // namespace veldan::signing
