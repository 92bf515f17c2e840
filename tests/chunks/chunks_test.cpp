#include "internal/chunks/chunks.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>

#include "internal/digest/digest.hpp"
#include "tests/support/support.hpp"

namespace veldan::chunks {
namespace {

std::vector<Piece> cutString(const std::string& data, const Params& p = defaultParams) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/f";
  testing::WriteFile(path, data);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto pieces = CutFd(fd, path, p);
  ::close(fd);
  EXPECT_TRUE(pieces) << pieces.error().Message();
  return pieces ? *pieces : std::vector<Piece>{};
}

std::set<std::string> digests(const std::vector<Piece>& pieces) {
  std::set<std::string> s;
  for (const auto& p : pieces) s.insert(p.sha256);
  return s;
}

// The chunks tile the data, keep their bounds, and are what their digests say.
TEST(Chunks, CutsTileTheFileWithinTheBounds) {
  const std::string data = testing::Noise(24 << 20, 1);
  const auto pieces = cutString(data);
  ASSERT_GT(pieces.size(), 10u);
  uint64_t at = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    EXPECT_EQ(pieces[i].offset, at);
    if (i + 1 < pieces.size()) {
      EXPECT_GE(pieces[i].size, defaultParams.min);
    }
    EXPECT_LE(pieces[i].size, defaultParams.max);
    EXPECT_EQ(pieces[i].sha256, *digest::Sha256Hex(std::string_view(data).substr(at, pieces[i].size)));
    at += pieces[i].size;
  }
  EXPECT_EQ(at, data.size());
  // About the average size.
  const double mean = static_cast<double>(data.size()) / static_cast<double>(pieces.size());
  EXPECT_GT(mean, 0.5 * defaultParams.avg);
  EXPECT_LT(mean, 2.0 * defaultParams.avg);
}

// An edit changes only the chunks around it: the cuts find their places again after it.
TEST(Chunks, AnEditChangesOnlyTheChunksNearIt) {
  const std::string v1 = testing::Noise(32 << 20, 2);
  const auto before = digests(cutString(v1));
  struct Edit {
    const char* name;
    std::string v2;
  };
  std::string inPlace = v1;
  for (size_t i = 0; i < 9; ++i) inPlace[(17 << 20) + i] ^= 0x5a;
  const std::vector<Edit> edits = {
      {"bytes changed in place", inPlace},
      {"a block inserted", v1.substr(0, 9 << 20) + testing::Noise(100000, 3) + v1.substr(9 << 20)},
      {"a block removed", v1.substr(0, 20 << 20) + v1.substr((20 << 20) + 300000)},
      {"appended to", v1 + testing::Noise(3 << 20, 4)},
      {"cut at the front", v1.substr(12345)},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    const auto after = cutString(e.v2);
    uint64_t fresh = 0;
    for (const auto& p : after) fresh += before.contains(p.sha256) ? 0 : p.size;
    // At most a few chunks around the edit, and what was added.
    const uint64_t added = e.v2.size() > v1.size() ? e.v2.size() - v1.size() : 0;
    EXPECT_LE(fresh, added + 3 * defaultParams.max) << fresh;
  }
}

TEST(Chunks, SmallAndEmptyInputs) {
  EXPECT_TRUE(cutString("").empty());
  const auto one = cutString("x");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].size, 1u);
  // Data that never meets the condition is cut at max.
  const std::string zeros(10 << 20, '\0');
  const auto flat = cutString(zeros);
  ASSERT_GE(flat.size(), 2u);
  EXPECT_EQ(flat[0].size, defaultParams.max);
  EXPECT_EQ(flat[0].sha256, flat[1].sha256);
}

TEST(Chunks, CheckRefusesSizesItCannotCutWith) {
  const std::vector<std::pair<Params, bool>> rows = {
      {defaultParams, true},
      {{64, 64, 64}, true},
      {{63, 64, 128}, false},                            // min too small
      {{1 << 20, 1 << 19, 1 << 21}, false},              // min above avg
      {{1 << 10, 3 << 10, 1 << 20}, false},              // avg no power of two
      {{1 << 10, 1 << 20, uint64_t{128} << 20}, false},  // max beyond the ceiling
      {{1 << 10, 1 << 20, 1 << 19}, false},              // max below avg
  };
  for (const auto& [p, ok] : rows) {
    EXPECT_EQ(!Check(p), ok) << p.min << "/" << p.avg << "/" << p.max;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  EXPECT_FALSE(CutFd(fds[0], "pipe", {1, 2, 4}));
  ::close(fds[0]);
}

}  // namespace
}  // namespace veldan::chunks
