#pragma once
// Work done ahead of its turn: jobs 0..n-1 run on a few threads, a bounded number ahead of
// the one caller, who takes every result in order. The caller keeps its own order of reports
// and side effects; the workers only compute.
//
// Per job there is no allocation and, while the workers keep ahead, no wake-up: a worker
// claims the next job with one atomic step and hands its result over in a slot of the window;
// a worker that ran out of work sleeps until a batch of jobs is free again, and the caller
// sleeps only when the result it takes is not there yet.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace veldan::chans {

template <class R>
class OrderedAhead {
 public:
  // job(i) computes result i on a worker thread; it must not report or change what the caller
  // relies on. At most window results are computed ahead of Take. firstOrder, when given,
  // is the order in which the first min(window, n) jobs start (a permutation of them); later
  // jobs start in index order as results are taken. With no thread to be had, Take returns R{}
  // and the caller does the work itself.
  OrderedAhead(size_t n, size_t window, size_t workers, std::function<R(size_t)> job,
               const std::vector<size_t>& firstOrder = {})
      : n_(n),
        window_(std::max<size_t>(window, 1)),
        first_(std::min(window_, n_)),
        job_(std::move(job)),
        slots_(new Slot[std::min(window_, std::max<size_t>(n_, 1))]),
        wakeBatch_(std::clamp<size_t>(window_ / 8, 1, 64)) {
    if (firstOrder.size() == first_) firstOrder_ = firstOrder;
    allowed_.store(first_);
    const size_t count = std::min(workers, n_);
    try {
      for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for; with none the caller works alone.
    }
  }
  // Jobs not started yet are skipped; running ones finish.
  ~OrderedAhead() {
    {
      std::lock_guard lock(mu_);
      cancelled_.store(true);
    }
    workCv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  OrderedAhead(const OrderedAhead&) = delete;
  OrderedAhead& operator=(const OrderedAhead&) = delete;

  // Result i; called for every i in order, from one thread.
  R Take(size_t i) {
    if (threads_.empty()) return R{};
    Slot& s = slots_[i % window_];
    if (!s.done.load(std::memory_order_acquire)) waitFor(i, s);
    R r = std::move(s.value);
    s.value = R{};
    s.done.store(false, std::memory_order_relaxed);
    if (i + window_ < n_) {
      // Job i + window may start now, in the slot just emptied.
      const size_t allowed = allowed_.fetch_add(1) + 1;
      if (idle_.load() > 0 && (allowed - std::min(allowed, issued_.load()) >= wakeBatch_ || allowed == n_)) {
        std::lock_guard lock(mu_);
        workCv_.notify_one();
      }
    }
    return r;
  }

 private:
  struct Slot {
    std::atomic<bool> done{false};
    R value{};
  };

  // The job at place p of the order in which jobs start.
  size_t jobAt(size_t p) const { return p < firstOrder_.size() ? firstOrder_[p] : p; }

  // The next job no worker has claimed, if one may start.
  bool claim(size_t& p) {
    p = issued_.load();
    while (p < allowed_.load()) {
      if (issued_.compare_exchange_weak(p, p + 1)) return true;
    }
    return false;
  }

  void waitFor(size_t i, Slot& s) {
    std::unique_lock lock(mu_);
    waiting_.store(i);
    // A worker that sleeps while the job waits to be claimed gets up for it.
    if (idle_.load() > 0) workCv_.notify_all();
    doneCv_.wait(lock, [&] { return s.done.load(); });
    waiting_.store(none);
  }

  void work() {
    for (;;) {
      size_t p;
      if (!claim(p)) {
        std::unique_lock lock(mu_);
        idle_.fetch_add(1);
        workCv_.wait(lock, [&] { return cancelled_.load() || issued_.load() < allowed_.load(); });
        idle_.fetch_sub(1);
        if (cancelled_.load() || issued_.load() >= n_) return;
        continue;
      }
      if (p >= n_) return;
      const size_t i = jobAt(p);
      Slot& s = slots_[i % window_];
      try {
        if (!cancelled_.load(std::memory_order_relaxed)) s.value = job_(i);
      } catch (const std::exception&) {
        // Left to the caller at its turn.
      }
      s.done.store(true);
      if (waiting_.load() == i) {
        std::lock_guard lock(mu_);
        doneCv_.notify_one();
      }
    }
  }

  static constexpr size_t none = SIZE_MAX;

  const size_t n_;
  const size_t window_;
  const size_t first_;
  const std::function<R(size_t)> job_;
  std::vector<size_t> firstOrder_;
  std::unique_ptr<Slot[]> slots_;
  const size_t wakeBatch_;  // free jobs that get a sleeping worker up

  std::atomic<size_t> issued_{0};      // places of the order claimed by workers
  std::atomic<size_t> allowed_{0};     // places of the order that may start
  std::atomic<size_t> idle_{0};        // workers asleep for want of work
  std::atomic<size_t> waiting_{none};  // the job the caller sleeps for
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::condition_variable workCv_;
  std::condition_variable doneCv_;
  std::vector<std::thread> threads_;
};

}  // namespace veldan::chans
