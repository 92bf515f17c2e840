// The built launcher started offline from the record of its last good run, and what its
// requests say about it.
#include <gtest/gtest.h>

#include "internal/buildinfo/buildinfo.hpp"
#include "tests/e2e/world.hpp"

namespace veldan::testing {
namespace {

// Runs the built launcher against a local test world and judges it by exit status, console lines,
// the requests the servers logged and the Java command line left in the record file. The offline
// tests first make a good online run, which leaves the launch record, then delete the Java record
// so that whatever is read later comes from the offline run. Refusals are driven by a table that
// damages the installation or its record between the two runs. The last test checks the User-Agent
// of an online run's requests.
bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The Java command line without the session, which every run draws anew.
std::vector<std::string> javaArgs(World& w) {
  std::vector<std::string> out;
  for (const auto& l : w.JavaRecord()) {
    if (l.starts_with("arg=-Dtessik.session=")) continue;
    // Drops the four characters of "arg=", so "arg=-Dx=1" becomes "-Dx=1"; record lines without
    // that prefix are left out of the comparison.
    if (l.starts_with("arg=")) out.push_back(l.substr(4));
  }
  return out;
}

TEST(Offline, LaunchesWhatTheLastGoodRunLaunchedWithoutAnyRequest) {
  for (const bool server : {false, true}) {
    SCOPED_TRACE(server ? "server" : "client");
    World w;
    w.PublishGame();
    std::vector<std::string> mode =
        server ? std::vector<std::string>{"--server", "tok"} : std::vector<std::string>{"--no-gui"};
    auto online = mode;
    online.push_back("--argument=x");
    const auto first = w.Veldan(online);
    ASSERT_EQ(first.status, 0) << first.out;
    // Taken before the record is deleted: both offline runs below are compared with this one list.
    const auto want = javaArgs(w);
    EXPECT_TRUE(Exists(w.base + "/.veldan/last-launch.json"));
    ::unlink(w.recordPath.c_str());

    // The servers still answer: nothing may ask them.
    w.api.clearRequests();
    w.bundles.clearRequests();
    // Keeps --argument=x from the online run, since a different argument could make the command
    // lines differ for a reason unrelated to offline mode.
    auto offline = online;
    offline.push_back("--offline");
    const auto r = w.Veldan(offline);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(javaArgs(w), want);
    // The streamed message is evaluated only when the expectation fails, so indexing the first
    // request never touches an empty list.
    EXPECT_TRUE(w.api.requests().empty()) << w.api.requests()[0].path;
    EXPECT_TRUE(w.bundles.requests().empty()) << w.bundles.requests()[0].path;
    EXPECT_TRUE(has(r.out, "| INFO  | Starting offline from the launch record channel=live\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Send telemetry batch")) << r.out;

    // And with every server down.
    ::unlink(w.recordPath.c_str());
    w.api.Stop();
    w.bundles.Stop();
    const auto down = w.Veldan(offline);
    ASSERT_EQ(down.status, 0) << down.out;
    EXPECT_EQ(javaArgs(w), want);
    EXPECT_FALSE(has(down.out, "| ERROR |")) << down.out;
  }
}

TEST(Offline, RefusesADamagedInstallationAMissingRecordAndAnotherMode) {
  struct Row {
    const char* name;
    std::function<void(World&)> arrange;  // after a good client run
    std::vector<std::string> args;
    // Text expected somewhere in the output, not a whole line; BASE stands for the world's base
    // path, which is known only once the row runs.
    std::string error;
  };
  // Two rows spoil installed files, three spoil the launch record, and the last changes nothing
  // but asks for a mode the client run never recorded.
  const std::vector<Row> rows = {
      {"damaged file",
       [](World& w) { WriteFile(w.base + "/game-client/assets/a.txt", "tampered"); },
       {"--no-gui"},
       "game-client/assets/a.txt does not match its manifest: start online to repair the installation"},
      {"missing file",
       [](World& w) { ::unlink((w.base + "/" + w.JreName() + "/lib/modules").c_str()); },
       {"--no-gui"},
       "/lib/modules is missing: start online to repair the installation"},
      {"no record",
       [](World& w) { ::unlink((w.base + "/.veldan/last-launch.json").c_str()); },
       {"--no-gui"},
       "no launch record at " + std::string("BASE") + "/.veldan/last-launch.json: start online once"},
      {"broken record",
       [](World& w) { WriteFile(w.base + "/.veldan/last-launch.json", "{\"Bundles\": 7}"); },
       {"--no-gui"},
       "read launch record BASE/.veldan/last-launch.json: "},
      {"record whose destination is the launcher's own folder",
       [](World& w) {
         std::string record = ReadFile(w.base + "/.veldan/last-launch.json");
         for (size_t at = 0; (at = record.find("\"game-client\"", at)) != std::string::npos;) {
           record.replace(at, 13, "\"game-client:.veldan\"");
           // The 13-character quoted name has become 21 characters, so the search resumes just
           // past the replacement.
           at += 21;
         }
         WriteFile(w.base + "/.veldan/last-launch.json", record);
       },
       {"--no-gui"},
       "recorded destination \\\".veldan\\\" lies outside the base path"},
      {"record of another mode",
       [](World&) {},
       {"--server", "tok"},
       "the launch record holds no manifest of \\\"game-server\\\": start online once in this mode"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh world per row keeps one row's damage from reaching the next.
    World w;
    w.PublishGame();
    ASSERT_EQ(w.Veldan({"--no-gui", "--no-update"}).status, 0);
    // Deleting the record before Java has written it would let a late write look like an offline
    // start in the last check.
    ASSERT_FALSE(w.JavaRecord().empty());  // the client lives on its own: wait for it
    ::unlink(w.recordPath.c_str());
    row.arrange(w);
    auto args = row.args;
    args.push_back("--offline");
    const auto r = w.Veldan(args);
    EXPECT_EQ(r.status, 1) << r.out;
    std::string error = row.error;
    // Only the first BASE is replaced; rows without one are searched for as they stand.
    if (const size_t at = error.find("BASE"); at != std::string::npos) error.replace(at, 4, w.base);
    EXPECT_TRUE(has(r.out, "| ERROR | Failed to start offline error=")) << r.out;
    EXPECT_TRUE(has(r.out, error)) << r.out;
    EXPECT_TRUE(has(r.out, "| ERROR | Не удалось запустить установленную версию error=")) << r.out;
    EXPECT_FALSE(Exists(w.recordPath)) << "java was started";
  }
}

TEST(Requests, EveryRequestNamesTheLauncherVersionAndPlatform) {
  World w;
  w.PublishGame();
  const auto r = w.Veldan({"--no-gui"});  // the update check included
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string agent =
      std::string("veldan/") + buildinfo::appVersion + " (" + buildinfo::buildOS + "; " + buildinfo::buildArch + ")";
  auto requests = w.api.requests();
  const auto files = w.bundles.requests();
  requests.insert(requests.end(), files.begin(), files.end());
  // Also keeps the loop below from passing on an empty or nearly empty list.
  ASSERT_GE(requests.size(), 6u);  // catalogue, telemetry, three manifests, files
  for (const auto& req : requests) {
    SCOPED_TRACE(req.method + " " + req.path);
    auto it = req.headers.find("User-Agent");
    // Stops the test here, because the next line dereferences the iterator.
    ASSERT_NE(it, req.headers.end());
    EXPECT_EQ(it->second, agent);
  }
}

}  // namespace
}  // namespace veldan::testing
