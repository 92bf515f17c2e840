#include <gtest/gtest.h>

#include <filesystem>

#include "internal/channel/channel.hpp"
#include "internal/httpx/client.hpp"
#include "internal/publish/publish.hpp"
#include "internal/signing/key.hpp"
#include "internal/signing/verifier.hpp"
#include "internal/updater/updater.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/support.hpp"

namespace veldan {
namespace {

using testing::DevServer;
using testing::TempDir;
using testing::WriteFile;

publish::Options publishOptions(const TempDir& src, const TempDir& pub, const std::string& base,
                                const std::string& version = "1") {
  publish::Options o;
  o.source = src.path();
  o.out = pub.path();
  o.bundle = "quorin/client";
  o.baseUrl = base;
  o.name = "Quorin";
  o.code = "client";
  o.version = version;
  return o;
}

TEST(DevServerTest, ServesTheCatalogueManifestsAndContent) {
  TempDir src, pub, etc;
  WriteFile(src / "lib/game.jar", "game");
  WriteFile(
      etc / "channels.json",
      R"({"default":"main","channels":{"main":{"updater":"{{base}}/bundles","java":17,"client":"quorin/client"}}})");
  DevServer srv({"--dir", pub.path(), "--channels", etc / "channels.json", "--port", "0"});
  ASSERT_TRUE(srv.url.starts_with("http://127.0.0.1:")) << srv.out() << srv.err();
  auto report = publish::Publish(publishOptions(src, pub, srv.url));
  ASSERT_TRUE(report) << report.error().Message();

  auto cfg = channel::Fetch(srv.url + "/");
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Channels.at("main").Updater, srv.url + "/bundles");

  auto client = httpx::NewClient();
  auto manifest = client->GetAll(cfg->Channels.at("main").Updater + "/quorin/client/");
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->first.status, 200);
  EXPECT_EQ(manifest->second, report->manifest);

