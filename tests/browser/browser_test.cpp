#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/browser/browser.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/platform/platform.hpp"
#include "tests/support/support.hpp"

using namespace veldan::testing;

namespace {

TEST(OpenURL, StartsTheOpenerWithTheURLAloneAndReapsIt) {
  TempDir tmp;
  const std::string opener = tmp / "opener";
  // Records its arguments and pid, then lingers a little so that the call has returned first.
  WriteFile(opener,
            "#!/bin/sh\n"
            "printf '%s\\n' \"$#\" \"$1\" > '" +
                tmp.path() +
                "/args'\n"
                "echo $$ > '" +
                tmp.path() + "/pid.tmp' && mv '" + tmp.path() + "/pid.tmp' '" + tmp.path() + "/pid'\n",
            0755);
  const std::string url = "https://orkam.example/orkam/veldan-darwin/download/?a=1&b=$(touch x);";
  auto err = veldan::browser::openURLWith(opener, url);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(WaitFor([&] { return Exists(tmp / "pid"); }));
  EXPECT_EQ(ReadFile(tmp / "args"), "1\n" + url + "\n");
  std::string pid = ReadFile(tmp / "pid");
  pid.pop_back();
  // Once it has ended nothing of it remains, not even a zombie entry: a zombie still takes
  // signal 0, only a reaped process is gone (no /proc to look at on macOS).
  const pid_t child = std::stoi(pid);
  EXPECT_TRUE(WaitFor([&] { return ::kill(child, 0) != 0 && errno == ESRCH; })) << "pid " << pid << " not reaped";
}

TEST(OpenURL, MissingOpenerIsAnError) {
  auto err = veldan::browser::openURLWith("/nonexistent/open", "https://orkam.example/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "fork/exec /nonexistent/open: No such file or directory");
}

TEST(OpenURL, LinuxOpenerIsTheFirstExecutableXdgOpenOnTheAbsolutePathEntries) {
  if (std::string(veldan::buildinfo::buildOS) != "linux") GTEST_SKIP() << "macOS always uses /usr/bin/open";
  TempDir tmp;
  WriteFile(tmp / "rel/xdg-open", "#!/bin/sh\n", 0755);  // reachable only through the relative entry
  WriteFile(tmp / "plain/xdg-open", "#!/bin/sh\n", 0644);
  WriteFile(tmp / "dir/xdg-open/x", "");
  WriteFile(tmp / "bin/xdg-open", "#!/bin/sh\n", 0755);
  const char* had = std::getenv("PATH");
  const std::string saved = had ? had : "";
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
  ::setenv("PATH", ("rel::" + (tmp / "plain") + ":" + (tmp / "dir") + ":" + (tmp / "bin")).c_str(), 1);
  const std::string found = veldan::platform::OpenURLProgram();
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(found, tmp / "bin/xdg-open");
}

}  // namespace
