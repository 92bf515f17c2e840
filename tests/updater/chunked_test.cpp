// Files built from chunks against a loopback service serving a real publication.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/paths/paths.hpp"
#include "internal/publish/publish.hpp"
#include "internal/updater/updater.hpp"
#include "tests/support/support.hpp"
#include "tests/updater/recorder.hpp"

namespace veldan::updater {
using manifest::DecodeBundle;
using manifest::EncodeBundle;
using manifest::ParseSelector;
namespace {

using testing::TempDir;
using Tokens = std::vector<std::string>;

// A tree published with the publisher and served from /pub; objects named in missing get 404.
struct Chunked : ::testing::Test {
  testing::HttpServer srv;
  TempDir src, pub, base;
  test::Recorder rec;
  std::mutex mu;
  std::set<std::string> missing;
  std::atomic<uint64_t> served{0};

  void SetUp() override {
    srv.Get("/pub/manifests/(.+)/", [this](const httplib::Request& req, httplib::Response& res) {
      res.set_content(testing::ReadFile(pub / "manifests/" + std::string(req.matches[1]) + "/index.json"),
                      "application/json");
    });
    srv.Get("/pub/content/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        if (missing.contains(paths::Base(std::string(req.matches[1])))) {
          res.status = 404;
          return;
        }
      }
      std::string body = testing::ReadFile(pub / "content/" + std::string(req.matches[1]));
      served += body.size();
      res.set_content(body, "application/octet-stream");
    });
  }
  void TearDown() override { srv.Stop(); }

  BundlePtr publish(const std::string& version) {
    publish::Options o;
    o.source = src.path();
    o.out = pub.path();
    // Strings, not literals: gcc 12 takes assigning a literal to a member for an overlapping copy.
    const std::string name = "b";
    o.bundle = o.name = o.code = name;
    o.relativeUrls = true;
    o.version = version;
    auto r = publish::Publish(o);
    EXPECT_TRUE(r) << r.error().Message();
    auto b = DecodeBundle(r->manifest);
    return b ? *b : nullptr;
  }
  errors::Error sync(Options opts = {}) {
    rec.Clear();
    served = 0;
    auto u = NewUpdater(srv.url() + "/pub/manifests", base.path(), std::move(opts));
    return u->SyncSelectorString("b", rec.fn);
  }
  uint64_t lastDownloaded() const { return rec.events.back().downloaded; }
  uint64_t total() const { return rec.events.back().total; }
};

// An edited file is built from chunks with the reports of a repair, and the progress ends at
// the bundle's total: built at its turn (same size), ahead of it (another size), and one
// transfer at a time.
TEST_F(Chunked, ProgressOfABuiltFileEndsAtTheTotal) {
  std::string pack = testing::Noise(12 << 20, 1);
  testing::WriteFile(src / "pack", pack);
  testing::WriteFile(src / "small", "small");
  publish("1");
  ASSERT_FALSE(sync());
  struct Round {
    const char* name;
    bool sameSize;
    size_t fetchAhead;
  };
  const std::vector<Round> rounds = {{"in place", true, 64},
                                     {"appended", false, 64},
                                     {"in place, one at a time", true, 0},
                                     {"appended, one at a time", false, 0}};
  int version = 1;
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    if (round.sameSize) {
      pack[(5 << 20) + version] ^= 1;
    } else {
      pack += testing::Noise(100000, version);
    }
    testing::WriteFile(src / "pack", pack);
    publish(std::to_string(++version));
    Options opts;
    opts.fetchAhead = round.fetchAhead;  // 0: VELDAN_SEQUENTIAL_FETCH
    ASSERT_FALSE(sync(opts));
    EXPECT_EQ(rec.Tokens(), (Tokens{"FILE pack", "CORRUPT pack", "DL", "FILE small", "OK small"}));
    EXPECT_EQ(lastDownloaded(), total());
    EXPECT_LT(served.load(), pack.size() / 3);
    EXPECT_EQ(testing::ReadFile(base / "b/pack"), pack);
  }
}

