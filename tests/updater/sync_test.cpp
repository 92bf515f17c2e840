// Synchronising a published bundle into a directory, against a loopback bundle service.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/cleanup.hpp"
#include "internal/updater/hash_ahead.hpp"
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
using Tokens = std::vector<std::string>;
using TreeMap = std::map<std::string, std::string>;

// A test publishes a bundle, syncs it into base/b, and compares the reports, the tree and the
// server's request log. The files in base outlive newRun, whereas the updater, the recorded events
// and the request log start afresh, so request counts cover the time since the last newRun.
struct Sync : ::testing::Test {
  HttpServer srv;
  TempDir base;
  test::Recorder rec;
  std::shared_ptr<Updater> u;
  PublishedBundle pub;

  // The usual bundle: three files in two directories.
  BundleSpec usual(bool fastLoad = false) {
    // The contents are 5, 11 and 7 bytes long, which gives the 23 that the progress checks expect.
    // Tests reach lib/b.jar as files[1], so the order matters here.
    return {.name = "b",
            .files = {{"a.txt", "alpha"}, {"lib/b.jar", "bravo bravo"}, {"lib/deep/c", "charlie"}},
            .fastLoad = fastLoad};
  }
  TreeMap usualTree() const { return {{"a.txt", "alpha"}, {"lib/b.jar", "bravo bravo"}, {"lib/deep/c", "charlie"}}; }

  void publish(const BundleSpec& spec) {
    pub = PublishBundle(srv, spec);
    newRun();
  }
  // A later launcher run: a new client with an empty cache.
  void newRun() {
    u = NewUpdater(pub.host, base.path());
    rec.Clear();
    srv.clearRequests();
  }
  errors::Error sync(const std::string& selector = "b") { return u->SyncSelectorString(selector, rec.fn); }
  std::string dest(const std::string& rel = "") const { return rel.empty() ? base / "b" : base / ("b/" + rel); }
};

TEST_F(Sync, FreshWithoutFastLoad) {
  publish(usual());
  ASSERT_FALSE(sync());
  // Files are reported in manifest order. Ticks are collapsed, because the number of chunks a body
  // arrives in is not fixed.
  EXPECT_EQ(rec.Tokens(), (Tokens{"FILE a.txt", "NEW a.txt", "DL", "FILE lib/b.jar", "NEW lib/b.jar", "DL",
                                  "FILE lib/deep/c", "NEW lib/deep/c", "DL"}));
  EXPECT_EQ(testing::Tree(dest()), usualTree());
  const auto& last = rec.events.back();
  // Total and downloaded belong to the bundle as a whole, not to the file being reported: the last
  // tick stands at 23 of 23, not at 7 of 7.
  EXPECT_EQ(last.total, 5u + 11u + 7u);
  EXPECT_EQ(last.downloaded, 5u + 11u + 7u);
  EXPECT_EQ(testing::FileRequests(srv, pub), 3);
}

// The same bundle into a second destination in the same run: each file is copied from where
// the first placed it, not fetched again, and reported as a fetch.
TEST_F(Sync, ASecondDestinationCopiesWhatTheRunPlaced) {
  publish(usual());
  ASSERT_FALSE(sync());
  // Clearing the recorder alone is deliberate: newRun would replace the updater, which knows where
  // the first sync placed the files, and would empty the request log. As the log runs on, the
  // count of 3 below covers both syncs.
  rec.Clear();
  ASSERT_FALSE(sync("b:again"));
  EXPECT_EQ(rec.Tokens(), (Tokens{"FILE a.txt", "NEW a.txt", "DL", "FILE lib/b.jar", "NEW lib/b.jar", "DL",
                                  "FILE lib/deep/c", "NEW lib/deep/c", "DL"}));
  EXPECT_EQ(testing::Tree(base / "again"), usualTree());
  EXPECT_EQ(testing::Tree(dest()), usualTree());
  EXPECT_EQ(testing::FileRequests(srv, pub), 3);
}

TEST_F(Sync, ConnectionsAreKeptForTheWholeRun) {
  BundleSpec spec = usual();
  // many/0 is empty and the others grow by 100 bytes at a time. The empty file still costs a
  // request: 3 usual files, 200 of these and the manifest make the 204 expected below.
  for (int i = 0; i < 200; ++i) spec.files.push_back({"many/" + std::to_string(i), std::string(i * 100, 'm')});
  publish(spec);
  ASSERT_FALSE(sync());
  // The client's port identifies a connection, so the size of this set is the number of
  // connections the run opened.
  std::set<int> ports;
  for (const auto& r : srv.requests()) ports.insert(r.remotePort);
  EXPECT_EQ(srv.requests().size(), 204u);
  // The manifest's connection, and the transfers' pool, reused file after file.
  EXPECT_LT(ports.size(), srv.requests().size() / 4);
}

