// Signed channels through the built launchers: veldan-signed trusts the two test keys, veldan
// trusts none. The channel is published as an operator would (veldan-publish's library into a
// publication directory) and served by veldan-devserver, which signs the catalogue it serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/publish/publish.hpp"
#include "internal/signing/key.hpp"
#include "internal/signing/signature.hpp"
#include "tests/e2e/world.hpp"
#include "tests/support/devserver.hpp"

namespace veldan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

std::string jreName() { return std::string("quorin/jre-17-") + buildinfo::buildOS + "-" + buildinfo::buildArch; }
std::string updateName() { return std::string("orkam/veldan-") + buildinfo::buildOS; }

signing::PrivateKey testKey(int n) { return std::move(*signing::PrivateKey::Load(TestKeyPath(n))); }

class SignedWorld {
 public:
  TempDir tmp;
  const std::string pub = tmp / "pub", base = tmp / "base", record = tmp / "java-record.txt";
  const signing::PrivateKey manifestKey = testKey(1);
  std::unique_ptr<DevServer> srv;
  std::string api;  // where the launcher asks for the catalogue: srv's unless a test moves it

  // catalogueKey: the private key file the dev server signs the catalogue with, "" for none.
  explicit SignedWorld(const std::string& catalogueKey = TestKeyPath(2)) {
    fs::create_directories(pub);
    WriteFile(tmp / "channels.json",
              R"({"default":"live","channels":{"live":{"updater":"{{base}}/bundles","java":17,"client":"game/client",)"
              R"("client_main_class":"app.Main","environment":"live"}}})");
    srv = Serve(catalogueKey);
    api = srv->url;
  }

  // A dev server of the publication whose catalogue is signed with catalogueKey.
  std::unique_ptr<DevServer> Serve(const std::string& catalogueKey) {
    std::vector<std::string> args = {"--dir", pub, "--channels", tmp / "channels.json"};
    if (!catalogueKey.empty()) args.insert(args.end(), {"--sign-key", catalogueKey});
    return std::make_unique<DevServer>(args);
  }

  struct Published {
    std::string manifestPath;  // in the publication
    std::string manifest;
    int64_t serial = 0;
  };

  // Publishes files as version of bundle, signed by the manifest key unless told otherwise.
  Published Publish(const std::string& bundle, const std::string& version,
                    const std::map<std::string, std::string>& files, bool sign = true,
                    std::optional<signing::Time> expires = std::nullopt) {
    const std::string src = tmp / ("src/" + std::to_string(sources_++));
    for (const auto& [path, content] : files) WriteFile(src + "/" + path, content, 0755);
    publish::Options o;
    o.source = src;
    o.out = pub;
    o.bundle = bundle;
    o.baseUrl = srv->url;
    o.name = bundle;
    o.code = bundle.substr(bundle.rfind('/') + 1);
    o.version = version;
    o.signKey = sign ? &manifestKey : nullptr;
    o.expires = expires;
    auto r = publish::Publish(o);
    if (!r) throw std::runtime_error(r.error().Message());
    return {r->manifestPath, r->manifest, r->serial};
  }

  void PublishGame(bool sign = true) {
    Publish(jreName(), "17", {{"bin/java", StubJava()}, {"lib/modules", "runtime modules"}}, sign);
    Publish("game/client", "1", {{"tessik/lib/game.jar", "client v1"}}, sign);
    // The launcher's own bundle at the running major version: checked, no update required.
    Publish(updateName(), std::string(buildinfo::appVersion) + ".9", {{"veldan.zip", "zip"}}, sign);
  }

  RunResult Launch(const std::string& program) {
    ::unlink(record.c_str());
    RunOptions opts;
    opts.env = {"VELDAN_TEST_RECORD=" + record, "NO_COLOR=1"};
    opts.unset = {"VELDAN_UPDATED"};
    return Run(program, {"--no-gui", "--api-url", api, "--base-path", base}, opts);
  }
  bool JavaStarted() {
    return WaitFor([&] { return Exists(record); }, 10s);
  }

 private:
  int sources_ = 0;
};

