/*
 * Runs the HTTP client against servers on the loopback address and checks what a caller gets back:
 * status, body, final address, and the text and kind of an error. HttpServer gives ordinary
 * answers and keeps a record of the requests, while RawServer hands its handler the bare socket,
 * so a test can write a malformed, slow or cut answer byte by byte. The handlers run beside the
 * blocking client call, so what they count or collect for the test is atomic or under a mutex.
 * Most clients are built from quick(), whose short limits let a test that waits for a timeout end
 * soon.
 */
#include "internal/httpx/client.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/httpx/multi.hpp"
#include "tests/support/support.hpp"

namespace veldan::httpx {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::RawServer;
using testing::ReadRequestHead;
using testing::WriteAll;

// Waits until the peer closes the connection (or a generous limit passes).
void waitClosed(int fd) {
  char buf[4096];
  // A silent peer is given 300 rounds of 100 ms, about 30 s. Bytes that do arrive are thrown away,
  // and a read of 0 (closed) or below (error) ends the wait.
  for (int i = 0; i < 300; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::read(fd, buf, sizeof buf) <= 0) return;
  }
}

// Fields not set here keep the defaults of Options, so a test that needs a limit on the body sets
// it on the copy it gets.
Options quick() {
  Options o;
  o.connectTimeout = 1s;
  o.tlsHandshakeTimeout = 1s;
  o.responseHeaderTimeout = 1s;
  return o;
}

// Reads one request (head and a Content-Length body); empty when the peer has gone.
std::string readRequest(int fd) {
  std::string head = ReadRequestHead(fd);
  // The 16 below is the length of "Content-Length: "; std::stoul stops at the line end, so
  // "Content-Length: 2" gives 2. The body has to come off the socket, or on a kept connection it
  // would be read as the start of the next request.
  const size_t at = head.find("Content-Length: ");
  if (at != std::string::npos) {
    size_t left = std::stoul(head.substr(at + 16));
    char buf[4096];
    while (left > 0) {
      // Never asks for more than the rest of this body, so bytes of a following request stay on
      // the socket.
      const ssize_t n = ::read(fd, buf, std::min(left, sizeof buf));
      if (n <= 0) break;
      left -= static_cast<size_t>(n);
    }
  }
  return head;
}

// With a start position of 0, rfind can match only at the very front and does not search the rest
// of the string.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

TEST(NewClient, StandardTimeLimits) {
  const Options o = NewClient()->options();
  EXPECT_EQ(o.connectTimeout, 5s);
  EXPECT_EQ(o.tlsHandshakeTimeout, 5s);
  EXPECT_EQ(o.responseHeaderTimeout, 10s);
  EXPECT_EQ(o.idleConnTimeout, 90s);
  // Zero stands for no limit here and in lowSpeedLimit; NoTimeLimitOnTheBodyByDefault shows the
  // effect on a slow body.
  EXPECT_EQ(o.bodyStallTimeout, 0s);
  EXPECT_EQ(o.lowSpeedLimit, 0);
}

TEST(Client, GetReturnsStatusAndBody) {
  HttpServer srv;
  srv.Serve("/ok", "hello");
  srv.Serve("/missing", "nope", 404);
  auto client = NewClient(quick());
  auto ok = client->GetAll(srv.url() + "/ok");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->first.status, 200);
  EXPECT_EQ(ok->first.statusText, "200 OK");
  EXPECT_EQ(ok->second, "hello");
  auto missing = client->GetAll(srv.url() + "/missing");
  ASSERT_TRUE(missing) << missing.error().Message();  // a status is no transport error
  EXPECT_EQ(missing->first.status, 404);
  EXPECT_EQ(missing->first.statusText, "404 Not Found");
  EXPECT_EQ(missing->second, "nope");
}

