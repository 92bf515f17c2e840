#include "internal/proc/proc.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "tests/support/support.hpp"

namespace veldan::proc {
namespace {

using testing::TempDir;

// A shell child that runs script with the given settings.
Spec shell(const std::string& script) {
  Spec s;
  s.program = "/bin/sh";
  s.argv = {"sh", "-c", script};
  return s;
}

errors::Error runAndWait(const Spec& spec) {
  auto pid = Start(spec);
  if (!pid) return pid.error();
  return Wait(*pid);
}

TEST(Proc, WaitReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    const char* want;  // "" for success
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"kill -KILL $$", "signal: "},
  };
  for (const auto& c : cases) {
    const std::string got = errors::Text(runAndWait(shell(c.script)));
    if (*c.want == 0) {
      EXPECT_EQ(got, "") << c.script;
    } else {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.script << ": " << got;
    }
  }
  EXPECT_EQ(errors::Text(runAndWait(shell("exit 3"))), "exit status 3");
}

TEST(Proc, StartFailsForAProgramThatCannotRun) {
  TempDir dir;
  testing::WriteFile(dir / "not-executable", "#!/bin/sh\n", 0644);
  const std::string cases[] = {dir / "missing", dir / "not-executable", dir.path()};
  for (const auto& program : cases) {
    Spec s;
    s.program = program;
    s.argv = {program};
    auto pid = Start(s);
    ASSERT_FALSE(pid) << program;
    EXPECT_EQ(pid.error().Message().rfind("fork/exec " + program + ": ", 0), 0u) << pid.error().Message();
  }
}

// A working directory that cannot be entered fails the start and runs nothing: the child
// would otherwise run in this process's directory.
TEST(Proc, StartFailsInAWorkingDirectoryThatCannotBeEntered) {
  TempDir dir;
  testing::WriteFile(dir / "a-file", "");
  const struct {
    std::string dir, reason;
  } cases[] = {
      {dir / "missing", "No such file or directory"},
      {dir / "a-file", "Not a directory"},
      {dir / "missing/deeper", "No such file or directory"},
  };
  for (const auto& c : cases) {
    Spec s = shell("echo ran > \"$0\"");
    s.argv.push_back(dir / "ran");
    s.dir = c.dir;
    auto pid = Start(s);
    ASSERT_FALSE(pid) << c.dir;
    EXPECT_EQ(pid.error().Message(), "fork/exec /bin/sh: chdir " + c.dir + ": " + c.reason);
    EXPECT_FALSE(testing::Exists(dir / "ran")) << c.dir;
  }
}

