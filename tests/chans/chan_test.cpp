/*
 * Checks Chan, a queue between threads that holds up to its capacity, or with capacity 0 passes
 * each value straight from a sender to a waiting receiver. The tests go from single-threaded order
 * and capacity to blocking, closing and deadlines, and end with many threads at once. Where a call
 * must block, a helper thread makes it, settle gives it time to return wrongly, and the main
 * thread then releases it and joins. Plain variables written by a helper are read only after that
 * join.
 */
#include "internal/chans/chan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace veldan::chans {
namespace {

using namespace std::chrono_literals;
using testing::WaitFor;

// A short pause that gives a wrongly unblocked thread the chance to show itself.
void settle() { std::this_thread::sleep_for(50ms); }

TEST(Chan, BufferedIsFifoUpToCapacity) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.TryRecv(), 1);
  // Taking 1 freed a slot, so 4 is accepted behind 2 and comes out after it.
  EXPECT_TRUE(ch.TrySend(4));
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.TryRecv(), 4);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, CarriesMoveOnlyValues) {
  Chan<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(3)));
  std::optional<std::unique_ptr<int>> out;
  ASSERT_EQ(ch.RecvUntil(std::chrono::steady_clock::now() + 1s, out), Chan<std::unique_ptr<int>>::Status::Value);
  EXPECT_EQ(**out, 3);
}

TEST(Chan, SendOnFullWaitsForRoom) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(2));
    sent = true;
  });
  settle();
  // A helper that starts late also leaves sent false, so slow scheduling cannot make this check
  // fail.
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(), 1);
  t.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(ch.TryRecv(), 2);
}

TEST(Chan, HandOverSendWaitsForTheReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody is receiving
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  std::atomic<bool> sent{false};
  std::thread t([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  settle();
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent);
  // A receive that has ended leaves no standing offer: with nobody waiting, the next TrySend is
  // refused again.
  EXPECT_FALSE(ch.TrySend(8));  // the receiver has gone again
}

TEST(Chan, HandOverTrySendSucceedsOnlyWithAWaitingReceiver) {
  Chan<int> ch(0);
  std::optional<int> got;
  std::thread r([&] { got = ch.Recv(); });
  // Retried because TrySend is refused until the other thread is actually waiting in Recv; the
  // first success is the hand-over itself.
  ASSERT_TRUE(WaitFor([&] { return ch.TrySend(5); }));
  r.join();
  EXPECT_EQ(got, 5);
}

TEST(Chan, HandOverTryRecvTakesFromAWaitingSender) {
  Chan<std::string> ch(0);
  std::thread s([&] { EXPECT_TRUE(ch.Send("x")); });
  std::optional<std::string> got;
  // Each failed attempt sets got back to nullopt, and the loop stops at the first value, so
  // nothing taken is overwritten.
  ASSERT_TRUE(WaitFor([&] { return (got = ch.TryRecv()).has_value(); }));
  s.join();
  EXPECT_EQ(got, "x");
}

TEST(Chan, CloseDrainsThenEnds) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  // One of the three slots is still free, so it is the close that refuses this send, not a lack of
  // room.
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 1);
  std::optional<int> out;
  EXPECT_EQ(ch.RecvUntil(std::chrono::steady_clock::now() + 1s, out), Chan<int>::Status::Value);
  EXPECT_EQ(out, 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
  // Closed is reported only once the buffer is empty; the same call returned Value above while 2
  // was still held.
  EXPECT_EQ(ch.RecvUntil(std::chrono::steady_clock::now() + 1s, out), Chan<int>::Status::Closed);
}

