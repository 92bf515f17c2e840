/*
 * Exercises relaunchFrom with real child processes. A shell script is installed as the executable,
 * records how it was started in the test's temporary directory, and the test reads those records
 * once a marker file appears. relaunchPath is shared by the whole process and wins over the path
 * passed in, so the fixture clears it before and after each test. The last two tests let applyFrom
 * set it and then check the relaunch against the tree the swap left.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/selfupdate/install.hpp"
#include "internal/selfupdate/relaunch.hpp"
#include "tests/selfupdate/fixtures.hpp"
#include "tests/support/support.hpp"

namespace su = veldan::selfupdate;
using namespace veldan::testing;
using namespace veldan::testing::selfupdate;

namespace {

// getline yields no extra item after the final separator but keeps empty ones before it: "a\n\n"
// gives "a" and "". That is how an empty last argument stays visible in the records.
std::vector<std::string> lines(const std::string& s, char sep = '\n') {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string line; std::getline(in, line, sep);) out.push_back(line);
  return out;
}

// A launcher stand-in that records its arguments, its raw environment and its standard input
// into dir, then marks itself done. Without /proc (macOS) the environment is what env prints,
// which the shell has already reordered and rid of duplicates.
std::string recorderScript(const std::string& dir) {
  // The marker is touched last, so whoever waits for it finds the other files complete. $$ is the
  // shell's own process id, so cat reads the environment the script was started with and not its
  // own.
  return "#!/bin/sh\n"
         "printf '%s\\n' \"$0\" \"$@\" > '" +
         dir +
         "/args'\n"
         "if [ -r /proc/$$/environ ]; then cat /proc/$$/environ; else env | tr '\\n' '\\000'; fi > '" +
         dir +
         "/environ'\n"
         "if [ -e /proc/$$/fd/0 ]; then readlink /proc/$$/fd/0; elif [ /dev/fd/0 -ef /dev/null ]; then echo /dev/null; "
         "fi"
         " > '" +
         dir +
         "/stdin'\n"
         "touch '" +
         dir + "/done'\n";
}

class Relaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("VELDAN_UPDATED")) saved_ = v;
    su::relaunchPath.clear();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("VELDAN_UPDATED", saved_->c_str(), 1);
    } else {
      ::unsetenv("VELDAN_UPDATED");
    }
    su::relaunchPath.clear();
  }

  // Waits for the recorder and returns its arguments.
  std::vector<std::string> recorded() {
    EXPECT_TRUE(WaitFor([&] { return Exists(tmp / "done"); }));
    return lines(ReadFile(tmp / "args"));
  }
  std::vector<std::string> environ_() { return lines(ReadFile(tmp / "environ"), '\0'); }

  TempDir tmp;
  std::optional<std::string> saved_;
};

TEST_F(Relaunch, StartsTheRecordedPathWithTheArgumentsAndTheGuard) {
  for (const char* inherited : {"", "0"}) {
    SCOPED_TRACE(inherited);
    // Without this the second round would find the marker of the first and could read its records
    // before the new child has written any.
    std::filesystem::remove(tmp / "done");
    ::setenv("VELDAN_UPDATED", inherited, 1);
    const std::string exe = tmp / "Game.app/Contents/MacOS/game";
    WriteFile(exe, recorderScript(tmp.path()), 0755);
    su::relaunchPath = exe;
    // The path given here does not exist and must be ignored, because relaunchPath is set.
    auto err = su::relaunchFrom("/somewhere/else", {"--channel", "beta", "with space", ""});
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(recorded(), (std::vector<std::string>{exe, "--channel", "beta", "with space", ""}));
    // Every matching entry is collected, so an inherited value left beside the new one shows up as
    // a second element.
    std::vector<std::string> guard;
    for (const auto& e : environ_()) {
      if (e.starts_with("VELDAN_UPDATED=")) guard.push_back(e);
    }
    EXPECT_EQ(guard, std::vector<std::string>{"VELDAN_UPDATED=1"});
    // Position can be checked only on the raw environment; the output of env used elsewhere has
    // lost the original order.
    if (Exists("/proc/self/environ")) {
      EXPECT_EQ(environ_().back(), "VELDAN_UPDATED=1");
    }
    EXPECT_EQ(ReadFile(tmp / "stdin"), "/dev/null\n");
  }
}

// The script's $0 is the path it was executed by, so seeing the link there shows that it was not
// resolved to real/game.
TEST_F(Relaunch, WithoutARecordedPathUsesTheReportedOneUnresolved) {
  const std::string real = tmp / "real/game";
  const std::string link = tmp / "link-to-game";
  WriteFile(real, recorderScript(tmp.path()), 0755);
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  auto err = su::relaunchFrom(link, {"--no-gui"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(recorded(), (std::vector<std::string>{link, "--no-gui"}));

  // relaunchPath is still empty here, so an empty reported path leaves nothing to start.
  err = su::relaunchFrom("", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot find executable path");
}

TEST_F(Relaunch, MissingExecutableFailsToStart) {
  // Nothing is created at this path. The expected message names it and not "/ignored", which shows
  // which of the two was tried.
  su::relaunchPath = tmp / "Game.app/Contents/MacOS/game";
  auto err = su::relaunchFrom("/ignored", {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "fork/exec " + su::relaunchPath + ": No such file or directory");
}

// The whole cycle: a launcher started through a link is swapped, and the relaunch starts the
// new bundle's executable where it lies.
TEST_F(Relaunch, AfterABundleSwapStartsTheNewExecutable) {
  const std::string root = tmp / "Applications/Game.app";
  MakeBundle(root);
  const std::string link = tmp / "bin/game";
  std::filesystem::create_directories(tmp / "bin");
  ASSERT_EQ(::symlink((root + "/Contents/MacOS/game").c_str(), link.c_str()), 0);

  // The archive calls its bundle New.app, yet it takes the place and name of Game.app. applyFrom
  // also records the resolved executable, which is why the relaunch below reports the path in the
  // bundle although it is given the link.
  const auto [outcome, err] =
      su::applyFrom(link, MakeZip(BundleEntries("New.app", "game", recorderScript(tmp.path()))));
  ASSERT_FALSE(err) << err.Message();
  auto rerr = su::relaunchFrom(link, {"--channel", "beta"});
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_EQ(recorded(), (std::vector<std::string>{root + "/Contents/MacOS/game", "--channel", "beta"}));
}

TEST_F(Relaunch, NewBundleWithoutTheOldExecutableNameCannotBeStarted) {
  const std::string root = tmp / "Applications/Game.app";
  MakeBundle(root);
  const std::string exe = root + "/Contents/MacOS/game";
  // The swap itself succeeds, since the new bundle does hold a non-empty executable. The recorded
  // path still ends in "game", so the mismatch surfaces only at the relaunch.
  const auto [outcome, err] = su::applyFrom(exe, MakeZip(BundleEntries("Game.app", "renamed", "#!/bin/sh\n")));
  ASSERT_FALSE(err) << err.Message();
  auto rerr = su::relaunchFrom(exe, {});
  ASSERT_TRUE(rerr);
  EXPECT_EQ(rerr.Message(), "fork/exec " + exe + ": No such file or directory");
}

}  // namespace
