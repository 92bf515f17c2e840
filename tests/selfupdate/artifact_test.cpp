/*
 * Checks how su::Artifact turns a bundle into the bytes of its single file, using local HTTP
 * servers in place of a real host. Each test builds a manifest whose path, URL, size and digest
 * either match the served body or differ from it in one chosen way, then inspects the returned
 * value or the exact error text. Progress callbacks serve as a second probe, showing whether a
 * download began and which state object it reported.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/httpx/client.hpp"
#include "internal/selfupdate/selfupdate.hpp"
#include "tests/support/fault_host.hpp"
#include "tests/support/support.hpp"

namespace su = veldan::selfupdate;
namespace updater = veldan::updater;
namespace manifest = veldan::manifest;
namespace progress = veldan::progress;
using veldan::testing::HttpServer;
using veldan::testing::Sha256Hex;

namespace {

// Size and digest come from the arguments, not from what the server holds, so a caller can make
// either one disagree with the served body.
manifest::File servedFile(const HttpServer& server, const std::string& path, const std::string& content, int64_t size) {
  manifest::File f;
  f.Path = path;
  f.Url = server.url() + "/files/" + path;
  f.Size = size;
  f.Sha256 = Sha256Hex(content);
  return f;
}

// Downloads must follow each file's absolute Url, since neither the address nor the path given
// here leads to the test servers.
std::shared_ptr<updater::Updater> client() { return updater::NewUpdater("http://127.0.0.1:1", "/nonexistent"); }

TEST(Artifact, CountOtherThanOneFailsWithoutDownloading) {
  HttpServer server;
  server.Serve("/files/a.zip", "a");
  server.Serve("/files/b.zip", "b");
  for (size_t n : {0u, 2u}) {
    auto bundle = std::make_shared<manifest::Bundle>();
    bundle->Name = "orkam/veldan-darwin";
    if (n == 2) {
      bundle->Files = {servedFile(server, "a.zip", "a", 1), servedFile(server, "b.zip", "b", 1)};
    }
    int calls = 0;
    auto got = su::Artifact(*client(), bundle,
                            [&](progress::ProgressCallbackActionType, const progress::StatePtr&) { ++calls; });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "expected exactly one update artifact, got " + std::to_string(n));
    EXPECT_EQ(calls, 0);
  }
  // Checked after both rounds, so neither the empty bundle nor the one with two files caused a
  // request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(Artifact, DownloadsTheOneFileWithAFreshStateOfTheManifestSize) {
  HttpServer server;
  const std::string content(100000, 'z');
  server.Serve("/files/veldan.zip", content);
  auto bundle = std::make_shared<manifest::Bundle>();
  bundle->Name = "orkam/veldan-darwin";
  bundle->Files = {servedFile(server, "veldan.zip", content, static_cast<int64_t>(content.size()))};

  std::vector<progress::StatePtr> seen;
  // Totals are copied inside the callback because the states are shared pointers: reading them
  // later would show only the final value, not what each call saw.
  std::vector<uint64_t> totals;
  auto u = client();
  auto got = su::Artifact(*u, bundle, [&](progress::ProgressCallbackActionType, const progress::StatePtr& st) {
    seen.push_back(st);
    totals.push_back(st->TotalSize.load());
  });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(**got, content);
  ASSERT_FALSE(seen.empty());
  for (size_t i = 0; i < seen.size(); ++i) {
    // Compares pointers, so one state object must serve the whole download.
    EXPECT_EQ(seen[i], seen.front());
    EXPECT_EQ(totals[i], content.size());
  }
  EXPECT_EQ(seen.front()->Bundle, bundle);
  EXPECT_EQ(seen.front()->FilePath(), "veldan.zip");
  EXPECT_EQ(seen.front()->DownloadedSize.load(), content.size());

  // A second call starts from a new state at zero, not from the first call's count.
  seen.clear();
  auto again = su::Artifact(
      *u, bundle, [&](progress::ProgressCallbackActionType, const progress::StatePtr& st) { seen.push_back(st); });
  ASSERT_TRUE(again.has_value());
  ASSERT_FALSE(seen.empty());
  // The count is read after the download ends, so one carried over from the first call would stand
  // at 200000 and exceed the limit of 100000.
  EXPECT_LE(seen.front()->DownloadedSize.load(), content.size());
}

TEST(Artifact, BodyLongerThanTheManifestSaysIsRefused) {
  HttpServer server;
  server.Serve("/files/veldan.zip", std::string(100000, 'z'));
  auto bundle = std::make_shared<manifest::Bundle>();
  // The digest matches the full body of 100000 bytes, which leaves the declared size of 40 as the
  // only mismatch.
  bundle->Files = {servedFile(server, "veldan.zip", std::string(100000, 'z'), 40)};
  auto got = su::Artifact(*client(), bundle, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "download " + bundle->Files[0].Url + ": body is longer than its manifest size of 40 bytes");
}

TEST(Artifact, DigestMismatchIsPassedOnUnchanged) {
  HttpServer server;
  server.Serve("/files/veldan.zip", "tampered");
  auto bundle = std::make_shared<manifest::Bundle>();
  // Both words are 8 bytes long, so the size agrees and only the digest can fail.
  bundle->Files = {servedFile(server, "veldan.zip", "original", 8)};
  auto got = su::Artifact(*client(), bundle, nullptr);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "downloaded file has incorrect hash");
}

// A download cut short fails with the client's error, whatever the manifest says of its size.
TEST(Artifact, DownloadCutShortIsPassedOnUnchanged) {
  using veldan::testing::Fault;
  for (const Fault fault : {Fault::Short, Fault::Reset}) {
    SCOPED_TRACE(veldan::testing::FaultName(fault));
    veldan::testing::FaultHost host;
    const std::string zip(4096, 'z');
    host.Serve("/files/veldan.zip", zip);
    host.Break("/files/veldan.zip", fault);
    auto bundle = std::make_shared<manifest::Bundle>();
    manifest::File& f = bundle->Files.emplace_back();
    f.Path = "veldan.zip";
    f.Url = host.url() + "/files/veldan.zip";
    f.Size = static_cast<int64_t>(zip.size());
    f.Sha256 = Sha256Hex(zip);
    auto u = client();
    const auto ignore = [](progress::ProgressCallbackActionType, const progress::StatePtr&) {};
    auto got = su::Artifact(*u, bundle, ignore);
    ASSERT_FALSE(got.has_value());
    // Only the prefix is compared, because the text after it may differ between the two faults.
    EXPECT_TRUE(got.error().Message().starts_with("Get \"" + f.Url + "\": ")) << got.error().Message();
    // Lifting the fault while keeping the same updater and bundle shows that the failed attempt
    // does not spoil the next one.
    host.Break("/files/veldan.zip", Fault::None);
    EXPECT_TRUE(su::Artifact(*u, bundle, ignore)) << "nothing kept: the next attempt fetches again";
  }
}

}  // namespace
