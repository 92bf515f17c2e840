#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/selfupdate/unzip.hpp"
#include "tests/selfupdate/fixtures.hpp"
#include "tests/support/support.hpp"

namespace su = veldan::selfupdate;
using namespace veldan::testing;
using namespace veldan::testing::selfupdate;

namespace {

std::string readLink(const std::string& p) {
  std::error_code ec;
  return std::filesystem::read_symlink(p, ec).string();
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isLink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string escapeText(const std::string& name) {
  return "archive path " + veldan::errors::Quote(name) + " escapes destination";
}

// An extraction target inside a temporary directory, so that anything written beside it
// (one level up) is an escape the test can see.
class Unzip : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0); }

  // Everything in the temporary directory that is not under dest.
  std::vector<std::string> outside() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
      if (e.path().filename() != "dest") out.push_back(e.path().filename().string());
    }
    return out;
  }

  TempDir tmp;
  std::string dest = tmp / "dest";
};

TEST(SafeJoin, Table) {
  struct Case {
    std::string name;
    std::string want;  // "" = refused
  } const cases[] = {
      {"../evil", ""},
      {"a/../../evil", ""},
      {"..", ""},
      {"..x", ""},
      {"...", ""},
      {"a/b/../../../x", ""},
      {"/abs/file", "/d/abs/file"},
      {"", "/d"},
      {".", "/d"},
      {"a/..", "/d"},
      {"a/./b//c/", "/d/a/b/c"},
      {"a/..x", "/d/a/..x"},
      {"Game.app/Contents/MacOS/game", "/d/Game.app/Contents/MacOS/game"},
  };
  for (const auto& c : cases) {
    auto got = su::safeJoin("/d", c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().Message(), escapeText(c.name));
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // The name is quoted with escapes.
  auto q = su::safeJoin("/d", "../\"q\"\n");
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "archive path \"../\\\"q\\\"\\n\" escapes destination");
}

