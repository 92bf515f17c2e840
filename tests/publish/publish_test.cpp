/*
 * Publishes small trees into temporary directories and reads back what landed there: objects named
 * by the digest of their content, a manifest for each bundle, a history of manifests and, with a
 * key, signatures. The tests start from options() and look at the outcome through storeObjects and
 * topLevel, and the signed ones through checkedSignature. Several publish repeatedly into the same
 * output, so their later checks depend on what the earlier steps left in the store. The tests of
 * the tool run the veldan-publish program and hold it to its exit status and its exact words.
 */
#include "internal/publish/publish.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "internal/paths/paths.hpp"
#include "internal/signing/key.hpp"
#include "internal/signing/signature.hpp"
#include "tests/support/support.hpp"

namespace veldan::publish {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

const std::string servedAt = "http://127.0.0.1:9/pub";

// The target is stored as written, so a relative one counts from the link's own directory. A
// failed ASSERT leaves only this helper, not the test that called it.
void symlinkAt(const std::string& target, const std::string& link) {
  fs::create_directories(fs::path(link).parent_path());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
}

// macOS's file system takes names that differ only in letter case for one and refuses names
// that are not UTF-8, so trees with such names cannot be made there.
bool cannotBuild(std::string_view refusal, const TempDir& dir) {
  // The argument is the name of a case in the Refusals table, so renaming the case there would
  // switch its probe off. The file system is tried out instead of the platform being asked for.
  if (refusal == "case collision") {
    WriteFile(dir / "case-probe", "");
    const bool one = testing::Exists(dir / "CASE-PROBE");
    fs::remove(dir / "case-probe");
    return one;
  }
  if (refusal == "not UTF-8") {
    // WriteFile throws when the system refuses the name, and that is the answer sought.
    try {
      WriteFile(dir / "\xff", "");
    } catch (const std::exception&) {
      return true;
    }
    fs::remove(dir / "\xff");
  }
  return false;
}

// Digests of every object in the store of a publication.
std::set<std::string> storeObjects(const std::string& pub) {
  std::set<std::string> out;
  // With an error code a store that does not exist yet gives the empty set instead of an
  // exception, which the tests of refused publications rely on.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(pub + "/content", ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only the file name is kept, which is the whole digest; the directory above it repeats the
    // digest's first two digits.
    if (it->is_regular_file()) out.insert(it->path().filename().string());
  }
  return out;
}

// Names directly under the publication directory (staging leftovers would show here).
std::set<std::string> topLevel(const std::string& pub) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(pub, ec)) out.insert(e.path().filename().string());
  return out;
}

Options options(const TempDir& src, const TempDir& out, std::string version = "1") {
  Options o;
  o.source = src.path();
  o.out = out.path();
  o.bundle = "quorin/client";
  // Ends in two slashes on purpose: the manifest's addresses are later compared with servedAt
  // followed by a single slash, so slashes at the end have to be dropped.
  o.baseUrl = servedAt + "//";
  o.name = "Quorin";
  o.code = "client";
  o.version = std::move(version);
  return o;
}

TEST(BundleNameTest, OnlyCleanURLSafeNames) {
  for (const char* ok : {"quorin/client", "quorin/jre-17-darwin-amd64", "a", "a.b_c/D-9"}) {
    EXPECT_FALSE(CheckBundleName(ok)) << ok;
  }
  // "a/index.json" is refused because the manifest of a bundle "a" is a file of that very path,
  // where the other bundle would need a directory. The rest are names that would climb, collapse
  // or need escaping in an address.
  for (const char* bad : {"", "/a", "a/", "a//b", "..", "../a", "a/./b", "a/..", "a b", "a?b", "a#b", "a%2e", "a\\b",
                          "a/index.json", "\xc3\xa4"}) {
    EXPECT_TRUE(CheckBundleName(bad)) << bad;
  }
  // Where a bundle's signatures lie, no other bundle may.
  const std::string digest(64, 'a');
  EXPECT_TRUE(CheckBundleName("a/sig/" + digest));
  EXPECT_TRUE(CheckBundleName("sig/" + digest + "/b"));
  // What is refused is the name "sig" directly followed by a digest. Either of them alone, "sig"
  // before another name, or a longer name ending in "sig" remains allowed.
  for (const std::string& ok :
       std::vector<std::string>{"a/sig", "sig", "a/sig/b", "a/xsig/" + digest, digest, "a/" + digest}) {
    EXPECT_FALSE(CheckBundleName(ok)) << ok;
  }
}

