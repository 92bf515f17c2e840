/*
 * Exercises the channel catalogue from download to choice: Fetch against a local HTTP server,
 * EncodeConfig and DecodeConfig as a round trip, and Select over an override name, a channel.json
 * file and the catalogue's default. The Select tests prepare a base directory first, then install
 * a LogCapture, call Select and read the log back, because a bad file or an unknown name shows
 * itself only as a warning beside the fallback result. The logger is shared state, so a capture
 * has to end before the next one begins.
 */
#include "internal/channel/channel.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>
#include <tuple>

#include "internal/logging/logging.hpp"
#include "tests/support/support.hpp"

namespace veldan::channel {
namespace {

using testing::HttpServer;
using testing::TempDir;

// The default names a channel that is present, which a catalogue needs to be accepted. The 404 and
// 204 rows serve this same body, so there only the status can cause the refusal.
const char* const validCatalogue = R"({"default":"stable","channels":{"stable":{"java":17}}})";

// Short limits, so that a fetch which gets no connection or no response headers fails within
// seconds instead of stalling the test run.
httpx::Options quick() {
  httpx::Options o;
  o.connectTimeout = std::chrono::milliseconds(500);
  o.responseHeaderTimeout = std::chrono::milliseconds(2000);
  return o;
}

// Captures console log lines written while it lives.
class LogCapture {
 public:
  // Colour is off so that the tests can match plain text such as "| WARN  | " without escape codes
  // in between.
  LogCapture() {
    fd_ = ::open((dir_ / "log").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    logging::InstallWithColor(fd_, false);
  }
  // The logger goes back to descriptor 1 before the file is closed; the other way round, a line
  // logged in between would go to a closed or reused descriptor.
  ~LogCapture() {
    logging::InstallWithColor(1, false);
    ::close(fd_);
  }
  // Flushes first, so that lines already logged are in the file when it is read. Each call reads
  // the file from its start, so lines from earlier calls are returned again.
  std::vector<std::string> lines() const {
    logging::Flush();
    std::vector<std::string> out;
    std::istringstream in(testing::ReadFile(dir_ / "log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

 private:
  // As a member it is destroyed after the destructor's body, so the directory is still there while
  // the logger lets go of the file.
  TempDir dir_;
  int fd_ = -1;
};

TEST(FetchTest, TrailingSlashesOfTheBaseAreDropped) {
  HttpServer srv;
  srv.Serve("/api/channels", validCatalogue);
  for (const std::string suffix : {"", "/", "//"}) {
    // Forgets the previous suffix's request, so that the count of one below holds for each suffix
    // by itself.
    srv.clearRequests();
    auto cfg = Fetch(srv.url() + suffix, quick());
    ASSERT_TRUE(cfg) << suffix << ": " << cfg.error().Message();
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u) << suffix;
    EXPECT_EQ(reqs[0].path, "/api/channels") << suffix;
  }
}

TEST(FetchTest, RequestFailuresAreWrapped) {
  // One base is no URL at all, the other is a loopback port where nothing is expected to listen.
  // Both must give the same prefix and keep the underlying error as the cause.
  for (const std::string& base : {std::string(), std::string("http://127.0.0.1:1")}) {
    auto cfg = Fetch(base, quick());
    ASSERT_FALSE(cfg) << base;
    EXPECT_TRUE(cfg.error().Message().starts_with("request channels: ")) << cfg.error().Message();
    EXPECT_TRUE(cfg.error().Cause()) << base;
  }
}

TEST(FetchTest, RefusedCatalogues) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // exact text, or a prefix when it ends in ": "
  };
  // The rows separate three refusals: a status other than 200, a document without channels, and a
  // default that names none of them. In the last, the name is quoted with escapes, so st"ab
  // appears as "st\"ab". A missing default is treated as the empty name. Wrong JSON types fail the
  // decode instead of being converted: neither "17" nor 17.5 passes for a java number.
  const std::vector<Case> cases = {
      {"not found", 404, validCatalogue, "get channels: 404 Not Found"},
      {"other 2xx", 204, validCatalogue, "get channels: 204 No Content"},
      {"empty object", 200, "{}", "channels response contained no channels"},
      {"only default", 200, R"({"default":"stable"})", "channels response contained no channels"},
      {"null channels", 200, R"({"default":"stable","channels":null})", "channels response contained no channels"},
      {"null document", 200, "null", "channels response contained no channels"},
      {"default missing", 200, R"({"default":"st\"ab","channels":{"beta":{}}})",
       R"(default channel "st\"ab" is not present in channels)"},
      {"no default", 200, R"({"channels":{"beta":{}}})", R"(default channel "" is not present in channels)"},
      {"java as string", 200, R"({"default":"a","channels":{"a":{"java":"17"}}})", "decode channels response: "},
      {"java as fraction", 200, R"({"default":"a","channels":{"a":{"java":17.5}}})", "decode channels response: "},
      {"client as number", 200, R"({"default":"a","channels":{"a":{"client":1}}})", "decode channels response: "},
      {"args as object", 200, R"({"default":"a","channels":{"a":{"client_java_args":{}}}})",
       "decode channels response: "},
      {"channels as array", 200, R"({"default":"a","channels":[]})", "decode channels response: "},
      {"channel as string", 200, R"({"default":"a","channels":{"a":"x"}})", "decode channels response: "},
      {"array document", 200, "[]", "decode channels response: "},
      {"empty body", 200, "", "decode channels response: "},
      {"cut body", 200, R"({"default":"a","chan)", "decode channels response: "},
  };
  HttpServer srv;
  for (const auto& c : cases) {
    srv.Serve("/api/channels", c.body, c.status, "application/json");
    auto cfg = Fetch(srv.url(), quick());
    ASSERT_FALSE(cfg) << c.name;
    const std::string& got = cfg.error().Message();
    if (c.want.ends_with(": ")) {
      // For a prefix row the message must also be longer than the prefix, so a decode error that
      // gives no detail fails the test.
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Keys match whatever their case ("Default", "JAVA"), but underscores count. A null stands for the
// empty value at each level: a channel, a list, or one list element. Text after the document is
// ignored here, whereas Select refuses it in channel.json.
TEST(FetchTest, DecodesEveryFieldByTheSharedKeyRules) {
  HttpServer srv;
  srv.Serve("/api/channels", R"({"Default":"beta","channels":{
      "stable":null,
      "beta":{"updater":"http://u","JAVA":21,"client":"quorin/client","server":"#quorin/server:srv",
              "environment":"test","client_main_class":"a.Main","serverMainClass":"ignored",
              "client_java_args":["-Xmx1G",null],"server_java_args":null,"unknown":{"x":1}}}}
      trailing text that is never examined {)");
  auto cfg = Fetch(srv.url(), quick());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->Default, "beta");
  // The null channel is kept as an entry with empty fields, not dropped, so there are two.
  ASSERT_EQ(cfg->Channels.size(), 2u);
  EXPECT_EQ(cfg->Channels.at("stable").Java, 0);
  const Channel& b = cfg->Channels.at("beta");
  EXPECT_EQ(b.Updater, "http://u");
  EXPECT_EQ(b.Java, 21);
  EXPECT_EQ(b.Client, "quorin/client");
  EXPECT_EQ(b.Server, "#quorin/server:srv");
  EXPECT_EQ(b.Environment, "test");
  EXPECT_EQ(b.ClientMainClass, "a.Main");
  EXPECT_EQ(b.ServerMainClass, "");  // camel case without underscores matches nothing
  EXPECT_EQ(b.ClientJavaArgs, (std::vector<std::string>{"-Xmx1G", ""}));
  EXPECT_TRUE(b.ServerJavaArgs.empty());
}

TEST(EncodeConfig, ReadsBackAsWrittenEveryField) {
  Config in;
  in.Default = "beta";
  // Initialised by position: reordering the fields of Channel would silently move these values to
  // other members.
  in.Channels["beta"] = Channel{"https://cdn/b", 21, "#c:dir", "!s", "env", "a.Main", "a.Server", {"-Xmx1G", "ü"}, {}};
  in.Channels["stable"] = Channel{};
  auto text = EncodeConfig(in);
  ASSERT_TRUE(text) << text.error().Message();
  auto out = DecodeConfig(*text);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->Default, "beta");
  ASSERT_EQ(out->Channels.size(), 2u);
  // Lists the fields by hand, so a field added to Channel is compared only once it is added here
  // too.
  auto fields = [](const Channel& c) {
    return std::tuple(c.Updater, c.Java, c.Client, c.Server, c.Environment, c.ClientMainClass, c.ServerMainClass,
                      c.ClientJavaArgs, c.ServerJavaArgs);
  };
  EXPECT_EQ(fields(out->Channels.at("beta")), fields(in.Channels.at("beta")));
  EXPECT_EQ(fields(out->Channels.at("stable")), fields(Channel{}));

