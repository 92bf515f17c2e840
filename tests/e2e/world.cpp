/*
 * Runs a launcher binary against loopback services and reads back what it did. The publishing
 * methods put manifests on the bundle service and a catalogue on the API, and the launch methods
 * pass the API address and the base path on the command line. The stub java that the launcher
 * starts leaves a record file, which JavaRecord waits for and splits into lines. Telemetry posts
 * are collected in events_ under mu_, because a server thread writes what the test reads. The last
 * part starts a private X server and works the dialogs on it through xdotool.
 */
#include "tests/e2e/world.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/proc/proc.hpp"

extern char** environ;

namespace veldan::testing {

// The record is written under a temporary name and then renamed, since JavaRecord polls for the
// file's existence and must not read half of it. An unset or empty VELDAN_TEST_RECORD ends the
// script with an error before it writes.
std::string StubJava() {
  return R"SH(#!/bin/sh
rec="${VELDAN_TEST_RECORD:?}"
{
  printf 'cwd=%s\n' "$(pwd)"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
  printf 'mark=%s\n' "${VELDAN_TEST_MARK:-}"
  printf 'updated=%s\n' "${VELDAN_UPDATED:-}"
} > "$rec.tmp" && mv "$rec.tmp" "$rec"
exit "${VELDAN_TEST_JAVA_EXIT:-0}"
)SH";
}

void PublishOn(FaultHost& host, const std::string& name, const std::vector<ManifestFile>& files) {
  ServeManifest(host, "/" + name + "/", MakeManifest(host.url(), {.name = name, .code = name, .files = files}));
}

// The same paths as the game-client bundle of World::PublishGame. Only the jar's content varies,
// so two calls with different jars give bundles that differ in one file.
std::vector<ManifestFile> FaultyWorld::Client(const std::string& jar) const {
  return {{"tessik/lib/game.jar", jar}, {"assets/a.txt", "asset"}};
}

void FaultyWorld::PublishGame(const std::string& jar) {
  PublishOn(host, w.JreName(), {{"bin/java", StubJava()}, {"lib/modules", "runtime modules"}});
  PublishOn(host, "game-client", Client(jar));
  nlohmann::json cat = w.DefaultCatalogue();
  // Everything else in the default catalogue stays, so the names published above must match it:
  // "game-client", and the runtime for its "java" value of 17.
  cat["channels"]["live"]["updater"] = host.url();
  w.SetCatalogue(cat);
}

RunResult FaultyWorld::Run(RunOptions opts) { return w.Veldan({"--no-gui", "--no-update"}, std::move(opts)); }

std::map<std::string, std::string> Bundles(const std::string& base) {
  auto t = Tree(base);
  // The slash in the prefix matters: a file in a sibling folder such as ".veldan-x/" is kept.
  std::erase_if(t, [](const auto& e) { return e.first.starts_with(".veldan/"); });
  return t;
}

World::World() {
  base = tmp / "base";
  recordPath = tmp / "java-record.txt";
  api.Post("/api/.*/telemetry", [this](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off a malformed body parses to a discarded value, which is not an
    // object. It adds no event and still gets the 204.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::lock_guard lock(mu_);
    if (body.is_object() && body.contains("events")) {
      for (const auto& e : body["events"]) events_.push_back(e);
    }
    res.status = 204;
  });
}

void World::Publish(const std::string& name, const std::string& code, const std::string& version,
                    const std::vector<ManifestFile>& files) {
  // The manifest's own name gets " bundle" appended and so differs from the name in its URL path.
  const ManifestSpec spec{.version = version, .name = name + " bundle", .code = code, .files = files};
  ServeManifest(bundles, "/" + name + "/", MakeManifest(bundles.url(), spec));
}

void World::SetCatalogue(const nlohmann::json& catalogue) {
  api.Serve("/api/channels", catalogue.dump(), 200, "application/json");
}

