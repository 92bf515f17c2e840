// Publications made by the built veldan-publish, served from different roots and pruned, and
// installed by the built launcher.
#include <gtest/gtest.h>

#include "internal/paths/paths.hpp"
#include "tests/devserver/devserver.hpp"
#include "tests/e2e/world.hpp"

namespace veldan::testing {
namespace {

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

RunResult publishTree(const std::string& src, const std::string& pub, const std::string& bundle,
                      const std::string& version, std::vector<std::string> extra = {"--relative-urls"}) {
  std::vector<std::string> args = {"--source", src, "--out", pub, "--bundle", bundle, "--version", version};
  args.insert(args.end(), extra.begin(), extra.end());
  return Run(ToolBin("veldan-publish"), args);
}

// A stub runtime and a game client, published into pub with relative addresses.
struct Publication {
  TempDir jre, client, pub;

  explicit Publication(const World& w) {
    WriteFile(jre / "bin/java", StubJava(), 0755);
    WriteFile(jre / "lib/modules", "runtime modules");
    WriteFile(client / "tessik/lib/game.jar", "client jar 1");
    WriteFile(client / "assets/a.txt", "asset");
    EXPECT_EQ(publishTree(jre.path(), pub.path(), w.JreName(), "17.0.1", {"--relative-urls", "--fast-load"}).status, 0);
    EXPECT_EQ(publishTree(client.path(), pub.path(), "game-client", "1").status, 0);
  }
};

// A channels file for the dev server, whose bundle service is at <its URL>/bundles.
std::string channelsFile(const World& w, const TempDir& dir) {
  auto cat = w.DefaultCatalogue();
  cat["channels"]["live"]["updater"] = "{{base}}/bundles";
  const std::string path = dir / "channels.json";
  WriteFile(path, cat.dump());
  return path;
}

std::set<std::string> objects(const std::string& pub) {
  std::set<std::string> out;
  for (const auto& [rel, content] : Tree(pub + "/content")) out.insert(paths::Base(rel));
  return out;
}

TEST(Publication, RelativeAddressesInstallFromTwoServerRoots) {
  World w;
  Publication p(w);
  const std::string manifest = ReadFile(p.pub / "manifests/game-client/index.json");
  EXPECT_TRUE(has(manifest, "\"Url\": \"../../content/")) << manifest;

  // The dev server: the service at /bundles, content at /content.
  TempDir etc, base1;
  DevServer dev({"--dir", p.pub.path(), "--channels", channelsFile(w, etc)});
  ASSERT_FALSE(dev.url.empty()) << dev.err();
  const auto first = w.Veldan({"--no-gui", "--no-update", "--api-url=" + dev.url, "--base-path=" + base1.path()});
  ASSERT_EQ(first.status, 0) << first.out << dev.err();
  EXPECT_EQ(Tree(base1 / "game-client"), Tree(p.client.path()));

  // The same directory copied as it is under a deeper root of another host.
  const std::string root = "/cdn/orkam/v1";
  w.bundles.Get(root + "/manifests/(.+)/", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(ReadFile(p.pub / "manifests/" + std::string(req.matches[1]) + "/index.json"), "application/json");
  });
  w.bundles.Get(root + "/content/(.+)", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(ReadFile(p.pub / "content/" + std::string(req.matches[1])), "application/octet-stream");
  });
  auto cat = w.DefaultCatalogue();
  cat["channels"]["live"]["updater"] = w.bundles.url() + root + "/manifests";
  w.SetCatalogue(cat);
  const auto second = w.Veldan({"--no-gui", "--no-update"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(Tree(w.base + "/game-client"), Tree(p.client.path()));
  int contents = 0;
  for (const auto& req : w.bundles.requests()) contents += req.path.starts_with(root + "/content/") ? 1 : 0;
  EXPECT_EQ(contents, 3);  // the runtime's archive and the client's two files
}

TEST(Publication, PruneKeepsWhatTheLastVersionsNeedAndFreesTheRest) {
  World w;
  Publication p(w);
  for (const char* v : {"2", "3"}) {
    WriteFile(p.client / "tessik/lib/game.jar", std::string("client jar ") + v);
    ASSERT_EQ(publishTree(p.client.path(), p.pub.path(), "game-client", v).status, 0);
  }
  const auto before = objects(p.pub.path());

  const auto pruned = testing::Run(ToolBin("veldan-publish"), {"prune", "--out", p.pub.path(), "--keep", "2"});
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_TRUE(pruned.out.starts_with("freed " + p.pub.path() +
                                     ": 1 objects (12 B) of 2 bundles no longer listed by their last 2 versions; "
                                     "6 objects ("))
      << pruned.out;
  EXPECT_TRUE(has(pruned.out, "\nremoved 1 old manifests from history/\n")) << pruned.out;
  auto after = objects(p.pub.path());
  EXPECT_EQ(before.size() - after.size(), 1u);
  EXPECT_FALSE(after.contains(Sha256Hex("client jar 1")));
  EXPECT_TRUE(after.contains(Sha256Hex("client jar 2")));  // version 2 is one of the last two

  // What is left still installs.
  TempDir etc;
  DevServer dev({"--dir", p.pub.path(), "--channels", channelsFile(w, etc)});
  const auto r = w.Veldan({"--no-gui", "--no-update", "--api-url=" + dev.url});
  ASSERT_EQ(r.status, 0) << r.out << dev.err();
  EXPECT_EQ(ReadFile(w.base + "/game-client/tessik/lib/game.jar"), "client jar 3");
}

}  // namespace
}  // namespace veldan::testing
