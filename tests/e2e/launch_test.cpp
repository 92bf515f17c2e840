// The built launcher, run headless as a user would, against loopback services.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/signing/key.hpp"
#include "internal/signing/signature.hpp"
#include "tests/e2e/world.hpp"

namespace veldan::testing {
namespace {

using nlohmann::json;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Takes what the stub Java wrote down and keeps the "arg=" lines in their order, each cut after
// its first four characters: "arg=-Xmx2G" gives "-Xmx2G". Other lines, such as the leading "cwd=",
// drop out, so index 0 is the first argument and tests may check by position.
std::vector<std::string> javaArgs(const std::vector<std::string>& record) {
  std::vector<std::string> out;
  for (const auto& l : record) {
    if (l.starts_with("arg=")) out.push_back(l.substr(4));
  }
  return out;
}

// The 8 skips "session=" and 36 is the length of a UUID as text. A log without the word gives an
// empty string and one that breaks off early a shorter one, so callers check for size 36 before
// they use the result.
std::string sessionOf(const std::string& log) {
  const size_t p = log.find("session=");
  return p == std::string::npos ? "" : log.substr(p + 8, 36);
}

TEST(CommandLine, VersionPrintsTheBuildAndMakesNoRequest) {
  World w;
  const auto r = w.Veldan({"--no-gui", "--version"});
  EXPECT_EQ(r.status, 0);
  // Compares the whole output instead of searching it, so a log line before or after the version
  // fails the test.
  EXPECT_EQ(r.out, std::string("veldan ") + buildinfo::appVersion + " (" + buildinfo::buildOS + "; " +
                       buildinfo::buildArch + ")\n");
  EXPECT_TRUE(w.api.requests().empty());
}

TEST(CommandLine, HelpExitsZeroAndMakesNoRequest) {
  World w;
  const auto r = w.Veldan({"--no-gui", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "--api-url")) << r.out;
  EXPECT_TRUE(w.api.requests().empty());
}

TEST(Launch, ClientRunStartsJavaWithTheRunsPropertiesAndPostsTheEventsInOrder) {
  World w;
  w.PublishGame();
  const auto r = w.Veldan({"--no-gui", "--no-update"});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto record = w.JavaRecord();
  // Stops here on an empty record, because the next check reads record[0].
  ASSERT_FALSE(record.empty()) << r.out;
  EXPECT_EQ(record[0], "cwd=" + w.base);
  const std::string session = sessionOf(r.out);
  ASSERT_EQ(session.size(), 36u) << r.out;
  // The session is read from the log and expected both here and in every event below, which ties
  // the log, the game and the events to one id. The whole list is compared, so an extra argument
  // or a changed order fails too.
  const std::vector<std::string> want = {"-Dtessik.session=" + session,
                                         "-Dtessik.project=orkam",
                                         "-Dtessik.updater=" + w.bundles.url(),
                                         "-Dtessik.env=live",
                                         std::string("-Dveldan.version=") + buildinfo::appVersion,
                                         "-Xmx2G",
                                         "-Xss1M",
                                         "-classpath",
                                         "game-client/tessik/lib/*",
                                         "app.Main"};
  EXPECT_EQ(javaArgs(record), want);

  // The first UPDATE/UPDATED pair belongs to the Java runtime and the second to the channel's
  // bundle, which is why ev[1] and ev[3] are looked at below. A client run goes from TARGET_START
  // straight to CLOSED, without the TARGET_CLOSED that a server run reports.
  const std::vector<std::string> events = {"VELDAN_STARTED",       "VELDAN_BUNDLE_UPDATE",  "VELDAN_BUNDLE_UPDATED",
                                           "VELDAN_BUNDLE_UPDATE", "VELDAN_BUNDLE_UPDATED", "VELDAN_TARGET_START",
                                           "VELDAN_CLOSED"};
  EXPECT_EQ(w.EventNames(), events);
  const auto ev = w.Events();
  EXPECT_EQ(ev[0]["extra"], json({{"target", "client"}, {"os", buildinfo::buildOS}, {"arch", buildinfo::buildArch}}));
  EXPECT_EQ(ev[1]["extra"], json({{"updater", w.bundles.url()}, {"bundle", w.JreName()}}));
  EXPECT_EQ(ev[3]["extra"], json({{"updater", w.bundles.url()}, {"bundle", "game-client"}}));
  for (const auto& e : ev) EXPECT_EQ(e["session"], session);

  // Every runtime file is executable, whatever the download gave it.
  EXPECT_EQ(Mode(w.base + "/" + w.JreName() + "/lib/modules"), 0755u);
  EXPECT_TRUE(has(r.out, "| INFO  | Using channel channel=live")) << r.out;
  EXPECT_TRUE(has(r.out, "| INFO  | Sync Java bundle version=" + w.JreName())) << r.out;
  EXPECT_TRUE(has(r.out, "| INFO  | Downloading new file bundle=client path=tessik/lib/game.jar")) << r.out;

  // A second run verifies and downloads nothing.
  w.bundles.clearRequests();
  const auto again = w.Veldan({"--no-gui", "--no-update"});
  ASSERT_EQ(again.status, 0) << again.out;
  // Only file downloads are ruled out. The second run may still ask for manifests, since it needs
  // them to verify what is installed.
  for (const auto& req : w.bundles.requests()) EXPECT_FALSE(req.path.starts_with("/files/")) << req.path;
  EXPECT_TRUE(has(again.out, "File seems to be OK bundle=client path=assets/a.txt")) << again.out;
}

TEST(Launch, ServerRunPassesTheTokenWaitsAndReportsTheExit) {
  World w;
  w.PublishGame();
  const auto ok = w.Veldan({"--server", "tok3n", "--argument", "extra"});  // update check included
  ASSERT_EQ(ok.status, 0) << ok.out;
  const auto args = javaArgs(w.JavaRecord());
  // Guards the positions used below: 5 and 6 are the server run's own properties, and from 7 on
  // come the four that end the command line, 7 + 4 = 11.
  ASSERT_EQ(args.size(), 11u);
  EXPECT_EQ(args[5], "-Dveldan.argument=extra");
  EXPECT_EQ(args[6], "-Dtessik.serverToken=tok3n");
  EXPECT_EQ(std::vector<std::string>(args.begin() + 7, args.end()),
            (std::vector<std::string>{"-Xmx4G", "-classpath", "game-server/tessik-server/lib/*", "app.ServerMain"}));
  EXPECT_TRUE(has(ok.out, "mode=server")) << ok.out;
  EXPECT_TRUE(has(ok.out, "| INFO  | Target closed\n")) << ok.out;
  auto names = w.EventNames();
  // Keeps names.size() - 2 from wrapping around, as the size is unsigned.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "VELDAN_TARGET_CLOSED");
  EXPECT_EQ(w.Events()[0]["extra"]["target"], "server");

  // A second World, so that the events counted at the end come from the failing run alone.
  World w3;
  w3.PublishGame();
  RunOptions exit3;
  // Makes the stub Java end with status 3. The launcher itself still ends with 1; the 3 shows up
  // only in the text of its error line.
  exit3.env.push_back("VELDAN_TEST_JAVA_EXIT=3");
  const auto bad = w3.Veldan({"--server", "tok", "--no-update"}, exit3);
  EXPECT_EQ(bad.status, 1) << bad.out;
  EXPECT_FALSE(has(bad.out, "Target closed"));
  EXPECT_TRUE(has(bad.out, "| ERROR | Failed to run target error=\"exit status 3\"")) << bad.out;
  const auto n3 = w3.EventNames();
  // A target that fails has been started but is not reported as closed: one START, no CLOSED.
  EXPECT_EQ(std::count(n3.begin(), n3.end(), "VELDAN_TARGET_START"), 1);
  EXPECT_EQ(std::count(n3.begin(), n3.end(), "VELDAN_TARGET_CLOSED"), 0);
}

TEST(Launch, RelativeBasePathIsUsedAsGiven) {
  World w;
  w.PublishGame();
  RunOptions o;
  // The relative "base" is resolved against this working directory. The log has to repeat it as
  // typed, while Java's directory at the end is the full w.base.
  o.dir = w.tmp.path();
  const auto r = w.Veldan({"--no-gui", "--no-update", "--base-path", "base"}, o);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "| INFO  | Using base path directory=base\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Autodetect base path"));
  EXPECT_EQ(w.JavaRecord()[0], "cwd=" + w.base);
}

