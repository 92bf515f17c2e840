// A long manifest file decoded on several threads, its file list cut into ranges: whatever the
// document and wherever the cuts fall, the result is the one-pass decoding's, bundle or error.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/manifest/manifest.hpp"
#include "tests/support/support.hpp"

namespace veldan::manifest {
namespace {

// Flattens a result into one string, the bundle's encoding or the error's message behind a prefix,
// so that a single EXPECT_EQ compares sound and refused documents alike and also notices an error
// whose wording differs.
std::string outcome(const errors::Result<BundlePtr>& r) {
  if (!r) return "error: " + r.error().Message();
  auto enc = EncodeBundle(**r);
  return enc ? *enc : "encode: " + enc.error().Message();
}

// Resolves against one base; a reference with "bad" in it does not resolve.
UrlResolver resolver() {
  // The wrapper matters: the last test passes a bare UrlResolver and is decoded in one pass, so
  // without ResolvingByDirectory the cases marked as split would fail.
  return ResolvingByDirectory([](std::string_view ref) -> errors::Result<std::string> {
    if (ref.find("bad") != std::string_view::npos) return errors::Fail(errors::New("resolve " + std::string(ref)));
    return "http://127.0.0.1/m/" + std::string(ref);
  });
}

// Entries differ by their index, so no two share a path. Every third has a digest that is not
// hexadecimal; for the others i % 6 is 1, 2, 4 or 5, which gives the hex letters b, c, e and f. So
// entry(3) is "d3/f3" with Size 39 and "not-hex".
std::string entry(int i) {
  const std::string sha = i % 3 ? std::string(64, static_cast<char>('a' + i % 6)) : "not-hex";
  return R"({"Path": "d)" + std::to_string(i % 7) + "/f" + std::to_string(i) + R"(", "Url": "o/)" + std::to_string(i) +
         R"(", "Size": )" + std::to_string(i * 13 % 977) + R"(, "Sha256": ")" + sha + "\"}";
}

// n entries; at(i) replaces the i-th when it gives any text.
std::string files(int n, const std::function<std::string(int)>& at = {}) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    // An empty std::function throws when called, so it is asked for first; an empty text from it
    // means the usual entry stands.
    std::string e = at ? at(i) : "";
    s += (i ? ",\n  " : "") + (e.empty() ? entry(i) : e);
  }
  return s + "]";
}

TEST(ManifestSplit, GivesWhatTheOnePassDecodingGives) {
  // Replaces the k-th entry alone: for other indexes the empty string makes files() fall back to
  // entry(i).
  const auto nth = [](int k, std::string text) { return [k, text](int i) { return i == k ? text : std::string(); }; };
  const std::string head = R"({"ManifestVersion": 2, "Version": "1.0", "Name": "game", "Code": "g", )";
  const std::string fastLoad = R"("FastLoad": {"Path": "all.zip", "Url": "z/all.zip", "Size": 5}, )";
  // The two chunks tile the file: 4 bytes from 0, then 6 from 4, together the Size of 10.
  const std::string chunked = R"({"Path": "big.pak", "Size": 10, "Chunks": {"Algorithm": "a", "Store": "../", "List": )"
                              R"([{"Offset": 0, "Size": 4, "Sha256": ")" +
                              std::string(64, 'e') + R"("}, {"Offset": 4, "Size": 6, "Sha256": ")" +
                              std::string(64, 'f') + R"("}]}})";
  // The 300 brackets are balanced, so only the depth can be objected to, not the syntax.
  const std::string deep = R"({"Path": "x", "X": )" + std::string(300, '[') + std::string(300, ']') + "}";
  const int n = 120;
  std::string missing = files(n);
  // Doubles one comma in the second half of the list, which leaves an entry with no text between
  // the two.
  missing.insert(missing.find(",\n", missing.size() / 2), ",");
  struct Case {
    std::string name;
    std::string body;
    bool split;  // whether the cut decoding is taken (with more than one core)
  };
  // The cut decoding is ruled out for faulty documents and also for some sound ones, such as those
  // where a later "Files" key replaces the long list: entries decoded from the long array would
  // then be the wrong ones.
  const std::vector<Case> cases = {
      {"sound", head + fastLoad + R"("Files": )" + files(n) + "}", true},
      {"files first, fields after", R"({"Files": )" + files(n) + R"(, "Version": "2", "Executable": true})", true},
      {"white space and what follows the value", " \n{\"FILES\": " + files(n) + "}\n trailing [", true},
      {"nested and odd entries",
       R"({"Files": )" +
           files(n,
                 [&](int i) {
                   if (i == n / 2) return chunked;
                   // Hits 7, 27, 47 and so on up to 107. The path holds escaped quotes with a
                   // comma between them, and "]" stands inside a string, so a cut chosen without
                   // knowing where strings begin and end would land inside an entry.
                   if (i % 20 == 7)
                     return std::string(R"({"Path": "q)") + std::to_string(i) + R"(\",x\"", "X": [[{}], "]"]})";
                   return std::string();
                 }) +
           "}",
       true},
      {"a smaller list bound after", R"({"Files": )" + files(n) + R"(, "Files": [{"Path": "b"}]})", false},
      {"a smaller list bound by its exact key", R"({"files": )" + files(n) + R"(, "Files": [{"Path": "b"}]})", false},
      {"the long list replaced by null", R"({"Files": )" + files(n) + R"(, "files": 1, "Files": null})", false},
      {"the long array under another key", R"({"Other": )" + files(n) + R"(, "Files": [{"Path": "b"}]})", false},
      {"a top array", files(n), false},
      {"a bad Url in the middle",
       head + R"("Files": )" + files(n, nth(n / 2, R"({"Path": "p", "Url": "bad/x"})")) + "}", false},
      {"a bad FastLoad Url", R"({"FastLoad": {"Url": "bad/z"}, "Files": )" + files(n) + "}", false},
      {"null in the first range", R"({"Files": )" + files(n, nth(2, "null")) + "}", false},
      {"a wrong type in the last range", R"({"Files": )" + files(n, nth(n - 3, R"({"Size": "1"})")) + "}", false},
      {"a syntax error in the middle", R"({"Files": )" + files(n, nth(n / 2 + 1, R"({"Path": x})")) + "}", false},
      {"a syntax error after the list", R"({"Files": )" + files(n) + R"(, "Version": })", false},
      {"a syntax error before the list", R"({"Version": 1 "Files": )" + files(n) + "}", false},
      {"a missing entry", R"({"Files": )" + missing + "}", false},
      {"an empty entry at the start", R"({"Files": )" + files(n).insert(1, ", ") + "}", false},
      {"a cut document", R"({"Files": )" + files(n).substr(0, 9000), false},
      {"too deep", R"({"Files": )" + files(n, nth(n * 2 / 3, deep)) + "}", false},
      {"two paths for one file", R"({"Files": )" + files(n, nth(n - 20, R"({"Path": "d3/f3"})")) + "}", false},
      {"chunks that do not tile",
       R"({"Files": )" + files(n, nth(n / 3, chunked.substr(0, 31) + "11" + chunked.substr(33))) + "}", false},
  };
  // hardware_concurrency may be 1, or 0 when unknown; then only the equality of results is
  // demanded, not that a split took place.
  const bool cores = std::thread::hardware_concurrency() > 1;
  testing::TempDir dir;
  const std::string path = dir / "m.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(path, c.body);
    // The reference comes from the text in memory, decoded in one pass with the same resolver.
    const std::string want = outcome(DecodeBundle(c.body, resolver()));
    bool anySplit = false;
    // Cuts at many places: ranges of a few entries up to halves.
    for (size_t minRange : {size_t{100}, size_t{700}, c.body.size() / 2}) {
      SCOPED_TRACE(minRange);
      bool split = false;
      // The 0 sets no least file length and the 4 allows several ranges; the last test shows that
      // a length above the file's, or a 1 in the last place, keeps the decoding in one pass.
      EXPECT_EQ(outcome(DecodeBundleFile(path, resolver(), Split{0, minRange, 4}, &split)), want);
      anySplit = anySplit || split;
      if (!c.split) {
        EXPECT_FALSE(split);
      }
    }
    // One split among the three range sizes is enough, whereas a case marked false must not split
    // at any of them.
    if (c.split && cores) {
      EXPECT_TRUE(anySplit);
    }
  }
}

