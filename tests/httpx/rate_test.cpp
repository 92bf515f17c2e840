// Rates: the low-speed rule judges the link that transfers share, and the process's rate cap is
// what the server sees, not only what the reads see.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/httpx/client.hpp"
#include "internal/httpx/multi.hpp"
#include "tests/support/measuring_server.hpp"
#include "tests/support/support.hpp"

namespace veldan::httpx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::MeasuringServer;
using testing::RawServer;

Options quick() {
  Options o;
  o.connectTimeout = 2s;
  o.tlsHandshakeTimeout = 2s;
  o.responseHeaderTimeout = 2s;
  return o;
}

// Answers of size bytes, on connections kept for more, all of them sharing one link of rate bytes
// per second: each piece of every body waits for its turn on the link.
class SharedLink {
 public:
  SharedLink(double rate, size_t size) : rate_(rate), size_(size), srv_([this](int fd) { serve(fd); }) {}
  ~SharedLink() { stop_ = true; }
  std::string url() const { return srv_.url(); }

 private:
  void serve(int fd) {
    while (!stop_ && !testing::ReadRequestHead(fd).empty()) {
      if (!answer(fd)) return;
    }
  }

  bool answer(int fd) {
    testing::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\n\r\n");
    constexpr size_t piece = 100;
    const std::string bytes(piece, 'x');
    for (size_t sent = 0; sent < size_ && !stop_; sent += piece) {
      Clock::time_point at;
      {
        std::lock_guard lock(mu_);
        next_ = std::max(next_, Clock::now()) +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(piece / rate_));
        at = next_;
      }
      std::this_thread::sleep_until(at);
      const size_t n = std::min(piece, size_ - sent);
      if (::send(fd, bytes.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
    }
    return !stop_;
  }

  const double rate_;
  const size_t size_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Clock::time_point next_{};
  RawServer srv_;  // last: its connections end before the rest goes
};

struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<errors::Result<Response>> results;
  std::vector<size_t> sizes;

  void wait(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 120s, [&] { return results.size() >= n; });
  }
};

// Starts n GETs of url on engine at once; their results arrive in out.
void getAll(Multi& engine, const std::string& url, int n, Outcome& out) {
  for (int i = 0; i < n; ++i) {
    auto size = std::make_shared<size_t>(0);
    engine.Get(
        url + "/" + std::to_string(i), {}, {},
        [size](std::string_view chunk) {
          *size += chunk.size();
          return true;
        },
        [&out, size](const errors::Result<Response>& r) {
          std::lock_guard lock(out.mu);
          out.results.push_back(r);
          out.sizes.push_back(*size);
          out.cv.notify_all();
        });
  }
}

// Four transfers on a link of 2400 B/s get about 600 B/s each: below a limit of 1000 B/s each
// alone, above their part of it. The same four on a link below the limit fail, and so does one
// transfer alone on it.
TEST(LowSpeed, TransfersThatShareTheLinkShareTheLimit) {
  Options o = quick();
  o.lowSpeedLimit = 1000;
  o.lowSpeedTime = 2s;
  o.bodyStallTimeout = 10s;
  const struct {
    const char* name;
    double linkRate;
    int transfers;
    size_t size;
    bool complete;
  } rows[] = {
      {"four on a link above the limit", 2400, 4, 2400, true},
      {"four on a link below the limit", 600, 4, 20000, false},
      {"one alone on a link below the limit", 600, 1, 20000, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SharedLink link(row.linkRate, row.size);
    Outcome out;
    {
      Multi engine(o, row.transfers);
      getAll(engine, link.url(), row.transfers, out);
      out.wait(static_cast<size_t>(row.transfers));
    }
    std::lock_guard lock(out.mu);
    ASSERT_EQ(out.results.size(), static_cast<size_t>(row.transfers));
    for (size_t i = 0; i < out.results.size(); ++i) {
      const auto& r = out.results[i];
      if (row.complete) {
        ASSERT_TRUE(r) << r.error().Message();
        EXPECT_EQ(out.sizes[i], row.size);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Message().ends_with("\": too slow: less than 1000 bytes/s for 2s")) << r.error().Message();
      EXPECT_TRUE(errors::Is(r.error(), errTimedOut));
    }
  }
}

struct RateScope {
  explicit RateScope(uint64_t rate) { SetMaxRate(rate); }
  ~RateScope() { SetMaxRate(0); }
};

// With a cap of 200 KiB/s the server cannot hand over 2 MiB (four bodies at once through the
// engine) or 1 MiB (one through the client) in much less than the cap allows, by its own clock.
// The margin is what a connection takes ahead of the cap: its socket buffers and the piece in
// hand, some 70 KiB; with the kernel's own receive buffers four connections take more.
TEST(MaxRate, TheServerCannotSendFasterThanTheCap) {
  constexpr uint64_t cap = 200 * 1024;
  RateScope scope(cap);
  {
    SCOPED_TRACE("the engine, four at once");
    constexpr size_t size = 512 * 1024;
    MeasuringServer srv(size);
    Outcome out;
    {
      Multi engine(quick(), 4);
      getAll(engine, srv.url(), 4, out);
      out.wait(4);
    }
    std::lock_guard lock(out.mu);
    ASSERT_EQ(out.results.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      ASSERT_TRUE(out.results[i]) << out.results[i].error().Message();
      EXPECT_EQ(out.sizes[i], size);
    }
    EXPECT_GE(srv.sending().count(), 0.8 * 4 * size / cap);
  }
  {
    SCOPED_TRACE("the client");
    constexpr size_t size = 1024 * 1024;
    MeasuringServer srv(size);
    auto r = NewClient(quick())->GetAll(srv.url() + "/one");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->second.size(), size);
    EXPECT_GE(srv.sending().count(), 0.8 * size / cap);
  }
}

}  // namespace
}  // namespace veldan::httpx
