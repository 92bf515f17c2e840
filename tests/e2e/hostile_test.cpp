// The built launcher against hostile services and damaged local state: bodies that drip or
// never end, special files and links where a bundle's files belong, manifests that contradict
// themselves, two launchers at once on one installation, and stop requests in server mode.
// Every run ends (or repairs and launches) as it should, nothing outside the base path
// changes, and the installation verifies afterwards.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "tests/e2e/world.hpp"

namespace veldan::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using TreeMap = std::map<std::string, std::string>;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// text with every "{host}" replaced by host.
std::string withHost(std::string text, const std::string& host) {
  for (size_t at; (at = text.find("{host}")) != std::string::npos;) text.replace(at, 6, host);
  return text;
}

// A run after which the installation is found intact: nothing fetched, repaired or removed.
void expectVerifies(World& w, const std::vector<std::string>& args = {"--no-gui", "--no-update"}) {
  const auto r = w.Veldan(args);
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* line : {"Downloading new file", "File seems to be corrupted", "Removed file", "Fastloading"}) {
    EXPECT_FALSE(has(r.out, line)) << r.out;
  }
}

// The slow services of the table at once, each in a world of its own, in the build with short
// limits (the real ones take a minute each). A file is tried again after a slow attempt, as
// after any that may pass; one that drips on every try fails after its four, each bounded like
// this one.
TEST(Hostile, SlowBodiesEndTheRunWithinTheirLimits) {
  const std::string v2 = "client jar v2, dripping slowly";
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(quickStallLimit);
  const std::string tooSlow = fmt::format("too slow: less than 1024 bytes/s for {}s", limit.count());
  // Not before the limit (less a second for the clocks of two processes), well within a minute.
  const auto atLeast = limit - 1s;
  const auto within = limit + 55s;
  struct Row {
    const char* name;
    std::string where;  // "catalogue", "manifest" (the client's) or "file" (the changed jar)
    Fault fault;
    int status;
    std::vector<std::string> lines;  // parts of the output, "{host}" standing for the host's URL
    std::chrono::seconds atLeast, within;
  };
  const std::vector<Row> rows = {
      {"catalogue answers its headers, then nothing",
       "catalogue",
       Fault::HeadersOnly,
       1,
       {"| ERROR | Failed to fetch channels error=\"request channels: Get \\\"{host}/api/channels\\\": ",
        "| ERROR | Невозможно получить конфигурацию каналов error="},
       atLeast,
       within},
      {"catalogue sends its value, then nothing",
       "catalogue",
       Fault::Trailing,
       0,
       {"| INFO  | Using channel"},
       0s,
       30s},
      {"catalogue drips",
       "catalogue",
       Fault::Drip,
       1,
       {"Failed to fetch channels error=\"request channels: Get \\\"{host}/api/channels\\\": " + tooSlow},
       atLeast,
       within},
      {"manifest drips",
       "manifest",
       Fault::Drip,
       1,
       {"| ERROR | Failed to sync bundle error=\"Get \\\"{host}/game-client/\\\": " + tooSlow},
       atLeast,
       within},
      {"file drips on its first try",
       "file",
       Fault::DripOnce,
       0,
       {"| WARN  | Retrying download error=\"Get \\\"{host}/files/" + Sha256Hex(v2) + "\\\": " + tooSlow + "\""},
       atLeast,
       within},
  };
  // Worlds are made and installed one after the other; only the slow runs overlap.
  struct Case {
    explicit Case(const Row& r) : row(r) {}
    const Row& row;
    std::unique_ptr<FaultyWorld> fw = std::make_unique<FaultyWorld>();
    std::vector<std::string> args = {"--no-gui", "--no-update"};
    TreeMap installed;
    RunResult r;
    Clock::duration took{};
  };
  std::vector<Case> cases;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Case& c = cases.emplace_back(row);
    FaultyWorld& fw = *c.fw;
    fw.PublishGame();
    if (row.where == "catalogue") {
      json cat = fw.w.DefaultCatalogue();
      cat["channels"]["live"]["updater"] = fw.host.url();
      fw.host.Serve("/api/channels", cat.dump());
      fw.host.Break("/api/channels", row.fault);
      c.args.push_back("--api-url=" + fw.host.url());
    } else {
      // The installation each slow run starts from is made by the real build: the short limits
      // are for the faults alone, and on a loaded machine a sound answer may take longer.
      const RunResult first = fw.Run();
      ASSERT_EQ(first.status, 0) << first.out;
      c.installed = Bundles(fw.w.base);
      fw.PublishGame(v2);
      fw.host.Break(row.where == "manifest" ? "/game-client/" : "/files/" + Sha256Hex(v2), row.fault);
    }
  }
  for (auto& c : cases) c.fw->w.launcher = VeldanQuickBin();
  std::vector<std::thread> runs;
  for (auto& c : cases) {
    runs.emplace_back([&c] {
      RunOptions opts;
      opts.timeout = c.row.within + 10s;
      const auto start = Clock::now();
      c.r = c.fw->w.Veldan(c.args, opts);
      c.took = Clock::now() - start;
    });
  }
  for (auto& t : runs) t.join();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.name);
    const FaultyWorld& fw = *c.fw;
    EXPECT_EQ(c.r.status, c.row.status) << c.r.out;
    for (const auto& line : c.row.lines) EXPECT_TRUE(has(c.r.out, withHost(line, fw.host.url()))) << c.r.out;
    EXPECT_GE(c.took, c.row.atLeast);
    EXPECT_LT(c.took, c.row.within);
    if (c.row.where == "file") {
      EXPECT_EQ(ReadFile(fw.w.base + "/game-client/tessik/lib/game.jar"), v2);
    } else if (c.row.where != "catalogue") {
      EXPECT_EQ(Bundles(fw.w.base), c.installed);
    }
  }
}

