// The built launcher against file servers that answer what was not asked, manifests that give
// no size, a link that moves slowly, and an installation whose files were swapped for links
// and FIFOs before an offline start. Every run ends (or repairs and launches) as it should
// within its time limit, nothing outside the base path changes, and the installation verifies
// afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <functional>
#include <mutex>

#include "tests/e2e/world.hpp"

namespace veldan::testing {
namespace {

using namespace std::chrono_literals;
using TreeMap = std::map<std::string, std::string>;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

const std::string jarPath = "tessik/lib/game.jar";
const std::string installedJar = "/game-client/tessik/lib/game.jar";  // under the base path

// A content long enough to be cut in several pieces.
std::string jarContent() {
  std::string s;
  for (int i = 0; s.size() < 6000; ++i) s += "client jar line " + std::to_string(i) + "\n";
  return s;
}

void expectVerifies(World& w) {
  const auto r = w.Veldan({"--no-gui", "--no-update"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* line : {"Downloading new file", "File seems to be corrupted", "Removed file"}) {
    EXPECT_FALSE(has(r.out, line)) << r.out;
  }
}

// The first N of a "Range: bytes=N-" header, or -1 without one.
int64_t rangeAsked(const std::string& head) {
  const auto at = head.find("Range: bytes=");
  if (at == std::string::npos) return -1;
  int64_t v = -1;
  const char* p = head.data() + at + 13;
  std::from_chars(p, head.data() + head.size(), v);
  return v;
}

// The game with its client jar served by handler (one request per connection) instead of the
// bundle service, and an outside directory that no run may touch.
struct JarWorld {
  World w;
  std::string jar = jarContent();
  std::string outside;
  TreeMap outsideBefore;
  std::atomic<int> requests{0}, ranged{0};
  using Answer = std::function<void(int fd, int64_t range)>;
  // Set by the test while the server runs: the launcher's connection is no synchronisation
  // that the server's threads and the test's could rely on.
  void setAnswer(Answer a) {
    std::lock_guard lock(answerMu);
    answer = std::move(a);
  }
  std::mutex answerMu;
  Answer answer;
  RawServer raw{[this](int fd) {
    const std::string head = ReadRequestHead(fd);
    if (head.empty()) return;
    ++requests;
    const int64_t range = rangeAsked(head);
    if (range >= 0) ++ranged;
    Answer a;
    {
      std::lock_guard lock(answerMu);
      a = answer;
    }
    if (a) a(fd, range);
  }};

  JarWorld() {
    w.launcher = VeldanQuickBin();
    w.PublishGame();
    w.Publish("game-client", "client", "1.0", {{jarPath, jar, {}, raw.url() + "/game.jar"}, {"assets/a.txt", "asset"}});
    outside = w.tmp / "outside";
    WriteFile(outside + "/keep", "not the launcher's");
    WriteFile(outside + "/tree/" + Sha256Hex(jar), jar);
    outsideBefore = Tree(outside);
  }

  // The part of the jar that an earlier run left in its partial.
  void keepPartial(size_t n) { WriteFile(w.base + "/.veldan/partials/" + Sha256Hex(jar), jar.substr(0, n)); }

  RunResult run() {
    RunOptions opts;
    opts.timeout = 60s;
    ::unlink(w.recordPath.c_str());
    return w.Veldan({"--no-gui", "--no-update"}, opts);
  }

  void expectLaunched(const RunResult& r) {
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(has(r.out, "incorrect hash")) << r.out;
    EXPECT_FALSE(w.JavaRecord().empty()) << "the game started";
    EXPECT_TRUE(ReadFile(w.base + installedJar) == jar) << "the jar as published";
    EXPECT_EQ(Tree(outside), outsideBefore);
    expectVerifies(w);
  }
};

std::string head(int status, const std::string& extra, size_t length) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Partial Content") +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "Connection: close\r\n\r\n";
}

// "Content-Range: bytes first-last/total\r\n".
std::string contentRange(size_t first, size_t last, size_t total) {
  return "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(total) +
         "\r\n";
}

TEST(HostileUpdater, A206ThatAnswersNoRangeAskedIsAFreshStart) {
  struct Row {
    const char* name;
    size_t kept;  // bytes of the partial left by an earlier run (0: none, no Range is asked)
    // The answer to a ranged request, and to one without a range, given the jar.
    std::function<std::string(const std::string&)> toRange, toWhole;
    int maxRequests;
  };
  auto whole200 = [](const std::string& j) { return head(200, "", j.size()) + j; };
  auto whole206 = [](const std::string& j) { return head(206, contentRange(0, j.size() - 1, j.size()), j.size()) + j; };
  const std::vector<Row> rows = {
      {"Content-Range from 0 to a request from the middle", 2000, whole206, whole200, 1},
      {"no Content-Range", 2000, [](const std::string& j) { return head(206, "", j.size()) + j; }, whole200, 1},
      {"Content-Range from elsewhere", 2000,
       [](const std::string& j) {
         return head(206, contentRange(100, j.size() - 1, j.size()), j.size() - 100) + j.substr(100);
       },
       whole200, 2},
      {"a 206 to a request without Range", 0, whole206, whole206, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    JarWorld jw;
    jw.setAnswer([&](int fd, int64_t range) { WriteAll(fd, range >= 0 ? row.toRange(jw.jar) : row.toWhole(jw.jar)); });
    if (row.kept > 0) jw.keepPartial(row.kept);
    const auto r = jw.run();
    jw.expectLaunched(r);
    EXPECT_LE(jw.requests.load(), row.maxRequests) << r.out;
    EXPECT_FALSE(Exists(jw.w.base + "/.veldan/partials/" + Sha256Hex(jw.jar)));
  }
}

// Each attempt gets a sixth of the file further and is then cut: more cuts than the retry
// budget, every one of them progress.
TEST(HostileUpdater, ADownloadThatMovesOnWithEveryAttemptCompletes) {
  JarWorld jw;
  const size_t piece = jw.jar.size() / 6 + 1;
  jw.setAnswer([&](int fd, int64_t range) {
    const size_t from = range > 0 ? static_cast<size_t>(range) : 0;
    const std::string rest = jw.jar.substr(from);
    const std::string extra = range > 0 ? contentRange(from, jw.jar.size() - 1, jw.jar.size()) : "";
    WriteAll(fd, head(range > 0 ? 206 : 200, extra, rest.size()) + rest.substr(0, std::min(piece, rest.size())));
  });
  const auto r = jw.run();
  jw.expectLaunched(r);
  EXPECT_GE(jw.requests.load(), 6) << r.out;
  EXPECT_TRUE(has(r.out, "Retrying download")) << r.out;
}

TEST(HostileUpdater, AManifestWithoutASizeInstalls) {
  for (const bool absent : {false, true}) {
    SCOPED_TRACE(absent ? "Size absent" : "Size 0");
    World w;
    w.launcher = VeldanQuickBin();
    w.PublishGame();
    auto m = MakeManifest(w.bundles.url(), {.version = "1.0",
                                            .name = "game-client bundle",
                                            .code = "client",
                                            .files = {{jarPath, "client jar", {}, {}, 0}, {"assets/a.txt", "asset"}}});
    for (auto& f : m.json["Files"]) {
      if (absent) {
        f.erase("Size");
      } else {
        f["Size"] = 0;
      }
    }
    ServeManifest(w.bundles, "/game-client/", m);
    const std::string outside = w.tmp / "outside";
    WriteFile(outside + "/keep", "not the launcher's");
    const TreeMap outsideBefore = Tree(outside);
    const auto r = w.Veldan({"--no-gui", "--no-update"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(has(r.out, "longer than its manifest size")) << r.out;
    EXPECT_EQ(ReadFile(w.base + installedJar), "client jar");
    EXPECT_EQ(ReadFile(w.base + "/game-client/assets/a.txt"), "asset");
    EXPECT_FALSE(w.JavaRecord().empty());
    EXPECT_EQ(Tree(outside), outsideBefore);
    expectVerifies(w);
  }
}

TEST(HostileUpdater, AFailingFastLoadArchiveIsNamedInTheError) {
  World w;
  w.launcher = VeldanQuickBin();
  w.PublishGame();
  const std::string archive = w.bundles.url() + "/not-there.zip";
  auto m = MakeManifest(w.bundles.url(), {.version = "1.0",
                                          .name = "game-client bundle",
                                          .code = "client",
                                          .files = {{jarPath, "client jar"}},
                                          .fastLoad = ManifestFile{"", "archive", {}, archive}});
  ServeManifest(w.bundles, "/game-client/", m);
  const auto r = w.Veldan({"--no-gui", "--no-update"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "fetch \\\"" + archive + "\\\"")) << r.out;
  EXPECT_FALSE(has(r.out, "fetch \\\"\\\"")) << r.out;
}

TEST(HostileUpdater, OfflineRefusesLinksAndFifosInTheInstallation) {
  struct Row {
    const char* name;
    std::string kind;  // "fifo", "link" (to a matching file outside), "dir"
  };
  const std::vector<Row> rows = {
      {"a FIFO at a listed path", "fifo"},
      {"a link to a matching file outside", "link"},
      {"a directory at a listed path", "dir"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.PublishGame();
    ASSERT_EQ(w.Veldan({"--no-gui", "--no-update"}).status, 0);
    ASSERT_FALSE(w.JavaRecord().empty());
    const std::string outside = w.tmp / "outside";
    WriteFile(outside + "/game.jar", "client jar");
    const TreeMap outsideBefore = Tree(outside);
    const std::string local = w.base + installedJar;
    ASSERT_EQ(::unlink(local.c_str()), 0);
    if (row.kind == "fifo") {
      ASSERT_EQ(::mkfifo(local.c_str(), 0644), 0);
    } else if (row.kind == "link") {
      ASSERT_EQ(::symlink((outside + "/game.jar").c_str(), local.c_str()), 0);
    } else {
      WriteFile(local + "/inside", "not a jar");
    }
    ::unlink(w.recordPath.c_str());
    RunOptions opts;
    opts.timeout = 30s;
    const auto r = w.Veldan({"--no-gui", "--offline"}, opts);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, local + " does not match its manifest: start online to repair the installation")) << r.out;
    EXPECT_FALSE(Exists(w.recordPath)) << "nothing was started";
    EXPECT_EQ(Tree(outside), outsideBefore);

    // Online repairs it, and the repaired installation starts offline.
    EXPECT_EQ(w.Veldan({"--no-gui", "--no-update"}).status, 0);
    EXPECT_EQ(ReadFile(local), "client jar");
    EXPECT_EQ(Tree(outside), outsideBefore);
    expectVerifies(w);
    EXPECT_EQ(w.Veldan({"--no-gui", "--offline"}, opts).status, 0);
  }
}

}  // namespace
}  // namespace veldan::testing
