// The next bundle of a run fetched while the current one is placed, against a loopback bundle
// service: what goes early, that nothing goes twice, and that the reports stay as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "internal/signing/signature.hpp"
#include "internal/signing/verifier.hpp"
#include "internal/updater/updater.hpp"
#include "tests/support/bundle_fixture.hpp"
#include "tests/support/logcapture.hpp"
#include "tests/support/support.hpp"
#include "tests/updater/recorder.hpp"

namespace veldan::updater {
namespace {

using testing::BundleSpec;
using testing::HttpServer;
using testing::PublishBundle;
using testing::PublishedBundle;
using testing::TempDir;
using Tokens = std::vector<std::string>;

// A runtime whose last file is held by the server until it is told to let go, and a game of
// several files.
struct TwoBundles : ::testing::Test {
  HttpServer srv;
  PublishedBundle jre, game;
  std::atomic<bool> hold{false};
  std::atomic<bool> earlyAhead{false};  // the game's manifest and first file came while held

  void SetUp() override {
    BundleSpec runtime{.name = "jre", .files = {{"bin/java", "java"}, {"lib/rt.jar", "runtime"}}};
    runtime.edit = [](nlohmann::ordered_json& m) { m["Files"][1]["Url"] = "/held/rt.jar"; };
    jre = PublishBundle(srv, runtime);
    BundleSpec client{.name = "game", .files = {}};
    for (int i = 0; i < 20; ++i) client.files.push_back({"lib/" + std::to_string(i), std::string(100 + i, 'g')});
    game = PublishBundle(srv, client);
    srv.Get("/held/rt.jar", [this](const httplib::Request&, httplib::Response& res) {
      if (hold) {
        earlyAhead = testing::WaitFor(
            [this] { return srv.count(game.manifestPath) == 1 && srv.count(game.fileRequest("lib/0")) == 1; });
      }
      res.set_content("runtime", "application/octet-stream");
    });
  }

  bool verified = false;  // runs check signatures (sign() served them)

  // Serves a signature of each manifest by the first test key, the game's with serial.
  void sign(int64_t serial = 7) {
    static const signing::PrivateKey key = std::move(*signing::PrivateKey::Load(testing::TestKeyPath(1)));
    for (auto [pub, name, n] : {std::tuple{&jre, "jre", int64_t{3}}, std::tuple{&game, "game", serial}}) {
      const std::string sha = testing::Sha256Hex(pub->manifest);
      srv.Serve(
          pub->manifestPath + "sig/" + sha,
          *signing::Sign(
              {.kind = fetch::Kind::Manifest, .name = name, .serial = n, .expires = std::nullopt, .sha256 = sha}, key),
          200, "application/json");
    }
    verified = true;
  }

