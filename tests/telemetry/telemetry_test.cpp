/*
 * Runs telemetry senders against loopback HTTP servers and checks what arrives: how events are
 * grouped into POSTs, what a refusing or hanging server causes, how a batch is encoded, and which
 * events a file carries over to the next sender. Most tests use a one-minute interval, so that a
 * POST comes from a full batch of five, from Close or from a file's contents, not from the timer.
 * Posting happens apart from the test's thread, so tests poll with WaitFor while a sender runs and
 * read results directly once Close has returned.
 */
#include "internal/telemetry/telemetry.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <sstream>

#include "tests/support/logcapture.hpp"
#include "tests/support/support.hpp"

namespace veldan::telemetry {
namespace {

using namespace std::chrono_literals;
using veldan::testing::HttpServer;
using veldan::testing::LogCapture;
using veldan::testing::WaitFor;

// Longer than WaitFor's default of ten seconds, so a test that expects a POST for some other
// reason cannot pass thanks to a tick.
constexpr auto longInterval = std::chrono::milliseconds(60000);

// A telemetry sink that records each batch's event names.
struct Sink {
  HttpServer server;
  std::mutex mu;
  // One entry per POST in order of arrival. The handler records a batch whatever status it answers
  // with, so refused batches count here too.
  std::vector<std::vector<std::string>> batches;
  int status = 200;