// The server's own phrase wins, even an unusual one. A missing or blank phrase is filled in from
// the code, and a code without a known phrase, such as 599, gives the digits alone with no space
// after them.
TEST(Client, StatusTextIsCodeAndReasonPhrase) {
  struct Case {
    const char* statusLine;
    long code;
    const char* text;
  } cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 404", 404, "404 Not Found"},
      {"HTTP/1.1 503 ", 503, "503 Service Unavailable"},
      {"HTTP/1.1 200 Fine Thanks", 200, "200 Fine Thanks"},
      {"HTTP/1.0 599", 599, "599"},
      {"HTTP/1.1 300", 300, "300 Multiple Choices"},  // no Location: the answer itself
  };
  for (const auto& c : cases) {
    RawServer srv([&](int fd) {
      ReadRequestHead(fd);
      WriteAll(fd, std::string(c.statusLine) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    auto r = NewClient(quick())->GetAll(srv.url() + "/");
    ASSERT_TRUE(r) << c.statusLine << ": " << r.error().Message();
    EXPECT_EQ(r->first.status, c.code) << c.statusLine;
    EXPECT_EQ(r->first.statusText, c.text) << c.statusLine;
  }
}

TEST(Client, ReusesConnectionsWithinOneClient) {
  std::atomic<int> accepted{0}, served{0};
  RawServer srv([&](int fd) {
    ++accepted;
    // Serves one connection until the peer closes it, so accepted counts connections and served
    // counts requests.
    while (!readRequest(fd).empty()) {
      // Counted before the answer goes out, so the number is already right when the client's call
      // returns.
      ++served;
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  {
    auto client = NewClient(quick());
    for (int i = 0; i < 3; ++i) {
      auto r = client->GetAll(srv.url() + "/n" + std::to_string(i));
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->second, "ok");
    }
    ASSERT_TRUE(client->Post(srv.url() + "/p", "application/json", "{}"));
    // Three GETs and one POST, over a single connection: a change of method must not cost a new
    // one.
    EXPECT_EQ(served, 4);
    EXPECT_EQ(accepted, 1);
    // Another client has a connection cache of its own.
    ASSERT_TRUE(NewClient(quick())->GetAll(srv.url() + "/other"));
    EXPECT_EQ(accepted, 2);
  }
}

TEST(Client, FollowsAtMostTenRedirects) {
  HttpServer srv;
  // /hop/n leads to /hop/n-1 and /hop/0 answers, so the number in the address is the number of
  // redirects needed: /hop/10 just fits the limit and /hop/11 goes one over it.
  srv.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      // Odd steps answer 302 and even ones 301, so both codes are followed in one chain.
      res.set_redirect("/hop/" + std::to_string(n - 1), n % 2 ? 302 : 301);
    }
  });
  auto client = NewClient(quick());
  auto ten = client->GetAll(srv.url() + "/hop/10");
  ASSERT_TRUE(ten) << ten.error().Message();
  EXPECT_EQ(ten->first.statusText, "200 OK");
  EXPECT_EQ(ten->second, "arrived");

  const std::string url = srv.url() + "/hop/11";
  auto eleven = client->GetAll(url);
  ASSERT_FALSE(eleven);
  // The error names the address that was asked for, not the hop where the client stopped.
  EXPECT_EQ(eleven.error().Message(), "Get \"" + url + "\": stopped after 10 redirects");
}

TEST(Client, AnswerNamesTheAddressItCameFromAfterRedirects) {
  HttpServer srv;
  srv.Get("/old/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new/m/", 302); });
  srv.Serve("/new/m/", "{}");
  auto r = NewClient(quick())->GetAll(srv.url() + "/old/");
  ASSERT_TRUE(r) << r.error().Message();
  // The Location sent was only a path; the reported address is absolute, with the server's scheme,
  // host and port.
  EXPECT_EQ(r->first.url, srv.url() + "/new/m/");
}

