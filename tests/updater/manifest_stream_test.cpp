// Manifests decoded as a stream: the binding of keys as a tree of the document would bind them,
// the same result from memory and from a file, the records' digests, and the manifest that waits
// in the launcher's folder while it is decoded.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "internal/fsx/fsx.hpp"
#include "internal/httpx/client.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/state/state.hpp"
#include "internal/updater/updater.hpp"
#include "tests/support/support.hpp"

namespace veldan::manifest {
namespace {

using testing::TempDir;

// What a decoding came to: the error's text, or the bundle encoded.
std::string outcome(const errors::Result<BundlePtr>& r) {
  if (!r) return "error: " + r.error().Message();
  auto enc = EncodeBundle(**r);
  return enc ? *enc : "encode: " + enc.error().Message();
}

TEST(ManifestStream, KeysBindAsInATreeOfTheDocumentFromMemoryAndFromAFile) {
  const std::string sha(64, 'c');
  struct Case {
    std::string body;
    std::string want;  // an error's text, or a part of the encoded bundle
  };
  const std::vector<Case> cases = {
      // A later value of one key replaces the earlier one, an array or not.
      {R"({"Files": [{"Path": "a"}], "Files": [{"Path": "b"}]})", R"("Path": "b")"},
      {R"({"Files": [{"Path": "a"}], "Files": null})", R"("Files": [])"},
      {R"({"Files": 7, "Files": [{"Path": "b"}]})", R"("Path": "b")"},
      // The exact key first, then the first ignoring case in the keys' order; the others'
      // faults do not count.
      {R"({"files": [null], "Files": [{"Path": "x"}]})", R"("Path": "x")"},
      {R"({"files": [{"Path": "l"}], "FILES": [{"Path": "u"}]})", R"("Path": "u")"},
      {R"({"files": [{"Size": "5"}], "FILES": [{"Path": "u"}]})", R"("Path": "u")"},
      // Fields fail in their order, whatever the document's; its syntax before any of them.
      {R"({"Files": [{"Size": "5"}], "Version": 3})",
       "error: json: cannot unmarshal number 3 into Bundle.Version of type string"},
      {R"({"Files": [null, {"Size": "5"}], "FastLoad": 1})",
       "error: json: cannot unmarshal number 1 into Bundle.FastLoad of type object"},
      {R"({"Files": [{"Size": "5"}, null]})",
       "error: json: cannot unmarshal string into Bundle.Files.Size of type int64"},
      {R"({"Files": [{"Path": "a"}, null, {"Size": "5"}]})", "error: Bundle.Files[1] is null"},
      {R"({"Files": [[1], {"Path": "a"}]})", "error: json: cannot unmarshal array into Bundle.Files of type object"},
      {R"({"Version": 3, "Files": [}])", "error: invalid JSON: "},
      {"[{\"Path\": \"a\"}]", "error: json: cannot unmarshal array into Bundle of type object"},
      {"12.5", "error: json: cannot unmarshal number 12.5 into Bundle of type object"},
      // Unknown keys pass, however deep; an entry's own unknown keys too.
      {R"({"Other": {"Files": [null]}, "Files": [{"Path": "a", "X": [[{}]], "Sha256": ")" + sha + R"("}]})",
       R"("Sha256": ")" + sha + "\""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string fromMemory = outcome(DecodeBundle(c.body));
    EXPECT_NE(fromMemory.find(c.want), std::string::npos) << fromMemory;
    const std::string path = dir.path() + "/m.json";
    std::ofstream(path, std::ios::binary) << c.body;
    EXPECT_EQ(outcome(DecodeBundleFile(path)), fromMemory);
  }
  auto missing = DecodeBundleFile(dir.path() + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read " + dir.path() + "/none.json: "));
}

// A document nesting deeper than allowed is refused as such, before its syntax errors (even
// those that come first) and its binding's errors; one just within the limit fails as it is.
TEST(ManifestStream, TooDeepIsRefusedWhateverElseIsWrongWithTheDocument) {
  const std::string tooDeep = "error: invalid JSON: values nested deeper than 256 levels";
  auto open = [](int n) { return std::string(static_cast<size_t>(n), '['); };
  auto closed = [&](int n) { return open(n) + std::string(static_cast<size_t>(n), ']'); };
  struct Case {
    std::string body;
    std::string want;  // an error's text, or its beginning
  };
  const std::vector<Case> cases = {
      {R"({"Files": [)" + open(300) + "}}", tooDeep},
      {R"({"Files": x, "Other": )" + open(300), tooDeep},
      {R"({"Version": 3, "Other": )" + closed(256) + "}", tooDeep},
      {R"({"Version": 3, "Other": )" + closed(255) + "}",
       "error: json: cannot unmarshal number 3 into Bundle.Version of type string"},
      {R"({"Files": x, "Other": )" + open(255), "error: invalid JSON: [json.exception.parse_error.101]"},
      {R"({"Other": ")" + open(300) + R"("})", R"("Files": [])"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    const std::string fromMemory = outcome(DecodeBundle(c.body));
    EXPECT_TRUE(fromMemory.starts_with(c.want) || fromMemory.find(c.want) != std::string::npos) << fromMemory;
    const std::string path = dir.path() + "/m.json";
    std::ofstream(path, std::ios::binary) << c.body;
    EXPECT_EQ(outcome(DecodeBundleFile(path)), fromMemory);
  }
}

// Files that contradict each other are named by the first file that collides with an earlier
// one, and that earlier one, whatever order the listing is in.
TEST(ManifestStream, ContradictingFilesAreNamedInTheListingsOrder) {
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"b", "a", "/b", "/a"}, R"(manifest paths "b" and "/b" name the same file)"},
      {{"c", "/c", "//c"}, R"(manifest paths "c" and "/c" name the same file)"},
      {{"x/b", "a", "./a", "x//b"}, R"(manifest paths "a" and "./a" name the same file)"},
      {{"z/y/x", "a", "z/y", "a/b"}, R"(manifest path "z/y" is a directory of "z/y/x")"},
      {{"m", "a/b/c", "n", "a/b/c/d", "a"}, R"(manifest path "a" is a directory of "a/b/c")"},
      {{"q/r", "p", "q/s", "p/t"}, R"(manifest path "p" is a directory of "p/t")"},
  };
  for (const auto& c : cases) {
    std::string body = R"({"Files": [)";
    for (const auto& p : c.paths) body += R"({"Path": ")" + p + R"("},)";
    body.back() = ']';
    body += "}";
    SCOPED_TRACE(body);
    EXPECT_EQ(outcome(DecodeBundle(body)), "error: " + c.error);
  }
}

// A file entry binds key by key as its own tree would, whether its values are all scalars or
// it nests somewhere (before, between or after the keys that count).
TEST(ManifestStream, EntriesBindKeyByKeyAsTheirTreeWould) {
  struct Case {
    std::string entry;
    std::string want;  // an error's text, or a part of the encoded bundle
  };
  const std::vector<Case> cases = {
      {R"({"Path": "a", "Path": "b"})", R"("Path": "b")"},
      {R"({"path": "l", "PATH": "u"})", R"("Path": "u")"},
      {R"({"PATH": "u", "path": "l", "Path": "x"})", R"("Path": "x")"},
      {R"({"Path": null, "path": "l"})", R"("Path": "")"},
      {R"({"pATH": 5, "PATH": "u"})", R"("Path": "u")"},
      {R"({"X": {"y": [1]}, "PATH": "u", "path": 3})", R"("Path": "u")"},
      {R"({"PATH": "u", "X": [], "path": "l"})", R"("Path": "u")"},
      {R"({"Size": 9223372036854775808})",
       "error: json: cannot unmarshal number 9223372036854775808 into Bundle.Files.Size of type int64"},
      {R"({"Size": 1.5, "Path": 2})", "error: json: cannot unmarshal number 2 into Bundle.Files.Path of type string"},
      {R"({"Url": true, "X": {}})", "error: json: cannot unmarshal bool into Bundle.Files.Url of type string"},
      {R"({"Chunks": "c"})", "error: json: cannot unmarshal string into File.Chunks of type object"},
      {R"({"Chunks": {"List": 5}})", "error: json: cannot unmarshal number 5 into File.Chunks.List of type []Chunk"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string body = R"({"Files": [{"Path": "first"}, )" + c.entry + "]}";
    SCOPED_TRACE(body);
    const std::string fromMemory = outcome(DecodeBundle(body));
    EXPECT_NE(fromMemory.find(c.want), std::string::npos) << fromMemory;
    const std::string path = dir.path() + "/m.json";
    std::ofstream(path, std::ios::binary) << body;
    EXPECT_EQ(outcome(DecodeBundleFile(path)), fromMemory);
  }
}

// Urls resolved a directory at a time come out as each resolved alone, and a directory of many
// files is resolved once.
TEST(ManifestStream, UrlsResolvedByDirectoryAreThoseResolvedOneByOne) {
  const std::string base = "http://127.0.0.1:8080/bundles/game/client/";
  size_t calls = 0;
  const UrlResolver byDir = ResolvingByDirectory([&](std::string_view ref) {
    ++calls;
    return httpx::ResolveURL(base, std::string(ref));
  });
  for (const std::string ref :
       {"content/ab/f1", "content/ab/f2", "../x/y", "./x/./y", "x/../../../../y", "//other/x/y", "/abs/y", "x/y?q=1",
        "x?q/y", "x#f/y", "x%20/y", "x/..", "x/.", "y", "x//y", "http://h/x/y", "~a/-_.z", "content/ab/f3", ""}) {
    SCOPED_TRACE(ref);
    auto one = httpx::ResolveURL(base, ref);
    auto got = byDir(ref);
    ASSERT_EQ(got.has_value(), one.has_value());
    if (one) {
      EXPECT_EQ(*got, *one);
    }
  }
  calls = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(byDir("content/cd/f" + std::to_string(i)));
  EXPECT_EQ(calls, 1u);
}

// Resolving by directory gives what ResolveURL gives for each reference, in any order: those of
// one directory after one another, names it must not take over as they stand, other
// directories between them, and a base it cannot parse.
TEST(ManifestStream, UrlsResolvedByDirectoryAgreeForAnyBase) {
  const std::vector<std::string> refs = {
      "../../content/ab/ab12",
      "../../content/ab/ab13",
      "../../content/ab/..",
      "../../content/ab/.",
      "../../content/ab/a%41",
      "../../content/ab/a b",
      "../../content/ab/x?v=1",
      "../../content/ab/x#f",
      "../../content/cd/cd01",
      "../../content/ab/ab14",
      "name.bin",
      "other",
      "./name",
      "/content/x",
      "//mirror.example/c/x",
      "//mirror.example/c/y",
      "http://other.example/c/x",
      "",
      "a/./b/c",
      "a/./b/d",
  };
  for (const std::string base :
       {"https://cdn.example/pub/bundles/game/client/", "http://h/b//g/../g/./c/", "not a url"}) {
    SCOPED_TRACE(base);
    const UrlResolver byDir =
        ResolvingByDirectory([&](std::string_view ref) { return httpx::ResolveURL(base, std::string(ref)); });
    for (const auto& ref : refs) {
      SCOPED_TRACE(ref);
      auto want = httpx::ResolveURL(base, ref);
      auto got = byDir(ref);
      ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want));
      if (want) {
        EXPECT_EQ(*got, *want);
      } else {
        EXPECT_EQ(got.error().Message(), want.error().Message());
      }
    }
  }
}

