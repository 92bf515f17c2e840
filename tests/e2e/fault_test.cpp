// The built launcher against services that fail and documents that lie: every run ends with
// the failed step's error and status 1 (or succeeds where the fault is not its business),
// keeps what an earlier run installed, and writes nothing outside the base path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "tests/e2e/world.hpp"

namespace veldan::testing {
namespace {

using nlohmann::json;
using TreeMap = std::map<std::string, std::string>;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

TEST(Faults, BrokenBundleServiceFailsTheRunAndKeepsTheInstallation) {
  const std::string v2 = "client jar v2, a little longer";
  struct Row {
    std::string path;  // "manifest" or "file": the client manifest, or the one changed file
    Fault fault;
    std::string error;  // part of the error line
  };
  const std::vector<Row> rows = {
      {"manifest", Fault::Reset, "Get \\\""},
      {"manifest", Fault::Short, "Get \\\""},
      {"manifest", Fault::RedirectLoop, "stopped after 10 redirects"},
      {"manifest", Fault::Status500, "invalid response server status: 500"},
      {"manifest", Fault::Status404, "invalid response server status: 404"},
      {"file", Fault::Reset, "Get \\\""},
      {"file", Fault::Short, "Get \\\""},
      {"file", Fault::RedirectLoop, "stopped after 10 redirects"},
      {"file", Fault::Status500, ": 500 Internal Server Error"},
      {"file", Fault::Status404, ": 404 Not Found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + ": " + FaultName(row.fault));
    FaultyWorld fw;
    fw.PublishGame();
    ASSERT_EQ(fw.Run().status, 0);
    fw.w.launcher = VeldanQuickBin();  // each retried failure would wait 1 + 2 + 4 s
    const TreeMap installed = Bundles(fw.w.base);

    fw.PublishGame(v2);
    fw.host.Break(row.path == "manifest" ? "/game-client/" : "/files/" + Sha256Hex(v2), row.fault);
    const auto r = fw.Run();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "| ERROR | Failed to sync bundle error=\"")) << r.out;
    EXPECT_TRUE(has(r.out, row.error)) << r.out;
    EXPECT_TRUE(has(r.out, "| ERROR | Произошла ошибка при обновлении error=")) << r.out;
    EXPECT_EQ(Bundles(fw.w.base), installed);
    const auto names = fw.w.EventNames();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "VELDAN_ERROR");
  }
}

// The one wait of the response-header limit at this level, in the build with short limits (four
// attempts would take 47 s with the real ones); shorter faults are tested against the modules.
TEST(Faults, FileServerThatNeverAnswersFailsAfterTheHeaderLimit) {
  FaultyWorld fw;
  fw.PublishGame();
  ASSERT_EQ(fw.Run().status, 0);
  fw.w.launcher = VeldanQuickBin();
  const TreeMap installed = Tree(fw.w.base);
  const std::string v2 = "client jar v2";
  fw.PublishGame(v2);
  fw.host.Break("/files/" + Sha256Hex(v2), Fault::NoHeaders);
  const auto r = fw.Run();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "timeout awaiting response headers")) << r.out;
  EXPECT_EQ(Tree(fw.w.base), installed) << "nothing arrived, so nothing is kept";
}

// Telemetry is best effort: a project API that takes the posts and never answers them delays
// the end of the run by the header limit per batch (the short one of the quick build), and
// nothing else.
TEST(Faults, HangingTelemetryServerDoesNotStopTheRun) {
  World w;
  w.launcher = VeldanQuickBin();
  w.PublishGame();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> posts{0};
  HttpServer api;  // after what its handler uses, so that it stops first
  api.Serve("/api/channels", w.DefaultCatalogue().dump(), 200, "application/json");
  api.Post("/api/.*/telemetry", [&](const httplib::Request&, httplib::Response& res) {
    ++posts;
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
    res.status = 204;
  });
  const auto r = w.Veldan({"--no-gui", "--no-update", "--api-url=" + api.url()});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(w.JavaRecord().empty());
  EXPECT_TRUE(has(r.out, "| ERROR | Failed to send telemetry batch error=")) << r.out;
  EXPECT_TRUE(has(r.out, "timeout awaiting response headers")) << r.out;
  EXPECT_GE(posts.load(), 1);
}

