#include "internal/httpx/transfer.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/platform.hpp"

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

// ---- the process's network settings: proxy, trust store, rate cap ----

enum class proxyMode { none, system, url };

struct proxySettings {
  std::mutex mu;
  proxyMode mode = proxyMode::none;
  std::string url;               // proxyMode::url
  platform::SystemProxy system;  // proxyMode::system, as read when chosen
};

proxySettings& proxies() {
  static proxySettings p;
  return p;
}

// What a request goes through: the proxy ("" for none) and the hosts reached directly.
struct proxyChoice {
  std::string proxy;
  std::string noProxy;
};

proxyChoice proxyFor(bool https) {
  auto& p = proxies();
  std::lock_guard lock(p.mu);
  switch (p.mode) {
    case proxyMode::url:
      // An empty list: every host through the proxy, whatever no_proxy says.
      return {p.url, ""};
    case proxyMode::system: {
      // The scheme of the first address decides; a redirect to the other scheme keeps it.
      std::string proxy = https ? p.system.https : p.system.http;
      if (proxy.empty()) return {"", "*"};
      return {std::move(proxy), p.system.noProxy};
    }
    case proxyMode::none:
    default:
      return {"", "*"};
  }
}

// The proxy addresses in force with their credentials, as they may stand in libcurl's texts.
std::vector<std::string> proxyURLs() {
  auto& p = proxies();
  std::lock_guard lock(p.mu);
  switch (p.mode) {
    case proxyMode::url:
      return {p.url};
    case proxyMode::system:
      return {p.system.http, p.system.https};
    case proxyMode::none:
    default:
      return {};
  }
}

// text with every credential of a proxy in force replaced as RedactURL replaces it.
std::string redactProxies(std::string text) {
  for (const std::string& u : proxyURLs()) {
    const std::string redacted = RedactURL(u);
    if (u.empty() || redacted == u) continue;
    for (size_t at = text.find(u); at != std::string::npos; at = text.find(u, at + redacted.size())) {
      text.replace(at, u.size(), redacted);
    }
    // The credentials alone, as "user:password@".
    const size_t start = u.find("://") == std::string::npos ? 0 : u.find("://") + 3;
    const std::string userinfo = u.substr(start, u.rfind('@') - start + 1);
    for (size_t at = text.find(userinfo); at != std::string::npos; at = text.find(userinfo, at + 4)) {
      text.replace(at, userinfo.size(), "***@");
    }
  }
  return text;
}

bool readableFile(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, R_OK) == 0;
}

// The trust store of every request: the file SSL_CERT_FILE names when it is set (a name that
// is no readable file is no trust store, never a reason to fall back to another), else the
// machine's, looked up once.
errors::Result<platform::TrustStore> trustStore() {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
    if (!readableFile(file)) {
      return errors::Fail(errors::New(fmt::format("SSL_CERT_FILE names {}, which is not a readable file", file)));
    }
    return platform::TrustStore{file, {}};
  }
  static const errors::Result<platform::TrustStore> machine = [] {
    std::string compiledIn;
    if (CURL* probe = curl_easy_init()) {
      char* path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) compiledIn = path;
      curl_easy_cleanup(probe);
    }
    return platform::SystemTrustStore(compiledIn);
  }();
  return machine;
}

void applyTrustStore(CURL* curl, const platform::TrustStore& store) {
  // The store alone: no folder of certificates that libcurl was built to look in besides.
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr);
  if (!store.pem.empty()) {
    // The store lives as long as the process: libcurl may point at it.
    curl_blob blob{const_cast<char*>(store.pem.data()), store.pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  } else {
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, nullptr);
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAINFO, store.file.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, store.file.c_str());
  }
}

// The process's rate budget: pieces of body are taken in turn, each moving the time at which
// the next may begin by its length over the cap. A short burst is allowed, never a saved-up one.
struct rateBudget {
  std::mutex mu;
  uint64_t rate = 0;  // bytes per second, 0: no cap
  Clock::time_point next{};
};

constexpr auto rateBurst = std::chrono::milliseconds(50);

rateBudget& budget() {
  static rateBudget b;
  return b;
}

uint64_t maxRate() {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  return b.rate;
}

Clock::duration pieceTime(size_t len, uint64_t rate) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(len) / static_cast<double>(rate)));
}

// Takes len bytes of the budget when it allows them now; false when the piece must wait.
bool takeBudget(size_t len) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  if (b.rate == 0) return true;
  const auto now = Clock::now();
  if (b.next > now + rateBurst) return false;
  b.next = std::max(b.next, now) + pieceTime(len, b.rate);
  return true;
}

// Reserves len bytes of the budget; the time at which they may be read.
Clock::time_point reserveBudget(size_t len) {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  const auto now = Clock::now();
  if (b.rate == 0) return now;
  const auto from = std::max(b.next, now);
  b.next = from + pieceTime(len, b.rate);
  return from;
}

