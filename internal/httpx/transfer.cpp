#include "internal/httpx/transfer.hpp"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <string_view>

namespace veldan::httpx::detail {
namespace {

long msCount(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

std::string fmtDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The value of a header line named name (lower case, colon included), trimmed.
std::optional<std::string> headerValue(std::string_view line, std::string_view name) {
  if (line.size() < name.size() || !curl_strnequal(line.data(), name.data(), name.size())) return std::nullopt;
  std::string_view v = line.substr(name.size());
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // The header limit runs until the blank line: a status line alone is no answer.
    t->headersDone = false;
    t->location = false;
    t->lastData = Clock::now();
    // "HTTP/1.1 404 Not Found" or "HTTP/2 404"
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    const size_t sp2 = rest.find(' ');
    const std::string_view code = rest.substr(0, sp2);
    t->status = 0;
    for (char c : code) {
      if (c < '0' || c > '9') break;
      t->status = t->status * 10 + (c - '0');
    }
    t->reason = sp2 == std::string_view::npos ? std::string() : std::string(rest.substr(sp2 + 1));
    t->contentRange.clear();
    t->retryAfter.clear();
  } else if (line.empty()) {
    // End of one response's headers. A redirect (or an interim 1xx) means another response follows.
    t->headersDone = true;
    if ((t->status >= 300 && t->status < 400 && t->location) || (t->status >= 100 && t->status < 200)) {
      t->awaitingHeaders = true;
      t->headerWaitStart = Clock::now();
    } else {
      t->awaitingHeaders = false;
    }
    t->lastData = Clock::now();
  } else if (line.size() > 9 && curl_strnequal(line.data(), "location:", 9)) {
    t->location = true;
  } else if (auto v = headerValue(line, "content-range:")) {
    t->contentRange = *v;
  } else if (auto v = headerValue(line, "retry-after:")) {
    t->retryAfter = *v;
  }
  return len;
}

size_t onBodyChunk(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->awaitingHeaders = false;
  t->lastData = Clock::now();
  if (!t->deliverHead()) return CURL_WRITEFUNC_ERROR;
  t->bodyBytes += len;
  if (t->onBody && *t->onBody && !(*t->onBody)(std::string_view(data, len))) {
    t->sinkAborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (t->awaitingHeaders) {
    Clock::time_point waitFrom = t->headerWaitStart;
    if (waitFrom == Clock::time_point{}) {
      curl_off_t pre = 0;
      curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pre);
      if (pre <= 0) return 0;  // still connecting: the connect limit applies
      waitFrom = t->start + std::chrono::microseconds(pre);
    }
    if (now - waitFrom > t->opts->responseHeaderTimeout) {
      t->abortReason = "timeout awaiting response headers";
      return 1;
    }
    return 0;
  }
  if (t->opts->bodyStallTimeout.count() > 0 && now - t->lastData > t->opts->bodyStallTimeout) {
    t->abortReason = fmt::format("body stalled: no data received for {}", fmtDuration(t->opts->bodyStallTimeout));
    return 1;
  }
  return 0;
}

// Which of the transient kinds a failed transfer is, if any.
errors::Error failureKind(CURLcode rc, const Transfer& t) {
  if (t.sinkAborted) return {};
  if (!t.abortReason.empty()) return errTimedOut;
  const bool answered = t.headDelivered || t.headersDone;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
      return answered ? errCutShort : errNoConnection;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return answered || t.bodyBytes > 0 ? errCutShort : errNoConnection;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return errTLS;
    case CURLE_OPERATION_TIMEDOUT: {
      // libcurl's own limits are the connect limit and the low-speed limit: once the request
      // went out, on a new connection or a kept one, it is the answer that was too slow.
      curl_off_t connected = 0;
      curl_easy_getinfo(t.curl, CURLINFO_CONNECT_TIME_T, &connected);
      long sent = 0;
      curl_easy_getinfo(t.curl, CURLINFO_REQUEST_SIZE, &sent);
      return answered || t.bodyBytes > 0 || sent > 0 || connected > 0 ? errTimedOut : errNoConnection;
    }
    default:
      return {};
  }
}

}  // namespace

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Response Transfer::response() const {
  Response r;
  r.status = status;
  std::string phrase = reason.empty() ? std::string(StatusPhrase(status)) : reason;
  r.statusText = phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
  r.contentLength = contentLength;
  r.contentRange = contentRange;
  r.retryAfter = retryAfter;
  r.url = url;
  return r;
}

bool Transfer::deliverHead() {
  if (headDelivered) return !skipBody;
  headDelivered = true;
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (code) status = code;
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) url = effective;
  curl_off_t length = -1;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    contentLength = static_cast<int64_t>(length);
  }
  if (onHead && *onHead && !(*onHead)(response())) skipBody = true;
  return !skipBody;
}

errors::Error configure(CURL* curl, const Options& opts, const char* method, const std::string& url, Transfer& t) {
  // Without the protocol restriction an address from a server could make us open file://
  // or worse, so a libcurl that cannot apply it gets no request at all.
  if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    return errors::New(fmt::format("{} \"{}\": cannot restrict the client to http and https", method, url));
  }
  t.errbuf[0] = '\0';
  const bool https = url.starts_with("https://") || url.starts_with("HTTPS://");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl's connect limit covers the TLS handshake too, so https gets both budgets.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   msCount(opts.connectTimeout) + (https ? msCount(opts.tlsHandshakeTimeout) : 0L));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, opts.lowSpeedLimit > 0 ? opts.lowSpeedLimit : 0L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   opts.lowSpeedLimit > 0 ? static_cast<long>(opts.lowSpeedTime.count()) : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idleConnTimeout.count() / 1000));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  // Large bodies arrive in fewer, larger pieces (the curl tool's own choice is 100 KiB).
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  // libcurl sends no User-Agent unless told: the CDN logs of operators then cannot tell
  // launcher versions apart.
  curl_easy_setopt(curl, CURLOPT_USERAGENT, opts.userAgent.empty() ? nullptr : opts.userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyChunk);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  t.curl = curl;
  t.opts = &opts;
  t.start = Clock::now();
  t.lastData = t.start;
  return {};
}

errors::Result<Response> conclude(CURLcode rc, Transfer& t, const char* method, const std::string& url) {
  curl_easy_setopt(t.curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_OK && !t.headersDone) {
    // libcurl takes a connection closed inside the headers for an empty response.
    return errors::Fail(errors::Wrapped(fmt::format("{} \"{}\": unexpected EOF reading response headers", method, url),
                                        errNoConnection));
  }
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.skipBody && !t.sinkAborted)) {
    t.deliverHead();
    return t.response();
  }
  std::string reason;
  if (!t.abortReason.empty()) {
    reason = t.abortReason;
  } else if (t.sinkAborted) {
    reason = "body consumer stopped the transfer";
  } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
    reason = "stopped after 10 redirects";
  } else if (rc == CURLE_OPERATION_TIMEDOUT && t.opts->lowSpeedLimit > 0 && failureKind(rc, t).SameAs(errTimedOut)) {
    reason = fmt::format("too slow: less than {} bytes/s for {}", t.opts->lowSpeedLimit,
                         fmtDuration(std::chrono::duration_cast<std::chrono::milliseconds>(t.opts->lowSpeedTime)));
  } else {
    reason = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  }
  std::string text = fmt::format("{} \"{}\": {}", method, url, reason);
  if (const errors::Error kind = failureKind(rc, t); kind) return errors::Fail(errors::Wrapped(std::move(text), kind));
  return errors::Fail(errors::New(std::move(text)));
}

}  // namespace veldan::httpx::detail