TEST_F(Sync, FreshWithFastLoad) {
  publish(usual(true));
  ASSERT_FALSE(sync());
  // Every file comes from the archive's cache: exactly one tick each.
  Tokens want{"FASTLOAD"};
  // Without collapsing, token i and rec.events[i] describe the same report, so the index found
  // below can be used on both.
  const Tokens got = rec.Tokens(false);
  // The loop steps over the archive's own ticks and stops at "FILE a.txt", the first report of the
  // bundle itself. The last archive tick is therefore at i - 1.
  size_t i = 1;
  while (i < got.size() && got[i] == "DL") ++i;
  ASSERT_GT(i, 1u) << "the archive's download ticks";
  EXPECT_EQ(Tokens(got.begin() + static_cast<long>(i), got.end()),
            (Tokens{"FILE a.txt", "NEW a.txt", "DL", "FILE lib/b.jar", "NEW lib/b.jar", "DL", "FILE lib/deep/c",
                    "NEW lib/deep/c", "DL"}));
  EXPECT_EQ(testing::Tree(dest()), usualTree());
  EXPECT_EQ(srv.count(pub.fastLoadPath), 1);
  // The reports for a file look the same whether it came from the archive or the network; the
  // request log is what tells them apart.
  EXPECT_EQ(testing::FileRequests(srv, pub), 0);

  // Two states: the archive's progress against its size, then the bundle's against the sum.
  const auto& fast = rec.events.front();
  EXPECT_EQ(fast.total, 0u) << "raised before the archive's size is set";
  EXPECT_EQ(rec.events[1].state, fast.state);
  // The archive's size is known from the second report on, and its ticks run up to exactly that
  // many bytes.
  EXPECT_EQ(rec.events[1].total, pub.fastLoadArchive.size());
  EXPECT_EQ(rec.events[i - 1].downloaded, pub.fastLoadArchive.size());
  // The bundle has a state of its own, so its count starts anew and ends at 23 instead of adding
  // the archive's bytes to the files'.
  EXPECT_NE(rec.events[i].state, fast.state);
  EXPECT_EQ(rec.events.back().total, 23u);
  EXPECT_EQ(rec.events.back().downloaded, 23u);
}

// An archive larger than the part of its end fetched apart is unpacked while it arrives: its
// end comes by a Range request of its own, and what it installs, reports and leaves behind is
// that of one whole download unpacked afterwards.
TEST_F(Sync, ALargeFastLoadArchiveIsUnpackedWhileItArrives) {
  BundleSpec spec = usual(true);
  TreeMap want = usualTree();
  for (int i = 0; i < 3; ++i) {
    const std::string name = "big/" + std::to_string(i);
    // Three files of 600 KiB come to 1800 KiB before packing, which is meant to put the archive
    // above the size at which its end is fetched apart.
    spec.files.push_back({name, testing::Noise(600 * 1024, 7 + i)});
    want[name] = spec.files.back().content;
  }
  publish(spec);
  ASSERT_FALSE(sync());
  EXPECT_EQ(testing::Tree(dest()), want) << "no temporary left";
  auto elsewhere = testing::Tree(base.path());
  // Files inside the destination were compared above. What remains is checked for leftovers in the
  // launcher's partials folder.
  std::erase_if(elsewhere, [](const auto& e) { return e.first.starts_with("b/"); });
  for (const auto& [path, _] : elsewhere) EXPECT_FALSE(path.starts_with(".veldan/partials/")) << path;
  const Tokens got = rec.Tokens(false);
  size_t i = 1;
  while (i < got.size() && got[i] == "DL") ++i;
  ASSERT_EQ(got.front(), "FASTLOAD");
  ASSERT_GT(i, 1u);
  // Six files, the three usual ones and the three big ones, with FILE, NEW and one tick each make
  // 18 tokens after the archive's ticks.
  EXPECT_EQ(got.size() - i, 3 * want.size());
  EXPECT_EQ(testing::FileRequests(srv, pub), 0);
  int whole = 0, ranged = 0;
  for (const auto& r : srv.requests()) {
    // The manifest request shares this log and is passed over. The two requests for the archive's
    // path differ by their Range header.
    if (r.path != pub.fastLoadPath) continue;
    (r.headers.contains("Range") ? ranged : whole) += 1;
  }
  EXPECT_EQ(whole, 1);
  EXPECT_EQ(ranged, 1);
  EXPECT_EQ(rec.events[i - 1].downloaded, pub.fastLoadArchive.size()) << "the end fetched apart is not counted";
}

// A manifest Size of 0 means unknown (older publishers leave it out): such files install from
// the archive or the network, bounded by their digests, and the progress counts what came.
TEST_F(Sync, UnknownSizesInstallWithAndWithoutFastLoad) {
  for (const bool fastLoad : {true, false}) {
    SCOPED_TRACE(fastLoad ? "with fast load" : "without");
    BundleSpec spec = usual(fastLoad);
    for (auto& f : spec.files) f.size = 0;
    publish(spec);
    // Publishing again does not touch the installed files. The destination has to be absent, or
    // the second round would find the first round's files in place and download nothing.
    std::filesystem::remove_all(dest());
    ASSERT_FALSE(sync());
    EXPECT_EQ(testing::Tree(dest()), usualTree());
    EXPECT_EQ(testing::FileRequests(srv, pub), fastLoad ? 0 : 3);
    // The sizes in the manifest add up to zero here, so the total has to follow the bytes received
    // for the two numbers to meet at the end.
    EXPECT_EQ(rec.events.back().downloaded, rec.events.back().total);
  }
}

TEST_F(Sync, FastLoadLackingAFileFetchesOnlyThatFile) {
  BundleSpec spec = usual(true);
  // lib/b.jar stays in the manifest but is left out of the archive. The two extra entries are the
  // opposite case, present in the archive and absent from the manifest; the tree comparison shows
  // that "unlisted" is not installed.
  spec.files[1].inFastLoad = false;
  spec.extraEntries = {{.name = "lib/", .content = "", .kind = testing::ZipEntry::Dir},
                       {.name = "unlisted", .content = "u"}};
  publish(spec);
  ASSERT_FALSE(sync());
  EXPECT_EQ(rec.Tokens(), (Tokens{"FASTLOAD", "DL", "FILE a.txt", "NEW a.txt", "DL", "FILE lib/b.jar", "NEW lib/b.jar",
                                  "DL", "FILE lib/deep/c", "NEW lib/deep/c", "DL"}));
  EXPECT_EQ(testing::Tree(dest()), usualTree());
  // The fetched file gives the same tokens as its neighbours from the archive, so its origin shows
  // in the request count alone.
  EXPECT_EQ(srv.count(pub.fileRequest("lib/b.jar")), 1);
  EXPECT_EQ(testing::FileRequests(srv, pub), 1);
}

