// The built launcher as players, server admins and a support desk meet it: the log file, the
// sizes in the window, offline starts after any network failure, clean server stops, servers
// that update themselves, proxies, the rate cap and telemetry that outlives a failed run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

#include "internal/buildinfo/buildinfo.hpp"
#include "tests/e2e/world.hpp"
#include "tests/support/measuring_server.hpp"

namespace veldan::testing {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

std::vector<std::string> logFiles(const std::string& dir) {
  auto names = Exists(dir) ? Tree(dir) : std::map<std::string, std::string>{};
  std::vector<std::string> out;
  for (const auto& [name, content] : names) out.push_back(name);
  return out;
}

std::string missingDesktop() {
  if (std::string(buildinfo::buildOS) == "darwin") return "the window is driven through X11 here";
  for (const char* program : {"Xvfb", "xdotool", "wish"}) {
    if (FindProgram(program).empty()) return std::string(program) + " is not installed (scripts/setup.sh installs it)";
  }
  return "";
}

// ---- the log file ------------------------------------------------------------------------------

TEST(LogFile, EveryRunWritesItsPlainLinesAndTheNewestTenStay) {
  World w;  // no catalogue: each run fails at once
  const std::string state = w.tmp / "state";
  const std::string dir = state + "/orkam/logs";
  RunOptions opts;
  opts.env = {"XDG_STATE_HOME=" + state, "NO_COLOR="};
  opts.terminal = true;  // colours on the console, none in the file
  const auto r = w.Veldan({"--no-gui", "--no-update"}, opts);
  EXPECT_EQ(r.status, 1) << r.out;
  const auto files = logFiles(dir);
  ASSERT_EQ(files.size(), 1u) << r.out;
  const std::string path = dir + "/" + files[0];
  const std::string log = ReadFile(path);
  EXPECT_NE(r.out.find('\x1b'), std::string::npos) << "no colours on the terminal";
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  // The first line names the file; the file holds the run's lines, the failure's included.
  EXPECT_TRUE(std::regex_search(log, std::regex("^[^\n]* \\| INFO  \\| Writing the log file path=" + path + "\n")))
      << log;
  EXPECT_TRUE(has(log, "| INFO  | Starting veldan prelauncher ")) << log;
  EXPECT_TRUE(has(log, "| ERROR | Невозможно получить конфигурацию каналов error=")) << log;
  // The failure's text ends with the file, on the console and in the file.
  EXPECT_TRUE(has(log, "Невозможно получить конфигурацию каналов error=")) << log;
  const size_t failure = log.find("| ERROR | Невозможно получить конфигурацию каналов");
  const size_t named = log.find("| ERROR | Журнал: " + path + "\n");
  EXPECT_TRUE(failure != std::string::npos && named != std::string::npos && named > failure) << log;
  EXPECT_TRUE(has(r.out, "Журнал: " + path)) << r.out;

  for (int i = 0; i < 11; ++i) ASSERT_EQ(w.Veldan({"--no-gui", "--no-update"}, opts).status, 1);
  const auto kept = logFiles(dir);
  EXPECT_EQ(kept.size(), 10u);
  EXPECT_FALSE(Exists(path)) << "the oldest file stayed";

  // A folder that cannot be written costs one warning, and the run goes on as before.
  WriteFile(w.tmp / "blocked", "a file where the folder would be");
  opts.env = {"XDG_STATE_HOME=" + (w.tmp / "blocked")};
  opts.terminal = false;
  const auto blocked = w.Veldan({"--no-gui", "--no-update"}, opts);
  EXPECT_EQ(blocked.status, 1);
  EXPECT_TRUE(has(blocked.out, "| WARN  | Cannot write the log file error=")) << blocked.out;
  EXPECT_FALSE(has(blocked.out, "Журнал:")) << blocked.out;
  EXPECT_TRUE(has(blocked.out, "| ERROR | Невозможно получить конфигурацию каналов")) << blocked.out;
}

// ---- offline after any network failure ------------------------------------------------------

// A good run recorded its installation; then the changed file of an update fails.
struct Interrupted {
  FaultyWorld fw;
  std::string v2 = "client jar v2, a little longer";
  void Arrange(Fault fault) {
    fw.PublishGame();
    ASSERT_EQ(fw.Run().status, 0);
    ASSERT_FALSE(fw.w.JavaRecord().empty());
    ::unlink(fw.w.recordPath.c_str());
    fw.PublishGame(v2);
    fw.host.Break("/files/" + Sha256Hex(v2), fault);
  }
};

TEST(OfflineHint, HeadlessNetworkFailuresNameOfflineOthersDoNot) {
  const std::string hint =
      "| INFO  | The installed version can be started without the servers: run again with --offline";
  struct Row {
    Fault fault;
    bool network;
  };
  // Each network fault is retried first: one of each kind keeps the test short.
  for (const Row& row : {Row{Fault::Reset, true}, Row{Fault::Status500, false}}) {
    SCOPED_TRACE(FaultName(row.fault));
    Interrupted in;
    in.Arrange(row.fault);
    const auto r = in.fw.Run();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, "| ERROR | Произошла ошибка при обновлении error=")) << r.out;
    EXPECT_EQ(has(r.out, hint), row.network) << r.out;
    if (row.network) {
      EXPECT_GT(r.out.find(hint), r.out.find("| ERROR | Произошла ошибка при обновлении")) << r.out;
    }
    EXPECT_FALSE(Exists(in.fw.w.recordPath)) << "a headless run started the game unasked";
  }
}

