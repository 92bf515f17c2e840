// The bundle service client: manifest requests, decoding rules and the cache.
#include "internal/updater/updater.hpp"
#include "internal/updater/chunked.hpp"

#include <gtest/gtest.h>

#include "tests/support/bundle_fixture.hpp"
#include "tests/support/support.hpp"

namespace veldan::updater {
using manifest::DecodeBundle;
using manifest::EncodeBundle;
using manifest::ParseSelector;
namespace {

using testing::HttpServer;
using testing::PublishBundle;
using testing::TempDir;

// The server's request count tells a cached answer from a fetched one: two calls cost one request,
// and only InvalidateCache makes the third call cost another.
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
  // Comparing addresses proves something only because first still holds the old record: once
  // freed, its address could be given to the new one.
  EXPECT_NE(third->get(), first->get());
  EXPECT_EQ(srv.count("/quorin/client/"), 2);
  // The record handed out before stays whole.
  EXPECT_EQ(b->Files[0].Path, "a.txt");
}

// Neither a bad status nor a body that does not decode may leave anything in the cache, so a
// repeated call must reach the server again.
TEST(GetBundle, FailuresAreNotCached) {
  HttpServer srv;
  srv.Serve("/gone/", "not here", 404);
  srv.Serve("/broken/", "{\"Files\": {}}");
  auto u = NewUpdater(srv.url(), "/nonexistent");
  // i is also the expected request count: 1 after the first pass, 2 after the second.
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

// Nothing is expected to listen on port 1 of the loopback address, so the request fails before
// there is a status or a body. The error must come through without a "decode bundle" prefix.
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
  // The route above is registered decoded, while the recorded path is as sent. A name escaped once
  // more would show up here as a%2520b.
  EXPECT_EQ(srv.requests().back().path, "//a%20b/c/");
  EXPECT_TRUE((*r)->Files.empty());
  EXPECT_FALSE((*r)->FastLoad);
}

// The manifest's address ends in /pub/bundles/game/client/, so three "../" climb over client, game
// and bundles to /pub/, and "../../../content/aa/a" becomes /pub/content/aa/a. The second host
// reaches the same manifest through a redirect. Resolved against the address first asked,
// /old/game/client/, the same URL would give /content/aa/a, so the test fails unless the final
// address is the base.
TEST(GetBundle, RelativeUrlsFollowTheAddressThatGaveTheManifest) {
  HttpServer srv;
  const std::string sha(64, 'a');
  const std::string manifest = R"({"FastLoad": {"Url": "../../../content/aa/zip", "Sha256": ")" + sha +
                               R"("}, "Files": [
      {"Path": "a", "Url": "../../../content/aa/a", "Sha256": ")" +
                               sha + R"("},
      {"Path": "b", "Url": "http://elsewhere.example/b", "Sha256": ")" +
                               sha + R"("},
      {"Path": "c", "Url": "/c", "Sha256": ")" +
                               sha + R"("}]})";
  srv.Serve("/pub/bundles/game/client/", manifest);
  srv.Get("/old/game/client/",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/pub/bundles/game/client/", 302); });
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
  // Left empty by the refused cases, which have no bundle to look at; the loop tests it before
  // calling, since an empty std::function throws when called.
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
         // A failed ASSERT returns from this lambda only, which is enough to keep Files[0] below
         // from being read; the loop goes on to the next case.
         ASSERT_EQ(b.Files.size(), 1u);
         EXPECT_EQ(b.Files[0].Sha256, "ab");
         EXPECT_EQ(b.Files[0].Url, "u");
         EXPECT_EQ(b.Files[0].Size, 5);
       }},
      {"underscore keys match nothing", R"({"Fast_Load": {"Url": "u"}, "Manifest_Version": 2})", true,
       [](const Bundle& b) {
         // Key matching ignores case but not underscores, so both keys here are unknown ones: the
         // optional stays empty and the number keeps its 0.
         EXPECT_FALSE(b.FastLoad);
         EXPECT_EQ(b.ManifestVersion, 0);
       }},
      {"fast-load null", R"({"FastLoad": null, "Files": null})", true,
       [](const Bundle& b) { EXPECT_FALSE(b.FastLoad); }},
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