TEST(Client, SendsTheUserAgentOfItsOptionsOrOfTheProcess) {
  HttpServer srv;
  srv.Serve("/", "x");
  // Makes one request with a new client and tells three results apart: nothing arrived, a request
  // without the header, or the header's value.
  auto agentOf = [&](Options o) {
    // Requests of the call before would otherwise still stand first, and reqs[0] would show the
    // old agent.
    srv.clearRequests();
    EXPECT_TRUE(NewClient(std::move(o))->GetAll(srv.url() + "/"));
    const auto reqs = srv.requests();
    if (reqs.empty()) return std::string("(no request)");
    auto it = reqs[0].headers.find("User-Agent");
    return it == reqs[0].headers.end() ? std::string("(none)") : it->second;
  };
  Options own = quick();
  own.userAgent = "veldan/0016-1 (darwin; amd64)";
  EXPECT_EQ(agentOf(own), "veldan/0016-1 (darwin; amd64)");
  // Sets the agent for the whole process. It reaches clients whose options name none, while the
  // agent in own still wins afterwards.
  SetUserAgent("veldan/9 (linux; arm64)");
  EXPECT_EQ(agentOf(quick()), "veldan/9 (linux; arm64)");
  EXPECT_EQ(agentOf(own), "veldan/0016-1 (darwin; amd64)");
  SetUserAgent("");
  EXPECT_EQ(agentOf(quick()), "(none)");
}

TEST(ResolveURL, RelativeReferencesFollowTheBaseAbsoluteOnesStand) {
  // The base path has four segments. Three "../" take off client, game and bundles and leave
  // /pub/; six would climb past the root, so the surplus is dropped and /content/x remains. A
  // reference that starts with "//" keeps only the scheme of the base.
  const std::string base = "https://cdn.example/pub/bundles/game/client/";
  const struct {
    const char* ref;
    const char* want;
  } rows[] = {
      {"../../../content/ab/ab12", "https://cdn.example/pub/content/ab/ab12"},
      {"../../../../../../content/x", "https://cdn.example/content/x"},  // never above the root
      {"f/a.txt", "https://cdn.example/pub/bundles/game/client/f/a.txt"},
      {"/content/x", "https://cdn.example/content/x"},
      {"//mirror.example/c/x", "https://mirror.example/c/x"},
      {"x?v=1", "https://cdn.example/pub/bundles/game/client/x?v=1"},
      {"http://other.example/c/x", "http://other.example/c/x"},
      {"HTTPS://Other.example/a/../b", "HTTPS://Other.example/a/../b"},  // left as published
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ref);
    auto got = ResolveURL(base, row.ref);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, row.want);
  }
  // A relative reference loses its dot segments in the merge, those of the base included, as
  // RFC 3986 resolves it; what the client then requests is exactly the result.
  auto dotted = ResolveURL("http://h/b//g/../g/./c/", "f/a.txt");
  ASSERT_TRUE(dotted) << dotted.error().Message();
  // "g/.." cancels out and "." goes away, but the empty segment between the two slashes after b is
  // a real one and stays.
  EXPECT_EQ(*dotted, "http://h/b//g/c/f/a.txt");

  auto bad = ResolveURL("not a url", "content/x");
  ASSERT_FALSE(bad);
  // The message must name both the reference and the base; the reason after the colon is left
  // open.
  EXPECT_TRUE(startsWith(bad.error().Message(), "resolve content/x against not a url: ")) << bad.error().Message();
}

// What a manifest address is made of reaches the server as written, dot segments and double
// slashes included, from the client and from the engine alike.
TEST(Client, RequestsTheAddressAsWritten) {
  std::mutex mu;
  std::vector<std::string> lines;
  RawServer srv([&](int fd) {
    for (std::string head = ReadRequestHead(fd); !head.empty(); head = ReadRequestHead(fd)) {
      {
        std::lock_guard lock(mu);
        // Stored before the answer is written, so both request lines are in the list by the time
        // the test compares them.
        lines.push_back(head.substr(0, head.find("\r\n")));
      }
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    }
  });
  const std::string path = "/b//g/../g/./c/";
  ASSERT_TRUE(NewClient(quick())->GetAll(srv.url() + path));
  {
    Multi engine(quick(), 1);
    // The engine reports through a callback, so the promise is what makes the test wait for the
    // transfer before the engine goes out of scope.
    std::promise<bool> done;
    engine.Get(srv.url() + path + "x", {}, {}, {}, [&](const errors::Result<Response>& r) { done.set_value(bool(r)); });
    ASSERT_TRUE(done.get_future().get());
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"GET " + path + " HTTP/1.1", "GET " + path + "x HTTP/1.1"}));
}

