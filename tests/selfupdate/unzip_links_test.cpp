// Links of an update archive that pass every check on their own but lead outside once other
// entries are in place, and link texts that the system would read differently.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/selfupdate/unzip.hpp"
#include "tests/selfupdate/fixtures.hpp"
#include "tests/support/support.hpp"

namespace su = veldan::selfupdate;
using namespace veldan::testing;
using namespace veldan::testing::selfupdate;

namespace {

TEST(UnzipLinks, ClimbsHiddenBehindOtherLinksAreRefused) {
  using namespace std::string_literals;
  struct Row {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string refused;
  } const rows[] = {
      {"climb behind a later link", {D("a/"), L("a/z", "y/.."), L("a/y", "..")}, "a/z"},
      {"missing target behind a later link", {D("a/"), L("a/z", "y/../outside"), L("a/y", "..")}, "a/z"},
      {"chain of links", {D("a/"), L("a/one", "two/.."), L("a/two", "three/.."), L("a/three", "..")}, "a/one"},
      {"NUL in the text", {L("n", "..\0/inside"s)}, "n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir t;
    const std::string d = t / "dest";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    auto err = su::unzip(MakeZip(r.entries), d);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "archive path " + veldan::errors::Quote(r.refused) + " escapes destination");
    size_t beside = 0;
    for (const auto& e : std::filesystem::directory_iterator(t.path())) beside += e.path().filename() != "dest";
    EXPECT_EQ(beside, 0u);
  }
}

TEST(UnzipLinks, LinksThatStayInsideThroughOtherLinksAreKept) {
  TempDir t;
  const std::string d = t / "dest";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  const std::string fw = "Game.app/Contents/Frameworks/Game.framework/";
  auto err = su::unzip(MakeZip({D(fw), D(fw + "Versions/"), D(fw + "Versions/A/"), F(fw + "Versions/A/Game", "bin"),
                                L(fw + "Versions/Current", "A"), L(fw + "Game", "Versions/Current/Game"),
                                L(fw + "Up", "Versions/Current/.."), L("Game.app/Loop", "Loop")}),
                       d);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(d + "/" + fw + "Game"), "bin");
}

}  // namespace