TEST_F(Sync, IntactRerunDownloadsNothing) {
  publish(usual(true));
  ASSERT_FALSE(sync());
  // The new updater has no memory of the first run, so what it reports comes from the files on
  // disk. With the destination present the archive is left alone, although the manifest offers
  // one.
  newRun();
  ASSERT_FALSE(sync());
  EXPECT_EQ(rec.Tokens(),
            (Tokens{"FILE a.txt", "OK a.txt", "FILE lib/b.jar", "OK lib/b.jar", "FILE lib/deep/c", "OK lib/deep/c"}));
  // A file found intact counts as downloaded with its full size, so the progress reaches 23 of 23
  // without a byte of content fetched.
  EXPECT_EQ(rec.events.back().downloaded, 23u);
  EXPECT_EQ(srv.count(pub.manifestPath), 1);
  EXPECT_EQ(srv.requests().size(), 1u) << "the manifest alone";
}

TEST_F(Sync, DamageIsRepaired) {
  publish(usual());
  ASSERT_FALSE(sync());
  ::chmod(dest("a.txt").c_str(), 0700);
  testing::WriteFile(dest("a.txt"), "tampered", 0700);
  ::unlink(dest("lib/b.jar").c_str());
  ::unlink(dest("lib/deep/c").c_str());
  // Writing c/inner turns lib/deep/c into a directory, which is why the file had to be unlinked
  // first.
  testing::WriteFile(dest("lib/deep/c/inner"), "a directory where a file belongs");
  newRun();
  ASSERT_FALSE(sync());
  // NEW means nothing stood at the path; CORRUPT means something did, be it wrong content or a
  // directory. The missing b.jar is NEW, the other two are CORRUPT.
  EXPECT_EQ(rec.Tokens(), (Tokens{"FILE a.txt", "CORRUPT a.txt", "DL", "FILE lib/b.jar", "NEW lib/b.jar", "DL",
                                  "FILE lib/deep/c", "CORRUPT lib/deep/c", "DL"}));
  EXPECT_EQ(testing::Tree(dest()), usualTree());
  EXPECT_EQ(testing::Mode(dest("a.txt")), 0700) << "a repaired file keeps its permission bits";
}