TEST(Client, SpeaksOnlyHttpAndHttpsAlsoOnRedirects) {
  testing::TempDir dir;
  // The file really exists, so a client that did open file addresses would deliver its text rather
  // than fail for want of a file.
  testing::WriteFile(dir / "secret", "local secret");
  std::atomic<int> ftpConnects{0};
  // Counts connections and says nothing: a count of 0 at the end shows that the ftp address is
  // refused before anything is dialled.
  RawServer ftp([&](int) { ++ftpConnects; });
  const std::string ftpUrl = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/x";

  HttpServer srv;
  srv.Get("/to-file", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file://" + dir.path() + "/secret");
  });
  srv.Get("/to-ftp", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(ftpUrl); });

  auto client = NewClient(quick());
  // Two addresses are asked for directly and two are reached through a redirect, since the limit
  // on schemes has to hold for both ways. In the redirect cases the error still names the http
  // address that was requested.
  for (const std::string& url :
       {"file://" + dir.path() + "/secret", ftpUrl, srv.url() + "/to-file", srv.url() + "/to-ftp"}) {
    // Collected through the callback rather than GetAll, so bytes delivered before a failure would
    // be seen as well.
    std::string body;
    auto r = client->Get(
        url, [](const Response&) { return true; },
        [&](std::string_view chunk) {
          body.append(chunk);
          return true;
        });
    EXPECT_FALSE(r) << url;
    if (!r) {
      EXPECT_TRUE(startsWith(r.error().Message(), "Get \"" + url + "\": ")) << r.error().Message();
    }
    EXPECT_EQ(body.find("local secret"), std::string::npos) << url;
  }
  EXPECT_EQ(ftpConnects, 0);
}

// Sets the proxy variables that libcurl would read, and restores them.
class ProxyEnv {
 public:
  explicit ProxyEnv(const std::string& proxy) {
    for (const char* name : proxyVars) set(name, proxy.c_str());
    // An exception for the loopback address would send even a proxy-obeying client straight to the
    // server, and the test would then prove nothing.
    for (const char* name : noProxyVars) set(name, nullptr);
  }
  ~ProxyEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  void set(const char* name, const char* value) {
    // Read and copied before the change, because setenv or unsetenv can make the pointer from
    // getenv invalid.
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  static constexpr const char* proxyVars[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                                              "HTTPS_PROXY", "ALL_PROXY",  "all_proxy"};
  static constexpr const char* noProxyVars[] = {"NO_PROXY", "no_proxy"};
  // The earlier value of each variable, nullopt when it was not set, so the destructor can tell an
  // unset variable from an empty one.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Client, IgnoresProxyEnvironment) {
  std::atomic<int> proxied{0};
  RawServer proxy([&](int fd) {
    ++proxied;
    ReadRequestHead(fd);
    // A client that went through the proxy would get this 502 at once and fail the checks on
    // status and body, not only the count.
    WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  HttpServer srv;
  srv.Serve("/direct", "direct");
  // In place before the client is made, so it makes no difference whether the variables are looked
  // up at creation or at the request.
  ProxyEnv env(proxy.url());
  auto r = NewClient(quick())->GetAll(srv.url() + "/direct");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->first.status, 200);
  EXPECT_EQ(r->second, "direct");
  EXPECT_EQ(srv.count("/direct"), 1);
  EXPECT_EQ(proxied, 0);
}

// A server that accepts and then stops answering somewhere before the headers are complete.
TEST(Client, GivesUpWaitingForResponseHeaders) {
  struct Case {
    const char* name;
    const char* sent;
  } cases[] = {
      {"nothing", ""},
      {"status line only", "HTTP/1.1 200 OK\r\n"},
      {"headers not ended", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"},
      {"after a redirect", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv([&](int fd) {
      const std::string head = ReadRequestHead(fd);
      // A null sent marks the redirect case. The first request is answered in full, then the one
      // for /next is read and left without a reply; should /next come on a new connection, this
      // branch is skipped and that connection stays silent too.
      if (!c.sent && head.starts_with("GET /start ")) {
        WriteAll(fd, "HTTP/1.1 302 Found\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n");
        ReadRequestHead(fd);
      } else if (c.sent) {
        WriteAll(fd, c.sent);
      }
      // Holds the socket open. Returning here would close it, and the client would report a lost
      // connection instead of a timeout.
      waitClosed(fd);
    });
    const std::string url = srv.url() + "/start";
    bool headSeen = false;
    auto r = NewClient(quick())->Get(
        url,
        [&](const Response&) {
          headSeen = true;
          return true;
        },
        [](std::string_view) { return true; });
    ASSERT_FALSE(r);
    // The head callback must not run for headers that are incomplete, nor for the redirect answer
    // on the way.
    EXPECT_FALSE(headSeen);
    EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": timeout awaiting response headers");
  }
}

TEST(Client, NoTimeLimitOnTheBodyByDefault) {
  RawServer srv([](int fd) {
    ReadRequestHead(fd);
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    // Slower than the header limit in total, one byte at a time.
    for (const char* part : {"s", "l", "o", "w"}) {
      std::this_thread::sleep_for(500ms);
      WriteAll(fd, part);
    }
  });
  // The four pauses of 500 ms add up to 2 s, twice the header limit of quick(), so that limit has
  // to stop counting once the headers are in.
  auto r = NewClient(quick())->GetAll(srv.url() + "/slow");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->second, "slow");
}

TEST(Client, BodyStallLimitNamesTheUrl) {
  RawServer srv([](int fd) {
    ReadRequestHead(fd);
    // Promises 100 bytes, sends 7 and keeps the connection open, so only the stall limit can end
    // the transfer.
    WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    waitClosed(fd);
  });
  Options o = quick();
  o.bodyStallTimeout = 1s;
  const std::string url = srv.url() + "/stall";
  std::string body;
  auto r = NewClient(o)->Get(
      url, [](const Response&) { return true; },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      });
  ASSERT_FALSE(r);
  // Bytes that came before the stall have already been handed over; a failed Get does not take
  // them back.
  EXPECT_EQ(body, "partial");
  EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": body stalled: no data received for 1s");
  EXPECT_TRUE(errors::Is(r.error(), errTimedOut));
}