// Under a cap, a socket's receive buffer holds about an eighth of a second of it (the kernel
// doubles it), so that what it accepts ahead of the reads, and so what the server may send
// ahead of the cap, stays small; at the cap's own rate that still covers the round trip of
// far links.
int capSocketBuffer(void* user, curl_socket_t fd, curlsocktype purpose) {
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  const uint64_t rate = *static_cast<const uint64_t*>(user);
  const int size = static_cast<int>(std::clamp<uint64_t>(rate / 8, 4096, 64 * 1024));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return CURL_SOCKOPT_OK;
}

// The low-speed limit in force: the options', at most half the rate cap.
long lowSpeedLimit(const Options& opts) {
  if (opts.lowSpeedLimit <= 0) return 0;
  const uint64_t rate = maxRate();
  if (rate == 0) return opts.lowSpeedLimit;
  return static_cast<long>(std::min<uint64_t>(static_cast<uint64_t>(opts.lowSpeedLimit), rate / 2));
}

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->received += len;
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
  if (t->throttle == Throttle::Pause) {
    if (!takeBudget(len)) {
      // libcurl keeps the piece and hands it over again when the engine resumes the transfer.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
  } else if (const auto from = reserveBudget(len); from > Clock::now()) {
    std::this_thread::sleep_until(from);
    t->lastData = Clock::now();
  }
  t->received += len;
  t->bodyBytes += len;
  if (t->onBody && *t->onBody && !(*t->onBody)(std::string_view(data, len))) {
    t->sinkAborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->overLimit(Clock::now()) ? 1 : 0;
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
      // libcurl's own limit is the connect limit: once the request went out, on a new
      // connection or a kept one, it is the answer that was too slow.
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

bool Transfer::started(Clock::time_point now) {
  if (requestedAt != Clock::time_point{}) return true;
  curl_off_t pre = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pre);
  if (pre <= 0) return false;
  // libcurl restarts its clock when a transfer that waited for a connection gets one, so its
  // times say nothing of when the request left: the first look that sees it gone does.
  requestedAt = now;
  sampledAt = now;
  sampledBytes = received;
  sampledSharing = 0;
  samples.clear();
  return true;
}

bool Transfer::overLimit(Clock::time_point now) {
  // Still waiting for a connection or making one: the connect limit applies.
  if (!started(now)) return false;
  if (awaitingHeaders) {
    const Clock::time_point waitFrom = headerWaitStart != Clock::time_point{} ? headerWaitStart : requestedAt;
    if (now - waitFrom > opts->responseHeaderTimeout) {
      abortReason = "timeout awaiting response headers";
      return true;
    }
    return false;
  }
  // A transfer paused for the rate cap is not stalled: the cap holds it.
  if (paused) lastData = now;
  if (opts->bodyStallTimeout.count() > 0 && now - lastData > opts->bodyStallTimeout) {
    abortReason = fmt::format("body stalled: no data received for {}", fmtDuration(opts->bodyStallTimeout));
    return true;
  }
  // The low-speed rule: over the last lowSpeedTime, fewer bytes than this transfer's part of the
  // limit allowed (the limit divided among the transfers that ran at the time).
  const long limit = lowSpeedLimit(*opts);
  if (limit <= 0 || opts->lowSpeedTime.count() <= 0) return false;
  if (now - sampledAt < std::chrono::seconds(1)) return false;
  // An interval is judged by the most transfers that shared the link in it: one whose companions
  // have just ended did not have the whole link for the interval that ends now.
  const size_t sharingNow = std::max<size_t>(sharing ? *sharing : 1, 1);
  const double share = static_cast<double>(limit) / static_cast<double>(std::max(sharingNow, sampledSharing));
  sampledSharing = sharingNow;
  samples.push_back(
      {sampledAt, received - sampledBytes, share * std::chrono::duration<double>(now - sampledAt).count()});
  sampledAt = now;
  sampledBytes = received;
  const auto window = std::chrono::duration_cast<Clock::duration>(opts->lowSpeedTime);
  while (samples.size() > 1 && now - samples[1].from >= window) samples.pop_front();
  if (now - samples.front().from < window) return false;
  uint64_t bytes = 0;
  double allowed = 0;
  for (const auto& s : samples) {
    bytes += s.bytes;
    allowed += s.allowed;
  }
  if (static_cast<double>(bytes) >= allowed) return false;
  abortReason = fmt::format("too slow: less than {} bytes/s for {}", limit,
                            fmtDuration(std::chrono::duration_cast<std::chrono::milliseconds>(opts->lowSpeedTime)));
  return true;
}

Clock::time_point ResumeAt() {
  auto& b = budget();
  std::lock_guard lock(b.mu);
  if (b.rate == 0) return {};
  return b.next - rateBurst;
}

errors::Error configure(CURL* curl, const Options& opts, const char* method, const std::string& url, Transfer& t) {
  // Without the protocol restriction an address from a server could make us open file://
  // or worse, so a libcurl that cannot apply it gets no request at all.
  const bool https = url.size() >= 8 && curl_strnequal(url.c_str(), "https://", 8);
  auto store = trustStore();
  if (!store && https) {
    return errors::Wrapped(
        fmt::format("{} \"{}\": no trust store: {}", method, RedactURL(url), store.error().Message()), errTLS);
  }
  // Without a trust store not even a redirect may lead to https: there is nothing to check the
  // server against, and an unchecked connection is never made.
  const char* protocols = store ? "http,https" : "http";
  if (curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols) != CURLE_OK ||
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols) != CURLE_OK) {
    return errors::New(fmt::format("{} \"{}\": cannot restrict the client to http and https", method, RedactURL(url)));
  }
  if (store) applyTrustStore(curl, *store);
  t.errbuf[0] = '\0';
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The address as written: "g/../g/./c/" is no "c/" to the server (the checks of what a
  // manifest names are made on its paths, not here).
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  const proxyChoice proxy = proxyFor(https);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.noProxy.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // libcurl's connect limit covers the TLS handshake too, so https gets both budgets.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   msCount(opts.connectTimeout) + (https ? msCount(opts.tlsHandshakeTimeout) : 0L));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 0L);
  // The low-speed rule is this module's own (Transfer::overLimit): libcurl's judges each transfer
  // alone, and fails those that are slow only because others share the link.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 0L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 0L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idleConnTimeout.count() / 1000));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  // Large bodies arrive in fewer, larger pieces (the curl tool's own choice is 100 KiB); under a
  // rate cap in small ones through a small socket buffer, so that the cap is what the network
  // sees and not only what the reads see.
  t.rateCap = maxRate();
  if (t.rateCap > 0) {
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(std::clamp<uint64_t>(t.rateCap / 8, 1024, 16 * 1024)));
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, capSocketBuffer);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &t.rateCap);
  } else {
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, nullptr);
    curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, nullptr);
  }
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
    return errors::Fail(errors::Wrapped(
        fmt::format("{} \"{}\": unexpected EOF reading response headers", method, RedactURL(url)), errNoConnection));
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
    // libcurl's text may name the proxy, and with it its credentials.
    reason = redactProxies(t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc)));
  }
  std::string text = fmt::format("{} \"{}\": {}", method, RedactURL(url), reason);
  if (const errors::Error kind = failureKind(rc, t); kind) return errors::Fail(errors::Wrapped(std::move(text), kind));
  return errors::Fail(errors::New(std::move(text)));
}

}  // namespace veldan::httpx::detail