// One way for a launch to fail. The arrange function prepares the World so that the steps before
// the named one succeed and that one does not.
struct FailureRow {
  const char* name;
  std::function<void(World&)> arrange;
  std::vector<std::string> extraArgs;  // --no-update unless the row names update options
  std::string logLine;                 // the failed step's error line
  std::string userText;                // the Russian text on the headless error line
};

TEST(Launch, EachFailingStepReportsThreeTimesAndEndsWithStatusOne) {
  // The rows follow the order of a launch. The first arranges nothing, so there is no catalogue to
  // fetch; the "java runtime" row has a catalogue but no runtime behind it, hence the 404.
  const std::vector<FailureRow> rows = {
      {"catalogue",
       [](World&) {},
       {},
       "| ERROR | Failed to fetch channels error=",
       "| ERROR | Невозможно получить конфигурацию каналов error="},
      {"update manifest",
       [](World& w) {
         // Valid JSON with a number as Version, so the failure comes from decoding the manifest
         // and not from fetching it.
         w.PublishGame();
         w.bundles.Serve(w.UpdateBundlePath(), "{\"Version\": 17}");
       },
       {"--channel=live"},
       "| ERROR | Failed to check updates error=\"decode bundle orkam/veldan-",
       "| ERROR | Произошла ошибка при проверке обновлений error="},
      {"java runtime",
       [](World& w) { w.SetCatalogue(w.DefaultCatalogue()); },
       {},
       "| ERROR | Failed to sync java bundle error=\"invalid response server status: 404\"",
       "| ERROR | Произошла ошибка при скачивании Java error="},
      {"channel bundle",
       [](World& w) {
         // Replaces the good client bundle after PublishGame with one whose path climbs out of the
         // bundle's directory. The sync has to fail on it.
         w.PublishGame();
         w.Publish("game-client", "client", "1", {{"../escape", "x"}});
       },
       {},
       "| ERROR | Failed to sync bundle error=",
       "| ERROR | Произошла ошибка при обновлении error="},
      {"target",
       [](World& w) {
         // This runtime syncs without trouble but holds no bin/java, so the failure appears only
         // when the target is started.
         w.PublishGame();
         w.Publish(w.JreName(), "jre", "1", {{"lib/modules", "no java here"}});
       },
       {},
       "| ERROR | Failed to run target error=",
       "| ERROR | Произошла ошибка при запуске error="},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    row.arrange(w);
    auto args = row.extraArgs;
    args.push_back("--no-gui");
    // Only --no-gui is in the list when the row brought no arguments of its own. The "update
    // manifest" row has --channel=live, giving size 2, and so keeps the update check that it is
    // about.
    if (args.size() == 1) args.push_back("--no-update");
    const auto r = w.Veldan(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, row.logLine)) << r.out;
    EXPECT_TRUE(has(r.out, row.userText)) << r.out;
    EXPECT_TRUE(has(r.out, "| ERROR | Veldan failed error=")) << r.out;
    const auto names = w.EventNames();
    // STARTED, ERROR and CLOSED are the least a failed run posts, and three names keep the index
    // below in range.
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[names.size() - 2], "VELDAN_ERROR");
    EXPECT_EQ(names.back(), "VELDAN_CLOSED");
  }
}

