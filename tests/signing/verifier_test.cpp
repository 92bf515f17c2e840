// The verifier as the launcher uses it, against a loopback service, and the serial records it
// keeps under the base path.
#include "internal/signing/verifier.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/channel/channel.hpp"
#include "internal/signing/serials.hpp"
#include "internal/signing/signature.hpp"
#include "internal/state/state.hpp"
#include "internal/updater/updater.hpp"
#include "tests/support/logcapture.hpp"
#include "tests/support/support.hpp"

namespace veldan::signing {
namespace {

using testing::HttpServer;
using testing::TempDir;

const PrivateKey& key() {
  static const PrivateKey k = std::move(*PrivateKey::Load(testing::TestKeyPath(1)));
  return k;
}

std::string signature(fetch::Kind kind, const std::string& name, int64_t serial, std::string_view body) {
  return *Sign(
      Statement{
          .kind = kind, .name = name, .serial = serial, .expires = std::nullopt, .sha256 = testing::Sha256Hex(body)},
      key());
}

std::string manifestBody(const std::string& version) { return R"({"Version":")" + version + R"(","Files":[]})"; }

// Serves the manifest of name at /b/<name>/ with the signature given beside it.
void serveManifest(HttpServer& srv, const std::string& name, const std::string& body, const std::string& sig) {
  srv.Serve("/b/" + name + "/", body, 200, "application/json");
  srv.Serve("/b/" + name + "/sig/" + testing::Sha256Hex(body), sig, 200, "application/json");
}

struct Installation {
  TempDir tmp;
  std::string base = tmp / "base";
  fetch::VerifierPtr verifier = NewVerifier({key().Public()}, base);

  errors::Result<manifest::BundlePtr> manifest(const HttpServer& srv, const std::string& name) {
    updater::Options opts;
    opts.verifier = verifier;
    // A fresh client per fetch, as every run has: no manifest is cached between them.
    return updater::NewUpdater(srv.url() + "/b", base, opts)->GetBundle(name);
  }
  int64_t record(fetch::Kind kind, const std::string& name) const {
    return *Serials(state::SerialsPath(base)).Highest(kind, name);
  }
};

TEST(VerifierTest, SignedManifestIsTakenAndItsSerialRecordedUnderTheBasePath) {
  HttpServer srv;
  Installation inst;
  testing::LogCapture log;
  const std::string body = manifestBody("1");
  serveManifest(srv, "game/client", body, signature(fetch::Kind::Manifest, "game/client", 5, body));
  auto got = inst.manifest(srv, "game/client");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Version, "1");
  EXPECT_EQ(inst.record(fetch::Kind::Manifest, "game/client"), 5);
  EXPECT_TRUE(testing::Exists(inst.base + "/.veldan/serials.json"));
  EXPECT_EQ(
      log.count("Signature accepted document=manifest key=" + key().Public().String() + " name=game/client serial=5"),
      1)
      << log.text();
}

TEST(VerifierTest, OlderSerialAfterANewerOneIsRefusedAndTheRecordStays) {
  HttpServer srv;
  Installation inst;
  const std::string v1 = manifestBody("1"), v2 = manifestBody("2");
  const std::string sig1 = signature(fetch::Kind::Manifest, "game/client", 10, v1);
  serveManifest(srv, "game/client", v2, signature(fetch::Kind::Manifest, "game/client", 11, v2));
  ASSERT_TRUE(inst.manifest(srv, "game/client"));

  serveManifest(srv, "game/client", v1, sig1);  // the previous version, served again
  auto old = inst.manifest(srv, "game/client");
  ASSERT_FALSE(old);
  EXPECT_EQ(
      old.error().Message(),
      "signature of manifest game/client: serial 10 is lower than 11 accepted before: an older version served again");
  EXPECT_EQ(inst.record(fetch::Kind::Manifest, "game/client"), 11);

  // The same version again is no rollback, and records are per document.
  serveManifest(srv, "game/client", v2, signature(fetch::Kind::Manifest, "game/client", 11, v2));
  EXPECT_TRUE(inst.manifest(srv, "game/client"));
  serveManifest(srv, "quorin/jre", v1, signature(fetch::Kind::Manifest, "quorin/jre", 3, v1));
  EXPECT_TRUE(inst.manifest(srv, "quorin/jre"));
}

TEST(VerifierTest, TwoServicesWithTheSameNamesKeepTheirOwnRecords) {
  HttpServer beta, live;
  Installation inst;
  const std::string v1 = manifestBody("1"), v2 = manifestBody("2");
  serveManifest(beta, "game/client", v2, signature(fetch::Kind::Manifest, "game/client", 900, v2));
  serveManifest(live, "game/client", v1, signature(fetch::Kind::Manifest, "game/client", 60, v1));
  ASSERT_TRUE(inst.manifest(beta, "game/client"));
  auto got = inst.manifest(live, "game/client");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(inst.manifest(beta, "game/client"));

  // Each service's older document is still an older version served again.
  serveManifest(live, "game/client", v2, signature(fetch::Kind::Manifest, "game/client", 59, v2));
  auto replay = inst.manifest(live, "game/client");
  ASSERT_FALSE(replay);
  EXPECT_EQ(
      replay.error().Message(),
      "signature of manifest game/client: serial 59 is lower than 60 accepted before: an older version served again");
}

TEST(VerifierTest, MissingOversizedAndForeignSignaturesAreRefused) {
  HttpServer srv;
  Installation inst;
  const std::string body = manifestBody("1"), sha = testing::Sha256Hex(body);
  const std::string sigURL = srv.url() + "/b/game/client/sig/" + sha;

  srv.Serve("/b/game/client/", body, 200, "application/json");
  auto missing = inst.manifest(srv, "game/client");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "signature of manifest game/client: no signature at " + sigURL + " (404 Not Found)");

