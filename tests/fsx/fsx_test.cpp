/*
 * Checks the file helpers against real files, links, FIFOs and pipes, mostly inside a temporary
 * directory that each test builds for itself. Results are compared by content, mode, directory
 * listing and exact error text. An Error converts to true when it holds a failure, so ASSERT_FALSE
 * around a write or a commit means success, while a result that carries a value converts to true
 * on success. Two of the tests that open a FIFO do so on another thread with a time limit, so that
 * a blocking open fails the test instead of hanging it.
 */
#include "internal/fsx/fsx.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>

#include "tests/support/support.hpp"

namespace veldan::fsx {
namespace {

using testing::Exists;
using testing::Mode;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The names in dir, to show that no temporary stayed behind.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  // The iterator lists hidden names too, which the temporaries are.
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(TempSibling, HiddenBesideThePathWithTheMarker) {
  const std::string prefix = "/a/b/.lib.jar.veldan-tmp-";
  const std::string t = TempSibling("/a/b/lib.jar");
  // The prefix is followed by exactly 16 lowercase hexadecimal digits, which differ from call to
  // call.
  EXPECT_TRUE(t.starts_with(prefix) && t.size() == prefix.size() + 16 &&
              t.find_first_not_of("0123456789abcdef", prefix.size()) == std::string::npos)
      << t;
  EXPECT_NE(TempSibling("/a/x"), TempSibling("/a/x"));
  const std::string longName(300, 'n');
  // The 300 characters are cut to 200. With the marker ".veldan-tmp-" the file name is 1 + 200 +
  // 12 + 16 = 229 bytes, under the usual limit of 255 for one name.
  EXPECT_EQ(TempSibling("/a/" + longName).size(), std::string("/a/.").size() + 200 + tempMarker.size() + 16);
}

TEST(AtomicFile, CommitReplacesTheTargetAndKeepsItsMode) {
  TempDir dir;
  // This umask would turn 0751 into 0750 on a plain create, so finding 0751 below shows that the
  // mode was set from the target. For new files it turns 0666 into 0640.
  const testing::UmaskScope umask(027);
  WriteFile(dir / "f", "old", 0751);
  auto f = AtomicFile::Create(dir / "f");
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_FALSE(f->Write("new "));
  ASSERT_FALSE(f->Write("content"));
  EXPECT_EQ(ReadFile(dir / "f"), "old");  // nothing shows before the commit
  // The temporary has the final mode before the rename, so the target never appears with another
  // one.
  EXPECT_EQ(Mode(f->tempPath()), 0751u);
  ASSERT_FALSE(f->Commit());
  EXPECT_EQ(ReadFile(dir / "f"), "new content");
  EXPECT_EQ(Mode(dir / "f"), 0751u);
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"f"});
  EXPECT_EQ(f->Commit().Message(), "commit " + dir / "f" + ": already done");

  // A new file gets 0666 less the umask; a link in the target's place is replaced, not followed.
  WriteFile(dir / "elsewhere", "kept", 0600);
  ASSERT_EQ(::symlink("elsewhere", (dir / "link").c_str()), 0);
  for (const std::string name : {"fresh", "link"}) {
    ASSERT_FALSE(ReplaceFile(dir / name, "replaced")) << name;
    EXPECT_EQ(ReadFile(dir / name), "replaced") << name;
    // 0640 for the link as well: neither the mode 0600 of the file it points to nor its content
    // plays a part.
    EXPECT_EQ(Mode(dir / name), 0640u) << name;
  }
  EXPECT_EQ(ReadFile(dir / "elsewhere"), "kept");
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"elsewhere", "f", "fresh", "link"}));
}

TEST(AtomicFile, EveryOtherWayOutRemovesTheTemporary) {
  TempDir dir;
  WriteFile(dir / "f", "old");
  {
    auto f = AtomicFile::Create(dir / "f");
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->Write("abandoned"));
    // Moving hands the temporary on; only the last owner removes it.
    AtomicFile moved = std::move(*f);
    EXPECT_TRUE(Exists(moved.tempPath()));
  }
  EXPECT_EQ(ReadFile(dir / "f"), "old");
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"f"});

  auto discarded = AtomicFile::Create(dir / "f");
  ASSERT_TRUE(discarded);
  discarded->Discard();
  // tempPath still gives the old path after the discard, which is what lets the test look for the
  // file.
  EXPECT_FALSE(Exists(discarded->tempPath()));
  // Once discarded, writing and committing both report an error and leave the target alone.
  EXPECT_TRUE(discarded->Write("late"));
  EXPECT_TRUE(discarded->Commit());
  EXPECT_EQ(ReadFile(dir / "f"), "old");
}

