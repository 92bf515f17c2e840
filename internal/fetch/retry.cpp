/*
 * Decides which failures deserve another try, computes the pause before it, and logs and waits.
 * The three predicates sort errors and statuses; BeforeRetry ties the rest together by calling
 * LogRetry, then sleeping for what Backoff returns on the calling thread.
 */
#include "internal/fetch/retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <thread>

#include "internal/logging/logging.hpp"

namespace veldan::fetch {

bool TransientError(const errors::Error& err) {
  return errors::Is(err, httpx::errNoConnection) || errors::Is(err, httpx::errTimedOut) ||
         errors::Is(err, httpx::errCutShort);
}

bool ConnectionError(const errors::Error& err) { return errors::Is(err, httpx::errNoConnection); }

bool TransientStatus(long status) { return status >= 500 || status == 408 || status == 429; }

std::chrono::milliseconds Backoff(const httpx::Options& opts, int n, std::string_view retryAfter) {
  // One generator per thread, so concurrent fetches need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The clamp keeps the shift within range. With a retryDelay of 500 ms, n = 3 gives 500 * 4 =
  // 2000 ms, and jitter makes that 1500 to 2500 ms.
  const double base =
      static_cast<double>(opts.retryDelay.count()) * static_cast<double>(int64_t{1} << std::clamp(n - 1, 0, 20));
  std::uniform_real_distribution<double> jitter(0.75, 1.25);
  auto wait = std::chrono::milliseconds(static_cast<int64_t>(base * jitter(rng)));
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(retryAfter.data(), retryAfter.data() + retryAfter.size(), seconds);
  // The whole text must be a positive number; an empty value, a date or "10s" leaves the backoff
  // as it is.
  if (ec == std::errc{} && end == retryAfter.data() + retryAfter.size() && seconds > 0) {
    const auto longest = opts.retryDelay * (int64_t{1} << std::clamp(opts.retries, 0, 20));
    // The server can lengthen the wait but not shorten it. With 500 ms and 3 retries, longest is
    // 4000 ms, so a Retry-After of 10 waits 4 s.
    wait = std::max(wait, std::min<std::chrono::milliseconds>(std::chrono::seconds(seconds), longest));
  }
  return wait;
}

void LogRetry(std::string_view what, const std::string& url, const errors::Error& err, int n,
              const httpx::Options& opts) {
  logging::Warn(fmt::format("Retrying {}", what),
                {logging::Err(err), logging::F("url", url),
                 logging::F("attempt", fmt::format("{}/{}", n + 1, opts.retries + 1))});
}

void BeforeRetry(std::string_view what, const std::string& url, const errors::Error& err, int n,
                 const httpx::Options& opts, std::string_view retryAfter) {
  LogRetry(what, url, err, n, opts);
  std::this_thread::sleep_for(Backoff(opts, n, retryAfter));
}

}  // namespace veldan::fetch
