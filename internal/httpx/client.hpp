#pragma once
// The one HTTP client type of the launcher, on libcurl.
//
// A client keeps one connection cache: requests made through the same client reuse their
// connections (idle ones are dropped after 90 s). Redirects are followed (at most 10), and
// only http and https are spoken, also on redirects. Requests go through the proxy that
// SetProxy chose (none by default: proxy settings in the environment are then ignored), within
// the process's rate cap (SetMaxRate). Addresses are requested as written: dot segments in a
// path are sent as they stand. Server certificates are checked against the trust store of the
// machine (SSL_CERT_FILE names another one); an https request without any fails.
// A client may be used from several threads; its requests run one at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace veldan::httpx {

struct Options {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds tlsHandshakeTimeout{5000};
  std::chrono::milliseconds responseHeaderTimeout{10000};
  std::chrono::milliseconds idleConnTimeout{90000};
  // A body that delivers no byte for this long fails the request; zero means no limit.
  std::chrono::milliseconds bodyStallTimeout{0};
  // A transfer whose average rate stays below lowSpeedLimit bytes per second for
  // lowSpeedTime fails the request, however steadily it drips; a zero limit means none. The
  // rule judges the link: transfers that run at once (Multi) share the limit, each judged
  // against its part of it, and under a rate cap (SetMaxRate) the limit is at most half the cap.
  long lowSpeedLimit = 0;
  std::chrono::seconds lowSpeedTime{0};
  // How callers that try again do so: this many more attempts, the first after about
  // retryDelay, each later one after twice as long. The client itself never tries again.
  int retries = 3;
  std::chrono::milliseconds retryDelay{1000};
  // The User-Agent header of every request; empty: the process's (SetUserAgent), if any.
  std::string userAgent;
};

// The User-Agent of the clients made from now on whose options name none. The entry point
// gives it once, before it makes any client.
void SetUserAgent(std::string userAgent);

// The proxy of every request from now on, also of the clients and engines made before:
//   "none"    direct connections, whatever the environment says (the default);
//   "system"  the operating system's settings (on Linux the http_proxy, https_proxy and no_proxy
//             environment variables, also upper-case), read now;
//   a URL     http://, https://, socks5:// or socks5h:// (the proxy resolves names), with a host,
//             an optional port and optional credentials, and nothing after them.
// Errors: anything else ("proxy <url>: <reason>", the URL redacted); a refused choice leaves
// the one before in force. Any thread.
errors::Error SetProxy(std::string_view choice);

// url with its user:password part replaced by "***" ("http://***@proxy:3128"), for logs and
// errors; a URL without credentials comes back as it stands.
std::string RedactURL(std::string_view url);

// Caps the sum of the receiving rates of every transfer of the process at bytesPerSecond, as the
// network sees it: under a cap a transfer reads in small pieces through a small socket buffer,
// so that a server cannot send much faster than the cap. 0 lifts the cap. Applies to transfers
// that start from now on, also through clients and engines made before. Any thread.
void SetMaxRate(uint64_t bytesPerSecond);

// What a failed request's error wraps, for callers that decide whether to try again (Is()).
// The connection failed or closed before any answer: refused, reset, not resolved, connect
// timed out, closed inside the headers.
inline const errors::Error errNoConnection = errors::New("no connection");
// The server answered too slowly: no headers in time, a body that stalled, or one that came
// slower than the low-speed limit.
inline const errors::Error errTimedOut = errors::New("timed out");
// The body began and was then cut short: closed early or reset.
inline const errors::Error errCutShort = errors::New("body cut short");
// No secure channel could be set up: the handshake failed, or the server's certificate was
// refused (what a captive portal or an intercepting proxy gives), or there is no trust store to
// check it against. Never tried again.
inline const errors::Error errTLS = errors::New("TLS failure");

struct Response {
  long status = 0;
  std::string statusText;      // code and reason phrase, e.g. "404 Not Found"
  int64_t contentLength = -1;  // the body's announced length, -1 when not announced
  std::string contentRange;    // the Content-Range header of the answer, "" when absent
  std::string retryAfter;      // the Retry-After header of the answer, "" when absent
  std::string url;             // the address that gave this answer, after any redirects
};

// Called once the final response's headers are in. Returning false skips the body: the
// request then ends without reading it and without error.
using HeadFunc = std::function<bool(const Response&)>;
// Called for every chunk of the body, in order. Returning false aborts the request.
using BodyFunc = std::function<bool(std::string_view)>;

class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET url with the extra request header lines given ("Range: bytes=10-"), streaming the body
  // into onBody after onHead accepted the response.
  // Errors: the transport's ("Get \"<url>\": <reason>"), a stalled body, a sink abort; those of
  // the transport wrap errNoConnection, errTimedOut or errCutShort where they are such.
  errors::Result<Response> Get(const std::string& url, const HeadFunc& onHead, const BodyFunc& onBody,
                               const std::vector<std::string>& headers = {});

  // GET url and collect the whole body.
  errors::Result<std::pair<Response, std::string>> GetAll(const std::string& url);

  // POST body with the given content type; the response body is not read.
  errors::Result<Response> Post(const std::string& url, std::string_view contentType, std::string_view body);

  const Options& options() const { return opts_; }

 private:
  struct Impl;
  Options opts_;
  std::unique_ptr<Impl> impl_;
};

// The limits for the launcher's services (catalogue, manifests, files, telemetry): the
// standard ones plus a 60 s body stall limit and a low-speed limit of 1 KiB/s over 60 s. A
// program built with shorter limits (buildinfo::headerLimit, stallLimit, retryDelay: a test
// build) gets those instead.
Options ServiceOptions();

// A new client with the standard time limits (or the given ones).
std::shared_ptr<Client> NewClient(Options opts = {});

// ref resolved against base as RFC 3986 says (libcurl's URL parser): a ref with a scheme is
// returned as it stands, an empty ref too; anything else ("../content/ab/ab12...", "/x",
// "//host/x") is taken relative to base, and like every relative reference loses its dot
// segments in the merge, those of base's path included ("g/../g/./c/" against "http://h/b//"
// is "http://h/b//g/c/"). The client then requests the result as it stands.
// Errors: "resolve <ref> against <base>: <reason>".
errors::Result<std::string> ResolveURL(const std::string& base, const std::string& ref);

// The standard reason phrase of an HTTP status code ("" when unknown).
std::string_view StatusPhrase(long code);

}  // namespace veldan::httpx