TEST(Launch, HeadlessRunWithARequiredUpdateTellsWhereToGetItAndStops) {
  World w;
  w.PublishGame();
  w.Publish(w.UpdateBundle(), "veldan", "17.0", {{"veldan.zip", "zip"}});
  // The project is given in upper case, yet the update manifest has to be asked for at
  // UpdateBundlePath(), which the last check counts.
  const auto r = w.Veldan({"--no-gui", "--project", "ORKAM"});
  // A required update is not a failure: the status is 0 and no error event is posted, but the run
  // ends before any bundle is synced.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "| INFO  | Launcher update available available=17.0 current=0016-1\n")) << r.out;
  EXPECT_TRUE(has(r.out, "| ERROR | Доступно важное обновление лаунчера (17.0); установите его вручную: ")) << r.out;
  EXPECT_TRUE(has(r.out, w.UpdateBundlePath() + "download/")) << r.out;
  EXPECT_FALSE(has(r.out, "Veldan failed"));
  EXPECT_EQ(w.EventNames(), (std::vector<std::string>{"VELDAN_STARTED", "VELDAN_CLOSED"}));
  EXPECT_FALSE(Exists(w.base + "/game-client"));
  EXPECT_EQ(w.bundles.count(w.UpdateBundlePath()), 1);
}

