#pragma once
// The one HTTP client type of the launcher, on libcurl.
//
// A client keeps one connection cache: requests made through the same client reuse their
// connections (idle ones are dropped after 90 s). Redirects are followed (at most 10), and
// only http and https are spoken, also on redirects. Proxy settings in the environment are
// ignored. Server certificates are checked against the system's trust store.
// A client may be used from several threads; its requests run one at a time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

namespace veldan::httpx {

struct Options {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds tlsHandshakeTimeout{5000};
  std::chrono::milliseconds responseHeaderTimeout{10000};
  std::chrono::milliseconds idleConnTimeout{90000};
  // A body that delivers no byte for this long fails the request; zero means no limit.
  std::chrono::milliseconds bodyStallTimeout{0};
};

struct Response {
  long status = 0;
  std::string statusText;  // code and reason phrase, e.g. "404 Not Found"
  int64_t contentLength = -1;  // the body's announced length, -1 when not announced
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

  // GET url, streaming the body into onBody after onHead accepted the response.
  // Errors: the transport's ("Get \"<url>\": <reason>"), a stalled body, a sink abort.
  errors::Result<Response> Get(const std::string& url, const HeadFunc& onHead, const BodyFunc& onBody);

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

// The limits for the launcher's services (catalogue, manifests, files): the standard ones plus
// a 60 s body stall limit.
Options ServiceOptions();

// A new client with the standard time limits (or the given ones).
std::shared_ptr<Client> NewClient(Options opts = {});

// The standard reason phrase of an HTTP status code ("" when unknown).
std::string_view StatusPhrase(long code);

}  // namespace veldan::httpx
