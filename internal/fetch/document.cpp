/*
 * Downloads one document with a size cap, retries and an optional check, into memory or into a
 * temporary file. Get and GetToFile each supply a BodyOut and an attempt function; tries runs that
 * function, and getOnce inside it makes the request and feeds the body to the BodyOut. Each
 * attempt calls restart before its request, so pieces of a failed attempt do not mix with the
 * next. The verifier runs inside the attempt, after the whole body has arrived and only for a 200.
 */
#include "internal/fetch/document.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <new>

#include "internal/digest/digest.hpp"
#include "internal/fetch/retry.hpp"
#include "internal/jsonx/jsonx.hpp"

namespace veldan::fetch {

// The default refuses, so a verifier that turns VerifiesDigest on must override this too, or
// GetToFile fails for every 200 it gets.
errors::Error Verifier::VerifyDigest(httpx::Client&, const Document& doc, std::string_view) const {
  return errors::New(fmt::format("verify {}: this check needs the document's bytes", doc.url));
}

errors::Result<std::string> Verifier::CheckAhead(httpx::Client&, const Document& doc, std::string_view) const {
  return errors::Fail(errors::New(fmt::format("verify {}: this check cannot be made ahead", doc.url)));
}

errors::Error Verifier::VerifyChecked(const Document& doc, std::string_view, std::string_view) const {
  return errors::New(fmt::format("verify {}: this check cannot be made ahead", doc.url));
}

namespace {

// Where one attempt's body goes: a piece at a time, after a Restart.
struct BodyOut {
  std::function<void()> restart;
  std::function<errors::Error(const httpx::Response&, std::string_view)> append;
};

// The body callback can only stop the transfer, so it leaves its reason in tooLong, failed or
// complete, and the code after the request turns that into the result.
errors::Result<Fetched> getOnce(httpx::Client& client, const Document& doc, const Verifier* verifier, size_t maxBytes,
                                const BodyOut& out) {
  Fetched got;
  jsonx::FirstValueEnd scanner;
  bool complete = false, tooLong = false;
  errors::Error failed;
  uint64_t received = 0, kept = 0;
  out.restart();
  auto resp = client.Get(
      doc.url,
      [&](const httpx::Response& r) {
        got.response = r;
        return r.status == 200;  // an error page is not worth reading
      },
      [&](std::string_view chunk) {
        if (complete) return false;
        received += chunk.size();
        size_t take = chunk.size();
        if (!verifier) {
          // The scanner's end counts from the start of the body, while take counts within this
          // chunk. With 100 bytes kept and the value ending at 130, take is 30.
          if (const size_t end = scanner.Feed(chunk); end != jsonx::FirstValueEnd::npos) {
            take = end - kept;
            complete = true;
          }
        }
        // Tested before the append, so nothing beyond the cap reaches the output; a body of
        // exactly maxBytes passes.
        if (kept + take > maxBytes) {
          tooLong = true;
          return false;
        }
        if (auto err = out.append(got.response, chunk.substr(0, take))) {
          failed = err;
          return false;
        }
        kept += take;
        // What follows the value is never waited for; a body that ends with this chunk ends
        // on its own and keeps its connection for the next request.
        return !complete ||
               (got.response.contentLength >= 0 && received == static_cast<uint64_t>(got.response.contentLength));
      });
  // The two stops made by the callback are reported before the client's own error, which would
  // hide the real reason.
  if (tooLong)
    return errors::Fail(errors::New(fmt::format("read {}: document is longer than {} bytes", doc.url, maxBytes)));
  if (failed) return errors::Fail(failed);
  // Once the first value is complete the needed bytes are there, so an error from the client no
  // longer matters.
  if (!resp && !complete) return errors::Fail(resp.error());
  return got;
}

// Get's tries of one document.
errors::Result<Fetched> tries(httpx::Client& client, const Document& doc,
                              const std::function<errors::Result<Fetched>()>& once) {
  const httpx::Options& opts = client.options();
  for (int n = 1;; ++n) {
    auto got = once();
    // The number of attempts is retries + 1: with retries 2, attempts 1 and 2 may be followed by
    // another and the third is returned as it is, even when it is a 503.
    if (n > opts.retries) return got;
    // Only what failed before any byte of the body is tried again: a stalled or dripping
    // service must fail within its limits, not several times over.
    if (!got && ConnectionError(got.error())) {
      BeforeRetry("request", doc.url, got.error(), n, opts);
    } else if (got && TransientStatus(got->response.status)) {
      // This error exists only for the log line; a status that outlasts the retries reaches the
      // caller as a response, not as an error.
      BeforeRetry("request", doc.url, errors::New("server status: " + got->response.statusText), n, opts,
                  got->response.retryAfter);
    } else {
      return got;
    }
  }
}

}  // namespace

errors::Result<Fetched> Get(httpx::Client& client, const Document& doc, const Verifier* verifier, size_t maxBytes) {
  std::string body;
  const BodyOut out{[&] { body.clear(); },
                    [&](const httpx::Response&, std::string_view piece) -> errors::Error {
                      // Turns a body too large for memory into an ordinary error instead of
                      // letting the exception pass through the client's callback.
                      try {
                        body.append(piece);
                      } catch (const std::bad_alloc&) {
                        return errors::New(fmt::format("read {}: out of memory", doc.url));
                      }
                      return {};
                    }};
  return tries(client, doc, [&]() -> errors::Result<Fetched> {
    auto got = getOnce(client, doc, verifier, maxBytes, out);
    if (!got || got->response.status != 200) return got;
    if (verifier) {
      if (auto err = verifier->Verify(client, doc, body)) return errors::Fail(err);
    }
    // Moved only after the verifier agreed; the returns above leave got->body empty. A later
    // restart clears body, so the same string can serve each attempt.
    got->body = std::move(body);
    return got;
  });
}

errors::Result<Fetched> GetToFile(httpx::Client& client, const Document& doc, const Verifier* verifier,
                                  fsx::AtomicFile& file, size_t maxBytes, const BodyWatch* watch) {
  digest::Sha256 hash;
  const BodyOut out{[&] {
                      // Hash, length and position are reset together: truncating does not move the
                      // file position, so without the seek the next write would leave a gap of
                      // zeros at the front.
                      hash = digest::Sha256();
                      (void)::ftruncate(file.fd(), 0);
                      (void)::lseek(file.fd(), 0, SEEK_SET);
                      if (watch && watch->restart) watch->restart();
                    },
                    [&](const httpx::Response& r, std::string_view piece) -> errors::Error {
                      // The digest is only ever the verifier's.
                      if (verifier) {
                        if (auto err = hash.Update(piece)) return err;
                      }
                      if (auto err = file.Write(piece)) return err;
                      // Told only after the write succeeded, so the watcher sees no piece that is
                      // missing from the file.
                      if (watch && watch->piece) watch->piece(r, piece);
                      return {};
                    }};
  return tries(client, doc, [&]() -> errors::Result<Fetched> {
    auto got = getOnce(client, doc, verifier, maxBytes, out);
    // Without a verifier the hash was not fed, so it is not finished either.
    if (!got || got->response.status != 200 || !verifier) return got;
    auto sha = hash.Final();
    if (!sha) return errors::Fail(sha.error());
    if (verifier->VerifiesDigest()) {
      if (auto err = verifier->VerifyDigest(client, doc, *sha)) return errors::Fail(err);
      return got;
    }
    // Reads through the temporary's path because the file is not committed here; Commit is left to
    // the caller.
    auto body = fsx::ReadFile(file.tempPath());
    if (!body) return errors::Fail(body.error());
    if (auto err = verifier->Verify(client, doc, *body)) return errors::Fail(err);
    return got;
  });
}

}  // namespace veldan::fetch
