// The built launcher replacing itself in window mode, as a user would see it: installed in an
// application bundle, offered a launcher of the next major version by the bundle service, its
// dialogs answered by key presses on a private X server.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <utility>

#include "internal/buildinfo/buildinfo.hpp"
#include "tests/e2e/world.hpp"

namespace veldan::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* confirmTitle = "Обновление лаунчера";
constexpr const char* errorTitle = "Произошла ошибка";

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A launcher installed as <tmp>/Game.app with its executable at Contents/MacOS/veldan.
struct Installed {
  std::string root;
  std::string exe;
  std::string original;  // the executable's bytes as installed
};

Installed Install(World& w) {
  Installed in{w.tmp / "Game.app", w.tmp / "Game.app/Contents/MacOS/veldan", ReadFile(VeldanBin())};
  WriteFile(in.root + "/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
  WriteFile(in.exe, in.original, 0755);
  return in;
}

// The update archive: a bundle holding the next build of the launcher under the same name.
std::string NextBundleZip() {
  return MakeZip({{"Game.app/Contents/Info.plist", "<plist version=\"1.0\"><dict><!-- next --></dict></plist>\n"},
                  // Stored, not deflated: the binary is large and the tests had better be quick.
                  {"Game.app/Contents/MacOS/veldan", ReadFile(VeldanNextBin()), ZipEntry::File, 0755, 3, 0, false}});
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".veldan-update-") || name.ends_with(".old")) out.push_back(name);
  }
  return out;
}

// Events grouped by session, sessions in the order they first posted.
std::vector<std::pair<std::string, std::vector<json>>> bySession(const std::vector<json>& events) {
  std::vector<std::pair<std::string, std::vector<json>>> out;
  for (const auto& e : events) {
    const std::string s = e["session"];
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == s; });
    if (it == out.end()) {
      out.push_back({s, {}});
      it = out.end() - 1;
    }
    it->second.push_back(e);
  }
  return out;
}

std::vector<std::string> names(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e["event"]);
  return out;
}

std::vector<std::string> javaArgs(const std::vector<std::string>& record) {
  std::vector<std::string> out;
  for (const auto& l : record) {
    if (l.starts_with("arg=")) out.push_back(l.substr(4));
  }
  return out;
}

class SelfUpdate : public ::testing::Test {
 public:
  void SetUp() override {
    if (std::string(buildinfo::buildOS) == "darwin") GTEST_SKIP() << "the dialogs are pressed through X11";
    display = std::make_unique<VirtualDisplay>();
    if (!display->ok()) GTEST_SKIP() << "no X display to be had: " << display->why();
    w.PublishGame();
    in = Install(w);
  }

  // Publishes the next launcher as the update bundle; returns the archive's address path.
  std::string PublishNext(const std::string& zip) {
    w.Publish(w.UpdateBundle(), "veldan", VeldanNextVersion(), {{"veldan.zip", zip}});
    return "/files/" + Sha256Hex(zip);
  }

  // Runs the installed launcher in window mode while user() plays the user's part. Every wait
  // is bounded: when the user's part fails, the display goes, and the launcher with it.
  RunResult RunWindow(std::vector<std::string> args, const std::function<bool()>& user, RunOptions opts = {}) {
    opts.env.push_back(display->env());
    opts.timeout = 60s;
    RunResult r;
    std::thread run([&] { r = w.Launch(in.exe, std::move(args), opts); });
    if (!user()) {
      ADD_FAILURE() << "the user's part failed; dialogs shown: " << ::testing::PrintToString(display->Dialogs());
      display.reset();
    }
    run.join();
    return r;
  }

  World w;
  Installed in;
  std::unique_ptr<VirtualDisplay> display;
};