TEST(ScanTreeTest, FilesInByteOrderWithLinksInsideResolved) {
  TempDir src;
  WriteFile(src / "a/b", "1");
  WriteFile(src / "a.txt", "2");
  WriteFile(src / "a-b", "3");
  WriteFile(src / "Z", "4");
  // Leaves no trace in the result, as only files are listed.
  fs::create_directories(src / "empty");
  symlinkAt("../a.txt", src / "l/file");
  symlinkAt("../a", src / "l/dir");             // a directory inside the tree
  symlinkAt(src.path() + "/a/b", src / "abs");  // absolute, but inside
  auto files = ScanTree(src.path());
  ASSERT_TRUE(files) << files.error().Message();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : *files) got.emplace_back(f.path, f.source);
  // The order is that of whole paths, unlike the walk's order by directory: '-', '.' and '/'
  // follow each other in ASCII, so "a-b" and "a.txt" come before "a/b". Each pair holds the path
  // to publish and the real file behind it, so "a/b" appears three times as a source, once under
  // its own name and twice through links.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Z", src / "Z"},     {"a-b", src / "a-b"},     {"a.txt", src / "a.txt"},  {"a/b", src / "a/b"},
      {"abs", src / "a/b"}, {"l/dir/b", src / "a/b"}, {"l/file", src / "a.txt"},
  };
  EXPECT_EQ(got, want);
}

TEST(ScanTreeTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(const TempDir& src, const TempDir& outside)> build;
    std::string want;
  };
  // Where a link sits decides which refusal it gets: ".." at the top of the tree leads to the
  // tree's parent and so outside, while ".." inside "d" leads to the tree itself, which is inside
  // but would be walked without end.
  const std::vector<Case> cases = {
      {"absolute link outside",
       [](auto& s, auto& o) { WriteFile(o / "secret", "x"), symlinkAt(o / "secret", s / "d/x"); },
       R"(refuse "d/x": symbolic link leads outside the tree)"},
      {"relative link climbing out", [](auto& s, auto&) { symlinkAt("../../etc/passwd", s / "d/x"); },
       R"(refuse "d/x": symbolic link leads outside the tree)"},
      {"link to the parent of the tree", [](auto& s, auto&) { symlinkAt("..", s / "up"); },
       R"(refuse "up": symbolic link leads outside the tree)"},
      {"broken link", [](auto& s, auto&) { symlinkAt("missing", s / "x"); }, R"(refuse "x": symbolic link is broken)"},
      {"link to itself", [](auto& s, auto&) { symlinkAt("x", s / "x"); }, R"(refuse "x": symbolic link loop)"},
      {"directory link to an ancestor", [](auto& s, auto&) { symlinkAt("..", s / "d/up"); },
       R"(refuse "d/up": symbolic link loop)"},
      {"fifo", [](auto& s, auto&) { ASSERT_EQ(::mkfifo((s / "p").c_str(), 0644), 0); },
       R"(refuse "p": not a regular file or directory)"},
      {"control character", [](auto& s, auto&) { WriteFile(s / "a\nb", ""); },
       R"(refuse "a\nb": name holds a control character)"},
      {"backslash", [](auto& s, auto&) { WriteFile(s / "a\\b", ""); }, R"(refuse "a\\b": name holds a backslash)"},
      {"not UTF-8", [](auto& s, auto&) { WriteFile(s / "d/\xff", ""); }, "name is not valid UTF-8"},
      {"case collision", [](auto& s, auto&) { WriteFile(s / "Lib/A.jar", ""), WriteFile(s / "lib/a.jar", ""); },
       R"(refuse "lib/a.jar": differs from "Lib/A.jar" only in letter case)"},
  };
  for (const auto& c : cases) {
    TempDir src, outside;
    if (cannotBuild(c.name, src)) continue;
    // A sound file beside the bad one shows that the whole tree is refused, not just the offending
    // entry left out.
    WriteFile(src / "ok.txt", "fine");
    c.build(src, outside);
    auto files = ScanTree(src.path());
    ASSERT_FALSE(files) << c.name;
    EXPECT_NE(files.error().Message().find(c.want), std::string::npos) << c.name << ": " << files.error().Message();

    // The tool refuses the same tree and writes nothing.
    TempDir out;
    auto r = Publish(options(src, out));
    ASSERT_FALSE(r) << c.name;
    // Not even the lock file exists, so the refusal comes before the output directory is written
    // to.
    EXPECT_TRUE(topLevel(out.path()).empty()) << c.name;
  }
}

