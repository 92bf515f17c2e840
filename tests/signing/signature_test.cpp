// Keys, the signature document and the check of one signature against one document.
#include "internal/signing/signature.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "internal/signing/key.hpp"
#include "tests/support/support.hpp"

namespace veldan::signing {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

PrivateKey testKey(int n) {
  auto key = PrivateKey::Load(testing::TestKeyPath(n));
  if (!key) throw std::runtime_error(key.error().Message());
  return std::move(*key);
}

Statement statement(std::string body, std::string name = "game/client", int64_t serial = 7) {
  return Statement{.kind = fetch::Kind::Manifest,
                   .name = std::move(name),
                   .serial = serial,
                   .expires = std::nullopt,
                   .sha256 = testing::Sha256Hex(body)};
}

Signature signedBy(const PrivateKey& key, const Statement& s) {
  auto doc = Sign(s, key);
  if (!doc) throw std::runtime_error(doc.error().Message());
  auto sig = Decode(*doc);
  if (!sig) throw std::runtime_error(sig.error().Message());
  return *sig;
}

TEST(KeyTest, GeneratedKeySavedPrivatelyLoadsAsTheSameKeyAndSigns) {
  TempDir dir;
  testing::UmaskScope open(0);
  auto key = PrivateKey::Generate();
  ASSERT_TRUE(key) << key.error().Message();
  ASSERT_FALSE(key->Save(dir / "k.pem"));
  EXPECT_EQ(testing::Mode(dir / "k.pem"), 0600u);
  auto again = key->Save(dir / "k.pem");
  ASSERT_TRUE(again);
  EXPECT_NE(again.Message().find("create " + dir / "k.pem"), std::string::npos) << again.Message();

  auto loaded = PrivateKey::Load(dir / "k.pem");
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Public(), key->Public());
  auto sig = loaded->Sign("message");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Verify(key->Public(), "message", *sig));
  EXPECT_FALSE(Verify(key->Public(), "massage", *sig));
  EXPECT_FALSE(Verify(testKey(1).Public(), "message", *sig));
  EXPECT_FALSE(Verify(key->Public(), "message", sig->substr(1)));

  testing::WriteFile(dir / "junk.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_FALSE(PrivateKey::Load(dir / "junk.pem"));
  EXPECT_FALSE(PrivateKey::Load(dir / "missing.pem"));
}

// Other signers (OpenSSL's command line, libsodium, a build script) must agree with ours.
TEST(KeyTest, AgreesWithTheStandardsFirstTestVector) {
  auto pub = ParsePublicKey("ed25519:d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  ASSERT_TRUE(pub) << pub.error().Message();
  auto sig = FromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
      "65"
      "5141438e7a100b");
  ASSERT_TRUE(sig);
  EXPECT_TRUE(Verify(*pub, "", *sig));
}

TEST(KeyTest, CommittedTestKeysMatchTheirPublicHalves) {
  for (int n : {1, 2}) {
    std::string pub = testing::ReadFile(std::string(VELDAN_SOURCE_DIR) + "/tests/support/keys/test-signing-" +
                                        std::to_string(n) + ".pub");
    while (!pub.empty() && pub.back() == '\n') pub.pop_back();
    EXPECT_EQ(testKey(n).Public().String(), pub) << n;
  }
}

TEST(KeyTest, PublicKeysAndLists) {
  const std::string a = "ed25519:" + std::string(64, 'a'), b = "ed25519:" + std::string(63, '0') + "1";
  auto pa = ParsePublicKey(a);
  ASSERT_TRUE(pa);
  EXPECT_EQ(pa->String(), a);
  for (const std::string& bad :
       std::vector<std::string>{"", "ed25519:", a.substr(0, 71), a + "0", "ED25519:" + std::string(64, 'a'),
                                "ed25519:" + std::string(64, 'A'), "ed25519:" + std::string(64, 'g'),
                                "ssh-ed25519:" + std::string(64, 'a')}) {
    auto r = ParsePublicKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("invalid public key ")) << r.error().Message();
  }

  struct Case {
    std::string list;
    size_t keys;
  };
  for (const auto& c : std::vector<Case>{
           {"", 0}, {" ; ", 0}, {a, 1}, {a + ";" + b, 2}, {" " + a + "\n" + b + ";", 2}, {a + ";" + a, 1}}) {
    auto keys = ParseKeyList(c.list);
    ASSERT_TRUE(keys) << c.list;
    EXPECT_EQ(keys->size(), c.keys) << c.list;
  }
  EXPECT_FALSE(ParseKeyList(a + ";ed25519:00"));
}