// Links that something planted in an installed bundle, and catalogue or manifest paths that
// lead out of the base path or would be read only up to a NUL byte.
TEST(Faults, NothingIsWrittenOutsideTheBasePath) {
  using namespace std::string_literals;
  {
    SCOPED_TRACE("link planted in an installed bundle");
    World w;
    w.PublishGame();
    ASSERT_EQ(w.Veldan({"--no-gui", "--no-update"}).status, 0);
    const std::string outside = w.tmp / "outside";
    WriteFile(outside + "/a.txt", "not the launcher's");
    ASSERT_FALSE(fsx::RemoveAll(w.base + "/game-client/assets"));
    ASSERT_EQ(::symlink(outside.c_str(), (w.base + "/game-client/assets").c_str()), 0);
    const auto r = w.Veldan({"--no-gui", "--no-update"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(Tree(outside), (TreeMap{{"a.txt", "not the launcher's"}}));
    EXPECT_EQ(ReadFile(w.base + "/game-client/assets/a.txt"), "asset");
  }
  struct Row {
    const char* name;
    std::string clientSelector;
    std::vector<ManifestFile> clientFiles;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"selector climbing out", "game-client:../outside", {{"x", "x"}}, "leads outside the base path"},
      {"selector naming the base path's parent up to a NUL", "game-client:..\0"s, {{"x", "x"}}, "holds a NUL byte"},
      {"delete selector naming the base path's parent up to a NUL",
       "!game-client:..\0"s,
       {{"x", "x"}},
       "holds a NUL byte"},
      {"manifest path naming the bundle's parent up to a NUL",
       "game-client",
       {{"..\0"s, "y"}, {"x", "x"}},
       "holds a NUL byte"},
      {"absolute manifest path", "game-client", {{"/etc/veldan-test", "y"}, {"../up", "z"}}, "leads outside"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.PublishGame();
    ASSERT_EQ(w.Veldan({"--no-gui", "--no-update"}).status, 0);
    ASSERT_FALSE(w.JavaRecord().empty());  // the client writes it on its own time
    WriteFile(w.base + "/channel.json", "{\"channel\":\"live\"}");
    WriteFile(w.tmp / "beside/keep", "beside the base path");
    const TreeMap before = Tree(w.tmp.path());
    auto cat = w.DefaultCatalogue();
    cat["channels"]["live"]["client"] = row.clientSelector;
    w.SetCatalogue(cat);
    w.Publish("game-client", "client", "2", row.clientFiles);
    const auto r = w.Veldan({"--no-gui", "--no-update"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, row.error)) << r.out;
    auto after = Tree(w.tmp.path());
    // The one new file the absolute path makes stays inside the bundle, and what was fetched
    // ahead of the refused file's turn waits in the launcher's own folder.
    after.erase("base/game-client/etc/veldan-test");
    auto launcherFiles = [](const auto& e) { return e.first.starts_with("base/.veldan/"); };
    std::erase_if(after, launcherFiles);
    auto beforeBundles = before;
    std::erase_if(beforeBundles, launcherFiles);
    EXPECT_EQ(after, beforeBundles);
    EXPECT_FALSE(Exists("/etc/veldan-test"));
  }
}

TEST(Faults, JavaInheritsNoDescriptorOfTheLauncher) {
  if (!Exists("/proc/self/fd")) GTEST_SKIP() << "no /proc to list descriptors";
  World w;
  w.PublishGame();
  // Listed by ls, which holds its own directory at 3.
  w.Publish(w.JreName(), "jre", "17",
            {{"bin/java",
              "#!/bin/sh\nls /proc/self/fd > \"$VELDAN_TEST_RECORD.tmp\"\n"
              "mv \"$VELDAN_TEST_RECORD.tmp\" \"$VELDAN_TEST_RECORD\"\n"}});
  const auto r = w.Veldan({"--no-gui", "--no-update"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(w.JavaRecord(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

}  // namespace
}  // namespace veldan::testing
