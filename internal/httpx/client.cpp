/*
 * Runs blocking HTTP requests over one libcurl easy handle per client, and resolves links and
 * names status codes for callers. Get and Post put their own settings on the handle, then pass it
 * with a Transfer holding the callbacks to perform; GetAll is Get with a sink that gathers the
 * chunks. The handle keeps its settings between requests, so each method takes back the pointers
 * it lent before it returns. The process-wide user agent is read once, in the constructor, so it
 * has to be set before a client is made.
 */
#include "internal/httpx/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/httpx/transfer.hpp"

namespace veldan::httpx {
namespace {

using detail::Transfer;

// Guards userAgent; processUserAgent returns a copy, so no reader holds a reference once the lock
// is released.
std::mutex userAgentMu;
std::string userAgent;

// A configure error returns before anything is sent. Otherwise conclude judges curl's result code
// together with what the callbacks left in t.
errors::Result<Response> perform(CURL* curl, const Options& opts, const char* method, const std::string& url,
                                 Transfer& t) {
  if (auto err = detail::configure(curl, opts, method, url, t)) return errors::Fail(err);
  return detail::conclude(curl_easy_perform(curl), t, method, url);
}

}  // namespace

// The handle carries the connection cache and the settings of the request in progress, so mu is
// held for a whole transfer, not just for its setup.
struct Client::Impl {
  std::mutex mu;
  CURL* curl = nullptr;
};

void SetUserAgent(std::string agent) {
  std::lock_guard lock(userAgentMu);
  userAgent = std::move(agent);
}

std::string detail::processUserAgent() {
  std::lock_guard lock(userAgentMu);
  return userAgent;
}

Client::Client(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  // libcurl's global setup has to come before the first easy handle is made.
  detail::globalInit();
  if (opts_.userAgent.empty()) opts_.userAgent = detail::processUserAgent();
  impl_->curl = curl_easy_init();
}

Client::~Client() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

// The lock is held while onHead and onBody run, and the mutex is not recursive: a callback must
// not make a request through the same client.
errors::Result<Response> Client::Get(const std::string& url, const HeadFunc& onHead, const BodyFunc& onBody,
                                     const std::vector<std::string>& headers) {
  std::lock_guard lock(impl_->mu);
  CURL* curl = impl_->curl;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // Puts the handle back to GET after an earlier Post.
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  Transfer t;
  t.onHead = &onHead;
  t.onBody = &onBody;
  auto r = perform(curl, opts_, "Get", url, t);
  // libcurl keeps the list's pointer, not a copy, so it is detached before the list is freed.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  return r;
}

// The head callback accepts any status, so a 404 page is collected like a 200 body and the caller
// has to look at status. When the transfer fails, the part already gathered is dropped.
errors::Result<std::pair<Response, std::string>> Client::GetAll(const std::string& url) {
  std::string body;
  auto r = Get(
      url, [](const Response&) { return true; },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      });
  if (!r) return errors::Fail(r.error());
  return std::make_pair(*r, std::move(body));
}

errors::Result<Response> Client::Post(const std::string& url, std::string_view contentType, std::string_view body) {
  std::lock_guard lock(impl_->mu);
  CURL* curl = impl_->curl;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, fmt::format("Content-Type: {}", contentType).c_str());
  // A header name with no value removes that header: libcurl then does not announce a large body
  // and wait for "100 Continue" before sending it.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // The body is not copied; the caller's bytes must stay valid until perform returns. The size is
  // given separately because a string_view need not end in a null.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  Transfer t;
  HeadFunc skip = [](const Response&) { return false; };
  t.onHead = &skip;
  auto r = perform(curl, opts_, "Post", url, t);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_slist_free_all(headers);
  return r;
}

Options ServiceOptions() {
  Options o;
  o.bodyStallTimeout = std::chrono::seconds(60);
  o.lowSpeedLimit = 1024;
  o.lowSpeedTime = std::chrono::seconds(60);
  // A test build's shorter limits (buildinfo.hpp); zero in the launcher itself.
  if (buildinfo::headerLimit.count() > 0) o.responseHeaderTimeout = buildinfo::headerLimit;
  if (buildinfo::stallLimit.count() > 0) {
    o.bodyStallTimeout = buildinfo::stallLimit;
    // Rounded up because this option counts whole seconds: 200 ms becomes 1 s, where truncation
    // would give 0, and 1500 ms becomes 2 s.
    o.lowSpeedTime = std::chrono::ceil<std::chrono::seconds>(buildinfo::stallLimit);
  }
  if (buildinfo::retryDelay.count() > 0) o.retryDelay = buildinfo::retryDelay;
  return o;
}

std::shared_ptr<Client> NewClient(Options opts) { return std::make_shared<Client>(std::move(opts)); }

namespace {

// RFC 3986: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
bool hasScheme(std::string_view ref) {
  if (ref.empty() || !std::isalpha(static_cast<unsigned char>(ref[0]))) return false;
  for (char c : ref.substr(1)) {
    if (c == ':') return true;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

struct urlHandle {
  CURLU* h = curl_url();
  ~urlHandle() {
    if (h) curl_url_cleanup(h);
  }
};

}  // namespace

errors::Result<std::string> ResolveURL(const std::string& base, const std::string& ref) {
  // Base is not looked at on this path, so a malformed one goes unreported here.
  if (ref.empty() || hasScheme(ref)) return ref;
  auto fail = [&](CURLUcode rc) {
    return errors::Fail(errors::New(fmt::format("resolve {} against {}: {}", ref, base, curl_url_strerror(rc))));
  };
  urlHandle u;
  if (!u.h) return fail(CURLUE_OUT_OF_MEMORY);
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK) return fail(rc);
  // With a URL in the handle, a relative one is resolved against it.
  if (CURLUcode rc = curl_url_set(u.h, CURLUPART_URL, ref.c_str(), 0); rc != CURLUE_OK) return fail(rc);
  char* out = nullptr;
  if (CURLUcode rc = curl_url_get(u.h, CURLUPART_URL, &out, 0); rc != CURLUE_OK) return fail(rc);
  // The text belongs to libcurl, so it is copied before curl_free releases it.
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// The views point at string literals and stay valid for the whole run. A code not listed, such as
// 402, gives the empty view.
std::string_view StatusPhrase(long code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 418:
      return "I'm a teapot";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace veldan::httpx
