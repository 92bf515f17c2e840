// The lock that keeps two launchers off one installation.
#include "internal/state/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/support/support.hpp"

namespace veldan::state {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// All three acquisitions share the one counter, so the final 1 also shows that neither the first
// nor the third had to wait.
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
  // The callback only tells that the second holder has begun to wait. The sleep gives it time to
  // go in wrongly before got is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got) << "the second holder went in while the first held the lock";
  // Release has to come before join: the thread ends only once it has had the lock, so the other
  // order would hang.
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
  // The pipe carries one byte from the child once its Acquire has returned, so the parent does not
  // compete for the lock before the child has it.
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
  // The parent has closed its own write end, so a child that dies early makes this read return 0
  // instead of blocking.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');

  std::atomic<bool> waiting{false}, got{false};
  std::thread next([&] {
    auto l = Lock::Acquire(base.path(), [&] { waiting = true; });
    EXPECT_TRUE(l) << l.error().Message();
    got = true;
  });
  // The kill comes only after the wait is seen, which shows that the child really held the lock.
  // SIGKILL runs no destructors, so the lock must come free through the process's death alone.
  ASSERT_TRUE(testing::WaitFor([&] { return waiting.load(); }));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  next.join();
  EXPECT_TRUE(got);
}

// Whatever stands in the lock's place is replaced, so that the lock still holds: a second
// launcher never goes on without it.
TEST(Lock, SomethingElseInItsPlaceIsReplacedAndTheLockHolds) {
  // One outside directory serves every round. The link to "target" dangles, so creating the lock
  // through it would leave an entry here for the last check to find.
  TempDir outside;
  for (const std::string kind : {"fifo", "directory", "link", "folder is a file", "folder is a link"}) {
    SCOPED_TRACE(kind);
    TempDir base;
    const std::string dir = base / ".veldan", lock = dir + "/lock";
    if (kind == "folder is a file") {
      testing::WriteFile(dir, "a file where the folder belongs");
    } else if (kind == "folder is a link") {
      ASSERT_EQ(::symlink(outside.path().c_str(), dir.c_str()), 0);
    } else {
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      if (kind == "fifo") {
        ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
      }
      if (kind == "directory") {
        ASSERT_EQ(::mkdir(lock.c_str(), 0755), 0);
      }
      if (kind == "link") {
        ASSERT_EQ(::symlink((outside / "target").c_str(), lock.c_str()), 0);
      }
    }
    auto l = Lock::Acquire(base.path(), [] { ADD_FAILURE() << "waited"; });
    ASSERT_TRUE(l) << l.error().Message();
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a link left in place and report its
    // target.
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(LockHolder(base.path()), static_cast<long>(::getpid()));

    std::atomic<bool> waited{false};
    std::thread second([&] { EXPECT_TRUE(Lock::Acquire(base.path(), [&] { waited = true; })); });
    ASSERT_TRUE(testing::WaitFor([&] { return waited.load(); })) << "the second launcher did not wait";
    l->Release();
    second.join();
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 0) << "written outside";
}

TEST(Lock, PausedWhileTheGuardLivesAndTakenAgainAfter) {
  TempDir base;
  auto l = Lock::Acquire(base.path(), nullptr);
  ASSERT_TRUE(l);
  {
    const auto paused = l->Pause();
    EXPECT_FALSE(l->held());
    // other is destroyed before paused, in reverse order of declaration, so the lock is free again
    // when the guard takes it back.
    auto other = Lock::Acquire(base.path(), [] { ADD_FAILURE() << "waited for a paused lock"; });
    EXPECT_TRUE(other);
  }
  EXPECT_TRUE(l->held());
  // A lock that was never acquired must not become held when its guard ends.
  Lock none;
  { const auto paused = none.Pause(); }
  EXPECT_FALSE(none.held());
}

}  // namespace
}  // namespace veldan::state
