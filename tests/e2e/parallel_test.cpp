// Many transfers at once through the built launcher: several in flight, reports in manifest
// order exactly as one at a time, the first failure in manifest order is the run's, and a run
// killed half-way leaves a tree the next run completes.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/proc/proc.hpp"
#include "tests/e2e/world.hpp"

namespace veldan::testing {
namespace {

using namespace std::chrono_literals;

constexpr int fileCount = 300;

std::string pathOf(int i) { return "assets/" + std::to_string(i / 50) + "/file-" + std::to_string(i) + ".dat"; }
std::string contentOf(int i) {
  return "content of file " + std::to_string(i) + std::string(static_cast<size_t>(i * 37 % 5000), 'x');
}

// A world whose client bundle holds fileCount small files, each answered after a pause, with the
// largest number of requests in flight at once recorded.
struct ManyFiles {
  World w;
  std::atomic<int> inFlight{0}, most{0};
  std::atomic<int> failing{-1};  // a file answered 404

  explicit ManyFiles(std::chrono::milliseconds pause) {
    w.PublishGame();
    ManifestSpec spec{.version = "2", .name = "client bundle", .code = "client"};
    spec.files.push_back({.path = "tessik/lib/game.jar", .content = "client jar"});
    for (int i = 0; i < fileCount; ++i) {
      spec.files.push_back({.path = pathOf(i),
                            .url = w.bundles.url() + "/slow/" + std::to_string(i),
                            .size = static_cast<int64_t>(contentOf(i).size()),
                            .sha256 = Sha256Hex(contentOf(i))});
    }
    ServeManifest(w.bundles, "/game-client/", MakeManifest(w.bundles.url(), spec));
    w.bundles.Get(R"(/slow/(\d+))", [this, pause](const httplib::Request& req, httplib::Response& res) {
      const int i = std::stoi(req.matches[1]);
      const int now = ++inFlight;
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(pause);
      --inFlight;
      if (i == failing.load()) {
        res.status = 404;
        res.set_content("gone", "text/plain");
        return;
      }
      res.set_content(contentOf(i), "application/octet-stream");
    });
  }
  RunResult run(std::vector<std::string> env = {}) {
    RunOptions opts;
    opts.env = std::move(env);
    return w.Veldan({"--no-gui", "--no-update"}, opts);
  }
};

// The log lines of a run without their times.
std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> kept;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (const size_t bar = line.find(" | "); bar != std::string::npos) line = line.substr(bar);
    // The session and the log file differ from run to run; the telemetry sender writes from
    // its own thread, whenever a batch goes.
    if (line.find("session=") == std::string::npos && line.find(" telemetry ") == std::string::npos &&
        line.find("Writing the log file") == std::string::npos) {
      kept.push_back(line);
    }
    start = end + 1;
  }
  return kept;
}

TEST(Parallel, SeveralInFlightAndTheSameLinesAsOneAtATime) {
  ManyFiles parallel(20ms);
  const auto r = parallel.run();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_GE(parallel.most.load(), 4) << "transfers ran one after another";
  for (int i = 0; i < fileCount; ++i) ASSERT_EQ(ReadFile(parallel.w.base + "/game-client/" + pathOf(i)), contentOf(i));

  ManyFiles single(1ms);
  const auto s = single.run({"VELDAN_SEQUENTIAL_FETCH=1"});
  ASSERT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(single.most.load(), 1);
  auto a = lines(r.out), b = lines(s.out);
  // The two worlds serve from different ports: the addresses in the lines differ.
  for (auto* side : {&a, &b}) {
    for (auto& l : *side) {
      for (const World* w : {&parallel.w, &single.w}) {
        for (const std::string& url : {w->api.url(), w->bundles.url()}) {
          for (size_t at = l.find(url); at != std::string::npos; at = l.find(url)) l.replace(at, url.size(), "URL");
        }
        for (size_t at = l.find(w->base); at != std::string::npos; at = l.find(w->base))
          l.replace(at, w->base.size(), "BASE");
      }
    }
  }
  EXPECT_EQ(a.size(), b.size());
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    ASSERT_EQ(a[i], b[i]) << "line " << i;
  }
}

TEST(Parallel, TheFirstFailureInManifestOrderIsTheRunsAndWhatCameBeforeIsInPlace) {
  ManyFiles m(5ms);
  constexpr int k = 150;
  m.failing = k;
  const auto r = m.run();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("fetch \\\"" + pathOf(k) + "\\\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("404 Not Found"), std::string::npos) << r.out;
  for (int i = 0; i < k; ++i) EXPECT_EQ(ReadFile(m.w.base + "/game-client/" + pathOf(i)), contentOf(i)) << i;
  for (int i = k; i < fileCount; ++i) EXPECT_FALSE(Exists(m.w.base + "/game-client/" + pathOf(i))) << i;

  m.failing = -1;
  const auto again = m.run();
  ASSERT_EQ(again.status, 0) << again.out;
  for (int i = 0; i < fileCount; ++i) EXPECT_EQ(ReadFile(m.w.base + "/game-client/" + pathOf(i)), contentOf(i)) << i;
}

TEST(Parallel, ARunKilledHalfWayLeavesATreeTheNextRunCompletes) {
  ManyFiles m(10ms);
  const pid_t pid = m.w.StartVeldan();
  ASSERT_GT(pid, 0);
  const bool halfWay = WaitFor([&] { return Exists(m.w.base + "/game-client/" + pathOf(fileCount / 2)); }, 60s);
  ::kill(pid, SIGKILL);
  (void)proc::Wait(pid);
  ASSERT_TRUE(halfWay);

  const auto r = m.run();
  ASSERT_EQ(r.status, 0) << r.out;
  for (int i = 0; i < fileCount; ++i) EXPECT_EQ(ReadFile(m.w.base + "/game-client/" + pathOf(i)), contentOf(i)) << i;
  EXPECT_EQ(Tree(m.w.base + "/game-client").size(), static_cast<size_t>(fileCount) + 1) << "nothing left over";
}

}  // namespace
}  // namespace veldan::testing