TEST(PublishTest, ManifestNamesEveryFileAndTheStoreHoldsIt) {
  TempDir src, out;
  WriteFile(src / "bin/java", "#!/bin/sh\n", 0755);
  WriteFile(src / "lib/a.jar", "jar a");
  WriteFile(src / "lib/copy.jar", "jar a");  // same content, one object
  WriteFile(src / "empty", "");
  auto r = Publish(options(src, out));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->manifestPath, out / "manifests/quorin/client/index.json");
  // The text in the result is byte for byte the file on disk; digests and signatures in other
  // tests are computed from either.
  EXPECT_EQ(testing::ReadFile(r->manifestPath), r->manifest);

  const auto doc = nlohmann::json::parse(r->manifest);
  EXPECT_EQ(doc["ManifestVersion"], 1);
  EXPECT_EQ(doc["Version"], "1");
  EXPECT_EQ(doc["Name"], "Quorin");
  EXPECT_EQ(doc["Code"], "client");
  EXPECT_EQ(doc["Executable"], false);
  EXPECT_TRUE(doc["FastLoad"].is_null());
  std::vector<std::string> paths;
  for (const auto& f : doc["Files"]) {
    const std::string path = f["Path"], sha = f["Sha256"];
    paths.push_back(path);
    const std::string content = testing::ReadFile(src / path);
    // The digest is computed afresh from the source file, and the size, the address and the stored
    // object are all checked against it. A digest starting with "ab" is served from content/ab/
    // followed by the full digest.
    EXPECT_EQ(sha, testing::Sha256Hex(content)) << path;
    EXPECT_EQ(f["Size"], content.size()) << path;
    EXPECT_EQ(f["Url"], servedAt + "/content/" + sha.substr(0, 2) + "/" + sha) << path;
    EXPECT_EQ(testing::ReadFile(out / ContentPath(sha)), content) << path;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"bin/java", "empty", "lib/a.jar", "lib/copy.jar"}));
  // Four files but three contents, since the two jars are equal; the empty file has an object too.
  EXPECT_EQ(storeObjects(out.path()).size(), 3u);
  EXPECT_EQ(r->added.size(), 3u);
  // The publisher's lock and history beside what is served; no staging directory left.
  EXPECT_EQ(topLevel(out.path()), (std::set<std::string>{".lock", "content", "history", "manifests"}));
  EXPECT_EQ(testing::ReadFile(out / "history/quorin/client/@1.json"), r->manifest);
}

TEST(PublishTest, RepublishingAnUnchangedTreeAddsNothing) {
  TempDir src, out;
  WriteFile(src / "a", "alpha");
  WriteFile(src / "d/b", std::string(300000, 'b'));
  auto o = options(src, out);
  // Adds an archive to the store as one more object, so the test also covers that packing the same
  // tree twice gives the same bytes; otherwise the second run would add a new archive.
  o.fastLoad = true;
  auto first = Publish(o);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->added.size(), 3u);  // two files and the archive
  ASSERT_FALSE(first->fastLoadSha256.empty());
  const auto before = storeObjects(out.path());

  auto second = Publish(o);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->added.empty());
  EXPECT_FALSE(testing::Exists(out / "history/quorin/client/@2.json"));  // the same manifest
  EXPECT_EQ(second->fastLoadSha256, first->fastLoadSha256);              // the archive is reproducible
  EXPECT_EQ(second->manifest, first->manifest);
  EXPECT_EQ(storeObjects(out.path()), before);
}

// An object edited in place (same size, other bytes) or cut short is not reused: the next
// publication stores it anew, replacing it, and says so; sound objects are reused as before.
TEST(PublishTest, ADamagedObjectInTheStoreIsReplacedAndReported) {
  TempDir src, out;
  WriteFile(src / "a", "alpha");
  WriteFile(src / "b", "bravo");
  WriteFile(src / "c", "charlie");
  auto first = Publish(options(src, out, "1"));
  ASSERT_TRUE(first) << first.error().Message();
  const std::string a = testing::Sha256Hex("alpha"), c = testing::Sha256Hex("charlie");
  // With the size unchanged, only reading the content can tell that the object no longer fits its
  // name.
  WriteFile(out / ContentPath(a), "ALPHA");  // same size
  WriteFile(out / ContentPath(c), "char");   // shorter

  WriteFile(src / "d", "delta");
  auto second = Publish(options(src, out, "2"));
  ASSERT_TRUE(second) << second.error().Message();
  // The replaced digests are reported in sorted order, and which of the two is smaller is left to
  // min and max.
  EXPECT_EQ(second->replaced, (std::vector<std::string>{std::min(a, c), std::max(a, c)}));
  EXPECT_EQ(testing::ReadFile(out / ContentPath(a)), "alpha");
  EXPECT_EQ(testing::ReadFile(out / ContentPath(c)), "charlie");
  EXPECT_EQ(second->added.size(), 3u);  // the two replaced and "delta"

  // The store has been repaired by now and the source is unchanged, so a new version alone stores
  // no object.
  auto third = Publish(options(src, out, "3"));
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(third->replaced.empty());
  EXPECT_TRUE(third->added.empty());

  // The tool names each replaced object.
  WriteFile(out / ContentPath(a), "ALPHA");
  // The object was damaged again just before, so the tool has something to replace and name. The
  // address is given without the slashes that options() adds.
  auto tool =
      testing::Run(testing::ToolBin("veldan-publish"), {"--source", src.path(), "--out", out.path(), "--bundle",
                                                        "quorin/client", "--base-url", servedAt, "--version", "4"});
  ASSERT_EQ(tool.status, 0) << tool.err;
  EXPECT_NE(tool.out.find("\nreplaced damaged object " + ContentPath(a) + "\n"), std::string::npos) << tool.out;
}