// Archives made by Info-ZIP on this machine, links stored as links (-y).
TEST_F(Unzip, InfoZipArchiveKeepsKindsAndExactFileBits) {
  const std::string src = tmp / "src";
  WriteFile(src + "/Game.app/Contents/MacOS/game", "#!/bin/sh\n", 0755);
  WriteFile(src + "/Game.app/Contents/Resources/secret", "s", 0600);
  WriteFile(src + "/Game.app/Contents/Resources/shared", "p", 0644);
  ASSERT_EQ(::chmod((src + "/Game.app/Contents/Resources/secret").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((src + "/Game.app/Contents/Resources/shared").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((src + "/Game.app/Contents/MacOS/game").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((src + "/Game.app/Contents/private").c_str(), 0711), 0);
  ASSERT_EQ(::chmod((src + "/Game.app/Contents/private").c_str(), 0711), 0);
  ASSERT_EQ(::symlink("MacOS/game", (src + "/Game.app/Contents/launcher").c_str()), 0);
  const std::string zipPath = tmp / "update.zip";
  RunOptions opts;
  opts.dir = src;
  auto r = veldan::testing::Run("/usr/bin/zip", {"-q", "-r", "-y", zipPath, "Game.app"}, opts);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string zip = ReadFile(zipPath);

  for (mode_t mask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const std::string out = tmp / ("out" + std::to_string(mask));
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    {
      UmaskScope scope(mask);
      auto err = su::unzip(zip, out);
      ASSERT_FALSE(err) << err.Message();
    }
    EXPECT_EQ(Mode(out + "/Game.app/Contents/MacOS/game"), 0755u);
    EXPECT_EQ(Mode(out + "/Game.app/Contents/Resources/secret"), 0600u);
    EXPECT_EQ(Mode(out + "/Game.app/Contents/Resources/shared"), 0644u);
    EXPECT_EQ(ReadFile(out + "/Game.app/Contents/MacOS/game"), "#!/bin/sh\n");
    ASSERT_TRUE(isLink(out + "/Game.app/Contents/launcher"));
    EXPECT_EQ(readLink(out + "/Game.app/Contents/launcher"), "MacOS/game");
    // Directory bits recorded in the archive are not used.
    ASSERT_TRUE(isDir(out + "/Game.app/Contents/private"));
    EXPECT_EQ(Mode(out + "/Game.app/Contents/private"), 0755u & ~mask);
  }
}

// MS-DOS-like hosts give 0666 less write bits when read-only; unknown hosts give nothing.
TEST_F(Unzip, PermissionBitsFollowTheHostSystem) {
  struct Row {
    const char* name;
    int host;
    uint32_t dosAttributes;
    bool dir;
    mode_t want;
  } const rows[] = {
      {"dos", 0, 0x00, false, 0666},    {"dos-ro", 0, 0x01, false, 0444},   {"dos-archive", 0, 0x20, false, 0666},
      {"ntfs", 11, 0x00, false, 0666},  {"ntfs-ro", 11, 0x21, false, 0444}, {"ntfs-appnote", 10, 0x01, false, 0444},
      {"vfat", 14, 0x00, false, 0666},  {"vfat-dir", 14, 0x10, true, 0},    {"dos-dir-ro", 0, 0x11, true, 0},
      {"macintosh", 7, 0x00, false, 0}, {"mvs-alt", 15, 0x01, false, 0},    {"unknown-40", 40, 0xffffffff, false, 0},
  };
  std::vector<ZipEntry> entries;
  for (const auto& r : rows) {
    entries.push_back(Host(F(r.name, r.dir ? "" : std::string("x") + r.name), r.host, r.dosAttributes));
  }
  const std::string zip = MakeZip(entries);
  UmaskScope scope(002);
  auto err = su::unzip(zip, dest);
  ASSERT_FALSE(err) << err.Message();
  for (const auto& r : rows) {
    const std::string p = dest + "/" + r.name;
    if (r.dir) {
      EXPECT_TRUE(isDir(p)) << r.name;
      EXPECT_EQ(Mode(p), 0755u) << r.name;  // 0755 less the umask, whatever was recorded
    } else {
      EXPECT_EQ(Mode(p), r.want) << r.name;
      EXPECT_EQ(ReadFile(p), std::string("x") + r.name);
    }
  }
}

TEST_F(Unzip, OtherUnixKindsBecomeRegularFilesAndASlashMakesADirectory) {
  std::string zip = MakeZip({
      F("fifo", "pipe bytes", 0640),
      F("socket", "socket bytes", 0604),
      D("looks-like-file/"),
  });
  zip = ZipWithAttributes(zip, 0, 3, (0010000u | 0640u) << 16);
  zip = ZipWithAttributes(zip, 1, 19, (0140000u | 0604u) << 16);
  zip = ZipWithAttributes(zip, 2, 3, (0100000u | 0644u) << 16);
  auto err = su::unzip(zip, dest);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(dest + "/fifo"), "pipe bytes");
  EXPECT_EQ(Mode(dest + "/fifo"), 0640u);
  EXPECT_EQ(ReadFile(dest + "/socket"), "socket bytes");
  EXPECT_EQ(Mode(dest + "/socket"), 0604u);
  EXPECT_TRUE(isDir(dest + "/looks-like-file"));
}

TEST_F(Unzip, ExistingFilesAreTruncatedAndExistingDirectoriesKeepTheirBits) {
  WriteFile(dest + "/f", "a much longer old content", 0600);
  ASSERT_EQ(::mkdir((dest + "/keep").c_str(), 0711), 0);
  ASSERT_EQ(::chmod((dest + "/keep").c_str(), 0711), 0);
  const std::string zip = MakeZip({
      F("f", "new", 0640),
      D("keep/", 0700),
      D("fresh/", 0700),
      F("deep/er/file", "d", 0604),
  });
  UmaskScope scope(022);
  auto err = su::unzip(zip, dest);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(dest + "/f"), "new");
  EXPECT_EQ(Mode(dest + "/f"), 0640u);
  EXPECT_EQ(Mode(dest + "/keep"), 0711u);
  EXPECT_EQ(Mode(dest + "/fresh"), 0755u);
  EXPECT_EQ(Mode(dest + "/deep/er"), 0755u);  // parents made for a file entry
  EXPECT_EQ(Mode(dest + "/deep/er/file"), 0604u);
}

TEST_F(Unzip, EscapingNamesAreRefusedBeforeAnythingIsWritten) {
  for (const std::string name : {"../evil", "a/../../evil", "..", "..x", "../evil/"}) {
    SCOPED_TRACE(name);
    const std::string zip = MakeZip({F(name, "x")});
    auto err = su::unzip(zip, dest);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), escapeText(name));
    EXPECT_TRUE(outside().empty());
    EXPECT_TRUE(Tree(dest).empty());
  }
  // An absolute name lands inside; an empty or lone-dot directory name is the destination.
  auto err = su::unzip(MakeZip({F("/abs/file", "in")}), dest);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(dest + "/abs/file"), "in");
  err = su::unzip(MakeZip({D("./")}), dest);
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(Unzip, LinksAreCreatedWithTheirTextWhenItStaysInside) {
  const std::string fw = "Game.app/Contents/Frameworks/Game.framework/";
  const std::string zip = MakeZip({
      D(fw),
      L(fw + "Game", "Versions/Current/Game"),
      L("top", "."),
      F("replaced", "x"),
      L("replaced", "Game.app"),
  });
  auto err = su::unzip(zip, dest);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(readLink(dest + "/" + fw + "Game"), "Versions/Current/Game");
  EXPECT_EQ(readLink(dest + "/top"), ".");
  EXPECT_EQ(readLink(dest + "/replaced"), "Game.app");  // whatever stood there is replaced
}

