// The fast-load archive of a fresh install, against a loopback bundle service: large entries,
// whose pieces are written and hashed apart from their inflation, install, fail and report as
// small ones do.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/updater/updater.hpp"
#include "tests/support/bundle_fixture.hpp"
#include "tests/support/support.hpp"
#include "tests/updater/recorder.hpp"

namespace veldan::updater {
namespace {

using testing::BundleSpec;
using testing::HttpServer;
using testing::PublishBundle;
using testing::PublishedBundle;
using testing::TempDir;
using TreeMap = std::map<std::string, std::string>;

// What a run left: its error, its reports and the tree.
struct Outcome {
  std::string err;
  std::vector<std::string> tokens;
  TreeMap tree;
  int fileRequests = 0;
};

// One fresh install of a bundle holding "a.txt" and "big/x" (content, or in the archive
// archived when given), with the archive's download ticks left out of the reports.
Outcome install(const std::string& content, const std::optional<std::string>& archived) {
  HttpServer srv;
  TempDir base;
  test::Recorder rec;
  BundleSpec spec{.name = "b",
                  .files = {{"a.txt", "alpha"}, {.path = "big/x", .content = content, .fastLoadContent = archived}},
                  .fastLoad = true};
  PublishedBundle pub = PublishBundle(srv, spec);
  auto u = NewUpdater(pub.host, base.path());
  auto err = u->SyncSelectorString("b", rec.fn);
  Outcome o{err ? err.Message() : "", rec.Tokens(), testing::Tree(base / "b"), testing::FileRequests(srv, pub)};
  std::erase(o.tokens, "DL");
  // A large entry's content is not worth printing: the tree shows its digest.
  for (auto& [path, bytes] : o.tree) bytes = testing::Sha256Hex(bytes);
  return o;
}

TEST(FastLoad, LargeEntriesBehaveAsSmallOnes) {
  struct Case {
    const char* name;
    // The archived content made from the listed one; nullopt: the same.
    std::function<std::optional<std::string>(const std::string&)> archived;
    bool installs;  // whether the run succeeds with both files in place
  };
  const std::vector<Case> cases = {
      {"intact", [](const std::string&) { return std::nullopt; }, true},
      {"one byte changed in the archive",
       [](const std::string& c) {
         std::string t = c;
         t[t.size() / 2] ^= 1;
         return t;
       },
       false},
      {"longer in the archive than listed", [](const std::string& c) { return c + "tail"; }, false},
      {"shorter in the archive than listed", [](const std::string& c) { return c.substr(0, c.size() - 1); }, false},
  };
  // Just past the 4 MiB from which an entry is written apart from its inflation, also when one
  // byte shorter; noise and text, so that deflate has real work on both.
  std::string large = testing::Noise(1 << 20, 5);
  while (large.size() < (4u << 20) + 4096) large += "the same line again and again\n";
  const std::string small = large.substr(0, 64 << 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome want = install(small, c.archived(small));
    const Outcome got = install(large, c.archived(large));
    EXPECT_EQ(got.err, want.err);
    EXPECT_EQ(got.tokens, want.tokens);
    EXPECT_EQ(got.fileRequests, want.fileRequests);
    EXPECT_EQ(got.tree.size(), want.tree.size());
    if (got.tree.contains("big/x")) {
      EXPECT_EQ(got.tree.at("big/x"), testing::Sha256Hex(large));
    }
    EXPECT_EQ(got.err.empty() && got.tree.size() == 2, c.installs) << got.err;
  }
}

// A large entry that fails its CRC at its end fails the install, its temporary gone.
TEST(FastLoad, ALargeEntryFailingItsCrc) {
  HttpServer srv;
  TempDir base;
  test::Recorder rec;
  const std::string content = testing::Noise(5 << 20, 9);
  std::string zip = testing::MakeZip({{.name = "big", .content = content, .deflate = false}});
  const size_t at = zip.find(content.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  zip[at + content.size() - 1] ^= 1;  // the last byte: all before it has been written
  srv.Serve("/fastload/b.zip", zip);
  PublishedBundle pub = PublishBundle(srv, {.name = "b", .files = {{"big", content}}, .edit = [&](auto& m) {
                                              m["FastLoad"] = {{"Url", srv.url() + "/fastload/b.zip"},
                                                               {"Size", zip.size()},
                                                               {"Sha256", testing::Sha256Hex(zip)}};
                                            }});
  auto u = NewUpdater(pub.host, base.path());
  auto err = u->SyncSelectorString("b", rec.fn);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("CRC"), std::string::npos) << err.Message();
  EXPECT_FALSE(testing::Exists(base / "b"));
}

}  // namespace
}  // namespace veldan::updater
