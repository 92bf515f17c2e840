// The launcher's own folder stays its own: what stands in its place is taken out of the way,
// and the clean-up of partials removes only the launcher's own files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "internal/state/state.hpp"
#include "tests/support/logcapture.hpp"
#include "tests/support/support.hpp"

namespace veldan::state {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string digestName(64, 'a');

void makeOld(const std::string& path) {
  const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), old), 0) << path;
}

// Every path under root with its kind and content, for comparing a tree before and after.
std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto& p = it->path();
    out[p.string()] = it->is_symlink()        ? "link " + fs::read_symlink(p).string()
                      : it->is_regular_file() ? "file " + testing::ReadFile(p.string())
                                              : "dir";
  }
  return out;
}

TEST(Folder, PrunePartialsRemovesOnlyOldFilesOfTheLaunchersNames) {
  TempDir base, outside;
  testing::WriteFile(outside / "old.txt", "someone's");
  makeOld(outside / "old.txt");
  const std::string dir = PartialsDir(base.path());
  ASSERT_FALSE(Ensure(dir));
  const std::string tmpName = "." + digestName + ".veldan-tmp-0123456789abcdef";
  for (const auto& [name, old] : std::vector<std::pair<std::string, bool>>{
           {digestName, true}, {tmpName, true}, {std::string(64, 'b'), false}, {"notes.txt", true}}) {
    testing::WriteFile(dir + "/" + name, "partial");
    if (old) makeOld(dir + "/" + name);
  }
  const std::string subtree = dir + "/" + std::string(64, 'c');
  testing::WriteFile(subtree + "/inside", "fresh");
  makeOld(subtree);
  ASSERT_EQ(::symlink((outside / "old.txt").c_str(), (dir + "/" + std::string(64, 'd')).c_str()), 0);
  const auto before = tree(outside.path());

  PrunePartials(base.path(), std::chrono::hours(24 * 7));
  EXPECT_FALSE(testing::Exists(dir + "/" + digestName));
  EXPECT_FALSE(testing::Exists(dir + "/" + tmpName));
  EXPECT_TRUE(testing::Exists(dir + "/" + std::string(64, 'b'))) << "a young partial went";
  EXPECT_TRUE(testing::Exists(dir + "/notes.txt")) << "a name the launcher never gives went";
  EXPECT_TRUE(testing::Exists(subtree + "/inside")) << "a tree went";
  EXPECT_TRUE(testing::Exists(dir + "/" + std::string(64, 'd'))) << "a link went";
  EXPECT_EQ(tree(outside.path()), before);
}

// Each thing that may stand where the folder or the partials folder belongs: afterwards both
// are directories of their own, nothing outside changed, and what held data was moved aside
// (within the launcher's folder, out of every bundle's way).
TEST(Folder, WhatStandsInThePlaceOfTheFolderIsTakenOutOfTheWay) {
  struct Case {
    std::string name;
    std::string at;  // ".veldan" or ".veldan/partials"
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"folder is a link", ".veldan", "link"},
      {"folder is a file", ".veldan", "file"},
      {"folder is a FIFO", ".veldan", "fifo"},
      {"partials is a link", ".veldan/partials", "link"},
      {"partials is a file", ".veldan/partials", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base, outside;
    testing::WriteFile(outside / "old/inside", "someone's");
    makeOld(outside / "old/inside");
    makeOld(outside / "old");
    const std::string at = base / c.at;
    fs::create_directories(fs::path(at).parent_path());
    if (c.kind == "link") {
      ASSERT_EQ(::symlink(outside.path().c_str(), at.c_str()), 0);
    }
    if (c.kind == "file") testing::WriteFile(at, "data");
    if (c.kind == "fifo") {
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    }
    const auto before = tree(outside.path());

    testing::LogCapture log;
    ASSERT_FALSE(Prepare(base.path()));
    PrunePartials(base.path(), std::chrono::hours(1));
    ASSERT_FALSE(WriteLaunchRecord(base.path(), "{}"));
    EXPECT_EQ(ReadLaunchRecord(base.path()).value_or(std::nullopt), std::optional<std::string>("{}"));
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(::lstat(PartialsDir(base.path()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(tree(outside.path()), before);
    EXPECT_EQ(log.count("Replaced an entry of the launcher's folder"), 1) << log.text();
    if (c.kind == "file") {
      bool kept = false;
      for (const auto& e : fs::recursive_directory_iterator(base.path())) {
        kept = kept || (e.is_regular_file() && testing::ReadFile(e.path().string()) == "data");
      }
      EXPECT_TRUE(kept) << "the file's data was not moved aside";
      EXPECT_EQ(std::distance(fs::directory_iterator(base.path()), {}), 1) << "something was left beside the folder";
    }
  }
}

// A base path that passes through a link named like the launcher's folder is the user's
// choice: only the folder under the base path is the launcher's.
TEST(Folder, ABasePathThroughALinkOfTheFoldersNameIsLeftAsItIs) {
  TempDir tmp;
  fs::create_directories(tmp / "real/game");
  ASSERT_EQ(::symlink((tmp / "real").c_str(), (tmp / ".veldan").c_str()), 0);
  const std::string base = tmp / ".veldan/game";
  ASSERT_FALSE(Prepare(base));
  EXPECT_TRUE(fs::is_symlink(tmp / ".veldan"));
  EXPECT_TRUE(fs::is_directory(tmp / "real/game/.veldan/partials"));
}

// The launcher's own files are read without blocking and never through a link.
TEST(Folder, OwnFilesAreReadOnlyWhenTheyAreRegularFiles) {
  TempDir base, outside;
  testing::WriteFile(outside / "record", "someone's");
  ASSERT_FALSE(Prepare(base.path()));
  const std::string record = LaunchRecordPath(base.path());
  for (const std::string kind : {"fifo", "link", "directory"}) {
    SCOPED_TRACE(kind);
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(record.c_str(), 0644), 0);
    }
    if (kind == "link") {
      ASSERT_EQ(::symlink((outside / "record").c_str(), record.c_str()), 0);
    }
    if (kind == "directory") fs::create_directories(record + "/x");
    auto got = ReadLaunchRecord(base.path());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_FALSE(*got);
    EXPECT_FALSE(testing::Exists(record));
  }
  testing::WriteFile(record, std::string(maxOwnFileBytes + 1, ' '));
  auto big = ReadLaunchRecord(base.path());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + record + ": longer than " + std::to_string(maxOwnFileBytes) + " bytes");
  EXPECT_EQ(testing::ReadFile(outside / "record"), "someone's");
}

}  // namespace
}  // namespace veldan::state
