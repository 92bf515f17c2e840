// Publications made by the built veldan-publish, served from different roots and pruned, and
// installed by the built launcher.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/paths/paths.hpp"
#include "tests/e2e/world.hpp"
#include "tests/support/devserver.hpp"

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
  // Its handlers read the publication, which goes before the world does.
  w.bundles.Stop();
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

// A publication served from the world's bundle service under /pub, which counts the content
// bytes it serves and can serve chosen objects damaged or not at all.
struct ServedPublication {
  World& w;
  TempDir jre, client, pub;
  std::mutex mu;
  std::set<std::string> damaged, missing;
  std::atomic<uint64_t> served{0};

  explicit ServedPublication(World& world) : w(world) {
    WriteFile(jre / "bin/java", StubJava(), 0755);
    WriteFile(jre / "lib/modules", "runtime modules");
    EXPECT_EQ(publishTree(jre.path(), pub.path(), w.JreName(), "17.0.1").status, 0);
    w.bundles.Get("/pub/manifests/(.+)/", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(ReadFile(pub / "manifests/" + std::string(req.matches[1]) + "/index.json"), "application/json");
    });
    w.bundles.Get("/pub/content/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string sha = paths::Base(std::string(req.matches[1]));
      std::string body = ReadFile(pub / "content/" + std::string(req.matches[1]));
      {
        std::lock_guard lock(mu);
        if (missing.contains(sha)) {
          res.status = 404;
          return;
        }
        if (damaged.contains(sha)) body[body.size() / 2] ^= 1;
      }
      served += body.size();
      res.set_content(body, "application/octet-stream");
    });
    auto cat = w.DefaultCatalogue();
    cat["channels"]["live"]["updater"] = w.bundles.url() + "/pub/manifests";
    w.SetCatalogue(cat);
  }
  ~ServedPublication() { w.bundles.Stop(); }  // its handlers read what goes with this

  // Publishes the client tree as version v and returns its manifest.
  nlohmann::json Publish(const std::string& v) {
    EXPECT_EQ(publishTree(client.path(), pub.path(), "game-client", v).status, 0);
    return nlohmann::json::parse(ReadFile(pub / "manifests/game-client/index.json"));
  }

  // Version 1 of a client with this data/pack.bin, published and installed; its manifest.
  nlohmann::json InstallFirst(const std::string& pack) {
    WriteFile(client / "tessik/lib/game.jar", "client jar");
    WriteFile(client / "data/pack.bin", pack);
    nlohmann::json manifest = Publish("1");
    const auto r = w.Veldan({"--no-gui", "--no-update"});
    EXPECT_EQ(r.status, 0) << r.out;
    return manifest;
  }
};

// The chunks of the manifest entry for path, by digest (size of each).
std::map<std::string, uint64_t> chunksOf(const nlohmann::json& manifest, const std::string& path) {
  std::map<std::string, uint64_t> out;
  for (const auto& f : manifest["Files"]) {
    if (f["Path"] != path || !f.contains("Chunks")) continue;
    for (const auto& k : f["Chunks"]["List"]) out[k["Sha256"]] = k["Size"].get<uint64_t>();
  }
  return out;
}

// Bytes of the chunks of now that before did not have.
uint64_t newChunkBytes(const nlohmann::json& before, const nlohmann::json& now, const std::string& path) {
  const auto old = chunksOf(before, path);
  uint64_t n = 0;
  for (const auto& [sha, size] : chunksOf(now, path)) n += old.contains(sha) ? 0 : size;
  return n;
}