// A document that never ends is refused at its cap, long before memory runs out.
TEST(Hostile, EndlessDocumentsFailTheRunAtTheirCap) {
  struct Row {
    const char* name;
    std::string where;  // "catalogue" or "manifest"
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"catalogue",
       "catalogue",
       {"| ERROR | Failed to fetch channels error=\"request channels: read {host}/api/channels: document is longer "
        "than 268435456 bytes\"",
        "| ERROR | Невозможно получить конфигурацию каналов error="}},
      {"manifest",
       "manifest",
       {"| ERROR | Failed to sync bundle error=\"read {host}/game-client/: document is longer than 268435456 bytes\"",
        "| ERROR | Произошла ошибка при обновлении error="}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FaultyWorld fw;
    fw.PublishGame();
    std::vector<std::string> args = {"--no-gui", "--no-update"};
    if (row.where == "catalogue") {
      fw.host.Serve("/api/channels", "");
      fw.host.Break("/api/channels", Fault::Endless);
      args.push_back("--api-url=" + fw.host.url());
    } else {
      fw.host.Break("/game-client/", Fault::Endless);
    }
    const auto r = fw.w.Veldan(args);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const auto& line : row.lines) EXPECT_TRUE(has(r.out, withHost(line, fw.host.url()))) << r.out;
    EXPECT_TRUE(has(r.out, "| ERROR | Veldan failed error=")) << r.out;
    if (row.where == "manifest") {
      const auto names = fw.w.EventNames();
      EXPECT_NE(std::find(names.begin(), names.end(), "VELDAN_ERROR"), names.end());
    }
  }
}

// A document within the cap that the memory cannot hold fails the step like any error, with
// the error line, the user's text and VELDAN_ERROR, never an abort.
TEST(Hostile, DocumentBeyondTheMemoryFailsTheRunWithoutAnAbort) {
  // Address-space limits and the sanitizers' shadow memory do not mix.
  const std::string cache = ReadFile(std::string(VELDAN_BUILD_DIR) + "/CMakeCache.txt");
  if (has(cache, "VELDAN_SANITIZE:BOOL=ON") || has(cache, "VELDAN_TSAN:BOOL=ON")) {
    GTEST_SKIP() << "the memory-limited run needs a build without sanitizers";
  }
  World w;
  w.PublishGame();
  std::string manifest = R"({"Code":"client","Files":[)";
  for (int i = 0; manifest.size() < (size_t{96} << 20); ++i) {
    manifest += R"({"Path":"f/)" + std::to_string(i) + R"(","Url":"u","Size":1,"Sha256":"s"},)";
  }
  manifest += R"({"Path":"last","Url":"u","Size":1,"Sha256":"s"}]})";
  w.bundles.Serve("/game-client/", std::move(manifest));
  std::vector<std::string> args = {"-c", "ulimit -v 393216 && exec \"$0\" \"$@\"", VeldanBin(), "--no-gui",
                                   "--no-update"};
  const auto r = w.Launch("/bin/sh", args);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "| ERROR | Failed to sync bundle error=")) << r.out;
  EXPECT_TRUE(has(r.out, "out of memory\"")) << r.out;
  EXPECT_TRUE(has(r.out, "| ERROR | Произошла ошибка при обновлении error=")) << r.out;
  EXPECT_TRUE(has(r.out, "| ERROR | Veldan failed error=")) << r.out;
  const auto names = w.EventNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "VELDAN_ERROR"), names.end());
}

