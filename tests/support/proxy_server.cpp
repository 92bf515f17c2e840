#include "tests/support/proxy_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>

#include <sstream>

namespace veldan::testing {
namespace {

// A connection to 127.0.0.1:port, or -1.
int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port of "127.0.0.1:PORT" (a CONNECT target or an absolute URL's authority); 0 for any
// other host.
int loopbackPort(const std::string& authority) {
  const std::string prefix = "127.0.0.1:";
  if (authority.rfind(prefix, 0) != 0) return 0;
  try {
    return std::stoi(authority.substr(prefix.size()));
  } catch (...) {
    return 0;
  }
}

// Copies bytes both ways until one side closes or the proxy stops.
void relay(int a, int b, const std::atomic<bool>& stop) {
  char buf[16384];
  while (!stop) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      WriteAll(i == 0 ? b : a, std::string_view(buf, static_cast<size_t>(n)));
    }
  }
}

}  // namespace

ProxyServer::ProxyServer() : server_(std::make_unique<RawServer>([this](int fd) { serve(fd); })) {}

ProxyServer::~ProxyServer() {
  stop_ = true;
  server_.reset();
}

std::string ProxyServer::url() const { return server_->url(); }

std::vector<std::string> ProxyServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

void ProxyServer::serve(int fd) {
  const std::string head = ReadRequestHead(fd);
  if (head.empty()) return;
  {
    std::lock_guard lock(mu_);
    log_.push_back(head);
  }
  std::istringstream lines(head);
  std::string method, target, version;
  lines >> method >> target >> version;
  if (method == "CONNECT") {
    const int up = connectLoopback(loopbackPort(target));
    if (up < 0) {
      WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    WriteAll(fd, "HTTP/1.1 200 Connection Established\r\n\r\n");
    relay(fd, up, stop_);
    ::close(up);
    return;
  }
  // "GET http://127.0.0.1:PORT/path HTTP/1.1": on to the server as "GET /path", one request per
  // connection, without the proxy's own headers.
  const std::string scheme = "http://";
  const size_t pathAt = target.rfind(scheme, 0) == 0 ? target.find('/', scheme.size()) : std::string::npos;
  const int port = pathAt == std::string::npos ? 0 : loopbackPort(target.substr(scheme.size(), pathAt - scheme.size()));
  const int up = port ? connectLoopback(port) : -1;
  if (up < 0) {
    WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  std::string forwarded = method + " " + target.substr(pathAt) + " " + version + "\r\n";
  std::string line;
  std::getline(lines, line);  // the rest of the request line
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const std::string name = line.substr(0, line.find(':'));
    if (strcasecmp(name.c_str(), "Proxy-Connection") == 0 || strcasecmp(name.c_str(), "Proxy-Authorization") == 0 ||
        strcasecmp(name.c_str(), "Connection") == 0) {
      continue;
    }
    forwarded += line + "\r\n";
  }
  forwarded += "Connection: close\r\n\r\n";
  WriteAll(up, forwarded);
  relay(fd, up, stop_);
  ::close(up);
}

}  // namespace veldan::testing