// Only a regular file of the bundle's own is content: whatever else stands at a listed path
// is damage, removed and fetched again, on the first run that finds it, and nothing it points
// to is read, changed or kept.
TEST_F(Sync, AnythingButARegularFileAtAListedPathIsReplaced) {
  const std::string outside = base / "outside";
  struct Row {
    const char* name;
    std::function<void(const std::string& at)> make;
  };
  // Opening a FIFO to read it blocks until a writer comes, so the kind of file must be settled
  // before any hashing or the run would hang. The last row's target has exactly the bytes listed
  // for b.jar: following the link would find a matching digest and wrongly report OK.
  const std::vector<Row> rows = {
      {"FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
      {"socket",
       [](const std::string& at) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // The address is zeroed, and a path strictly shorter than sun_path leaves at least one
         // zero byte after it as the terminator.
         ASSERT_LT(at.size(), sizeof addr.sun_path);
         std::copy(at.begin(), at.end(), addr.sun_path);
         // Binding creates the socket file, and closing the descriptor does not remove it, so it
         // is still there when the sync runs.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       }},
      {"link to a directory", [&](const std::string& at) { ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0); }},
      {"dangling link", [](const std::string& at) { ASSERT_EQ(::symlink("nowhere", at.c_str()), 0); }},
      {"link to a matching file outside",
       [&](const std::string& at) { ASSERT_EQ(::symlink((outside + "/same").c_str(), at.c_str()), 0); }},
  };
  publish(usual());
  // Both ways of verifying meet these files by different routes, one at its turn and one on
  // workers ahead of it, and have to agree.
  for (const bool sequential : {false, true}) {
    Options opts;
    opts.sequentialVerify = sequential;
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (sequential ? ", one file at a time" : ", hashed ahead"));
      // The previous row left an installed tree and its target behind. Both are rebuilt, so a
      // row's result cannot depend on the one before it.
      ASSERT_FALSE(fsx::RemoveAll(dest()));
      ASSERT_FALSE(fsx::RemoveAll(outside));
      testing::WriteFile(outside + "/same", "bravo bravo", 0600);
      newRun();
      // newRun clears the records but makes an updater with default options, so that one is
      // replaced by one with the mode under test. The same pair is needed again after the damage
      // is done.
      u = NewUpdater(pub.host, base.path(), opts);
      ASSERT_FALSE(sync());
      // mkfifo, bind and symlink all fail on a name that exists, so the good file must go first.
      ASSERT_EQ(::unlink(dest("lib/b.jar").c_str()), 0);
      row.make(dest("lib/b.jar"));
      newRun();
      u = NewUpdater(pub.host, base.path(), opts);
      auto err = sync();
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(rec.Tokens(), (Tokens{"FILE a.txt", "OK a.txt", "FILE lib/b.jar", "CORRUPT lib/b.jar", "DL",
                                      "FILE lib/deep/c", "OK lib/deep/c"}));
      EXPECT_EQ(testing::Tree(dest()), usualTree());
      struct stat st {};
      // lstat looks at the path itself. With stat, a symlink left in place could pass as the
      // regular file it points to.
      ASSERT_EQ(::lstat(dest("lib/b.jar").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(testing::Tree(outside), (TreeMap{{"same", "bravo bravo"}}));
      // A repaired file keeps its permission bits, so a repair that went through the link could
      // have changed the mode of its target.
      EXPECT_EQ(testing::Mode(outside + "/same"), 0600);
    }
  }
}

TEST_F(Sync, FileWhereADirectoryBelongsIsReplaced) {
  publish(usual());
  ASSERT_FALSE(sync());
  ASSERT_FALSE(fsx::RemoveAll(dest("lib")));
  testing::WriteFile(dest("lib"), "an older bundle had a file here");
  newRun();
  ASSERT_FALSE(sync());
  // The plain file at lib stands in the way of both paths, but is reported once. Repairing
  // lib/b.jar removes it and makes the directory, so at its turn lib/deep/c is merely missing and
  // counts as NEW.
  EXPECT_EQ(rec.Tokens(), (Tokens{"FILE a.txt", "OK a.txt", "FILE lib/b.jar", "CORRUPT lib/b.jar", "DL",
                                  "FILE lib/deep/c", "NEW lib/deep/c", "DL"}));
  EXPECT_EQ(testing::Tree(dest()), usualTree());
}

TEST_F(Sync, StraysAreRemovedInWalkOrder) {
  publish(usual());
  ASSERT_FALSE(sync());
  testing::WriteFile(base / "outside", "not ours");
  testing::WriteFile(dest("z"), "z");
  testing::WriteFile(dest("aa"), "aa");
  testing::WriteFile(dest("lib/extra"), "e");
  ASSERT_EQ(::symlink((base / "outside").c_str(), dest("link").c_str()), 0);
  // This link points at a directory holding a listed file. It has to be removed as a link: walking
  // through it would put lib/deep/c in danger.
  ASSERT_EQ(::symlink("deep", dest("lib/dirlink").c_str()), 0);
  ::mkdir(dest("empty").c_str(), 0755);
  // What a crash between writing and renaming leaves.
  testing::WriteFile(dest(std::string("lib/.b.jar") + std::string(fsx::tempMarker) + "0123456789abcdef"), "half");
  newRun();
  ASSERT_FALSE(sync());
  // Strays go after the last listed file has been dealt with. They come sorted within their
  // directory, with lib entered where its name sorts: aa, then lib's entries with ".b.jar" ahead
  // of "dirlink", then link and z.
  EXPECT_EQ(rec.Tokens(), (Tokens{"FILE a.txt", "OK a.txt", "FILE lib/b.jar", "OK lib/b.jar", "FILE lib/deep/c",
                                  "OK lib/deep/c", "REMOVED aa", "REMOVED lib/.b.jar.veldan-tmp-0123456789abcdef",
                                  "REMOVED lib/dirlink", "REMOVED lib/extra", "REMOVED link", "REMOVED z"}));
  EXPECT_EQ(testing::Tree(dest()), usualTree());
  EXPECT_TRUE(testing::Exists(dest("empty"))) << "directories stay";
  EXPECT_EQ(testing::ReadFile(base / "outside"), "not ours") << "a link is removed itself";
  // Removals are reported on the bundle's own state, so a listener keeps one progress from the
  // first file to the last stray.
  EXPECT_EQ(rec.events.back().state, rec.events.front().state);
}

TEST_F(Sync, ManifestWithoutFilesEmptiesTheDestination) {
  publish(usual());
  ASSERT_FALSE(sync());
  // The same bundle name is published again with an empty file list. Every installed file is now a
  // stray, and the usual clean-up removes it.
  publish({.name = "b"});
  ASSERT_FALSE(sync());
  EXPECT_EQ(rec.Tokens(), (Tokens{"REMOVED a.txt", "REMOVED lib/b.jar", "REMOVED lib/deep/c"}));
  // The tree comes out empty although lib/deep still exists: clean-up takes files and leaves the
  // directories that held them.
  EXPECT_TRUE(testing::Tree(dest()).empty());
  EXPECT_TRUE(testing::Exists(dest("lib/deep")));
}

TEST_F(Sync, DeleteSelector) {
  publish(usual());
  testing::WriteFile(base / "other/keep", "k");
  // Deleting a bundle that was not installed succeeds and is reported like a real deletion, so a
  // caller need not check first.
  ASSERT_FALSE(sync("!b"));
  EXPECT_EQ(rec.Tokens(), (Tokens{"BUNDLE_REMOVED"}));
  ASSERT_FALSE(sync());
  rec.Clear();
  ASSERT_FALSE(sync("!b"));
  EXPECT_EQ(rec.Tokens(), (Tokens{"BUNDLE_REMOVED"}));
  EXPECT_FALSE(testing::Exists(dest()));
  EXPECT_EQ(testing::ReadFile(base / "other/keep"), "k");
  // The three requests belong to the sync between the two deletions; neither deletion fetches a
  // file.
  EXPECT_EQ(testing::FileRequests(srv, pub), 3);
}

TEST_F(Sync, SkipVerificationSelector) {
  publish(usual());
  // "#" skips the check of a destination that exists. Here there is none yet, so the whole bundle
  // is installed with the usual reports.
  ASSERT_FALSE(sync("#b"));
  EXPECT_EQ(rec.Tokens(), (Tokens{"FILE a.txt", "NEW a.txt", "DL", "FILE lib/b.jar", "NEW lib/b.jar", "DL",
                                  "FILE lib/deep/c", "NEW lib/deep/c", "DL"}));
  EXPECT_EQ(testing::Tree(dest()), usualTree());

  ::unlink(dest("a.txt").c_str());
  testing::WriteFile(dest("stray"), "s");
  newRun();
  ASSERT_FALSE(sync("#b"));
  // Once the destination exists, its presence is enough: the missing a.txt is not restored and the
  // stray is not removed. The manifest is still requested, which is the one request counted below.
  EXPECT_EQ(rec.Tokens(), (Tokens{"NO_VERIFY"}));
  EXPECT_FALSE(testing::Exists(dest("a.txt")));
  EXPECT_TRUE(testing::Exists(dest("stray")));
  EXPECT_EQ(srv.requests().size(), 1u);
}

TEST_F(Sync, DestinationThatIsAFile) {
  publish(usual());
  testing::WriteFile(dest(), "a file");
  EXPECT_TRUE(sync());
  EXPECT_TRUE(sync("b:b/x")) << "nor below it";
  // With verification off, the path's existence settles the matter, and a plain file exists as
  // well as a directory does. The call succeeds without touching it.
  EXPECT_FALSE(sync("#b"));
  EXPECT_EQ(testing::ReadFile(dest()), "a file");
}

TEST_F(Sync, DigestMismatchFromTheNetwork) {
  BundleSpec spec = usual();
  // The served content stays "bravo bravo" while the manifest lists the digest of another text, so
  // a complete download still fails its check.
  spec.files[1].sha256 = testing::Sha256Hex("what was published");
  publish(spec);
  auto err = sync();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "downloaded file has incorrect hash");
  // The tick comes before CORRUPT because the bytes are counted as they arrive and the digest is
  // known at the end. The run stops there, so lib/deep/c is not reported at all.
  EXPECT_EQ(rec.Tokens(),
            (Tokens{"FILE a.txt", "NEW a.txt", "DL", "FILE lib/b.jar", "NEW lib/b.jar", "DL", "CORRUPT lib/b.jar"}));
  EXPECT_EQ(testing::Tree(dest()), (TreeMap{{"a.txt", "alpha"}})) << "nothing written for it, nothing rolled back";

  // A damaged local copy whose fresh download fails too: damaged twice, and left as it was.
  testing::WriteFile(dest("lib/b.jar"), "damaged");
  newRun();
  ASSERT_TRUE(sync());
  // The first CORRUPT is for the local copy, the second for the download meant to replace it. The
  // damaged copy is left in place until a replacement has passed its check.
  EXPECT_EQ(rec.Tokens(),
            (Tokens{"FILE a.txt", "OK a.txt", "FILE lib/b.jar", "CORRUPT lib/b.jar", "DL", "CORRUPT lib/b.jar"}));
  // The failed download stays counted; the missing file after it may have arrived ahead of its
  // turn, and counts as it arrives.
  EXPECT_GE(rec.events.back().downloaded, 5u + 11u);
  EXPECT_LE(rec.events.back().downloaded, 5u + 11u + 7u);
  EXPECT_EQ(testing::ReadFile(dest("lib/b.jar")), "damaged");
}