TEST(Launch, UpdateCheckIsSkippedWithNoUpdateOrAfterARelaunch) {
  for (const bool relaunched : {false, true}) {
    SCOPED_TRACE(relaunched ? "VELDAN_UPDATED" : "--no-update");
    World w;
    w.PublishGame();
    // A newer version is on offer, so a run that did check would stop at the update, and the
    // missing Java record would show it.
    w.Publish(w.UpdateBundle(), "veldan", "99", {{"veldan.zip", "zip"}});
    RunOptions o;
    std::vector<std::string> args = {"--no-gui"};
    if (relaunched) {
      // This run does not get --no-update, so the variable alone has to switch the check off.
      o.env.push_back("VELDAN_UPDATED=0");  // any non-empty value
    } else {
      args.push_back("--no-update");
    }
    const auto r = w.Veldan(args, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(w.bundles.count(w.UpdateBundlePath()), 0);
    EXPECT_FALSE(w.JavaRecord().empty());
  }
}

TEST(Launch, JavaSyncFailureLeavesTheChannelBundleAlone) {
  World w;
  // A catalogue without any bundle: the channel is chosen and then the runtime's manifest is not
  // found.
  w.SetCatalogue(w.DefaultCatalogue());
  const auto r = w.Veldan({"--no-gui", "--no-update"});
  EXPECT_EQ(r.status, 1);
  const auto names = w.EventNames();
  // The one UPDATE is the runtime's. A second would mean that the launcher went on to the
  // channel's bundle after the failure.
  EXPECT_EQ(std::count(names.begin(), names.end(), "VELDAN_BUNDLE_UPDATE"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "VELDAN_BUNDLE_UPDATED"), 0);
  // Not even the manifest may be asked for, although a working launch fetches it while the runtime
  // is being placed.
  EXPECT_EQ(w.bundles.count("/game-client/"), 0);
}

// The channel's bundle is asked for while the runtime is placed: its manifest and a file
// arrive before the runtime's last file is answered, by a launcher with trusted keys too, once
// the manifest's signature held. The log's lines of the bundles (and signatures) stay those of
// a run that fetches one file at a time and nothing ahead.
TEST(Launch, TheChannelBundleComesWhileTheRuntimeIsPlaced) {
  // Reduces a log to the lines about bundles and signatures, each cut at its first " | " so that
  // the time before it is gone. Without that cut two runs could not be compared for equality.
  auto bundleLines = [](const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\n', at);
      // A last line without a newline ends with the text; at then becomes out.size() + 1 and the
      // loop stops.
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      if (const size_t bar = line.find(" | ");
          bar != std::string::npos && (has(line, "bundle") || has(line, "Signature"))) {
        lines.push_back(line.substr(bar));  // without its time
      }
      at = end + 1;
    }
    return lines;
  };
  const signing::PrivateKey key = std::move(*signing::PrivateKey::Load(TestKeyPath(1)));
  // Serves the signature of body at sigPath, by a key veldan-signed trusts.
  auto sign = [&](HttpServer& srv, const std::string& sigPath, fetch::Kind kind, const std::string& name,
                  const std::string& body) {
    // The signature's address ends in the hash of the body, so it is found and holds only while
    // the server sends exactly the bytes that were signed here.
    const std::string sha = Sha256Hex(body);
    srv.Serve(sigPath + sha,
              *signing::Sign({.kind = kind, .name = name, .serial = 1, .expires = std::nullopt, .sha256 = sha}, key),
              200, "application/json");
  };
  for (const bool verified : {false, true}) {
    SCOPED_TRACE(verified ? "signed" : "unsigned");
    // Indexed by ahead: logs[0] is the run that fetches one file at a time, logs[1] the one that
    // fetches ahead.
    std::vector<std::string> logs[2];
    for (const bool ahead : {false, true}) {
      SCOPED_TRACE(ahead ? "ahead" : "one at a time");
      World w;
      // Written by the server's thread in the handler below and read by the test's, hence atomic.
      std::atomic<bool> early{false};
      ManifestSpec jre{.version = "17", .name = "jre", .code = "jre"};
      // The second file has an address of its own, so that the handler for /held/rt.jar can delay
      // the runtime's last file.
      jre.files = {{.path = "bin/java", .content = StubJava()},
                   {.path = "lib/rt.jar", .content = "runtime", .url = w.bundles.url() + "/held/rt.jar"}};
      const Manifest runtime = MakeManifest(w.bundles.url(), jre);
      ServeManifest(w.bundles, fmt::format("/{}/", w.JreName()), runtime);
      ManifestSpec client{.version = "1", .name = "client", .code = "client"};
      // (a few: the test server's small listen backlog drops connections opened all at once)
      for (int i = 0; i < 3; ++i) {
        // Contents of 50, 51 and 52 bytes, so no two files share a hash and the requests for each
        // can be counted apart.
        client.files.push_back(
            {.path = "tessik/lib/" + std::to_string(i) + ".jar", .content = std::string(50 + i, 'c')});
      }
      const Manifest game = MakeManifest(w.bundles.url(), client);
      ServeManifest(w.bundles, "/game-client/", game);
      w.bundles.Get("/held/rt.jar", [&](const httplib::Request&, httplib::Response& res) {
        // Holds the answer back until the channel's manifest and first file have been asked for.
        // The one-at-a-time run must not wait, because it asks for them only after this answer.
        if (ahead) {
          early = WaitFor([&] {
            return w.bundles.count("/game-client/") == 1 && w.bundles.count(game.requests.at("tessik/lib/0.jar")) == 1;
          });
        }
        // Sent however the wait ended, so a launcher that fetches nothing ahead fails the check on
        // early instead of hanging here.
        res.set_content("runtime", "application/octet-stream");
      });
      w.SetCatalogue(w.DefaultCatalogue());
      // Three documents are signed: the catalogue and both manifests. They account for the three
      // extra log lines counted at the end.
      if (verified) {
        sign(w.api, "/api/channels.sig/", fetch::Kind::Catalogue, "", w.DefaultCatalogue().dump());
        sign(w.bundles, fmt::format("/{}/sig/", w.JreName()), fetch::Kind::Manifest, w.JreName(), runtime.json.dump());
        sign(w.bundles, "/game-client/sig/", fetch::Kind::Manifest, "game-client", game.json.dump());
      }
      RunOptions o;
      if (!ahead) o.env.push_back("VELDAN_SEQUENTIAL_FETCH=1");
      const auto r = w.Launch(verified ? VeldanSignedBin() : w.launcher, {"--no-gui", "--no-update"}, o);
      ASSERT_EQ(r.status, 0) << r.out;
      // What was fetched ahead has to be used when the bundle's turn comes: a second request for
      // the manifest or for a file fails here.
      EXPECT_EQ(w.bundles.count("/game-client/"), 1);
      for (const auto& [path, request] : game.requests) EXPECT_EQ(w.bundles.count(request), 1) << path;
      if (ahead) {
        EXPECT_TRUE(early) << "the channel bundle's manifest and first file before the runtime's last file";
      }
      logs[ahead] = bundleLines(r.out);
    }
    EXPECT_EQ(logs[1], logs[0]);
    // Two bundle lines, 2 * 2 for the runtime's files and 2 * 3 for the client's make 12, or 15
    // with the signatures. The count also keeps two equally empty logs from passing as equal.
    EXPECT_EQ(logs[1].size(), 2u + 2 * 2 + 2 * 3 + (verified ? 3 : 0))
        << "each bundle's line and two per file, and each document's signature";
  }
}