TEST(AtomicFile, FailedCommitReportsAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    // prepare runs before Create and spoil between the write and the commit; an empty function is
    // skipped.
    std::function<void(const std::string&dir)> prepare, spoil;
    std::string want;  // the error, after the target's path
  } cases[] = {
      {"target is a directory", [](const std::string& d) { WriteFile(d + "/t/inside", "x"); }, nullptr,
       ": Is a directory"},
      {"directory removed", nullptr, [](const std::string& d) { std::filesystem::remove_all(d); },
       ": No such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir root;
    const std::string dir = root / "d";
    std::filesystem::create_directory(dir);
    if (c.prepare) c.prepare(dir);
    auto f = AtomicFile::Create(dir + "/t");
    ASSERT_TRUE(f) << c.name << ": " << f.error().Message();
    ASSERT_FALSE(f->Write("new")) << c.name;
    if (c.spoil) c.spoil(dir);
    // Both failures come from the rename, yet the message names the target and not the temporary.
    EXPECT_EQ(f->Commit().Message(), "rename " + dir + "/t" + c.want) << c.name;
    EXPECT_FALSE(Exists(f->tempPath())) << c.name;
  }

  TempDir root;
  // With no parent directory Create itself fails. Its message carries the temporary's random
  // digits, so only the start and the end are compared.
  auto noDir = AtomicFile::Create(root / "missing/t");
  ASSERT_FALSE(noDir);
  const std::string msg = noDir.error().Message();
  EXPECT_TRUE(msg.starts_with("open " + root / "missing/.t.veldan-tmp-")) << msg;
  EXPECT_TRUE(msg.ends_with(": No such file or directory")) << msg;
}

TEST(WriteAll, DeliversEverythingThroughPartialWrites) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Far more than a pipe holds: the writer has to go on after partial writes.
  std::string data(4 << 20, '\0');
  // 253 does not divide a power of two, so a lost or repeated block of such a size would shift the
  // pattern and show in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  // The reader has to run alongside, or the write would block for good once the pipe is full.
  auto got = std::async(std::launch::async, [fd = p[0]] {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  });
  EXPECT_FALSE(WriteAll(p[1], data, "pipe"));
  ::close(p[1]);
  // The reader finishes only at end of file, so the write end has to be closed before this get.
  EXPECT_EQ(got.get(), data);

  TempDir dir;
  WriteFile(dir / "r", "");
  const UniqueFd readOnly(::open((dir / "r").c_str(), O_RDONLY));
  EXPECT_EQ(WriteAll(readOnly.get(), "x", "r").Message(), "write r: Bad file descriptor");
}

TEST(OpenRegular, RefusesWhatIsNotARegularFileWithoutBlocking) {
  TempDir dir;
  WriteFile(dir / "file", "content");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::filesystem::create_directory(dir / "dir");
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (dir / "dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool follow;
    std::string want;  // "" opens; otherwise the error after "open <path>: "
  } cases[] = {
      {"file", false, ""},
      {"link", true, ""},
      {"link", false, "is a symbolic link"},
      {"dangling", true, "No such file or directory"},
      {"dangling", false, "is a symbolic link"},
      {"fifo", true, "not a regular file"},
      {"dir", true, "not a regular file"},
      {"missing", true, "No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    // The future of std::async waits for its thread when destroyed, so a blocked open has to be
    // released before the test can return, even after a failure.
    auto opened = std::async(std::launch::async, [&] { return OpenRegular(path, c.follow); });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer lets a blocked reader of the FIFO go.
      const UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << c.name << " blocked";
    }
    auto fd = opened.get();
    if (c.want.empty()) {
      ASSERT_TRUE(fd) << c.name << ": " << fd.error().Message();
      // Whatever was used to avoid blocking on open, the descriptor handed out must be in blocking
      // mode.
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
      char buf[16];
      // 7 is the length of "content".
      EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 7) << c.name;
    } else {
      ASSERT_FALSE(fd) << c.name;
      EXPECT_EQ(fd.error().Message(), "open " + path + ": " + c.want) << c.name << " follow=" << c.follow;
    }
  }
}

