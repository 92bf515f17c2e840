// Work ahead of its turn: results in order, never more than the window ahead.
#include "internal/chans/ordered_ahead.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

namespace veldan::chans {
namespace {

TEST(OrderedAhead, ResultsInOrderWithinTheWindow) {
  constexpr size_t n = 200, window = 8;
  std::atomic<size_t> taken{0};
  std::atomic<bool> overrun{false};
  std::mutex mu;
  std::vector<size_t> started;
  // Job 3 of the first window is asked to start first.
  std::vector<size_t> first = {3, 0, 1, 2, 4, 5, 6, 7};
  OrderedAhead<size_t> ahead(
      n, window, 4,
      [&](size_t i) {
        if (i > taken.load() + window) overrun = true;  // job i may start once Take(i - window) began
        std::lock_guard lock(mu);
        started.push_back(i);
        return i * i;
      },
      first);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(ahead.Take(i), i * i);
    taken = i + 1;
  }
  EXPECT_FALSE(overrun) << "a job ran more than the window ahead of the caller";
  std::lock_guard lock(mu);
  EXPECT_EQ(started.size(), n);
  EXPECT_EQ(std::set<size_t>(started.begin(), started.end()).size(), n) << "each job runs once";
}

// Workers that ran out of work sleep until a batch of jobs is free, or until the caller waits
// for one: however the window, the workers and the count meet, every result comes, once.
TEST(OrderedAhead, EveryResultComesWhateverTheWindowAndTheWorkers) {
  for (size_t window : {1, 3, 64, 1000}) {
    for (size_t workers : {1, 4}) {
      for (size_t n : {0, 1, 257, 1100}) {
        std::vector<std::atomic<int>> runs(n);
        OrderedAhead<size_t> ahead(n, window, workers, [&](size_t i) {
          ++runs[i];
          return i + 1;
        });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(ahead.Take(i), i + 1) << window << " " << workers << " " << n;
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
      }
    }
  }
}

TEST(OrderedAhead, AThrowingJobYieldsAnEmptyResultAndEndingEarlySkipsTheRest) {
  std::atomic<int> ran{0};
  {
    OrderedAhead<std::string> ahead(1000, 4, 2, [&](size_t i) -> std::string {
      ++ran;
      if (i == 1) throw std::runtime_error("boom");
      return std::string("r").append(std::to_string(i));
    });
    EXPECT_EQ(ahead.Take(0), "r0");
    EXPECT_EQ(ahead.Take(1), "");
    EXPECT_EQ(ahead.Take(2), "r2");
  }
  EXPECT_LT(ran.load(), 20) << "jobs far ahead were started after the caller went away";
}

}  // namespace
}  // namespace veldan::chans
