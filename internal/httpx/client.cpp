#include "internal/httpx/client.hpp"
#include "internal/httpx/multi.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <optional>

namespace veldan::httpx {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex userAgentMu;
std::string processUserAgent;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long msCount(std::chrono::milliseconds d) { return static_cast<long>(d.count()); }

std::string fmtDuration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// Per-request state shared with the libcurl callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const Options* opts = nullptr;
  const HeadFunc* onHead = nullptr;
  const BodyFunc* onBody = nullptr;
  Clock::time_point start;
  Clock::time_point headerWaitStart{};  // set while waiting for the next response after a redirect
  bool awaitingHeaders = true;
  bool headersDone = false;  // the blank line ending the latest response's headers was seen
  bool location = false;     // the latest response names a redirect target
  bool headDelivered = false;
  bool skipBody = false;
  bool sinkAborted = false;
  std::string abortReason;  // set when a time limit ended the request
  Clock::time_point lastData;
  long status = 0;
  std::string reason;
  int64_t contentLength = -1;
  std::string contentRange, retryAfter;
  std::string url;
  uint64_t bodyBytes = 0;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Response response() const {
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

  bool deliverHead() {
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
};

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

}  // namespace

struct Client::Impl {
  std::mutex mu;
  CURL* curl = nullptr;
};

void SetUserAgent(std::string userAgent) {
  std::lock_guard lock(userAgentMu);
  processUserAgent = std::move(userAgent);
}

Client::Client(Options opts) : opts_(std::move(opts)), impl_(std::make_unique<Impl>()) {
  globalInit();
  if (opts_.userAgent.empty()) {
    std::lock_guard lock(userAgentMu);
    opts_.userAgent = processUserAgent;
  }
  impl_->curl = curl_easy_init();
}

Client::~Client() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

namespace {

// Which of the transient kinds a failed transfer is, if any.
errors::Error failureKind(CURLcode rc, const Transfer& t) {
  if (t.sinkAborted) return {};
  if (!t.abortReason.empty()) return errTimedOut;
  const bool answered = t.headDelivered || t.headersDone;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR: return answered ? errCutShort : errNoConnection;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return answered || t.bodyBytes > 0 ? errCutShort : errNoConnection;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return errTLS;
    case CURLE_OPERATION_TIMEDOUT: {
      // libcurl's own limit is the connect limit: the time-outs of a running answer are ours.
      curl_off_t connected = 0;
      curl_easy_getinfo(t.curl, CURLINFO_CONNECT_TIME_T, &connected);
      return connected > 0 ? errTimedOut : errNoConnection;
    }
    default: return {};
  }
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
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idleConnTimeout.count() / 1000));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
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
    return errors::Fail(
        errors::Wrapped(fmt::format("{} \"{}\": unexpected EOF reading response headers", method, url), errNoConnection));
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
  } else {
    reason = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
  }
  std::string text = fmt::format("{} \"{}\": {}", method, url, reason);
  if (const errors::Error kind = failureKind(rc, t); kind) return errors::Fail(errors::Wrapped(std::move(text), kind));
  return errors::Fail(errors::New(std::move(text)));
}

errors::Result<Response> perform(CURL* curl, const Options& opts, const char* method, const std::string& url,
                                 Transfer& t) {
  if (auto err = configure(curl, opts, method, url, t)) return errors::Fail(err);
  return conclude(curl_easy_perform(curl), t, method, url);
}

}  // namespace

errors::Result<Response> Client::Get(const std::string& url, const HeadFunc& onHead, const BodyFunc& onBody,
                                     const std::vector<std::string>& headers) {
  std::lock_guard lock(impl_->mu);
  CURL* curl = impl_->curl;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  Transfer t;
  t.onHead = &onHead;
  t.onBody = &onBody;
  auto r = perform(curl, opts_, "Get", url, t);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  return r;
}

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
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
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
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

std::string_view StatusPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 418: return "I'm a teapot";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

}  // namespace veldan::httpx

// ---- many transfers at once ---------------------------------------------------------------

namespace veldan::httpx {

struct Multi::Impl {
  Options opts;
  long maxPerHost = 16;
  CURLM* multi = nullptr;

  struct Job {
    uint64_t id = 0;
    std::string url;
    std::vector<std::string> headers;
    HeadFunc onHead;
    BodyFunc onBody;
    DoneFunc onDone;
    Clock::time_point due;
  };
  struct Running {
    Job job;
    curl_slist* headers = nullptr;
    std::unique_ptr<Transfer> t;
  };

  std::mutex mu;  // guards pending, cancels, stop
  std::deque<Job> pending;
  std::set<uint64_t> cancels;
  bool stop = false;
  std::atomic<uint64_t> nextId{1};

  // The thread's own.
  std::map<CURL*, Running> running;
  std::vector<CURL*> idle;
  std::thread thread;