// A digest in 32 bytes compares and prints as its text; any other text is kept as given and
// equals no digest.
TEST(ManifestStream, DigestsKeepTheirText) {
  const std::string lower(64, 'a'), upper(64, 'A');
  const Digest d(lower), u(upper), none, odd("ab");
  EXPECT_TRUE(d.Valid());
  EXPECT_EQ(d, lower);
  EXPECT_EQ(d.Hex(), lower);
  EXPECT_EQ(fmt::format("{}", d), lower);
  EXPECT_FALSE(u.Valid());
  EXPECT_NE(u, lower);
  EXPECT_EQ(u, upper);
  EXPECT_NE(Digest(lower), u);
  EXPECT_EQ(Digest(lower), d);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none, "");
  EXPECT_EQ(odd.Hex(), "ab");
  EXPECT_NE(odd, none);
  Digest copy = odd;
  copy = d;
  EXPECT_EQ(copy, d);
  EXPECT_EQ(odd, "ab");
}

TEST(ManifestStream, ManifestWaitsInTheLaunchersFolderAndLeavesNothingThere) {
  testing::HttpServer srv;
  const std::string sha(64, 'a');
  srv.Serve("/pub/game/", R"({"Files": [{"Path": "a", "Url": "../content/a", "Sha256": ")" + sha + R"("}]})");
  srv.Serve("/bad/", R"({"Files": {}})");
  TempDir base;
  ASSERT_FALSE(state::Ensure(state::Dir(base.path())));
  auto u = updater::NewUpdater(srv.url() + "/pub", base.path());
  auto r = u->GetBundle("game");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Files[0].Url, srv.url() + "/pub/content/a");
  EXPECT_EQ((*r)->Files[0].Sha256, sha);
  auto bad = updater::NewUpdater(srv.url(), base.path())->GetBundle("bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode bundle bad: ")) << bad.error().Message();
  EXPECT_TRUE(testing::Tree(state::Dir(base.path())).empty());
}

