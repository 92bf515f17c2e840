#pragma once
// Threads joined, at the latest, when their owner goes: a scope that returns or throws early
// never leaves one running, nor ends the process as a std::thread destroyed unjoined would.
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace veldan::chans {

class Joined {
 public:
  Joined() = default;
  ~Joined() { Join(); }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;

  // Runs f(args...) on a thread of its own. Throws std::system_error when there is none to
  // be had (and std::bad_alloc).
  template <class F, class... Args>
  void Start(F&& f, Args&&... args) {
    threads_.emplace_back(std::forward<F>(f), std::forward<Args>(args)...);
  }
  void Reserve(size_t n) { threads_.reserve(n); }
  // Whether no thread runs that Join would wait for.
  bool Empty() const { return threads_.empty(); }

  // Waits for every thread started.
  void Join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace veldan::chans
