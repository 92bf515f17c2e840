// What the launcher reads, cut at every length, as a cut download or a cut file leaves it: each
// cut gives an error that says something, never a crash; a cut document is never taken for a
// whole one, and a cut fast-load archive never leaves an installation that claims success.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/channel/channel.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/updater/updater.hpp"
#include "tests/support/bundle_fixture.hpp"
#include "tests/support/support.hpp"

namespace veldan {
namespace {

using testing::ManifestFile;
using TreeMap = std::map<std::string, std::string>;

// nullopt when the text decoded, else the error's message.
template <class Result>
std::optional<std::string> failure(const Result& r) {
  if (r) return std::nullopt;
  return r.error().Message();
}

// Every document is a JSON object: no text cut short of its end is a whole value.
TEST(Truncation, DocumentsCutAtEveryLength) {
  const testing::ManifestSpec bundle{
      .version = "1.4.2",
      .name = "Клиент \"игры\"",
      .code = "client",
      .files = {{"bin/java", "java"}, {"lib/modules", "modules"}, {"tessik/lib/game.jar", "jar"}},
      .fastLoad = ManifestFile{.content = "archive"},
  };
  const std::string manifest = testing::MakeManifest("http://127.0.0.1:1", bundle).json.dump();
  const std::string catalogue =
      nlohmann::ordered_json{{"default", "live"},
                             {"channels",
                              {{"live",
                                {{"updater", "https://cdn.example.org/bundles"},
                                 {"java", 17},
                                 {"client", "game/client"},
                                 {"server", "game/server"},
                                 {"environment", "live"},
                                 {"client_main_class", "game.Main"},
                                 {"server_main_class", "game.ServerMain"},
                                 {"client_java_args", {"-Xmx2G", "-Dtitle=Орк\tам"}},
                                 {"server_java_args", {"-Xmx6G"}}}},
                               {"beta", {{"updater", "https://beta.example.org/bundles"}, {"java", 21}}}}}}
          .dump();
  const struct {
    const char* name;
    std::string whole;
    std::function<std::optional<std::string>(std::string_view)> decode;
  } documents[] = {
      {"manifest", manifest, [](std::string_view t) { return failure(manifest::DecodeBundle(t)); }},
      {"catalogue", catalogue, [](std::string_view t) { return failure(channel::DecodeConfig(t)); }},
      {"channel.json", R"({"channel": "бета\u0021"})",
       [](std::string_view t) { return failure(channel::DecodeChannelFile(t)); }},
  };
  for (const auto& d : documents) {
    SCOPED_TRACE(d.name);
    const auto whole = d.decode(d.whole);
    ASSERT_FALSE(whole) << *whole;
    for (size_t n = 0; n < d.whole.size(); ++n) {
      const auto err = d.decode(std::string_view(d.whole).substr(0, n));
      ASSERT_TRUE(err) << "a cut at " << n << " decoded: " << d.whole.substr(0, n);
      EXPECT_FALSE(err->empty()) << "a cut at " << n;
    }
  }
}

// The fast-load archive of a first installation, cut as published (the manifest's digest and
// size are the cut's, so the archive itself is read) and cut on the way (they are the whole's).
// An archive without entries is a fine one: every file is then fetched on its own.
TEST(Truncation, FastLoadArchiveCutAtEveryLength) {
  const std::vector<ManifestFile> files = {
      {"a.txt", "alpha"}, {"lib/b.jar", std::string(200, 'b')}, {"lib/deep/c", "charlie"}};
  const std::string whole = testing::MakeZip({{.name = "a.txt", .content = "alpha", .deflate = false},
                                              {.name = "lib/", .content = "", .kind = testing::ZipEntry::Dir},
                                              {.name = "lib/b.jar", .content = std::string(200, 'b')},
                                              {.name = "lib/deep/c", .content = "charlie"}});
  TreeMap want;
  for (const auto& f : files) want[f.path] = f.content;

  testing::HttpServer srv;
  const auto ignore = [](auto, const auto&) {};
  for (const bool published : {true, false}) {
    SCOPED_TRACE(published ? "published cut" : "cut on the way");
    for (size_t n = 0; n <= whole.size(); ++n) {
      ManifestFile archive{.content = whole.substr(0, n)};
      if (!published) {
        archive.size = static_cast<int64_t>(whole.size());
        archive.sha256 = testing::Sha256Hex(whole);
      }
      testing::ServeManifest(srv, "/b/",
                             testing::MakeManifest(srv.url(), {.code = "b", .files = files, .fastLoad = archive}));
      testing::TempDir base;
      const auto err = updater::NewUpdater(srv.url(), base.path())->SyncSelectorString("b", ignore);
      if (err) {
        EXPECT_FALSE(err.Message().empty()) << "a cut at " << n;
        ASSERT_EQ(testing::Tree(base.path()), TreeMap{}) << "a cut at " << n << " wrote and failed: " << err.Message();
      } else {
        ASSERT_EQ(testing::Tree(base / "b"), want) << "a cut at " << n << " claimed success";
      }
    }
  }
}

}  // namespace
}  // namespace veldan
