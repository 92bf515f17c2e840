// Publish a tree, serve it with the dev server, synchronise it with the updater.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "internal/publish/publish.hpp"
#include "internal/updater/updater.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/support.hpp"

namespace veldan {
namespace {

using testing::DevServer;
using testing::TempDir;
using testing::WriteFile;

std::set<std::string> storeObjects(const std::string& pub) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(pub + "/content", ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file()) out.insert(it->path().filename().string());
  }
  return out;
}

// The content requests the dev server has logged since offset in its standard error.
std::vector<std::string> contentRequests(const DevServer& srv, size_t offset) {
  std::vector<std::string> out;
  std::istringstream in(srv.err().substr(offset));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("GET /content/")) out.push_back(line);
  }
  return out;
}

void publishVersion(const TempDir& src, const TempDir& pub, const std::string& base, const std::string& version) {
  auto r = testing::Run(testing::ToolBin("veldan-publish"),
                        {"--source", src.path(), "--out", pub.path(), "--bundle", "quorin/client", "--base-url", base,
                         "--version", version, "--name", "Quorin", "--code", "client", "--fast-load"});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(PublishedSyncTest, FirstInstallFromTheArchiveThenOnlyTheChangedFile) {
  TempDir src, pub, base;
  WriteFile(src / "bin/java", "#!/bin/sh\nexit 0\n", 0755);
  WriteFile(src / "lib/game.jar", std::string(200000, 'g'));
  WriteFile(src / "lib/extra.jar", "extra");
  WriteFile(src / "config/options.txt", "fov=90\n");
  DevServer srv({"--dir", pub.path()});
  ASSERT_FALSE(srv.url.empty()) << srv.err();

  publishVersion(src, pub, srv.url, "1");
  std::map<std::string, progress::ProgressCallbackActionType> codes;
  auto record = [&](progress::ProgressCallbackActionType action, const progress::StatePtr& state) {
    if (action == progress::PROGRESS_FILE_OK || action == progress::PROGRESS_FILE_CORRUPT ||
        action == progress::PROGRESS_FILE_NEW) {
      codes[state->FilePath()] = action;
    }
  };
  {
    auto u = updater::NewUpdater(srv.url + "/bundles", base.path());
    const size_t mark = srv.err().size();
    {
      auto err = u->SyncSelectorString("quorin/client:game", record);
      ASSERT_FALSE(err) << err.Message() << "\n" << srv.err();
    }
    EXPECT_EQ(testing::Tree(base / "game"), testing::Tree(src.path()));
    // A first installation takes everything from the archive: one content request.
    auto bundle = u->GetBundle("quorin/client");
    ASSERT_TRUE(bundle && (*bundle)->FastLoad);
    const std::string zip = "GET /" + publish::ContentPath((*bundle)->FastLoad->Sha256) + " 200";
    ASSERT_TRUE(testing::WaitFor([&] { return !contentRequests(srv, mark).empty(); }));
    EXPECT_EQ(contentRequests(srv, mark), std::vector<std::string>{zip});
  }

  const auto before = storeObjects(pub.path());
  WriteFile(src / "lib/extra.jar", "extra, revised");
  publishVersion(src, pub, srv.url, "2");
  auto added = storeObjects(pub.path());
  for (const auto& d : before) added.erase(d);
  const std::string changed = testing::Sha256Hex("extra, revised");
  ASSERT_EQ(added.size(), 2u);  // the changed file and the new archive
  EXPECT_TRUE(added.contains(changed));

  codes.clear();
  auto u = updater::NewUpdater(srv.url + "/bundles", base.path());
  const size_t mark = srv.err().size();
  {
    auto err = u->SyncSelectorString("quorin/client:game", record);
    ASSERT_FALSE(err) << err.Message() << "\n" << srv.err();
  }
  EXPECT_EQ(testing::Tree(base / "game"), testing::Tree(src.path()));
  EXPECT_EQ(codes, (std::map<std::string, progress::ProgressCallbackActionType>{
                       {"bin/java", progress::PROGRESS_FILE_OK},
                       {"config/options.txt", progress::PROGRESS_FILE_OK},
                       {"lib/extra.jar", progress::PROGRESS_FILE_CORRUPT},
                       {"lib/game.jar", progress::PROGRESS_FILE_OK}}));
  const std::string only = "GET /" + publish::ContentPath(changed) + " 200";
  ASSERT_TRUE(testing::WaitFor([&] { return !contentRequests(srv, mark).empty(); }));
  EXPECT_EQ(contentRequests(srv, mark), std::vector<std::string>{only});
}

TEST(PublishedSyncTest, ManifestDecodesAsWritten) {
  TempDir src, pub;
  WriteFile(src / "a", "alpha");
  WriteFile(src / "d/b", "beta");
  publish::Options o;
  o.source = src.path();
  o.out = pub.path();
  o.bundle = "x";
  o.baseUrl = "https://cdn.example/pub";
  o.name = "Name";
  o.code = "code";
  o.version = "0017-2";
  o.executable = true;
  o.fastLoad = true;
  auto r = publish::Publish(o);
  ASSERT_TRUE(r) << r.error().Message();
  auto b = manifest::DecodeBundle(r->manifest);
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ((*b)->ManifestVersion, 1);
  EXPECT_EQ((*b)->Version, "0017-2");
  EXPECT_EQ((*b)->Name, "Name");
  EXPECT_EQ((*b)->Code, "code");
  EXPECT_TRUE((*b)->Executable);
  ASSERT_TRUE((*b)->FastLoad);
  EXPECT_EQ((*b)->FastLoad->Sha256, r->fastLoadSha256);
  ASSERT_EQ((*b)->Files.size(), 2u);
  EXPECT_EQ((*b)->Files[1].Path, "d/b");
  EXPECT_EQ((*b)->Files[1].Size, 4);
  EXPECT_EQ((*b)->Files[1].Sha256, testing::Sha256Hex("beta"));
  EXPECT_EQ((*b)->Files[1].Url, "https://cdn.example/pub/" + publish::ContentPath(testing::Sha256Hex("beta")));
  auto again = publish::EncodeBundle(**b);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, r->manifest);
}

}  // namespace
}  // namespace veldan
