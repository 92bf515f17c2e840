/*
 * Applies update archives to launchers laid out as real directory trees and compares contents,
 * modes, error texts and leftovers afterwards. applyFrom replaces the whole bundle when the
 * executable lies in one with an Info.plist file, and otherwise just the executable; it records
 * relaunchPath before it tries either. BundleSwap lays out a launcher and keeps a snapshot of it,
 * against which failed updates are checked. Failing system calls are injected by strace into a
 * child process, which is this same test program running only SwapChild.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/platform.hpp"
#include "internal/selfupdate/install.hpp"
#include "internal/selfupdate/relaunch.hpp"
#include "internal/selfupdate/unzip.hpp"
#include "tests/selfupdate/fixtures.hpp"
#include "tests/support/support.hpp"

namespace su = veldan::selfupdate;
using namespace veldan::testing;
using namespace veldan::testing::selfupdate;

namespace {

// text against pattern, where one "*" stands for any run of characters.
bool matches(const std::string& text, const std::string& pattern) {
  // Only the first "*" is a wildcard; a later one would be compared literally as part of the tail.
  const size_t star = pattern.find('*');
  if (star == std::string::npos) return text == pattern;
  const std::string head = pattern.substr(0, star), tail = pattern.substr(star + 1);
  // The length test keeps head and tail from sharing characters: for "ab*ba" the text "aba" starts
  // and ends correctly, but its 3 characters are fewer than the 4 needed.
  return text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail);
}

// A launcher installed as /…/Applications/Game.app with its executable Contents/MacOS/game.
class BundleSwap : public ::testing::Test {
 protected:
  void SetUp() override { install(); }

  // Lays the launcher out afresh, with nothing else in its folder.
  void install() {
    std::filesystem::remove_all(apps);
    MakeBundle(root);
    WriteFile(root + "/Contents/Resources/data", "old data");
    // Taken once the data file is in place, so the snapshot covers the complete old bundle. A test
    // that alters the tree afterwards can no longer use expectUntouched.
    before = Tree(root);
    su::relaunchPath.clear();
  }

  // Staging directories are made beside the bundle, in the same folder, so that is where leftovers
  // would be.
  std::vector<std::string> staging() const { return NamesWithPrefix(apps, ".veldan-update-"); }

  // The running launcher is exactly as it was, and the swap left nothing behind.
  void expectUntouched() const {
    EXPECT_EQ(Tree(root), before);
    EXPECT_TRUE(staging().empty());
    EXPECT_FALSE(Exists(root + ".old"));
  }

  // The order of these members matters: they are initialised from top to bottom, and each path is
  // built from the one above it.
  TempDir tmp;
  std::string apps = tmp / "Applications";
  std::string root = apps + "/Game.app";
  std::string exe = root + "/Contents/MacOS/game";
  std::map<std::string, std::string> before;
};

TEST_F(BundleSwap, ReplacesTheWholeBundle) {
  auto entries = BundleEntries();
  entries.push_back(F("Game.app/Contents/Resources/private", "p", 0600));
  // Host 0 with attribute 0x01 is a DOS entry marked read-only, expected below as mode 0444. Host
  // 30 in the next two entries yields no mode at all, which shows as 0000 in Resources.
  entries.push_back(Host(F("Game.app/Contents/Resources/dos", "d"), 0, 0x01));
  entries.push_back(Host(F("Game.app/Contents/Resources/unknown", "u"), 30, 0));
  entries.push_back(Host(F("Game.app/Contents/MacOS/helper", "h"), 30, 0));
  entries.push_back(F("Game.app/Contents/MacOS/tools/tool", "t", 0600));
  entries.push_back(L("Game.app/Contents/MacOS/run", "helper"));
  // Neither this entry nor the README lies in an .app. They do not make the update fail, but they
  // must not appear beside the installed bundle either.
  entries.push_back(F("/abs/file", "ignored"));
  entries.push_back(F("README.txt", "ignored"));
  // A non-empty directory cannot be overwritten by a rename, so the swap has to clear this one
  // before it can move the current bundle aside.
  WriteFile(root + ".old/stale", "from an earlier run");

  // Under this umask a file created with 0755 would come out as 0700, so the modes below hold only
  // if they are set explicitly after creation.
  UmaskScope scope(077);
  const auto [outcome, err] = su::applyFrom(exe, MakeZip(entries));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(outcome, su::OutcomeRelaunchSelf);
  EXPECT_EQ(su::relaunchPath, exe);
  EXPECT_EQ(ReadFile(exe), "new launcher");
  EXPECT_EQ(ReadFile(root + "/Contents/Info.plist"), "<plist>new</plist>");
  // The old bundle is replaced and not merged with the new one: a file that only the old one had
  // is gone.
  EXPECT_FALSE(Exists(root + "/Contents/Resources/data"));
  EXPECT_EQ(Mode(exe), 0755u);
  // Files below Contents/MacOS become executable even when the archive says otherwise: helper came
  // without a mode and tool with 0600. Outside that directory the modes from the archive stand.
  EXPECT_EQ(Mode(root + "/Contents/MacOS/helper"), 0755u);
  EXPECT_EQ(Mode(root + "/Contents/MacOS/tools/tool"), 0755u);
  EXPECT_EQ(Mode(root + "/Contents/Resources/private"), 0600u);
  EXPECT_EQ(Mode(root + "/Contents/Resources/dos"), 0444u);
  EXPECT_EQ(Mode(root + "/Contents/Resources/unknown"), 0000u);
  // The link is installed as a link with its stored text, not as a copy of helper.
  EXPECT_EQ(std::filesystem::read_symlink(root + "/Contents/MacOS/run"), "helper");
  EXPECT_FALSE(Exists(root + ".old"));
  EXPECT_TRUE(staging().empty());
  EXPECT_FALSE(Exists(apps + "/abs"));
  EXPECT_FALSE(Exists(apps + "/README.txt"));
}

TEST_F(BundleSwap, TakesTheFirstAppByName) {
  // Zeta.app comes first in the archive, so "beta" can win only if the bundles are ordered by
  // name.
  auto entries = BundleEntries("Zeta.app", "game", "zeta");
  for (auto& e : BundleEntries("Beta.app", "game", "beta")) entries.push_back(e);
  const auto [outcome, err] = su::applyFrom(exe, MakeZip(entries));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(exe), "beta");
}

TEST_F(BundleSwap, ExecutableStartedThroughALinkIsFoundWhereItLies) {
  const std::string link = tmp / "bin/game";
  std::filesystem::create_directories(tmp / "bin");
  ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
  const auto [outcome, err] = su::applyFrom(link, MakeZip(BundleEntries()));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(su::relaunchPath, exe);
  EXPECT_EQ(ReadFile(exe), "new launcher");
  // The swap works on the resolved path, so the link outside the bundle is neither replaced nor
  // redirected.
  EXPECT_EQ(std::filesystem::read_symlink(link), exe);
}

TEST_F(BundleSwap, FailuresLeaveTheRunningBundleAsItWas) {
  auto withoutMacOS = BundleEntries();
  // Depends on the order in which BundleEntries returns its entries: the first three must not
  // include Contents/MacOS. An entry added near the front would change what this row tests.
  withoutMacOS.erase(withoutMacOS.begin() + 3, withoutMacOS.end());
  auto base = BundleEntries();
  // The last entry is the executable. Without it, base serves as the start for three bundles that
  // have a MacOS directory but nothing usable in it.
  base.pop_back();
  auto onlyEmpty = base, onlyDirs = base, onlyLinks = base;
  onlyEmpty.push_back(F("Game.app/Contents/MacOS/game", ""));
  onlyEmpty.push_back(F("Game.app/Contents/MacOS/other", ""));
  onlyDirs.push_back(D("Game.app/Contents/MacOS/sub/"));
  onlyDirs.push_back(F("Game.app/Contents/MacOS/sub/deep", "not directly under MacOS"));
  onlyLinks.push_back(F("Game.app/Contents/Info2", "x"));
  // From Contents/MacOS the link leads to Contents/Info2, which is not empty. A check that
  // followed links would accept it, so this row requires a regular file.
  onlyLinks.push_back(L("Game.app/Contents/MacOS/game", "../Info2"));
  auto deeper = BundleEntries();
  // Puts the whole bundle one directory down; only the top level of the archive is searched for an
  // .app.
  for (auto& e : deeper) e.name = "dist/" + e.name;
  auto upper = BundleEntries("Game.APP");
  auto withEscape = BundleEntries();
  withEscape.push_back(F("../evil", "x"));
  auto withEscape2 = BundleEntries();
  // This path starts harmlessly but reduces to "../evil", so looking at the first component alone
  // would miss it.
  withEscape2.push_back(F("a/../../evil", "x"));
  auto withEscape3 = BundleEntries();
  // Two leading dots are enough for a refusal, even where they are only part of a file name.
  withEscape3.insert(withEscape3.begin(), F("..x", "x"));

  struct Row {
    const char* name;
    std::string zip;
    std::string error;  // exact, or a pattern with one "*"
  } const rows[] = {
      {"not a zip", "definitely not a zip archive", "unpack update: Not a zip archive"},
      {"empty download", "", "unpack update: Not a zip archive"},
      {"escape", MakeZip(withEscape), "unpack update: archive path \"../evil\" escapes destination"},
      {"escape through a", MakeZip(withEscape2), "unpack update: archive path \"a/../../evil\" escapes destination"},
      {"dot-dot name", MakeZip(withEscape3), "unpack update: archive path \"..x\" escapes destination"},
      {"corrupt entry", WithCorruptStoredEntry(BundleEntries(), 4),
       "unpack update: read Game.app/Contents/MacOS/game: CRC error"},
      {"no app", MakeZip({F("Game/Contents/MacOS/game", "x")}), "update archive does not contain an .app bundle"},
      {"upper-case suffix", MakeZip(upper), "update archive does not contain an .app bundle"},
      {"app is a file", MakeZip({F("Game.app", "x")}), "update archive does not contain an .app bundle"},
      {"app one level deeper", MakeZip(deeper), "update archive does not contain an .app bundle"},
      {"app is a link", MakeZip({D("Real/"), L("Game.app", "Real")}), "update archive does not contain an .app bundle"},
      {"no MacOS", MakeZip(withoutMacOS), "staged bundle has no executable directory: *"},
      {"only empty files", MakeZip(onlyEmpty), "staged bundle has no non-empty executable"},
      {"only directories", MakeZip(onlyDirs), "staged bundle has no non-empty executable"},
      {"only links", MakeZip(onlyLinks), "staged bundle has no non-empty executable"},
  };
  // The bundle is not laid out again between rows. Each row relies on the one before having left
  // it intact, which expectUntouched has just checked.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Cleared so that the check of relaunchPath below proves this row recorded it, and not an
    // earlier one.
    su::relaunchPath.clear();
    const auto [outcome, err] = su::applyFrom(exe, r.zip);
    EXPECT_EQ(outcome, su::OutcomeRelaunchSelf);
    ASSERT_TRUE(err);
    EXPECT_TRUE(matches(err.Message(), r.error)) << err.Message();
    EXPECT_EQ(su::relaunchPath, exe);  // recorded before the replacement was tried
    expectUntouched();
    // The archive is unpacked in a directory directly under Applications, so "../evil" would land
    // in Applications and one more step up would reach the temporary directory.
    EXPECT_FALSE(Exists(apps + "/evil"));
    EXPECT_FALSE(Exists(tmp / "evil"));
  }
}

// Unpacking fails first, and an old bundle from an earlier run is removed only when the moves are
// about to begin.
TEST_F(BundleSwap, StaleOldBundleSurvivesAFailureBeforeTheMoves) {
  WriteFile(root + ".old/stale", "x");
  const auto [outcome, err] = su::applyFrom(exe, "not a zip");
  ASSERT_TRUE(err);
  EXPECT_EQ(ReadFile(root + ".old/stale"), "x");
}

TEST_F(BundleSwap, UnresolvableExecutableChangesNothing) {
  // A recognisable value shows that relaunchPath is not even cleared when the executable cannot be
  // resolved, since that happens before anything is recorded.
  su::relaunchPath = "untouched";
  const auto [outcome, err] = su::applyFrom("", MakeZip(BundleEntries()));
  EXPECT_EQ(outcome, su::OutcomeRelaunchSelf);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "resolve executable: cannot find executable path");
  EXPECT_EQ(su::relaunchPath, "untouched");
  expectUntouched();
}

TEST_F(BundleSwap, InfoPlistAbsentOrADirectoryMeansASingleExecutable) {
  for (const bool asDir : {false, true}) {
    SCOPED_TRACE(asDir);
    // remove_all handles both forms, the file from the initial layout and a directory.
    std::filesystem::remove_all(root + "/Contents/Info.plist");
    if (asDir) std::filesystem::create_directories(root + "/Contents/Info.plist");
    WriteFile(exe, "old launcher", 0700);
    // On this route the names in the archive play no part: the content of Other.app's "other" ends
    // up in the existing file "game".
    const auto [outcome, err] = su::applyFrom(exe, MakeZip(BundleEntries("Other.app", "other", "just the binary")));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ReadFile(exe), "just the binary");
    EXPECT_EQ(Mode(exe), 0755u);
    EXPECT_EQ(ReadFile(root + "/Contents/Resources/data"), "old data");  // the rest is not touched
    EXPECT_FALSE(Exists(exe + ".new"));
    EXPECT_TRUE(staging().empty());
  }
}

// The root is found from the shape of the path plus one look at the disk: Contents/Info.plist must
// be a regular file, reached directly or through a link. The executable itself need not exist.
TEST(AppBundleRoot, Table) {
  TempDir tmp;
  WriteFile(tmp / "A.app/Contents/Info.plist", "");
  WriteFile(tmp / "A.app/Contents/MacOS/game", "");
  // Info.plist exists here but is a directory, so B.app does not count as a bundle.
  std::filesystem::create_directories(tmp / "B.app/Contents/Info.plist");
  WriteFile(tmp / "Target.plist", "");
  std::filesystem::create_directories(tmp / "C/Contents");
  ASSERT_EQ(::symlink((tmp / "Target.plist").c_str(), (tmp / "C/Contents/Info.plist").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (tmp / "A.app/Contents/dangling").c_str()), 0);
  std::filesystem::create_directories(tmp / "D/Contents");
  ASSERT_EQ(::symlink("missing", (tmp / "D/Contents/Info.plist").c_str()), 0);

  EXPECT_EQ(su::appBundleRoot(tmp / "A.app/Contents/MacOS/game"), tmp / "A.app");
  EXPECT_EQ(su::appBundleRoot(tmp / "A.app/Contents/MacOS/not-there"), tmp / "A.app");  // lexical
  EXPECT_EQ(su::appBundleRoot(tmp / "B.app/Contents/MacOS/game"), std::nullopt);
  EXPECT_EQ(su::appBundleRoot(tmp / "C/Contents/MacOS/game"), tmp / "C");  // link followed, name not tested
  EXPECT_EQ(su::appBundleRoot(tmp / "D/Contents/MacOS/game"), std::nullopt);
  // Three levels up from this path is A.app/Contents and not A.app, so an executable nested deeper
  // is not matched to its bundle.
  EXPECT_EQ(su::appBundleRoot(tmp / "A.app/Contents/MacOS/deeper/game"), std::nullopt);
  EXPECT_EQ(su::appBundleRoot("/game"), std::nullopt);
}

// An absolute path is returned as it is, and a relative one is appended to the startup working
// directory as text. "./game" loses its "./", but "./" alone and "../x/game" are kept without
// being simplified.
TEST(ExecutablePath, Table) {
  auto wd = veldan::platform::StartupWorkingDir();
  ASSERT_TRUE(wd.has_value());
  struct Case {
    std::string reported, want;
  } const cases[] = {
      {"/Applications/Game.app/Contents/MacOS/game", "/Applications/Game.app/Contents/MacOS/game"},
      {"./game", *wd + "/game"},
      {"bin/game", *wd + "/bin/game"},
      {"./", *wd + "/./"},
      {"../x/game", *wd + "/../x/game"},
  };
  for (const auto& c : cases) {
    auto got = su::executablePath(c.reported);
    ASSERT_TRUE(got.has_value()) << c.reported;
    EXPECT_EQ(*got, c.want) << c.reported;
  }
  auto none = su::executablePath("");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "cannot find executable path");
}

// ---- failures of the moves, provoked in a child process under strace -----------------------
//
// No permission stops root from renaming, so the failing system call is injected by strace
// into a real child that runs the swap on a real tree.

constexpr const char* childRoot = "VELDAN_TEST_SWAP_ROOT";
constexpr const char* childZip = "VELDAN_TEST_SWAP_ZIP";
// The child reports through this file, because its exit status does not tell whether the swap
// failed.
constexpr const char* childResult = "VELDAN_TEST_SWAP_RESULT";

// In an ordinary run the variables are not set and this test skips itself. In the child it passes
// even when the swap fails, since it only writes the message down for the parent to judge.
TEST(SwapChild, RunFromEnvironment) {
  const char* r = std::getenv(childRoot);
  const char* z = std::getenv(childZip);
  const char* out = std::getenv(childResult);
  if (!r || !z || !out) GTEST_SKIP() << "helper for the injected-failure tests";
  // Calls the swap directly, without resolving an executable or recording relaunchPath, so only
  // the bundle's replacement is exposed to the injected failure.
  auto err = su::swapAppBundle(r, ReadFile(z));
  WriteFile(out, err ? err.Message() : "ok");
}

// The program may be installed while tracing is forbidden, as in some containers, so a trial run
// is needed. strace passes on the exit status of what it traced, so 0 means that both worked.
bool straceUsable() {
  if (::access("/usr/bin/strace", X_OK) != 0) return false;
  return Run("/usr/bin/strace", {"-qq", "-o", "/dev/null", "/bin/true"}).status == 0;
}

class InjectedFailure : public BundleSwap {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the body can rely on strace and on
    // the layout made below.
    if (!straceUsable()) GTEST_SKIP() << "strace cannot trace children here";
    BundleSwap::SetUp();
  }

  // Runs the swap in a child whose calls of the given kind fail with errname from the
  // when-th one on (strace's syntax: "2" the second only, "2+" from the second on).
  std::string swapWithFailure(const std::string& calls, const std::string& errname, const std::string& when) {
    const std::string zipPath = tmp / "update.zip", result = tmp / "result";
    WriteFile(zipPath, MakeZip(BundleEntries()));
    // A result left by an earlier row must not be taken for the answer of a child that wrote none.
    std::filesystem::remove(result);
    const std::string self = veldan::platform::ReportedExecutablePath();
    RunOptions opts;
    // LeakSanitizer does not work in a process that is already being traced, so it is turned off
    // for builds that use AddressSanitizer.
    opts.env = {std::string(childRoot) + "=" + root, std::string(childZip) + "=" + zipPath,
                std::string(childResult) + "=" + result, "ASAN_OPTIONS=detect_leaks=0"};
    // The count in "when" covers every matching call the child makes, not only those of the swap.
    // SwapChild must therefore not rename anything or create directories before it calls
    // swapAppBundle, or the failure would hit the wrong step.
    auto r = veldan::testing::Run("/usr/bin/strace",
                                  {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
                                   "inject=" + calls + ":error=" + errname + ":when=" + when, self,
                                   "--gtest_filter=SwapChild.RunFromEnvironment"},
                                  opts);
    // Status 0 is expected even when the swap fails; anything else means that strace or the child
    // itself broke.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return Exists(result) ? ReadFile(result) : "no result";
  }

  // Which of these calls carries out a rename depends on the C library and the platform, so all
  // three are listed.
  const std::string renames = "rename,renameat,renameat2";
};

// Each move of the swap failing in turn: the running bundle is either untouched or, when even
// the move back fails, kept whole beside its place.
TEST_F(InjectedFailure, EachFailingStepLeavesARunnableBundle) {
  // Untouched means the bundle is in its place with nothing left over. KeptAside means it exists
  // only under its ".old" name.
  enum Outcome { Untouched, KeptAside };
  struct Row {
    const char* name;
    // For the renames the count selects the step: the first moves the current bundle aside, the
    // second moves the new one in, the third puts the old one back. So "2" lets the way back
    // succeed, while "2+" blocks it too.
    std::string calls, errname, when;  // strace's injection
    bool staleOld;                     // an earlier run's old bundle lies beside the app
    std::string error;                 // a pattern with at most one "*"
    Outcome outcome;
  } const rows[] = {
      {"staging directory not creatable", "mkdir,mkdirat", "EACCES", "1", false,
       "create staging directory: mkdir " + apps + "/.veldan-update-*: Permission denied", Untouched},
      // The stale old bundle goes before the move is tried.
      {"moving the current bundle aside", renames, "EBUSY", "1", true,
       "move current app aside: rename " + root + " " + root + ".old: Device or resource busy", Untouched},
      {"moving the new bundle in, the old one goes back", renames, "EXDEV", "2", false,
       "move updated app in place: rename " + apps + "/.veldan-update-*/Game.app " + root +
           ": Invalid cross-device link",
       Untouched},
      {"moving the new bundle in and back", renames, "EXDEV", "2+", false, "move updated app in place: *", KeptAside},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Rows leave different trees behind, such as a bundle moved aside, so each one starts from a
    // fresh layout.
    install();
    if (r.staleOld) WriteFile(root + ".old/stale", "from an earlier run");
    const std::string err = swapWithFailure(r.calls, r.errname, r.when);
    EXPECT_TRUE(matches(err, r.error)) << err;
    if (r.outcome == Untouched) {
      expectUntouched();
    } else {
      EXPECT_FALSE(Exists(root));
      EXPECT_EQ(Tree(root + ".old"), before);
      // The staged new bundle is removed even here, which leaves the one under ".old" as the only
      // copy.
      EXPECT_TRUE(staging().empty());
    }
  }
}