// Only regular files of the bundle's own are content: anything else in a listed file's place
// is damage, repaired on the first run that finds it, and whatever it points to outside the
// base path stays as it was.
TEST(Hostile, SpecialFilesAndLinksInABundleAreRepairedOnTheFirstRun) {
  struct Row {
    const char* name;
    std::string at;    // under the base path; "{jre}" stands for the runtime's directory
    std::string kind;  // "fifo", "dir-link", "dangling-link", "twin-link" (to an outside file of the same content)
    std::string line;  // a line of the repairing run
  };
  const std::string corrupt = "| INFO  | File seems to be corrupted, re-downloading ";
  const std::vector<Row> rows = {
      {"jar replaced by a FIFO", "game-client/tessik/lib/game.jar", "fifo",
       corrupt + "bundle=client path=tessik/lib/game.jar"},
      {"bin/java replaced by a FIFO", "{jre}/bin/java", "fifo", corrupt + "bundle=jre path=bin/java"},
      {"jar replaced by a link to a directory", "game-client/tessik/lib/game.jar", "dir-link",
       corrupt + "bundle=client path=tessik/lib/game.jar"},
      {"jar replaced by a dangling link", "game-client/tessik/lib/game.jar", "dangling-link",
       corrupt + "bundle=client path=tessik/lib/game.jar"},
      {"runtime file replaced by a link to an outside file of the same digest", "{jre}/lib/modules", "twin-link",
       corrupt + "bundle=jre path=lib/modules"},
      {"channel.json as a FIFO", "channel.json", "fifo", "| WARN  | Failed to read channel.json error="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.PublishGame();
    ASSERT_EQ(w.Veldan({"--no-gui", "--no-update"}).status, 0);
    ASSERT_FALSE(w.JavaRecord().empty());
    const TreeMap installed = Bundles(w.base);
    const std::string outside = w.tmp / "outside";
    WriteFile(outside + "/modules", "runtime modules", 0600);
    WriteFile(outside + "/dir/keep", "not the launcher's", 0600);
    const TreeMap outsideBefore = Tree(outside);

    std::string at = row.at;
    if (at.starts_with("{jre}")) at = w.JreName() + at.substr(5);
    const std::string path = w.base + "/" + at;
    (void)::unlink(path.c_str());
    if (row.kind == "fifo") {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
      const std::string target = row.kind == "dir-link"        ? outside + "/dir"
                                 : row.kind == "dangling-link" ? outside + "/absent"
                                                               : outside + "/modules";
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    }
    ::unlink(w.recordPath.c_str());
    RunOptions opts;
    opts.timeout = 60s;
    const auto r = w.Veldan({"--no-gui", "--no-update"}, opts);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, row.line)) << r.out;
    EXPECT_FALSE(w.JavaRecord().empty()) << "the game started";
    TreeMap bundles = Bundles(w.base);
    if (at == "channel.json") bundles.erase(at);
    EXPECT_EQ(bundles, installed);
    EXPECT_EQ(Tree(outside), outsideBefore);
    EXPECT_EQ(Mode(outside + "/modules"), 0600);
    EXPECT_EQ(Mode(outside + "/dir/keep"), 0600);
    if (at == "channel.json") ::unlink(path.c_str());
    expectVerifies(w);
  }
}

