#include "internal/updater/chunked.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/chunks/chunks.hpp"
#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/hash_ahead.hpp"
#include "internal/updater/transfers.hpp"

namespace veldan::updater {

using manifest::Chunk;
using manifest::Chunking;
using manifest::File;
using progress::Progress;
using enum progress::ProgressCallbackActionType;

namespace {

// A chunk's body, written straight into its range of the file being built.
class RangeSink : public Sink {
 public:
  RangeSink(int fd, uint64_t base, const std::string& path) : fd_(fd), base_(base), path_(path) {}
  errors::Error Restart() override {
    pos_ = 0;
    return {};
  }
  errors::Error Write(std::string_view p) override {
    if (auto err = fsx::WriteAllAt(fd_, p, base_ + pos_, path_)) return err;
    pos_ += p.size();
    return {};
  }

 private:
  int fd_;
  uint64_t base_;
  const std::string& path_;
  uint64_t pos_ = 0;
};

// Reads size bytes at offset of fd in blocks and hands each to use. False when the file ends
// first.
template <class Use>
errors::Result<bool> readRange(int fd, const std::string& path, uint64_t offset, uint64_t size, Use&& use) {
  thread_local std::unique_ptr<char[]> buf(new char[digest::hashBlockSize]);
  while (size > 0) {
    auto n = fsx::ReadAt(fd, {buf.get(), std::min<uint64_t>(size, digest::hashBlockSize)}, offset, path);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return false;
    if (auto err = use(std::string_view(buf.get(), *n), offset)) return errors::Fail(err);
    offset += *n;
    size -= *n;
  }
  return true;
}

// The whole digest of a file being built in order, taken by a thread of its own that reads
// what is in place behind the builder, so that hashing and copying overlap. Without a thread
// to be had, Finish reads it all.
class Follower {
 public:
  Follower(int fd, const std::string& path) : fd_(fd), path_(path) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~Follower() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // The first upTo bytes are in place.
  void Ready(uint64_t upTo) {
    {
      std::lock_guard lock(mu_);
      ready_ = upTo;
    }
    cv_.notify_one();
  }
  // The digest of the first total bytes, all of them in place.
  errors::Result<std::string> Finish(uint64_t total) {
    {
      std::lock_guard lock(mu_);
      ready_ = total;
      finished_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) {
      thread_.join();
    } else {
      run();
    }
    if (err_) return errors::Fail(err_);
    return hash_.Final();
  }

 private:
  void run() {
    uint64_t at = 0;
    for (;;) {
      uint64_t upTo = 0;
      bool last = false;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || finished_ || ready_ > at; });
        if (stop_) return;
        upTo = ready_;
        last = finished_;
      }
      auto read =
          readRange(fd_, path_, at, upTo - at, [&](std::string_view piece, uint64_t) { return hash_.Update(piece); });
      if (!read || !*read) {
        err_ = read ? errors::New(fmt::format("read {}: ends early", path_)) : read.error();
        return;
      }
      at = upTo;
      if (last) return;  // nothing comes after the finish
    }
  }

  int fd_;
  const std::string& path_;
  digest::Sha256 hash_;
  errors::Error err_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t ready_ = 0;
  bool finished_ = false, stop_ = false;
  std::thread thread_;
};

// How often copying reports its progress.
constexpr auto copyTickEvery = std::chrono::milliseconds(50);

chunks::Params paramsOf(const Chunking& c) {
  return {static_cast<uint64_t>(c.Min), static_cast<uint64_t>(c.Avg), static_cast<uint64_t>(c.Max)};
}

