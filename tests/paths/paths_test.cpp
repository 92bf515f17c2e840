/*
 * Checks the path functions that work on text alone with tables of inputs and results, and the
 * file-system helpers on real trees in temporary directories. The walk tests share two steps:
 * walkAll records each visit as a path with a letter for its kind, and show prints the record
 * relative to the root, so that order, kinds and steering are compared as one text. That walk by
 * lstat is first checked against written-out listings and then serves as the yardstick for
 * WalkByNames. The last test changes HOME for the whole process and puts it back.
 */
#include "internal/paths/paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "internal/fsx/fsx.hpp"
#include "tests/support/support.hpp"

namespace veldan::paths {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Cleaning is done on the text, without asking the file system. A ".." removes the name before it,
// is dropped at the root and is kept at the start of a relative path: in "a/../.." the first one
// cancels "a" and the second stays, giving "..". Names that merely contain dots, such as "..." or
// "..x", are ordinary names.
TEST(Lexical, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a//b/../c/.", "a/c"},
      {"a/b/", "a/b"},
      {"./a", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../../a/../b", "../../b"},
      {"a/./b/./", "a/b"},
      {"/a/b/../../..", "/"},
      {"..x/./y", "..x/y"},
      {"a/...", "a/..."},
      // Already clean: kept as they stand.
      {"a", "a"},
      {"/a/b", "/a/b"},
      {".a/b.", ".a/b."},
      {"a..b/..c", "a..b/..c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << '"' << in << '"';
}

// Empty parts are skipped, so "" and "b/" give "b" and not "/b", and nothing but empty parts gives
// "" where Clean would give ".". A slash at the start of a later part does not restart the path:
// "base" and "/etc" give "base/etc". The joined text is cleaned as a whole, so ".." can climb out
// of the first part.
TEST(Lexical, Join) {
  struct Case {
    const char *a, *b, *want;
  } cases[] = {
      {"a", "b", "a/b"},         {"a/", "/b", "a/b"},  {"", "", ""},          {"", "b/", "b"},
      {"a/", "", "a"},           {"/", "..", "/"},     {"base", "../x", "x"}, {"base", "/etc", "base/etc"},
      {"a/b", "../../..", ".."}, {"/", "a/b", "/a/b"}, {"/a", "b", "/a/b"},   {"a", "b/./c", "a/b/c"},
      {"a", "..b", "a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.a, c.b), c.want) << c.a << " + " << c.b;
  EXPECT_EQ(Join("quorin/jre-17", "bin", "java"), "quorin/jre-17/bin/java");
  EXPECT_EQ(Join("", "", "c"), "c");
}

// The shared leading names are dropped, each name left in the base becomes a "..", and the rest of
// the target follows: from "a/b/c" to "a/x" only "a" is shared, so "b" and "c" give "../../x". It
// fails when one path is absolute and the other is not, and when the base climbs higher than the
// target, as from ".." to "a": the text does not tell the name of the directory to come back down
// into.
TEST(Lexical, Rel) {
  struct Case {
    const char *base, *target;
    std::optional<std::string> want;  // nullopt: an error
  } cases[] = {
      {"a", "a", "."},
      {"a", "a/b", "b"},
      {"a/b", "a", ".."},
      {"a/b/c", "a/x", "../../x"},
      {"a", "b", "../b"},
      {".", "a/b", "a/b"},
      {"a", ".", ".."},
      {".", "..", ".."},
      {"/a", "/a/b/c", "b/c"},
      {"/", "/a", "a"},
      {"/a/b", "/", "../.."},
      {"a/./b/", "a//b/c", "c"},
      {"../a", "../b", "../b"},
      {"/a", "b", std::nullopt},
      {"a", "/b", std::nullopt},
      {"..", "a", std::nullopt},
      {"../..", "..", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Rel(c.base, c.target);
    if (c.want) {
      ASSERT_TRUE(got) << c.base << " -> " << c.target << ": " << got.error().Message();
      EXPECT_EQ(*got, *c.want) << c.base << " -> " << c.target;
    } else {
      ASSERT_FALSE(got) << c.base << " -> " << c.target << " gave " << *got;
      EXPECT_EQ(got.error().Message(), std::string("Rel: can't make ") + c.target + " relative to " + c.base);
    }
  }
}

// A directory lies within itself. Both paths count as cleaned and are compared name by name, so
// "base/../x" is out and "basement" is not taken for something below "base". The directory "."
// holds relative paths that do not climb, and no absolute ones.
TEST(Lexical, Within) {
  struct Case {
    const char *dir, *path;
    bool want;
  } cases[] = {
      {"base", "base", true},
      {"base", "base/a/b", true},
      {"base", "base/..x", true},
      {"base", "base/../x", false},
      {"base", "base/..", false},
      {"base", "basement", false},
      {"base", "base/a/../../b", false},
      {"base/", "base//a/", true},
      {"/base", "/base/a", true},
      {"/base", "base/a", false},
      {"/", "/anything", true},
      {"/", "/", true},
      {".", "a", true},
      {".", "..", false},
      {".", "../a", false},
      {".", "..a", true},
      {".", "/a", false},
      {"a/b", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Within(c.dir, c.path), c.want) << c.dir << " ⊇ " << c.path;
}

// The two treat a slash at the end differently: "a/b/" has the directory "a/b", everything before
// the last slash, but the base "b", as if the slash were not there.
TEST(Lexical, DirAndBase) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"a/b", "a", "b"}, {"a", ".", "a"},      {"/a", "/", "a"},   {"/", "/", "/"},
      {"", ".", "."},    {"a/b/", "a/b", "b"}, {"a//b", "a", "b"}, {"///", "/", "/"},
  };
  for (const auto& [in, dir, base] : cases) {
    EXPECT_EQ(Dir(in), dir) << in;
    EXPECT_EQ(Base(in), base) << in;
  }
}

struct Visit {
  std::string path;
  char kind;  // 'd', 'f', 'l', or '!' for an error
};

// Without a steer function the walk runs to its end; with one, its answer for each path is handed
// back to the walk after the visit has been recorded, so the path that stops a walk is still in
// the list.
std::vector<Visit> walkAll(const std::string& root, const std::function<fsx::Walk(const std::string&)>& steer = {}) {
  std::vector<Visit> out;
  fsx::WalkLexical(root, [&](const std::string& path, const struct stat& st, const errors::Error& err) {
    // The error is asked for before the mode is looked at. Whatever is neither a directory nor a
    // link counts as 'f'.
    const char kind = err ? '!' : S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f';
    out.push_back({path, kind});
    return steer ? steer(path) : fsx::Walk::Continue;
  });
  return out;
}

// The prefix is the root's length plus one for the slash. With the root "/t" it is 3: "/t/a"
// prints as "a", while "/t" itself is too short and prints as ".".
std::string show(const std::vector<Visit>& v, size_t prefix) {
  std::string s;
  for (const auto& e : v)
    s += std::string(1, e.kind) + " " + (e.path.size() > prefix ? e.path.substr(prefix) : ".") + "\n";
  return s;
}

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names chosen so that byte order per directory differs from sorting whole paths
    // ("a-b" < "a/z") and from case-insensitive order ("C" < "a"). No two differ only in
    // letter case, which macOS's file system would take for one name.
    WriteFile(tree / "a/z", "1");
    WriteFile(tree / "a-b", "2");
    WriteFile(tree / "C", "3");
    WriteFile(tree / "a.txt", "4");
    WriteFile(tree / "b/y/deep", "5");
    WriteFile(tree / "b/x", "6");
    ASSERT_EQ(::mkdir((tree / "empty").c_str(), 0755), 0);
    // Links are reported, never followed: neither into a directory nor out of the tree.
    ASSERT_EQ(::symlink("b", (tree / "c-link").c_str()), 0);
    WriteFile(outside / "must-not-appear", "x");
    ASSERT_EQ(::symlink(outside.path().c_str(), (tree / "d-out").c_str()), 0);
    // A link to nothing must still be reported as a link, which works only if the walk looks at
    // the link and not at its target.
    ASSERT_EQ(::symlink("nowhere", (tree / "e-dangling").c_str()), 0);
  }
  TempDir tree, outside;
};

// Names are sorted within each directory, and a directory's contents follow it before its next
// sibling. That is why "a/z" precedes "a-b", although '-' sorts before '/', and why "C" comes
// before the small letters.
TEST_F(WalkTest, DirectoriesBeforeContentsInByteOrder) {
  const auto got = walkAll(tree.path());
  EXPECT_EQ(show(got, tree.path().size() + 1),
            "d .\n"
            "f C\n"
            "d a\n"
            "f a/z\n"
            "f a-b\n"
            "f a.txt\n"
            "d b\n"
            "f b/x\n"
            "d b/y\n"
            "f b/y/deep\n"
            "l c-link\n"
            "l d-out\n"
            "l e-dangling\n"
            "d empty\n");
}

TEST_F(WalkTest, SkipDirAndStop) {
  auto skipped = walkAll(
      tree.path(), [&](const std::string& p) { return p == tree / "b" ? fsx::Walk::SkipDir : fsx::Walk::Continue; });
  // The skipped directory is still visited itself; only what lies below it is missing.
  EXPECT_EQ(show(skipped, tree.path().size() + 1),
            "d .\nf C\nd a\nf a/z\nf a-b\nf a.txt\nd b\nl c-link\nl d-out\nl e-dangling\nd empty\n");

  auto stopped = walkAll(
      tree.path(), [&](const std::string& p) { return p == tree / "a/z" ? fsx::Walk::Stop : fsx::Walk::Continue; });
  EXPECT_EQ(show(stopped, tree.path().size() + 1), "d .\nf C\nd a\nf a/z\n");
}

// The walk by listings meets what the walk by lstat meets, in its order and with its steering;
// a link to a directory is no directory to it either.
TEST_F(WalkTest, ByNamesMatchesTheWalkByLstat) {
  // The empty string equals no visited path, so the first round is a full walk and the second
  // skips "b".
  for (const std::string& skip : {std::string(), tree / "b"}) {
    auto steer = [&](const std::string& p) { return p == skip ? fsx::Walk::SkipDir : fsx::Walk::Continue; };
    std::vector<Visit> byNames;
    fsx::WalkByNames(tree.path(), [&](const fsx::WalkEntry& e, const errors::Error& err) {
      byNames.push_back({e.Path(), err ? '!' : e.IsDir() ? 'd' : 'f'});
      return steer(e.Path());
    });
    auto want = walkAll(tree.path(), steer);
    // The entries of WalkByNames are asked only whether they are directories, so links arrive as
    // 'f' and the expected kinds are brought into line.
    for (auto& v : want) v.kind = v.kind == 'l' ? 'f' : v.kind;
    EXPECT_EQ(show(byNames, tree.path().size() + 1), show(want, tree.path().size() + 1)) << skip;
  }
}

// A wide directory's subdirectories are listed ahead of their visits; the walk still meets
// everything in its order, steered as it says, with a wide directory inside another.
TEST(Walk, AWideTreeIsMetInOrderAndSteered) {
  TempDir tree;
  for (int d = 0; d < 40; ++d) {
    const std::string dir = tree / fmt::format("d{}", d);
    WriteFile(dir + "/f", "x");
    if (d % 7 == 0) WriteFile(dir + "/sub/g", "y");
  }
  // Puts 20 subdirectories into "d5", the wide directory inside the wide root.
  for (int d = 0; d < 20; ++d) WriteFile(tree / fmt::format("d5/w{}/h", d), "z");
  ASSERT_EQ(::mkdir((tree / "d9/empty").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string at;
    fsx::Walk answer;
  };
  // The skipped "d14" has a subdirectory of its own, so listings made ahead must not bring its
  // contents back. In byte order "w10" to "w19" come before "w2", so the stop at "d5/w3/h" falls
  // after those and not at the fourth directory.
  const std::vector<Case> cases = {
      {"all of it", "", fsx::Walk::Continue},
      {"a subdirectory skipped", tree / "d14", fsx::Walk::SkipDir},
      {"a wide one skipped", tree / "d5", fsx::Walk::SkipDir},
      {"stopped inside the inner wide one", tree / "d5/w3/h", fsx::Walk::Stop},
      {"stopped in the middle", tree / "d21/f", fsx::Walk::Stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto steer = [&](const std::string& p) { return p == c.at ? c.answer : fsx::Walk::Continue; };
    std::vector<Visit> byNames;
    fsx::WalkByNames(tree.path(), [&](const fsx::WalkEntry& e, const errors::Error& err) {
      byNames.push_back({e.Path(), err ? '!' : e.IsDir() ? 'd' : 'f'});
      return steer(e.Path());
    });
    EXPECT_EQ(show(byNames, tree.path().size() + 1), show(walkAll(tree.path(), steer), tree.path().size() + 1));
  }
}

// The root is reported just as the caller wrote it, slash included, but the slash must not be
// doubled in the paths below it.
TEST_F(WalkTest, ChildPathsAreJoinedCleanly) {
  const auto got = walkAll(tree.path() + "/b/");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].path, tree.path() + "/b/");
  EXPECT_EQ(got[1].path, tree / "b/x");
  EXPECT_EQ(got[3].path, tree / "b/y/deep");
}

TEST(Walk, MissingRootIsReportedOnce) {
  TempDir dir;
  // The visitor answers Continue to the error, and still no second visit may follow.
  const auto got = walkAll(dir / "missing");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, '!');
}

TEST(Walk, ASingleFileRoot) {
  TempDir dir;
  WriteFile(dir / "f", "x");
  const auto got = walkAll(dir / "f");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, 'f');
}

