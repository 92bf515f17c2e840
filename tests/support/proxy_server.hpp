#pragma once
// A loopback proxy for the tests: as an HTTP proxy it forwards plain requests (GET
// http://host/path) and tunnels CONNECT, as a SOCKS5 proxy it tunnels too (with or without a
// user and password), to 127.0.0.1 only; it records every request it receives.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace veldan::testing {

class ProxyServer {
 public:
  ProxyServer();
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  int port() const { return server_->port(); }
  std::string url() const;  // "http://127.0.0.1:PORT"
  // The requests received, in order: HTTP request heads ("CONNECT 127.0.0.1:8443 HTTP/1.1\r\n
  // Host: ..." or "GET http://127.0.0.1:8080/x HTTP/1.1\r\n...") and SOCKS5 ones ("SOCKS5
  // CONNECT 127.0.0.1:8080", with " user:password" when the client gave them).
  std::vector<std::string> requests() const;

 private:
  void serve(int fd);

  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> log_;
  std::unique_ptr<RawServer> server_;  // last: its threads end before the rest goes
};

}  // namespace veldan::testing