// A manifest decoded as it downloads is the one decoded whole from the same bytes, pieces and
// all: a long one with what follows its value, and refused ones with their own errors (a
// syntax error far into the body, one nested too deep, one whose entries contradict). So is
// one long enough to be decoded from its file on several threads, sound or contradicting.
TEST(ManifestStream, DecodedAsItDownloadsAsDecodedWhole) {
  testing::HttpServer srv;
  const auto files = [](size_t atLeast) {
    std::string doc = R"({"Name": "many", "Files": [)";
    for (int i = 0; doc.size() < atLeast; ++i) {
      doc +=
          fmt::format(R"({{"Path": "d{}/f{}", "Url": "../content/{:02x}/{:064x}", "Size": {}, "Sha256": "{:064x}"}},)",
                      i / 256, i, i % 256, i, i + 1, i);
    }
    doc.back() = ']';
    return doc;
  };
  const std::string many = files(300'000);
  const std::string longer = files(Split{}.from + (size_t{1} << 20));
  std::map<std::string, std::string> bodies = {
      {"many", many + "}  and what follows"},
      {"cut", many.substr(0, many.size() - 10) + "}"},
      {"deep", many.substr(0, many.size() - 1) + ", " + std::string(300, '[')},
      {"twice", many.substr(0, many.size() - 1) + R"(, {"Path": "d0/f0"}]})"},
      {"long", R"({"Version": "1", "Other": [1, 2],)" + longer.substr(1) + R"(, "Code": "client"})"},
      {"long-twice", longer.substr(0, longer.size() - 1) + R"(, {"Path": "d3/f900"}]})"},
  };
  for (const auto& [name, body] : bodies) srv.Serve("/pub/" + name + "/", body);
  TempDir base;
  for (const auto& [name, body] : bodies) {
    SCOPED_TRACE(name);
    const std::string at = srv.url() + "/pub/" + name + "/";
    auto whole = DecodeBundle(
        body, ResolvingByDirectory([&](std::string_view ref) { return httpx::ResolveURL(at, std::string(ref)); }));
    auto u = updater::NewUpdater(srv.url() + "/pub", base.path());
    auto got = u->GetBundle(name);
    ASSERT_EQ(got.has_value(), whole.has_value()) << (got ? "" : got.error().Message());
    if (whole) {
      EXPECT_EQ(outcome(got), outcome(whole));
    } else {
      EXPECT_EQ(got.error().Message(), "decode bundle " + name + ": " + whole.error().Message());
    }
  }
  EXPECT_EQ(outcome(DecodeBundle(bodies["many"])).find("error"), std::string::npos);
}

}  // namespace
}  // namespace veldan::manifest
