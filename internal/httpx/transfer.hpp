#pragma once
// One libcurl transfer's state and its set-up and conclusion, shared by the one-at-a-time client
// and the transfer engine of this module; nothing outside internal/httpx includes it.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/httpx/client.hpp"

namespace veldan::httpx::detail {

using Clock = std::chrono::steady_clock;

// libcurl's process-wide set-up, once.
void globalInit();

// The User-Agent that SetUserAgent gave the process, for options that name none.
std::string processUserAgent();

// How a transfer keeps within the process's rate cap: the one-at-a-time client waits in its
// body callback (its thread is its own); the engine pauses the transfer and resumes it when the
// budget allows (ResumeAt), so that one transfer never holds up the others.
enum class Throttle { Wait, Pause };

// Per-request state shared with the libcurl callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const Options* opts = nullptr;
  const HeadFunc* onHead = nullptr;
  const BodyFunc* onBody = nullptr;
  // How many transfers share the link with this one (the engine's count of those whose requests
  // went out); none: it runs alone.
  const size_t* sharing = nullptr;
  Throttle throttle = Throttle::Wait;
  Clock::time_point start;
  Clock::time_point requestedAt{};      // when the request was first seen gone out
  Clock::time_point headerWaitStart{};  // set while waiting for the next response after a redirect
  bool awaitingHeaders = true;
  bool headersDone = false;  // the blank line ending the latest response's headers was seen
  bool location = false;     // the latest response names a redirect target
  bool headDelivered = false;
  bool skipBody = false;
  bool sinkAborted = false;
  bool paused = false;      // Throttle::Pause: waiting for the rate budget
  std::string abortReason;  // set when a time limit ended the request
  Clock::time_point lastData;
  long status = 0;
  std::string reason;
  int64_t contentLength = -1;
  std::string contentRange, retryAfter;
  std::string url;
  uint64_t bodyBytes = 0;
  uint64_t received = 0;  // every byte of headers and body, for the low-speed rule
  uint64_t rateCap = 0;   // the process's cap when the transfer was set up
  char errbuf[CURL_ERROR_SIZE] = {0};

  // The low-speed rule's record: one entry per second or so, the bytes received in it and what
  // this transfer's part of the limit allowed.
  struct rateSample {
    Clock::time_point from;
    uint64_t bytes;
    double allowed;
  };
  std::deque<rateSample> samples;
  Clock::time_point sampledAt;
  uint64_t sampledBytes = 0;
  size_t sampledSharing = 0;  // the transfers that shared the link when the last sample began

  // The latest response as the caller sees it.
  Response response() const;
  // Hands the response's head to onHead once; false when the body is not wanted.
  bool deliverHead();
  // Whether the request has gone out (noted at the first look that sees it so).
  bool started(Clock::time_point now);
  // Whether a time limit ends the transfer now (the header limit, the stall limit, the
  // low-speed rule); sets abortReason when one does.
  bool overLimit(Clock::time_point now);
};

// Sets curl up for one request of method to url with opts' limits, the process's proxy, trust
// store and rate cap, its callbacks feeding t. An error when libcurl cannot be restricted to
// http and https, or when an https request has no trust store (wrapping errTLS).
errors::Error configure(CURL* curl, const Options& opts, const char* method, const std::string& url, Transfer& t);

// What a transfer that libcurl ended with rc comes to: the response, or the error the client
// reports ("<method> \"<url>\": <reason>", wrapping the transient kind where it is one).
errors::Result<Response> conclude(CURLcode rc, Transfer& t, const char* method, const std::string& url);

// For a transfer paused by the rate cap: the time from which the process's budget takes its
// next piece. Clock::time_point{} when there is no cap (any time will do).
Clock::time_point ResumeAt();

}  // namespace veldan::httpx::detail