// OpenRegular without following a final link, in one open and one fstat: what it refuses and
// how, never blocking, and the status of what it opened.
TEST(OpenRegularToRead, RefusesAsOpenRegularDoesAndSaysWhatItOpened) {
  TempDir dir;
  WriteFile(dir / "file", "content");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  std::filesystem::create_directory(dir / "dir");
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  for (const char* name : {"file", "link", "fifo", "dir", "missing"}) {
    const std::string path = dir / name;
    auto opened = std::async(std::launch::async, [&] { return OpenRegularToRead(path); });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      const UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      FAIL() << name << " blocked";
    }
    auto got = opened.get();
    // OpenRegular without following serves as the reference here, so success and error texts of
    // the two cannot drift apart.
    auto want = OpenRegular(path, false);
    ASSERT_EQ(bool(got), bool(want)) << name;
    if (!got) {
      EXPECT_EQ(got.error().Message(), want.error().Message()) << name;
      continue;
    }
    EXPECT_TRUE(S_ISREG(got->st.st_mode));
    EXPECT_EQ(got->st.st_size, 7);
    char buf[16];
    EXPECT_EQ(::read(got->fd.get(), buf, sizeof buf), 7);
  }
}

TEST(RealPath, ResolvesLinksAndTellsWhyItCannot) {
  TempDir dir;
  WriteFile(dir / "d/f", "");
  ASSERT_EQ(::symlink("d", (dir / "to-d").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (dir / "loop").c_str()), 0);
  // Starts at -1 so that the 0 expected after a success shows that the call wrote it.
  int errnum = -1;
  // Resolved step by step: to-d leads to d, ".." back to the top, to-d to d again, and "./f" to
  // d/f.
  EXPECT_EQ(RealPath(dir / "to-d/../to-d/./f", &errnum).value_or("failed"), dir / "d/f");
  EXPECT_EQ(errnum, 0);
  auto missing = RealPath(dir / "to-d/none", &errnum);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "realpath " + dir / "to-d/none" + ": No such file or directory");
  EXPECT_EQ(errnum, ENOENT);
  EXPECT_FALSE(RealPath(dir / "loop", &errnum));
  EXPECT_EQ(errnum, ELOOP);
}

TEST(ReplaceFile, FailureKeepsOldContentAndALinkAtTheTargetIsReplacedItself) {
  TempDir dir;
  // A directory at the target: the rename fails, the temporary goes.
  ::mkdir((dir / "d").c_str(), 0755);
  testing::WriteFile(dir / "d/inside", "x");
  EXPECT_TRUE(ReplaceFile(dir / "d", "content"));
  // The listing has the old entry alone, so no temporary is left beside the directory.
  EXPECT_EQ(testing::Tree(dir.path()), (std::map<std::string, std::string>{{"d/inside", "x"}}));
  // A target reached through a link is replaced, the link's target left alone.
  testing::WriteFile(dir / "real", "real");
  ::symlink((dir / "real").c_str(), (dir / "link").c_str());
  ASSERT_FALSE(ReplaceFile(dir / "link", "new"));
  EXPECT_EQ(testing::ReadFile(dir / "real"), "real");
  EXPECT_EQ(testing::ReadFile(dir / "link"), "new");
}

// What opening without following a final link and without blocking gives for each kind of
// entry: the caller sees the kind in st, never a wait or a file behind a link.
TEST(OpenNoFollow, EachKindOfEntryOpensAsItselfOrIsRefused) {
  TempDir dir;
  WriteFile(dir / "file", "content");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  struct Row {
    std::string name;
    int flags;
    std::function<bool(mode_t)> kind;  // empty: refused
    std::string error;
  };
  // The FIFO has no writer, so a plain blocking open for reading would wait here. The link comes
  // twice because an open that may create and write must refuse it just as a reading one does.
  const std::vector<Row> rows = {
      {"file", O_RDONLY, [](mode_t m) { return S_ISREG(m); }, ""},
      {"fifo", O_RDONLY, [](mode_t m) { return S_ISFIFO(m); }, ""},
      {"dir", O_RDONLY, [](mode_t m) { return S_ISDIR(m); }, ""},
      {"link", O_RDONLY, nullptr, "open " + dir / "link" + ": is a symbolic link"},
      {"link", O_RDWR | O_CREAT, nullptr, "open " + dir / "link" + ": is a symbolic link"},
      {"new", O_RDWR | O_CREAT, [](mode_t m) { return S_ISREG(m); }, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto o = OpenNoFollow(dir / r.name, r.flags);
    if (!r.kind) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().Message(), r.error);
      continue;
    }
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_TRUE(r.kind(o->st.st_mode));
  }
  // The refused O_RDWR | O_CREAT open through the link has not touched the file behind it.
  EXPECT_EQ(ReadFile(dir / "file"), "content");
}