TEST_F(SelfUpdate, AcceptedUpdateSwapsTheBundleAndRelaunchesTheNewBuildWithTheSameArguments) {
  const std::string artifact = PublishNext(NextBundleZip());
  const auto r = RunWindow({"--channel", "live", "--argument", "after-update"},
                           [&] { return display->Answer(confirmTitle, "Return"); });
  ASSERT_EQ(r.status, 0) << r.out;

  // The bundle now holds the next build, and nothing of the swap is left beside it.
  EXPECT_TRUE(ReadFile(in.exe) == ReadFile(VeldanNextBin())) << "the executable was not replaced";
  EXPECT_EQ(Mode(in.exe), 0755u);
  EXPECT_TRUE(has(ReadFile(in.root + "/Contents/Info.plist"), "next"));
  EXPECT_EQ(leftovers(w.tmp.path()), std::vector<std::string>{});

  // The relaunched build ran the sequence with the loop guard set and the same arguments.
  const auto record = w.JavaRecord(30s);
  ASSERT_FALSE(record.empty()) << r.out;
  EXPECT_TRUE(contains(record, "updated=1")) << r.out;
  EXPECT_EQ(record[0], "cwd=" + w.base);
  const auto args = javaArgs(record);
  EXPECT_TRUE(contains(args, "-Dveldan.version=" + VeldanNextVersion())) << ::testing::PrintToString(args);
  EXPECT_TRUE(contains(args, "-Dveldan.argument=after-update")) << ::testing::PrintToString(args);
  EXPECT_TRUE(contains(args, "-Dtessik.env=live")) << ::testing::PrintToString(args);
  // Only the first run asked for the launcher's manifest.
  EXPECT_EQ(w.bundles.count(w.UpdateBundlePath()), 1);
  EXPECT_EQ(w.bundles.count(artifact), 1);

  EXPECT_TRUE(has(r.out, "| INFO  | Launcher update available available=" + VeldanNextVersion() +
                             " current=" + buildinfo::appVersion + "\n"))
      << r.out;
  const auto sessions = bySession(w.Events());
  ASSERT_EQ(sessions.size(), 2u) << r.out;
  const auto& [first, firstEvents] = sessions[0];
  const auto& [second, secondEvents] = sessions[1];
  EXPECT_EQ(names(firstEvents),
            (std::vector<std::string>{"VELDAN_STARTED", "VELDAN_UPDATE_OFFERED", "VELDAN_UPDATE_DOWNLOADED",
                                      "VELDAN_UPDATE_APPLIED", "VELDAN_CLOSED"}));
  for (size_t i = 1; i < 4 && i < firstEvents.size(); ++i) {
    EXPECT_EQ(firstEvents[i]["extra"], json({{"from", buildinfo::appVersion}, {"to", VeldanNextVersion()}}));
  }
  EXPECT_EQ(names(secondEvents),
            (std::vector<std::string>{"VELDAN_STARTED", "VELDAN_BUNDLE_UPDATE", "VELDAN_BUNDLE_UPDATED",
                                      "VELDAN_BUNDLE_UPDATE", "VELDAN_BUNDLE_UPDATED", "VELDAN_TARGET_START",
                                      "VELDAN_CLOSED"}));
  for (const auto& e : secondEvents) EXPECT_EQ(e["version"], VeldanNextVersion());
  EXPECT_TRUE(contains(args, "-Dtessik.session=" + second));
}

TEST_F(SelfUpdate, DeclinedUpdateEndsTheRunAtOnceAndLeavesEverythingAsItWas) {
  const std::string artifact = PublishNext(NextBundleZip());
  const auto r = RunWindow({}, [&] { return display->Answer(confirmTitle, "Escape"); });
  // With a further dialog the launcher would wait for it until the display went.
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "| INFO  | Launcher update declined\n")) << r.out;
  EXPECT_FALSE(has(r.out, "Veldan failed")) << r.out;
  EXPECT_EQ(w.EventNames(), (std::vector<std::string>{"VELDAN_STARTED", "VELDAN_UPDATE_OFFERED",
                                                      "VELDAN_UPDATE_DECLINED", "VELDAN_CLOSED"}));
  EXPECT_EQ(w.Events()[2]["extra"], json({{"from", buildinfo::appVersion}, {"to", VeldanNextVersion()}}));
  EXPECT_EQ(w.bundles.count(artifact), 0);
  EXPECT_TRUE(ReadFile(in.exe) == in.original);
  EXPECT_EQ(leftovers(w.tmp.path()), std::vector<std::string>{});
  EXPECT_FALSE(Exists(w.recordPath));
  EXPECT_FALSE(Exists(w.base + "/game-client"));
}