TEST(PublishToolTest, PruneKeepBelowOneSaysSoPlainly) {
  TempDir src, out;
  WriteFile(src / "a", "alpha");
  ASSERT_TRUE(Publish(options(src, out)));
  // The negative number has to come back as typed, so it must not be turned into a large unsigned
  // count on the way.
  for (const char* keep : {"0", "-3"}) {
    auto r = testing::Run(testing::ToolBin("veldan-publish"), {"prune", "--out", out.path(), "--keep", keep});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("veldan-publish prune: keep at least one version, not ") + keep + "\n");
  }
}

TEST(PublishTest, SecondVersionAddsOnlyTheChangedContent) {
  TempDir src, out;
  WriteFile(src / "a", "alpha");
  WriteFile(src / "b", "beta");
  WriteFile(src / "c/d", "delta");
  auto v1 = Publish(options(src, out, "1"));
  ASSERT_TRUE(v1) << v1.error().Message();
  const auto before = storeObjects(out.path());

  WriteFile(src / "b", "beta, second edition");
  auto v2 = Publish(options(src, out, "2"));
  ASSERT_TRUE(v2) << v2.error().Message();
  const std::string changed = testing::Sha256Hex("beta, second edition");
  EXPECT_EQ(v2->added, std::vector<std::string>{changed});
  auto after = storeObjects(out.path());
  // Takes away what was there before; what remains must be the one changed file.
  for (const auto& d : before) after.erase(d);
  EXPECT_EQ(after, std::set<std::string>{changed});
  // The old objects stay: a launcher still holding the first manifest can finish its sync.
  EXPECT_TRUE(testing::Exists(out / ContentPath(testing::Sha256Hex("beta"))));
}

TEST(PublishTest, FailureLeavesThePublicationAsItWas) {
  TempDir src, out;
  WriteFile(src / "a", "alpha");
  auto o = options(src, out);
  // A different bundle is published first, so there is a sound state to compare with after the
  // failure.
  o.bundle = "quorin/server";
  ASSERT_TRUE(Publish(o));
  const std::string manifest = testing::ReadFile(out / ManifestPath("quorin/server"));
  const auto objects = storeObjects(out.path());

  // Every file is copied aside; then the manifest's place turns out to be taken.
  WriteFile(src / "b", "new content");
  // A plain file stands where the directory of the client's manifest has to be made, so the
  // publication fails late, after its objects were prepared.
  WriteFile(out / "manifests/quorin/client", "in the way");
  auto r = Publish(options(src, out));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("manifests/quorin/client"), std::string::npos) << r.error().Message();
  // The content of "b" was new, so an object left behind by the failed run would show here.
  EXPECT_EQ(storeObjects(out.path()), objects);
  EXPECT_EQ(testing::ReadFile(out / ManifestPath("quorin/server")), manifest);
  EXPECT_EQ(topLevel(out.path()), (std::set<std::string>{".lock", "content", "history", "manifests"}));
  // The history must not name a version that was never published.
  EXPECT_FALSE(testing::Exists(out / "history/quorin/client"));
}