  Sink() {
    server.Post("/api/orkam/telemetry", [this](const httplib::Request& req, httplib::Response& res) {
      std::vector<std::string> names;
      const auto body = nlohmann::json::parse(req.body);
      for (const auto& e : body["events"]) names.push_back(e["event"]);
      std::lock_guard lock(mu);
      batches.push_back(names);
      res.status = status;
    });
  }
  std::string url() const { return server.url() + "/api/orkam/telemetry"; }
  // Returns a copy made under the lock, so a caller can index or iterate it while the server's
  // threads add more batches.
  std::vector<std::vector<std::string>> got() {
    std::lock_guard lock(mu);
    return batches;
  }
};

// A new random session for each sender; the sinks look only at event names, so its value does not
// matter.
uuid::UUID testSession() { return *uuid::NewRandom(); }

std::vector<std::string> names(std::initializer_list<const char*> n) { return {n.begin(), n.end()}; }

TEST(Telemetry, FiveQuickEventsGoInOnePostWithoutWaitingForTheTimer) {
  Sink sink;
  auto s = NewSender(sink.url(), testSession(), "orkam", "0016-1", {}, longInterval);
  for (int i = 0; i < 5; ++i) s->SendEvent(fmt::format("E{}", i));
  ASSERT_TRUE(WaitFor([&] { return sink.got().size() == 1; }));
  EXPECT_EQ(sink.got()[0], names({"E0", "E1", "E2", "E3", "E4"}));
  s->Close();
  // Close adds an event of its own. The queue was empty by then, so the last batch holds that
  // event alone.
  EXPECT_EQ(sink.got().back(), names({"VELDAN_CLOSED"}));
}

TEST(Telemetry, ThreeEventsThenSilenceArePostedAtTheNextTick) {
  Sink sink;
  auto s = NewSender(sink.url(), testSession(), "orkam", "v", {}, 300ms);
  for (int i = 0; i < 3; ++i) s->SendEvent("E");
  // Three events are short of a batch of five, so here only the 300 ms tick can send them.
  ASSERT_TRUE(WaitFor([&] { return sink.got().size() == 1; }, 5s));
  EXPECT_EQ(sink.got()[0].size(), 3u);
  // Ticks with nothing queued post nothing.
  std::this_thread::sleep_for(700ms);
  // The 700 ms slept cover at least two ticks of 300 ms.
  EXPECT_EQ(sink.got().size(), 1u);
  s->Close();
}

TEST(Telemetry, TwelveEventsAndCloseArePostedAsFiveFiveThree) {
  Sink sink;
  auto s = NewSender(sink.url(), testSession(), "orkam", "v", {}, longInterval);
  for (int i = 0; i < 12; ++i) s->SendEvent("E");
  s->Close();
  // No WaitFor is needed: Close returns only after everything queued was posted. The 12 events and
  // VELDAN_CLOSED make 13, sent as 5, 5 and 3.
  const auto got = sink.got();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 5u);
  EXPECT_EQ(got[1].size(), 5u);
  EXPECT_EQ(got[2], names({"E", "E", "VELDAN_CLOSED"}));
}

TEST(Telemetry, RejectedBatchIsLoggedOnceAndNotRetried) {
  LogCapture log;
  Sink sink;
  sink.status = 500;
  auto s = NewSender(sink.url(), testSession(), "orkam", "v", {}, longInterval);
  for (int i = 0; i < 5; ++i) s->SendEvent("A");
  // Waits for the log line, not for the sink's batch: the sink records a batch before the sender
  // has seen the reply, and the status must not change until the 500 has been delivered.
  ASSERT_TRUE(WaitFor([&] { return log.count("Telemetry server rejected batch") == 1; }));
  sink.status = 204;
  for (int i = 0; i < 5; ++i) s->SendEvent("B");
  s->Close();
  const auto got = sink.got();
  ASSERT_EQ(got.size(), 3u);  // A*5, B*5, CLOSED; the rejected one was not sent again
  EXPECT_EQ(got[1][0], "B");
  EXPECT_EQ(log.count("Telemetry server rejected batch"), 1);
  EXPECT_EQ(log.count("code=500"), 1);
  EXPECT_EQ(log.count("| ERROR |"), 1);  // 204 is delivered quietly
  // Logged once per POST whatever the reply, hence three times here with one refusal.
  EXPECT_EQ(log.count("Send telemetry batch events="), 3);
}

TEST(Telemetry, HangingPostFillsTheQueueAndFurtherEventsAreDropped) {
  LogCapture log;
  HttpServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> posts{0};
  server.Post("/t", [&](const httplib::Request&, httplib::Response& res) {
    ++posts;
    std::unique_lock lock(mu);
    // Holds the first POST open, which keeps the sender from taking more events off its queue.
    // Once release is set it stays set, so later POSTs pass straight through.
    cv.wait(lock, [&] { return release; });
    res.status = 204;
  });
  auto s = NewSender(server.url() + "/t", testSession(), "orkam", "v", {}, longInterval);
  for (int i = 0; i < 5; ++i) s->SendEvent("FIRST");
  // When the first POST has arrived, its five events have left the queue, so the loop below finds
  // all eventBufferSize places free and fills them exactly.
  ASSERT_TRUE(WaitFor([&] { return posts == 1; }));
  for (size_t i = 0; i < eventBufferSize; ++i) s->SendEvent("QUEUED");
  // With the queue full, SendEvent has to drop and return. If it waited for room, this thread
  // would never get to set release below.
  s->SendEvent("OVERFLOW");
  EXPECT_EQ(log.count("Telemetry queue full, dropping event event=OVERFLOW"), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  s->Close();                // waits for room, then flushes everything
  EXPECT_EQ(posts, 1 + 13);  // the first 5, then 64 queued + CLOSED = 65 in batches of 5
}

TEST(Telemetry, BatchJsonIsCompactOrderedAndEscaped) {
  uuid::UUID u;
  // Gives the bytes 0x00, 0x11, 0x22 up to 0xff (15 * 17 = 255), which print as the session string
  // in sess.
  for (size_t i = 0; i < 16; ++i) u.bytes[i] = static_cast<uint8_t>(i * 17);
  // Covers each form of extra: none, which is written as null, an update with an empty error,
  // whose key is left out, an update with an error, and the target, bundle and error kinds.
  std::vector<Event> events = {
      {u, 1700000000123, "VELDAN_TARGET_START", "0016-1", {}},
      {u, 2, "VELDAN_UPDATE_OFFERED", "0016-1", VeldanUpdate{"0016-1", "17", ""}},
      {u, 3, "VELDAN_UPDATE_FAILED", "v", VeldanUpdate{"a", "b", "x<y>&z\u2028\u2029 \xff end"}},
      {u, 4, "VELDAN_STARTED", "v", VeldanTarget{"client", "darwin", "amd64"}},
      {u, 5, "VELDAN_BUNDLE_UPDATE", "v", VeldanBundle{"https://u", "quorin/jre"}},
      {u, 6, "VELDAN_ERROR", "v", VeldanError{"boom \"q\""}},
  };
  const std::string sess = "00112233-4455-6677-8899-aabbccddeeff";
  const std::string want =
      R"({"events":[)"
      R"({"session":")" +
      sess +
      R"(","timestamp":1700000000123,"event":"VELDAN_TARGET_START","version":"0016-1","extra":null},)"
      R"({"session":")" +
      sess +
      R"(","timestamp":2,"event":"VELDAN_UPDATE_OFFERED","version":"0016-1","extra":{"from":"0016-1","to":"17"}},)"
      R"({"session":")" +
      sess +
      R"(","timestamp":3,"event":"VELDAN_UPDATE_FAILED","version":"v","extra":{"from":"a","to":"b","error":"x\u003cy\u003e\u0026z\u2028\u2029 )"
      "\xef\xbf\xbd"
      R"( end"}},)"
      R"({"session":")" +
      sess +
      R"(","timestamp":4,"event":"VELDAN_STARTED","version":"v","extra":{"target":"client","os":"darwin","arch":"amd64"}},)"
      R"({"session":")" +
      sess +
      R"(","timestamp":5,"event":"VELDAN_BUNDLE_UPDATE","version":"v","extra":{"updater":"https://u","bundle":"quorin/jre"}},)"
      R"({"session":")" +
      sess +
      R"(","timestamp":6,"event":"VELDAN_ERROR","version":"v","extra":{"error":"boom \"q\""}})"
      R"(]})";
  auto got = EncodeBatch(events);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

