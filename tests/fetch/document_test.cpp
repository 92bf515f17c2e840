// Fetching a service document: what is read of the body, the cap, the verifier's place.
#include "internal/fetch/document.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "tests/support/support.hpp"

namespace veldan::fetch {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;

// Records what it was shown and refuses on request.
struct RecordingVerifier : Verifier {
  // Mutable because Verify is const, yet the test wants to see afterwards what was passed.
  mutable std::string seen;
  mutable Document doc;
  bool refuse = false;
  errors::Error Verify(httpx::Client&, const Document& d, std::string_view body) const override {
    seen.assign(body);
    doc = d;
    return refuse ? errors::New("signature refused") : errors::Error{};
  }
};

Document manifest(const std::string& url) { return Document{Kind::Manifest, "b", url}; }

TEST(Document, BodyUpToItsFirstValueWithoutWaitingForTheRest) {
  std::atomic<bool> done{false};
  testing::RawServer raw([&](int fd) {
    testing::ReadRequestHead(fd);
    // Announces 1000 bytes, sends fewer and then holds the connection. The string value contains
    // brackets and an escaped quote, so a reader that counts brackets without regard to strings
    // would stop at the wrong place.
    testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n {\"a\": \"}]\\\"\", \"b\": [1, {}]} tail");
    testing::WaitFor([&] { return done.load(); }, 20s);
  });
  auto client = httpx::NewClient(httpx::ServiceOptions());
  const auto start = std::chrono::steady_clock::now();
  auto got = Get(*client, manifest(raw.url() + "/b/"), nullptr);
  // Set before the assertions, so that a failing one does not leave the server's handler waiting
  // out its 20 seconds.
  done = true;
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, " {\"a\": \"}]\\\"\", \"b\": [1, {}]}");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the stalled rest was waited for";
}

TEST(Document, WholeBodyGoesToTheVerifierAndItsRefusalStands) {
  HttpServer srv;
  // Two values in one body: without a verifier reading may stop after the first, with one the
  // second and the last newline must arrive too.
  srv.Serve("/b/", "{\"Files\": []}\n{\"more\": 1}\n");
  auto client = httpx::NewClient();
  RecordingVerifier v;
  auto got = Get(*client, manifest(srv.url() + "/b/"), &v);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(v.seen, "{\"Files\": []}\n{\"more\": 1}\n") << "the verifier sees every byte received";
  EXPECT_EQ(v.doc.name, "b");
  EXPECT_EQ(v.doc.url, srv.url() + "/b/");

  v.refuse = true;
  got = Get(*client, manifest(srv.url() + "/b/"), &v);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "signature refused");
}

// A 404 is a successful Get whose status the caller judges. The server does send a body, so the
// empty strings show that it was neither handed on nor shown to the verifier.
TEST(Document, StatusIsReturnedUnreadAndUnverified) {
  HttpServer srv;
  srv.Serve("/gone/", "{\"error\": 1}", 404);
  auto client = httpx::NewClient();
  RecordingVerifier v;
  auto got = Get(*client, manifest(srv.url() + "/gone/"), &v);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->response.status, 404);
  EXPECT_EQ(got->body, "");
  EXPECT_EQ(v.seen, "");
}

TEST(Document, BodyBeyondTheCapIsRefused) {
  HttpServer srv;
  // The document is 1 + 5000 + 2 = 5003 bytes long, and the padding lies inside the array, so its
  // value cannot end before the cap of 1000.
  srv.Serve("/big/", "[" + std::string(5000, ' ') + "1]");
  srv.Serve("/small/", "[1]");
  auto client = httpx::NewClient();
  const RecordingVerifier verifier;
  // Run without and with a verifier, because the two differ in how much of the body is read. The
  // casts give the list one element type.
  for (const Verifier* v : {static_cast<const Verifier*>(nullptr), static_cast<const Verifier*>(&verifier)}) {
    auto got = Get(*client, manifest(srv.url() + "/big/"), v, 1000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "read " + srv.url() + "/big/: document is longer than 1000 bytes");
    EXPECT_TRUE(Get(*client, manifest(srv.url() + "/small/"), v, 1000));
  }
}

TEST(Document, ABodyThatEndsWithItsValueKeepsTheConnection) {
  HttpServer srv;
  srv.Serve("/a/", "{\"n\": 1}\n");
  auto client = httpx::NewClient();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Get(*client, manifest(srv.url() + "/a/"), nullptr));
  const auto seen = srv.requests();
  ASSERT_EQ(seen.size(), 3u);
  // The same client port on the first and the last request means that one connection served them.
  EXPECT_EQ(seen[0].remotePort, seen[2].remotePort);
}

TEST(Document, TransportErrorPassesUnchanged) {
  auto client = httpx::NewClient();
  auto got = Get(*client, manifest("http://127.0.0.1:1/b/"), nullptr);
  ASSERT_FALSE(got);
  // Only the prefix is compared, since the reason after it comes from the transport.
  EXPECT_TRUE(got.error().Message().starts_with("Get \"http://127.0.0.1:1/b/\": ")) << got.error().Message();
}

}  // namespace
}  // namespace veldan::fetch