TEST(PublishTest, RefusedOptions) {
  TempDir src, out;
  WriteFile(src / "a", "alpha");
  struct Case {
    const char* name;
    std::function<void(Options&)> change;
    std::string want;
  };
  // Each case spoils one field of options that are otherwise valid, so the message can come from
  // that field alone. The version that is not UTF-8 is found only when the manifest is encoded,
  // and even then the store must stay empty.
  const std::vector<Case> cases = {
      {"bundle name climbs", [](Options& o) { o.bundle = "../x"; }, R"(invalid bundle name "../x")"},
      {"base URL without scheme", [](Options& o) { o.baseUrl = "127.0.0.1/pub"; }, "is not an http or https address"},
      {"base URL without host", [](Options& o) { o.baseUrl = "https:///"; }, "is not an http or https address"},
      {"output inside the source", [&](Options& o) { o.out = src / "pub"; }, "lies inside the source tree"},
      {"version not UTF-8", [](Options& o) { o.version.assign(1, '\xff'); }, "encode manifest: "},
  };
  for (const auto& c : cases) {
    auto o = options(src, out);
    c.change(o);
    auto r = Publish(o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << c.name << ": " << r.error().Message();
    EXPECT_TRUE(storeObjects(out.path()).empty()) << c.name;
    // Concerns the case whose output lies inside the source: there the objects would land under
    // src and not under out.
    EXPECT_FALSE(testing::Exists(src / "pub/content")) << c.name;
  }
}

TEST(PruneTest, KeepsWhatTheLastVersionsListAndFreesTheRest) {
  TempDir src, out;
  WriteFile(src / "shared", "in every version");
  // Versions 1 to 4 of the client, version 4 published twice; a server bundle once.
  auto publishA = [&](const std::string& version, const std::string& a) {
    // Only "a" changes between versions, so each client manifest lists the shared file and one
    // object of its own.
    WriteFile(src / "a", a);
    ASSERT_TRUE(Publish(options(src, out, version)));
  };
  publishA("1", "a1");
  publishA("2", "a2");
  publishA("3", "a3");
  publishA("4", "a4 first");
  publishA("4", "a4 again");
  auto server = options(src, out, "9");
  server.bundle = "quorin/server";
  ASSERT_TRUE(Publish(server));  // lists "shared" and "a4 again"
  const auto digest = [](const char* s) { return testing::Sha256Hex(s); };

  auto dry = Prune(out.path(), 2, true);
  ASSERT_TRUE(dry) << dry.error().Message();
  // Six contents were published: the shared one, a1, a2, a3 and the two of version 4. A dry run
  // only counts, and its figures are compared with the real run's below.
  EXPECT_EQ(storeObjects(out.path()).size(), 6u);  // nothing removed

  // Keeping two versions keeps 3 and 4. Of version 4 only the later manifest counts, so the
  // content of its first publication goes although its version number is kept.
  auto r = Prune(out.path(), 2);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->bundles, 2u);
  EXPECT_EQ(r->removedObjects, 3u);  // a1, a2, "a4 first"
  // The lengths of "a1", "a2" and "a4 first".
  EXPECT_EQ(r->freedBytes, 2u + 2u + 8u);
  // Five client manifests were in the history and two are kept; the server's only one stays.
  EXPECT_EQ(r->removedManifests, 3u);
  EXPECT_EQ(storeObjects(out.path()),
            (std::set<std::string>{digest("in every version"), digest("a3"), digest("a4 again")}));
  EXPECT_EQ(dry->removedObjects, r->removedObjects);
  EXPECT_EQ(dry->freedBytes, r->freedBytes);
  EXPECT_EQ(r->keptObjects, 3u);

  // Once pruned, a second prune finds nothing more.
  auto again = Prune(out.path(), 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->removedObjects, 0u);
  EXPECT_EQ(again->removedManifests, 0u);

  // A bundle whose manifest is gone takes its history and its objects with it.
  fs::remove(out / ManifestPath("quorin/client"));
  // The server still lists the shared file and "a4 again", so a3 is the one object that nothing
  // lists any more.
  auto gone = Prune(out.path(), 2);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->removedObjects, 1u);  // a3; the server still lists the rest
  EXPECT_FALSE(testing::Exists(out / "history/quorin/client/@3.json"));

  EXPECT_FALSE(Prune(out.path(), 0));
  WriteFile(out / "history/quorin/server/@7.json", "not a manifest");
  // A history entry that cannot be read might list objects still needed, so the prune gives up
  // instead of guessing. Keeping 3 versions is more than the server has, so the count itself
  // cannot be the cause.
  auto broken = Prune(out.path(), 3);
  ASSERT_FALSE(broken);
  EXPECT_EQ(storeObjects(out.path()).size(), 2u);  // refused before removing anything
}

