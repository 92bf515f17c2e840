#pragma once
// One libcurl transfer's state and its set-up and conclusion, shared by the one-at-a-time client
// and the transfer engine of this module; nothing outside internal/httpx includes it.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/httpx/client.hpp"

namespace veldan::httpx::detail {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide set-up, once.
void globalInit();

// The User-Agent that SetUserAgent gave the process, for options that name none.
std::string processUserAgent();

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

  // The latest response as the caller sees it.
  Response response() const;
  // Hands the response's head to onHead once; false when the body is not wanted.
  bool deliverHead();
};

// Sets curl up for one request of method to url with opts' limits, its callbacks feeding t.
// Fails only when libcurl cannot be restricted to http and https.
errors::Error configure(CURL* curl, const Options& opts, const char* method, const std::string& url, Transfer& t);

// What a transfer that libcurl ended with rc comes to: the response, or the error the client
// reports ("<method> \"<url>\": <reason>", wrapping the transient kind where it is one).
errors::Result<Response> conclude(CURLcode rc, Transfer& t, const char* method, const std::string& url);

}  // namespace veldan::httpx::detail