TEST(OfflineWindow, AFileFailingMidUpdateOffersTheInstalledVersionAndOkStartsIt) {
  if (const std::string why = missingDesktop(); !why.empty()) GTEST_SKIP() << why;
  VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.why();
  Interrupted in;
  in.Arrange(Fault::Reset);
  RunResult r;
  std::thread launcher([&] {
    RunOptions opts;
    opts.env = {display.env()};
    opts.timeout = 60s;
    r = in.fw.w.Veldan({"--no-update"}, opts);
  });
  EXPECT_TRUE(display.Answer("Нет связи", "Return", 40s)) << "no offline question appeared";
  launcher.join();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "| ERROR | Failed to sync bundle error=")) << r.out;
  EXPECT_TRUE(has(r.out, "| INFO  | Starting offline from the launch record channel=live")) << r.out;
  EXPECT_FALSE(in.fw.w.JavaRecord().empty()) << r.out;
}

// The client bundle as one jar, served by the test's own handler at path.
void serveClient(World& w, const std::string& jar, const std::string& path) {
  ServeManifest(
      w.bundles, "/game-client/",
      MakeManifest(w.bundles.url(),
                   {.version = "1.0",
                    .name = "Orkam Client",
                    .code = "client",
                    .files = {{.path = "tessik/lib/game.jar", .content = jar, .url = w.bundles.url() + path}}}));
}

// ---- the size line in the window -------------------------------------------------------------

// What the launcher's window shows in its size line, asked through Tk's send from another
// Tk program on the same display; "" while none answers.
std::string sizeLine(const VirtualDisplay& d, const std::string& script) {
  RunOptions opts;
  opts.env = {d.env()};
  opts.timeout = 10s;
  const RunResult r = Run(FindProgram("wish"), {script}, opts);
  return r.out.substr(0, r.out.find('\n'));
}

TEST(SizeLine, TheWindowShowsBytesRateAndTimeLeftWhileAThrottledDownloadRuns) {
  if (const std::string why = missingDesktop(); !why.empty()) GTEST_SKIP() << why;
  VirtualDisplay display;
  ASSERT_TRUE(display.ok()) << display.why();
  World w;
  w.PublishGame();
  const std::string jar(8 << 20, 'j');
  std::atomic<bool> hold{true}, reached{false};
  w.bundles.Get("/slow/game.jar", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(jar.size(), "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               // Paced, so that a rate is known before the middle, then held there.
                               std::this_thread::sleep_for(20ms);
                               if (offset >= jar.size() / 2) {
                                 reached = true;
                                 for (int i = 0; i < 3000 && hold; ++i) std::this_thread::sleep_for(10ms);
                               }
                               const size_t n = std::min({length, jar.size() - offset, size_t(64 * 1024)});
                               return sink.write(jar.data() + offset, n);
                             });
  });
  serveClient(w, jar, "/slow/game.jar");
  const std::string script = w.tmp / "ask.tcl";
  WriteFile(script, R"tcl(wm withdraw .
foreach i [winfo interps] {
  if {$i eq [tk appname]} continue
  if {![catch {send $i {.frameProgress.labelSizes cget -text}} r]} { puts $r }
}
exit
)tcl");

  RunResult r;
  std::thread launcher([&] {
    RunOptions opts;
    opts.env = {display.env()};
    opts.timeout = 90s;
    r = w.Veldan({"--no-update"}, opts);
  });
  EXPECT_TRUE(WaitFor([&] { return reached.load(); }, 40s)) << "the download never reached its middle";
  std::string line;
  const std::regex shape(R"(^[0-9.]+ MiB of 8\.0 MiB, [0-9.]+ (KiB|MiB)/s, [0-9hms]+ left$)");
  EXPECT_TRUE(WaitFor([&] { return std::regex_match(line = sizeLine(display, script), shape); }, 20s)) << line;
  hold = false;
  launcher.join();
  EXPECT_EQ(r.status, 0) << r.out;
}

