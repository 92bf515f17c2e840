/*
 * Answers loopback HTTP requests from a table of bodies, spoiled on demand by a fault set per
 * path. Each connection runs serve() on a thread of raw_: it counts the path, copies body and
 * fault out under mu_ and writes without the lock, so a stalled client holds up neither the test's
 * calls nor other connections. Cases that leave the connection usable continue with the next
 * request; those that return let RawServer close the socket.
 */
#include "tests/support/fault_host.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace veldan::testing {
namespace {

// The length is the caller's claim, not measured from a body, which lets a fault announce more
// than it sends. A header passed in extra must bring its own line break, as the blank line follows
// straight after.
std::string head(int code, const char* reason, size_t length, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
         extra + "\r\n";
}

}  // namespace

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::None:
      return "none";
    case Fault::Reset:
      return "connection reset part-way through the body";
    case Fault::Short:
      return "body shorter than its Content-Length";
    case Fault::Stall:
      return "body stalls";
    case Fault::NoHeaders:
      return "headers never sent";
    case Fault::RedirectLoop:
      return "redirect loop";
    case Fault::Status500:
      return "500";
    case Fault::Status404:
      return "404";
    case Fault::Status503Once:
      return "503 once";
    case Fault::ResetOnce:
      return "reset once";
    case Fault::HeadersOnly:
      return "headers, then nothing";
    case Fault::Trailing:
      return "whole body, then silence";
    case Fault::Drip:
      return "body dripping one byte every 10 s";
    case Fault::DripOnce:
      return "body dripping one byte every 10 s, once";
    case Fault::Endless:
      return "body that never ends";
  }
  return "?";
}

FaultHost::FaultHost() : raw_([this](int fd) { serve(fd); }) {}

// raw_, declared last, is destroyed first and joins the connection threads. The flag has to be set
// before that, so that holdOpen and pause, which look at it at least every 100 ms, let their
// threads end.
FaultHost::~FaultHost() { closing_ = true; }

void FaultHost::Serve(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  bodies_[path] = std::move(body);
}

void FaultHost::Break(const std::string& path, Fault f) {
  std::lock_guard lock(mu_);
  faults_[path] = f;
}

int FaultHost::ranged(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = ranged_.find(path);
  return it == ranged_.end() ? 0 : it->second;
}

int FaultHost::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(path);
  return it == counts_.end() ? 0 : it->second;
}

void FaultHost::serve(int fd) {
  // Until the peer closes or the host goes; true when the peer closed.
  auto holdOpen = [&] {
    char buf[4096];
    // After 60 s the connection ends even if the client never gives up. Bytes that arrive
    // meanwhile are read and dropped, or poll would return at once every time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!closing_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::read(fd, buf, sizeof buf) <= 0) return;
    }
  };
  // Waits for d unless the peer closes or the host goes first; true when the time passed.
  auto pause = [&](std::chrono::milliseconds d) {
    char buf[4096];
    const auto until = std::chrono::steady_clock::now() + d;
    while (!closing_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::read(fd, buf, sizeof buf) <= 0) return false;
    }
    return !closing_;
  };
  while (!closing_) {
    const std::string request = ReadRequestHead(fd);
    // A head cut short by a close or by ReadRequestHead's 5 s limit ends the connection.
    if (request.find("\r\n\r\n") == std::string::npos) return;
    const size_t sp1 = request.find(' ');
    const size_t sp2 = request.find(' ', sp1 + 1);
    // "GET /a?b HTTP/1.1" gives "/a?b": a query string is part of the key in all the maps.
    const std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);

    std::string body;
    bool found = false;
    Fault fault = Fault::None;
    {
      std::lock_guard lock(mu_);
      ++counts_[path];
      if (auto it = bodies_.find(path); it != bodies_.end()) {
        body = it->second;
        found = true;
      }
      if (auto it = faults_.find(path); it != faults_.end()) {
        fault = it->second;
        // The stored fault is mended while the local copy still takes effect. Both happen under
        // one lock, so of two concurrent requests just one fails.
        if (fault == Fault::Status503Once || fault == Fault::ResetOnce) it->second = Fault::None;
        if (fault == Fault::DripOnce) {
          fault = Fault::Drip;
          it->second = Fault::None;
        }
      }
    }
    size_t from = 0;
    if (const size_t at = request.find("\r\nRange: bytes="); at != std::string::npos) {
      // 15 is the length of the text searched for, line break included. stoul stops at the dash,
      // so "bytes=100-" gives 100; an end after the dash is ignored.
      from = std::stoul(request.substr(at + 15));
      std::lock_guard lock(mu_);
      ++ranged_[path];
    }
    const std::string half = body.substr(0, body.size() / 2);
    switch (fault) {
      case Fault::None:
        if (!found) {
          WriteAll(fd, head(404, "Not Found", 9) + "not found");
        } else if (from > 0 && from < body.size()) {
          // A start of 40 in a body of 100 gives length 60 and "bytes 40-99/100". A start of 0, or
          // one at or past the end, gets the whole body with 200 instead.
          WriteAll(fd, head(206, "Partial Content", body.size() - from,
                            "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) +
                                "/" + std::to_string(body.size()) + "\r\n") +
                           body.substr(from));
        } else {
          WriteAll(fd, head(200, "OK", body.size()) + body);
        }
        continue;
      case Fault::Status503Once:
        WriteAll(fd, head(503, "Service Unavailable", 4, "Retry-After: 1\r\n") + "busy");
        continue;
      case Fault::ResetOnce:
      case Fault::Reset: {
        WriteAll(fd, head(200, "OK", body.size()) + half);
        // Gives the half already sent time to reach the client, since a reset can discard data
        // still on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        linger l{1, 0};  // the close sends RST
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
      }
      case Fault::Short:
        WriteAll(fd, head(200, "OK", body.size()) + half);
        ::shutdown(fd, SHUT_WR);
        holdOpen();
        return;
      case Fault::Stall:
        WriteAll(fd, head(200, "OK", body.size()) + half);
        holdOpen();
        return;
      case Fault::NoHeaders:
        holdOpen();
        return;
      case Fault::RedirectLoop:
        WriteAll(fd, head(302, "Found", 0, "Location: " + path + "\r\n"));
        continue;
      case Fault::Status500:
        WriteAll(fd, head(500, "Internal Server Error", 6) + "broken");
        continue;
      case Fault::Status404:
        WriteAll(fd, head(404, "Not Found", 9) + "not found");
        continue;
      case Fault::HeadersOnly:
        WriteAll(fd, head(200, "OK", body.size()));
        holdOpen();
        return;
      case Fault::Trailing:
        // A body of 100 bytes is announced as 1048676, so the client has all of it and still waits
        // for more.
        WriteAll(fd, head(200, "OK", body.size() + (1 << 20)) + body);
        holdOpen();
        return;
      case Fault::Drip:
      case Fault::DripOnce:
        WriteAll(fd, head(200, "OK", body.size()));
        for (char c : body) {
          if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || !pause(std::chrono::milliseconds(500))) return;
        }
        continue;
      case Fault::Endless: {
        WriteAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n[\"");
        const std::string xs(1 << 16, 'x');
        // send blocks while the buffers are full, so the client's reading sets the pace; once the
        // client closes, send fails and the loop ends.
        while (!closing_ && ::send(fd, xs.data(), xs.size(), MSG_NOSIGNAL) > 0) {
        }
        return;
      }
    }
  }
}

}  // namespace veldan::testing
