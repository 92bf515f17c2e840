// The lock that keeps two launchers off one installation.
#include "internal/state/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/support.hpp"

namespace veldan::state {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(Lock, SecondHolderWaitsOnceUntilTheFirstLetsGo) {
  TempDir base;
  std::atomic<int> waits{0};
  auto first = Lock::Acquire(base.path(), [&] { ++waits; });
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(testing::Exists(base / ".veldan/lock"));

  std::atomic<bool> got{false};
  std::thread second([&] {
    auto l = Lock::Acquire(base.path(), [&] { ++waits; });
    EXPECT_TRUE(l) << l.error().Message();
    got = true;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return waits == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got) << "the second holder went in while the first held the lock";
  first->Release();
  second.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(waits, 1);

  // Released by the second holder's end: the next one goes straight in.
  auto third = Lock::Acquire(base.path(), [&] { ++waits; });
  ASSERT_TRUE(third);
  EXPECT_EQ(waits, 1);
}

TEST(Lock, KilledHolderBlocksNobody) {
  TempDir base;
  int ready[2];
  ASSERT_EQ(testing::CloexecPipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto l = Lock::Acquire(base.path(), nullptr);
    const char c = l ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  std::atomic<bool> waiting{false}, got{false};
  std::thread next([&] {
    auto l = Lock::Acquire(base.path(), [&] { waiting = true; });
    EXPECT_TRUE(l) << l.error().Message();
    got = true;
  });
  ASSERT_TRUE(testing::WaitFor([&] { return waiting.load(); }));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  next.join();
  EXPECT_TRUE(got);
}

TEST(Lock, SomethingElseInItsPlaceIsAnErrorNotAWait) {
  TempDir base;
  ASSERT_EQ(::mkdir((base / ".veldan").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((base / ".veldan/lock").c_str(), 0644), 0);
  auto l = Lock::Acquire(base.path(), [] { ADD_FAILURE() << "waited"; });
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "lock " + base / ".veldan/lock" + ": not a regular file");

  TempDir other;
  testing::WriteFile(other / ".veldan", "a file where the folder belongs");
  EXPECT_FALSE(Lock::Acquire(other.path(), nullptr));
}

}  // namespace
}  // namespace veldan::state
