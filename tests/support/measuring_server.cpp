/*
 * Streams a body of fixed size to each request and times it. answer() sets first_ once for the
 * whole server and moves last_ forward, both under mu_, so sending() spans overlapping
 * connections.
 */
#include "tests/support/measuring_server.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace veldan::testing {

MeasuringServer::MeasuringServer(size_t size) : size_(size), srv_([this](int fd) { serve(fd); }) {}

std::chrono::duration<double> MeasuringServer::sending() const {
  std::lock_guard lock(mu_);
  return last_ - first_;
}

void MeasuringServer::serve(int fd) {
  // With little buffered in the kernel, WriteAll blocks soon after the client stops reading, so
  // last_ follows the client's pace.
  const int sndbuf = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  while (!ReadRequestHead(fd).empty()) answer(fd);
}

void MeasuringServer::answer(int fd) {
  WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) + "\r\n\r\n");
  const std::string piece(16 * 1024, 'x');
  {
    std::lock_guard lock(mu_);
    if (first_ == Clock::time_point{}) first_ = Clock::now();
  }
  for (size_t sent = 0; sent < size_; sent += piece.size()) {
    // 40000 bytes go out as 16384, 16384 and 7232.
    WriteAll(fd, std::string_view(piece).substr(0, std::min(piece.size(), size_ - sent)));
  }
  std::lock_guard lock(mu_);
  last_ = std::max(last_, Clock::now());
}

}  // namespace veldan::testing