// ---- single executable ------------------------------------------------------------------------

TEST(ExtractBundleBinary, Table) {
  auto deep = BundleEntries();
  deep.pop_back();
  deep.push_back(F("Game.app/Contents/MacOS/tools/x", "deep"));
  auto firstEmpty = BundleEntries();
  firstEmpty.pop_back();
  // The first matching entry decides. Being empty it is reported as an error, and the usable "b"
  // after it is not tried.
  firstEmpty.push_back(F("Game.app/Contents/MacOS/a", ""));
  firstEmpty.push_back(F("Game.app/Contents/MacOS/b", "not empty"));
  auto order = BundleEntries();
  order.pop_back();
  // Stored before alpha, so getting "zeta" shows that entries are taken in archive order and not
  // by name.
  order.push_back(F("Game.app/Contents/MacOS/zeta", "zeta"));
  order.push_back(F("Game.app/Contents/MacOS/alpha", "alpha"));
  auto link = BundleEntries();
  link.pop_back();
  // A link entry stores its target as its data. Nothing is followed here, so that text comes back
  // as if it were the file's content.
  link.push_back(L("Game.app/Contents/MacOS/game", "target-text"));
  auto dosDir = BundleEntries();
  // Placed just ahead of the executable. The attribute 0x10 marks a DOS directory although the
  // name has no trailing slash; taken for a file, it would be the first match and fail as empty.
  dosDir.insert(dosDir.begin() + 4, Host(F("Game.app/Contents/MacOS/dir", ""), 0, 0x10));

  struct Row {
    const char* name;
    std::string zip;
    std::string want;   // content
    std::string error;  // or error
  } const rows[] = {
      {"bundle", MakeZip(BundleEntries()), "new launcher", ""},
      {"deeper", MakeZip(deep), "deep", ""},
      {"central-directory order", MakeZip(order), "zeta", ""},
      {"link entry's stored text", MakeZip(link), "target-text", ""},
      {"dos directory passed over", MakeZip(dosDir), "new launcher", ""},
      {"nothing before Contents", MakeZip({F("Contents/MacOS/game", "x")}), "",
       "update archive does not contain a bundle executable"},
      {"rooted", MakeZip({F("/Contents/MacOS/game", "x")}), "", "update archive does not contain a bundle executable"},
      {"first is empty", MakeZip(firstEmpty), "", "bundle executable Game.app/Contents/MacOS/a is empty"},
      {"corrupt", WithCorruptStoredEntry(BundleEntries(), 4), "", "read Game.app/Contents/MacOS/game: CRC error"},
      {"not a zip", "nope", "", "open update archive: Not a zip archive"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = su::extractBundleBinary(r.zip);
    // An empty error text marks the rows that must succeed; want is compared only for those.
    if (r.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), r.error);
    }
  }
}

