#pragma once
// Signature documents: what a publisher states about one document of its services (the
// catalogue, or the manifest of one bundle), signed with Ed25519. A signature document is
// served beside the document it signs, at an address named by that document's digest, so
// that a new version and its signature never replace each other's files:
//   the catalogue at <api>/api/channels     its signature at <api>/api/channels.sig/<sha256>
//   a manifest at <updater>/<bundle>/       its signature at <updater>/<bundle>/sig/<sha256>
//
// The document is one JSON object (keys in this order when written, "expires" absent when the
// statement never expires; other keys are ignored when read):
//   {"v":1,"kind":"manifest","name":"game/client","serial":1718000000,
//    "expires":"2025-01-31T12:00:00Z","sha256":"<64 hex>","key":"ed25519:<64 hex>","sig":"<128 hex>"}
// "sig" is the Ed25519 signature by "key" of the statement's Message (below), so that the exact
// bytes (by their digest), the kind and name, the serial and the expiry are bound together.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/fetch/document.hpp"
#include "internal/signing/key.hpp"

namespace veldan::signing {

using Time = std::chrono::sys_seconds;

struct Statement {
  fetch::Kind kind = fetch::Kind::Manifest;
  std::string name;             // the bundle name; empty for the catalogue
  int64_t serial = 0;           // only grows from one version of the document to the next
  std::optional<Time> expires;  // none: the statement never expires
  std::string sha256;           // digest of the document's exact bytes, 64 lower-case hex digits
};

struct Signature {
  Statement statement;
  PublicKey key;
  std::string sig;  // 64 bytes
};

// "catalogue" or "manifest".
std::string_view KindName(fetch::Kind kind);

// How errors and log lines name a document: "the catalogue", "manifest <name>".
std::string Subject(fetch::Kind kind, std::string_view name);

// The bytes the signature covers, one "field=value" line each, in this order:
//   "veldan-signature-v1\nkind=<kind>\nname=<name>\nserial=<decimal>\nexpires=<RFC 3339 or empty>\nsha256=<hex>\n"
// The name is the only free text, and the fields after it never hold a line break, so the name
// is what lies between "name=" and the fourth line break from the end: no two statements share
// their bytes.
std::string Message(const Statement& s);

// The signature document of s by key, one line ending in "\n". Errors: "sign: name holds a
// control character", "sign: <sha256> is not a digest", "sign: negative serial", the key's.
errors::Result<std::string> Sign(const Statement& s, const PrivateKey& key);

// A signature document: exactly one JSON object (white space around it allowed). Errors:
// "decode signature: <what>".
errors::Result<Signature> Decode(std::string_view text);

// Whether sig accepts the document of kind and name whose bytes have digest sha256 at time
// now. In this order: the key is one of trusted ("signed by untrusted key <key>"), the
// signature holds over the statement ("bad signature by <key>"), the statement is for that
// document ("signed for <other subject>, not for this one"), for those bytes ("signed for
// other bytes (sha256 <hex>)"), and not expired ("expired at <time>"). The serial is the
// caller's to compare.
errors::Error Check(const Signature& sig, const std::vector<PublicKey>& trusted, fetch::Kind kind,
                    std::string_view name, std::string_view sha256, Time now);

// Where the signature of the document at documentURL with that digest is served: the address
// followed by "sig/<sha256>" when it ends in "/", by ".sig/<sha256>" otherwise.
std::string SignatureURL(std::string_view documentURL, std::string_view sha256);

// The serial of a new version after one with the serial previous (0 for none): the current
// Unix time in seconds, or previous + 1 when that is higher, so that serials grow also when a
// publication is rebuilt from nothing on another machine.
int64_t NextSerial(int64_t previous, Time now);

// Times as the documents write them: UTC, whole seconds, "2025-01-31T12:00:00Z".
std::string FormatTime(Time t);
// Errors: "invalid time "<text>": want YYYY-MM-DDTHH:MM:SSZ" (the text quoted, with escapes).
errors::Result<Time> ParseTime(std::string_view text);

// "<n>s", "<n>m", "<n>h" or "<n>d" with n a positive whole number ("90d"). Errors:
// "invalid duration "<text>": ..." (the text quoted, with escapes).
errors::Result<std::chrono::seconds> ParseDuration(std::string_view text);

// The current time, in whole seconds.
Time Now();

}  // namespace veldan::signing