  // The byte 0xff never occurs in UTF-8, so encoding has to fail, while the "ü" above goes through
  // unchanged.
  in.Channels["beta"].Environment = "\xff";
  EXPECT_FALSE(EncodeConfig(in));
}

// Two empty channels are enough, since the Select tests look only at names. With "stable" as the
// default, a result of "beta" shows that the override or the file was followed.
Config catalogue() {
  Config c;
  c.Default = "stable";
  c.Channels["stable"] = Channel{};
  c.Channels["beta"] = Channel{};
  return c;
}

struct SelectCase {
  const char* name;
  std::string override;
  std::optional<std::string> file;  // content of channel.json; nullopt: no file
  std::string want;
  std::string warning;  // the one expected warning message, or "" for no log line
  std::vector<std::string> fields;
};

TEST(SelectTest, PrecedenceAndWarnings) {
  // An empty override counts as none. A known override wins before the file matters; an unknown
  // one warns and goes on to the file, whose own warnings lead to the default. A missing file, an
  // empty name, a missing key and a null document give the default without a warning.
  const std::vector<SelectCase> cases = {
      {"override wins over a malformed file", "beta", "{not json", "beta", "", {}},
      {"unknown override falls back to the file",
       "nope",
       R"({"channel":"beta"})",
       "beta",
       "override channel not found, falling back to channel.json/default",
       {"channel=nope", "default=stable"}},
      {"unknown override, no file",
       "nope",
       std::nullopt,
       "stable",
       "override channel not found, falling back to channel.json/default",
       {"channel=nope", "default=stable"}},
      {"no file", "", std::nullopt, "stable", "", {}},
      {"file names a channel", "", R"({"channel":"beta"})", "beta", "", {}},
      {"capitalised key", "", R"( {"Channel":"beta"} )", "beta", "", {}},
      {"empty name", "", R"({"channel":""})", "stable", "", {}},
      {"missing key", "", R"({"other":"beta"})", "stable", "", {}},
      {"null document", "", "null", "stable", "", {}},
      {"stray text after the object",
       "",
       R"({"channel":"beta"} x)",
       "stable",
       "Failed to parse channel.json",
       {"error="}},
      {"two values", "", R"({"channel":"beta"}{})", "stable", "Failed to parse channel.json", {"error="}},
      {"empty file", "", "", "stable", "Failed to parse channel.json", {"error="}},
      {"name as number", "", R"({"channel":5})", "stable", "Failed to parse channel.json", {"error="}},
      {"array document", "", "[]", "stable", "Failed to parse channel.json", {"error="}},
      {"unknown channel",
       "",
       R"({"channel":"ghost"})",
       "stable",
       "channel from channel.json not found, falling back to default",
       {"channel=ghost", "default=stable"}},
  };
  const Config cfg = catalogue();
  for (const auto& c : cases) {
    TempDir base;
    // Tests whether there is content to write, not whether it is empty: "" still creates an empty
    // file, which must warn, while nullopt leaves no file and must stay silent.
    if (c.file) testing::WriteFile(base / "channel.json", *c.file);
    LogCapture log;
    EXPECT_EQ(cfg.Select(base.path(), c.override), c.want) << c.name;
    const auto lines = log.lines();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("| WARN  | " + c.warning), std::string::npos) << c.name << ": " << lines[0];
    // The leading space ties the match to the start of a field, so "channel=nope" is not found
    // inside a longer key.
    for (const auto& f : c.fields) EXPECT_NE(lines[0].find(" " + f), std::string::npos) << c.name << ": " << lines[0];
  }
}