TEST(SwapFile, ReplacesWithExactBitsThroughAStagedFile) {
  TempDir tmp;
  const std::string target = tmp / "veldan";
  WriteFile(target, "old", 0700);
  // Longer than the new content on purpose: if the leftover were reused without being cut, its
  // tail would follow "new".
  WriteFile(target + ".new", "a longer leftover from an earlier attempt", 0600);
  UmaskScope scope(077);
  auto err = su::swapFile(target, "new", 0755);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(target), "new");
  // The requested mode wins over both the target's earlier 0700 and the umask.
  EXPECT_EQ(Mode(target), 0755u);
  EXPECT_FALSE(Exists(target + ".new"));
}

TEST(SwapFile, FailuresLeaveTheTargetAlone) {
  TempDir tmp;
  const std::string target = tmp / "veldan";
  WriteFile(target, "old", 0755);
  WriteFile(target + ".new", "leftover", 0600);
  // Empty content is refused before the staged name is touched, which is why the leftover is still
  // there afterwards.
  auto err = su::swapFile(target, "", 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refusing to replace the file with empty content");
  EXPECT_EQ(ReadFile(target + ".new"), "leftover");

  // The staged name is taken by a directory: staging fails.
  std::filesystem::remove(target + ".new");
  std::filesystem::create_directories(target + ".new");
  err = su::swapFile(target, "new", 0755);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "stage replacement: open " + target + ".new: Is a directory");
  std::filesystem::remove(target + ".new");

  // A link at the staged name is not written through.
  ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (target + ".new").c_str()), 0);
  // Following the link would create "elsewhere" and put the content outside the intended place.
  // Staging has to fail instead.
  err = su::swapFile(target, "new", 0755);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("stage replacement: open ")) << err.Message();
  EXPECT_FALSE(Exists(tmp / "elsewhere"));
  std::filesystem::remove(target + ".new");
  EXPECT_EQ(ReadFile(target), "old");

  // The target is a non-empty directory: the rename fails, the staged file goes.
  const std::string dir = tmp / "dir";
  WriteFile(dir + "/inside", "kept");
  err = su::swapFile(dir, "new", 0755);
  ASSERT_TRUE(err);
  // Only the part of the message made by the swap is compared; the system's own wording for the
  // error follows it.
  EXPECT_TRUE(err.Message().starts_with("replace file: rename " + dir + ".new " + dir + ": ")) << err.Message();
  EXPECT_FALSE(Exists(dir + ".new"));
  EXPECT_EQ(ReadFile(dir + "/inside"), "kept");
}

