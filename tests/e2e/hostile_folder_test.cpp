// The built launcher with damaged or hostile state in its own folder: links, FIFOs, files and
// directories where the folder, its partials or its files belong, and a launcher that holds
// the lock. Every run ends (or repairs and launches) as it should within its time limit,
// nothing outside the base path changes, and the installation verifies afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/publish/publish.hpp"
#include "internal/signing/key.hpp"
#include "internal/state/state.hpp"
#include "tests/e2e/world.hpp"
#include "tests/support/devserver.hpp"

namespace veldan::testing {
namespace {

using namespace std::chrono_literals;
using TreeMap = std::map<std::string, std::string>;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Older than any partial the launcher keeps, so that a clean-up that strays would take it.
void makeOld(const std::string& path) {
  // Both entries, access and modification time, are set to 1,000,000,000 seconds after the epoch,
  // which is in September 2001.
  const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  // lutimes changes a link itself and not what it points to. A failed ASSERT here leaves only this
  // helper, so the calling test goes on with the failure recorded.
  ASSERT_EQ(::lutimes(path.c_str(), old), 0) << path;
}

// Runs the launcher once more on the same world, so it belongs after the checks on the run under
// test, whose Java record and folder it may change.
void expectVerifies(World& w) {
  const auto r = w.Veldan({"--no-gui", "--no-update"});
  EXPECT_EQ(r.status, 0) << r.out;
  // A run that repaired damage could end with status 0 too; only the absence of these lines shows
  // that there was nothing left to mend.
  for (const char* line : {"Downloading new file", "File seems to be corrupted", "Removed file"}) {
    EXPECT_FALSE(has(r.out, line)) << r.out;
  }
}

TEST(HostileFolder, WhatStandsInTheLaunchersPlaceIsReplacedAndTheGameStarts) {
  struct Row {
    const char* name;
    std::string at;    // under the base path
    std::string kind;  // "link" (to the outside directory), "file", "fifo", "dir"
  };
  const std::vector<Row> rows = {
      {".veldan is a link", ".veldan", "link"},
      {".veldan is a regular file", ".veldan", "file"},
      {".veldan is a FIFO", ".veldan", "fifo"},
      {"partials is a link", ".veldan/partials", "link"},
      {"partials is a regular file", ".veldan/partials", "file"},
      {"lock is a directory", ".veldan/lock", "dir"},
      {"lock is a FIFO", ".veldan/lock", "fifo"},
      {"lock is a link", ".veldan/lock", "link"},
      {"last-launch.json is a FIFO", ".veldan/last-launch.json", "fifo"},
      {"last-launch.json is a directory", ".veldan/last-launch.json", "dir"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.PublishGame();
    ASSERT_EQ(w.Veldan({"--no-gui", "--no-update"}).status, 0);
    // The client writes its record on its own time. Once it is seen here, the unlink further down
    // removes a finished record, and a later one can only come from the second run.
    ASSERT_FALSE(w.JavaRecord().empty());
    const TreeMap installed = Bundles(w.base);
    // What a stray clean-up or write would take: old files, a subtree, a partial's name.
    const std::string outside = w.tmp / "outside";
    WriteFile(outside + "/" + std::string(64, 'a'), "named like a partial");
    WriteFile(outside + "/tree/keep", "written minutes ago");
    // With .veldan linked to the outside directory, .veldan/partials resolves to this folder; with
    // partials itself linked, the file named with 64 times 'a' is what lies directly in reach.
    WriteFile(outside + "/partials/" + std::string(64, 'b'), "a partial of someone else's");
    // Directories are aged after all writes, since creating an entry would renew their
    // modification time. tree/keep stays fresh inside an old directory, so a clean-up that judges
    // the subtree by its top would be noticed.
    for (const char* p : {"", "/tree", "/partials"}) makeOld(outside + p);
    makeOld(outside + "/" + std::string(64, 'a'));
    makeOld(outside + "/partials/" + std::string(64, 'b'));
    const TreeMap outsideBefore = Tree(outside);

    const std::string path = w.base + "/" + row.at;
    // The name must be free, as symlink and mkfifo fail on an existing entry. For the rows at
    // .veldan this drops the whole folder, records included.
    std::filesystem::remove_all(path);
    if (row.kind == "link") {
      // The lock is opened as a file, so its link leads to a regular file outside; a link to the
      // directory would not show whether the launcher locks or writes through it.
      const std::string target = row.at.ends_with("lock") ? outside + "/" + std::string(64, 'a') : outside;
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    } else if (row.kind == "file") {
      WriteFile(path, "not the launcher's");
    } else if (row.kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
      // The entry inside makes the directory non-empty, so removing it with a plain rmdir would
      // not be enough.
      WriteFile(path + "/inside", "not the launcher's");
    }
    ::unlink(w.recordPath.c_str());
    RunOptions opts;
    // Opening a FIFO can block until the other end is opened, and nobody opens it here; the limit
    // turns such a hang into a failure.
    opts.timeout = 60s;
    const auto r = w.Veldan({"--no-gui", "--no-update"}, opts);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "| WARN  | Replaced an entry of the launcher's folder")) << r.out;
    EXPECT_FALSE(has(r.out, "Cannot lock the installation")) << r.out;
    EXPECT_FALSE(w.JavaRecord().empty()) << "the game started";
    EXPECT_EQ(Bundles(w.base), installed);
    EXPECT_EQ(Tree(outside), outsideBefore);
    struct stat st {};
    // lstat looks at the entry itself. With stat, a link to the outside directory left in place
    // would pass as a directory.
    ASSERT_EQ(::lstat((w.base + "/.veldan").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(::lstat((w.base + "/.veldan/lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "no lock was taken";
    expectVerifies(w);
  }
}

// Online, a FIFO in the record's place is replaced and the game starts; offline, it counts as no
// record at all, and the run must end with status 1 without waiting on it.
TEST(HostileFolder, OfflineWithAFifoForItsRecordEndsWithTheClearError) {
  World w;
  w.PublishGame();
  ASSERT_EQ(w.Veldan({"--no-gui", "--no-update"}).status, 0);
  ASSERT_FALSE(w.JavaRecord().empty());
  ::unlink(w.recordPath.c_str());
  const std::string record = w.base + "/.veldan/last-launch.json";
  ::unlink(record.c_str());
  ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
  RunOptions opts;
  opts.timeout = 30s;
  const auto r = w.Veldan({"--no-gui", "--offline"}, opts);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "no launch record at " + record + ": start online once")) << r.out;
  EXPECT_FALSE(Exists(w.recordPath)) << "java was started";
}

// A launcher that holds the lock and does not finish: the next one says whom it waits for, and
// goes on once the lock is free.
TEST(HostileFolder, AWaitingLauncherNamesTheHoldersProcess) {
  World w;
  w.PublishGame();
  ASSERT_EQ(w.Veldan({"--no-gui", "--no-update"}).status, 0);
  ASSERT_FALSE(w.JavaRecord().empty());
  ::unlink(w.recordPath.c_str());
  // The test process itself takes the lock, which is why the line expected below carries its own
  // getpid().
  auto held = state::Lock::Acquire(w.base, nullptr);
  ASSERT_TRUE(held) << held.error().Message();
  // The main thread is blocked in the run, so another one has to release the lock. No ASSERT may
  // stand between here and the join: returning early would destroy a joinable thread, which
  // terminates the process, and the thread uses held by reference.
  std::thread releaser([&] {
    std::this_thread::sleep_for(5s);  // the run reaches the lock within a second or two
    held->Release();
  });
  const auto r = w.Veldan({"--no-gui", "--no-update"});
  releaser.join();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "| INFO  | Waiting for another launcher to finish lock=" + w.base +
                             "/.veldan/lock pid=" + std::to_string(::getpid())))
      << r.out;
  EXPECT_FALSE(w.JavaRecord().empty()) << "the game started";
}

// The launcher that trusts the test keys, on a publication signed with them and served by the
// development server: its serial records are read like every file of its folder.
TEST(HostileFolder, SignedRunsReadTheirSerialsSafely) {
  struct Row {
    const char* name;
    std::function<void(const std::string& dir)> arrange;  // dir: the launcher's folder
    std::string line;
  };
  // The serial in the second row is 2^64 - 1: well-formed JSON, but above the signed 64-bit
  // maximum of 9223372036854775807.
  const std::vector<Row> rows = {
      {"serials.json is a FIFO",
       [](const std::string& dir) {
         ::unlink((dir + "/serials.json").c_str());
         ASSERT_EQ(::mkfifo((dir + "/serials.json").c_str(), 0644), 0);
       },
       "| WARN  | Replaced an entry of the launcher's folder found=FIFO"},
      {"serial out of range",
       [](const std::string& dir) { WriteFile(dir + "/serials.json", "{\"catalogue\":18446744073709551615}"); },
       "| WARN  | Signature serials unreadable, starting afresh"},
      {".veldan is a regular file",
       [](const std::string& dir) {
         // The folder has to go first, since a regular file cannot be written where a directory
         // stands; the earlier serials go with it.
         std::filesystem::remove_all(dir);
         WriteFile(dir, "not the launcher's");
       },
       "| WARN  | Replaced an entry of the launcher's folder found=\"regular file\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the server, so that it is destroyed after it and the served directory
    // outlasts its user.
    TempDir tmp;
    const std::string pub = tmp / "pub", base = tmp / "base", record = tmp / "java-record.txt";
    WriteFile(tmp / "channels.json",
              R"({"default":"live","channels":{"live":{"updater":"{{base}}/bundles","java":17,"client":"game/client",)"
              R"("client_main_class":"app.Main","environment":"live"}}})");
    std::filesystem::create_directories(pub);
    // Two keys are in play: the server is given test key 2, while the bundles below are signed
    // with key 1.
    DevServer srv({"--dir", pub, "--channels", tmp / "channels.json", "--sign-key", TestKeyPath(2)});
    const auto key = signing::PrivateKey::Load(TestKeyPath(1));
    ASSERT_TRUE(key);
    const std::string os = std::string(buildinfo::buildOS) + "-" + buildinfo::buildArch;
    int n = 0;
    auto publishBundle = [&](const std::string& bundle, const std::string& version,
                             const std::map<std::string, std::string>& files) {
      // Each bundle gets a source directory of its own, src/0, src/1 and so on, so that no file of
      // one is published with the next.
      const std::string src = tmp / ("src/" + std::to_string(n++));
      // Every file is made executable, which bin/java needs in order to start.
      for (const auto& [path, content] : files) WriteFile(src + "/" + path, content, 0755);
      publish::Options o;
      o.source = src;
      o.out = pub;
      o.bundle = bundle;
      o.baseUrl = srv.url;
      o.name = bundle;
      // The part after the last slash: for "game/client" rfind gives 4 and substr(5) gives
      // "client". A name without a slash would be kept whole, as npos + 1 wraps to 0.
      o.code = bundle.substr(bundle.rfind('/') + 1);
      o.version = version;
      o.signKey = &*key;
      auto r = publish::Publish(o);
      ASSERT_TRUE(r) << r.error().Message();
    };
    publishBundle("quorin/jre-17-" + os, "17", {{"bin/java", StubJava()}, {"lib/modules", "runtime modules"}});
    publishBundle("game/client", "1", {{"tessik/lib/game.jar", "client v1"}});
    // launch() does not pass --no-update, so the launcher's own bundle is published beside the
    // game's, its version being the built one with ".9" appended.
    publishBundle(std::string("orkam/veldan-") + buildinfo::buildOS, std::string(buildinfo::appVersion) + ".9",
                  {{"veldan.zip", "zip"}});
    // Removes the record first, so that finding it afterwards proves this launch started Java.
    // There is no World here, so the environment is put together by hand; NO_COLOR keeps the
    // output plain for the text comparisons.
    auto launch = [&] {
      ::unlink(record.c_str());
      RunOptions opts;
      opts.env = {"VELDAN_TEST_RECORD=" + record, "NO_COLOR=1"};
      opts.unset = {"VELDAN_UPDATED"};
      opts.timeout = 60s;
      // Qualified because inside a TEST body a plain Run would find the member of gtest's Test
      // class first.
      return testing::Run(VeldanSignedBin(), {"--no-gui", "--api-url", srv.url, "--base-path", base}, opts);
    };
    const auto first = launch();
    ASSERT_EQ(first.status, 0) << first.out;
    // Waits for the first client's record before the second launch deletes it; written late, it
    // could pass for the second one's.
    ASSERT_TRUE(WaitFor([&] { return Exists(record); }, 10s));
    const TreeMap installed = Bundles(base);
    // The damage is done between two runs, when the first has already left its serials in the
    // folder.
    row.arrange(base + "/.veldan");
    const auto r = launch();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, row.line)) << r.out;
    EXPECT_TRUE(WaitFor([&] { return Exists(record); }, 10s)) << "the game started";
    EXPECT_EQ(Bundles(base), installed);
    // Each arrangement destroys the earlier serials, so this entry, keyed by bundle and then by
    // server URL, must come from the second run.
    EXPECT_TRUE(has(ReadFile(base + "/.veldan/serials.json"), "\"game/client\":{\"" + srv.url)) << "recorded anew";
  }
}

}  // namespace
}  // namespace veldan::testing