  void start(Job job) {
    CURL* easy = nullptr;
    if (!idle.empty()) {
      easy = idle.back();
      idle.pop_back();
    } else {
      easy = curl_easy_init();
    }
    Running r;
    r.job = std::move(job);
    r.t = std::make_unique<Transfer>();
    r.t->onHead = &r.job.onHead;
    r.t->onBody = &r.job.onBody;
    if (!easy) {
      r.job.onDone(errors::Fail(errors::New(fmt::format("Get \"{}\": cannot start a transfer", r.job.url))));
      return;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (auto err = configure(easy, opts, "Get", r.job.url, *r.t)) {
      idle.push_back(easy);
      r.job.onDone(errors::Fail(err));
      return;
    }
    for (const auto& h : r.job.headers) r.headers = curl_slist_append(r.headers, h.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r.headers);
    // Wait for a connection that can carry one more stream rather than open another.
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    // The Job moved into the map: the transfer's pointers to its callbacks follow it.
    auto [it, _] = running.emplace(easy, std::move(r));
    it->second.t->onHead = &it->second.job.onHead;
    it->second.t->onBody = &it->second.job.onBody;
    curl_multi_add_handle(multi, easy);
  }

  void finish(CURL* easy, const errors::Result<Response>& result) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    Running r = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(r.headers);
    idle.push_back(easy);
    r.job.onDone(result);
  }

  void loop() {
    for (;;) {
      std::vector<Job> due, dropped;
      std::set<uint64_t> cancelled;
      auto wait = std::chrono::milliseconds(100);
      {
        std::lock_guard lock(mu);
        if (stop) break;
        cancelled.swap(cancels);
        const auto now = Clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
          if (cancelled.contains(it->id)) {
            dropped.push_back(std::move(*it));
            it = pending.erase(it);
          } else if (it->due <= now && running.size() + due.size() < static_cast<size_t>(maxPerHost)) {
            due.push_back(std::move(*it));
            it = pending.erase(it);
          } else {
            if (it->due > now) {
              wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(it->due - now));
            }
            ++it;
          }
        }
      }
      for (auto& j : dropped) j.onDone(errors::Fail(errCancelled));
      for (auto& j : due) start(std::move(j));
      if (!cancelled.empty()) {
        std::vector<CURL*> gone;
        for (auto& [easy, r] : running) {
          if (cancelled.contains(r.job.id)) gone.push_back(easy);
        }
        for (CURL* easy : gone) finish(easy, errors::Fail(errCancelled));
      }
      int still = 0;
      curl_multi_perform(multi, &still);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        auto it = running.find(easy);
        if (it == running.end()) continue;
        const auto result = conclude(rc, *it->second.t, "Get", it->second.job.url);
        finish(easy, result);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
    }
    // Ending: whatever is left is cancelled.
    std::vector<CURL*> gone;
    for (auto& [easy, r] : running) gone.push_back(easy);
    for (CURL* easy : gone) finish(easy, errors::Fail(errCancelled));
    std::deque<Job> rest;
    {
      std::lock_guard lock(mu);
      rest.swap(pending);
    }
    for (auto& j : rest) j.onDone(errors::Fail(errCancelled));
  }
};

Multi::Multi(Options opts, long maxPerHost) : impl_(std::make_unique<Impl>()) {
  globalInit();
  if (opts.userAgent.empty()) {
    std::lock_guard lock(userAgentMu);
    opts.userAgent = processUserAgent;
  }
  impl_->opts = opts;
  impl_->maxPerHost = std::max(1L, maxPerHost);
  impl_->multi = curl_multi_init();
  curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, impl_->maxPerHost);
  impl_->thread = std::thread([this] { impl_->loop(); });
}

Multi::~Multi() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  curl_multi_wakeup(impl_->multi);
  impl_->thread.join();
  for (CURL* easy : impl_->idle) curl_easy_cleanup(easy);
  curl_multi_cleanup(impl_->multi);
}

uint64_t Multi::Get(std::string url, std::vector<std::string> headers, HeadFunc onHead, BodyFunc onBody,
                    DoneFunc onDone, std::chrono::milliseconds delay) {
  Impl::Job job;
  job.id = impl_->nextId++;
  job.url = std::move(url);
  job.headers = std::move(headers);
  job.onHead = std::move(onHead);
  job.onBody = std::move(onBody);
  job.onDone = std::move(onDone);
  job.due = Clock::now() + delay;
  const uint64_t id = job.id;
  {
    std::lock_guard lock(impl_->mu);
    impl_->pending.push_back(std::move(job));
  }
  curl_multi_wakeup(impl_->multi);
  return id;
}

void Multi::Cancel(uint64_t id) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->cancels.insert(id);
  }
  curl_multi_wakeup(impl_->multi);
}

const Options& Multi::options() const { return impl_->opts; }

}  // namespace veldan::httpx
