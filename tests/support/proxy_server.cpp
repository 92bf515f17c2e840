/*
 * Carries one proxied request or tunnel per connection. serve() peeks at the first byte to choose
 * between SOCKS5 and HTTP, has the upstream socket opened by socks5() or after its own parsing,
 * logs the request under mu_ and hands both sockets to relay(). RawServer closes the client's
 * socket, serve() the upstream one.
 */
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
  // The host is compared as text, so "localhost" counts as another host. A port that is no number,
  // or too large for an int, makes stoi throw and gives 0 as well.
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
    // The 100 ms limit lets an idle tunnel notice stop.
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) return;
      WriteAll(i == 0 ? b : a, std::string_view(buf, static_cast<size_t>(n)));
    }
  }
}

// Reads exactly n bytes; false when the peer went first.
bool readExactly(int fd, void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    pollfd pf{fd, POLLIN, 0};
    // The 5 s apply to each wait, not to all n bytes together. With n at 0, as for an empty
    // password, the loop is skipped and the call succeeds.
    if (::poll(&pf, 1, 5000) <= 0) return false;
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The SOCKS5 conversation up to the tunnel (RFC 1928, with RFC 1929's user and password): the
// upstream socket, or -1. what gets "SOCKS5 CONNECT host:port", with " user:password" when
// given.
int socks5(int fd, std::string& what) {
  unsigned char head[2];
  if (!readExactly(fd, head, 2)) return -1;
  std::string methods(head[1], '\0');
  if (!readExactly(fd, methods.data(), methods.size())) return -1;
  std::string credentials;
  if (methods.find('\x02') != std::string::npos) {
    // User and password is chosen whenever the client offers it, even beside no authentication, so
    // that the credentials end up in what.
    WriteAll(fd, std::string("\x05\x02", 2));
    unsigned char ver[2];
    if (!readExactly(fd, ver, 2)) return -1;
    std::string user(ver[1], '\0');
    unsigned char plen = 0;
    if (!readExactly(fd, user.data(), user.size()) || !readExactly(fd, &plen, 1)) return -1;
    std::string pass(plen, '\0');
    if (!readExactly(fd, pass.data(), pass.size())) return -1;
    credentials = " " + user + ":" + pass;
    // Any pair is accepted. The explicit length keeps the zero byte, at which a plain literal
    // would end.
    WriteAll(fd, std::string("\x01\x00", 2));
  } else {
    WriteAll(fd, std::string("\x05\x00", 2));
  }
  unsigned char req[4];
  if (!readExactly(fd, req, 4) || req[1] != 1) return -1;
  std::string host;
  // Type 1 is four raw address bytes, type 3 a name with its length in front. Any other type, IPv6
  // included, ends the conversation without a reply.
  if (req[3] == 1) {
    unsigned char ip[4];
    if (!readExactly(fd, ip, 4)) return -1;
    host =
        std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
  } else if (req[3] == 3) {
    unsigned char len = 0;
    if (!readExactly(fd, &len, 1)) return -1;
    host.assign(len, '\0');
    if (!readExactly(fd, host.data(), host.size())) return -1;
  } else {
    return -1;
  }
  unsigned char portBytes[2];
  if (!readExactly(fd, portBytes, 2)) return -1;
  // High byte first: 0x1F and 0x90 give 31 * 256 + 144 = 8080.
  const int port = portBytes[0] << 8 | portBytes[1];
  // Set only here, so a conversation that breaks off earlier is logged as an empty entry.
  what = "SOCKS5 CONNECT " + host + ":" + std::to_string(port) + credentials;
  const int up = host == "127.0.0.1" ? connectLoopback(port) : -1;
  // Succeeded or refused, with a bound address of 0.0.0.0:0.
  WriteAll(fd, std::string(up >= 0 ? "\x05\x00\x00\x01" : "\x05\x05\x00\x01", 4) + std::string(6, '\0'));
  return up;
}

}  // namespace

ProxyServer::ProxyServer() : server_(std::make_unique<RawServer>([this](int fd) { serve(fd); })) {}

ProxyServer::~ProxyServer() {
  // Before the reset, which joins the connection threads: a relay on an open tunnel would
  // otherwise run until one side closed.
  stop_ = true;
  server_.reset();
}

std::string ProxyServer::url() const { return server_->url(); }

std::vector<std::string> ProxyServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

void ProxyServer::serve(int fd) {
  char first = 0;
  pollfd pf{fd, POLLIN, 0};
  // MSG_PEEK leaves the byte in the socket, so socks5() and ReadRequestHead both read from the
  // very start.
  if (::poll(&pf, 1, 5000) <= 0 || ::recv(fd, &first, 1, MSG_PEEK) != 1) return;
  if (first == '\x05') {
    std::string what;
    const int up = socks5(fd, what);
    {
      std::lock_guard lock(mu_);
      log_.push_back(what);
    }
    if (up < 0) return;
    relay(fd, up, stop_);
    ::close(up);
    return;
  }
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
    // Any other host gives port 0, where the connection fails, and so gets the 502.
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
  // Makes the server close after its answer, which ends the relay. A request body is still unread
  // in the client's socket at this point and passes through the relay.
  forwarded += "Connection: close\r\n\r\n";
  WriteAll(up, forwarded);
  relay(fd, up, stop_);
  ::close(up);
}

}  // namespace veldan::testing
