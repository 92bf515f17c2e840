// What a file's turn decides from what it finds on disk, as a table of arrangements.
#include "internal/updater/plan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace veldan::updater {
namespace {

using testing::Sha256Hex;
using testing::TempDir;
using testing::WriteFile;

TEST(PlanFile, Table) {
  const std::string content = "the content";
  struct Row {
    const char* name;
    std::function<void(const std::string& dest)> arrange;
    bool verify = true;
    Need need;
    Clear clear = Clear::Nothing;
    std::string clearPath = {};  // relative to the destination
  };
  const std::vector<Row> rows = {
      {"missing", [](const std::string&) {}, true, Need::Fetch},
      {"intact", [&](const std::string& d) { WriteFile(d + "/lib/a.jar", content); }, true, Need::Nothing},
      {"damaged", [](const std::string& d) { WriteFile(d + "/lib/a.jar", "other"); }, true, Need::Repair},
      {"present, not verified", [](const std::string& d) { WriteFile(d + "/lib/a.jar", "other"); }, false,
       Need::Unverified},
      {"directory in its place", [](const std::string& d) { WriteFile(d + "/lib/a.jar/x", "x"); }, true, Need::Repair,
       Clear::Tree, "lib/a.jar"},
      {"link in its place, to the right content",
       [&](const std::string& d) {
         WriteFile(d + "/elsewhere", content);
         ASSERT_EQ(::mkdir((d + "/lib").c_str(), 0755), 0);
         ASSERT_EQ(::symlink("../elsewhere", (d + "/lib/a.jar").c_str()), 0);
       },
       true, Need::Repair, Clear::Entry, "lib/a.jar"},
      {"FIFO in its place",
       [](const std::string& d) {
         ASSERT_EQ(::mkdir((d + "/lib").c_str(), 0755), 0);
         ASSERT_EQ(::mkfifo((d + "/lib/a.jar").c_str(), 0644), 0);
       },
       true, Need::Repair, Clear::Entry, "lib/a.jar"},
      {"link where its directory belongs",
       [&](const std::string& d) {
         WriteFile(d + "/real/a.jar", content);
         ASSERT_EQ(::symlink("real", (d + "/lib").c_str()), 0);
       },
       true, Need::Fetch, Clear::LinkedDir, "lib"},
      {"file where its directory belongs", [](const std::string& d) { WriteFile(d + "/lib", "x"); }, true, Need::Repair,
       Clear::BlockedDir, "lib"},
  };
  manifest::File file;
  file.Path = "lib/a.jar";
  file.Size = static_cast<int64_t>(content.size());
  file.Sha256 = Sha256Hex(content);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    row.arrange(dir.path());
    auto target = paths::Confine(dir.path(), file.Path);
    ASSERT_TRUE(target);
    auto plan = planFile(file, *target, row.verify, nullptr);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_EQ(plan->need, row.need);
    EXPECT_EQ(plan->clear, row.clear);
    EXPECT_EQ(plan->clearPath, row.clearPath.empty() ? "" : dir / row.clearPath);
  }
}

// A digest taken ahead counts only while the file looks as it did when it was taken.
TEST(PlanFile, DigestAheadCountsOnlyForTheFileItWasTakenOf) {
  TempDir dir;
  manifest::File file;
  file.Path = "a.txt";
  file.Sha256 = Sha256Hex("new");
  WriteFile(dir / "a.txt", "old");
  auto target = paths::Confine(dir.path(), file.Path);
  ASSERT_TRUE(target);

  // A digest of the new content, said to be taken well after the file's last change: it
  // stands for the file as long as the file looks the same, so the file is taken as intact.
  Hashed ahead = hashAheadOne(dir / "a.txt");
  ASSERT_TRUE(ahead.ok);
  ahead.digest = digest::Sum::Of(file.Sha256.Bytes());
  ahead.hashedAtNs = ahead.stamp.ctimeNs + 2 * racyWindow.count();
  auto plan = planFile(file, *target, true, &ahead);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->need, Need::Nothing);

  // Once the file is another one, the file is hashed again and found damaged.
  ahead.stamp.ino += 1;
  plan = planFile(file, *target, true, &ahead);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->need, Need::Repair);
}

// The directories a run found are looked at once; what the run forgets (a directory it removes)
// is looked at again, and so is all below it, but nothing beside it.
TEST(PlanFile, KnownDirectoriesAreLookedAtAgainOnlyOnceForgotten) {
  TempDir dir;
  manifest::File file;
  file.Path = "x/y/f";
  file.Sha256 = Sha256Hex("f");
  WriteFile(dir / "x/y/f", "f");
  auto target = paths::Confine(dir.path(), file.Path);
  ASSERT_TRUE(target);
  KnownDirs known;
  ASSERT_EQ(planFile(file, *target, true, nullptr, &known)->need, Need::Nothing);
  EXPECT_TRUE(known.Has(dir / "x") && known.Has(dir / "x/y"));

  known.Add(dir / "x-z");  // sorts between "x" and "x/..."
  known.Add(dir / "x.w");
  known.Forget(dir / "x");
  EXPECT_FALSE(known.Has(dir / "x") || known.Has(dir / "x/y"));
  EXPECT_TRUE(known.Has(dir / "x-z") && known.Has(dir / "x.w"));

  // Once forgotten, a level that the run turned into a file is found as it is.
  ASSERT_EQ(::unlink((dir / "x/y/f").c_str()), 0);
  ASSERT_EQ(::rmdir((dir / "x/y").c_str()), 0);
  WriteFile(dir / "x/y", "a file now");
  auto plan = planFile(file, *target, true, nullptr, &known);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->need, Need::Repair);
  EXPECT_EQ(plan->clear, Clear::BlockedDir);
  EXPECT_EQ(plan->clearPath, dir / "x/y");
}

// The places and the look before a run of many files (shared out to threads) are those of each
// file on its own: refused paths, a file in its place or not, of its size or not.
TEST(LookBeforeTheRun, ManyFilesAsEachOnItsOwn) {
  TempDir dir;
  manifest::Bundle bundle;
  const std::vector<std::string> odd = {"../out", "", std::string("nul\0x", 5), "d1/./f", "/abs"};
  for (size_t i = 0; i < 3000; ++i) {
    manifest::File f;
    f.Path = i < odd.size() ? odd[i] : fmt::format("d{}/f{}", i / 100, i);
    f.Size = 3;
    if (i >= odd.size() && i % 3 == 0) WriteFile(dir / f.Path.str(), "abc");
    if (i >= odd.size() && i % 3 == 1) WriteFile(dir / f.Path.str(), "abcd");
    bundle.Files.push_back(f);
  }
  ::unlink((dir / "d8/f801").c_str());
  ASSERT_EQ(::symlink("f800", (dir / "d8/f801").c_str()), 0);  // a link is no file
  const auto [places, likely] = lookAll(bundle, dir.path());
  ASSERT_EQ(places.size(), bundle.Files.size());
  for (size_t i = 0; i < bundle.Files.size(); ++i) {
    SCOPED_TRACE(bundle.Files[i].Path.str());
    const auto one = paths::Confine(dir.path(), bundle.Files[i].Path);
    ASSERT_EQ(places[i].has_value(), one.has_value());
    if (one) {
      EXPECT_EQ(places[i]->Path(), one->Path());
      EXPECT_EQ(places[i]->Root(), one->Root());
    } else {
      EXPECT_EQ(places[i].error(), one.error());
    }
    const bool whole = i >= odd.size() && i % 3 == 0 && i != 801;
    EXPECT_EQ(likely[i], !whole);
  }
}

}  // namespace
}  // namespace veldan::updater