TEST(ApplySingleExecutable, ReplacesTheExecutableOutsideABundle) {
  TempDir tmp;
  const std::string exe = tmp / "bin/veldan";
  WriteFile(exe, "old", 0700);
  // No Contents/Info.plist lies above bin/veldan, so the bundle in the archive serves only as the
  // source of one file.
  const auto [outcome, err] = su::applyFrom(exe, MakeZip(BundleEntries()));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(su::relaunchPath, exe);
  EXPECT_EQ(ReadFile(exe), "new launcher");
  EXPECT_EQ(Mode(exe), 0755u);

  // A second update fails on the archive, so the executable must still hold what the first one
  // installed.
  const auto [o2, err2] = su::applyFrom(exe, MakeZip({F("Contents/MacOS/game", "x")}));
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message(), "update archive does not contain a bundle executable");
  EXPECT_EQ(ReadFile(exe), "new launcher");
}

// ---- clean-up ---------------------------------------------------------------------------------

TEST_F(BundleSwap, CleanupRemovesTheOldBundle) {
  WriteFile(root + ".old/Contents/MacOS/game", "previous");
  su::cleanupFrom(exe);
  EXPECT_FALSE(Exists(root + ".old"));
  EXPECT_EQ(Tree(root), before);
  su::cleanupFrom(exe);  // nothing left to remove: nothing happens
  EXPECT_EQ(Tree(root), before);
}

TEST_F(BundleSwap, CleanupFollowsALinkIntoTheBundle) {
  WriteFile(root + ".old/x", "previous");
  std::filesystem::create_directories(tmp / "bin");
  ASSERT_EQ(::symlink(exe.c_str(), (tmp / "bin/game").c_str()), 0);
  // The ".old" name is derived from the resolved executable. Taken from the link's own path, it
  // would point nowhere near the bundle.
  su::cleanupFrom(tmp / "bin/game");
  EXPECT_FALSE(Exists(root + ".old"));
}

TEST(Cleanup, OutsideABundleRemovesNothing) {
  TempDir tmp;
  // Three levels above the executable, but without Contents/Info.plist.
  WriteFile(tmp / "A/Contents/MacOS/game", "x");
  WriteFile(tmp / "A.old/keep", "x");
  su::cleanupFrom(tmp / "A/Contents/MacOS/game");
  // An executable path that cannot be resolved is passed over silently, as cleanupFrom gives its
  // caller no error to check.
  su::cleanupFrom("");
  EXPECT_TRUE(Exists(tmp / "A.old/keep"));
}

}  // namespace
