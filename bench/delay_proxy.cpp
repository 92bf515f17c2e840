// A TCP proxy on 127.0.0.1 that gives loopback a round trip, for bench/latency_bench.sh: every
// chunk read from either side is written to the other half a round trip after it arrived, in the
// order it arrived, so that a request and its response pay one round trip between them and a
// connection's handshake pays one more (the client's connect completes at once on loopback; its
// first bytes are held as if they had left one round trip later, after the handshake). There
// is no bandwidth limit: what arrives is held in memory until it is due, so the window a
// connection can use is not capped by the delay.
//
// Each connection gets one thread per direction reading and one writing; the readers never wait
// for the writers. Every accepted connection is logged on stderr with how many are open, so a
// run's connection count and peak concurrency can be read off the log, and every closed one with
// the bytes it carried each way, so that what a client fetched can be read off it too.
//
//   bench_delay_proxy <listen port, or 0 for any> <target port> <round trip in ms>
// Prints the port it listens on as its first line on stdout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> openConnections{0};
std::atomic<long> acceptedConnections{0};
// VELDAN_PROXY_TRACE=1: a line for every chunk a client sends that begins a request, with the
// time since the proxy started and the connection's number, to see how busy each one is kept.
bool trace = false;
const Clock::time_point started = Clock::now();

// One direction of a connection: the bytes read from one socket, each chunk with the time it
// is due on the other. An empty chunk stands for the end of the stream.
struct direction {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::string>> chunks;
  bool broken = false;   // the writer gave up: the reader drops what it reads
  uint64_t carried = 0;  // bytes read from the source; the reader's own
};

// Which side ended a connection first, for the log: a client that drops connections it could
// have kept shows as "client", a server that ends them as "server".
struct ending {
  std::atomic<int> first{0};  // 0 none yet, 1 client, 2 server
};

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// notBefore stands for the connection's handshake: on loopback the client's connect completes
// at once, where over a real path its first bytes leave one round trip after it began.
void readSide(int from, direction& d, Clock::time_point notBefore, Clock::duration delay, ending& e, int side,
              long conn) {
  std::string buf(256 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (trace && side == 1 && n >= 4 && buf.compare(0, 4, "GET ") == 0) {
      const auto line = std::string_view(buf.data(), static_cast<size_t>(n));
      const auto path = line.substr(4, line.find(' ', 4) - 4);
      std::fprintf(stderr, "get t=%.1f conn=%ld %.*s\n",
                   std::chrono::duration<double, std::milli>(Clock::now() - started).count(), conn,
                   static_cast<int>(path.size()), path.data());
    }
    if (n > 0) d.carried += static_cast<uint64_t>(n);
    const auto due = std::max(Clock::now(), notBefore) + delay;
    {
      std::lock_guard lock(d.mu);
      if (!d.broken) d.chunks.emplace_back(due, n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string());
    }
    d.cv.notify_one();
    if (n <= 0) {
      int none = 0;
      e.first.compare_exchange_strong(none, side);
      break;
    }
  }
}

void writeSide(int from, int to, direction& d) {
  for (;;) {
    std::unique_lock lock(d.mu);
    d.cv.wait(lock, [&] { return !d.chunks.empty(); });
    auto [due, chunk] = std::move(d.chunks.front());
    d.chunks.pop_front();
    lock.unlock();
    std::this_thread::sleep_until(due);
    if (chunk.empty()) {
      ::shutdown(to, SHUT_WR);
      return;
    }
    size_t off = 0;
    while (off < chunk.size()) {
      const ssize_t w = ::send(to, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // The far side is gone: stop reading this direction's source as well.
        {
          std::lock_guard l(d.mu);
          d.broken = true;
          d.chunks.clear();
        }
        ::shutdown(from, SHUT_RD);
        ::shutdown(to, SHUT_WR);
        return;
      }
      off += static_cast<size_t>(w);
    }
  }
}

void serve(int client, int targetPort, Clock::duration halfTrip, long conn) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(targetPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "delay_proxy: connect to %d: %s\n", targetPort, std::strerror(errno));
    if (server >= 0) ::close(server);
    ::close(client);
    --openConnections;
    return;
  }
  setNoDelay(client);
  setNoDelay(server);
  direction up, down;
  ending e;
  const auto now = Clock::now();
  std::thread upRead(readSide, client, std::ref(up), now + 2 * halfTrip, halfTrip, std::ref(e), 1, conn);
  std::thread upWrite(writeSide, client, server, std::ref(up));
  std::thread downRead(readSide, server, std::ref(down), now, halfTrip, std::ref(e), 2, conn);
  std::thread downWrite(writeSide, server, client, std::ref(down));
  upRead.join();
  upWrite.join();
  downRead.join();
  downWrite.join();
  ::close(client);
  ::close(server);
  const long open = --openConnections;
  std::fprintf(stderr, "close open=%ld by=%s up=%llu down=%llu\n", open, e.first == 1 ? "client" : "server",
               static_cast<unsigned long long>(up.carried), static_cast<unsigned long long>(down.carried));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <listen port, or 0> <target port> <round trip ms>\n", argv[0]);
    return 2;
  }
  const int listenPort = std::atoi(argv[1]), targetPort = std::atoi(argv[2]);
  const double rttMs = std::atof(argv[3]);
  const auto halfTrip =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(rttMs / 2));
  std::signal(SIGPIPE, SIG_IGN);
  const char* traceEnv = std::getenv("VELDAN_PROXY_TRACE");
  trace = traceEnv && std::string(traceEnv) == "1";

  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(listenPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 512) != 0) {
    std::fprintf(stderr, "delay_proxy: listen on %d: %s\n", listenPort, std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);

  for (;;) {
    const int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "delay_proxy: accept: %s\n", std::strerror(errno));
      return 1;
    }
    const long open = ++openConnections;
    const long n = ++acceptedConnections;
    std::fprintf(stderr, "accept n=%ld open=%ld\n", n, open);
    std::thread(serve, c, targetPort, halfTrip, n).detach();
  }
}