TEST(SignatureTest, MessageIsTheDocumentedText) {
  Statement s = statement("x");
  s.sha256 = std::string(64, 'e');
  EXPECT_EQ(Message(s), "veldan-signature-v1\nkind=manifest\nname=game/client\nserial=7\nexpires=\nsha256=" +
                            std::string(64, 'e') + "\n");
  s.kind = fetch::Kind::Catalogue;
  s.name = "";
  s.expires = *ParseTime("2031-02-03T04:05:06Z");
  EXPECT_EQ(Message(s), "veldan-signature-v1\nkind=catalogue\nname=\nserial=7\nexpires=2031-02-03T04:05:06Z\nsha256=" +
                            std::string(64, 'e') + "\n");
}

TEST(SignatureTest, DocumentRoundTripsAndIsOneLine) {
  const PrivateKey key = testKey(1);
  Statement s = statement("body");
  s.expires = *ParseTime("2031-02-03T04:05:06Z");
  auto doc = Sign(s, key);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->find('\n'), doc->size() - 1);
  EXPECT_TRUE(doc->starts_with(R"({"v":1,"kind":"manifest","name":"game/client","serial":7,)"
                               R"("expires":"2031-02-03T04:05:06Z","sha256":")"))
      << *doc;
  auto back = Decode(*doc);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->statement.name, s.name);
  EXPECT_EQ(back->statement.serial, 7);
  EXPECT_EQ(back->statement.expires, s.expires);
  EXPECT_EQ(back->statement.sha256, s.sha256);
  EXPECT_EQ(back->key, key.Public());
  EXPECT_FALSE(Check(*back, {key.Public()}, fetch::Kind::Manifest, "game/client", testing::Sha256Hex("body"), Now()));

  EXPECT_FALSE(Sign(statement("x", "bad\nname"), key));
  Statement notDigest = statement("x");
  notDigest.sha256 = "abc";
  EXPECT_FALSE(Sign(notDigest, key));
}

TEST(SignatureTest, DecodeRefusesWhatIsNotASignatureDocument) {
  const std::string sha = std::string(64, 'a'), key = "ed25519:" + std::string(64, 'b'), sig = std::string(128, 'c');
  auto doc = [&](const std::string& fields) { return "{" + fields + "}"; };
  const std::string rest = R"("sha256":")" + sha + R"(","key":")" + key + R"(","sig":")" + sig + R"(")";
  const std::string good = doc(R"("v":1,"kind":"manifest","name":"a","serial":3,)" + rest);
  ASSERT_TRUE(Decode(good)) << Decode(good).error().Message();
  ASSERT_TRUE(Decode(" " + good + "\n"));
  ASSERT_TRUE(Decode(doc(R"("v":1,"kind":"catalogue","serial":0,"extra":[1],)" + rest)));

  for (const std::string& bad : std::vector<std::string>{
           std::string(""),
           std::string("[]"),
           good + "x",
           good + good,
           doc(R"("kind":"manifest","name":"a","serial":3,)" + rest),
           doc(R"("v":2,"kind":"manifest","name":"a","serial":3,)" + rest),
           doc(R"("v":"1","kind":"manifest","name":"a","serial":3,)" + rest),
           doc(R"("v":1,"kind":"bundle","name":"a","serial":3,)" + rest),
           doc(R"("v":1,"name":"a","serial":3,)" + rest),
           doc(R"("v":1,"kind":"manifest","name":5,"serial":3,)" + rest),
           doc(R"("v":1,"kind":"manifest","name":"a","serial":-1,)" + rest),
           doc(R"("v":1,"kind":"manifest","name":"a","serial":1.5,)" + rest),
           doc(R"("v":1,"kind":"manifest","name":"a","serial":18446744073709551615,)" + rest),
           doc(R"("v":1,"kind":"manifest","name":"a",)" + rest),
           doc(R"("v":1,"kind":"manifest","name":"a","serial":3,"expires":"tomorrow",)" + rest),
           doc(R"("v":1,"kind":"manifest","name":"a","serial":3,"sha256":"ABC","key":")" + key + R"(","sig":")" + sig +
               R"(")"),
           doc(R"("v":1,"kind":"manifest","name":"a","serial":3,"sha256":")" + sha + R"(","key":"ed25519:00","sig":")" +
               sig + R"(")"),
           doc(R"("v":1,"kind":"manifest","name":"a","serial":3,"sha256":")" + sha + R"(","key":")" + key +
               R"(","sig":"cc")"),
           doc(R"("v":1,"kind":"manifest","name":"a","serial":3,"sha256":")" + sha + R"(","key":")" + key + R"(")"),
       }) {
    auto r = Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("decode signature: ")) << r.error().Message();
  }
}