// What one build counted, in a state of its own that is passed on to the operation's, so that
// a failure can take back exactly what it counted (other files' downloads count beside it
// meanwhile).
class Counter {
 public:
  Counter(const Progress& progress, uint64_t& counted)
      : into_(progress),
        counted_(counted),
        own_(std::make_shared<progress::ProgressCallbackState>(progress->Bundle)),
        relay_([this](progress::ProgressCallbackActionType action, const progress::StatePtr&) {
          PassOn();
          into_.Report(action);
        }),
        ownProgress_(own_, relay_) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  // The build's own state, with the callback that passes its counts on.
  const Progress& Own() const { return ownProgress_; }
  // Brings the operation's state to what the build counted so far.
  void PassOn() {
    const uint64_t now = own_->DownloadedSize.load();
    if (now >= counted_) {
      into_->DownloadedSize.fetch_add(now - counted_);
    } else {
      into_->DownloadedSize.fetch_sub(std::min(counted_ - now, into_->DownloadedSize.load()));
    }
    counted_ = now;
  }
  // Counts n bytes copied, with a report now and then.
  void Copied(uint64_t n) {
    own_->DownloadedSize.fetch_add(n);
    if (const auto now = std::chrono::steady_clock::now(); now - lastTick_ >= copyTickEvery) {
      lastTick_ = now;
      relay_(PROGRESS_DOWNLOAD_PROGRESS, own_);
    }
  }
  // Takes back everything the build counted.
  void TakeBack() {
    into_->DownloadedSize.fetch_sub(std::min(counted_, into_->DownloadedSize.load()));
    counted_ = 0;
  }

 private:
  const Progress& into_;
  uint64_t& counted_;
  progress::StatePtr own_;
  progress::ProgressCallbackFunc relay_;
  Progress ownProgress_;
  std::chrono::steady_clock::time_point lastTick_ = std::chrono::steady_clock::now();
};

// One build, step by step: cut the old content, choose where each chunk comes from, start the
// fetches, put every chunk in place in order, check the whole.
class Builder {
 public:
  Builder(const ChunkSources& from, const File& file, const std::string& target, Built& b, Counter& counter, bool ahead)
      : from_(from), file_(file), c_(*file.Chunks), target_(target), b_(b), counter_(counter), ahead_(ahead) {}

  errors::Error Run() {
    if (auto err = cutOld()) return err;
    if (auto err = openOut()) return err;
    chooseSources();
    if (!cheaper()) return errWholeIsCheaper;
    if (auto err = startFetches()) return err;
    // In order: each chunk is put in place (or, fetched, waited for); the whole file's digest
    // follows behind on its own thread.
    Follower whole(built_.get(), out_->tempPath());
    for (size_t i = 0; i < c_.List.size(); ++i) {
      if (auto err = place(i)) return err;
      whole.Ready(static_cast<uint64_t>(c_.List[i].Offset + c_.List[i].Size));
    }
    auto sum = whole.Finish(file_.Bytes());
    if (!sum) return sum.error();
    if (*sum != file_.Sha256) return errors::New("the file built from chunks has incorrect hash");
    b_.out.emplace(std::move(*out_));
    return {};
  }

 private:
  // Where a chunk comes from: the old content, another file of the bundle, its first place in
  // the new content, or the network.
  enum class From { Old, Known, Again, Fetch };
  struct Source {
    From from = From::Fetch;
    size_t key = 0;  // Fetch: the transfer's key; Again: the chunk it repeats
  };

  // The old content, cut as the publisher cut the new one, its chunks hashed on a few threads
  // (ahead of the file's turn, the other builds' share of the cores).
  errors::Error cutOld() {
    auto old = fsx::OpenRegular(target_, false);
    if (!old) return old.error();
    old_ = std::move(*old);
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t threads = std::max<size_t>(1, std::min(maxHashWorkers, ahead_ ? cores / maxBuildsAhead : cores));
    auto pieces = chunks::CutFd(old_.get(), target_, paramsOf(c_), threads);
    if (!pieces) return pieces.error();
    pieces_ = std::move(*pieces);
    for (const auto& p : pieces_) oldChunks_.emplace(p.sha256, &p);
    return {};
  }

