// What every request goes through: the trust store that server certificates are checked against,
// and the proxy of the process.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include "internal/httpx/client.hpp"
#include "internal/httpx/multi.hpp"
#include "tests/support/proxy_server.hpp"
#include "tests/support/support.hpp"

namespace veldan::httpx {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ProxyServer;

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

Options quick() {
  Options o;
  o.connectTimeout = 2s;
  o.tlsHandshakeTimeout = 2s;
  o.responseHeaderTimeout = 2s;
  return o;
}

// A test certificate authority and a server certificate for 127.0.0.1 that it issued.
class TestCA {
 public:
  TestCA() {
    caKey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ca_ = issue(caKey_, caKey_, nullptr, "veldan test CA", true);
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert_ = issue(key_, caKey_, ca_, "127.0.0.1", false);
  }
  ~TestCA() {
    X509_free(cert_);
    X509_free(ca_);
    EVP_PKEY_free(key_);
    EVP_PKEY_free(caKey_);
  }
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  std::string caPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca_);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(n));
    BIO_free(bio);
    return pem;
  }

 private:
  static X509* issue(EVP_PKEY* subjectKey, EVP_PKEY* issuerKey, X509* issuer, const char* cn, bool ca) {
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), ca ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(c, X509_get_subject_name(issuer ? issuer : c));
    X509_set_pubkey(c, subjectKey);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(c, e, -1);
      X509_EXTENSION_free(e);
    };
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      add(NID_subject_alt_name, "IP:127.0.0.1");
      add(NID_ext_key_usage, "serverAuth");
    }
    X509_sign(c, issuerKey, EVP_sha256());
    return c;
  }

  EVP_PKEY* caKey_ = nullptr;
  X509* ca_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// An HTTPS server on 127.0.0.1 with the test CA's certificate, answering "tls" at "/".