// Every way a signature fails the document it is fetched for, against one good signature.
TEST(SignatureTest, CheckRefusesEachMismatch) {
  const PrivateKey one = testKey(1), two = testKey(2);
  auto other = PrivateKey::Generate();
  ASSERT_TRUE(other);
  const std::string body = "manifest bytes", sha = testing::Sha256Hex(body);
  const Time now = Now();
  const std::vector<PublicKey> trusted = {one.Public(), two.Public()};

  struct Case {
    std::string name;
    Signature sig;
    std::string want;  // "" for accepted
  };
  Statement expiring = statement(body);
  expiring.expires = now + 1s;
  Statement expired = statement(body);
  expired.expires = now;
  Statement catalogue = statement(body, "");
  catalogue.kind = fetch::Kind::Catalogue;
  Signature tamperedSerial = signedBy(one, statement(body));
  tamperedSerial.statement.serial = 8;
  Signature tamperedSig = signedBy(one, statement(body));
  tamperedSig.sig[10] ^= 1;
  Signature claimedKey = signedBy(*other, statement(body));
  claimedKey.key = one.Public();

  const std::vector<Case> cases = {
      {"signed by the first key", signedBy(one, statement(body)), ""},
      {"signed by the second key (rotation)", signedBy(two, statement(body)), ""},
      {"expires in a second", signedBy(one, expiring), ""},
      {"untrusted key", signedBy(*other, statement(body)), "signed by untrusted key " + other->Public().String()},
      {"another signer claiming a trusted key", claimedKey, "bad signature by " + one.Public().String()},
      {"serial changed after signing", tamperedSerial, "bad signature by " + one.Public().String()},
      {"signature bytes changed", tamperedSig, "bad signature by "},
      {"another bundle's (mix-and-match)", signedBy(one, statement(body, "quorin/jre")),
       "signed for manifest quorin/jre, not for this one"},
      {"the catalogue's", signedBy(one, catalogue), "signed for the catalogue, not for manifest game/client"},
      {"other bytes", signedBy(one, statement("other bytes")),
       "signed for other bytes (sha256 " + testing::Sha256Hex("other bytes") + ")"},
      {"expired now (freeze)", signedBy(one, expired), "expired at " + FormatTime(now)},
  };
  for (const auto& c : cases) {
    const auto err = Check(c.sig, trusted, fetch::Kind::Manifest, "game/client", sha, now);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(err.Message().starts_with(c.want)) << c.name << ": " << err.Message();
    }
  }
  // A manifest's signature is no catalogue's either.
  EXPECT_EQ(Check(signedBy(one, statement(body, "")), trusted, fetch::Kind::Catalogue, "", sha, now).Message(),
            "signed for manifest \"\", not for the catalogue");
  EXPECT_FALSE(Check(signedBy(one, catalogue), trusted, fetch::Kind::Catalogue, "", sha, now));
}

TEST(SignatureTest, AddressesSerialsTimesAndDurations) {
  const std::string sha(64, 'f');
  EXPECT_EQ(SignatureURL("http://h/api/channels", sha), "http://h/api/channels.sig/" + sha);
  EXPECT_EQ(SignatureURL("http://h/bundles/game/client/", sha), "http://h/bundles/game/client/sig/" + sha);

  const Time t = *ParseTime("2024-02-29T23:59:58Z");
  EXPECT_EQ(t.time_since_epoch().count(), 1709251198);
  EXPECT_EQ(FormatTime(t), "2024-02-29T23:59:58Z");
  EXPECT_EQ(FormatTime(Time{}), "1970-01-01T00:00:00Z");
  for (const char* bad :
       {"", "2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01T24:00:00Z", "2024-01-01T00:60:00Z",
        "2024-01-01 00:00:00Z", "2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00", "2024-1-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }

  EXPECT_EQ(NextSerial(0, t), 1709251198);
  EXPECT_EQ(NextSerial(1709251198, t), 1709251199);  // twice in one second
  EXPECT_EQ(NextSerial(5, t), 1709251198);

  EXPECT_EQ(*ParseDuration("45s"), 45s);
  EXPECT_EQ(*ParseDuration("90m"), 90min);
  EXPECT_EQ(*ParseDuration("12h"), 12h);
  EXPECT_EQ(*ParseDuration("30d"), 30 * 24h);
  for (const char* bad : {"", "d", "0d", "-1d", "1w", "1.5d", "1 d", "1D", "9999999999d"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

}  // namespace
}  // namespace veldan::signing