TEST(Chan, CloseWakesEveryWaiter) {
  Chan<int> full(1), empty(1), handOver(0);
  ASSERT_TRUE(full.Send(1));
  std::atomic<int> woken{0};
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    EXPECT_FALSE(full.Send(2));
    ++woken;
  });
  ts.emplace_back([&] {
    EXPECT_EQ(empty.Recv(), std::nullopt);
    ++woken;
  });
  ts.emplace_back([&] {
    std::optional<int> out;
    // The deadline is far beyond the test's normal length, so Closed here has to come from the
    // close and not from time running out.
    EXPECT_EQ(empty.RecvUntil(std::chrono::steady_clock::now() + 60s, out), Chan<int>::Status::Closed);
    ++woken;
  });
  ts.emplace_back([&] {
    EXPECT_FALSE(handOver.Send(3));  // nobody took it
    ++woken;
  });
  settle();
  EXPECT_EQ(woken, 0);
  full.Close();
  empty.Close();
  handOver.Close();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woken, 4);
  // The refused Send(2) must leave no trace, while the value accepted earlier survives the close.
  EXPECT_EQ(full.Recv(), 1);                    // buffered before the close
  EXPECT_EQ(handOver.TryRecv(), std::nullopt);  // the withdrawn hand-over is gone
}

TEST(Chan, RecvUntilTimesOutOrTakesALateValue) {
  Chan<int> ch(1);
  std::optional<int> out;
  EXPECT_EQ(ch.RecvUntil(std::chrono::steady_clock::now() + 20ms, out), Chan<int>::Status::Timeout);
  EXPECT_EQ(out, std::nullopt);

  std::thread s([&] {
    settle();
    ch.Send(9);
  });
  EXPECT_EQ(ch.RecvUntil(std::chrono::steady_clock::now() + 60s, out), Chan<int>::Status::Value);
  EXPECT_EQ(out, 9);
  s.join();
}

// Many producers and consumers: every value arrives exactly once and each producer's values
// arrive in the order sent.
TEST(Chan, ManyProducersAndConsumers) {
  for (size_t capacity : {0u, 1u, 4u}) {
    SCOPED_TRACE(capacity);
    constexpr int producers = 4, perProducer = 500, consumers = 3;
    Chan<std::pair<int, int>> ch(capacity);
    std::vector<std::vector<std::pair<int, int>>> got(consumers);
    std::vector<std::thread> ts;
    for (int c = 0; c < consumers; ++c) {
      // The index c is copied, as the loop variable changes and ends while the threads run. Each
      // consumer appends only to its own list, so got needs no lock.
      ts.emplace_back([&, c] {
        while (auto v = ch.Recv()) got[c].push_back(*v);
      });
    }
    std::vector<std::thread> ps;
    for (int p = 0; p < producers; ++p) {
      ps.emplace_back([&, p] {
        for (int i = 0; i < perProducer; ++i) {
          // Mix blocking and non-blocking sends.
          if (i % 3 != 0 || !ch.TrySend({p, i})) {
            // Reached for two of every three values directly, and for i = 0, 3, 6 and so on only
            // when TrySend was refused, so no value is sent twice.
            EXPECT_TRUE(ch.Send({p, i}));
          }
        }
      });
    }
    for (auto& t : ps) t.join();
    // Closing only after the producers are joined keeps their sends from being refused; the
    // consumers drain what is left, then get nullopt and end.
    ch.Close();
    for (auto& t : ts) t.join();

    std::vector<std::vector<int>> seen(producers, std::vector<int>(perProducer, 0));
    for (const auto& list : got) {
      // Kept per consumer, since one consumer sees only some of a producer's values. It may get 4
      // and then 9, but never 9 and then 4, hence greater-than and not the next number.
      std::vector<int> last(producers, -1);
      for (auto [p, i] : list) {
        EXPECT_GT(i, last[p]) << "producer " << p << " out of order";
        last[p] = i;
        ++seen[p][i];
      }
    }
    // A count of 0 means a value was lost, 2 that it was delivered twice.
    for (int p = 0; p < producers; ++p) {
      for (int i = 0; i < perProducer; ++i) EXPECT_EQ(seen[p][i], 1) << p << "/" << i;
    }
  }
}

}  // namespace
}  // namespace veldan::chans