// A large file is listed with chunks that are what the store holds under their digests; a
// chunk two files or two versions share is stored once; a file at or below the threshold, or
// any file with the threshold at 0, is listed as before; prune keeps the chunks of what it keeps.
TEST(PublishTest, LargeFilesAreListedWithChunksStoredOnce) {
  TempDir src, out;
  // Noise of 12 MiB gives chunks that do not repeat, so the counts below are exact. The same seed
  // gives the same bytes each time the test runs.
  const std::string big = testing::Noise(12 << 20, 1);
  WriteFile(src / "pack", big);
  // The first half of the pack. Cuts are chosen by content, so they fall at the same places in
  // both files until the copy ends; its last chunk stops at 6 MiB, where the pack goes on.
  WriteFile(src / "copy", big.substr(0, 6 << 20));  // shares its chunks but the last
  WriteFile(src / "small", "small");
  auto v1 = Publish(options(src, out, "1"));
  ASSERT_TRUE(v1) << v1.error().Message();
  EXPECT_EQ(v1->chunkedFiles, 2u);
  auto manifest = nlohmann::json::parse(v1->manifest);
  std::map<std::string, nlohmann::json> byPath;
  for (const auto& f : manifest["Files"]) byPath[f["Path"]] = f;
  EXPECT_FALSE(byPath["small"].contains("Chunks"));
  const auto& c = byPath["pack"]["Chunks"];
  EXPECT_EQ(c["Algorithm"], "fastcdc-v1");
  EXPECT_EQ(c["Store"], "../");
  ASSERT_GT(c["List"].size(), 4u);
  std::set<std::string> chunkDigests;
  for (const auto& k : c["List"]) {
    const std::string sha = k["Sha256"];
    chunkDigests.insert(sha);
    const auto off = k["Offset"].get<size_t>(), size = k["Size"].get<size_t>();
    // Offset and Size have to cut out of the original file exactly the bytes stored under the
    // chunk's digest.
    EXPECT_EQ(testing::ReadFile(out / ContentPath(sha)), big.substr(off, size));
  }
  // Every object once: the whole files, the small one, the pack's chunks, the copy's last one.
  EXPECT_EQ(v1->added.size(), 3u + chunkDigests.size() + 1u);

  // An edit in place adds the edited file and the one or two chunks around the edit.
  std::string edited = big;
  // Flips one bit at 7 MiB, beyond the end of the copy, so the copy and its chunks stay as they
  // are.
  edited[7 << 20] ^= 1;
  WriteFile(src / "pack", edited);
  auto v2 = Publish(options(src, out, "2"));
  ASSERT_TRUE(v2) << v2.error().Message();
  // The least is the edited file and one chunk, the most the file and two chunks, when the edit
  // also moves a cut.
  EXPECT_GE(v2->added.size(), 2u);
  EXPECT_LE(v2->added.size(), 3u);
  EXPECT_LE(v2->addedChunkBytes, uint64_t{8} << 20);

  // Only version 2 kept: the chunks only version 1 had go, the rest stay.
  auto pruned = Prune(out.path(), 1);
  ASSERT_TRUE(pruned) << pruned.error().Message();
  // The two ones stand for whole files: the old pack is removed, and the new pack is taken out of
  // what version 2 added, leaving its new chunks. With 3 added, the new pack and 2 chunks, 3 go:
  // the old pack and the 2 chunks they replaced.
  EXPECT_EQ(pruned->removedObjects, 1u + v2->added.size() - 1u);  // v1's pack and its replaced chunks
  auto again = nlohmann::json::parse(v2->manifest);
  // The chunks both versions share must have survived, though the manifest that first listed them
  // is gone.
  for (const auto& f : again["Files"]) {
    if (!f.contains("Chunks")) continue;
    for (const auto& k : f["Chunks"]["List"])
      EXPECT_TRUE(testing::Exists(out / ContentPath(k["Sha256"].get<std::string>())));
  }

  auto plain = options(src, out, "3");
  // Zero turns chunking off altogether; it does not mean that every file is above the threshold.
  plain.chunkThreshold = 0;
  auto v3 = Publish(plain);
  ASSERT_TRUE(v3) << v3.error().Message();
  EXPECT_EQ(v3->chunkedFiles, 0u);
  EXPECT_EQ(v3->manifest.find("Chunks"), std::string::npos);
}

// Reads the key from its file at each call, so a signature made with one call's key can be checked
// with the public half from another.
signing::PrivateKey testKey() { return std::move(*signing::PrivateKey::Load(testing::TestKeyPath(1))); }

// The signature document at path, checked against the document at docPath as a launcher would.
errors::Result<signing::Signature> checkedSignature(const std::string& path, const std::string& docPath,
                                                    fetch::Kind kind, const std::string& name,
                                                    const signing::PublicKey& by = testKey().Public()) {
  auto sig = signing::Decode(testing::ReadFile(path));
  if (!sig) return sig;
  // The digest is taken from the document as it lies on disk now, so a signature has to be checked
  // before the next publication writes over that document; the tests below follow this order. Kind
  // and name must match the statement too, and the present time is passed for the expiry.
  if (auto err =
          signing::Check(*sig, {by}, kind, name, testing::Sha256Hex(testing::ReadFile(docPath)), signing::Now())) {
    return errors::Fail(err);
  }
  return sig;
}

