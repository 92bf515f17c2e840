// Fetching, verifying and writing one file of a manifest.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "internal/manifest/manifest.hpp"
#include "internal/updater/updater.hpp"
#include "tests/support/support.hpp"
#include "tests/updater/recorder.hpp"

namespace veldan::updater {
namespace {

using testing::HttpServer;
using testing::Sha256Hex;
using testing::TempDir;

// Serves one file from a local HTTP server and checks what the updater makes of it: the bytes it
// returns, the progress it reports and what it writes to disk. served() registers the content and
// builds a matching one-file manifest, whose entry a test then alters to create the mismatch it
// wants. From there fetch() returns the content alone, while syncInto() also writes it under a
// directory. All fetches of one test share state, so DownloadedSize adds up across them. u is
// initialised from srv and dir, so both must stay declared before it.
struct FileFixture : ::testing::Test {
  HttpServer srv;
  TempDir dir;
  std::shared_ptr<Updater> u = NewUpdater(srv.url(), dir.path());
  test::Recorder rec;
  StatePtr state = std::make_shared<ProgressCallbackState>(std::make_shared<Bundle>());

  // A one-file manifest whose file the server serves at path.
  struct Served {
    std::shared_ptr<Bundle> bundle = std::make_shared<Bundle>();
    File* operator->() { return &bundle->Files.front(); }
    File& operator*() { return bundle->Files.front(); }
  };
  // An empty sha means the digest of content is computed, so a test that wants an empty digest
  // must clear the field afterwards. path needs its leading slash: "/big" becomes the manifest
  // path "big", while the Url keeps the slash.
  Served served(const std::string& path, const std::string& content, std::string sha = "") {
    srv.Serve(path, content);
    Served s;
    File& f = s.bundle->Files.emplace_back();
    f.Path = path.substr(1);
    f.Url = srv.url() + path;
    f.Size = static_cast<int64_t>(content.size());
    f.Sha256 = sha.empty() ? Sha256Hex(content) : sha;
    return s;
  }
  // Success returns an empty error, which tests as false, so ASSERT_FALSE(fetch(...)) asserts
  // success. On failure out keeps its earlier value.
  errors::Error fetch(Served& s, Bytes& out) {
    auto got = u->FetchFile(s.bundle, *s, Progress(state, rec.fn));
    if (!got) return got.error();
    out = *got;
    return {};
  }
  // Synchronises the one-file manifest into dest.
  errors::Error syncInto(Served& s, const std::string& dest) { return u->SyncTo(s.bundle, dest, {}, rec.fn); }
};

TEST_F(FileFixture, CachedContentIsSharedAndCountedAgain) {
  const std::string content(100000, 'x');
  auto f = served("/big", content);
  Bytes first, second;
  ASSERT_FALSE(fetch(f, first));
  EXPECT_EQ(*first, content);
  const int ticks = rec.Count(PROGRESS_DOWNLOAD_PROGRESS);
  EXPECT_GE(ticks, 1);
  EXPECT_EQ(state->DownloadedSize, content.size());

  ASSERT_FALSE(fetch(f, second));
  EXPECT_EQ(second.get(), first.get()) << "the cache is handed out, not copied";
  EXPECT_EQ(srv.count("/big"), 1);
  // Serving from the cache adds a single tick, yet counts the full size again: 100000 bytes become
  // 200000.
  EXPECT_EQ(rec.Count(PROGRESS_DOWNLOAD_PROGRESS), ticks + 1);
  EXPECT_EQ(state->DownloadedSize, 2 * content.size());
}

TEST_F(FileFixture, CachedContentFailingItsDigest) {
  auto f = served("/c", "good");
  // Plants bytes that do not match the digest of "good", so the fetch below finds them without any
  // download.
  u->Remember(f.bundle, *f, std::make_shared<const std::string>("evil"));
  Bytes out;
  auto err = fetch(f, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "downloaded file has incorrect hash");
  // The corrupt event precedes the progress here, the reverse of a download's order in
  // DigestDecides.
  EXPECT_EQ(rec.Tokens(false), (std::vector<std::string>{"CORRUPT", "DL"}));
  // The four bytes of "evil" count although they are refused, and the refusal does not lead to a
  // request.
  EXPECT_EQ(state->DownloadedSize, 4u);
  EXPECT_EQ(srv.count("/c"), 0);
}

TEST_F(FileFixture, DigestDecides) {
  struct Case {
    const char* name;
    std::string content;
    std::string sha;
    int64_t size;
    bool ok;
  };
  const std::string content = "payload";
  std::string upper = Sha256Hex(content);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::vector<Case> cases = {
      {"match, size differs", content, Sha256Hex(content), 999, true},
      {"upper-case digest", content, upper, 7, false},
      {"empty digest", content, "-", 7, false},
      {"other content's digest", content, Sha256Hex("other"), 7, false},
      {"empty body, digest of nothing", "", Sha256Hex(""), 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec.Clear();
    // A path of its own for each case keeps the request counts apart. "-" marks the empty digest,
    // because served() would replace "" with the computed one.
    auto f = served("/d" + std::to_string(n++), c.content, c.sha == "-" ? "" : c.sha);
    if (c.sha == "-") f->Sha256.clear();
    f->Size = c.size;
    Bytes out;
    // The second attempt shows whether the first was kept: one request in total if it was, two if
    // it was refused.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto err = fetch(f, out);
      EXPECT_EQ(!err, c.ok) << err.Message();
      if (!c.ok) {
        EXPECT_EQ(err.Message(), "downloaded file has incorrect hash");
      }
    }
    EXPECT_EQ(srv.count(f->Url.substr(srv.url().size())), c.ok ? 1 : 2) << "only verified content is kept";
    if (!c.ok) {
      EXPECT_EQ(rec.Tokens(), (std::vector<std::string>{"DL", "CORRUPT", "DL", "CORRUPT"}));
    }
    // An empty body brings no bytes to report while downloading, so the one tick comes from the
    // second attempt.
    if (c.content.empty()) {
      EXPECT_EQ(rec.Count(PROGRESS_DOWNLOAD_PROGRESS), 1) << "only the cached serve ticks";
    }
  }
}

TEST_F(FileFixture, StatusAndRequestErrors) {
  srv.Serve("/missing", "nope", 404);
  auto f = served("/x", "x");
  f->Url = srv.url() + "/missing";
  Bytes out;
  auto err = fetch(f, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "download " + f->Url + ": 404 Not Found");
  // The body of the 404 response, "nope", is not reported as progress.
  EXPECT_TRUE(rec.events.empty());

  f->Url = "http://127.0.0.1:1/x";
  err = fetch(f, out);
  ASSERT_TRUE(err);
  // Only the start is compared, since the rest is the connection error's own text.
  EXPECT_TRUE(err.Message().starts_with("Get \"http://127.0.0.1:1/x\": ")) << err.Message();
}

TEST_F(FileFixture, RedirectIsFollowed) {
  auto f = served("/final", "content");
  srv.Get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 302); });
  f->Url = srv.url() + "/moved";
  Bytes out;
  ASSERT_FALSE(fetch(f, out));
  EXPECT_EQ(*out, "content");
  EXPECT_EQ(srv.count("/moved"), 1);
  EXPECT_EQ(srv.count("/final"), 1);
}