// Files that cannot all be in place at once make the manifest fail its decoding, every run
// alike, before any file is touched.
TEST(Hostile, ManifestsThatContradictThemselvesAreRefusedBeforeAnyChange) {
  struct Row {
    const char* name;
    std::vector<ManifestFile> files;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a directory of another file",
       {{"tessik/lib/game.jar", "client jar v2"}, {"assets/", "assets"}, {"assets/motd.txt", "motd"}},
       R"(decode bundle game-client: manifest path \"assets/\" is a directory of \"assets/motd.txt\")"},
      {"one path twice",
       {{"tessik/lib/game.jar", "client jar v2"}, {"assets/a.txt", "asset"}, {"tessik/lib/game.jar", "other jar"}},
       R"(decode bundle game-client: manifest paths \"tessik/lib/game.jar\" and \"tessik/lib/game.jar\" name the same file)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.PublishGame();
    ASSERT_EQ(w.Veldan({"--no-gui", "--no-update"}).status, 0);
    const TreeMap installed = Bundles(w.base);
    w.Publish("game-client", "client", "2", row.files);
    for (int run = 0; run < 2; ++run) {
      const auto r = w.Veldan({"--no-gui", "--no-update"});
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(has(r.out, "| ERROR | Failed to sync bundle error=\"" + row.error + "\"")) << r.out;
      EXPECT_EQ(Bundles(w.base), installed);
    }
    EXPECT_EQ(w.bundles.count("/files/" + Sha256Hex("client jar v2")), 0);
  }
}

// A double click: two launchers on one base path at once, ten times over, each time on an
// empty installation so that both have everything to do.
TEST(Hostile, TwoLaunchersAtOnceBothSucceed) {
  World w;
  w.PublishGame();
  std::vector<ManifestFile> files = {{"tessik/lib/game.jar", "client jar"}};
  for (int i = 0; i < 300; ++i) files.push_back({"assets/" + std::to_string(i) + ".txt", std::string(i * 37, 'a')});
  w.Publish("game-client", "client", "1", files);
  int waited = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_FALSE(fsx::RemoveAll(w.base));
    RunResult a, b;
    std::thread first([&] { a = w.Veldan({"--no-gui", "--no-update"}); });
    std::thread second([&] { b = w.Veldan({"--no-gui", "--no-update"}); });
    first.join();
    second.join();
    EXPECT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(b.status, 0) << b.out;
    for (const auto* r : {&a, &b}) waited += has(r->out, "| INFO  | Waiting for another launcher to finish lock=");
    const TreeMap bundles = Bundles(w.base);
    EXPECT_EQ(bundles.size(), 2u + files.size());
    for (const auto& f : files) EXPECT_EQ(bundles.at("game-client/" + f.path), f.content);
    expectVerifies(w);
  }
  EXPECT_GE(waited, 1) << "the two runs never met";
}