TEST_F(Sync, DigestMismatchFromAFastLoadEntry) {
  BundleSpec spec = usual(true);
  spec.files[1].fastLoadContent = "tampered in the archive";
  publish(spec);
  auto err = sync();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "downloaded file has incorrect hash");
  const Tokens got = rec.Tokens();
  // The slice below steps back four tokens from the end, which needs at least four to be there.
  ASSERT_GE(got.size(), 4u);
  // For an archive entry the tick follows the verdict, the reverse of a network download, where it
  // precedes it.
  EXPECT_EQ(Tokens(got.end() - 4, got.end()), (Tokens{"FILE lib/b.jar", "NEW lib/b.jar", "CORRUPT lib/b.jar", "DL"}));
  EXPECT_EQ(testing::FileRequests(srv, pub), 0) << "nothing fetched to replace it in the same run";
  EXPECT_EQ(testing::Tree(dest()), (TreeMap{{"a.txt", "alpha"}}));

  // The next run finds the destination present and fetches the file itself.
  newRun();
  ASSERT_FALSE(sync());
  EXPECT_EQ(testing::Tree(dest()), usualTree());
  // The failed run left a.txt behind, so the destination exists and the archive with the bad entry
  // is not used again.
  EXPECT_EQ(srv.count(pub.fastLoadPath), 0);
}

TEST_F(Sync, FastLoadArchiveFailures) {
  BundleSpec spec = usual(true);
  spec.edit = [](nlohmann::ordered_json& m) { m["FastLoad"]["Sha256"] = std::string(64, '0'); };
  publish(spec);
  auto err = sync();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "downloaded file has incorrect hash");
  // The archive is checked before anything is unpacked, so the destination is not created. The
  // next run would again find it absent and be free to use an archive.
  EXPECT_FALSE(testing::Exists(dest()));

  srv.Serve("/fastload/b.zip", "not a zip");
  // The listed digest matches the bytes served, which carries the run past the digest check and on
  // to opening the archive, where it is meant to fail.
  spec.edit = [](nlohmann::ordered_json& m) { m["FastLoad"]["Sha256"] = testing::Sha256Hex("not a zip"); };
  publish(spec);
  // Publishing puts the bundle's proper archive at this path, so the replacement has to be served
  // after it.
  srv.Serve("/fastload/b.zip", "not a zip");
  err = sync();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("fast-load archive"), std::string::npos) << err.Message();
  EXPECT_FALSE(testing::Exists(dest()));
}