TEST(SignedChannel, LaunchersWithAndWithoutKeysAgainstSignedAndUnsignedPublications) {
  struct Row {
    const char* name;
    bool signedLauncher;
    bool signedPublication;
  };
  for (const Row& row : {Row{"keys, signed", true, true}, Row{"no keys, signed", false, true},
                         Row{"no keys, unsigned", false, false}, Row{"keys, unsigned", true, false}}) {
    SCOPED_TRACE(row.name);
    SignedWorld w(row.signedPublication ? TestKeyPath(2) : "");
    w.PublishGame(row.signedPublication);
    const auto r = w.Launch(row.signedLauncher ? VeldanSignedBin() : VeldanBin());
    const std::string requests = w.srv->err();
    if (row.signedLauncher && !row.signedPublication) {
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_TRUE(has(r.out,
                      "| ERROR | Failed to fetch channels error=\"request channels: signature of the catalogue: "
                      "no signature at " +
                          w.srv->url + "/api/channels.sig/"))
          << r.out;
      EXPECT_FALSE(Exists(w.base + "/game")) << "installed from an unsigned catalogue";
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(w.JavaStarted()) << r.out;
    EXPECT_EQ(ReadFile(w.base + "/game/client/tessik/lib/game.jar"), "client v1");
    if (row.signedLauncher) {
      // The catalogue, the launcher's own manifest, the runtime's and the client's.
      EXPECT_EQ(count(r.out, "| INFO  | Signature accepted"), 4) << r.out;
      const std::string serials = ReadFile(w.base + "/.veldan/serials.json");
      for (const std::string& name : {std::string("game/client"), jreName(), updateName()}) {
        EXPECT_TRUE(has(serials, "\"" + name + "\":")) << serials;
      }
      EXPECT_TRUE(has(serials, "\"catalogue\":")) << serials;
    } else {
      // A launcher without keys never asks for a signature.
      EXPECT_FALSE(has(requests, "sig/")) << requests;
      EXPECT_FALSE(Exists(w.base + "/.veldan/serials.json"));
    }
  }
}

// From an installation of the signed channel, each attack is refused with status 1 and its
// error in the log, and leaves every file of the installation (its serial records included)
// as it was; then the publication is put back for the next.
TEST(SignedChannel, RefusedDocumentsLeaveTheInstallationAsItWas) {
  SignedWorld w;
  w.PublishGame();
  const auto installed = w.Launch(VeldanSignedBin());
  ASSERT_EQ(installed.status, 0) << installed.out;
  ASSERT_TRUE(w.JavaStarted());
  const std::string clientDir = w.pub + "/manifests/game/client";
  const std::string v1 = ReadFile(clientDir + "/index.json");
  auto restore = [&] { WriteFile(clientDir + "/index.json", v1); };
  auto sigOf = [&](const std::string& bundle, const std::string& manifest) {
    return w.pub + "/" + publish::SignaturePath(bundle, Sha256Hex(manifest));
  };
  auto copy = [](const std::string& from, const std::string& to) { WriteFile(to, ReadFile(from)); };
  std::unique_ptr<DevServer> untrusted;

  struct Attack {
    const char* name;
    std::function<void()> apply;
    std::string want;  // in the log
    std::function<void()> undo;
  };
  const std::string syncFailed = "| ERROR | Failed to sync bundle error=\"signature of manifest game/client: ";
  const std::vector<Attack> attacks = {
      {"a manifest byte changed, the signature moved to its new address",
       [&] {
         std::string tampered = v1;
         tampered[tampered.find("\"Version\": \"1\"") + 12] = '9';
         WriteFile(clientDir + "/index.json", tampered);
         copy(sigOf("game/client", v1), sigOf("game/client", tampered));
       },
       syncFailed + "signed for other bytes (sha256 " + Sha256Hex(v1) + ")", restore},
      {"a manifest without signature",
       [&] {
         w.Publish("game/client", "2", {{"tessik/lib/game.jar", "client v2"}}, false);
       },
       syncFailed + "no signature at " + w.srv->url + "/bundles/game/client/sig/", restore},
      {"another bundle's manifest and signature (mix-and-match)",
       [&] {
         const std::string jre = ReadFile(w.pub + "/" + publish::ManifestPath(jreName()));
         WriteFile(clientDir + "/index.json", jre);
         copy(sigOf(jreName(), jre), sigOf("game/client", jre));
       },
       syncFailed + "signed for manifest " + jreName() + ", not for this one", restore},
      {"an expired manifest (freeze)",
       [&] {
         w.Publish("game/client", "2", {{"tessik/lib/game.jar", "client v2"}}, true, signing::Now() - 1h);
       },
       syncFailed + "expired at ", restore},
      {"a launcher manifest without signature",
       [&] {
         w.Publish(updateName(), "9999-1", {{"veldan.zip", "next"}}, false);
       },
       "| ERROR | Failed to check updates error=\"signature of manifest " + updateName() + ": no signature at ",
       [&] {
         w.Publish(updateName(), std::string(buildinfo::appVersion) + ".9", {{"veldan.zip", "zip"}});
       }},
      {"a catalogue signed by an untrusted key",
       [&] {
         auto other = signing::PrivateKey::Generate();
         ASSERT_TRUE(other && !other->Save(w.tmp / "untrusted.pem"));
         untrusted = w.Serve(w.tmp / "untrusted.pem");
         w.api = untrusted->url;
       },
       "| ERROR | Failed to fetch channels error=\"request channels: signature of the catalogue: signed by untrusted "
       "key ",
       [&] { w.api = w.srv->url; }},
  };
  for (const auto& a : attacks) {
    SCOPED_TRACE(a.name);
    // The launcher's own manifest is republished by one undo: its record rises, rightly.
    const auto before = Tree(w.base);
    a.apply();
    const auto r = w.Launch(VeldanSignedBin());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, a.want)) << r.out;
    EXPECT_TRUE(has(r.out, "| ERROR | Veldan failed")) << r.out;
    EXPECT_FALSE(Exists(w.record)) << "the game started";
    EXPECT_EQ(Tree(w.base), before);
    a.undo();
    ASSERT_EQ(w.Launch(VeldanSignedBin()).status, 0) << "the publication was not put back";
    // The game runs on its own: its record must be in before the next attack looks for none.
    ASSERT_TRUE(w.JavaStarted());
  }
}

