#include "internal/httpx/multi.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "internal/httpx/transfer.hpp"

namespace veldan::httpx {

using detail::Clock;
using detail::Transfer;

namespace {

// The scheme, host and port of url as written, the part before its path: what a connection is
// shared by.
std::string originOf(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  const auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

constexpr long multiBufferSize = 128L * 1024;

}  // namespace

struct Multi::Impl {
  Options opts;
  long maxPerHost = 16;
  long maxStreams = defaultMaxStreams;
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
    bool pauseQueued = false;
    std::string origin;
    bool stream = false;  // counted among its origin's streams, not among the plain transfers
    bool looked = false;  // its protocol has been looked at
  };

  std::mutex mu;  // guards pending, cancels, stop
  std::deque<Job> pending;
  std::set<uint64_t> cancels;
  bool stop = false;
  std::atomic<uint64_t> nextId{1};

  // The thread's own.
  std::map<CURL*, Running> running;
  size_t inFlight = 1;  // the running transfers whose requests went out, for the low-speed rule
  // Transfers paused for the rate cap, in the order they are resumed (handle and job id: a
  // handle may have gone on to another job since).
  std::deque<std::pair<CURL*, uint64_t>> paused;
  std::vector<CURL*> idle;
  // Origins whose answers came over a multiplexed connection: their transfers run as streams,
  // up to maxStreams of them, beside the plain ones.
  std::set<std::string> multiplexed;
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
    r.origin = originOf(job.url);
    r.stream = multiplexed.contains(r.origin);
    r.job = std::move(job);
    r.t = std::make_unique<Transfer>();
    r.t->onHead = &r.job.onHead;
    r.t->onBody = &r.job.onBody;
    r.t->sharing = &inFlight;
    r.t->throttle = detail::Throttle::Pause;
    if (!easy) {
      r.job.onDone(errors::Fail(errors::New(fmt::format("Get \"{}\": cannot start a transfer", r.job.url))));
      return;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    if (auto err = detail::configure(easy, opts, "Get", r.job.url, *r.t)) {
      idle.push_back(easy);
      r.job.onDone(errors::Fail(err));
      return;
    }
    // Many transfers run at once, each holding its receive buffer: half the single transfer's
    // is as fast here (a loopback install of a 475 MiB tree took the same time) and keeps 24 of
    // them within the memory of 16 of the larger. Under a rate cap the small one stays.
    if (r.t->rateCap == 0) curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, multiBufferSize);
    for (const auto& h : r.job.headers) r.headers = curl_slist_append(r.headers, h.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, r.headers);
    // Wait for a connection that can carry one more stream rather than open another: only https
    // can bring HTTP/2, and over plain http the wait would only hold every transfer back until
    // the first one has ended.
    const bool https = r.job.url.size() >= 8 && curl_strnequal(r.job.url.c_str(), "https://", 8);
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, https ? 1L : 0L);
    // The Job moved into the map: the transfer's pointers to its callbacks follow it.
    auto [it, _] = running.emplace(easy, std::move(r));
    it->second.t->onHead = &it->second.job.onHead;
    it->second.t->onBody = &it->second.job.onBody;
    curl_multi_add_handle(multi, easy);
  }

  // Once a transfer's answer has come, whether its origin multiplexes: an answer over HTTP/1
  // (a server that no longer offers HTTP/2) takes that back. An answer from elsewhere (after a
  // redirect) says nothing about the origin asked.
  void lookAt(CURL* easy, Running& r) {
    if (r.looked || !r.t->headDelivered) return;
    r.looked = true;
    long version = 0;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version == 0) return;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective ||
        originOf(effective) != r.origin) {
      return;
    }
    if (version >= CURL_HTTP_VERSION_2_0) {
      multiplexed.insert(r.origin);
    } else {
      multiplexed.erase(r.origin);
    }
  }

  // Whether one more pending job for origin may start, given the running ones and those already
  // let through this round (counted in plain and streams).
  bool mayStart(const std::string& origin, size_t& plain, std::map<std::string, size_t>& streams) const {
    if (multiplexed.contains(origin)) {
      size_t& n = streams[origin];
      if (n >= static_cast<size_t>(maxStreams)) return false;
      ++n;
      return true;
    }
    if (plain >= static_cast<size_t>(maxPerHost)) return false;
    ++plain;
    return true;
  }

  void finish(CURL* easy, const errors::Result<Response>& result) {
    auto it = running.find(easy);
    if (it == running.end()) return;
    lookAt(easy, it->second);
    Running r = std::move(it->second);
    running.erase(it);
    curl_multi_remove_handle(multi, easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(r.headers);
    // A handle left paused still holds the piece it was given; resuming it would hand that to
    // a transfer that has ended, so it goes.
    if (r.t->paused) {
      curl_easy_cleanup(easy);
    } else {
      idle.push_back(easy);
    }
    r.job.onDone(result);
  }

  // The engine's own look at the time limits, also of transfers that libcurl leaves alone for a
  // while (paused ones, idle sockets). True when one ended.
  bool checkLimits() {
    const auto now = Clock::now();
    // Those that still wait for a connection take no part of the link.
    size_t started = 0;
    for (auto& [easy, r] : running) started += r.t->started(now) ? 1 : 0;
    inFlight = std::max<size_t>(started, 1);
    std::vector<CURL*> over;
    for (auto& [easy, r] : running) {
      if (r.t->overLimit(now)) over.push_back(easy);
    }
    for (CURL* easy : over) {
      auto it = running.find(easy);
      finish(easy, detail::conclude(CURLE_ABORTED_BY_CALLBACK, *it->second.t, "Get", it->second.job.url));
    }
    return !over.empty();
  }

  // Resumes the transfers paused for the rate cap, in turn, while the budget allows.
  void resumePaused() {
    for (auto& [easy, r] : running) {
      if (r.t->paused && !r.pauseQueued) {
        r.pauseQueued = true;
        paused.emplace_back(easy, r.job.id);
      }
    }
    while (!paused.empty() && Clock::now() >= detail::ResumeAt()) {
      const auto [easy, id] = paused.front();
      paused.pop_front();
      auto it = running.find(easy);
      if (it == running.end() || it->second.job.id != id) continue;
      it->second.pauseQueued = false;
      it->second.t->paused = false;
      // The kept piece is handed over at once; a transfer that has to wait again goes last.
      curl_easy_pause(easy, CURLPAUSE_CONT);
      it = running.find(easy);
      if (it != running.end() && it->second.job.id == id && it->second.t->paused) {
        it->second.pauseQueued = true;
        paused.emplace_back(easy, id);
        break;
      }
    }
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
        size_t plain = 0;
        std::map<std::string, size_t> streams;
        // Those of a multiplexing origin that started before it was known to be one count
        // among its streams too: the connection carries them all.
        for (auto& [easy, r] : running) {
          if (!r.stream) ++plain;
          if (r.stream || multiplexed.contains(r.origin)) ++streams[r.origin];
        }
        for (auto it = pending.begin(); it != pending.end();) {
          if (cancelled.contains(it->id)) {
            dropped.push_back(std::move(*it));
            it = pending.erase(it);
          } else if (it->due <= now && mayStart(originOf(it->url), plain, streams)) {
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
      bool finished = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        const CURLcode rc = msg->data.result;
        auto it = running.find(easy);
        if (it == running.end()) continue;
        const auto result = detail::conclude(rc, *it->second.t, "Get", it->second.job.url);
        finish(easy, result);
        finished = true;
      }
      for (auto& [easy, r] : running) lookAt(easy, r);
      finished = checkLimits() || finished;
      resumePaused();
      if (!paused.empty()) {
        const auto until = detail::ResumeAt() - Clock::now();
        wait =
            std::min(wait, std::max(std::chrono::ceil<std::chrono::milliseconds>(until), std::chrono::milliseconds(1)));
      }
      // A freed slot is taken at once by a transfer that waits for one.
      bool waiting = false;
      if (finished) {
        std::lock_guard lock(mu);
        waiting = !pending.empty();
      }
      if (waiting) continue;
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

Multi::Multi(Options opts, long maxPerHost, long maxStreams) : impl_(std::make_unique<Impl>()) {
  detail::globalInit();
  if (opts.userAgent.empty()) opts.userAgent = detail::processUserAgent();
  impl_->opts = opts;
  impl_->maxPerHost = std::max(1L, maxPerHost);
  impl_->maxStreams = std::max(1L, maxStreams);
  impl_->multi = curl_multi_init();
  // All of an origin's streams on one connection: two or four connections, each with a part of
  // them, took 1.02-1.17 of its time at 20 and 50 ms round trips, and cost the server more.
  // libcurl sizes the stream and connection windows itself; larger receive buffers were no
  // faster either.
  curl_multi_setopt(impl_->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, impl_->maxStreams);
  curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, impl_->maxPerHost);
  // The pool is kept whole when fewer transfers run for a while (a large file alone), so that
  // the next ones pay no new handshakes.
  curl_multi_setopt(impl_->multi, CURLMOPT_MAXCONNECTS, impl_->maxPerHost);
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