TEST(PublishTest, SignedVersionsEachLeaveASignatureOfTheirBytesWithAGrowingSerial) {
  TempDir src, out;
  WriteFile(src / "a", "alpha");
  const signing::PrivateKey key = testKey();
  auto o = options(src, out);
  // A plain pointer: the key must outlive each Publish that uses these options.
  o.signKey = &key;
  auto v1 = Publish(o);
  ASSERT_TRUE(v1) << v1.error().Message();
  // The signature's name comes from the manifest's digest, so a new version's signature does not
  // overwrite the one before.
  EXPECT_EQ(v1->signaturePath, out / SignaturePath("quorin/client", testing::Sha256Hex(v1->manifest)));
  auto s1 = checkedSignature(v1->signaturePath, v1->manifestPath, fetch::Kind::Manifest, "quorin/client");
  ASSERT_TRUE(s1) << s1.error().Message();
  EXPECT_EQ(s1->statement.serial, v1->serial);
  EXPECT_FALSE(s1->statement.expires);
  // The serial is no lower than the clock's count, less a margin of 5 for the time between signing
  // and this line.
  EXPECT_GE(v1->serial, signing::Now().time_since_epoch().count() - 5);

  WriteFile(src / "a", "alpha, second edition");
  o.version = "2";
  o.expires = *signing::ParseTime("2040-01-01T00:00:00Z");
  auto v2 = Publish(o);
  ASSERT_TRUE(v2) << v2.error().Message();
  auto s2 = checkedSignature(v2->signaturePath, v2->manifestPath, fetch::Kind::Manifest, "quorin/client");
  ASSERT_TRUE(s2) << s2.error().Message();
  EXPECT_GT(v2->serial, v1->serial);  // also within the same second
  EXPECT_EQ(s2->statement.expires, o.expires);
  // The first version's signature stays for launchers that fetched its manifest a moment ago.
  EXPECT_TRUE(testing::Exists(v1->signaturePath));
  // Looks through the directory where the signatures of both versions now lie, so it has to pick
  // the greater.
  EXPECT_EQ(HighestSerial(paths::Dir(v2->signaturePath), fetch::Kind::Manifest, "quorin/client"), v2->serial);

  // Without a key nothing is signed.
  o.signKey = nullptr;
  // The options still carry an expiry and the version "2"; without a key they give a publication
  // with an empty signature path, not an error.
  auto plain = Publish(o);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->signaturePath.empty());
}

TEST(PublishTest, CatalogueSignatureLiesBesideTheFile) {
  TempDir etc;
  const signing::PrivateKey key = testKey();
  WriteFile(etc / "channels.json", R"({"default":"live","channels":{"live":{}}})");
  auto first = SignCatalogue(etc / "channels.json", key, std::nullopt);
  ASSERT_TRUE(first) << first.error().Message();
  // The signatures lie in a directory named after the file with ".sig" added, each under the
  // digest of the bytes it covers.
  EXPECT_EQ(first->path, etc / "channels.json.sig/" + testing::Sha256Hex(testing::ReadFile(etc / "channels.json")));
  auto sig = checkedSignature(first->path, etc / "channels.json", fetch::Kind::Catalogue, "");
  ASSERT_TRUE(sig) << sig.error().Message();

  WriteFile(etc / "channels.json", R"({"default":"beta","channels":{"beta":{}}})");
  auto second = SignCatalogue(etc / "channels.json", key, std::nullopt);
  ASSERT_TRUE(second);
  // The two signatures may be made within the same second, so the time alone would not be enough
  // to make the serial grow.
  EXPECT_GT(second->serial, first->serial);
  EXPECT_TRUE(checkedSignature(second->path, etc / "channels.json", fetch::Kind::Catalogue, ""));
  EXPECT_FALSE(SignCatalogue(etc / "missing.json", key, std::nullopt));
}

