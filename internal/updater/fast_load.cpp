#include "internal/updater/fast_load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/confined.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/hash_ahead.hpp"
#include "internal/zipx/zipx.hpp"

namespace veldan::updater {

using manifest::File;

namespace {

// Opens one reader on the archive; each thread that unpacks has its own.
errors::Result<zipx::Reader> openArchive(const FastLoadArchive& archive) {
  if (archive.arriving) return zipx::Reader::FromSource(archive.arriving);
  return archive.memory ? zipx::Reader::FromBuffer(*archive.memory) : zipx::Reader::FromFile(archive.path);
}

// How far past its read a waiting reader waits for the download: wake-ups at every write of
// the download, for every reader, slowed the download itself to half its speed.
constexpr uint64_t readAhead = 512 * 1024;

const errors::Error errEnded = errors::New("fast-load archive: the download ended before these bytes");

// The first byte of a "bytes first-last/total" Content-Range, its last and the total, or
// nothing for any other form.
std::optional<std::array<uint64_t, 3>> contentRange(std::string_view v) {
  std::array<uint64_t, 3> got{};
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  for (size_t k = 0; k < 3; ++k) {
    const char* end = v.data() + v.size();
    auto [p, ec] = std::from_chars(v.data(), end, got[k]);
    if (ec != std::errc() || p == v.data()) return std::nullopt;
    v.remove_prefix(static_cast<size_t>(p - v.data()));
    if (k < 2) {
      if (v.empty() || v.front() != (k == 0 ? '-' : '/')) return std::nullopt;
      v.remove_prefix(1);
    }
  }
  if (!v.empty()) return std::nullopt;
  return got;
}

// What unpacking one entry gave: its temporary (empty for a damaged entry that was stopped)
// and whether its digest matched, or the error that ends the unpacking.
struct Unpacked {
  const File* file = nullptr;
  std::string tmp;
  bool verified = false;
  errors::Error err;
};

// A large entry's inflation sets the end of the whole unpacking (the runtime's module image
// alone is over a hundred MiB): from this declared size on, its pieces are written and hashed
// on a thread of their own while the next piece inflates.
constexpr uint64_t pipelinedFrom = 4 << 20;
// The pieces in flight between the two, cut from the one buffer of the inflating thread, so
// that a pipelined entry holds no more memory than any other.
constexpr size_t pipelineSlots = 4;

// Writes and hashes the pieces of one entry, on the calling thread or, for a large entry, on a
// thread of its own. Each piece is handed over with the slot of the buffer it lies in; Slot
// waits until that slot is free again.
class EntryOut {
 public:
  EntryOut(int fd, const std::string& tmp, digest::Sha256& hash) : fd_(fd), tmp_(tmp), hash_(hash) {}
  ~EntryOut() { (void)Finish(); }

  // Pipelined from here on; false when no thread could be had (then all goes on here).
  bool Pipeline() {
    try {
      worker_ = std::thread([this] { drain(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // Waits until slot k (of pipelineSlots) may be filled; false once writing has failed.
  bool Slot(size_t k) {
    if (!worker_.joinable()) return !err_;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !busy_[k] || failed_; });
    return !failed_;
  }
  // Writes piece (lying in slot k) and hashes it, or hands it over.
  void Put(size_t k, std::string_view piece) {
    if (!worker_.joinable()) {
      if (!err_) err_ = write(piece);
      return;
    }
    std::lock_guard lock(mu_);
    busy_[k] = true;
    queue_[(head_ + queued_++) % pipelineSlots] = {k, piece};
    cv_.notify_all();
  }
  // Waits until every piece handed over is written; the first failure of writing or hashing.
  errors::Error Finish() {
    if (worker_.joinable()) {
      {
        std::lock_guard lock(mu_);
        over_ = true;
        cv_.notify_all();
      }
      worker_.join();
    }
    return err_;
  }

 private:
  errors::Error write(std::string_view piece) {
    if (auto err = fsx::WriteAll(fd_, piece, tmp_)) return err;
    return hash_.Update(piece);
  }
  void drain() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return queued_ > 0 || over_; });
      if (queued_ == 0) return;
      const auto [k, piece] = queue_[head_];
      lock.unlock();
      errors::Error err = failed_ ? errors::Error() : write(piece);
      lock.lock();
      head_ = (head_ + 1) % pipelineSlots;
      --queued_;
      busy_[k] = false;
      if (err && !failed_) {
        err_ = std::move(err);
        failed_ = true;
      }
      cv_.notify_all();
    }
  }

