// Selector strings and the two entry points that synchronise them.
#include "internal/manifest/selector.hpp"

#include <gtest/gtest.h>

#include "internal/updater/updater.hpp"
#include "tests/support/bundle_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/updater/recorder.hpp"

namespace veldan::updater {
using manifest::DecodeBundle;
using manifest::EncodeBundle;
using manifest::ParseSelector;
using manifest::SelectorType;
namespace {

using testing::HttpServer;
using testing::PublishBundle;
using testing::TempDir;

// A row names just the fields that differ from the defaults below. A plain bundle selector
// verifies and does not delete, so "#x:d" sets verify to false and "!x" sets del to true.
TEST(ParseSelector, Table) {
  struct Row {
    std::string in = {};
    std::string error = {};  // empty: parses
    SelectorType type = BUNDLE_SELECTOR;
    std::string bundle = {}, file = {}, dest = {};
    bool verify = true, del = false;
  };
  // Surrounding white space goes first, Unicode spaces included; then one prefix is taken off.
  // That is why "!!x" deletes a bundle called "!x" and "! x" keeps the space in the name, while
  // the mixed "!#x" and "#!x" are errors. A ':' before the '@' belongs to the file name, so
  // "a:b@x" has no destination of its own and falls back to "a:b". Without a ':' the destination
  // is the bundle name, or the file name in a file selector.
  const std::vector<Row> rows = {
      {.in = "x", .bundle = "x", .dest = "x"},
      {.in = "x:d", .bundle = "x", .dest = "d"},
      {.in = "#x:d", .bundle = "x", .dest = "d", .verify = false},
      {.in = "!x", .bundle = "x", .dest = "x", .del = true},
      {.in = "!!x", .bundle = "!x", .dest = "!x", .del = true},
      {.in = "##x", .bundle = "#x", .dest = "#x", .verify = false},
      {.in = "f@x", .type = FILE_SELECTOR, .bundle = "x", .file = "f", .dest = "f"},
      {.in = "f@x:d", .type = FILE_SELECTOR, .bundle = "x", .file = "f", .dest = "d"},
      {.in = "a:b@x", .type = FILE_SELECTOR, .bundle = "x", .file = "a:b", .dest = "a:b"},
      {.in = " \t x:d \n", .bundle = "x", .dest = "d"},
      {.in = "\u00a0\u3000x\u2003", .bundle = "x", .dest = "x"},
      {.in = "! x", .bundle = " x", .dest = " x", .del = true},
      {.in = "quorin/jre-17-darwin-amd64",
       .bundle = "quorin/jre-17-darwin-amd64",
       .dest = "quorin/jre-17-darwin-amd64"},
      {.in = "x y:d e", .bundle = "x y", .dest = "d e"},
      {.in = "", .error = "selector string is empty"},
      {.in = " \t\r\n", .error = "selector string is empty"},
      {.in = "!", .error = "selector is empty after removing prefixes"},
      {.in = "#", .error = "selector is empty after removing prefixes"},
      {.in = "!#x", .error = "cannot combine '!' prefix with other flags"},
      {.in = "#!x", .error = "cannot combine '#' prefix with other flags"},
      {.in = "a@b@c:d", .error = "more than one '@' in selector"},
      {.in = "@x", .error = "file part is empty in file selector"},
      {.in = "f@", .error = "bundle part is empty in file selector"},
      {.in = "x:d:e", .error = "more than one ':' in selector"},
      {.in = ":d", .error = "bundle name is empty in bundle selector"},
      {.in = "f@:d", .error = "bundle name is empty in bundle selector"},
      {.in = "x:", .error = "destination is empty in bundle selector"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("input: " + r.in);
    auto s = ParseSelector(r.in);
    if (!r.error.empty()) {
      // The ASSERT leaves the test before the error of a successful result could be read, so a
      // failing row also ends the table there.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), r.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->Type, r.type);
    EXPECT_EQ(s->Bundle, r.bundle);
    EXPECT_EQ(s->File, r.file);
    EXPECT_EQ(s->Destination, r.dest);
    EXPECT_EQ(s->Verify, r.verify);
    EXPECT_EQ(s->Delete, r.del);
  }
}

// The base holds more than the bundle: channel.json and a neighbour under the same quorin folder,
// so a sync that reaches beyond its own destination shows up. One updater serves a whole test and
// keeps the manifest it fetched.
struct SelectorSync : ::testing::Test {
  HttpServer srv;
  TempDir base;
  test::Recorder rec;
  std::shared_ptr<Updater> u;

  void SetUp() override {
    PublishBundle(srv, {.name = "quorin/client", .files = {{"a.txt", "A"}}});
    testing::WriteFile(base / "channel.json", R"({"channel": "main"})");
    testing::WriteFile(base / "quorin/other/keep", "k");
    u = NewUpdater(srv.url(), base.path());
  }
};

TEST_F(SelectorSync, NestedNameBecomesNestedDestination) {
  ASSERT_FALSE(u->SyncSelectorString(" quorin/client ", rec.fn));
  EXPECT_EQ(testing::ReadFile(base / "quorin/client/a.txt"), "A");
  // Clean-up is bounded by quorin/client, not by the first component of the nested name, so the
  // neighbour in the shared parent survives.
  EXPECT_EQ(testing::ReadFile(base / "quorin/other/keep"), "k");
  // A destination is judged by where it leads: "x/../y" contains "..", yet resolves to y inside
  // the base and is accepted.
  ASSERT_FALSE(u->SyncSelectorString("quorin/client:x/../y", rec.fn));
  EXPECT_EQ(testing::ReadFile(base / "y/a.txt"), "A");
}

TEST_F(SelectorSync, DestinationsOutsideOrAtTheBaseOrInTheLaunchersFolderAreRefused) {
  testing::WriteFile(base / ".veldan/partials/p", "partial");
  const auto before = testing::Tree(base.path());
  // Some of these climb out of the base, some resolve to the base itself ("a/..", "./"), and some
  // reach the launcher's folder, directly or by way of "x/..". Resolving must come before the
  // check, or "x/../.veldan/partials" would pass as a path under x.
  for (const std::string& dest : std::vector<std::string>{"..", "../x", "a/../..", "../" + testing::TempDir().path(),
                                                          ".", "a/..", "./", "/", ".veldan", "x/../.veldan/partials"}) {
    SCOPED_TRACE(dest);
    auto err = u->SyncSelectorString("quorin/client:" + dest, rec.fn);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("selector destination ")) << err.Message();
    // The recorder is not cleared between destinations, so this holds for the rounds so far
    // together: a refusal comes before the first report.
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(testing::Tree(base.path()), before);
  }
  // Also for deletion, which would take every bundle with it.
  EXPECT_TRUE(u->SyncSelectorString("!quorin/client:.", rec.fn));
  EXPECT_TRUE(u->SyncSelectorString("!quorin/client:.veldan", rec.fn));
  EXPECT_EQ(testing::Tree(base.path()), before);
  // Ten destinations and two deletions make twelve calls, and the one updater answers them from a
  // single manifest request.
  EXPECT_EQ(srv.count("/quorin/client/"), 1) << "the manifest is fetched first and kept";
}

TEST_F(SelectorSync, FileSelectorFetchesTheManifestThenFails) {
  auto err = u->SyncSelectorString("a.txt@quorin/client", rec.fn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "not implemented yet");
  EXPECT_EQ(srv.count("/quorin/client/"), 1);

  err = u->SyncSelectorString("a.txt@unknown", rec.fn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "invalid response server status: 404");
}

TEST_F(SelectorSync, ParseErrorTouchesNothing) {
  // Parsing comes before the manifest lookup, so a malformed selector costs no request and its
  // message reaches the caller unchanged.
  auto err = u->SyncSelectorString("!#quorin/client", rec.fn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot combine '!' prefix with other flags");
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(SelectorSync, UnsupportedType) {
  // The selector is built by hand and passed to SyncSelector, skipping the parser, to carry a type
  // value that the string table does not produce. The message prints that value as a number.
  Selector s{.Type = static_cast<manifest::SelectorType>(7), .Bundle = "quorin/client", .File = "", .Destination = "d"};
  auto err = u->SyncSelector(s, rec.fn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unsupported selector type: 7");
}

}  // namespace
}  // namespace veldan::updater