// Each kind of edit to a large file is fetched as the chunks it changed, and nothing more; the
// result verifies, and a run after it fetches nothing.
TEST(ChunkedUpdate, UpdatesFetchOnlyTheChangedChunks) {
  World w;
  ServedPublication p(w);
  std::string pack = Noise(24 << 20, 1);
  nlohmann::json manifest = p.InstallFirst(pack);
  ASSERT_FALSE(chunksOf(manifest, "data/pack.bin").empty()) << manifest.dump();

  struct Edit {
    const char* name;
    std::function<std::string(const std::string&)> apply;
    uint64_t size;  // bytes changed, added or removed
  };
  const std::vector<Edit> edits = {
      {"bytes changed in place",
       [](std::string s) {
         for (size_t i = 0; i < 9; ++i) s[(11 << 20) + i] ^= 0x55;
         return s;
       },
       9},
      {"a block inserted",
       [](const std::string& s) { return s.substr(0, 5 << 20) + Noise(100 << 10, 2) + s.substr(5 << 20); }, 100 << 10},
      {"a block removed",
       [](const std::string& s) { return s.substr(0, 17 << 20) + s.substr((17 << 20) + (300 << 10)); }, 300 << 10},
      {"appended to", [](const std::string& s) { return s + Noise(2 << 20, 3); }, 2 << 20},
  };
  int version = 1;
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    pack = e.apply(pack);
    WriteFile(p.client / "data/pack.bin", pack);
    const nlohmann::json next = p.Publish(std::to_string(++version));
    const uint64_t expected = newChunkBytes(manifest, next, "data/pack.bin");
    manifest = next;
    p.served = 0;
    auto r = w.Veldan({"--no-gui", "--no-update"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(w.base + "/game-client/data/pack.bin"), pack);
    EXPECT_TRUE(has(r.out, "| INFO  | Updated from chunks chunks=")) << r.out;
    EXPECT_EQ(p.served.load(), expected);
    // A few chunks around the edit: a small multiple of it, a small part of the file.
    EXPECT_LE(expected, e.size + (uint64_t{8} << 20));
    EXPECT_LT(expected, pack.size() / 3);
  }
  p.served = 0;
  auto again = w.Veldan({"--no-gui", "--no-update"});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(p.served.load(), 0u);
  EXPECT_FALSE(has(again.out, "Updated from chunks")) << again.out;
}

// A chunk served damaged, or not served, costs the whole file, fetched once; when the whole
// file is damaged too the run fails and the installed file stays as it was.
TEST(ChunkedUpdate, BadChunksFallBackToTheWholeFile) {
  World w;
  ServedPublication p(w);
  std::string pack = Noise(16 << 20, 4);
  nlohmann::json manifest = p.InstallFirst(pack);

  struct Row {
    const char* name;
    bool damageChunks, hideChunks, damageWhole;
    int status;
    const char* said;
  };
  const std::vector<Row> rows = {
      {"damaged chunks", true, false, false, 0, "has incorrect hash"},
      {"missing chunks", false, true, false, 0, "404"},
      {"damaged chunks and file", true, false, true, 1, "downloaded file has incorrect hash"},
  };
  std::string installed = pack;
  int version = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pack[static_cast<size_t>(version) << 20] ^= 0x5a;
    WriteFile(p.client / "data/pack.bin", pack);
    const nlohmann::json next = p.Publish(std::to_string(++version));
    const auto old = chunksOf(manifest, "data/pack.bin");
    std::string whole;
    for (const auto& f : next["Files"]) {
      if (f["Path"] == "data/pack.bin") whole = f["Sha256"];
    }
    {
      std::lock_guard lock(p.mu);
      p.damaged.clear();
      p.missing.clear();
      for (const auto& [sha, size] : chunksOf(next, "data/pack.bin")) {
        if (old.contains(sha)) continue;
        if (row.damageChunks) p.damaged.insert(sha);
        if (row.hideChunks) p.missing.insert(sha);
      }
      if (row.damageWhole) p.damaged.insert(whole);
    }
    manifest = next;
    auto r = w.Veldan({"--no-gui", "--no-update"});
    ASSERT_EQ(r.status, row.status) << r.out;
    EXPECT_TRUE(has(r.out, "| WARN  | Fetching the whole file error=\"update \\\"data/pack.bin\\\" from chunks: "))
        << r.out;
    EXPECT_TRUE(has(r.out, row.said)) << r.out;
    if (row.status == 0) installed = pack;
    EXPECT_EQ(ReadFile(w.base + "/game-client/data/pack.bin"), installed);
  }
}

}  // namespace
}  // namespace veldan::testing