// Each byte comes well within the stall limit, so only the rate tells that the body will
// never end in useful time; on a connection kept from an earlier answer as on a new one.
TEST(Client, BodyBelowTheLowSpeedLimitFailsAndNamesTheUrl) {
  std::atomic<bool> done{false};
  RawServer srv([&](int fd) {
    for (;;) {
      const std::string head = ReadRequestHead(fd);
      if (head.empty()) return;
      if (head.starts_with("GET /ok ")) {
        WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        continue;
      }
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      // One byte each 100 ms is about 10 bytes/s, far below the limit of 1000, while each gap is
      // far below the 5 s stall limit. Left alone, the loop would go on for about 10 s.
      for (int i = 0; i < 100 && !done; ++i) {
        WriteAll(fd, "x");
        std::this_thread::sleep_for(100ms);
      }
      return;
    }
  });
  Options o = quick();
  o.bodyStallTimeout = 5s;
  o.lowSpeedLimit = 1000;
  o.lowSpeedTime = 1s;
  const std::string url = srv.url() + "/drip";
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept connection" : "new connection");
    // The first round leaves done set; without the reset the second drip would end at once and the
    // body would count as cut short, not as too slow.
    done = false;
    auto client = NewClient(o);
    if (kept) {
      // The handler answers /ok and goes on reading, so the connection stays open for the slow
      // request that follows.
      ASSERT_TRUE(client->GetAll(srv.url() + "/ok"));
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = client->GetAll(url);
    done = true;
    ASSERT_FALSE(r);
    // 4 s lies below both the stall limit of 5 s and the 10 s the drip could last, so a failure
    // this early comes from the rate limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(r.error().Message(), "Get \"" + url + "\": too slow: less than 1000 bytes/s for 1s");
    EXPECT_TRUE(errors::Is(r.error(), errTimedOut));
  }
}