// Events that could not go (the sink refused them, then went away) wait in the file and go
// with the next sender before its own; once posted, the file keeps nothing.
TEST(Unsent, KeptInTheFileAndPostedFirstByTheNextSender) {
  testing::TempDir tmp;
  const std::string file = tmp.path() + "/telemetry.jsonl";
  {
    Sink refusing;
    refusing.status = 503;
    auto s = NewSender(refusing.url(), testSession(), "orkam", "v", {}, longInterval);
    s->KeepUnsentIn(file);
    for (const char* e : {"VELDAN_STARTED", "VELDAN_BUNDLE_UPDATE", "VELDAN_ERROR"}) s->SendEvent(e);
    s->Close();
    // The three events and VELDAN_CLOSED fit in one batch, so there is one POST. It is refused,
    // and all four events go to the file.
    EXPECT_EQ(refusing.got().size(), 1u);
  }
  ASSERT_TRUE(testing::Exists(file));

  Sink sink;
  auto next = NewSender(sink.url(), testSession(), "orkam", "v", {}, longInterval);
  next->KeepUnsentIn(file);
  // The four kept events are fewer than a full batch and the timer is a minute away, so this
  // passes only if the sender posts the file's events without waiting for either.
  ASSERT_TRUE(WaitFor([&] { return !sink.got().empty(); }));
  next->SendEvent("VELDAN_STARTED");
  next->Close();
  std::vector<std::string> all;
  for (const auto& b : sink.got()) all.insert(all.end(), b.begin(), b.end());
  // The first four names come from the refused sender, its VELDAN_CLOSED included; the last two
  // are the new sender's own.
  EXPECT_EQ(all, names({"VELDAN_STARTED", "VELDAN_BUNDLE_UPDATE", "VELDAN_ERROR", "VELDAN_CLOSED", "VELDAN_STARTED",
                        "VELDAN_CLOSED"}));
  EXPECT_EQ(testing::ReadFile(file), "");
}