// Two commas with only white space between them are no entry, though a cut at each leaves a
// range that parses as an empty array. Wherever the gap is, some cut falls at its first comma.
TEST(ManifestSplit, AMissingEntryBetweenTwoCutsIsRefused) {
  testing::TempDir dir;
  const std::string path = dir / "m.json";
  const int n = 40;
  const std::string list = files(n);
  // Takes each separator in turn, so the gap visits every place between two entries.
  for (size_t at = list.find(",\n"); at != std::string::npos; at = list.find(",\n", at + 1)) {
    std::string body = R"({"Files": )" + list + "}";
    // For a list of L bytes the blanks take 2L of a body of about 3L, so cuts spread over the body
    // meet the gap wherever it is put.
    std::string gap(2 * list.size() + 1, ' ');
    gap.front() = ',';
    // The 10 is the length of the text before the list, which turns a position in the list into
    // one in the body. The new comma goes in front of the old one, with the blanks between them.
    body.insert(10 + at, gap);
    SCOPED_TRACE(at);
    testing::WriteFile(path, body);
    EXPECT_EQ(outcome(DecodeBundleFile(path, {}, Split{0, 1, 6})), outcome(DecodeBundle(body)));
  }
}

TEST(ManifestSplit, ShortFilesAndOtherResolversAreDecodedInOnePass) {
  testing::TempDir dir;
  const std::string path = dir / "m.json";
  const std::string body = R"({"Files": )" + files(120) + "}";
  testing::WriteFile(path, body);
  const std::string want = outcome(DecodeBundle(body));
  // Starts as true, so the first check below passes only if the decoding sets it.
  bool split = true;
  // One byte more than the file has, so the file counts as short.
  EXPECT_EQ(outcome(DecodeBundleFile(path, {}, Split{body.size() + 1, 100, 4}, &split)), want);
  EXPECT_FALSE(split);
  const UrlResolver plain = [](std::string_view ref) -> errors::Result<std::string> { return std::string(ref); };
  EXPECT_EQ(outcome(DecodeBundleFile(path, plain, Split{0, 100, 4}, &split)), want);
  EXPECT_FALSE(split);
  EXPECT_EQ(outcome(DecodeBundleFile(path, {}, Split{0, 100, 1}, &split)), want);
  EXPECT_FALSE(split);
}

}  // namespace
}  // namespace veldan::manifest
