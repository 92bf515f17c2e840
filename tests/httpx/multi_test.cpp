// The transfer engine: many GETs at once with their bodies whole, at most the pool's number in
// flight, and every transfer ended exactly once, also when cancelled or left running.
#include "internal/httpx/multi.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/support.hpp"

namespace veldan::httpx {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;

struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::string> bodies;
  std::map<int, errors::Error> errors;
  int done = 0;

  void wait(int n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return done >= n; });
  }
};

TEST(Multi, ManyAtOnceWithinThePoolAndEveryBodyWhole) {
  HttpServer srv;
  std::atomic<int> inFlight{0}, most{0};
  srv.Get(R"(/f/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const int now = ++inFlight;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(20ms);
    --inFlight;
    res.set_content("body " + req.matches[1].str(), "text/plain");
  });
  Results r;
  constexpr int n = 60;
  {
    Multi engine(Options{}, 6);
    for (int i = 0; i < n; ++i) {
      auto body = std::make_shared<std::string>();
      engine.Get(
          srv.url() + "/f/" + std::to_string(i), {}, [](const Response& head) { return head.status == 200; },
          [body](std::string_view chunk) {
            body->append(chunk);
            return true;
          },
          [&r, body, i](const errors::Result<Response>& res) {
            std::lock_guard lock(r.mu);
            if (res) {
              r.bodies[i] = *body;
            } else {
              r.errors[i] = res.error();
            }
            ++r.done;
            r.cv.notify_all();
          });
    }
    r.wait(n);
  }
  EXPECT_TRUE(r.errors.empty());
  ASSERT_EQ(r.bodies.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(r.bodies[i], "body " + std::to_string(i));
  EXPECT_GT(most.load(), 1) << "one at a time";
  EXPECT_LE(most.load(), 6) << "more in flight than the pool holds";
}

// Streams beyond the pool are only for an origin that answered over HTTP/2: transfers to
// several HTTP/1.1 servers still share the one pool between them.
TEST(Multi, PlainTransfersToSeveralOriginsShareThePool) {
  HttpServer a, b;
  std::atomic<int> inFlight{0}, most{0};
  auto slow = [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++inFlight;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(20ms);
    --inFlight;
    res.set_content("x", "text/plain");
  };
  a.Get("/f", slow);
  b.Get("/f", slow);
  Results r;
  constexpr int n = 40;
  {
    Multi engine(Options{}, 4, 64);
    for (int i = 0; i < n; ++i) {
      engine.Get((i % 2 ? a : b).url() + "/f", {}, {}, {}, [&r](const errors::Result<Response>& res) {
        std::lock_guard lock(r.mu);
        if (!res) r.errors[r.done] = res.error();
        ++r.done;
        r.cv.notify_all();
      });
    }
    r.wait(n);
  }
  EXPECT_EQ(r.done, n);
  EXPECT_TRUE(r.errors.empty());
  EXPECT_GT(most.load(), 1) << "one at a time";
  EXPECT_LE(most.load(), 4) << "more in flight than the pool holds";
}

TEST(Multi, CancelledAndLeftOverTransfersEndOnceWithCancelled) {
  std::atomic<bool> release{false};
  testing::RawServer silent([&](int fd) {
    testing::ReadRequestHead(fd);
    testing::WaitFor([&] { return release.load(); }, 30s);
  });
  Results r;
  auto note = [&r](int i) {
    return [&r, i](const errors::Result<Response>& res) {
      std::lock_guard lock(r.mu);
      r.errors[i] = res ? errors::Error{} : res.error();
      ++r.done;
      r.cv.notify_all();
    };
  };
  {
    Multi engine(Options{}, 2);
    const uint64_t first = engine.Get(silent.url() + "/a", {}, {}, {}, note(0));
    engine.Get(silent.url() + "/b", {}, {}, {}, note(1));
    engine.Get(silent.url() + "/c", {}, {}, {}, note(2), 10s);  // still waiting for its time
    engine.Cancel(first);
    r.wait(1);
    std::lock_guard lock(r.mu);
    ASSERT_TRUE(r.errors.contains(0));
    EXPECT_TRUE(errors::Is(r.errors[0], errCancelled));
  }
  release = true;
  std::lock_guard lock(r.mu);
  EXPECT_EQ(r.done, 3) << "each transfer ends once, the engine's end ending the rest";
  EXPECT_TRUE(errors::Is(r.errors[1], errCancelled));
  EXPECT_TRUE(errors::Is(r.errors[2], errCancelled));
}

}  // namespace
}  // namespace veldan::httpx
