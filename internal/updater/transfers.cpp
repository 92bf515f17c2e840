#include "internal/updater/transfers.hpp"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "internal/digest/digest.hpp"
#include "internal/fetch/retry.hpp"

namespace veldan::updater {

using manifest::File;
using progress::Progress;
using progress::StatePtr;
using enum progress::ProgressCallbackActionType;

struct Download;

namespace {

// The first byte of a "bytes first-last/total" Content-Range, or -1.
int64_t rangeStart(std::string_view cr) {
  if (!cr.starts_with("bytes ")) return -1;
  cr.remove_prefix(6);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(cr.data(), cr.data() + cr.size(), v);
  if (ec != std::errc{} || end == cr.data() + cr.size() || *end != '-') return -1;
  return v;
}

// How often a waiting turn looks at the byte counter.
constexpr auto tickEvery = std::chrono::milliseconds(50);

}  // namespace

namespace {

// The writing and hashing of downloads, beside the engine's thread: the engine's thread only
// receives and hands each piece on, and a download's pieces are written, hashed and counted in
// order, by one worker at a time. What waits to be written is bounded: the engine's thread
// waits for room when it is full.
class Writers {
 public:
  // The process's, made at its first use and never ended (a worker that waits for work holds
  // nothing).
  static Writers& Get() {
    static Writers* w = new Writers(std::clamp<unsigned>(std::thread::hardware_concurrency() / 2, 1, 4));
    return *w;
  }

  // Runs d->drain() on a worker.
  void Post(std::shared_ptr<Download> d) {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(d));
    }
    workCv_.notify_one();
  }

