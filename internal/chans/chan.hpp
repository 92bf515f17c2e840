#pragma once
// A bounded first-in-first-out channel between tasks.
//
// Capacity N > 0 buffers up to N values. Capacity 0 is a direct hand-over: Send returns only
// once a receiver has taken the value, and TrySend succeeds only when a receiver is waiting.
// After Close, sends fail and receivers drain what is left, then see the end.
// Every operation may be called from any thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace veldan::chans {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Blocks until the value is buffered (or, for capacity 0, taken by a receiver).
  // Returns false when the channel is closed.
  bool Send(T value) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) {
      room_.wait(lock, [&] { return closed_ || items_.empty(); });
      if (closed_) return false;
      items_.push_back(std::move(value));
      const auto ticket = ++sent_;
      ready_.notify_one();
      taken_.wait(lock, [&] { return received_ >= ticket || closed_; });
      if (received_ >= ticket) return true;
      // Closed before anyone took it: withdraw the value.
      if (!items_.empty()) items_.clear();
      return false;
    }
    room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }

  // Sends without waiting; false when there is no room (no waiting receiver for capacity 0)
  // or the channel is closed.
  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waiting_ == 0 || !items_.empty()) return false;
      items_.push_back(std::move(value));
      ++sent_;
      ready_.notify_one();
      return true;
    }
    if (items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    ready_.notify_one();
    return true;
  }

  // Blocks until a value arrives; nullopt once the channel is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock lock(mu_);
    ++waiting_;
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    return takeLocked();
  }

  // Takes a value if one is waiting; nullopt otherwise.
  std::optional<T> TryRecv() {
    std::unique_lock lock(mu_);
    return takeLocked();
  }

  enum class Status { Value, Timeout, Closed };

  // Waits until a value arrives, the channel is closed and empty, or the deadline passes.
  template <class Clock, class Duration>
  Status RecvUntil(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out) {
    std::unique_lock lock(mu_);
    ++waiting_;
    const bool ready = ready_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    --waiting_;
    if (!ready) return Status::Timeout;
    out = takeLocked();
    return out ? Status::Value : Status::Closed;
  }

  // Refuses further sends and wakes every waiter. Values already buffered can still be received.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
    room_.notify_all();
    taken_.notify_all();
  }

  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    ++received_;
    room_.notify_one();
    taken_.notify_all();
    return v;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_, room_, taken_;
  std::deque<T> items_;
  size_t waiting_ = 0;
  unsigned long long sent_ = 0, received_ = 0;
  bool closed_ = false;
};

// The empty signal carried by exit channels.
struct Signal {};

}  // namespace veldan::chans