// The Java stand-in of a server: records its pid, then the signal it gets, and ends as
// VELDAN_TEST_ON_SIGNAL says: "exit" (status 0) or "die" (by that very signal).
std::string serverStandIn() {
  return R"SH(#!/bin/sh
log="${VELDAN_TEST_RECORD:?}.log"
on() {
  echo "got=$1" >> "$log"
  kill "$sleeper" 2>/dev/null
  if [ "$VELDAN_TEST_ON_SIGNAL" = die ]; then trap - "$1"; kill -"$1" $$; fi
  if [ "$VELDAN_TEST_ON_SIGNAL" = fail ]; then exit 3; fi
  exit 0
}
trap 'on TERM' TERM
trap 'on INT' INT
trap 'on HUP' HUP
sleep 1000 &
sleeper=$!
echo "pid=$$" >> "$log"
wait "$sleeper"
echo "ended without a signal" >> "$log"
)SH";
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// A supervisor stops the launcher (docker stop, systemd, Ctrl-C): the server gets the signal,
// the launcher ends after it as the server's end says, and nothing is left running.
TEST(Hostile, StopRequestsInServerModeGoToTheServer) {
  struct Row {
    int sig;
    const char* onSignal;
    int status;
  };
  // Ending by the signal passed on is the server's clean stop too; failing on the way is not.
  const std::vector<Row> rows = {{SIGTERM, "exit", 0}, {SIGINT, "die", 0}, {SIGHUP, "exit", 0}, {SIGTERM, "fail", 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(::strsignal(row.sig));
    World w;
    w.PublishGame();
    w.Publish(w.JreName(), "jre", "17", {{"bin/java", serverStandIn()}});
    const std::string log = w.recordPath + ".log";
    std::atomic<pid_t> launcher{0};
    RunResult r;
    RunOptions opts;
    opts.env = {std::string("VELDAN_TEST_ON_SIGNAL=") + row.onSignal};
    opts.started = [&](pid_t pid) { launcher = pid; };
    std::thread run([&] { r = w.Veldan({"--server", "token", "--no-update"}, opts); });
    const bool started = WaitFor([&] { return has(Exists(log) ? ReadFile(log) : "", "pid="); }, 30s);
    if (started) ::kill(launcher, row.sig);
    run.join();
    ASSERT_TRUE(started) << r.out;
    const std::string record = ReadFile(log);
    const pid_t server = std::stoi(record.substr(record.find("pid=") + 4));
    static const std::map<int, std::string> names = {{SIGTERM, "TERM"}, {SIGINT, "INT"}, {SIGHUP, "HUP"}};
    EXPECT_TRUE(has(record, "got=" + names.at(row.sig))) << record;
    EXPECT_FALSE(has(record, "ended without a signal")) << record;
    EXPECT_EQ(r.status, row.status) << r.out;
    EXPECT_FALSE(alive(server)) << "the server outlived the launcher";
    const auto events = w.EventNames();
    const bool closed = std::find(events.begin(), events.end(), "VELDAN_TARGET_CLOSED") != events.end();
    if (row.status == 0) {
      EXPECT_TRUE(has(r.out, "| INFO  | Target closed")) << r.out;
      EXPECT_TRUE(closed);
    } else {
      EXPECT_TRUE(has(r.out, "| ERROR | Failed to run target error=\"exit status 3\"")) << r.out;
      EXPECT_FALSE(closed);
      EXPECT_NE(std::find(events.begin(), events.end(), "VELDAN_ERROR"), events.end());
    }
  }
}

// Before the server starts, a stop request ends the run at once; what it interrupted is
// finished by the next run, and the installation verifies.
TEST(Hostile, StopRequestBeforeTheServerStartsEndsTheRunAtOnce) {
  FaultyWorld fw;
  fw.PublishGame();
  PublishOn(fw.host, "game-server", {{"tessik-server/lib/server.jar", "server jar v1"}});
  const std::vector<std::string> args = {"--server", "token", "--no-update"};
  ASSERT_EQ(fw.w.Veldan(args).status, 0);
  const TreeMap installed = Bundles(fw.w.base);
  const std::string v2 = "server jar v2, interrupted on its way";
  PublishOn(fw.host, "game-server", {{"tessik-server/lib/server.jar", v2}});
  fw.host.Break("/files/" + Sha256Hex(v2), Fault::Stall);

  std::atomic<pid_t> launcher{0};
  RunResult r;
  RunOptions opts;
  opts.started = [&](pid_t pid) { launcher = pid; };
  std::thread run([&] { r = fw.w.Veldan(args, opts); });
  const bool fetching = WaitFor([&] { return fw.host.count("/files/" + Sha256Hex(v2)) > 0; }, 30s);
  std::this_thread::sleep_for(300ms);  // the half that comes is kept for the next run
  const auto sent = Clock::now();
  if (fetching) ::kill(launcher, SIGTERM);
  run.join();
  ASSERT_TRUE(fetching) << r.out;
  EXPECT_LT(Clock::now() - sent, 5s);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
  EXPECT_EQ(Bundles(fw.w.base), installed);

  fw.host.Break("/files/" + Sha256Hex(v2), Fault::None);
  const auto again = fw.w.Veldan(args);
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(ReadFile(fw.w.base + "/game-server/tessik-server/lib/server.jar"), v2);
  for (const auto& [path, content] : Tree(fw.w.base)) {
    EXPECT_FALSE(has(path, ".veldan-tmp-")) << path;
  }
  expectVerifies(fw.w, args);
}

}  // namespace
}  // namespace veldan::testing