TEST(Files, RemoveAllDoesNotFollowLinks) {
  TempDir dir, keep;
  WriteFile(keep / "precious", "x");
  WriteFile(dir / "t/a/b", "y");
  // The link leads to a directory with contents, so a removal that went through it would delete
  // the file in the other tree.
  ASSERT_EQ(::symlink(keep.path().c_str(), (dir / "t/link").c_str()), 0);
  EXPECT_FALSE(fsx::RemoveAll(dir / "t"));
  EXPECT_FALSE(testing::Exists(dir / "t"));
  EXPECT_EQ(testing::ReadFile(keep / "precious"), "x");
  EXPECT_FALSE(fsx::RemoveAll(dir / "t"));  // already gone: no error
}

TEST(Files, MkdirAllAndReadFile) {
  TempDir dir;
  // An error converts to true, so EXPECT_FALSE means success here. Directories that exist already
  // are no error, with or without a slash at the end.
  EXPECT_FALSE(fsx::MkdirAll(dir / "x/y/z", 0755));
  EXPECT_FALSE(fsx::MkdirAll(dir / "x/y/z", 0755));
  EXPECT_FALSE(fsx::MkdirAll(dir / "x/y/z/", 0755));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x/y/z").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  WriteFile(dir / "file", "content");
  // A plain file in the way is an error, whether it stands in the middle of the path or is its
  // last name.
  EXPECT_TRUE(fsx::MkdirAll(dir / "file/sub", 0755));
  EXPECT_TRUE(fsx::MkdirAll(dir / "file", 0755));

  const std::string big(200000, 'q');
  WriteFile(dir / "big", big);
  EXPECT_EQ(fsx::ReadFile(dir / "big"), big);
  auto missing = fsx::ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find(dir / "nope"), std::string::npos);
}

TEST(Files, ListSortedInByteOrder) {
  TempDir dir;
  // No two names differ only in letter case (one name on macOS's file system).
  for (const char* n : {"c", "B", "a", "_", "a.b"}) WriteFile(dir / n, "");
  auto names = fsx::ListSorted(dir.path());
  ASSERT_TRUE(names);
  // Capitals sort before '_' and '_' before small letters, and "a" comes before the longer "a.b".
  EXPECT_EQ(*names, (std::vector<std::string>{"B", "_", "a", "a.b", "c"}));
  EXPECT_FALSE(fsx::ListSorted(dir / "missing"));
}

TEST(Files, HomeDirNeedsHome) {
  const char* old = std::getenv("HOME");
  // Copied before the first setenv, which may make the pointer from getenv invalid.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("HOME", "/Users/player", 1);
  EXPECT_EQ(HomeDir().value_or("?"), "/Users/player");
  ::setenv("HOME", "", 1);
  // An empty HOME counts as none.
  EXPECT_FALSE(HomeDir());
  ::unsetenv("HOME");
  EXPECT_FALSE(HomeDir());
  if (saved) ::setenv("HOME", saved->c_str(), 1);
}

}  // namespace
}  // namespace veldan::paths