// Chunks the old file lacks but another file of the bundle holds are copied from that file,
// each checked: one the other file no longer holds (damaged in place) is fetched instead.
TEST_F(Chunked, ChunksOfAnotherFileAreCopiedOnceChecked) {
  const std::string a = testing::Noise(10 << 20, 2);
  testing::WriteFile(src / "a", a);
  testing::WriteFile(src / "b", testing::Noise(10 << 20, 3));
  testing::WriteFile(src / "c", testing::Noise(10 << 20, 4));
  publish("1");
  ASSERT_FALSE(sync());
  // b and c become a's content with tails of their own.
  testing::WriteFile(src / "b", a + "tail");
  testing::WriteFile(src / "c", a + "other tail");
  publish("2");
  ASSERT_FALSE(sync());
  EXPECT_EQ(testing::ReadFile(base / "b/b"), a + "tail");
  EXPECT_LT(served.load(), uint64_t{9} << 20);  // the last chunks, not 20 MiB
  EXPECT_EQ(lastDownloaded(), total());

  testing::WriteFile(src / "b", testing::Noise(9 << 20, 5));
  publish("3");
  ASSERT_FALSE(sync());
  testing::WriteFile(src / "b", a + "tail, again");
  publish("4");
  std::string damaged = a;
  damaged[1000] ^= 1;  // in a's first chunk
  testing::WriteFile(base / "b/a", damaged);
  ASSERT_FALSE(sync());
  EXPECT_EQ(testing::ReadFile(base / "b/a"), a);
  EXPECT_EQ(testing::ReadFile(base / "b/b"), a + "tail, again");
  // a's first chunk twice (for a's repair and for b), b's tail: not a's 10 MiB again.
  EXPECT_LT(served.load(), uint64_t{9} << 20);
  EXPECT_EQ(lastDownloaded(), total());
}

// When chunks cannot be had the file is fetched whole, and what the attempt counted is taken
// back: the progress still ends at the total.
TEST_F(Chunked, FallingBackCountsTheFileOnce) {
  std::string pack = testing::Noise(12 << 20, 4);
  testing::WriteFile(src / "pack", pack);
  auto v1 = publish("1");
  ASSERT_FALSE(sync());
  pack[1 << 20] ^= 1;
  testing::WriteFile(src / "pack", pack);
  auto v2 = publish("2");
  ASSERT_TRUE(v1 && v2);
  std::set<std::string> old;
  for (const auto& k : v1->Files[0].Chunks->List) old.insert(k.Sha256);
  {
    std::lock_guard lock(mu);
    for (const auto& k : v2->Files[0].Chunks->List) {
      if (!old.contains(k.Sha256)) missing.insert(k.Sha256);
    }
  }
  ASSERT_FALSE(sync());
  EXPECT_EQ(testing::ReadFile(base / "b/pack"), pack);
  EXPECT_EQ(lastDownloaded(), total());
  EXPECT_EQ(served.load(), pack.size());
}

// A chunk list that its own bounds deny, or whose missing chunks cost more requests than the
// file is worth, is not used: the damaged file comes whole, in one request.
TEST_F(Chunked, ChunkListsThatMakeNoSenseAreNotUsed) {
  struct Row {
    const char* name;
    int64_t chunk;          // the size of every listed chunk
    int64_t min, avg, max;  // the bounds the list declares
  };
  const std::vector<Row> rows = {
      {"16-byte chunks declaring Min 256 KiB", 16, 256 << 10, 1 << 20, 4 << 20},
      {"64-byte chunks, all missing", 64, 64, 64, 64},
  };
  const std::string pack = testing::Noise(256 << 10, 7);
  testing::WriteFile(src / "pack", pack);
  publish("1");
  ASSERT_FALSE(sync());
  const std::string index = pub / "manifests/b/index.json";
  const std::string published = testing::ReadFile(index);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto m = nlohmann::json::parse(published);
    auto& file = m["Files"][0];
    auto& chunking = file["Chunks"];  // (a file this small is published without a list)
    chunking["Algorithm"] = "fastcdc-v1";
    chunking["Store"] = "../chunks/";
    chunking["Min"] = row.min;
    chunking["Avg"] = row.avg;
    chunking["Max"] = row.max;
    chunking["List"] = nlohmann::json::array();
    for (int64_t at = 0; at < static_cast<int64_t>(pack.size()); at += row.chunk) {
      chunking["List"].push_back({{"Offset", at},
                                  {"Size", row.chunk},
                                  {"Sha256", testing::Sha256Hex(pack.substr(static_cast<size_t>(at), row.chunk))}});
    }
    testing::WriteFile(index, m.dump());
    testing::WriteFile(base / "b/pack", testing::Noise(pack.size(), 8));  // damaged throughout
    srv.clearRequests();
    ASSERT_FALSE(sync());
    EXPECT_EQ(testing::ReadFile(base / "b/pack"), pack);
    EXPECT_EQ(served.load(), pack.size());
    size_t fetches = 0;
    for (const auto& r : srv.requests()) fetches += r.path.find("/manifests/") == std::string::npos ? 1 : 0;
    EXPECT_EQ(fetches, 1u) << "the whole file, no chunk";
  }
}

}  // namespace
}  // namespace veldan::updater