  srv.Serve("/b/game/client/sig/" + sha, std::string(maxSignatureBytes + 1, ' '), 200, "application/json");
  auto huge = inst.manifest(srv, "game/client");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(),
            "signature of manifest game/client: read " + sigURL + ": document is longer than 65536 bytes");

  serveManifest(srv, "game/client", body, signature(fetch::Kind::Manifest, "quorin/jre", 1, body));
  auto foreign = inst.manifest(srv, "game/client");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(),
            "signature of manifest game/client: signed for manifest quorin/jre, not for this one");

  // A sound signature with more after it: past the size limit, or a second JSON value.
  const std::string good = signature(fetch::Kind::Manifest, "game/client", 1, body);
  srv.Serve("/b/game/client/sig/" + sha, good + std::string(maxSignatureBytes, ' '), 200, "application/json");
  auto padded = inst.manifest(srv, "game/client");
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error().Message(),
            "signature of manifest game/client: read " + sigURL + ": document is longer than 65536 bytes");
  srv.Serve("/b/game/client/sig/" + sha, good + "\n" + good, 200, "application/json");
  auto twice = inst.manifest(srv, "game/client");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Message().starts_with("signature of manifest game/client: decode signature: "))
      << twice.error().Message();

  srv.Serve("/b/game/client/sig/" + sha, "{}", 200, "application/json");
  auto junk = inst.manifest(srv, "game/client");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "signature of manifest game/client: decode signature: no format version \"v\"");

  // Nothing refused left a record.
  EXPECT_FALSE(testing::Exists(inst.base + "/.veldan/serials.json"));
}

TEST(VerifierTest, CatalogueRefusalGoesThroughTheCataloguesOwnError) {
  HttpServer srv;
  Installation inst;
  const std::string body = R"({"default":"live","channels":{"live":{"java":17}}})";
  srv.Serve("/api/channels", body, 200, "application/json");
  srv.Serve("/api/channels.sig/" + testing::Sha256Hex(body), signature(fetch::Kind::Manifest, "game/client", 4, body),
            200, "application/json");
  auto refused = channel::Fetch(srv.url(), httpx::ServiceOptions(), inst.verifier.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "request channels: signature of the catalogue: signed for manifest game/client, not for the catalogue");

  srv.Serve("/api/channels.sig/" + testing::Sha256Hex(body), signature(fetch::Kind::Catalogue, "", 4, body), 200,
            "application/json");
  auto cfg = channel::Fetch(srv.url(), httpx::ServiceOptions(), inst.verifier.get());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Default, "live");
  EXPECT_EQ(inst.record(fetch::Kind::Catalogue, ""), 4);
}