TEST(Client, BrokenBodiesFailAndSayHow) {
  struct Case {
    const char* name;
    std::function<void(int)> serve;
    // The kind depends on whether the headers were complete. A connection that ends before the
    // blank line is errNoConnection, even after a good status line; one that ends inside the body
    // is errCutShort. The chunked case sends a whole chunk but not the zero-size one that ends
    // such a body.
    errors::Error kind;
  } cases[] = {
      {"cut within the headers", [](int fd) { WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"); },
       errNoConnection},
      {"cut after the status line", [](int fd) { WriteAll(fd, "HTTP/1.1 200 OK\r\n"); }, errNoConnection},
      {"closed without an answer", [](int) {}, errNoConnection},
      {"shorter than Content-Length", [](int fd) { WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd"); },
       errCutShort},
      {"chunked body cut",
       [](int fd) { WriteAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n"); }, errCutShort},
      {"reset part-way",
       [](int fd) {
         WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a'));
         // Gives the client time to read the headers and the first 1000 bytes. A reset can discard
         // data not yet read, and the failure would then look like one before the headers.
         std::this_thread::sleep_for(100ms);
         linger l{1, 0};  // close with RST
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
       },
       errCutShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer srv([&](int fd) {
      ReadRequestHead(fd);
      c.serve(fd);
    });
    const std::string url = srv.url() + "/broken";
    auto r = NewClient(quick())->GetAll(url);
    ASSERT_FALSE(r);
    EXPECT_TRUE(startsWith(r.error().Message(), "Get \"" + url + "\": ")) << r.error().Message();
    EXPECT_TRUE(errors::Is(r.error(), c.kind)) << r.error().Message();
  }
}

TEST(Client, SendsRequestHeadersAndReadsTheRangeAnswer) {
  // Answers with the request's Range line as the body.
  RawServer srv([](int fd) {
    for (;;) {
      const std::string head = ReadRequestHead(fd);
      if (head.empty()) return;
      std::string range;
      if (const size_t at = head.find("Range: "); at != std::string::npos) {
        // 7 is the length of "Range: ", and the count runs up to the line end: "Range: bytes=3-"
        // gives "bytes=3-". Without the header the string stays empty, and so does the body.
        range = head.substr(at + 7, head.find("\r\n", at) - at - 7);
      }
      WriteAll(fd,
               "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 3-5/6\r\nRetry-After:  2 \r\n"
               "Content-Length: " +
                   std::to_string(range.size()) + "\r\n\r\n" + range);
    }
  });
  auto client = NewClient(quick());
  Response head;
  std::string body;
  auto r = client->Get(
      srv.url() + "/r",
      [&](const Response& h) {
        head = h;
        return true;
      },
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      },
      {"Range: bytes=3-"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(body, "bytes=3-");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.contentRange, "bytes 3-5/6");
  // The value was sent with two spaces before it and one after; the client hands it over trimmed.
  EXPECT_EQ(head.retryAfter, "2");
  // The next request carries none of it.
  auto plain = client->GetAll(srv.url() + "/r");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->second, "");
}

TEST(Client, ConnectionRefusedNamesTheUrl) {
  int port;
  {
    // Exists only to obtain a free port. It is gone at the end of the block, so nothing listens
    // there when the client connects.
    RawServer gone([](int) {});
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/channels";
  auto r = NewClient(quick())->GetAll(url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().Message(), "Get \"" + url + "\": ")) << r.error().Message();
  EXPECT_TRUE(errors::Is(r.error(), errNoConnection));
}

TEST(Client, HeadAndBodyCallbacksSteerTheRequest) {
  HttpServer srv;
  srv.Serve("/big", std::string(1 << 20, 'b'));
  auto client = NewClient(quick());

  int heads = 0;
  size_t bodyBytes = 0;
  auto skipped = client->Get(
      srv.url() + "/big",
      [&](const Response& r) {
        ++heads;
        EXPECT_EQ(r.status, 200);
        // False from the head callback means the body is not wanted: the call still succeeds and
        // the body callback is never run. False from the body callback, further down, makes the
        // call fail.
        return false;
      },
      [&](std::string_view chunk) {
        bodyBytes += chunk.size();
        return true;
      });
  ASSERT_TRUE(skipped) << skipped.error().Message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(bodyBytes, 0u);

  auto aborted = client->Get(
      srv.url() + "/big", [](const Response&) { return true; }, [](std::string_view) { return false; });
  EXPECT_FALSE(aborted);

  // The client is still usable afterwards.
  auto again = client->GetAll(srv.url() + "/big");
  ASSERT_TRUE(again) << again.error().Message();
  // The exact size, 1048576 bytes, also shows that nothing left over from the two abandoned
  // transfers gets into this body.
  EXPECT_EQ(again->second.size(), size_t{1} << 20);
}

TEST(Client, PostSendsTheBodyWithItsContentType) {
  HttpServer srv;
  srv.Post("/api/orkam/telemetry", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  srv.Post("/rejected", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("server says no", "text/plain");
  });
  auto client = NewClient(quick());
  const std::string body = R"({"events":[{"event":"VELDAN_CLOSED"}]})";
  auto r = client->Post(srv.url() + "/api/orkam/telemetry", "application/json", body);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 204);
  auto rejected = client->Post(srv.url() + "/rejected", "application/json", body);
  // As with GET, an error status is an answer and not a failure of the call.
  ASSERT_TRUE(rejected) << rejected.error().Message();
  EXPECT_EQ(rejected->statusText, "500 Internal Server Error");

  // A GET after the POSTs is a GET again.
  srv.Serve("/after", "x");
  ASSERT_TRUE(client->GetAll(srv.url() + "/after"));

  // The server records a POST once its answer has gone out, maybe after the client read it.
  ASSERT_TRUE(testing::WaitFor([&] { return srv.requests().size() == 3u; }));
  // The server records them in any order: sorted by path.
  auto reqs = srv.requests();
  std::sort(reqs.begin(), reqs.end(),
            [](const testing::Received& a, const testing::Received& b) { return a.path < b.path; });
  // Sorted, the paths are /after, /api/orkam/telemetry and /rejected, so the telemetry request is
  // at 1 and the GET at 0.
  EXPECT_EQ(reqs[1].path, "/api/orkam/telemetry");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].body, body);
  EXPECT_EQ(reqs[1].headers.find("Content-Type")->second, "application/json");
  // With an Expect header the client could hold the body back until the server agrees to take it.
  EXPECT_EQ(reqs[1].headers.count("Expect"), 0u);
  EXPECT_EQ(reqs[0].path, "/after");
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].body, "");
}

