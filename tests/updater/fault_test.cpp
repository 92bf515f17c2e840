// Faults of the network and of the disk, and links planted in a destination: a synchronisation
// that fails keeps everything installed before, and nothing is ever written outside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/updater.hpp"
#include "tests/support/bundle_fixture.hpp"
#include "tests/support/fault_host.hpp"
#include "tests/support/support.hpp"
#include "tests/updater/recorder.hpp"

namespace veldan::updater {
namespace {

using testing::Fault;
using testing::FaultHost;
using testing::TempDir;
using TreeMap = std::map<std::string, std::string>;
using Files = std::vector<testing::ManifestFile>;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Short limits, so that a stall or a missing answer fails in well under a second.
Options quick() {
  Options o;
  o.http.connectTimeout = std::chrono::milliseconds(1000);
  o.http.responseHeaderTimeout = std::chrono::milliseconds(500);
  o.http.bodyStallTimeout = std::chrono::milliseconds(300);
  o.http.retryDelay = std::chrono::milliseconds(1);
  return o;
}

using testing::Tmpfs;

struct Faults : ::testing::Test {
  FaultHost host;  // first, so that it outlives every client
  TempDir tmp;
  std::string base = tmp / "base";
  test::Recorder rec;

  // Publishes bundle "b": the manifest at /b/, every file at /files/<digest>.
  void publish(const Files& files) {
    testing::ServeManifest(host, "/b/", testing::MakeManifest(host.url(), {.code = "b", .files = files}));
  }
  // One launcher run: a new client, an empty cache.
  errors::Error sync(const std::string& selector = "b") {
    rec.Clear();
    return NewUpdater(host.url(), base, quick())->SyncSelectorString(selector, rec.fn);
  }
  static std::string fileRequest(const std::string& content) { return "/files/" + testing::Sha256Hex(content); }
};

const Files v1 = {{"a.txt", "alpha"}, {"lib/b.jar", "bravo version one"}, {"lib/c.so", "charlie"}};
const Files v2 = {{"a.txt", "alpha"}, {"lib/b.jar", "bravo version two, somewhat longer"}, {"lib/c.so", "charlie"}};

TEST_F(Faults, BrokenServiceOnTheNextRunKeepsTheInstalledTree) {
  publish(v1);
  ASSERT_FALSE(sync());
  const TreeMap installed = testing::Tree(base);
  const std::string manifestUrl = host.url() + "/b/";
  const std::string fileUrl = host.url() + fileRequest(v2[1].content);

  struct Row {
    std::string path;  // what breaks: the manifest or the one changed file
    Fault fault;
    std::string error;  // a part of the error text
  };
  const std::vector<Row> rows = {
      {"/b/", Fault::Reset, "Get \"" + manifestUrl + "\": "},
      {"/b/", Fault::Short, "Get \"" + manifestUrl + "\": "},
      {"/b/", Fault::Stall, "body stalled"},
      {"/b/", Fault::NoHeaders, "timeout awaiting response headers"},
      {"/b/", Fault::RedirectLoop, "stopped after 10 redirects"},
      {"/b/", Fault::Status500, "invalid response server status: 500"},
      {"/b/", Fault::Status404, "invalid response server status: 404"},
      {fileRequest(v2[1].content), Fault::Reset, "Get \"" + fileUrl + "\": "},
      {fileRequest(v2[1].content), Fault::Short, "Get \"" + fileUrl + "\": "},
      {fileRequest(v2[1].content), Fault::Stall, "body stalled"},
      {fileRequest(v2[1].content), Fault::NoHeaders, "timeout awaiting response headers"},
      {fileRequest(v2[1].content), Fault::RedirectLoop, "stopped after 10 redirects"},
      {fileRequest(v2[1].content), Fault::Status500, "download " + fileUrl + ": 500 Internal Server Error"},
      {fileRequest(v2[1].content), Fault::Status404, "download " + fileUrl + ": 404 Not Found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + ": " + testing::FaultName(row.fault));
    publish(v2);
    host.Break(row.path, row.fault);
    auto err = sync();
    ASSERT_TRUE(err);
    EXPECT_TRUE(has(err.Message(), row.error)) << err.Message();
    auto after = testing::Tree(base);
    // What a broken body left waits for its resume beside the bundles, never in them.
    for (auto it = after.begin(); it != after.end();) {
      if (it->first.starts_with(".veldan/partials/")) {
        EXPECT_TRUE(v2[1].content.starts_with(it->second)) << it->first;
        it = after.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_EQ(after, installed) << "no file lost, none half-written, no temporary left";
    host.Break(row.path, Fault::None);
    publish(v1);
  }

  // Once the service is mended the new version goes in.
  publish(v2);
  ASSERT_FALSE(sync());
  EXPECT_EQ(testing::ReadFile(base + "/b/lib/b.jar"), v2[1].content);
}

// The first download of a run prunes the partials nobody resumed for a week: only files of the
// launcher's names, never a tree that stands among them.
TEST_F(Faults, ARunPrunesOldPartialsButNoTree) {
  const std::string dir = base + "/.veldan/partials";
  const std::string old = dir + "/" + std::string(64, 'a'), young = dir + "/" + std::string(64, 'b');
  const std::string tree = dir + "/" + std::string(64, 'c');
  testing::WriteFile(old, "left by a run long ago");
  testing::WriteFile(young, "left by the last run");
  testing::WriteFile(tree + "/inside", "someone's");
  const timeval longAgo[2] = {{1000000000, 0}, {1000000000, 0}};
  for (const std::string& p : {old, tree}) ASSERT_EQ(::lutimes(p.c_str(), longAgo), 0) << p;

  publish(v1);
  ASSERT_FALSE(sync());
  EXPECT_FALSE(testing::Exists(old));
  EXPECT_TRUE(testing::Exists(young));
  EXPECT_EQ(testing::ReadFile(tree + "/inside"), "someone's");
}

TEST_F(Faults, TooSmallADiskFailsBeforeAnyDownloadAndKeepsTheOldContent) {
  Tmpfs disk(base);
  if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  publish(v1);
  ASSERT_FALSE(sync());
  const TreeMap installed = testing::Tree(base);

  Files big = v1;
  big[1].content = std::string(256 * 1024, 'x');  // more than the disk holds
  publish(big);
  auto err = sync();
  ASSERT_TRUE(err);
  EXPECT_TRUE(has(err.Message(), "not enough free space in " + base + "/b for bundle b: 256.0 KiB needed, "))
      << err.Message();
  EXPECT_EQ(host.count(fileRequest(big[1].content)), 0) << "nothing is fetched that cannot be kept";
  EXPECT_EQ(testing::Tree(base), installed);

  // A first installation that does not fit fails just as plainly and stays in its directory.
  auto fresh = sync("b:fresh");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(has(fresh.Message(), "not enough free space in " + base + " for bundle b: ")) << fresh.Message();
  EXPECT_EQ(host.count(fileRequest(big[1].content)), 0);
  for (const auto& [path, content] : testing::Tree(base)) {
    if (path.starts_with("b/")) {
      EXPECT_EQ(content, installed.at(path));
    } else {
      EXPECT_TRUE(path.starts_with("fresh/")) << path;
      EXPECT_FALSE(has(path, std::string(fsx::tempMarker))) << path;
    }
  }
}

// A file replaced by one of the same size needs room for both until the rename: the run says
// so before it writes, instead of failing half-way with "No space left on device".
TEST_F(Faults, AReplacementOfTheSameSizeThatDoesNotFitFailsBeforeItsDownload) {
  Tmpfs disk(base);
  if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  Files old = v1;
  old[1].content = std::string(40 * 1024, 'o');
  publish(old);
  ASSERT_FALSE(sync());
  const TreeMap installed = testing::Tree(base);

  Files same = old;
  same[1].content = std::string(40 * 1024, 'n');
  publish(same);
  auto err = sync();
  ASSERT_TRUE(err);
  EXPECT_TRUE(has(err.Message(), "not enough free space in " + base + "/b/lib for bundle b: 40.0 KiB needed, "))
      << err.Message();
  EXPECT_EQ(host.count(fileRequest(same[1].content)), 0) << "nothing is fetched that cannot be kept";
  EXPECT_EQ(testing::Tree(base), installed);
}

TEST_F(Faults, ReadOnlyDestinationFailsAndChangesNothing) {
  publish(v1);
  Tmpfs disk(base, "1m");
  ASSERT_FALSE(sync());
  testing::WriteFile(base + "/b/stray", "not listed");
  const TreeMap installed = testing::Tree(base);
  std::string reason;
  if (disk.ok()) {
    if (!disk.RemountReadOnly()) GTEST_SKIP() << "cannot remount read-only";
    reason = "Read-only file system";
  } else if (::geteuid() != 0) {
    for (const char* d : {"/b", "/b/lib"}) ::chmod((base + d).c_str(), 0555);
    reason = "Permission denied";
  } else {
    GTEST_SKIP() << "root without mount ignores permission bits";
  }

  publish(v2);
  auto err = sync();
  ASSERT_TRUE(err);
  EXPECT_TRUE(has(err.Message(), reason)) << err.Message();
  publish(v1);
  auto stray = sync();  // only the stray to remove
  ASSERT_TRUE(stray);
  EXPECT_TRUE(has(stray.Message(), "remove " + base + "/b/stray: " + reason)) << stray.Message();
  EXPECT_EQ(testing::Tree(base), installed);
}

// A destination may hold links that something else planted: none of them may carry a write,
// or a removal, to where it points.
TEST_F(Faults, LinksPlantedInTheDestinationCarryNothingOutside) {
  struct Row {
    const char* name;
    std::string linkAt;  // under the destination
    std::string target;  // the link's text; "OUT" stands for the outside directory
    TreeMap outside;     // what the outside directory holds before (and after)
  };
  const std::vector<Row> rows = {
      {"directory link to an empty directory", "lib", "OUT", {}},
      {"directory link to a matching copy", "lib", "OUT", {{"b.jar", v1[1].content}, {"c.so", "charlie"}}},
      {"directory link to a damaged copy", "lib", "OUT", {{"b.jar", "victim"}}},
      {"relative directory link", "lib", "../../outside", {{"keep", "k"}}},
      {"dangling directory link", "lib", "OUT/absent", {}},
      {"directory link to a file", "lib", "OUT/file", {{"file", "victim"}}},
      {"link one level deeper", "lib/deep", "OUT", {{"c", "victim"}}},
      {"link in a file's place, to a damaged file", "lib/b.jar", "OUT/victim", {{"victim", "victim"}}},
  };
  Files files = v1;
  files.push_back({"lib/deep/c", "delta"});
  publish(files);
  TreeMap want;
  for (const auto& f : files) want[f.path] = f.content;

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    base = t / "base";
    const std::string outside = t / "outside";
    ::mkdir(outside.c_str(), 0755);
    for (const auto& [path, content] : row.outside) testing::WriteFile(outside + "/" + path, content);
    for (const bool installedBefore : {false, true}) {
      ASSERT_FALSE(fsx::RemoveAll(base + "/b"));
      if (installedBefore) {
        ASSERT_FALSE(sync());
      }
      ASSERT_FALSE(fsx::MkdirAll(paths::Dir(base + "/b/" + row.linkAt), 0755));
      (void)fsx::RemoveAll(base + "/b/" + row.linkAt);
      std::string text = row.target;
      if (text.starts_with("OUT")) text = outside + text.substr(3);
      ASSERT_EQ(::symlink(text.c_str(), (base + "/b/" + row.linkAt).c_str()), 0);

      auto err = sync();
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(testing::Tree(outside), row.outside) << "installed before: " << installedBefore;
      EXPECT_EQ(testing::Tree(base + "/b"), want) << "installed before: " << installedBefore;
      struct stat st {};
      EXPECT_EQ(::lstat((base + "/b/lib").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << "the bundle's directory is a real one again";
    }
  }
}

TEST_F(Faults, AbsoluteManifestPathsStayInside) {
  publish({{"/abs/x", "x"}, {"//twice", "t"}});
  ASSERT_FALSE(sync());
  EXPECT_EQ(testing::Tree(tmp.path()), (TreeMap{{"base/b/abs/x", "x"}, {"base/b/twice", "t"}}));
  ASSERT_FALSE(sync());
  EXPECT_EQ(testing::Tree(tmp.path()), (TreeMap{{"base/b/abs/x", "x"}, {"base/b/twice", "t"}}));
  EXPECT_EQ(rec.Count(PROGRESS_FILE_REMOVED), 0);
}

// No file name can hold a NUL byte, and the system would read such a path only up to it:
// "..\0" would name the parent of the destination.
TEST_F(Faults, NulBytesInPathsAndDestinationsAreRefused) {
  using namespace std::string_literals;
  testing::WriteFile(base + "/channel.json", "{\"channel\":\"live\"}");
  testing::WriteFile(base + "/other/keep", "another bundle");
  for (const std::string& path : {"..\0"s, "..\0/x"s, "lib/..\0"s, "a\0b"s}) {
    SCOPED_TRACE(testing::Sha256Hex(path));
    publish({{"a.txt", "alpha"}, {path, "evil"}});
    for (const bool installedBefore : {false, true}) {
      ASSERT_FALSE(fsx::RemoveAll(base + "/b"));
      if (installedBefore) testing::WriteFile(base + "/b/lib/x", "x");
      auto err = sync();
      ASSERT_TRUE(err);
      EXPECT_TRUE(has(err.Message(), "refuse manifest file")) << err.Message();
      EXPECT_EQ(testing::ReadFile(base + "/channel.json"), "{\"channel\":\"live\"}");
      EXPECT_EQ(testing::ReadFile(base + "/other/keep"), "another bundle");
    }
  }
  publish(v1);
  ASSERT_FALSE(sync());
  const TreeMap before = testing::Tree(tmp.path());
  for (const std::string& selector : {"b:..\0"s, "!b:..\0"s, "b:sub/..\0"s, "#b:..\0/x"s}) {
    SCOPED_TRACE(testing::Sha256Hex(selector));
    auto err = sync(selector);
    ASSERT_TRUE(err);
    EXPECT_TRUE(has(err.Message(), "selector destination")) << err.Message();
    EXPECT_EQ(testing::Tree(tmp.path()), before);
  }
}

}  // namespace
}  // namespace veldan::updater