TEST_F(Unzip, LinkTextsLeadingOutsideAreRefused) {
  struct Row {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string refused;
  } const rows[] = {
      {"absolute", {L("l", "/etc/passwd")}, "l"},
      {"above", {D("a/"), L("a/l", "../../x")}, "a/l"},
      {"parent", {L("d", "../outside")}, "d"},
      // Lexically a/up/.. is a, but a/up is the destination itself, so the link would name
      // the destination's parent.
      {"through an earlier link", {D("a/"), L("a/up", ".."), L("a/up/esc", "..")}, "a/up/esc"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir t;
    const std::string d = t / "dest";
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    auto err = su::unzip(MakeZip(r.entries), d);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), escapeText(r.refused));
    EXPECT_FALSE(Exists(d + "/" + r.refused));
  }
}

TEST_F(Unzip, LinkBeforeItsDirectoryFails) {
  auto err = su::unzip(MakeZip({L("nodir/l", "x")}), dest);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("symlink x " + dest + "/nodir/l: ")) << err.Message();
  EXPECT_FALSE(Exists(dest + "/nodir"));
}

TEST_F(Unzip, WritesThroughEarlierLinksStayInside) {
  // A link to a directory inside is followed.
  auto err = su::unzip(MakeZip({
                           D("sub/"),
                           L("lnk", "sub"),
                           F("lnk/x", "through"),
                           F("lnk/deeper/y", "made"),
                       }),
                       dest);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(dest + "/sub/x"), "through");
  EXPECT_EQ(ReadFile(dest + "/sub/deeper/y"), "made");

  // a/z -> y/.. passes every text check while a/y is missing; once a/y -> .. exists, a/z
  // names the destination's parent. Nothing may be created through it.
  const std::vector<ZipEntry> chain = {
      D("a/"),
      L("a/z", "y/.."),
      L("a/y", ".."),
  };
  for (const ZipEntry& last :
       {F("a/z/evil", "x"), D("a/z/evildir/"), F("a/z/evildir/f", "x"), L("a/z/evil-link", "x")}) {
    SCOPED_TRACE(last.name);
    auto entries = chain;
    entries.push_back(last);
    err = su::unzip(MakeZip(entries), dest);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), escapeText(last.name));
    EXPECT_TRUE(outside().empty()) << outside().front();
  }
}

// A file entry never writes through a link that stands at its own name.
TEST_F(Unzip, FileOverAnEarlierLinkIsRefused) {
  auto err = su::unzip(MakeZip({
                           F("t", "target"),
                           L("l", "t"),
                           L("dangling", "made-through-link"),
                       }),
                       dest);
  ASSERT_FALSE(err) << err.Message();
  for (const std::string name : {"l", "dangling"}) {
    err = su::unzip(MakeZip({F(name, "overwrite")}), dest);
    ASSERT_TRUE(err) << name;
    EXPECT_TRUE(err.Message().starts_with("open " + dest + "/" + name + ": ")) << err.Message();
  }
  EXPECT_EQ(ReadFile(dest + "/t"), "target");
  EXPECT_FALSE(Exists(dest + "/made-through-link"));
}

TEST_F(Unzip, ChecksumMismatchFailsTheEntryAndKeepsEarlierOnes) {
  const std::vector<ZipEntry> entries = {
      F("first", "first entry content"),
      F("second", "the second entry, stored or deflated, long enough to compress well well well"),
      F("third", "never reached"),
  };
  for (const auto& [what, zip] : {std::pair{"stored content changed", WithCorruptStoredEntry(entries, 1)},
                                  std::pair{"deflated crc changed", WithWrongCrc(entries, 1)}}) {
    SCOPED_TRACE(what);
    TempDir t;
    auto err = su::unzip(zip, t.path());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "read second: CRC error");
    EXPECT_EQ(ReadFile(t / "first"), "first entry content");
    EXPECT_FALSE(Exists(t / "third"));
  }
}

TEST_F(Unzip, NotAnArchive) {
  for (const std::string& bytes : {std::string(), std::string("PK\x03\x04 not really"), std::string(4096, 'z')}) {
    auto err = su::unzip(bytes, dest);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "Not a zip archive");
  }
}

// Every truncation fails, and no byte flip anywhere in a small archive crashes or writes
// outside the destination.
TEST_F(Unzip, DamagedArchivesNeverCrashOrEscape) {
  const std::string zip = MakeZip({
      D("Game.app/"),
      F("Game.app/Contents/MacOS/game", "binary binary binary", 0755),
      L("Game.app/link", "Contents"),
      Stored(F("Game.app/stored", "stored")),
  });
  for (size_t n = 0; n < zip.size(); ++n) {
    TempDir t;
    EXPECT_TRUE(su::unzip(std::string_view(zip).substr(0, n), t.path())) << n;
  }
  for (size_t i = 0; i < zip.size(); ++i) {
    for (unsigned char flip : {0x01, 0x80, 0xff}) {
      std::string bad = zip;
      bad[i] = static_cast<char>(bad[i] ^ flip);
      TempDir t;
      const std::string d = t / "dest";
      ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
      (void)su::unzip(bad, d);
      (void)su::extractBundleBinary(bad);
      size_t count = 0;
      for (const auto& e : std::filesystem::directory_iterator(t.path())) count += e.path().filename() != "dest";
      ASSERT_EQ(count, 0u) << "byte " << i;
    }
  }
}

}  // namespace