  // An empty buffer for about want bytes; large ones are kept for reuse, so that a fast body
  // costs no allocation per piece.
  std::string Buffer(size_t want) {
    std::string buf;
    if (want >= largePiece) {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        buf = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    buf.reserve(want);
    return buf;
  }
  // Takes n bytes of the room for pieces that wait, once there is room (a piece larger than
  // the room goes when nothing else waits).
  void Hold(size_t n) {
    std::unique_lock lock(mu_);
    roomCv_.wait(lock, [&] { return held_ == 0 || held_ + n <= room; });
    held_ += n;
  }
  // Gives back a piece's buffer and its room.
  void Give(std::string buf) {
    {
      std::lock_guard lock(mu_);
      held_ -= buf.size();
      if (buf.capacity() >= largePiece && spare_.size() < room / gather) {
        buf.clear();
        spare_.push_back(std::move(buf));
      }
    }
    roomCv_.notify_one();
  }

  // The pieces of a body are gathered up to this size before they are handed on: libcurl
  // gives them in 16 KiB, and each hand-over may wake a worker.
  static constexpr size_t gather = size_t{128} << 10;

 private:
  // About what the engine's transfers hold in their own buffers.
  static constexpr size_t room = size_t{2} << 20;
  static constexpr size_t largePiece = size_t{32} << 10;

  explicit Writers(unsigned n) {
    // The workers take no signals: a termination request goes where it went before they were.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &before);
    for (unsigned i = 0; i < n; ++i) std::thread([this] { work(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  void work();

  std::mutex mu_;
  std::condition_variable workCv_, roomCv_;
  std::deque<std::shared_ptr<Download>> ready_;
  size_t held_ = 0;
  std::vector<std::string> spare_;
};

}  // namespace

// What the downloads of one Transfers tell the task that takes them: a count of their events
// (an end, a retry to write), so that a wait for one download also wakes when another one
// ends and its place in the window can be taken at once.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t count = 0;

  void bump() {
    {
      std::lock_guard lock(mu);
      ++count;
    }
    cv.notify_all();
  }
};

// One file's download. The engine's thread runs its callbacks, which hand what they get to
// the download's workers' queue; a worker writes, hashes and decides; the taking task waits
// on cv, and on events.
struct Download : std::enable_shared_from_this<Download> {
  httpx::Multi* engine = nullptr;
  StatePtr state;
  std::shared_ptr<Events> events;
  File file;
  std::shared_ptr<Sink> out;

  // Set by whoever makes a request, before it goes to the engine; read by the engine's thread.
  uint64_t offset = 0;  // where the running request starts

  // The engine's thread's.
  uint64_t arriving = 0;            // the body's bytes so far, with what a resumed answer continues
  errors::Error tooLong;            // the body went past its manifest size (handed on with the end)
  std::string gathered;             // pieces not yet handed on
  std::atomic<bool> failed{false};  // set by the worker: nothing more is wanted

  // The worker's (the engine's thread's, for a direct one), between start and done.
  digest::Sha256 hash;
  uint64_t have = 0;     // bytes in the sink, all hashed
  uint64_t counted = 0;  // what this download added to DownloadedSize
  int attempt = 1;
  bool resumed = false, wholeAgain = false;
  bool fresh = false;     // a 206 that answered no request of ours was taken from byte 0
  uint64_t furthest = 0;  // the most bytes an attempt has held: a retry that moved on is free
  errors::Error sinkErr;

  // What the engine's thread handed on, in order.
  struct Piece {
    enum class Kind { Head, Body, Done } kind;
    bool resumes = false;                                   // Head: the answer continues what is kept
    long status = 0;                                        // Head
    std::string bytes;                                      // Body
    std::optional<errors::Result<httpx::Response>> result;  // Done
  };
  std::mutex qmu;  // guards pieces and posted
  std::deque<Piece> pieces;
  bool posted = false;  // a worker has it, or will

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  uint64_t id = 0;
  bool done = false, stopping = false, transient = false;
  errors::Result<std::string> result;
  std::vector<std::pair<errors::Error, int>> retries;  // not yet written: error, attempt made next

  void request(std::chrono::milliseconds delay) {
    offset = have;
    std::vector<std::string> headers;
    if (offset > 0) headers.push_back(fmt::format("Range: bytes={}-", offset));
    auto self = shared_from_this();
    const uint64_t next = engine->Get(
        file.Url, std::move(headers), [self](const httpx::Response& r) { return self->onHead(r); },
        [self](std::string_view chunk) { return self->onBody(chunk); },
        [self](const errors::Result<httpx::Response>& r) { self->onDone(r); }, delay);
    bool stop = false;
    {
      std::lock_guard lock(mu);
      id = next;
      stop = stopping;
    }
    if (stop) engine->Cancel(next);
  }

  // A body small enough to come in one gathered piece is written and hashed at once on the
  // engine's thread: for small files the hand-over to a worker, and the worker's turn on a busy
  // machine, cost more than the work.
  bool direct() const { return file.SizeKnown() && file.Bytes() <= Writers::gather; }

  void hand(Piece p) {
    if (direct()) {
      run(p);
      return;
    }
    bool post = false;
    {
      std::lock_guard lock(qmu);
      pieces.push_back(std::move(p));
      post = !std::exchange(posted, true);
    }
    if (post) Writers::Get().Post(shared_from_this());
  }

  // The engine's thread: whether the body is wanted, from the answer alone.
  bool onHead(const httpx::Response& r) {
    const bool resumes = offset > 0 && r.status == 206 && rangeStart(r.contentRange) == static_cast<int64_t>(offset);
    if (!resumes && r.status != 200 && r.status != 206) return false;
    arriving = resumes ? offset : 0;
    hand({Piece::Kind::Head, resumes, r.status, {}, std::nullopt});
    return true;
  }

  bool onBody(std::string_view chunk) {
    if (chunk.empty()) return true;
    if (failed.load(std::memory_order_relaxed)) return false;
    // An unknown size (0 or none) bounds nothing: the free space and the digest do.
    const uint64_t cap = file.Bytes();
    if (file.SizeKnown() && arriving + chunk.size() > cap) {
      tooLong =
          errors::New(fmt::format("download {}: body is longer than its manifest size of {} bytes", file.Url, cap));
      return false;
    }
    if (gathered.capacity() == 0) {
      const uint64_t left = file.SizeKnown() ? cap - arriving : Writers::gather;
      gathered = Writers::Get().Buffer(static_cast<size_t>(std::min<uint64_t>(left, Writers::gather)));
    }
    arriving += chunk.size();
    gathered.append(chunk);
    if (gathered.size() >= Writers::gather) handGathered();
    return true;
  }

  void handGathered() {
    if (gathered.empty()) return;
    if (!direct()) Writers::Get().Hold(gathered.size());
    hand({Piece::Kind::Body, false, 0, std::exchange(gathered, {}), std::nullopt});
  }

  void onDone(const errors::Result<httpx::Response>& r) {
    handGathered();
    hand({Piece::Kind::Done, false, 0, {}, r});
  }

  // A worker: everything handed on so far, in order.
  void drain() {
    for (;;) {
      std::deque<Piece> batch;
      {
        std::lock_guard lock(qmu);
        if (pieces.empty()) {
          posted = false;
          return;
        }
        batch.swap(pieces);
      }
      for (auto& p : batch) run(p);
    }
  }

  void run(Piece& p) {
    switch (p.kind) {
      case Piece::Kind::Head:
        head(p.resumes, p.status);
        break;
      case Piece::Kind::Body:
        body(p.bytes);
        if (!direct()) Writers::Get().Give(std::move(p.bytes));
        break;
      case Piece::Kind::Done:
        end(*p.result);
        break;
    }
  }

  void fail(errors::Error err) {
    sinkErr = std::move(err);
    failed.store(true, std::memory_order_relaxed);
  }

  void head(bool resumes, long status) {
    if (sinkErr) return;
    if (resumes) {
      // Resumed: what was kept counts now, once.
      resumed = true;
      state->DownloadedSize.fetch_add(have);
      counted += have;
      return;
    }
    // A 206 that does not answer what was asked (another start, none, or no range asked at
    // all) is taken like a 200: a fresh start, the body from its first byte. Its digest
    // decides, and a wrong one earns one fetch in full.
    if (status == 206) fresh = true;
    if (have > 0) {
      // The whole body again.
      if (auto err = out->Restart()) return fail(err);
      have = 0;
      hash = digest::Sha256();
    }
  }

  void body(std::string_view chunk) {
    if (sinkErr) return;
    if (auto err = out->Write(chunk)) return fail(err);
    if (auto err = hash.Update(chunk)) return fail(err);
    have += chunk.size();
    counted += chunk.size();
    state->DownloadedSize.fetch_add(chunk.size());
    if (!file.SizeKnown()) state->TotalSize.fetch_add(chunk.size());
  }

  void end(const errors::Result<httpx::Response>& r) {
    if (!sinkErr && tooLong) sinkErr = std::move(tooLong);
    tooLong = {};
    if (!sinkErr && r && r->status == 416 && offset > 0 && !wholeAgain) {
      // What was kept is no beginning of what the server has: once more in full.
      again();
      return;
    }
    errors::Error err = sinkErr;
    bool transient = false;
    std::string retryAfter;
    if (!err) {
      if (!r) {
        err = r.error();
        transient = fetch::TransientError(err) && !errors::Is(err, httpx::errCancelled);
      } else if (r->status != 200 && r->status != 206) {
        err = errors::New(fmt::format("download {}: {}", file.Url, r->statusText));
        transient = fetch::TransientStatus(r->status);
        retryAfter = r->retryAfter;
      }
    }
    const httpx::Options& opts = engine->options();
    bool stop = false;
    {
      std::lock_guard lock(mu);
      stop = stopping;
    }
    if (err && transient && attempt <= opts.retries && !stop) {
      // A new attempt counts what it gets anew, from where the sink stands.
      state->DownloadedSize.fetch_sub(std::min(counted, state->DownloadedSize.load()));
      counted = 0;
      {
        std::lock_guard lock(mu);
        retries.emplace_back(err, attempt + 1);
      }
      cv.notify_all();
      events->bump();
      // An attempt that got further than any before is not held against the budget (a slow
      // but moving link completes); it is bounded by the file's size, and a server that cuts
      // at the same byte every time still uses the budget up.
      if (file.SizeKnown() && have > furthest) {
        furthest = have;
        request(fetch::Backoff(opts, 1, retryAfter));
        return;
      }
      const auto wait = fetch::Backoff(opts, attempt, retryAfter);
      ++attempt;
      request(wait);
      return;
    }
    if (!err) {
      auto sum = hash.Final();
      if (sum && *sum != file.Sha256 && (resumed || fresh) && !wholeAgain) {
        // The kept part was of no use: once more in full.
        again();
        return;
      }
      finish(std::move(sum));
      return;
    }
    finish(errors::Fail(err), transient);
  }

  // Starts over from nothing, once.
  void again() {
    wholeAgain = true;
    resumed = false;
    if (auto err = out->Restart()) {
      finish(errors::Fail(err));
      return;
    }
    state->DownloadedSize.fetch_sub(std::min(counted, state->DownloadedSize.load()));
    counted = have = 0;
    hash = digest::Sha256();
    request(std::chrono::milliseconds(0));
  }

  // What was kept is the whole body already: no request when it is the right one.
  void startKept() {
    digest::Sha256 copy = std::move(hash);
    auto sum = copy.Final();
    if (sum && *sum == file.Sha256) {
      state->DownloadedSize.fetch_add(have);
      counted = have;
      finish(std::move(sum));
      return;
    }
    again();
  }

  void finish(errors::Result<std::string> r, bool mayPass = false) {
    {
      std::lock_guard lock(mu);
      result = std::move(r);
      transient = mayPass;
      done = true;
    }
    cv.notify_all();
    events->bump();
  }
};

namespace {

void Writers::work() {
  for (;;) {
    std::shared_ptr<Download> d;
    {
      std::unique_lock lock(mu_);
      workCv_.wait(lock, [&] { return !ready_.empty(); });
      d = std::move(ready_.front());
      ready_.pop_front();
    }
    d->drain();
  }
}

}  // namespace

Transfers::Transfers(httpx::Multi& engine, StatePtr state)
    : engine_(engine), state_(std::move(state)), events_(std::make_shared<Events>()) {}

namespace {

void stop(httpx::Multi& engine, Download& d) {
  uint64_t id = 0;
  {
    std::lock_guard lock(d.mu);
    d.stopping = true;
    if (!d.done) id = d.id;
  }
  if (id) engine.Cancel(id);
}

void awaitAndAbandon(Download& d) {
  {
    std::unique_lock lock(d.mu);
    d.cv.wait(lock, [&] { return d.done; });
  }
  d.out->Abandon();
}

}  // namespace

Transfers::~Transfers() {
  for (auto& [key, d] : downloads_) stop(engine_, *d);
  for (auto& [key, d] : downloads_) awaitAndAbandon(*d);
}

size_t Transfers::Running() const {
  size_t n = 0;
  for (const auto& [key, d] : downloads_) {
    std::lock_guard lock(d->mu);
    n += d->done ? 0 : 1;
  }
  return n;
}

bool Transfers::EndedWith(size_t key, const std::string& digest) const {
  auto it = downloads_.find(key);
  if (it == downloads_.end()) return false;
  Download& d = *it->second;
  std::lock_guard lock(d.mu);
  return d.done && d.retries.empty() && d.result && *d.result == digest;
}

void Transfers::Drop(size_t key) {
  auto it = downloads_.find(key);
  if (it == downloads_.end()) return;
  stop(engine_, *it->second);
  awaitAndAbandon(*it->second);
  downloads_.erase(it);
}

void Transfers::Start(size_t key, const File& file, std::shared_ptr<Sink> out, digest::Sha256 keptHash) {
  if (downloads_.contains(key)) return;
  auto d = std::make_shared<Download>();
  d->engine = &engine_;
  d->state = state_;
  d->events = events_;
  d->file = file;
  d->have = out->Kept();
  d->out = std::move(out);
  d->hash = std::move(keptHash);
  downloads_[key] = d;
  if (d->have > 0 && d->have == file.Bytes()) {
    d->startKept();
  } else {
    d->request(std::chrono::milliseconds(0));
  }
}

Transfers::Taken Transfers::Take(size_t key, const Progress& progress) {
  auto it = downloads_.find(key);
  if (it == downloads_.end()) return {errors::Fail(errors::New("no download was started")), false};
  const std::shared_ptr<Download> d = it->second;
  uint64_t seen = progress->DownloadedSize.load();
  bool ticked = false;
  uint64_t events = 0;
  {
    std::lock_guard lock(events_->mu);
    events = events_->count;
  }
  for (;;) {
    std::vector<std::pair<errors::Error, int>> retries;
    bool done = false;
    {
      std::unique_lock wait(events_->mu);
      events_->cv.wait_for(wait, tickEvery, [&] {
        std::lock_guard lock(d->mu);
        return d->done || !d->retries.empty() || events_->count != events;
      });
      events = events_->count;
    }
    {
      std::lock_guard lock(d->mu);
      retries.swap(d->retries);
      done = d->done;
    }
    for (const auto& [err, attempt] : retries) {
      fetch::LogRetry("download", d->file.Url, err, attempt - 1, engine_.options());
    }
    if (refill_) refill_();
    const uint64_t now = progress->DownloadedSize.load();
    if (now != seen) {
      seen = now;
      ticked = true;
      progress.Report(PROGRESS_DOWNLOAD_PROGRESS);
    }
    if (done) break;
  }
  if (!ticked && d->have > 0) progress.Report(PROGRESS_DOWNLOAD_PROGRESS);
  Taken taken;
  {
    std::lock_guard lock(d->mu);
    taken.digest = std::move(d->result);
    taken.transient = d->transient;
  }
  // Done: the engine's thread no longer touches the sink.
  downloads_.erase(it);
  return taken;
}

}  // namespace veldan::updater
