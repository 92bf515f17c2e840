#include "internal/fetch/document.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <new>

#include "internal/fetch/retry.hpp"
#include "internal/jsonx/jsonx.hpp"

namespace veldan::fetch {

namespace {

errors::Result<Fetched> getOnce(httpx::Client& client, const Document& doc, const Verifier* verifier, size_t maxBytes) {
  Fetched out;
  jsonx::FirstValueEnd scanner;
  bool complete = false, tooLong = false, outOfMemory = false;
  uint64_t received = 0;
  auto resp = client.Get(
      doc.url,
      [&](const httpx::Response& r) {
        out.response = r;
        return r.status == 200;  // an error page is not worth reading
      },
      [&](std::string_view chunk) {
        if (complete) return false;
        received += chunk.size();
        size_t take = chunk.size();
        if (!verifier) {
          if (const size_t end = scanner.Feed(chunk); end != jsonx::FirstValueEnd::npos) {
            take = end - out.body.size();
            complete = true;
          }
        }
        if (out.body.size() + take > maxBytes) {
          tooLong = true;
          return false;
        }
        try {
          out.body.append(chunk.substr(0, take));
        } catch (const std::bad_alloc&) {
          outOfMemory = true;
          return false;
        }
        // What follows the value is never waited for; a body that ends with this chunk ends
        // on its own and keeps its connection for the next request.
        return !complete ||
               (out.response.contentLength >= 0 && received == static_cast<uint64_t>(out.response.contentLength));
      });
  if (tooLong)
    return errors::Fail(errors::New(fmt::format("read {}: document is longer than {} bytes", doc.url, maxBytes)));
  if (outOfMemory) return errors::Fail(errors::New(fmt::format("read {}: out of memory", doc.url)));
  if (!resp && !complete) return errors::Fail(resp.error());
  if (out.response.status != 200) {
    out.body.clear();
    return out;
  }
  if (verifier) {
    if (auto err = verifier->Verify(client, doc, out.body)) return errors::Fail(err);
  }
  return out;
}

}  // namespace

errors::Result<Fetched> Get(httpx::Client& client, const Document& doc, const Verifier* verifier, size_t maxBytes) {
  const httpx::Options& opts = client.options();
  for (int n = 1;; ++n) {
    auto got = getOnce(client, doc, verifier, maxBytes);
    if (n > opts.retries) return got;
    // Only what failed before any byte of the body is tried again: a stalled or dripping
    // service must fail within its limits, not several times over.
    if (!got && ConnectionError(got.error())) {
      BeforeRetry("request", doc.url, got.error(), n, opts);
    } else if (got && TransientStatus(got->response.status)) {
      BeforeRetry("request", doc.url, errors::New("server status: " + got->response.statusText), n, opts,
                  got->response.retryAfter);
    } else {
      return got;
    }
  }
}

}  // namespace veldan::fetch