TEST_F(Sync, FastLoadEntryFailingItsCrc) {
  publish(usual(true));
  // Flip a byte of a stored entry's data: the archive still opens, the entry's CRC fails.
  std::string zip = testing::MakeZip({{.name = "a.txt", .content = "alpha alpha alpha", .deflate = false}});
  const size_t at = zip.find("alpha alpha alpha");
  ASSERT_NE(at, std::string::npos);
  zip[at] = 'A';
  srv.Serve("/fastload/b.zip", zip);
  // The bundle is published without an archive and the FastLoad entry is written in by hand. Size
  // and digest are taken from the altered bytes, so the archive as a whole passes and the fault is
  // left to the entry's CRC.
  publish({.name = "b", .files = {{"a.txt", "alpha alpha alpha"}}, .edit = [&](nlohmann::ordered_json& m) {
             m["FastLoad"] = {
                 {"Url", srv.url() + "/fastload/b.zip"}, {"Size", zip.size()}, {"Sha256", testing::Sha256Hex(zip)}};
           }});
  auto err = sync();
  ASSERT_TRUE(err);
  // The entry would fail its manifest digest as well. The message shows that the CRC check speaks
  // first.
  EXPECT_NE(err.Message().find("CRC"), std::string::npos) << err.Message();
}

TEST_F(Sync, PathsLeavingTheDestinationAreRefused) {
  // The first two climb out of the destination. The others resolve to the destination itself,
  // which is refused too, since a file there would take the directory's place.
  for (const std::string& bad : std::vector<std::string>{"../escape.txt", "lib/../../escape.txt", ".", "lib/.."}) {
    SCOPED_TRACE(bad);
    TempDir fresh;
    publish({.name = "b", .files = {{"ok.txt", "ok"}, {bad, "evil"}, {"after.txt", "after"}}});
    // publish has just made an updater for the shared base. This one points at a directory of its
    // own, so a round does not see the files of the one before.
    u = NewUpdater(pub.host, fresh.path());
    auto err = sync();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("leads outside the destination"), std::string::npos) << err.Message();
    auto tree = testing::Tree(fresh.path());
    // A later file fetched ahead of its turn waits for the next run in the launcher's folder.
    std::erase_if(tree, [](const auto& e) { return e.first.starts_with(".veldan/partials/"); });
    // The path is refused at its turn, not up front: ok.txt, listed ahead of it, is already
    // installed and stays, while after.txt is not installed.
    EXPECT_EQ(tree, (TreeMap{{"b/ok.txt", "ok"}}));
    // The path is refused before a request is made for it, so its content is not even downloaded.
    EXPECT_EQ(srv.count(pub.fileRequest(bad)), 0);
  }
}