TEST(Launch, NoHomeDirectoryFailsBeforeAnyRequest) {
  World w;
  w.PublishGame();
  RunOptions o;
  // The launcher is started directly here, without a base path, so that it has to detect one.
  // Colour is switched off because the searches below match plain text.
  o.env.push_back("NO_COLOR=1");
  o.unset.push_back("HOME");
  const auto r = testing::Run(VeldanBin(), {"--no-gui", "--no-update", "--api-url=" + w.api.url()}, o);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "| INFO  | Autodetect base path...\n")) << r.out;
  EXPECT_TRUE(has(r.out, "| ERROR | Failed to autodetect base path error=\"get user home directory: ")) << r.out;
  EXPECT_TRUE(has(r.out, "| ERROR | Ошибка инициализации error=")) << r.out;
  // Only the catalogue's path is ruled out; other requests to the service are not checked.
  for (const auto& req : w.api.requests()) EXPECT_NE(req.path, "/api/channels");
}

TEST(Launch, ChannelChoiceByOverrideChannelFileAndDefault) {
  struct Row {
    const char* name;
    std::string channelArg;
    std::string channelFile;  // empty: none
    std::string chosen;
    std::string warning;  // empty: none expected
  };
  // The order of choice is the override, then channel.json, then the catalogue's default. A name
  // that is not in the catalogue falls to the next source with a warning, and text after the JSON
  // object makes the whole file count as broken.
  const std::vector<Row> rows = {
      {"default", "", "", "live", ""},
      {"override", "beta", "{\"channel\":\"live\"}", "beta", ""},
      {"channel.json", "", "{\"Channel\":\"beta\"}", "beta", ""},
      {"unknown override falls back to channel.json", "nope", "{\"channel\":\"beta\"}", "beta",
       "| WARN  | override channel not found, falling back to channel.json/default channel=nope default=live"},
      {"unknown channel.json name", "", "{\"channel\":\"gone\"}", "live",
       "| WARN  | channel from channel.json not found, falling back to default channel=gone default=live"},
      {"broken channel.json", "", "{\"channel\":\"beta\"} trailing", "live", "| WARN  | Failed to parse channel.json"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    w.PublishGame();
    auto cat = w.DefaultCatalogue();
    // A copy of live with another environment: both channels launch from the same bundles, and the
    // environment property tells which one was chosen.
    cat["channels"]["beta"] = cat["channels"]["live"];
    cat["channels"]["beta"]["environment"] = "beta";
    w.SetCatalogue(cat);
    if (!row.channelFile.empty()) WriteFile(w.base + "/channel.json", row.channelFile);
    std::vector<std::string> args = {"--no-gui", "--no-update"};
    if (!row.channelArg.empty()) args.push_back("--channel=" + row.channelArg);
    const auto r = w.Veldan(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r.out, "| INFO  | Using channel channel=" + row.chosen + "\n")) << r.out;
    // A row without a warning allows no WARN line at all, whatever its text.
    if (row.warning.empty()) {
      EXPECT_FALSE(has(r.out, "| WARN  |")) << r.out;
    } else {
      EXPECT_TRUE(has(r.out, row.warning)) << r.out;
    }
    const auto args2 = javaArgs(w.JavaRecord());
    ASSERT_GE(args2.size(), 4u);
    // Position 3 is the environment, as in the client run's full argument list.
    EXPECT_EQ(args2[3], "-Dtessik.env=" + row.chosen);
  }
}

}  // namespace
}  // namespace veldan::testing