TEST(SignedChannel, OlderManifestServedAfterANewerOneWasInstalledIsRefused) {
  SignedWorld w;
  w.PublishGame();
  const std::string clientManifest = w.pub + "/" + publish::ManifestPath("game/client");
  const std::string v1 = ReadFile(clientManifest);
  ASSERT_EQ(w.Launch(VeldanSignedBin()).status, 0);
  ASSERT_TRUE(w.JavaStarted());
  const auto v2 = w.Publish("game/client", "2", {{"tessik/lib/game.jar", "client v2"}});
  const auto updated = w.Launch(VeldanSignedBin());
  ASSERT_EQ(updated.status, 0) << updated.out;
  ASSERT_TRUE(w.JavaStarted());
  ASSERT_EQ(ReadFile(w.base + "/game/client/tessik/lib/game.jar"), "client v2");
  const auto installed = Tree(w.base);

  // The previous version and its genuine signature, served again.
  WriteFile(clientManifest, v1);
  const auto r = w.Launch(VeldanSignedBin());
  EXPECT_EQ(r.status, 1) << r.out;
  const auto old = signing::Decode(ReadFile(w.pub + "/" + publish::SignaturePath("game/client", Sha256Hex(v1))));
  ASSERT_TRUE(old);
  EXPECT_TRUE(has(r.out, "| ERROR | Failed to sync bundle error=\"signature of manifest game/client: serial " +
                             std::to_string(old->statement.serial) + " is lower than " + std::to_string(v2.serial) +
                             " accepted before: an older version served again\""))
      << r.out;
  EXPECT_EQ(Tree(w.base), installed);
  EXPECT_FALSE(Exists(w.record));
}

}  // namespace
}  // namespace veldan::testing