TEST_F(FileFixture, StalledBodyFailsNamingTheUrl) {
  // Headers and a first chunk, then silence with the connection open.
  std::atomic<bool> done{false};
  testing::RawServer raw([&](int fd) {
    testing::ReadRequestHead(fd);
    // Promises 100 bytes and sends five.
    testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    testing::WaitFor([&] { return done.load(); }, std::chrono::seconds(20));
  });
  Options opts;
  opts.http.bodyStallTimeout = std::chrono::milliseconds(300);
  // A single attempt, so the byte count below is that of one response.
  opts.http.retries = 0;
  auto slow = NewUpdater(raw.url(), "/nonexistent", opts);
  auto b = std::make_shared<Bundle>();
  File& f = b->Files.emplace_back();
  f.Url = raw.url() + "/slow";
  f.Size = 100;
  f.Sha256 = Sha256Hex("x");
  auto got = slow->FetchFile(b, f, Progress(state, rec.fn));
  // Releases the server's handler before the assertions, as a failing ASSERT leaves the test at
  // once and the handler would wait out its 20 seconds.
  done = true;
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find(f.Url), std::string::npos) << got.error().Message();
  EXPECT_NE(got.error().Message().find("stalled"), std::string::npos) << got.error().Message();
  EXPECT_EQ(state->DownloadedSize, 5u) << "bytes read before the stall stay counted";
}

TEST_F(FileFixture, WrittenFileReplacesKeepingModeAndLeavesNoTemporary) {
  auto f = served("/w", "new content");
  f->Path = "sub/dir/w.bin";
  const std::string target = dir / "sub/dir/w.bin";
  ASSERT_FALSE(syncInto(f, dir.path()));
  EXPECT_EQ(testing::ReadFile(target), "new content");
  // The mask can only be read by setting it, so the next call puts it back. With a mask of 022 the
  // new file's mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(testing::Mode(target), 0666 & ~mask);

  // The old content is longer than the new, so leftover bytes would show, and 0750 cannot result
  // from 0666 and a mask.
  testing::WriteFile(target, "old old old old", 0750);
  ASSERT_FALSE(syncInto(f, dir.path()));
  EXPECT_EQ(testing::ReadFile(target), "new content");
  EXPECT_EQ(testing::Mode(target), 0750);
  EXPECT_EQ(testing::Tree(dir.path()).size(), 1u) << "no temporary file stays";
}

TEST_F(FileFixture, FailingDigestWritesNothing) {
  auto f = served("/w", "data");
  f->Path = "keep";
  testing::WriteFile(dir / "keep", "old");
  // The download itself succeeds; only the digest check stands between "data" and the existing
  // file.
  f->Sha256 = Sha256Hex("something else");
  ASSERT_TRUE(syncInto(f, dir.path()));
  EXPECT_EQ(testing::ReadFile(dir / "keep"), "old");
  EXPECT_EQ(testing::Tree(dir.path()).size(), 1u);
}

}  // namespace
}  // namespace veldan::updater