  const int fd_;
  const std::string& tmp_;
  digest::Sha256& hash_;
  std::thread worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::array<bool, pipelineSlots> busy_{};
  std::array<std::pair<size_t, std::string_view>, pipelineSlots> queue_{};
  size_t head_ = 0, queued_ = 0;
  bool over_ = false, failed_ = false;
  errors::Error err_;
};

// Inflates the entry of archive, named for file, straight into a temporary beside the file's
// place, hashing on the way. An entry is stopped at the first byte past its declared size or
// its manifest size, so no archive fills memory or disk; past the manifest size it counts as
// damaged and its file's turn tells.
Unpacked unpackEntry(const zipx::Reader& archive, const zipx::Entry& entry, const File& file,
                     const paths::Confined& place) {
  Unpacked u;
  u.file = &file;
  const std::string& name = entry.name;
  const std::string& local = place.Path();
  auto in = archive.Open(entry.index);
  if (!in) {
    u.err = errors::Wrap(fmt::format("open fast-load archive entry {}", name), in.error());
    return u;
  }
  if ((u.err = fsx::MkdirAll(paths::Dir(local), 0777))) return u;
  const std::string tmp = fsx::TempSibling(local);
  int e = 0;
  auto out = fsx::CreateExclusive(tmp, 0666, &e);
  if (!out) {
    u.err = paths::SysError("open", local, e);
    return u;
  }
  fsx::UniqueFd fd = std::move(*out);
  auto fail = [&](errors::Error err) {
    (void)fsx::Remove(tmp);
    u.err = std::move(err);
    return u;
  };
  thread_local std::unique_ptr<char[]> buf(new char[digest::hashBlockSize]);
  const uint64_t declared = entry.size;
  const uint64_t listed = file.Bytes();
  uint64_t got = 0;
  digest::Sha256 hash;
  EntryOut sink(fd.get(), tmp, hash);
  const bool pipelined = declared >= pipelinedFrom && sink.Pipeline();
  const size_t slots = pipelined ? pipelineSlots : 1;
  const size_t slotSize = digest::hashBlockSize / slots;
  // Whatever ends the entry, the writing thread is done with the file before it is removed.
  auto stop = [&](errors::Error err) {
    (void)sink.Finish();
    return fail(std::move(err));
  };
  for (size_t k = 0;; k = (k + 1) % slots) {
    if (!sink.Slot(k)) return stop(sink.Finish());
    auto r = in->Read(std::span<char>(buf.get() + k * slotSize, slotSize));
    if (!r) return stop(errors::Wrap(fmt::format("read fast-load archive entry {}", name), r.error()));
    if (*r == 0) break;  // the CRC is checked when the reader reaches the entry's end
    got += *r;
    if (got > declared) {
      return stop(errors::New(fmt::format("read fast-load archive entry {}: longer than its declared size", name)));
    }
    if (file.SizeKnown() && got > listed) {  // an unknown size: the declared one and the digest bound it
      (void)sink.Finish();
      (void)fsx::Remove(tmp);
      return u;  // damaged, or a bomb
    }
    sink.Put(k, std::string_view(buf.get() + k * slotSize, *r));
  }
  if (auto err = sink.Finish()) return fail(err);
  if (got < declared)
    return fail(errors::New(fmt::format("read fast-load archive entry {}: unexpected end of data", name)));
  if (auto err = fd.Close(tmp)) return fail(err);
  auto sha = hash.Final();
  if (!sha) return fail(sha.error());
  u.tmp = tmp;
  u.verified = *sha == file.Sha256;
  return u;
}

}  // namespace