nlohmann::json World::DefaultCatalogue() const {
  // nlohmann reads a braced list as an object when each element is a pair that starts with a
  // string, and as an array otherwise. The extra braces around "live" therefore make "channels" an
  // object with one key, while the java argument lists stay arrays.
  return {{"default", "live"},
          {"channels",
           {{"live",
             {{"updater", bundles.url()},
              {"java", 17},
              {"client", "game-client"},
              {"server", "game-server"},
              {"environment", "live"},
              {"client_main_class", "app.Main"},
              {"server_main_class", "app.ServerMain"},
              {"client_java_args", {"-Xmx2G", "-Xss1M"}},
              {"server_java_args", {"-Xmx4G"}}}}}}};
}

std::string World::JreName(int java) const {
  return "quorin/jre-" + std::to_string(java) + "-" + buildinfo::buildOS + "-" + buildinfo::buildArch;
}

void World::PublishGame() {
  // The names here have to agree with DefaultCatalogue: JreName's default of 17 is its "java"
  // value, and the client and server names are repeated there.
  Publish(JreName(), "jre", "17.0.1", {{"bin/java", StubJava()}, {"lib/modules", "runtime modules"}});
  Publish("game-client", "client", "1.0", {{"tessik/lib/game.jar", "client jar"}, {"assets/a.txt", "asset"}});
  Publish("game-server", "server", "1.0", {{"tessik-server/lib/server.jar", "server jar"}});
  // The launcher's own bundle at the running major version: no update required.
  Publish(UpdateBundle(), "veldan", std::string(buildinfo::appVersion) + ".9", {{"veldan.zip", "zip"}});
  SetCatalogue(DefaultCatalogue());
}

std::string World::UpdateBundle() const { return std::string("orkam/veldan-") + buildinfo::buildOS; }

// Built by appending: gcc 12 at -O3 warns (-Wrestrict) about "/" + a temporary string.
std::string World::UpdateBundlePath() const { return std::string("/").append(UpdateBundle()).append("/"); }

RunResult World::Veldan(std::vector<std::string> args, RunOptions opts) {
  return Launch(launcher, std::move(args), std::move(opts));
}

RunResult World::Launch(const std::string& program, std::vector<std::string> args, RunOptions opts) {
  bool hasApi = false, hasBase = false;
  for (const auto& a : args) {
    // Matching by prefix accepts both "--api-url=x" and "--api-url" followed by its value.
    hasApi |= a.starts_with("--api-url");
    hasBase |= a.starts_with("--base-path");
  }
  if (!hasApi) args.push_back("--api-url=" + api.url());
  if (!hasBase) args.push_back("--base-path=" + base);
  opts.env.push_back("VELDAN_TEST_RECORD=" + recordPath);
  opts.env.push_back("NO_COLOR=1");
  // A loop guard inherited from the environment of the test run would otherwise reach the
  // launcher.
  opts.unset.push_back("VELDAN_UPDATED");
  return Run(program, args, opts);
}

pid_t World::StartVeldan() {
  proc::Spec spec;
  spec.program = launcher;
  spec.argv = {spec.program, "--no-gui", "--no-update", "--api-url=" + api.url(), "--base-path=" + base};
  spec.env = proc::WithVar(proc::WithVar(proc::Environ(), "NO_COLOR", "1"), "VELDAN_TEST_RECORD", recordPath);
  spec.out = spec.err = proc::Stdio::Null;
  auto pid = proc::Start(spec);
  // The caller has to check for -1 before signalling, because kill(-1, ...) addresses every
  // process it may signal. It also has to reap the child.
  return pid ? *pid : -1;
}

std::vector<nlohmann::json> World::Events() {
  std::lock_guard lock(mu_);
  // A copy made under the lock, so the test can walk it while the server goes on appending.
  return events_;
}

std::vector<std::string> World::EventNames() {
  std::vector<std::string> out;
  // Needs each event to be an object with a string under "event".
  for (const auto& e : Events()) out.push_back(e["event"]);
  return out;
}