// With nobody to post to, the file keeps the newest events within its bounds, in count and in
// bytes; a line that is no event (a torn write, a stranger's file) is skipped, not posted.
TEST(Unsent, BoundedToTheNewestAndDamagedLinesSkipped) {
  testing::TempDir tmp;
  const std::string file = tmp.path() + "/telemetry.jsonl";
  const auto keepAfter = [&](const std::string& earlier) {
    testing::WriteFile(file, earlier);
    auto s = NewSender("http://127.0.0.1:1/t", testSession(), "orkam", "v", {}, longInterval);
    // Comes before KeepUnsentIn, because a sender that may post starts sending the file's events
    // once it is given the file.
    s->StopPosting();
    s->KeepUnsentIn(file);
    s->SendEvent("E0");
    s->SendEvent("E1");
    s->Close();
    std::vector<std::string> kept;
    std::istringstream in(testing::ReadFile(file));
    // parse throws on a line that is not JSON, so a damaged line left in the file would fail the
    // test.
    for (std::string l; std::getline(in, l);) kept.push_back(nlohmann::json::parse(l)["event"]);
    return kept;
  };

  // Here maxUnsentEvents is 1000, so the file starts with OLD, a line that is not JSON, B0 to
  // B1099 and a cut last line with no newline. The 1101 valid events and this run's three make
  // 1104, so the oldest 104 go.
  std::string earlier = "{\"event\":\"OLD\"}\nnot json\n";
  for (size_t i = 0; i < maxUnsentEvents + 100; ++i) earlier += fmt::format("{{\"event\":\"B{}\"}}\n", i);
  earlier += "{\"torn\":";
  auto kept = keepAfter(earlier);
  ASSERT_EQ(kept.size(), maxUnsentEvents);
  EXPECT_EQ(kept.front(), "B103");  // OLD and B0..B102 gave way to this run's three
  EXPECT_EQ(std::vector<std::string>(kept.end() - 4, kept.end()), names({"B1099", "E0", "E1", "VELDAN_CLOSED"}));

  // Five or six events are far below the count limit, so only the byte limit can drop P0: two
  // lines of just over 400 KiB fit beside the three small ones, a third does not. Events are
  // dropped whole, never cut.
  const std::string pad(400 * 1024, 'x');
  earlier.clear();
  for (int i = 0; i < 3; ++i) earlier += fmt::format("{{\"event\":\"P{}\",\"pad\":\"{}\"}}\n", i, pad);
  EXPECT_EQ(keepAfter(earlier), names({"P1", "P2", "E0", "E1", "VELDAN_CLOSED"}));
}

// The window closed: the process ends now, with events still waiting for their batch.
TEST(Unsent, AbandonKeepsWhatWasNotPostedWithoutWaiting) {
  testing::TempDir tmp;
  const std::string file = tmp.path() + "/telemetry.jsonl";
  Sink sink;
  auto s = NewSender(sink.url(), testSession(), "orkam", "v", {}, longInterval);
  s->KeepUnsentIn(file);
  s->SendEvent("VELDAN_STARTED");
  s->SendEvent("VELDAN_BUNDLE_UPDATE");
  // Unlike Close, this adds no VELDAN_CLOSED: the file must hold just the two events sent.
  s->Abandon();
  s.reset();  // an event the task took just before is written by the task
  std::vector<std::string> kept;
  std::istringstream in(testing::ReadFile(file));
  for (std::string l; std::getline(in, l);) kept.push_back(nlohmann::json::parse(l)["event"]);
  // Both are kept; when the task takes one at the moment of Abandon, the two may stand in the
  // other order.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, names({"VELDAN_BUNDLE_UPDATE", "VELDAN_STARTED"}));
  // The sink would have accepted a POST, but two events do not fill a batch, the timer is far off,
  // and Abandon writes to the file instead of posting.
  EXPECT_TRUE(sink.got().empty());
}

}  // namespace
}  // namespace veldan::telemetry