  errors::Error openOut() {
    auto out = fsx::AtomicFile::Create(target_);
    if (!out) return out.error();
    out_.emplace(std::move(*out));
    auto built = fsx::OpenNoFollow(out_->tempPath(), O_RDONLY);
    if (!built) return built.error();
    built_ = std::move(built->fd);
    return {};
  }

  void chooseSources() {
    sources_.resize(c_.List.size());
    std::unordered_map<std::string, size_t> first;
    for (size_t i = 0; i < c_.List.size(); ++i) {
      const Chunk& k = c_.List[i];
      const auto size = static_cast<uint64_t>(k.Size);
      if (auto [it, fresh] = first.emplace(k.Sha256.Hex(), i); !fresh) {
        sources_[i] = {From::Again, it->second};
      } else if (auto o = oldChunks_.find(k.Sha256.Hex()); o != oldChunks_.end() && o->second->size == size) {
        sources_[i].from = From::Old;
      } else if (auto kn = from_.known.find(k.Sha256.Hex());
                 kn != from_.known.end() && kn->second.size == size && kn->second.path != target_) {
        sources_[i].from = From::Known;
      } else {
        sources_[i] = {From::Fetch, fetch_.size()};
        fetch_.push_back(i);
      }
    }
  }

  // Whether fetching the chunks the file lacks costs less than fetching it whole, a request
  // counting as requestCost bytes besides its body (a damaged file cut very fine would
  // otherwise take a request per few bytes).
  bool cheaper() const {
    uint64_t chunked = 0;
    for (size_t i : fetch_) chunked += static_cast<uint64_t>(c_.List[i].Size) + requestCost;
    return chunked < file_.Bytes() + requestCost;
  }

  // The missing chunks start at once, several at a time, each into its range, and arrive
  // while the rest is copied.
  errors::Error startFetches() {
    auto store = httpx::ResolveURL(file_.Url, c_.Store);
    if (!store) return store.error();
    store_ = std::move(*store);
    if (!store_.ends_with('/')) store_ += '/';
    transfers_.emplace(from_.engine, counter_.Own().State());
    transfers_->OnWait([this] { refill(); });
    refill();
    return {};
  }

  void start(size_t key, const Chunk& k) {
    File rec;
    rec.Path = file_.Path;
    const std::string sha = k.Sha256.Hex();
    rec.Url = store_ + sha.substr(0, 2) + "/" + sha;
    rec.Size = k.Size;
    rec.Sha256 = k.Sha256;
    transfers_->Start(key, rec,
                      std::make_shared<RangeSink>(out_->fd(), static_cast<uint64_t>(k.Offset), out_->tempPath()),
                      digest::Sha256());
  }

  void refill() {
    const size_t window = std::max<size_t>(1, from_.window);
    for (; next_ < fetch_.size() && transfers_->Running() < window; ++next_) start(next_, c_.List[fetch_[next_]]);
  }

  // Puts chunk i in place.
  errors::Error place(size_t i) {
    const Chunk& k = c_.List[i];
    errors::Result<bool> placed = false;
    switch (sources_[i].from) {
      case From::Old:
        placed = copyFrom(k, old_.get(), target_, oldChunks_.at(k.Sha256.Hex())->offset);
        break;
      case From::Known: {
        const ChunkPlace& at = from_.known.at(k.Sha256.Hex());
        auto opened = fsx::OpenNoFollow(at.path, O_RDONLY | O_NONBLOCK);
        placed = opened ? copyChecked(k, opened->fd.get(), at.path, at.offset) : false;
        if (!placed) return placed.error();
        if (*placed) break;
        // Not what it was: fetched after all.
        start(fetch_.size() + i, k);
        return takeFetched(k, fetch_.size() + i);
      }
      case From::Again:
        placed = copyFrom(k, built_.get(), out_->tempPath(), static_cast<uint64_t>(c_.List[sources_[i].key].Offset));
        break;
      case From::Fetch:
        refill();
        return takeFetched(k, sources_[i].key);
    }
    if (!placed) return placed.error();
    if (!*placed) return errors::New(fmt::format("chunk at {} has incorrect hash", k.Offset));
    b_.reused += static_cast<uint64_t>(k.Size);
    counter_.Copied(static_cast<uint64_t>(k.Size));
    return {};
  }

