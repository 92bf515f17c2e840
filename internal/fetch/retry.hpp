#pragma once
// When and how soon a failed request is tried again.
#include <chrono>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/httpx/client.hpp"

namespace veldan::fetch {

// A failure that may pass: no connection, too slow, a body cut short.
bool TransientError(const errors::Error& err);
// No connection at all: nothing of an answer arrived.
bool ConnectionError(const errors::Error& err);
// An answer that asks to come back: 5xx, 408 Request Timeout, 429 Too Many Requests.
bool TransientStatus(long status);

// How long to wait before retry number n (1, 2, ...): about retryDelay * 2^(n-1), with a
// quarter of jitter either way; a Retry-After of whole seconds is honoured up to twice the
// longest backoff.
std::chrono::milliseconds Backoff(const httpx::Options& opts, int n, std::string_view retryAfter = {});

// Writes the warn line of retry number n (attempt n+1 of retries+1 is next).
void LogRetry(std::string_view what, const std::string& url, const errors::Error& err, int n,
              const httpx::Options& opts);

// Writes the warn line of a retry and waits. what names the request ("download", "request").
void BeforeRetry(std::string_view what, const std::string& url, const errors::Error& err, int n,
                 const httpx::Options& opts, std::string_view retryAfter = {});

}  // namespace veldan::fetch