// A self-signed certificate for 127.0.0.1, which no trust store knows.
struct SelfSigned {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = X509_new();
    // The field counts from zero, so 2 means an X.509 version 3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until an hour from now, so the dates give no reason to refuse it and
    // only the missing trust is left.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer and subject are the same name, which together with signing by its own key makes the
    // certificate self-signed.
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    // Signing comes last because the signature covers the fields set above.
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    // The certificate holds its own reference to the key, so this one has to be released
    // separately.
    EVP_PKEY_free(key);
  }
};

TEST(Client, RefusesAnUntrustedCertificate) {
  SelfSigned id;
  ASSERT_TRUE(id.key && id.cert);
  httplib::SSLServer srv(id.cert, id.key);
  ASSERT_TRUE(srv.is_valid());
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
  // Binding first makes the port known before the thread starts; listening blocks, which is why it
  // gets a thread.
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(1ms);

  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto r = NewClient(quick())->GetAll(url);
  // The server is stopped and its thread joined before the first ASSERT on the result. A failed
  // ASSERT returns from the test, and destroying a thread that is still joinable ends the program.
  srv.stop();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().Message(), "Get \"" + url + "\": ")) << r.error().Message();
  // What a captive portal gives too: a reason of its own, not taken for a lost connection.
  EXPECT_TRUE(errors::Is(r.error(), errTLS)) << r.error().Message();
  EXPECT_FALSE(errors::Is(r.error(), errNoConnection));
}

TEST(Client, GivesUpOnATlsHandshakeThatNeverComes) {
  // The TCP connection succeeds but no TLS reply ever comes, so the client has to give up by its
  // own limits. Only the start of the message is checked, not which of the two limits it names.
  RawServer srv([](int fd) { waitClosed(fd); });
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
  Options o = quick();
  o.connectTimeout = 500ms;
  o.tlsHandshakeTimeout = 500ms;
  auto r = NewClient(o)->GetAll(url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(startsWith(r.error().Message(), "Get \"" + url + "\": ")) << r.error().Message();
}

}  // namespace
}  // namespace veldan::httpx
