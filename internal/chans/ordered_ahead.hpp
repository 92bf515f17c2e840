#pragma once
// Work done ahead of its turn: jobs 0..n-1 run on a few threads, a bounded number ahead of
// the one caller, who takes every result in order. The caller keeps its own order of reports
// and side effects; the workers only compute.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/chans/chan.hpp"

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
      : n_(n), window_(std::max<size_t>(window, 1)), job_(std::move(job)), promises_(n), jobs_(window_) {
    futures_.reserve(n);
    for (auto& p : promises_) futures_.push_back(p.get_future());
    const size_t first = std::min(window_, n_);
    if (firstOrder.size() == first) {
      for (size_t i : firstOrder) jobs_.Send(i);
    } else {
      for (size_t i = 0; i < first; ++i) jobs_.Send(i);
    }
    const size_t count = std::min(workers, n_);
    try {
      for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for; with none the caller works alone.
    }
  }
  // Jobs not started yet are skipped; running ones finish.
  ~OrderedAhead() {
    cancelled_ = true;
    jobs_.Close();
    for (auto& t : threads_) t.join();
  }
  OrderedAhead(const OrderedAhead&) = delete;
  OrderedAhead& operator=(const OrderedAhead&) = delete;

  // Result i; called for every i in order, from one thread.
  R Take(size_t i) {
    if (threads_.empty()) return R{};
    R r = futures_[i].get();
    if (i + window_ < n_) jobs_.Send(i + window_);
    return r;
  }

 private:
  void work() {
    while (auto i = jobs_.Recv()) {
      R r{};
      try {
        if (!cancelled_) r = job_(*i);
      } catch (const std::exception&) {
        // Left to the caller at its turn.
      }
      promises_[*i].set_value(std::move(r));
    }
  }

  const size_t n_;
  const size_t window_;
  const std::function<R(size_t)> job_;
  std::vector<std::promise<R>> promises_;
  std::vector<std::future<R>> futures_;
  Chan<size_t> jobs_;
  std::atomic<bool> cancelled_{false};
  std::vector<std::thread> threads_;
};

}  // namespace veldan::chans
