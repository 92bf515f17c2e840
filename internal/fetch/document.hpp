#pragma once
// The one way the launcher fetches a document of its services (the channel catalogue and the
// bundle manifests): GET, the status check, a cap on the body, and the point where the bytes
// may be checked before anything decodes them.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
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

}  // namespace veldan::fetch
