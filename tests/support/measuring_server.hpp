#pragma once
// A server that answers every GET with size bytes of 'x' through a small send buffer, and
// measures its own sending: from the first piece of any body to the end of the last one. What a
// rate cap lets through is then what this clock sees, not what the reads see.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

#include "tests/support/support.hpp"

namespace veldan::testing {

class MeasuringServer {
 public:
  explicit MeasuringServer(size_t size);
  std::string url() const { return srv_.url(); }
  std::chrono::duration<double> sending() const;

 private:
  using Clock = std::chrono::steady_clock;
  void serve(int fd);
  void answer(int fd);

  const size_t size_;
  mutable std::mutex mu_;
  Clock::time_point first_{}, last_{};
  RawServer srv_;  // last: its connections end before the rest goes
};

}  // namespace veldan::testing