uint64_t fastLoadTailBytes(size_t files) {
  // A central directory record is 46 bytes, its name and its extra fields: a path of a bundle
  // runs well below 150 bytes.
  // libzip reads the last 64 KiB of an archive to open it.
  return std::clamp<uint64_t>(64 * 1024 + 192 * static_cast<uint64_t>(files), 128 << 10, 16 << 20);
}

ArrivingArchive::ArrivingArchive(uint64_t size, uint64_t tailBytes)
    : size_(size), tailStart_(size - std::min(size, tailBytes)) {}

errors::Result<size_t> ArrivingArchive::ReadAt(uint64_t offset, std::span<char> buf) {
  const uint64_t end = std::min<uint64_t>(offset + buf.size(), size_);
  uint64_t at = offset;
  while (at < end) {
    std::unique_lock lock(mu_);
    // Up to where this piece is read from the download's file: below the tail, or to the end
    // when the tail did not come apart.
    auto until = [&] { return tailReady_ ? std::min(end, tailStart_) : end; };
    if (!ended_ && !(fd_ && have_ >= until())) {
      // Woken once a good piece more than this read is there, not at every write.
      const uint64_t need = std::min(until() + readAhead, tailReady_ ? tailStart_ : size_);
      const auto mine = needs_.insert(need);
      cv_.wait(lock, [&] { return ended_ || (tailReady_ && at >= tailStart_) || (fd_ && have_ >= need); });
      needs_.erase(mine);
    }
    if (tailReady_ && at >= tailStart_) {
      std::copy_n(tail_.data() + (at - tailStart_), end - at, buf.data() + (at - offset));
      at = end;
      break;
    }
    const uint64_t to = until();
    if (!fd_ || have_ < to) return errors::Fail(errEnded);
    const int fd = fd_.get();
    const std::string path = path_;
    lock.unlock();
    auto n = fsx::ReadAt(fd, buf.subspan(static_cast<size_t>(at - offset), static_cast<size_t>(to - at)), at, path);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) {  // cut short by an answer that started over: this read counts for nothing
      std::lock_guard again(mu_);
      restarted_ = true;
      return errors::Fail(errEnded);
    }
    at += *n;
  }
  return static_cast<size_t>(at - offset);
}

void ArrivingArchive::FetchTail(httpx::Multi& engine, const std::string& url) {
  if (tailStart_ == 0) return;  // the whole archive is no more than the tail: one request does
  auto self = shared_from_this();
  const uint64_t id = engine.Get(
      url, {fmt::format("Range: bytes={}-", tailStart_)},
      [self](const httpx::Response& r) { return self->tailAnswer(r); },
      [self](std::string_view p) { return self->tailBody(p); },
      [self](const errors::Result<httpx::Response>& r) { self->tailEnded(r.has_value()); });
  std::lock_guard lock(mu_);
  engine_ = &engine;
  tailId_ = id;
}

bool ArrivingArchive::tailAnswer(const httpx::Response& r) {
  const auto range = contentRange(r.contentRange);
  const bool fits =
      r.status == 206 && range && (*range)[0] == tailStart_ && (*range)[1] + 1 == size_ && (*range)[2] == size_;
  if (fits) tail_.reserve(size_ - tailStart_);
  return fits;
}

bool ArrivingArchive::tailBody(std::string_view p) {
  if (tail_.size() + p.size() > size_ - tailStart_) return false;
  tail_.append(p);
  return true;
}

void ArrivingArchive::tailEnded(bool ok) {
  std::lock_guard lock(mu_);
  tailOver_ = true;
  if (ok && tail_.size() == size_ - tailStart_) {
    tailReady_ = true;
  } else {
    std::string().swap(tail_);
  }
  cv_.notify_all();
}

void ArrivingArchive::Written(const std::string& path, uint64_t have) {
  std::lock_guard lock(mu_);
  if (fd_ && path != path_) {
    restarted_ = true;  // another file: what was read from the first counts for nothing
    return;
  }
  if (!fd_) {
    auto fd = fsx::OpenRegular(path, false);
    if (!fd) return;  // nothing to read while it arrives: the readers wait for the end
    fd_ = std::move(*fd);
    path_ = path;
  }
  if (have < have_) restarted_ = true;
  have_ = have;
  if (!needs_.empty() && have_ >= *needs_.begin()) cv_.notify_all();
}