// ---- server stops --------------------------------------------------------------------------

// A server as the JVM behaves: shutdown hooks on SIGTERM, then status 143; or 143 of its own.
std::string serverJava() {
  return R"SH(#!/bin/sh
log="${VELDAN_TEST_RECORD:?}.log"
trap 'echo "got=TERM" >> "$log"; kill "$sleeper" 2>/dev/null; exit 143' TERM
if [ "$VELDAN_TEST_SERVER" = crash ]; then exit 143; fi
sleep 1000 &
sleeper=$!
echo "pid=$$" >> "$log"
wait "$sleeper"
)SH";
}

TEST(ServerStop, A143AfterTheForwardedStopIsACleanEndA143OfItsOwnIsNot) {
  for (const bool stopped : {true, false}) {
    SCOPED_TRACE(stopped ? "stopped by the supervisor" : "ended on its own");
    World w;
    w.PublishGame();
    w.Publish(w.JreName(), "jre", "17", {{"bin/java", serverJava()}});
    const std::string log = w.recordPath + ".log";
    std::atomic<pid_t> launcher{0};
    RunOptions opts;
    opts.env = {std::string("VELDAN_TEST_SERVER=") + (stopped ? "serve" : "crash")};
    opts.started = [&](pid_t pid) { launcher = pid; };
    RunResult r;
    std::thread run([&] { r = w.Veldan({"--server", "token", "--no-update"}, opts); });
    if (stopped) {
      const bool up = WaitFor([&] { return has(Exists(log) ? ReadFile(log) : "", "pid="); }, 30s);
      if (up) ::kill(launcher, SIGTERM);
      EXPECT_TRUE(up);
    }
    run.join();
    const auto events = w.EventNames();
    const bool closed = std::find(events.begin(), events.end(), "VELDAN_TARGET_CLOSED") != events.end();
    if (stopped) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(has(r.out, "| INFO  | Target closed\n")) << r.out;
      EXPECT_FALSE(has(r.out, "| ERROR |")) << r.out;
      EXPECT_TRUE(closed);
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(has(r.out, "| ERROR | Failed to run target error=\"exit status 143\"")) << r.out;
      EXPECT_TRUE(has(r.out, "| ERROR | Произошла ошибка при запуске")) << r.out;
      EXPECT_FALSE(closed);
    }
  }
}

// ---- servers that keep themselves current --------------------------------------------------

