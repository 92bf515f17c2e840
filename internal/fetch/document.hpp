#pragma once
// The one way the launcher fetches a document of its services (the channel catalogue and the
// bundle manifests): GET, the status check, a cap on the body, and the point where the bytes
// may be checked before anything decodes them.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/httpx/client.hpp"

namespace veldan::fetch {

enum class Kind { Catalogue, Manifest };

// What a document is, for the check a verifier makes: a catalogue, or the manifest of the
// bundle name (empty for the catalogue), and where it was fetched from.
struct Document {
  Kind kind = Kind::Manifest;
  std::string name;
  std::string url;
};

// Checks the exact bytes of a document before they are decoded; an error refuses the
// document. Called on the fetching task with the client that fetched it, so that it may fetch
// companions of the document through the same connections.
class Verifier {
 public:
  virtual ~Verifier() = default;
  virtual errors::Error Verify(httpx::Client& client, const Document& doc, std::string_view body) const = 0;
  // Whether VerifyDigest makes the whole check, so that a body kept on disk need not be read
  // back into memory for Verify.
  virtual bool VerifiesDigest() const { return false; }
  // Verify of the body whose SHA-256 digest (64 lower-case hexadecimal digits) is sha256, for
  // verifiers whose VerifiesDigest is true.
  virtual errors::Error VerifyDigest(httpx::Client& client, const Document& doc, std::string_view sha256) const;

  // A check made before the document's turn, of the body whose digest is sha256: what
  // VerifyDigest refuses it refuses too, with the same error, but it changes and logs
  // nothing. What it accepted is handed to VerifyChecked at the turn (the companions it
  // fetched), so that the turn need not fetch them again. A verifier that cannot check ahead
  // refuses ("verify <url>: this check cannot be made ahead").
  virtual errors::Result<std::string> CheckAhead(httpx::Client& client, const Document& doc,
                                                 std::string_view sha256) const;
  // VerifyDigest at the document's turn, with what CheckAhead gave in place of the companions
  // it would fetch: the same checks (those that may have changed since made again), errors and
  // effects.
  virtual errors::Error VerifyChecked(const Document& doc, std::string_view sha256, std::string_view checked) const;
};
using VerifierPtr = std::shared_ptr<const Verifier>;

// Far above the largest manifest a bundle may have (some 250 bytes per file): a body beyond it
// is refused instead of held.
inline constexpr size_t maxDocumentBytes = size_t{256} << 20;

struct Fetched {
  httpx::Response response;
  std::string body;  // empty unless the answer was a 200
};

// GETs doc.url through client. An answer other than 200 is returned as it is, its body unread.
// A 200 body is read up to the end of its first JSON value when it starts with an object or an
// array and there is no verifier (what follows the value is never waited for); otherwise to its
// end. With a verifier, the body is returned only once the verifier accepted it.
// A request that found no connection, or an answer of 5xx, 408 or 429, is tried again as the
// client's options say, with a warn line each time; nothing else is.
// Errors: the client's, unchanged; "read <url>: document is longer than <max> bytes"; the
// verifier's, unchanged.
errors::Result<Fetched> Get(httpx::Client& client, const Document& doc, const Verifier* verifier,
                            size_t maxBytes = maxDocumentBytes);

// What GetToFile tells of the body it writes, on the thread that fetches: the start of each
// attempt, and each piece once written, with the answer it belongs to.
struct BodyWatch {
  std::function<void()> restart;
  std::function<void(const httpx::Response&, std::string_view)> piece;
};

// Get, with the body of a 200 written to file as it arrives (each attempt from its start) and
// hashed on the way, never held in memory: for documents too long to hold twice. What is read
// and verified, the retries and the errors are Get's, and the file's write errors; a verifier
// that checks more than the digest reads the file back. The returned body is empty. watch, when
// given, sees the body as it is written.
errors::Result<Fetched> GetToFile(httpx::Client& client, const Document& doc, const Verifier* verifier,
                                  fsx::AtomicFile& file, size_t maxBytes = maxDocumentBytes,
                                  const BodyWatch* watch = nullptr);

}  // namespace veldan::fetch