// The early check refuses what the full one refuses, with the same text, and changes nothing:
// no record raised or set aside, no line logged. The turn's check of what it fetched raises the
// record and logs, and meets a serial raised since.
TEST(VerifierTest, CheckAheadRefusesAsTheTurnDoesAndChangesNothing) {
  HttpServer srv;
  Installation inst;
  testing::LogCapture log;
  const std::string body = manifestBody("1"), sha = testing::Sha256Hex(body);
  const fetch::Document doc{fetch::Kind::Manifest, "game/client", srv.url() + "/b/game/client/"};
  auto client = httpx::NewClient(httpx::Options());
  const std::string serials = state::SerialsPath(inst.base);

  struct Case {
    const char* name;
    std::string sig;  // "" serves none
  };
  for (const Case& c : {Case{"missing", ""}, Case{"foreign", signature(fetch::Kind::Manifest, "quorin/jre", 1, body)},
                        Case{"junk", "{}"}}) {
    SCOPED_TRACE(c.name);
    srv.Serve("/b/game/client/sig/" + sha, c.sig, c.sig.empty() ? 404 : 200, "application/json");
    auto early = inst.verifier->CheckAhead(*client, doc, sha);
    ASSERT_FALSE(early);
    const errors::Error full = inst.verifier->VerifyDigest(*client, doc, sha);
    ASSERT_TRUE(full);
    EXPECT_EQ(early.error().Message(), full.Message());
  }

  // A file that is not the launcher's stays where it is, unlogged, and counts as no record.
  testing::WriteFile(serials, "not json");
  serveManifest(srv, "game/client", body, signature(fetch::Kind::Manifest, "game/client", 5, body));
  auto early = inst.verifier->CheckAhead(*client, doc, sha);
  ASSERT_TRUE(early) << early.error().Message();
  EXPECT_EQ(testing::ReadFile(serials), "not json");
  EXPECT_EQ(log.text(), "");

  // Another launcher raises the record between the two checks: the turn refuses.
  ASSERT_FALSE(Serials(serials).Accept(fetch::Kind::Manifest, "game/client", 6, doc.url));
  EXPECT_EQ(
      inst.verifier->VerifyChecked(doc, sha, *early).Message(),
      "signature of manifest game/client: serial 5 is lower than 6 accepted before: an older version served again");
  // Without that record the turn accepts what the early check fetched, as a fetch of its own.
  std::filesystem::remove(serials);
  srv.clearRequests();
  EXPECT_FALSE(inst.verifier->VerifyChecked(doc, sha, *early));
  EXPECT_EQ(srv.requests().size(), 0u) << "the signature fetched again";
  EXPECT_EQ(inst.record(fetch::Kind::Manifest, "game/client"), 5);
  EXPECT_EQ(
      log.count("Signature accepted document=manifest key=" + key().Public().String() + " name=game/client serial=5"),
      1)
      << log.text();
}