// The launcher installed as an application bundle, as the update archive holds it, and the
// next major published; returns the installed executable.
std::string installWithUpdatePublished(World& w) {
  w.PublishGame();
  const std::string exe = w.tmp / "Game.app/Contents/MacOS/veldan";
  WriteFile(w.tmp / "Game.app/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
  WriteFile(exe, ReadFile(VeldanBin()), 0755);
  const std::string zip =
      MakeZip({{"Game.app/Contents/Info.plist", "<plist version=\"1.0\"><dict><!-- next --></dict></plist>\n"},
               {"Game.app/Contents/MacOS/veldan", ReadFile(VeldanNextBin()), ZipEntry::File, 0755, 3, 0, false}});
  w.Publish(w.UpdateBundle(), "veldan", VeldanNextVersion(), {{"veldan.zip", zip}});
  return exe;
}

TEST(SelfUpdateFlag, HeadlessAppliesTheRequiredUpdateAndTheRelaunchedBuildStartsTheGame) {
  World w;
  const std::string exe = installWithUpdatePublished(w);

  // Without the flag: the manual-update address, and no game.
  const auto manual = w.Launch(exe, {"--no-gui"});
  EXPECT_EQ(manual.status, 0) << manual.out;
  EXPECT_TRUE(has(manual.out, "установите его вручную")) << manual.out;
  EXPECT_FALSE(Exists(w.recordPath));
  EXPECT_TRUE(ReadFile(exe) == ReadFile(VeldanBin()));

  const auto r = w.Launch(exe, {"--no-gui", "--self-update", "--argument", "kept"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "| INFO  | Launcher update accepted by --self-update version=" + VeldanNextVersion()))
      << r.out;
  EXPECT_TRUE(ReadFile(exe) == ReadFile(VeldanNextBin())) << "the executable was not replaced";
  const auto record = w.JavaRecord(30s);
  ASSERT_FALSE(record.empty()) << r.out;
  const auto has = [&](const std::string& line) {
    return std::find(record.begin(), record.end(), line) != record.end();
  };
  EXPECT_TRUE(has("updated=1"));
  EXPECT_TRUE(has("arg=-Dveldan.version=" + VeldanNextVersion()));
  EXPECT_TRUE(has("arg=-Dveldan.argument=kept"));
}

// A supervisor sees the server's end, not the updated launcher's hand-over: the first process
// stays until the relaunched one ends, and ends with its status.
TEST(SelfUpdateFlag, TheServerRunEndsWithTheRelaunchedRunsStatus) {
  World w;
  const std::string exe = installWithUpdatePublished(w);
  RunOptions opts;
  opts.env = {"VELDAN_TEST_JAVA_EXIT=3"};
  const auto r = w.Launch(exe, {"--server", "token", "--self-update"}, opts);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "| ERROR | Failed to run target error=\"exit status 3\"")) << r.out;
  EXPECT_TRUE(ReadFile(exe) == ReadFile(VeldanNextBin())) << "the executable was not replaced";
}

// ---- telemetry of a failed run -------------------------------------------------------------

TEST(UnsentTelemetry, EventsOfARunWithoutTheServersArriveWithTheNextRun) {
  World w;
  w.PublishGame();
  // Nothing listens at the first run's API: the catalogue fails, and so does every post.
  HttpServer gone;
  const std::string down = gone.url();
  gone.Stop();
  const auto failed = w.Veldan({"--no-gui", "--no-update", "--api-url=" + down});
  ASSERT_EQ(failed.status, 1) << failed.out;
  EXPECT_TRUE(w.EventNames().empty());
  EXPECT_TRUE(has(ReadFile(w.base + "/.veldan/telemetry.jsonl"), "VELDAN_ERROR"));

  const auto next = w.Veldan({"--no-gui", "--no-update"});
  ASSERT_EQ(next.status, 0) << next.out;
  std::vector<std::string> sessions, firstRun, nextRun;
  for (const auto& e : w.Events()) {
    const std::string s = e["session"];
    if (std::find(sessions.begin(), sessions.end(), s) == sessions.end()) sessions.push_back(s);
    (s == sessions[0] ? firstRun : nextRun).push_back(e["event"]);
  }
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(firstRun, (std::vector<std::string>{"VELDAN_STARTED", "VELDAN_ERROR", "VELDAN_CLOSED"}));
  EXPECT_EQ(nextRun.back(), "VELDAN_CLOSED");
  EXPECT_EQ(ReadFile(w.base + "/.veldan/telemetry.jsonl"), "");
}

// ---- proxies and the rate cap (the HTTP layer's part) --------------------------------------