// Files that cannot all be in place at once are refused with both paths; whatever places
// differ is fine, also where one name begins another's.
TEST(DecodeBundle, FilesThatContradictEachOtherAreRefused) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;  // "" when the manifest is fine
  };
  // Paths are compared segment by segment, with empty and "." segments dropped, so "lib//./x.jar"
  // equals "lib/x.jar" and a leading "/" makes no difference, while the error quotes them as
  // written. "assets" is no directory of "assets-old/x", because the match ends inside a segment.
  // Conflicting paths need not be neighbours or in order: "a/b" comes after "a/b/c/d" with "z"
  // between.
  const std::vector<Case> cases = {
      {{"a", "a"}, R"(manifest paths "a" and "a" name the same file)"},
      {{"lib/x.jar", "b", "lib//./x.jar"}, R"(manifest paths "lib/x.jar" and "lib//./x.jar" name the same file)"},
      {{"/etc/x", "etc/x"}, R"(manifest paths "/etc/x" and "etc/x" name the same file)"},
      {{"assets/", "assets/motd.txt"}, R"(manifest path "assets/" is a directory of "assets/motd.txt")"},
      {{"a/b/c/d", "z", "a/b"}, R"(manifest path "a/b" is a directory of "a/b/c/d")"},
      {{"assets", "assets-old/x", "assets.d/y", "assetsx"}, ""},
      {{"lib/a", "lib/b", "lib/c/d"}, ""},
  };
  for (const auto& c : cases) {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& p : c.paths) files.push_back({{"Path", p}, {"Url", "u"}, {"Size", 1}, {"Sha256", "s"}});
    SCOPED_TRACE(files.dump());
    auto r = DecodeBundle(nlohmann::json{{"Files", files}}.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// A chunk list decodes and encodes as it was published, and one that does not tile its file
// is refused, naming the file; a file without one encodes with no "Chunks" key at all.
TEST(DecodeBundle, ChunkListsTileTheirFile) {
  const std::string a(64, 'a'), b(64, 'b');
  auto manifest = [&](nlohmann::json list, int size = 10) {
    nlohmann::json f = {{"Path", "pack"}, {"Url", "u"}, {"Size", size}, {"Sha256", a}};
    f["Chunks"] = {
        {"Algorithm", "fastcdc-v1"}, {"Min", 64}, {"Avg", 128}, {"Max", 256}, {"Store", "../"}, {"List", list}};
    // f is an object and not a string, so the inner braces make an array of two files and not a
    // key with its value.
    return nlohmann::json{{"Files", {f, {{"Path", "plain"}, {"Url", "v"}, {"Size", 1}, {"Sha256", b}}}}}.dump();
  };
  auto chunk = [](int offset, int size, const std::string& sha) {
    return nlohmann::json{{"Offset", offset}, {"Size", size}, {"Sha256", sha}};
  };
  // Every chunk but the last within Min and Max, as a usable list must be.
  auto good = DecodeBundle(manifest(nlohmann::json::array({chunk(0, 64, a), chunk(64, 6, b)}), 70));
  ASSERT_TRUE(good) << good.error().Message();
  const File& f = (*good)->Files[0];
  ASSERT_TRUE(f.Chunks);
  EXPECT_EQ(f.Chunks->Max, 256);
  ASSERT_EQ(f.Chunks->List.size(), 2u);
  // The list tiles the file: the second chunk starts at 0 + 64 and ends at 64 + 6 = 70, the file's
  // size. Being the last, it may be shorter than Min.
  EXPECT_EQ(f.Chunks->List[1].Offset, 64);
  EXPECT_TRUE(usableChunks(f));
  EXPECT_FALSE((*good)->Files[1].Chunks);
  auto encoded = EncodeBundle(**good);
  ASSERT_TRUE(encoded);
  auto again = DecodeBundle(*encoded);
  ASSERT_TRUE(again);
  // Encoder output is compared with encoder output, as the input's key order and spacing need not
  // survive.
  EXPECT_EQ(*EncodeBundle(**again), *encoded);
  EXPECT_EQ(nlohmann::json::parse(*encoded)["Files"][1].contains("Chunks"), false);

  // Each list fails in its own way against the default size of 10: a gap of one byte at 4, an
  // empty chunk, a short digest, an end at 4 + 7 = 11, and a list that stops at 4.
  const std::vector<std::pair<nlohmann::json, std::string>> refused = {
      {nlohmann::json::array({chunk(0, 4, a), chunk(5, 5, b)}), "chunk at 5 does not follow the one before"},
      {nlohmann::json::array({chunk(0, 0, a), chunk(0, 10, b)}), "chunk at 0 is empty"},
      {nlohmann::json::array({chunk(0, 10, "ab")}), "chunk at 0 has no SHA-256 digest"},
      {nlohmann::json::array({chunk(0, 4, a), chunk(4, 7, b)}), "chunk at 4 ends past the file's size"},
      {nlohmann::json::array({chunk(0, 4, a)}), "chunks end at 4, the file at 10"},
  };
  for (const auto& [list, why] : refused) {
    auto r = DecodeBundle(manifest(list));
    ASSERT_FALSE(r) << list.dump();
    EXPECT_EQ(r.error().Message(), "manifest file \"pack\": " + why);
  }
  // Chunks of an algorithm this launcher does not know are kept but not used.
  auto other = nlohmann::json::parse(manifest(nlohmann::json::array({chunk(0, 10, a)})));
  // Only the name changes: one chunk from 0 to 10 still tiles the file, so the decoder accepts it
  // and usableChunks refuses it for its algorithm alone.
  other["Files"][0]["Chunks"]["Algorithm"] = "rabin";
  auto unknown = DecodeBundle(other.dump());
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(usableChunks((*unknown)->Files[0]));
}

// null is valid JSON, so the refusal is the decoder's own rule and not a parse error. The second
// request shows that the refused manifest was not cached.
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
