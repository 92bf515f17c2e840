// The bundle service client: manifest requests, decoding rules and the cache.
#include "internal/updater/updater.hpp"

#include <gtest/gtest.h>

#include "tests/support/bundle_fixture.hpp"
#include "tests/support/support.hpp"

namespace veldan::updater {
namespace {

using testing::HttpServer;
using testing::PublishBundle;
using testing::TempDir;

TEST(GetBundle, CachesUntilInvalidated) {
  HttpServer srv;
  auto pub = PublishBundle(srv, {.name = "quorin/client", .files = {{"a.txt", "A"}, {"lib/b.jar", "BB"}}});
  auto u = NewUpdater(pub.host, "/nonexistent");

  auto first = u->GetBundle("quorin/client");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = u->GetBundle("quorin/client");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(srv.count("/quorin/client/"), 1);

  const BundlePtr& b = *first;
  ASSERT_EQ(b->Files.size(), 2u);
  EXPECT_EQ(b->Files[1].Path, "lib/b.jar");
  EXPECT_EQ(b->Files[1].Size, 2);

  u->InvalidateCache();
  auto third = u->GetBundle("quorin/client");
  ASSERT_TRUE(third);
  EXPECT_NE(third->get(), first->get());
  EXPECT_EQ(srv.count("/quorin/client/"), 2);
  // The record handed out before stays whole.
  EXPECT_EQ(b->Files[0].Path, "a.txt");
}

TEST(GetBundle, FailuresAreNotCached) {
  HttpServer srv;
  srv.Serve("/gone/", "not here", 404);
  srv.Serve("/broken/", "{\"Files\": {}}");
  auto u = NewUpdater(srv.url(), "/nonexistent");
  for (int i = 1; i <= 2; ++i) {
    auto r = u->GetBundle("gone");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid response server status: 404");
    EXPECT_EQ(srv.count("/gone/"), i);
  }
  auto bad = u->GetBundle("broken");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode bundle broken: ")) << bad.error().Message();
  EXPECT_TRUE(bad.error().Cause()) << "the decoder's error stays the cause";
  ASSERT_FALSE(u->GetBundle("broken"));
  EXPECT_EQ(srv.count("/broken/"), 2);
}

TEST(GetBundle, RequestErrorPassesUnchanged) {
  auto u = NewUpdater("http://127.0.0.1:1", "/nonexistent");
  auto r = u->GetBundle("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Get \"http://127.0.0.1:1/x/\": ")) << r.error().Message();
}

TEST(GetBundle, AddressIsHostNameAndSlashUnescaped) {
  HttpServer srv;
  srv.Serve("//a b/c/", "{}");
  auto u = NewUpdater(srv.url() + "/", "/nonexistent");
  // A name with slashes yields several segments; a Host ending in "/" yields "//".
  auto r = u->GetBundle("a%20b/c");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(srv.requests().back().path, "//a%20b/c/");
  EXPECT_TRUE((*r)->Files.empty());
  EXPECT_FALSE((*r)->FastLoad);
}

TEST(GetBundle, RelativeUrlsFollowTheAddressThatGaveTheManifest) {
  HttpServer srv;
  const std::string sha(64, 'a');
  const std::string manifest = R"({"FastLoad": {"Url": "../../../content/aa/zip", "Sha256": ")" + sha +
                               R"("}, "Files": [
      {"Path": "a", "Url": "../../../content/aa/a", "Sha256": ")" + sha + R"("},
      {"Path": "b", "Url": "http://elsewhere.example/b", "Sha256": ")" + sha + R"("},
      {"Path": "c", "Url": "/c", "Sha256": ")" + sha + R"("}]})";
  srv.Serve("/pub/bundles/game/client/", manifest);
  srv.Get("/old/game/client/", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/pub/bundles/game/client/", 302);
  });
  for (const std::string& host : {srv.url() + "/pub/bundles", srv.url() + "/old"}) {
    SCOPED_TRACE(host);
    auto r = NewUpdater(host, "/nonexistent")->GetBundle("game/client");
    ASSERT_TRUE(r) << r.error().Message();
    const Bundle& b = **r;
    EXPECT_EQ(b.FastLoad->Url, srv.url() + "/pub/content/aa/zip");
    EXPECT_EQ(b.Files[0].Url, srv.url() + "/pub/content/aa/a");
    EXPECT_EQ(b.Files[1].Url, "http://elsewhere.example/b");
    EXPECT_EQ(b.Files[2].Url, srv.url() + "/c");
  }
}

struct DecodeCase {
  const char* name;
  const char* body;
  bool ok;
  std::function<void(const Bundle&)> check = {};
};

TEST(DecodeBundle, Rules) {
  const std::string sha(64, 'a');
  const std::vector<DecodeCase> cases = {
      {"empty object", "{}", true, [](const Bundle& b) { EXPECT_TRUE(b.Files.empty()); }},
      {"keys ignoring case",
       R"({"manifestVersion": 3, "VERSION": "7", "files": [{"path": "x", "sha256": "ab", "URL": "u", "size": 5}]})",
       true,
       [](const Bundle& b) {
         EXPECT_EQ(b.ManifestVersion, 3);
         EXPECT_EQ(b.Version, "7");
         ASSERT_EQ(b.Files.size(), 1u);
         EXPECT_EQ(b.Files[0].Sha256, "ab");
         EXPECT_EQ(b.Files[0].Url, "u");
         EXPECT_EQ(b.Files[0].Size, 5);
       }},
      {"underscore keys match nothing", R"({"Fast_Load": {"Url": "u"}, "Manifest_Version": 2})", true,
       [](const Bundle& b) {
         EXPECT_FALSE(b.FastLoad);
         EXPECT_EQ(b.ManifestVersion, 0);
       }},
      {"fast-load null", R"({"FastLoad": null, "Files": null})", true, [](const Bundle& b) { EXPECT_FALSE(b.FastLoad); }},
      {"fast-load present", R"({"FastLoad": {"Url": "z", "Size": 9}})", true,
       [](const Bundle& b) {
         ASSERT_TRUE(b.FastLoad);
         EXPECT_EQ(b.FastLoad->Size, 9);
       }},
      {"first value only", R"({"Code": "c"} {"Code": "d"} trailing junk)", true,
       [](const Bundle& b) { EXPECT_EQ(b.Code, "c"); }},
      {"unknown keys ignored", R"({"Other": [1, 2], "Executable": true})", true,
       [](const Bundle& b) { EXPECT_TRUE(b.Executable); }},
      {"size as string", R"({"Files": [{"Size": "5"}]})", false},
      {"files as object", R"({"Files": {}})", false},
      {"fast-load as string", R"({"FastLoad": "x"})", false},
      {"null body", "null", false},
      {"null file entry", R"({"Files": [{"Path": "a"}, null]})", false},
      {"array body", "[]", false},
      {"empty body", "", false},
      {"cut body", R"({"Files": [{"Path": "a")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeBundle(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (r && c.check) c.check(**r);
  }
}

TEST(DecodeBundle, NullBodyIsRefusedBeforeCaching) {
  HttpServer srv;
  srv.Serve("/n/", "null");
  auto u = NewUpdater(srv.url(), "/nonexistent");
  auto r = u->GetBundle("n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "decode bundle n: manifest is null");
  ASSERT_FALSE(u->GetBundle("n"));
  EXPECT_EQ(srv.count("/n/"), 2);
}

}  // namespace
}  // namespace veldan::updater