  auto content = client->GetAll(srv.url + "/" + publish::ContentPath(testing::Sha256Hex("game")));
  ASSERT_TRUE(content) << content.error().Message();
  EXPECT_EQ(content->first.status, 200);
  EXPECT_EQ(content->second, "game");
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(DevServerTest, AnswersNotFoundOutsideThePublication) {
  TempDir src, pub, outside;
  WriteFile(src / "a", "alpha");
  WriteFile(outside / "manifests/x/index.json", "{}");
  DevServer srv({"--dir", pub.path()});
  ASSERT_TRUE(publish::Publish(publishOptions(src, pub, srv.url)));
  const std::string sha = testing::Sha256Hex("alpha");
  const std::string rel = "../" + std::filesystem::path(outside.path()).filename().string();

  // httplib sends the paths as given, dot segments included.
  httplib::Client raw("127.0.0.1", std::stoi(srv.url.substr(srv.url.rfind(':') + 1)));
  for (const std::string& path : std::vector<std::string>{
           "/api/channels",           // no channels file given
           "/bundles/quorin/client",  // the service always asks with the final slash
           "/bundles/quorin/none/",
           "/bundles/" + rel + "/x/",
           "/bundles/quorin/%2e%2e/%2e%2e/" + rel + "/x/",
           "/bundles/manifests/quorin/client/index.json/",
           "/content/00/" + sha,
           "/content/" + sha.substr(0, 2) + "/" + sha.substr(0, 63),
           "/content/" + sha.substr(0, 2) + "/../../manifests/quorin/client/index.json",
           "/manifests/quorin/client/index.json",
       }) {
    auto res = raw.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
  auto ok = raw.Get("/content/" + sha.substr(0, 2) + "/" + sha);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
}

// What a launcher with keys fetches: the catalogue signed as served, manifests signed as
// published, both through the launcher's own verifier.
TEST(DevServerTest, ServesSignaturesAndSignsTheCatalogueAsServed) {
  TempDir src, pub, etc, base;
  WriteFile(src / "lib/game.jar", "game");
  WriteFile(
      etc / "channels.json",
      R"({"default":"main","channels":{"main":{"updater":"{{base}}/bundles","java":17,"client":"quorin/client"}}})");
  DevServer srv({"--dir", pub.path(), "--channels", etc / "channels.json", "--sign-key", testing::TestKeyPath(2)});
  ASSERT_TRUE(srv.url.starts_with("http://127.0.0.1:")) << srv.err();
  const auto manifestKey = signing::PrivateKey::Load(testing::TestKeyPath(1));
  const auto catalogueKey = signing::PrivateKey::Load(testing::TestKeyPath(2));
  ASSERT_TRUE(manifestKey && catalogueKey);
  auto o = publishOptions(src, pub, srv.url);
  o.signKey = &*manifestKey;
  ASSERT_TRUE(publish::Publish(o));

  const auto verifier = signing::NewVerifier({manifestKey->Public(), catalogueKey->Public()}, base.path());
  auto cfg = channel::Fetch(srv.url, httpx::ServiceOptions(), verifier.get());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  updater::Options opts;
  opts.verifier = verifier;
  auto bundle = updater::NewUpdater(cfg->Channels.at("main").Updater, base.path(), opts)->GetBundle("quorin/client");
  ASSERT_TRUE(bundle) << bundle.error().Message();

  // The catalogue's key alone does not pass the manifest, nor the manifest's the catalogue.
  const auto onlyManifests = signing::NewVerifier({manifestKey->Public()}, base.path());
  auto refused = channel::Fetch(srv.url, httpx::ServiceOptions(), onlyManifests.get());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("signed by untrusted key " + catalogueKey->Public().String()),
            std::string::npos)
      << refused.error().Message();

  // Only the catalogue as served now has a signature.
  auto client = httpx::NewClient();
  const std::string unfilled = testing::Sha256Hex(testing::ReadFile(etc / "channels.json"));
  auto stale = client->GetAll(srv.url + "/api/channels.sig/" + unfilled);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->first.status, 404);
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(DevServerTest, ServesTheCataloguesSignatureFileWithoutAKey) {
  TempDir pub, etc, base;
  WriteFile(etc / "channels.json", R"({"default":"main","channels":{"main":{"java":17}}})");
  const auto key = signing::PrivateKey::Load(testing::TestKeyPath(1));
  ASSERT_TRUE(key);
  ASSERT_TRUE(publish::SignCatalogue(etc / "channels.json", *key, std::nullopt));
  DevServer srv({"--dir", pub.path(), "--channels", etc / "channels.json"});
  auto cfg = channel::Fetch(srv.url, httpx::ServiceOptions(), signing::NewVerifier({key->Public()}, base.path()).get());
  EXPECT_TRUE(cfg) << cfg.error().Message();
}

TEST(DevServerTest, PrintsEveryTelemetryEventOnALine) {
  TempDir pub;
  DevServer srv({"--dir", pub.path()});
  auto client = httpx::NewClient();
  const std::string batch = R"({"events":[{"session":"s","timestamp":1,"event":"VELDAN_STARTED","version":"v",)"
                            R"("extra":{"target":"client","os":"darwin","arch":"amd64"}},)"
                            R"({"session":"s","timestamp":2,"event":"VELDAN_CLOSED","version":"v","extra":null}]})";
  auto res = client->Post(srv.url + "/api/orkam/telemetry", "application/json", batch);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status, 204);
  auto bad = client->Post(srv.url + "/api/orkam/telemetry", "application/json", R"({"events":{}})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_EQ(srv.printed(),
            "VELDAN_STARTED {\"target\":\"client\",\"os\":\"darwin\",\"arch\":\"amd64\"}\n"
            "VELDAN_CLOSED\n");
}

TEST(DevServerTest, CommandLineErrors) {
  TempDir pub;
  auto missing = testing::Run(testing::ToolBin("veldan-devserver"), {"--dir", pub / "none"});
  EXPECT_NE(missing.status, 0);
  EXPECT_NE(missing.err.find("--dir"), std::string::npos) << missing.err;
  auto port = testing::Run(testing::ToolBin("veldan-devserver"), {"--dir", pub.path(), "--port", "70000"});
  EXPECT_NE(port.status, 0);
  WriteFile(pub / "channels.json", "{}");
  auto key =
      testing::Run(testing::ToolBin("veldan-devserver"),
                   {"--dir", pub.path(), "--channels", pub / "channels.json", "--sign-key", pub / "channels.json"});
  EXPECT_EQ(key.status, 1);
  EXPECT_TRUE(key.err.starts_with("veldan-devserver: read key " + pub / "channels.json")) << key.err;
}

}  // namespace
}  // namespace veldan