void ArrivingArchive::Done(bool complete) {
  httpx::Multi* engine = nullptr;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    complete_ = complete && fd_ && have_ == size_;
    if (!tailOver_) {
      engine = engine_;
      id = tailId_;
    }
    cv_.notify_all();
  }
  // The tail is of no use any more; its answer may still run on the engine's thread.
  if (engine) engine->Cancel(id);
}

bool ArrivingArchive::Faithful() {
  std::unique_lock lock(mu_);
  if (!complete_ || restarted_) return false;
  if (!tailReady_) return true;
  std::string onDisk(tail_.size(), '\0');
  auto n = fsx::ReadAt(fd_.get(), std::span<char>(onDisk.data(), onDisk.size()), tailStart_, path_);
  return n && *n == onDisk.size() && onDisk == tail_;
}

errors::Error unpackFastLoad(const FastLoadArchive& archive, const std::map<std::string, const File*>& index,
                             const std::string& dest, const KeepUnpacked& keep) {
  auto first = openArchive(archive);
  if (!first) return errors::Wrap("open fast-load archive", first.error());

  // The entries to unpack, in the archive's order; a nameless one fails where it stands.
  struct Job {
    zipx::Entry entry;
    const File* file;
    paths::Confined place;
  };
  std::vector<Job> jobs;
  errors::Error listing;
  const uint64_t n = first->Count();
  for (uint64_t i = 0; i < n; ++i) {
    auto entry = first->At(i);
    if (!entry) {
      listing = errors::Wrap(fmt::format("fast-load archive entry {}", i), entry.error());
      break;
    }
    auto it = index.find(entry->name);
    if (it == index.end()) continue;
    auto place = paths::Confine(dest, it->second->Path);
    if (!place) continue;
    jobs.push_back({std::move(*entry), it->second, std::move(*place)});
  }

  std::vector<Unpacked> results(jobs.size());
  // The largest entry goes first: its inflation alone takes longest, so it starts as soon as
  // its bytes are there, not once the entries before it are taken; the others follow in the
  // archive's order.
  std::vector<size_t> order(jobs.size());
  std::iota(order.begin(), order.end(), size_t{0});
  if (!order.empty()) {
    const auto largest = std::max_element(order.begin(), order.end(),
                                          [&](size_t a, size_t b) { return jobs[a].entry.size < jobs[b].entry.size; });
    std::rotate(order.begin(), largest, largest + 1);
  }
  std::atomic<size_t> next{0};
  // Once an entry has failed, only the entries before it in the archive's order still run: the
  // first failure in that order is the result, whichever came first in time.
  std::atomic<size_t> firstFailed{SIZE_MAX};
  auto work = [&](const zipx::Reader& reader) {
    for (size_t n; (n = next++) < order.size();) {
      const size_t k = order[n];
      if (k > firstFailed) continue;
      results[k] = unpackEntry(reader, jobs[k].entry, *jobs[k].file, jobs[k].place);
      if (!results[k].err) continue;
      for (size_t seen = firstFailed; k < seen && !firstFailed.compare_exchange_weak(seen, k);) {
      }
    }
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({cores, maxUnpackThreads, std::max<size_t>(jobs.size(), 1)});
  std::vector<zipx::Reader> handles;
  handles.reserve(threads > 0 ? threads - 1 : 0);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    auto h = openArchive(archive);
    if (!h) break;  // fewer helpers, the same work
    handles.push_back(std::move(*h));
    try {
      pool.emplace_back(work, std::cref(handles.back()));
    } catch (const std::system_error&) {
      break;
    }
  }
  work(*first);
  for (auto& t : pool) t.join();

  errors::Error err = listing;
  for (const auto& r : results) {
    if (r.err) {
      err = r.err;
      break;
    }
  }
  if (err) {
    for (const auto& r : results) {
      if (!r.tmp.empty()) (void)fsx::Remove(r.tmp);
    }
    return err;
  }
  for (auto& r : results) keep(*r.file, std::move(r.tmp), r.verified);
  return {};
}

}  // namespace veldan::updater