  struct Run {
    Tokens runtime, client;
    std::vector<std::string> requests;  // sorted
    std::map<std::string, std::string> tree;
    std::string log, gameError;
  };
  // One launcher run's two synchronisations, the second fetched ahead or not.
  Run run(bool ahead) {
    TempDir base;
    srv.clearRequests();
    Options opts;
    if (verified)
      opts.verifier = signing::NewVerifier({signing::PrivateKey::Load(testing::TestKeyPath(1))->Public()}, base.path());
    auto u = NewUpdater(jre.host, base.path(), opts);
    test::Recorder rj, rg;
    testing::LogCapture log;
    EXPECT_TRUE(u->GetBundle("jre"));
    if (ahead) u->FetchAhead("game");
    EXPECT_FALSE(u->SyncSelectorString("jre", rj.fn));
    const errors::Error gameErr = u->SyncSelectorString("game", rg.fn);
    u->StopAhead();
    // (times left out)
    const std::string lines = std::regex_replace(log.text(), std::regex("^[^|]*\\| ", std::regex::multiline), "");
    Run r{rj.Tokens(), rg.Tokens(), {}, testing::Tree(base.path()), lines, gameErr ? gameErr.Message() : ""};
    for (const auto& q : srv.requests()) r.requests.push_back(q.path);
    std::sort(r.requests.begin(), r.requests.end());
    return r;
  }
};

TEST_F(TwoBundles, TheNextBundleComesWhileTheRuntimeIsPlacedAndNothingComesTwice) {
  const Run before = run(false);
  hold = true;
  const Run after = run(true);
  EXPECT_TRUE(earlyAhead) << "the game's manifest and first file before the runtime's last file";
  EXPECT_EQ(after.requests, before.requests);
  EXPECT_EQ(std::count(after.requests.begin(), after.requests.end(), game.manifestPath), 1);
  EXPECT_EQ(after.runtime, before.runtime);
  EXPECT_EQ(after.client, before.client);
  EXPECT_EQ(after.tree, before.tree);
}

// A signed game goes ahead as an unsigned one does once its signature held early: the same
// requests (its manifest and signature once each), reports, log lines and files.
TEST_F(TwoBundles, ASignedBundleComesAheadOnceItsSignatureHolds) {
  sign();
  const Run before = run(false);
  hold = true;
  const Run after = run(true);
  EXPECT_TRUE(earlyAhead) << "the game's manifest and first file before the runtime's last file";
  EXPECT_EQ(before.gameError, "");
  EXPECT_EQ(after.requests, before.requests);
  EXPECT_EQ(std::count(after.requests.begin(), after.requests.end(), game.manifestPath), 1);
  EXPECT_EQ(after.runtime, before.runtime);
  EXPECT_EQ(after.client, before.client);
  EXPECT_EQ(after.tree, before.tree);
  EXPECT_EQ(after.log, before.log);
  EXPECT_EQ(std::count(after.log.begin(), after.log.end(), '\n'), 2) << after.log;
  EXPECT_NE(after.log.find("Signature accepted document=manifest"), std::string::npos) << after.log;
}

// A signature the early check refuses lets nothing it lists go ahead: the turn fetches it again
// and fails as it would have, with nothing placed and the same log.
TEST_F(TwoBundles, ASignatureRefusedEarlyFetchesNoFilesAndTheTurnFailsAsBefore) {
  struct Case {
    const char* name;
    std::function<void()> apply;
  };
  const std::string sigPath = game.manifestPath + "sig/" + testing::Sha256Hex(game.manifest);
  for (const Case& c : std::vector<Case>{
           {"missing", [&] { srv.Serve(sigPath, "", 404, "text/plain"); }},
           {"for another bundle",
            [&] {
              static const signing::PrivateKey key = std::move(*signing::PrivateKey::Load(testing::TestKeyPath(1)));
              srv.Serve(sigPath,
                        *signing::Sign({.kind = fetch::Kind::Manifest,
                                        .name = "jre",
                                        .serial = 9,
                                        .expires = std::nullopt,
                                        .sha256 = testing::Sha256Hex(game.manifest)},
                                       key),
                        200, "application/json");
            }},
       }) {
    SCOPED_TRACE(c.name);
    sign();
    c.apply();
    const Run before = run(false);
    const Run after = run(true);
    EXPECT_NE(before.gameError, "");
    EXPECT_EQ(after.gameError, before.gameError);
    EXPECT_EQ(testing::FileRequests(srv, game), 0);
    EXPECT_EQ(after.client, before.client);
    EXPECT_EQ(after.tree, before.tree);
    EXPECT_EQ(after.log, before.log);
    // Only the signature is asked for again, by the turn.
    std::vector<std::string> again = before.requests;
    again.push_back(sigPath);
    std::sort(again.begin(), again.end());
    EXPECT_EQ(after.requests, again);
  }
}

// Nothing goes ahead for a selector its turn would refuse or that removes its bundle, and a
// run that ends before the bundle's turn changes nothing under its destination; the next run
// installs it from what the partials kept and the service.
TEST_F(TwoBundles, RefusedRemovedAndStoppedBundlesLeaveTheirDestinationsAlone) {
  for (const char* selector : {"!game", "game:..", "game:.veldan", "file@game"}) {
    SCOPED_TRACE(selector);
    TempDir base;
    srv.clearRequests();
    auto u = NewUpdater(jre.host, base.path());
    u->FetchAhead(selector);
    EXPECT_FALSE(u->SyncSelectorString("jre", test::Recorder().fn));
    u->StopAhead();
    EXPECT_EQ(srv.count(game.manifestPath), 0);
    EXPECT_EQ(testing::FileRequests(srv, game), 0);
  }

  TempDir base;
  {
    srv.clearRequests();
    auto u = NewUpdater(jre.host, base.path());
    u->FetchAhead("game");
    EXPECT_FALSE(u->SyncSelectorString("jre", test::Recorder().fn));
    // The run ends here, with what went ahead cancelled or done.
  }
  EXPECT_FALSE(testing::Exists(base / "game"));
  auto next = NewUpdater(jre.host, base.path());
  test::Recorder rec;
  ASSERT_FALSE(next->SyncSelectorString("game", rec.fn));
  EXPECT_EQ(rec.Count(PROGRESS_FILE_NEW), 20);
  EXPECT_EQ(testing::Tree(base / "game").size(), 20u);
}

}  // namespace
}  // namespace veldan::updater