TEST(PublishToolTest, KeygenPublishAndSignCatalogue) {
  TempDir src, out, keys;
  WriteFile(src / "a", "alpha");
  const std::string tool = testing::ToolBin("veldan-publish");
  auto gen = testing::Run(tool, {"keygen", keys / "k.pem"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  EXPECT_EQ(testing::Mode(keys / "k.pem"), 0600u);
  auto key = signing::PrivateKey::Load(keys / "k.pem");
  ASSERT_TRUE(key) << key.error().Message();
  // The public key stands alone on the last line of the output, where a script can pick it up.
  ASSERT_TRUE(gen.out.ends_with("\n" + key->Public().String() + "\n")) << gen.out;
  // The path is taken now. Writing a new key over the file would lose the private half of the old
  // one for good, so the tool fails instead.
  auto again = testing::Run(tool, {"keygen", keys / "k.pem"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(testing::Mode(keys / "k.pem"), 0600u);
  EXPECT_TRUE(signing::PrivateKey::Load(keys / "k.pem")) << "the existing key was replaced";

  const std::vector<std::string> args = {"--source",  src.path(), "--out",      out.path(),
                                         "--bundle",  "demo/x",   "--base-url", servedAt,
                                         "--version", "7",        "--sign-key", keys / "k.pem"};
  // Works on a copy, since the plain arguments are used again below for the duration that is
  // refused.
  auto withExpiry = args;
  withExpiry.insert(withExpiry.end(), {"--expires", "1d"});
  auto pub = testing::Run(tool, withExpiry);
  ASSERT_EQ(pub.status, 0) << pub.err;
  const std::string manifest = testing::ReadFile(out / ManifestPath("demo/x"));
  const std::string sigPath = out / SignaturePath("demo/x", testing::Sha256Hex(manifest));
  EXPECT_NE(pub.out.find("\nsignature " + sigPath + " (serial "), std::string::npos) << pub.out;
  auto sig = checkedSignature(sigPath, out / ManifestPath("demo/x"), fetch::Kind::Manifest, "demo/x", key->Public());
  ASSERT_TRUE(sig) << sig.error().Message();
  // Asserted first, because the next check reads the value of the optional.
  ASSERT_TRUE(sig->statement.expires);
  // One day from now, give or take a minute, as the tool took its time from the clock a little
  // earlier.
  EXPECT_LE(std::chrono::abs(*sig->statement.expires - (signing::Now() + std::chrono::hours(24))),
            std::chrono::seconds(60));

  auto badDuration = args;
  badDuration.insert(badDuration.end(), {"--expires", "1y"});
  auto refused = testing::Run(tool, badDuration);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "veldan-publish: invalid duration \"1y\": the unit is one of s, m, h and d\n");
  // An expiry is part of a signature, so asking for one without a key is refused rather than
  // ignored.
  auto noKey = testing::Run(tool, {"--source", src.path(), "--out", out.path(), "--bundle", "demo/x", "--base-url",
                                   servedAt, "--version", "7", "--expires", "1d"});
  EXPECT_NE(noKey.status, 0);

  WriteFile(keys / "channels.json", "{}");
  // Signs the file's bytes: an empty JSON object will do, and the signature is found under the
  // digest of those two characters.
  auto cat = testing::Run(tool, {"sign", "--sign-key", keys / "k.pem", "--catalogue", keys / "channels.json"});
  ASSERT_EQ(cat.status, 0) << cat.err;
  const std::string catSig = keys / "channels.json.sig/" + testing::Sha256Hex("{}");
  EXPECT_TRUE(cat.out.ends_with("\nsignature " + catSig + "\n")) << cat.out;
  auto catDoc = checkedSignature(catSig, keys / "channels.json", fetch::Kind::Catalogue, "", key->Public());
  EXPECT_TRUE(catDoc) << catDoc.error().Message();
}

TEST(PublishToolTest, CommandLine) {
  TempDir src, out, outside;
  WriteFile(src / "a", "alpha");
  const std::vector<std::string> args = {"--source", src.path(),   "--out",  out.path(),  "--bundle",
                                         "demo/x",   "--base-url", servedAt, "--version", "7"};
  auto ok = testing::Run(testing::ToolBin("veldan-publish"), args);
  // The words are compared exactly: one file with the 5 bytes of "alpha", and the plural "files"
  // even for one.
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "published demo/x 7: 1 files, 1 new objects (5 B)\nmanifest " + out / "manifests/demo/x/index.json" + "\n");
  EXPECT_EQ(ok.err, "");  // no terminal, no progress line

  symlinkAt(outside.path(), src / "escape");
  // The same arguments as before: the link added to the source is now the only reason to fail.
  auto refused = testing::Run(testing::ToolBin("veldan-publish"), args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "veldan-publish: refuse \"escape\": symbolic link leads outside the tree\n");

  auto usage = testing::Run(testing::ToolBin("veldan-publish"), {"--source", src.path()});
  EXPECT_NE(usage.status, 0);
  // Wrong usage has an exit status of its own, so a script can tell it from the 1 of a publication
  // that was refused.
  EXPECT_NE(usage.status, 1);
}

}  // namespace
}  // namespace veldan::publish