  // Copies chunk k from offset of fd into its range. False when the file ends first.
  errors::Result<bool> copyFrom(const Chunk& k, int fd, const std::string& path, uint64_t offset) {
    const auto at = static_cast<uint64_t>(k.Offset);
    return readRange(fd, path, offset, static_cast<uint64_t>(k.Size), [&](std::string_view piece, uint64_t from) {
      return fsx::WriteAllAt(out_->fd(), piece, at + (from - offset), out_->tempPath());
    });
  }

  // A chunk of another file, which may have changed since its listing, is copied into its
  // range through the read buffer and hashed on the way, however large it is. False when it is
  // not what it was: its range is then written again by its fetch.
  errors::Result<bool> copyChecked(const Chunk& k, int fd, const std::string& path, uint64_t offset) {
    digest::Sha256 hash;
    const auto at = static_cast<uint64_t>(k.Offset);
    auto read = readRange(fd, path, offset, static_cast<uint64_t>(k.Size), [&](std::string_view piece, uint64_t from) {
      if (auto err = hash.Update(piece)) return err;
      return fsx::WriteAllAt(out_->fd(), piece, at + (from - offset), out_->tempPath());
    });
    if (!read || !*read) return read;
    auto sum = hash.Final();
    if (!sum) return errors::Fail(sum.error());
    return *sum == k.Sha256;
  }

  errors::Error takeFetched(const Chunk& k, size_t key) {
    auto got = transfers_->Take(key, counter_.Own());
    if (!got.digest) return got.digest.error();
    if (*got.digest != k.Sha256) return errors::New(fmt::format("chunk at {} has incorrect hash", k.Offset));
    b_.fetched += static_cast<uint64_t>(k.Size);
    ++b_.fetchedChunks;
    return {};
  }

  const ChunkSources& from_;
  const File& file_;
  const Chunking& c_;
  const std::string& target_;
  Built& b_;
  Counter& counter_;
  const bool ahead_;

  fsx::UniqueFd old_;
  std::vector<chunks::Piece> pieces_;
  std::unordered_map<std::string_view, const chunks::Piece*> oldChunks_;
  std::optional<fsx::AtomicFile> out_;
  fsx::UniqueFd built_;  // the temporary, read back for the whole digest and repeated chunks
  std::vector<Source> sources_;
  std::vector<size_t> fetch_;  // the chunks to fetch, in order
  std::string store_;
  std::optional<Transfers> transfers_;  // last: stopped before what its sinks write into goes
  size_t next_ = 0;
};

}  // namespace

bool usableChunks(const File& file) {
  if (!file.Chunks || file.Chunks->Algorithm != chunks::algorithm || file.Chunks->List.empty()) return false;
  const Chunking& c = *file.Chunks;
  if (chunks::Check(paramsOf(c))) return false;
  // A list that its own bounds deny was not cut as it says: every chunk but the last lies
  // within Min and Max.
  return std::all_of(c.List.begin(), c.List.end() - 1,
                     [&](const Chunk& k) { return k.Size >= c.Min && k.Size <= c.Max; });
}

Built buildFromChunks(const ChunkSources& from, const File& file, const paths::Confined& target,
                      const Progress& progress, bool ahead) {
  Built b;
  if (!usableChunks(file)) {
    b.err = errors::New("no usable chunk list");
    return b;
  }
  Counter counter(progress, b.counted);
  {
    Builder builder(from, file, target.Path(), b, counter, ahead);
    b.err = builder.Run();
  }
  counter.PassOn();
  if (b.err) {
    counter.TakeBack();
    b.err = errors::Wrap(fmt::format("update {} from chunks", errors::Quote(file.Path)), b.err);
  }
  return b;
}

}  // namespace veldan::updater