// An HTTP proxy on loopback: CONNECT tunnels, and absolute-form requests forwarded one per
// connection. It records the target of every request it carried.
class Proxy {
 public:
  Proxy() : server_([this](int fd) { serve(fd); }) {}
  std::string url() const { return server_.url(); }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  static int dial(const std::string& hostPort) {
    const size_t colon = hostPort.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    if (::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &a.sin_addr) != 1) return -1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Copies both ways until either side closes.
  static void relay(int a, int b) {
    std::thread back([a, b] {
      char buf[16384];
      for (ssize_t n; (n = ::read(b, buf, sizeof buf)) > 0;) WriteAll(a, std::string_view(buf, static_cast<size_t>(n)));
      ::shutdown(a, SHUT_WR);
    });
    char buf[16384];
    for (ssize_t n; (n = ::read(a, buf, sizeof buf)) > 0;) WriteAll(b, std::string_view(buf, static_cast<size_t>(n)));
    ::shutdown(b, SHUT_WR);
    back.join();
  }
  void serve(int fd) {
    const std::string head = ReadRequestHead(fd);
    const size_t sp = head.find(' '), sp2 = head.find(' ', sp + 1);
    if (sp == std::string::npos || sp2 == std::string::npos) return;
    const std::string method = head.substr(0, sp), target = head.substr(sp + 1, sp2 - sp - 1);
    {
      std::lock_guard lock(mu_);
      targets_.push_back(method + " " + target);
    }
    if (method == "CONNECT") {
      const int up = dial(target);
      if (up < 0) return WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
      relay(fd, up);
      ::close(up);
      return;
    }
    // "GET http://host:port/path HTTP/1.1": to the origin in origin form, then closed.
    const size_t hostAt = target.find("://") + 3, pathAt = target.find('/', hostAt);
    const int up = dial(target.substr(hostAt, pathAt - hostAt));
    if (up < 0) return WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    std::string rest = head.substr(sp2);
    rest = std::regex_replace(rest, std::regex("\r\n(Proxy-)?Connection:[^\r]*", std::regex::icase), "");
    rest.insert(rest.find("\r\n") + 2, "Connection: close\r\n");
    WriteAll(up, method + " " + target.substr(pathAt) + rest);
    relay(fd, up);
    ::close(up);
  }

  std::mutex mu_;
  std::vector<std::string> targets_;
  RawServer server_;  // last: its threads end before the rest goes
};

TEST(LauncherProxy, EveryRequestGoesThroughTheProxyGivenOrTheSystemOne) {
  struct Row {
    const char* name;
    std::function<std::vector<std::string>(const std::string& proxy)> args;
    std::function<std::vector<std::string>(const std::string& proxy)> env;
  };
  const std::vector<Row> rows = {
      {"--proxy URL with credentials",
       [](const std::string& p) {
         return std::vector<std::string>{"--proxy", "http://player:s3cret@" + p.substr(7)};
       },
       [](const std::string&) { return std::vector<std::string>{}; }},
      {"--proxy system",
       [](const std::string&) {
         return std::vector<std::string>{"--proxy", "system"};
       },
       [](const std::string& p) {
         return std::vector<std::string>{"https_proxy=" + p, "http_proxy=" + p, "no_proxy="};
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.PublishGame();
    Proxy proxy;
    auto args = row.args(proxy.url());
    args.push_back("--no-gui");  // the update check included
    RunOptions opts;
    opts.env = row.env(proxy.url());
    opts.unset = {"HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY"};
    const auto r = w.Veldan(args, opts);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(has(r.out, "s3cret")) << r.out;
    const auto carried = proxy.targets();
    const size_t served = w.api.requests().size() + w.bundles.requests().size();
    EXPECT_GE(carried.size(), 6u);  // catalogue, telemetry, manifests, files
    EXPECT_GE(carried.size(), served) << "a request went around the proxy";
  }
  // And none without it: the default is a direct connection, whatever the environment says.
  World w;
  w.PublishGame();
  Proxy proxy;
  RunOptions opts;
  opts.env = {"https_proxy=" + proxy.url(), "http_proxy=" + proxy.url()};
  ASSERT_EQ(w.Veldan({"--no-gui", "--no-update"}, opts).status, 0);
  EXPECT_TRUE(proxy.targets().empty());
}

TEST(LauncherMaxRate, TheServerSeesTheInstallArriveNoFasterThanTheCap) {
  World w;
  w.PublishGame();
  const std::string jar(2 << 20, 'x');
  // The file comes from a server that measures its own sending through a small send buffer.
  MeasuringServer files(jar.size());
  ServeManifest(
      w.bundles, "/game-client/",
      MakeManifest(
          w.bundles.url(),
          {.version = "1.0",
           .name = "Orkam Client",
           .code = "client",
           .files = {{.path = "tessik/lib/game.jar", .content = jar, .url = files.url() + "/capped/game.jar"}}}));
  const auto r = w.Veldan({"--no-gui", "--no-update", "--max-rate", "200K"});
  ASSERT_EQ(r.status, 0) << r.out;
  const double seconds = files.sending().count();
  // What the buffers between the two ends hold may go at once; the rest at the cap.
  const double cap = 200 * 1024, buffered = 512 * 1024;
  EXPECT_GE(seconds, (static_cast<double>(jar.size()) - buffered) / cap)
      << "the server sent " << jar.size() << " bytes in " << seconds << " s";
}

}  // namespace
}  // namespace veldan::testing