TEST_F(Sync, LinkedDestinationIsWalkedThrough) {
  publish(usual());
  ::mkdir((base / "elsewhere").c_str(), 0755);
  // A link at the destination itself is followed, unlike one at a listed path inside the bundle,
  // which counts as damage and is replaced.
  ASSERT_EQ(::symlink("elsewhere", dest().c_str()), 0);
  ASSERT_FALSE(sync());
  testing::WriteFile(base / "elsewhere/stray", "s");
  newRun();
  ASSERT_FALSE(sync());
  // Clean-up follows the link as well, and the stray is named relative to the destination, not to
  // the directory the link leads to.
  EXPECT_EQ(rec.Tokens().back(), "REMOVED stray");
  EXPECT_EQ(testing::Tree(base / "elsewhere"), usualTree());
  struct stat st {};
  ASSERT_EQ(::lstat(dest().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// The window reads the states it was handed on its own thread while the sync goes on.
TEST_F(Sync, StatesReadFromAnotherThread) {
  BundleSpec spec = usual(true);
  for (int i = 0; i < 30; ++i) spec.files.push_back({"more/" + std::to_string(i), std::string(20000, 'q')});
  publish(spec);
  std::mutex mu;
  // The callback puts the newest state here and the reader takes a copy under the same lock.
  // Holding its own StatePtr, the reader then looks at the fields without the lock, while the sync
  // is still updating them.
  StatePtr slot;
  std::atomic<bool> done{false};
  std::thread window([&] {
    uint64_t sink = 0;
    while (!done) {
      StatePtr s;
      {
        std::lock_guard lock(mu);
        s = slot;
      }
      if (s) sink += s->TotalSize.load() + s->DownloadedSize.load() + s->FilePath().size() + s->Bundle->Name.size();
    }
    EXPECT_GT(sink, 0u);
  });
  auto err = u->SyncSelectorString("b", [&](ProgressCallbackActionType a, const StatePtr& s) {
    // The event list is not locked: the window thread leaves it alone and reads just the slot.
    rec.fn(a, s);
    std::lock_guard lock(mu);
    slot = s;
  });
  // The thread has to be stopped and joined before the assertion. A failed ASSERT returns at once,
  // and destroying a thread that is still joinable ends the process.
  done = true;
  window.join();
  ASSERT_FALSE(err);
}

// Hashing ahead on worker threads changes nothing that anyone can see but the time taken.
TEST_F(Sync, HashingAheadReportsExactlyLikeOneFileAtATime) {
  BundleSpec spec{.name = "b"};
  // f/5 spans more than one read; f/9 is large enough to be hashed before the files ahead of it.
  auto sizeOf = [](int i) -> size_t {
    if (i == 5) return digest::hashBlockSize + 7;
    if (i == 9) return static_cast<size_t>(hashAheadFirstSize);
    return 1000u + i;
  };
  // File i is filled with one letter of its own, the alphabet starting again after 26. f/20, which
  // is damaged later, is 1020 times 'u'.
  for (int i = 0; i < 40; ++i) spec.files.push_back({"f/" + std::to_string(i), std::string(sizeOf(i), 'a' + i % 26)});
  spec.files.push_back({"g/x", "x"});
  publish(spec);
  struct Mode {
    const char* name;
    bool sequential;
  };
  const Mode modes[] = {{"sequential", true}, {"ahead", false}};
  // The variable is set before newRun and removed after the sync, so it holds while the updater is
  // built and while it works, and does not leak into other tests.
  auto run = [&](const Mode& m, const std::string& selector, const ProgressCallbackFunc& also = {}) {
    if (m.sequential) {
      ::setenv("VELDAN_SEQUENTIAL_VERIFY", "1", 1);
    } else {
      ::unsetenv("VELDAN_SEQUENTIAL_VERIFY");
    }
    newRun();
    auto err = u->SyncSelectorString(selector, [&](ProgressCallbackActionType a, const StatePtr& s) {
      rec.fn(a, s);
      if (also) also(a, s);
    });
    ::unsetenv("VELDAN_SEQUENTIAL_VERIFY");
    EXPECT_FALSE(err) << m.name << ": " << err.Message();
    return rec.Tokens();
  };
  // Each mode syncs into a directory named after it, and the same damage is done to both
  // beforehand. The reports carry paths relative to the destination, so the two lists can be
  // compared directly.
  auto both = [&](const std::string& what, const std::function<void(const std::string& dir)>& damage,
                  const std::string& prefix = "") {
    SCOPED_TRACE(what);
    std::vector<Tokens> got;
    for (const auto& m : modes) {
      if (damage) damage(base / m.name);
      got.push_back(run(m, prefix + "b:" + m.name));
    }
    EXPECT_EQ(got[0], got[1]);
    return got[0];
  };

  both("fresh install", {});
  // Files written this long ago are taken from their hash ahead rather than hashed again.
  std::this_thread::sleep_for(racyWindow + std::chrono::milliseconds(200));
  const Tokens intact = both("intact", {});
  EXPECT_EQ(std::count(intact.begin(), intact.end(), "DL"), 0);

  // A file changed after its hash ahead and before its turn counts as it is at its turn.
  for (const auto& m : modes) {
    SCOPED_TRACE(m.name);
    const std::string dir = base / m.name;
    const Tokens got = run(m, std::string("b:") + m.name, [&](ProgressCallbackActionType a, const StatePtr& s) {
      // f/0 is the first file reported, so f/20 has not had its turn when it is overwritten. The
      // new content is 1020 bytes too, the same as the old: the size gives nothing away, and the
      // file times have to.
      if (a == PROGRESS_FILE && s->FilePath() == "f/0") {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the workers get ahead
        testing::WriteFile(dir + "/f/20", std::string(1020, 'X'));
      }
    });
    EXPECT_NE(std::find(got.begin(), got.end(), "CORRUPT f/20"), got.end());
    // The repair restores the listed content, 1020 times 'u', so the digest taken before the
    // overwrite was not used to call the file intact.
    EXPECT_EQ(testing::ReadFile(dir + "/f/20"), std::string(1020, 'a' + 20 % 26));
  }

  const Tokens repaired =
      both("corrupt, missing, directory in a file's place, file in a directory's place", [](const std::string& dir) {
        testing::WriteFile(dir + "/f/3", "corrupt");
        ::unlink((dir + "/f/7").c_str());
        ::unlink((dir + "/f/12").c_str());
        // f/12 was unlinked just above because a directory of that name cannot be made while the
        // file stands there.
        testing::WriteFile(dir + "/f/12/inner", "x");
        EXPECT_FALSE(fsx::RemoveAll(dir + "/g"));
        testing::WriteFile(dir + "/g", "file");
        testing::WriteFile(dir + "/stray", "s");
      });
  // Agreement between the modes is not enough, as both could miss the same damage. These are the
  // reports that must appear in the list they share.
  for (const char* t : {"CORRUPT f/3", "NEW f/7", "CORRUPT f/12", "CORRUPT g/x", "REMOVED stray"}) {
    EXPECT_NE(std::find(repaired.begin(), repaired.end(), t), repaired.end()) << t;
  }
  EXPECT_EQ(testing::Tree(base / "sequential"), testing::Tree(base / "ahead"));

  both(
      "verification off, destination present", [](const std::string& dir) { ::unlink((dir + "/f/1").c_str()); }, "#");
  // With "#" an existing destination is left as it is, so both directories must go before the last
  // round can show an install.
  EXPECT_FALSE(fsx::RemoveAll(base / "sequential"));
  EXPECT_FALSE(fsx::RemoveAll(base / "ahead"));
  both("verification off, destination absent", {}, "#");
}

TEST(HashAhead, DigestStandsWhileTheFileLooksTheSame) {
  const int64_t s = 1'000'000'000;
  // Times are in nanoseconds and s is one second: the file was last changed at second 100. Hashed
  // at second 200 it had been quiet long enough; hashed at 101, a further write might still leave
  // the same time stamp, so that digest is not relied on.
  const FileStamp then{.dev = 1, .ino = 2, .size = 10, .mtimeNs = 100 * s, .ctimeNs = 100 * s};
  // Works on a copy, so a case differs from the stamp in one field and shows that this field alone
  // is enough to reject the digest.
  auto with = [&](auto change) {
    FileStamp f = then;
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    FileStamp now;
    int64_t hashedAt;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"unchanged, old", then, 200 * s, true},
      {"unchanged, changed just before its hash", then, 101 * s, false},
      {"other size", with([](FileStamp& f) { f.size = 11; }), 200 * s, false},
      {"other content time", with([](FileStamp& f) { f.mtimeNs += 1; }), 200 * s, false},
      {"other change time", with([](FileStamp& f) { f.ctimeNs += 1; }), 200 * s, false},
      {"replaced by another file", with([](FileStamp& f) { f.ino = 3; }), 200 * s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aheadStillValid(then, c.now, c.hashedAt), c.valid);
  }
}

// Runs where temporary directories ignore letter case (macOS by default).
TEST_F(Sync, CaseVariantsStayOnCaseInsensitiveFileSystems) {
  if (!caseInsensitiveDir(base.path())) GTEST_SKIP() << "the temporary directory tells letter case apart";
  publish(usual());
  ASSERT_FALSE(sync());
  // On such a file system this changes the spelling of the name and nothing else: the manifest's
  // lib/b.jar still opens the same file.
  ASSERT_EQ(::rename(dest("lib").c_str(), dest("LIB").c_str()), 0);
  ASSERT_EQ(::rename(dest("LIB/b.jar").c_str(), dest("LIB/B.Jar").c_str()), 0);
  // The second run shows that the first did not remove or rewrite the variants. Reports use the
  // manifest's spelling, and no REMOVED appears for the names found on disk.
  for (int run = 0; run < 2; ++run) {
    newRun();
    ASSERT_FALSE(sync());
    EXPECT_EQ(rec.Tokens(),
              (Tokens{"FILE a.txt", "OK a.txt", "FILE lib/b.jar", "OK lib/b.jar", "FILE lib/deep/c", "OK lib/deep/c"}));
    EXPECT_EQ(testing::FileRequests(srv, pub), 0);
  }
}

TEST(CleanupDecision, CaseRuleOfTheFileSystem) {
  const std::unordered_set<std::string> listed = {"Lib/Foo.jar", "a.txt"};
  // foo stands for the listed file on disk and other for a file that is not in the list. The two
  // ids differ in their second number.
  const FileID foo{1, 10}, other{1, 11};
  const std::set<FileID> listedIDs = {foo, {1, 12}};
  struct Case {
    const char* name;
    std::string rel;
    FileID id;
    bool caseInsensitive;
    bool keep;
  };
  // Where case is ignored, a name that differs from the list is kept on the strength of its id:
  // lib/foo.jar with foo's id stays, LIB/FOO.JAR with another id goes. Where case counts, the
  // exact name decides, so lib/foo.jar goes even with foo's id.
  const std::vector<Case> cases = {
      {"listed as it stands", "Lib/Foo.jar", foo, false, true},
      {"listed, insensitive", "Lib/Foo.jar", foo, true, true},
      {"case variant of a listed file, insensitive", "lib/foo.jar", foo, true, true},
      {"case variant, sensitive: another file", "lib/foo.jar", foo, false, false},
      {"unlisted, insensitive", "lib/bar.jar", other, true, false},
      {"name like a listed one but another file", "LIB/FOO.JAR", other, true, false},
      {"unlisted, sensitive", "z", other, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The set of ids is passed empty when case counts, so the cases for that rule rest on names
    // alone.
    EXPECT_EQ(keepOnCleanup(c.rel, c.id, listed, c.caseInsensitive ? listedIDs : std::set<FileID>{}, c.caseInsensitive),
              c.keep);
  }
}

// The listed names are found in any order of asking, the walk's nearly sorted one or not,
// whatever order they were added in.
TEST(CleanupDecision, ListedNamesAreFoundInAnyOrderOfAsking) {
  // b/x is added twice, and the names come unsorted. Seal follows the last addition and comes
  // before the first question.
  Listed listed;
  for (const char* n : {"b/x", "a/z", "a-b", "b/x", "a/y", "c"}) listed.Add(n);
  listed.AddCopy("a/w");
  listed.Seal();
  // The first row asks in byte order, where '-' sorts before '/', hence a-b ahead of a/w. The rest
  // jumps back and repeats questions, so an answer cannot depend on the one before. "a" and "b"
  // begin listed names without being listed, and the empty name is not found either.
  const std::vector<std::pair<std::string, bool>> asked = {
      {"a-b", true},  {"a/w", true}, {"a/y", true}, {"a/z", true}, {"b/x", true}, {"c", true},  // in order
      {"c", true},    {"a/z", true}, {"a/z", true}, {"a", false},  {"b", false},  {"b/x", true},
      {"a/x", false}, {"a/y", true}, {"d", false},  {"", false},   {"a-b", true},
  };
  for (const auto& [rel, want] : asked) EXPECT_EQ(listed.Contains(rel), want) << rel;
}

TEST(CleanupDecision, ProbeAgreesWithTheFileSystemAndLeavesNothing) {
  TempDir dir;
  testing::WriteFile(dir / "mixed", "m");
  // The test finds out for itself whether MIXED opens the file written as mixed, so it holds on
  // both kinds of file system.
  const bool insensitive = testing::Exists(dir / "MIXED");
  ::unlink((dir / "mixed").c_str());
  EXPECT_EQ(caseInsensitiveDir(dir.path()), insensitive);
  // The test's own file is already gone, so anything found here would have been left by the probe.
  EXPECT_TRUE(testing::Tree(dir.path()).empty());
  // A directory that does not exist gives false, the rule under which names must match exactly.
  EXPECT_FALSE(caseInsensitiveDir(dir / "absent"));
}

}  // namespace
}  // namespace veldan::updater