TEST(Proc, NullStdioWorkingDirAndRelativeProgram) {
  TempDir dir;
  // The program path is taken relative to the child's working directory.
  testing::WriteFile(dir / "bin/report",
                     "#!/bin/sh\n"
                     "pwd -P > where\n"
                     "fds=\n"
                     "for n in 0 1 2; do\n"
                     "  if [ -e /proc/$$/fd/$n ]; then f=$(readlink /proc/$$/fd/$n);\n"
                     "  elif [ /dev/fd/$n -ef /dev/null ]; then f=/dev/null;\n"  // no /proc on macOS
                     "  else f=; fi\n"
                     "  fds=\"$fds$f\n\"\n"
                     "done\n"
                     "printf '%s' \"$fds\" > fds\n"
                     "cat > stdin-read\n",
                     0755);
  Spec s;
  s.program = "bin/report";
  s.argv = {"bin/report"};
  s.dir = dir.path();
  s.in = s.out = s.err = Stdio::Null;
  ASSERT_EQ(errors::Text(runAndWait(s)), "");
  EXPECT_EQ(testing::ReadFile(dir / "where"), dir.path() + "\n");
  EXPECT_EQ(testing::ReadFile(dir / "fds"), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(testing::ReadFile(dir / "stdin-read"), "");
}

TEST(Proc, EnvironmentIsInheritedOrReplaced) {
  TempDir dir;
  ::setenv("VELDAN_PROC_TEST_INHERITED", "yes", 1);
  Spec s = shell("env > \"$0\"");
  s.argv.push_back(dir / "inherited");
  ASSERT_EQ(errors::Text(runAndWait(s)), "");
  EXPECT_NE(testing::ReadFile(dir / "inherited").find("VELDAN_PROC_TEST_INHERITED=yes\n"), std::string::npos);

  s.argv.back() = dir / "replaced";
  s.env = WithVar({"PATH=/usr/bin:/bin"}, "VELDAN_UPDATED", "1");
  ASSERT_EQ(errors::Text(runAndWait(s)), "");
  const std::string replaced = testing::ReadFile(dir / "replaced");
  EXPECT_NE(replaced.find("VELDAN_UPDATED=1\n"), std::string::npos) << replaced;
  EXPECT_EQ(replaced.find("VELDAN_PROC_TEST_INHERITED"), std::string::npos) << replaced;
  ::unsetenv("VELDAN_PROC_TEST_INHERITED");

  const auto env = Environ();
  EXPECT_EQ(std::count(env.begin(), env.end(), "VELDAN_PROC_TEST_INHERITED=yes"), 0);
}

TEST(Proc, WithVarReplacesOnlyThatKey) {
  const std::vector<std::string> env = {"A=1", "VELDAN_UPDATED=old", "VELDAN_UPDATED_X=keep", "B=2",
                                        "VELDAN_UPDATED=dup"};
  EXPECT_EQ(WithVar(env, "VELDAN_UPDATED", "1"),
            (std::vector<std::string>{"A=1", "VELDAN_UPDATED_X=keep", "B=2", "VELDAN_UPDATED=1"}));
  EXPECT_EQ(WithVar({}, "K", ""), std::vector<std::string>{"K="});
}

TEST(Proc, NewSessionDetachesTheChild) {
  for (bool newSession : {false, true}) {
    Spec s;
    s.program = "/bin/sleep";
    s.argv = {"sleep", "30"};
    s.newSession = newSession;
    auto pid = Start(s);
    ASSERT_TRUE(pid) << pid.error().Message();
    const pid_t sid = ::getsid(*pid);
    ::kill(*pid, SIGKILL);
    EXPECT_EQ(Wait(*pid).Message().rfind("signal: ", 0), 0u);
    if (newSession) {
      EXPECT_EQ(sid, *pid);
    } else {
      EXPECT_EQ(sid, ::getsid(0));
    }
  }
}

// Descriptors opened without close-on-exec (libcurl's cached connections among them) stay in
// this process: the child has its three standard streams and nothing else.
TEST(Proc, ChildInheritsOnlyTheStandardStreams) {
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);  // deliberately without O_CLOEXEC
  for (const Stdio how : {Stdio::Inherit, Stdio::Null}) {
    if (!testing::Exists("/proc/self/fd")) {
      // No /proc (macOS): the child tries the leaked descriptors itself. bash, since dash
      // cannot name a descriptor above 9.
      TempDir dir;
      Spec s;
      s.program = "/bin/bash";
      s.argv = {"bash",
                "-c",
                "for n in \"$@\"; do if (: <&\"$n\") 2>/dev/null; then echo \"$n\"; fi; done > \"$0\"",
                dir / "open",
                std::to_string(leak[0]),
                std::to_string(leak[1])};
      s.in = s.out = s.err = how;
      ASSERT_EQ(errors::Text(runAndWait(s)), "");
      EXPECT_EQ(testing::ReadFile(dir / "open"), "");
      continue;
    }
    Spec s;
    s.program = "/bin/sleep";
    s.argv = {"sleep", "30"};
    s.in = s.out = s.err = how;
    auto pid = Start(s);
    ASSERT_TRUE(pid) << pid.error().Message();
    // sleep may still hold a file of its own start-up (the locale archive) for a moment.
    std::vector<std::string> fds;
    testing::WaitFor(
        [&] {
          fds.clear();
          for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
            fds.push_back(e.path().filename());
          }
          std::sort(fds.begin(), fds.end());
          return fds == std::vector<std::string>{"0", "1", "2"};
        },
        std::chrono::seconds(2));
    ::kill(*pid, SIGKILL);
    (void)Wait(*pid);
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
  }
  ::close(leak[0]);
  ::close(leak[1]);
}

// A supervisor's stop reaches the child that this process waits for, and this process waits
// on until the child has ended.
TEST(Proc, TerminationRequestsGoToAForwardingChild) {
  const std::pair<int, const char*> signals[] = {{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};
  for (const auto& [sig, name] : signals) {
    SCOPED_TRACE(name);
    TempDir dir;
    Spec s = shell(
        "for sig in TERM INT HUP; do trap \"echo $sig > '$0/got'; exit 0\" $sig; done\n"
        ": > \"$0/ready\"\n"
        "while :; do sleep 0.05; done");
    s.argv.push_back(dir.path());
    s.forwardTermination = true;
    auto pid = Start(s);
    ASSERT_TRUE(pid) << pid.error().Message();
    ASSERT_TRUE(testing::WaitFor([&] { return testing::Exists(dir / "ready"); }));
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    EXPECT_EQ(errors::Text(Wait(*pid)), "");
    EXPECT_EQ(testing::ReadFile(dir / "got"), std::string(name) + "\n");
  }
}

// The child starts with every signal at its default and none blocked, whatever this process
// has set up for itself.
TEST(Proc, ChildStartsWithDefaultSignals) {
  if (!testing::Exists("/proc/self/status")) GTEST_SKIP() << "no /proc to read signal masks";
  struct sigaction ignore {
  }, oldPipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  TempDir dir;
  for (const bool forward : {false, true}) {
    Spec show = shell("grep -E '^Sig(Blk|Ign):' /proc/self/status > \"$0\"");
    show.argv.push_back(dir / "status");
    show.forwardTermination = forward;
    ASSERT_EQ(errors::Text(runAndWait(show)), "");
    // Signals 1 to 31; glibc's spawn leaves its own two above them ignored until the new
    // program's C library takes them up again, and no program may use them.
    std::istringstream lines(testing::ReadFile(dir / "status"));
    std::string name;
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    lines >> name >> std::hex >> blocked >> name >> ignored;
    EXPECT_EQ(blocked & 0x7fffffffull, 0u) << "forwarding: " << forward;
    EXPECT_EQ(ignored & 0x7fffffffull, 0u) << "forwarding: " << forward;
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
}

}  // namespace
}  // namespace veldan::proc