TEST(SerialsTest, RecordsOnlyRiseAndSurviveAsOneWholeFile) {
  TempDir tmp;
  const std::string path = tmp / "base/.veldan/serials.json";
  const Serials s(path);
  EXPECT_EQ(*s.Highest(fetch::Kind::Catalogue, ""), 0);
  ASSERT_FALSE(s.Accept(fetch::Kind::Catalogue, "", 9));  // makes the folders
  ASSERT_FALSE(s.Accept(fetch::Kind::Manifest, "game/client", 4));
  ASSERT_FALSE(s.Accept(fetch::Kind::Manifest, "game/client", 3));
  EXPECT_EQ(*Serials(path).Highest(fetch::Kind::Catalogue, ""), 9);
  EXPECT_EQ(*Serials(path).Highest(fetch::Kind::Manifest, "game/client"), 4);
  EXPECT_EQ(*Serials(path).Highest(fetch::Kind::Manifest, "game"), 0);
  EXPECT_EQ(testing::ReadFile(path), "{\"catalogue\":9,\"manifests\":{\"game/client\":4}}\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "base/.veldan"), {}), 1) << "a temporary stayed";

  // Not the launcher's writing: set aside, and the records start afresh.
  testing::LogCapture log;
  testing::WriteFile(path, "{\"catalogue\":\"nine\"}");
  EXPECT_EQ(*s.Highest(fetch::Kind::Catalogue, ""), 0);
  EXPECT_EQ(testing::ReadFile(path + ".bad"), "{\"catalogue\":\"nine\"}");
  EXPECT_EQ(log.count("Signature serials unreadable, starting afresh"), 1) << log.text();
  ASSERT_FALSE(s.Accept(fetch::Kind::Catalogue, "", 2));
  EXPECT_EQ(*s.Highest(fetch::Kind::Catalogue, ""), 2);

  // A serial no signature can carry is no record either: read as -1 it would reset the floor.
  testing::WriteFile(path, "{\"catalogue\":18446744073709551615}");
  EXPECT_EQ(*s.Highest(fetch::Kind::Catalogue, ""), 0);
  EXPECT_EQ(testing::ReadFile(path + ".bad"), "{\"catalogue\":18446744073709551615}");
  EXPECT_EQ(log.count("Signature serials unreadable, starting afresh"), 2) << log.text();

  // Neither a folder nor a FIFO in the file's place is read (a FIFO would block): each is taken
  // out of the way and the records are written anew.
  for (const bool fifo : {false, true}) {
    std::filesystem::remove_all(path);
    if (fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    } else {
      std::filesystem::create_directories(path + "/inside");
    }
    EXPECT_EQ(*s.Highest(fetch::Kind::Catalogue, ""), 0);
    ASSERT_FALSE(s.Accept(fetch::Kind::Catalogue, "", 3));
    EXPECT_EQ(*Serials(path).Highest(fetch::Kind::Catalogue, ""), 3);
  }
  EXPECT_EQ(log.count("Replaced an entry of the launcher's folder"), 2) << log.text();
}

// Two services publishing the same names never block each other; a replay from either is still
// refused by its own record, and a record by name alone from earlier launchers bounds every
// service until one of them takes it over.
TEST(SerialsTest, RecordsAreKeptPerDocumentAddress) {
  TempDir tmp;
  const std::string path = tmp / "base/.veldan/serials.json";
  const Serials s(path);
  const std::string beta = "http://b/beta/game/client/", live = "http://b/live/game/client/";
  testing::WriteFile(path, "{\"manifests\":{\"game/client\":50}}");
  EXPECT_EQ(*s.Highest(fetch::Kind::Manifest, "game/client", beta), 50);
  EXPECT_EQ(*s.Highest(fetch::Kind::Manifest, "game/client", live), 50);
  ASSERT_FALSE(s.Accept(fetch::Kind::Manifest, "game/client", 900, beta));
  EXPECT_EQ(*s.Highest(fetch::Kind::Manifest, "game/client", beta), 900);
  EXPECT_EQ(*s.Highest(fetch::Kind::Manifest, "game/client", live), 0) << "the old record moved to beta";
  ASSERT_FALSE(s.Accept(fetch::Kind::Manifest, "game/client", 60, live));
  ASSERT_FALSE(s.Accept(fetch::Kind::Manifest, "game/client", 10, live));  // lower: changes nothing
  EXPECT_EQ(*s.Highest(fetch::Kind::Manifest, "game/client", live), 60);
  EXPECT_EQ(*s.Highest(fetch::Kind::Manifest, "game/client", beta), 900);
  EXPECT_EQ(*s.Highest(fetch::Kind::Manifest, "game/client"), 900);
  EXPECT_EQ(*s.Highest(fetch::Kind::Catalogue, "", live), 0) << "a manifest's address is no catalogue's";
  EXPECT_EQ(
      testing::ReadFile(path),
      "{\"manifests\":{\"game/client\":{\"http://b/beta/game/client/\":900,\"http://b/live/game/client/\":60}}}\n");
}

}  // namespace
}  // namespace veldan::signing
