#include "internal/paths/confined.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace veldan::paths {
namespace {

using namespace std::string_literals;

TEST(Confine, Table) {
  struct Row {
    std::string root, rel, reserved;
    std::string path;                // the confined path, when confined
    std::optional<Refusal> refused;  // else why not
  };
  const std::vector<Row> rows = {
      {"/d", "a/b", "", "/d/a/b", {}},
      {"/d/", "/a//b/", "", "/d/a/b", {}},  // leading slashes count for nothing
      {"/d", "a/../b", "", "/d/b", {}},
      {"d", "x", "", "d/x", {}},
      {".", "x", "", "x", {}},
      {"", "x", "", "x", {}},
      {"/", "x", "", "/x", {}},
      {"/d", "..x", "", "/d/..x", {}},  // a name that only starts with dots
      {"/d", "", "", "", Refusal::IsRoot},
      {"/d", ".", "", "", Refusal::IsRoot},
      {"/d", "a/..", "", "", Refusal::IsRoot},
      {"/d", "..", "", "", Refusal::Outside},
      {"/d", "../d2/x", "", "", Refusal::Outside},
      {"/d", "a/../../x", "", "", Refusal::Outside},
      {".", "../x", "", "", Refusal::Outside},
      {"/d", "..\0"s, "", "", Refusal::HasNul},  // the system would name the parent
      {"/d", "a\0b"s, "", "", Refusal::HasNul},
      {"/d", "../x\0"s, "", "", Refusal::HasNul},  // the NUL is told first
      {"/d", ".veldan", ".veldan", "", Refusal::Reserved},
      {"/d", "a/../.veldan/partials", ".veldan", "", Refusal::Reserved},
      {"/d", ".veldanx", ".veldan", "/d/.veldanx", {}},
      {"/d", "a/.veldan", ".veldan", "/d/a/.veldan", {}},  // only the root's own folder
      {"/d", ".veldan", "", "/d/.veldan", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.root + " + " + row.rel);
    auto got = Confine(row.root, row.rel, row.reserved);
    if (row.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *row.refused);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Path(), row.path);
    }
  }
}

// A confined path names its root and the part below it without a second copy of either.
TEST(Confine, RootAndRel) {
  struct Row {
    std::string root, rel;
    std::string wantRoot, wantRel;
  };
  const std::vector<Row> rows = {
      {"/d", "a/b", "/d", "a/b"}, {"/d/", "/a//b/", "/d", "a/b"}, {"d/e", "x", "d/e", "x"}, {".", "x/y", ".", "x/y"},
      {"", "x", ".", "x"},        {"/", "x", "/", "x"},           {"a", "b", "a", "b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.root + " + " + row.rel);
    auto got = Confine(row.root, row.rel);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Root(), row.wantRoot);
    EXPECT_EQ(got->Rel(), row.wantRel);
  }
}

}  // namespace
}  // namespace veldan::paths