std::vector<std::string> World::JavaRecord(std::chrono::milliseconds wait) {
  // A record left by an earlier launch in the same world ends the wait at once.
  WaitFor([&] { return Exists(recordPath); }, wait);
  std::vector<std::string> lines;
  const std::string text = ReadFile(recordPath);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    // Without a final newline nl is npos, and substr clamps the huge length to the rest of the
    // text. With one, as in "a=1\nb=2\n", pos goes 0, 4, 8 and the loop ends at the size, so no
    // empty last line is added.
    lines.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// ---- a private X server ------------------------------------------------------------------

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // Skips empty entries as well, which a shell takes as the current directory; the result is
    // thus an absolute path.
    if (!dir.starts_with('/')) continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // The regular file test is needed because access with X_OK also succeeds on a directory that
    // can be searched.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Each early return leaves name_ empty, which is what ok() tests, and puts the reason in why_.
VirtualDisplay::VirtualDisplay() {
  const std::string xvfb = FindProgram("Xvfb");
  xdotool_ = FindProgram("xdotool");
  if (xvfb.empty() || xdotool_.empty()) {
    why_ = "Xvfb and xdotool are needed";
    return;
  }
  int ready[2];
  if (CloexecPipe(ready) != 0) {
    why_ = "pipe";
    return;
  }
  // The server writes its display number to descriptor 3 once it accepts clients.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 gives the copy no close-on-exec flag, so descriptor 3 survives into the server. It is
  // made before 0 to 2 are reopened, in case the pipe's end has one of those numbers.
  posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {xvfb,          "-displayfd", "3",   "-screen", "0",
                                   "1024x768x24", "-nolisten",  "tcp", "-noreset"};
  std::vector<char*> argv;
  // The pointers go into the strings of args, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, xvfb.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(ready[1]);
  if (rc != 0) {
    // After a failed spawn the pid's value is unspecified, and the destructor signals any positive
    // one.
    pid_ = -1;
    ::close(ready[0]);
    why_ = "cannot start Xvfb";
    return;
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.find('\n') == std::string::npos) {
    // Recomputed each round, so that the 20 seconds bound the whole wait. The parent's write end
    // is closed by now, so a server that exits early gives end of file and ends the loop.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{ready[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[32];
    const ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(ready[0]);
  // A lone newline has size 1 and is refused; "7\n" gives ":7". The pid is kept on this way out,
  // so the destructor still ends the server.
  if (number.find('\n') == std::string::npos || number.size() < 2) {
    why_ = "Xvfb did not come up";
    return;
  }
  name_ = ":" + number.substr(0, number.find('\n'));
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

RunResult VirtualDisplay::xdotool(const std::vector<std::string>& args) {
  RunOptions o;
  o.env.push_back(env());
  o.timeout = std::chrono::seconds(10);
  return Run(xdotool_, args, o);
}

std::vector<std::string> VirtualDisplay::dialogWindows() {
  // Tk's message box on X11 is a toplevel of class Dialog.
  const RunResult r = xdotool({"search", "--onlyvisible", "--class", "^Dialog$"});
  std::vector<std::string> ids;
  size_t pos = 0;
  while (pos < r.out.size()) {
    const size_t nl = r.out.find('\n', pos);
    std::string line = r.out.substr(pos, nl - pos);
    if (!line.empty()) ids.push_back(std::move(line));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return ids;
}

std::vector<std::string> VirtualDisplay::Dialogs() {
  std::vector<std::string> titles;
  if (!ok()) return titles;
  for (const auto& id : dialogWindows()) {
    std::string t = xdotool({"getwindowname", id}).out;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    titles.push_back(std::move(t));
  }
  return titles;
}

bool VirtualDisplay::Answer(const std::string& title, const std::string& key, std::chrono::milliseconds timeout) {
  if (!ok()) return false;
  // One deadline covers both finding the dialog and getting it to close.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string window;
  while (window.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& id : dialogWindows()) {
      std::string t = xdotool({"getwindowname", id}).out;
      while (!t.empty() && t.back() == '\n') t.pop_back();
      if (t == title) window = id;
    }
    if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (window.empty()) return false;
  auto gone = [&] {
    const auto ids = dialogWindows();
    // Compared by window id, so a new dialog with the same title does not pass for the old one.
    return std::find(ids.begin(), ids.end(), window) == ids.end();
  };
  // A key that arrives before the dialog has taken the focus is lost: press until it goes.
  while (std::chrono::steady_clock::now() < deadline) {
    xdotool({"windowfocus", "--sync", window});
    xdotool({"key", "--clearmodifiers", key});
    if (WaitFor(gone, std::chrono::seconds(1))) return true;
  }
  return false;
}

}  // namespace veldan::testing