// Looking at paths one after another, a directory held open or not, finds what lstat finds:
// a link described, a link on the way followed, nothing through a file, lstat's errors.
TEST(Looker, FindsWhatLstatFinds) {
  TempDir dir;
  WriteFile(dir / "d/f1", "1");
  WriteFile(dir / "d/f2", "2");
  ASSERT_EQ(::mkdir((dir / "d/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("f1", (dir / "d/link").c_str()), 0);
  ASSERT_EQ(::symlink("d", (dir / "dlink").c_str()), 0);
  const std::string tooLong = dir / ("d/" + std::string(300, 'n'));
  // One Looker takes all the paths, and their order matters: neighbours in one directory, then
  // other directories, then d/f2 again after leaving d.
  Looker looker;
  for (const std::string& path :
       {dir / "d/f1", dir / "d/f2", dir / "d/link", dir / "d/missing", dir / "d/f1/below", dir / "d/sub", tooLong,
        dir / "dlink/f1", dir / "dlink/link", dir / "d/f2", dir / "d/sub/missing", dir / "d"}) {
    SCOPED_TRACE(path.substr(dir.path().size()));
    auto got = looker.Lstat(path);
    auto want = Lstat(path);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!want) {
      EXPECT_EQ(got.error().Message(), want.error().Message());
      continue;
    }
    // Three outcomes are told apart: an error, a success with nothing there, and a success with a
    // status. Only the last has an inode and a mode to compare.
    ASSERT_EQ(static_cast<bool>(*got), static_cast<bool>(*want));
    if (!*want) continue;
    EXPECT_EQ((*got)->st_ino, (*want)->st_ino);
    EXPECT_EQ((*got)->st_mode, (*want)->st_mode);
  }

  // A directory held that goes is let go of once forgotten: what stands there now is found.
  ASSERT_TRUE(looker.Lstat(dir / "d/f1").value());
  ASSERT_TRUE(looker.Lstat(dir / "d/f2").value());
  // A descriptor on the old directory would follow it to its new name and still find the old f1
  // and f2. WriteFile then makes a new d that holds f1 alone.
  ASSERT_EQ(::rename((dir / "d").c_str(), (dir / "d-old").c_str()), 0);
  WriteFile(dir / "d/f1", "new");
  looker.Forget(dir.path() + "/d-");  // another name, however alike
  // Names the parent, so forgetting has to reach the directories below the given path.
  looker.Forget(dir.path());
  auto now = looker.Lstat(dir / "d/f1");
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->st_ino, Lstat(dir / "d/f1").value()->st_ino);
  // f2 exists only in d-old now; finding it would mean that the old directory was still in use.
  EXPECT_FALSE(looker.Lstat(dir / "d/f2").value());
}

TEST(Flock, ANonWaitingTryOnAHeldLockIsFalseNotAnError) {
  TempDir dir;
  WriteFile(dir / "l", "");
  // Two separate opens, because a flock lock belongs to the open file description: a duplicate of
  // one descriptor would not conflict with itself.
  auto a = OpenNoFollow(dir / "l", O_RDWR), b = OpenNoFollow(dir / "l", O_RDWR);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(Flock(a->fd.get(), true, false, "l").value_or(false), true);
  auto held = Flock(b->fd.get(), true, false, "l");
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_FALSE(*held);
  // The fallback is the opposite of the expected value, so an error fails the check too.
  EXPECT_EQ(Flock(b->fd.get(), false, false, "l").value_or(true), false) << "shared beside exclusive";
}

}  // namespace
}  // namespace veldan::fsx
