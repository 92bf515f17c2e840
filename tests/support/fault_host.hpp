#pragma once
// A loopback HTTP/1.1 host with fixed answers that can be made to fail in the ways real
// networks and servers fail: a reset part-way through a body, a body shorter than its
// Content-Length, a body that stalls, headers that never come, a redirect loop, 500 and 404;
// and the ways hostile ones do: a body that drips, one that never ends.
//
//   FaultHost host;
//   host.Serve("/b/", manifest);
//   host.Break("/files/x", Fault::Reset);
//   ... host.count("/files/x")
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "tests/support/support.hpp"

namespace veldan::testing {

enum class Fault {
  None,          // 200 with the whole body, connection kept alive
  Reset,         // headers, half the body, then a TCP reset
  Short,         // headers, half the body, then an orderly close
  Stall,         // headers, half the body, then silence until the client gives up
  NoHeaders,     // the request is read and never answered
  RedirectLoop,  // 302 to the same path, for ever
  Status500,
  Status404,
  Status503Once,  // 503 with "Retry-After: 1" for the next request, then mended
  ResetOnce,      // Reset for the next request, then mended
  HeadersOnly,    // headers, then silence until the client gives up
  Trailing,       // the whole body, announced as a megabyte longer, then silence
  Drip,           // headers, then one byte of the body every 500 ms: too slow, never stalled
  DripOnce,       // Drip for the next request, then mended
  Endless,        // a 200 without a length whose body never ends: "[\"" and then "x" for ever
};

const char* FaultName(Fault f);

class FaultHost {
 public:
  FaultHost();
  ~FaultHost();
  FaultHost(const FaultHost&) = delete;

  std::string url() const { return raw_.url(); }

  // The answer for GET path (exact match); unknown paths get 404.
  void Serve(const std::string& path, std::string body);
  // How path's answer goes wrong from now on; Fault::None mends it. A mended path honours
  // "Range: bytes=N-" with a 206.
  void Break(const std::string& path, Fault f);
  // GET requests of path so far, and how many of them asked for a range.
  int count(const std::string& path) const;
  int ranged(const std::string& path) const;

 private:
  void serve(int fd);

  mutable std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, Fault> faults_;
  std::map<std::string, int> counts_;
  std::map<std::string, int> ranged_;
  std::atomic<bool> closing_{false};
  RawServer raw_;  // last: its threads stop before the maps go
};

}  // namespace veldan::testing