namespace veldan::httpx {

std::string RedactURL(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, start), url.substr(start + at));
}

errors::Error SetProxy(std::string_view choice) {
  detail::globalInit();
  auto& p = detail::proxies();
  if (choice == "none" || choice == "system") {
    platform::SystemProxy system;
    if (choice == "system") system = platform::SystemProxies();
    std::lock_guard lock(p.mu);
    p.mode = choice == "none" ? detail::proxyMode::none : detail::proxyMode::system;
    p.url.clear();
    p.system = std::move(system);
    return {};
  }
  auto fail = [&](std::string_view reason) {
    return errors::New(fmt::format("proxy {}: {}", RedactURL(choice), reason));
  };
  if (choice.empty()) return errors::New("proxy: none given (none, system or a proxy URL)");
  const size_t colon = choice.find("://");
  if (colon == std::string_view::npos) {
    return fail("not none, system or a proxy URL (http://, https://, socks5:// or socks5h://)");
  }
  std::string scheme(choice.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return fail(fmt::format("the scheme {} is none of http, https, socks5 and socks5h", scheme));
  }
  if (scheme == "https" && !(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTPS_PROXY)) {
    return fail("this build's libcurl cannot reach a proxy over https");
  }
  const std::string url(choice);
  CURLU* u = curl_url();
  if (!u) return fail("out of memory");
  auto part = [&](CURLUPart which) {
    char* out = nullptr;
    std::string v;
    if (curl_url_get(u, which, &out, 0) == CURLUE_OK && out) v = out;
    curl_free(out);
    return v;
  };
  errors::Error err;
  if (const CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK) {
    err = fail(curl_url_strerror(rc));
  } else if (part(CURLUPART_HOST).empty()) {
    err = fail("no host");
  } else if (const std::string path = part(CURLUPART_PATH); !path.empty() && path != "/") {
    err = fail("a proxy URL has nothing after its host and port");
  } else if (!part(CURLUPART_QUERY).empty() || !part(CURLUPART_FRAGMENT).empty()) {
    err = fail("a proxy URL has nothing after its host and port");
  }
  curl_url_cleanup(u);
  if (err) return err;
  std::lock_guard lock(p.mu);
  p.mode = detail::proxyMode::url;
  p.url = url;
  p.system = {};
  return {};
}

void SetMaxRate(uint64_t bytesPerSecond) {
  auto& b = detail::budget();
  std::lock_guard lock(b.mu);
  b.rate = bytesPerSecond;
  b.next = {};
}

}  // namespace veldan::httpx