class HttpsServer {
 public:
  explicit HttpsServer(const TestCA& ca) : srv_(ca.cert(), ca.key()) {
    srv_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      ++served_;
      res.set_content("tls", "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~HttpsServer() {
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  int served() const { return served_; }

 private:
  httplib::SSLServer srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> served_{0};
};

// Sets (or, with nullopt, removes) environment variables for one scope.
class EnvScope {
 public:
  EnvScope(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      set(name, value);
    }
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set(it->first, it->second);
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// The proxy choice of one scope; direct connections again after it.
struct ProxyScope {
  explicit ProxyScope(std::string_view choice) : err(SetProxy(choice)) {}
  ~ProxyScope() { EXPECT_FALSE(SetProxy("none")); }
  errors::Error err;
};

// The test CA in a file of its own and an HTTPS server with its certificate.
struct TlsWorld {
  TestCA ca;
  testing::TempDir dir;
  std::string caFile = dir / "ca.pem";
  HttpsServer tls{ca};
  TlsWorld() { testing::WriteFile(caFile, ca.caPem()); }
};

TEST(TrustStore, ServersAreCheckedAgainstTheStoreInForce) {
  TlsWorld world;
  const auto& dir = world.dir;
  auto& tls = world.tls;
  HttpServer plain;
  plain.Serve("/plain", "plain");
  plain.Get("/to-tls", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(tls.url()); });

  const struct {
    const char* name;
    std::optional<std::string> certFile;
    const char* error;  // "" when the server is accepted; what the error says else
  } rows[] = {
      {"the test CA", dir / "ca.pem", ""},
      // The machine's own store does not know the test CA.
      {"the machine's store", std::nullopt, "certificate"},
      {"a file that is not there", dir / "missing.pem",
       "no trust store: SSL_CERT_FILE names {dir}/missing.pem, which is not a readable file"},
      {"a directory", dir.path(), "no trust store: SSL_CERT_FILE names {dir}, which is not a readable file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EnvScope env({{"SSL_CERT_FILE", row.certFile}});
    const int servedBefore = tls.served();
    auto client = NewClient(quick());
    auto direct = client->GetAll(tls.url());
    auto redirected = client->GetAll(plain.url() + "/to-tls");
    std::string want = row.error;
    if (const size_t at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.path());
    if (want.empty()) {
      ASSERT_TRUE(direct) << direct.error().Message();
      EXPECT_EQ(direct->second, "tls");
      ASSERT_TRUE(redirected) << redirected.error().Message();
      EXPECT_EQ(redirected->second, "tls");
      continue;
    }
    ASSERT_FALSE(direct);
    EXPECT_TRUE(startsWith(direct.error().Message(), "Get \"" + tls.url() + "\": ")) << direct.error().Message();
    EXPECT_NE(direct.error().Message().find(want), std::string::npos) << direct.error().Message();
    EXPECT_TRUE(errors::Is(direct.error(), errTLS)) << direct.error().Message();
    // A redirect is checked like a first address: never an unchecked connection.
    EXPECT_FALSE(redirected);
    EXPECT_EQ(tls.served(), servedBefore);
    // Plain http needs no store.
    auto http = client->GetAll(plain.url() + "/plain");
    ASSERT_TRUE(http) << http.error().Message();
    EXPECT_EQ(http->second, "plain");
  }
}

// The forward requests of plain http and the CONNECT tunnels of https, from the client and the
// engine, all carry the proxy's credentials.
TEST(Proxy, EveryRequestGoesThroughTheProxyGiven) {
  ProxyServer proxy;
  HttpServer srv;
  srv.Serve("/doc", "doc");
  srv.Post("/events", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
  TlsWorld world;
  auto& tls = world.tls;
  EnvScope env({{"SSL_CERT_FILE", world.caFile}});
  ProxyScope choice("http://veldan:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
  ASSERT_FALSE(choice.err) << choice.err.Message();

  auto client = NewClient(quick());
  auto doc = client->GetAll(srv.url() + "/doc");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->second, "doc");
  auto posted = client->Post(srv.url() + "/events", "application/json", "{}");
  ASSERT_TRUE(posted) << posted.error().Message();
  EXPECT_EQ(posted->status, 204);
  auto secure = client->GetAll(tls.url());
  ASSERT_TRUE(secure) << secure.error().Message();
  EXPECT_EQ(secure->second, "tls");
  {
    Multi engine(quick(), 2);
    std::promise<bool> done;
    engine.Get(srv.url() + "/doc", {}, {}, {}, [&](const errors::Result<Response>& r) { done.set_value(bool(r)); });
    EXPECT_TRUE(done.get_future().get());
  }

  const std::string origin = "http://127.0.0.1:" + std::to_string(srv.port());
  std::vector<std::string> lines;
  for (const auto& head : proxy.requests()) {
    lines.push_back(head.substr(0, head.find("\r\n")));
    EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dmVsZGFuOnMzY3JldA==\r\n"), std::string::npos) << head;
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " HTTP/1.1",
                                             "GET " + origin + "/doc HTTP/1.1", "GET " + origin + "/doc HTTP/1.1",
                                             "POST " + origin + "/events HTTP/1.1"}));
}

TEST(Proxy, SocksProxiesTunnelEveryRequest) {
  ProxyServer proxy;
  HttpServer srv;
  srv.Serve("/doc", "doc");
  TlsWorld world;
  auto& tls = world.tls;
  EnvScope env({{"SSL_CERT_FILE", world.caFile}});
  const std::string at = "127.0.0.1:" + std::to_string(proxy.port());
  const struct {
    std::string proxy;
    std::string credentials;  // as the proxy saw them
  } rows[] = {
      {"socks5://" + at, ""},
      {"socks5h://veldan:s3cret@" + at, " veldan:s3cret"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(RedactURL(row.proxy));
    const size_t before = proxy.requests().size();
    ProxyScope choice(row.proxy);
    ASSERT_FALSE(choice.err) << choice.err.Message();
    auto client = NewClient(quick());
    auto doc = client->GetAll(srv.url() + "/doc");
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(doc->second, "doc");
    auto secure = client->GetAll(tls.url());
    ASSERT_TRUE(secure) << secure.error().Message();
    EXPECT_EQ(secure->second, "tls");
    const auto seen = proxy.requests();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<long>(before), seen.end()),
              (std::vector<std::string>{"SOCKS5 CONNECT 127.0.0.1:" + std::to_string(srv.port()) + row.credentials,
                                        "SOCKS5 CONNECT 127.0.0.1:" + std::to_string(tls.port()) + row.credentials}));
  }
}

TEST(Proxy, ErrorsKeepItsCredentialsOut) {
  int closed = 0;
  {
    testing::RawServer gone([](int) {});
    closed = gone.port();
  }
  HttpServer srv;
  srv.Serve("/doc", "doc");
  ProxyScope choice("http://veldan:s3cret@127.0.0.1:" + std::to_string(closed));
  ASSERT_FALSE(choice.err) << choice.err.Message();
  auto r = NewClient(quick())->GetAll(srv.url() + "/doc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("s3cret"), std::string::npos) << r.error().Message();
  EXPECT_TRUE(errors::Is(r.error(), errNoConnection)) << r.error().Message();
  EXPECT_EQ(srv.count("/doc"), 0);
}

TEST(Proxy, SystemSettingsOnLinuxAreTheEnvironment) {
  utsname os{};
  ::uname(&os);
  if (std::string(os.sysname) != "Linux") GTEST_SKIP() << "the system's settings come from elsewhere here";
  ProxyServer proxy;
  HttpServer srv;
  srv.Serve("/doc", "doc");
  TlsWorld world;
  auto& tls = world.tls;
  const std::string p = proxy.url();
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::string>> vars;
    bool https;
    bool proxied;
  } rows[] = {
      {"https_proxy for https", {{"https_proxy", p}}, true, true},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", p}}, true, true},
      {"http_proxy for http", {{"http_proxy", p}}, false, true},
      {"HTTP_PROXY for http", {{"HTTP_PROXY", p}}, false, true},
      {"https_proxy is not for http", {{"https_proxy", p}}, false, false},
      {"no_proxy names the host", {{"https_proxy", p}, {"no_proxy", "127.0.0.1"}}, true, false},
      {"NO_PROXY names the host", {{"http_proxy", p}, {"NO_PROXY", "localhost,127.0.0.1"}}, false, false},
      {"nothing set", {}, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EnvScope clear({{"SSL_CERT_FILE", world.caFile},
                    {"http_proxy", std::nullopt},
                    {"HTTP_PROXY", std::nullopt},
                    {"https_proxy", std::nullopt},
                    {"HTTPS_PROXY", std::nullopt},
                    {"no_proxy", std::nullopt},
                    {"NO_PROXY", std::nullopt},
                    {"all_proxy", std::nullopt},
                    {"ALL_PROXY", std::nullopt}});
    for (const auto& [name, value] : row.vars) ::setenv(name, value.c_str(), 1);
    const size_t before = proxy.requests().size();
    ProxyScope choice("system");
    ASSERT_FALSE(choice.err) << choice.err.Message();
    auto r = NewClient(quick())->GetAll(row.https ? tls.url() : srv.url() + "/doc");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->second, row.https ? "tls" : "doc");
    EXPECT_EQ(proxy.requests().size(), before + (row.proxied ? 1 : 0));
  }
}

TEST(SetProxy, TakesNoneSystemOrAProxyURL) {
  const struct {
    const char* choice;
    const char* error;  // "" when taken
  } rows[] = {
      {"none", ""},
      {"system", ""},
      {"http://proxy.example:3128", ""},
      {"HTTP://Proxy.example:3128/", ""},
      {"https://proxy.example", ""},
      {"socks5://127.0.0.1:1080", ""},
      {"socks5h://user:pw@proxy.example:1080", ""},
      {"", "proxy: none given (none, system or a proxy URL)"},
      {"direct", "proxy direct: not none, system or a proxy URL (http://, https://, socks5:// or socks5h://)"},
      {"user:pw@proxy.example:3128",
       "proxy ***@proxy.example:3128: not none, system or a proxy URL (http://, https://, socks5:// or socks5h://)"},
      {"ftp://user:pw@proxy.example",
       "proxy ftp://***@proxy.example: the scheme ftp is none of http, https, socks5 and "
       "socks5h"},
      {"http://user:pw@proxy.example:3128/path",
       "proxy http://***@proxy.example:3128/path: a proxy URL has nothing after its host and port"},
      {"http://proxy.example:3128?x=1",
       "proxy http://proxy.example:3128?x=1: a proxy URL has nothing after its host "
       "and port"},
      {"http://", "proxy http://: "},
      {"http://user:pw@proxy example", "proxy http://***@proxy example: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.choice);
    ProxyScope choice(row.choice);
    if (!*row.error) {
      EXPECT_FALSE(choice.err) << choice.err.Message();
      continue;
    }
    ASSERT_TRUE(choice.err);
    EXPECT_TRUE(startsWith(choice.err.Message(), row.error)) << choice.err.Message();
    EXPECT_EQ(choice.err.Message().find("pw"), std::string::npos) << choice.err.Message();
  }
}

TEST(SetProxy, ARefusedChoiceLeavesTheOneBefore) {
  ProxyServer proxy;
  HttpServer srv;
  srv.Serve("/doc", "doc");
  ProxyScope choice(proxy.url());
  ASSERT_FALSE(choice.err);
  EXPECT_TRUE(SetProxy("gopher://elsewhere"));
  ASSERT_TRUE(NewClient(quick())->GetAll(srv.url() + "/doc"));
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(RedactURL, ReplacesTheCredentialsAlone) {
  const struct {
    const char* url;
    const char* want;
  } rows[] = {
      {"http://user:secret@proxy.example:3128", "http://***@proxy.example:3128"},
      {"socks5h://user@proxy.example", "socks5h://***@proxy.example"},
      {"https://u:p%40ss@proxy.example/", "https://***@proxy.example/"},
      {"http://a:b@c@proxy.example", "http://***@proxy.example"},
      {"user:secret@proxy.example:3128", "***@proxy.example:3128"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://cdn.example/path/a@b?x=c@d#e@f", "http://cdn.example/path/a@b?x=c@d#e@f"},
      {"none", "none"},
      {"", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(RedactURL(row.url), row.want) << row.url;
}

}  // namespace
}  // namespace veldan::httpx