TEST(SelectTest, OverrideDoesNotOpenChannelFile) {
  // An unreadable channel.json would log a warning if it were opened.
  TempDir base;
  ASSERT_EQ(::mkdir((base / "channel.json").c_str(), 0755), 0);
  LogCapture log;
  EXPECT_EQ(catalogue().Select(base.path(), "beta"), "beta");
  EXPECT_TRUE(log.lines().empty());
}

// Only a regular file of its own is read: anything else in its place (a FIFO would block
// every start) is unreadable, with a warning, and the default is used.
TEST(SelectTest, ChannelFileThatIsNoRegularFileWarns) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, TempDir& dir)> make;
    std::string error;  // the start of the warning's error field
  };
  const std::vector<Case> cases = {
      {"directory", [](const std::string& p, TempDir&) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }, "open "},
      {"FIFO", [](const std::string& p, TempDir&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "open "},
      {"dangling link", [](const std::string& p, TempDir&) { ASSERT_EQ(::symlink("nowhere.json", p.c_str()), 0); },
       "open "},
      {"link to a valid file",
       [](const std::string& p, TempDir& dir) {
         // The target is valid and names beta, so following the link would return "beta" and the
         // check for "stable" would fail.
         testing::WriteFile(dir / "elsewhere.json", R"({"channel":"beta"})");
         ASSERT_EQ(::symlink((dir / "elsewhere.json").c_str(), p.c_str()), 0);
       },
       "open "},
      {"longer than the cap",
       [](const std::string& p, TempDir&) {
         // The object is 18 bytes long, so the file exceeds the cap by 18. Trailing blanks are
         // valid JSON, which leaves the length as the only ground for refusal.
         testing::WriteFile(p, R"({"channel":"beta"})" + std::string(maxChannelFileBytes, ' '));
       },
       "read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    // Runs before the capture starts. A failed ASSERT inside make leaves only that lambda, and the
    // case carries on to the checks below.
    c.make(base / "channel.json", base);
    LogCapture log;
    EXPECT_EQ(catalogue().Select(base.path(), ""), "stable");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("| WARN  | Failed to read channel.json error=\"" + c.error), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace veldan::channel