struct FailedRow {
  const char* name;
  std::function<void(SelfUpdate&)> arrange;
  bool downloaded;    // whether the archive arrived before the failure
  std::string error;  // the failure's text, as the event and the log line carry it
};

void PrintTo(const FailedRow& row, std::ostream* os) { *os << row.name; }

class FailedUpdate : public SelfUpdate, public ::testing::WithParamInterface<FailedRow> {};

TEST_P(FailedUpdate, OpensTheDownloadPageShowsTheManualUpdateDialogAndEndsWithStatusZero) {
  const FailedRow& row = GetParam();
  row.arrange(*this);
  // The desktop's opener, found first on the command path, records the page it was given.
  const std::string opened = w.tmp / "opened.txt";
  WriteFile(w.tmp / "bin/xdg-open",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + opened + ".tmp' && mv '" + opened + ".tmp' '" + opened + "'\n",
            0755);
  RunOptions o;
  const char* path = std::getenv("PATH");
  o.env.push_back("PATH=" + (w.tmp / "bin") + ":" + (path ? path : "/usr/bin:/bin"));

  const auto r = RunWindow(
      {}, [&] { return display->Answer(confirmTitle, "Return") && display->Answer(errorTitle, "Return"); }, o);
  EXPECT_EQ(r.status, 0) << r.out;

  std::vector<std::string> want = {"VELDAN_STARTED", "VELDAN_UPDATE_OFFERED", "VELDAN_UPDATE_FAILED", "VELDAN_CLOSED"};
  if (row.downloaded) want.insert(want.begin() + 2, "VELDAN_UPDATE_DOWNLOADED");
  const auto events = w.Events();
  ASSERT_EQ(names(events), want) << r.out;
  EXPECT_EQ(events[events.size() - 2]["extra"],
            json({{"from", buildinfo::appVersion}, {"to", VeldanNextVersion()}, {"error", row.error}}));
  EXPECT_TRUE(has(r.out, "| ERROR | Self-update failed, falling back to manual download error=\"" + row.error))
      << r.out;
  EXPECT_FALSE(has(r.out, "Failed to open download URL")) << r.out;
  EXPECT_FALSE(has(r.out, "Veldan failed")) << r.out;

  ASSERT_TRUE(WaitFor([&] { return Exists(opened); }, 10s));
  EXPECT_EQ(ReadFile(opened), std::string(buildinfo::downloadSite) + "/" + w.UpdateBundle() + "/download/\n");

  // The launcher stands as it was and the game was not started.
  EXPECT_TRUE(ReadFile(in.exe) == in.original);
  EXPECT_EQ(leftovers(w.tmp.path()), std::vector<std::string>{});
  EXPECT_FALSE(Exists(w.recordPath));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, FailedUpdate,
    ::testing::Values(FailedRow{"TwoArtifacts",
                                [](SelfUpdate& t) {
                                  t.w.Publish(t.w.UpdateBundle(), "veldan", VeldanNextVersion(),
                                              {{"veldan.zip", NextBundleZip()}, {"extra.txt", "x"}});
                                },
                                false, "expected exactly one update artifact, got 2"},
                      FailedRow{"DigestMismatch",
                                [](SelfUpdate& t) {
                                  const std::string zip = NextBundleZip();
                                  t.w.bundles.Serve(t.PublishNext(zip), zip.substr(0, zip.size() - 1) + "!");
                                },
                                false, "downloaded file has incorrect hash"},
                      FailedRow{"ArchiveCutShort",
                                [](SelfUpdate& t) {
                                  const std::string zip = NextBundleZip();
                                  t.PublishNext(zip.substr(0, zip.size() / 2));
                                },
                                true, "unpack update: Not a zip archive"},
                      FailedRow{"ArchiveWithoutABundle",
                                [](SelfUpdate& t) {
                                  t.PublishNext(MakeZip({{"veldan", "#!/bin/sh\n", ZipEntry::File, 0755}}));
                                },
                                true, "update archive does not contain an .app bundle"}),
    [](const ::testing::TestParamInfo<FailedRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veldan::testing
