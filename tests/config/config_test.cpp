#include "internal/config/config.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdlib>
#include <functional>

namespace veldan::config {
namespace {

const std::string defaultApi = "https://api.example";

struct Case {
  const char* name;
  std::vector<std::string> argv;
  int exitCode;        // -1: parsed
  std::string output;  // substring of the printed text (error cases)
  std::function<void(const Args&)> check;
};

TEST(ParseArgs, Table) {
  const std::vector<Case> cases = {
      {"no arguments",
       {},
       -1,
       "",
       [](const Args& a) {
         EXPECT_EQ(a.ApiUrl, defaultApi);
         EXPECT_FALSE(a.NoGUI);
         EXPECT_FALSE(a.Offline);
         EXPECT_TRUE(a.Project.empty());
       }},
      {"every option, both value forms",
       {"--api-url=http://x", "--base-path", "b", "--project", "p", "--channel=c", "--server", "tok", "--no-gui",
        "--no-update", "--argument", "arg", "--offline"},
       -1,
       "",
       [](const Args& a) {
         EXPECT_EQ(a.ApiUrl, "http://x");
         EXPECT_EQ(a.BasePath, "b");
         EXPECT_EQ(a.Project, "p");
         EXPECT_EQ(a.Channel, "c");
         EXPECT_EQ(a.Server, "tok");
         EXPECT_TRUE(a.NoGUI);
         EXPECT_TRUE(a.NoUpdate);
         EXPECT_EQ(a.Argument, "arg");
         EXPECT_TRUE(a.Offline);
       }},
      {"empty server value is not server mode",
       {"--server="},
       -1,
       "",
       [](const Args& a) { EXPECT_TRUE(a.Server.empty()); }},
      {"empty project value",
       {"--project", "", "--no-gui"},
       -1,
       "",
       [](const Args& a) { EXPECT_TRUE(a.Project.empty()); }},
      {"--version prints the build", {"--no-gui", "--version"}, 0, "veldan 9 (os; arch)\n", nullptr},
      {"help wins over --version", {"--version", "-h"}, 0, "\n  --version ", nullptr},
      {"server options",
       {"--server=t", "--self-update", "--proxy", "socks5h://u:p@[::1]:1080", "--max-rate=1.5M"},
       -1,
       "",
       [](const Args& a) {
         EXPECT_TRUE(a.SelfUpdate);
         EXPECT_EQ(a.Proxy, "socks5h://u:p@[::1]:1080");
         EXPECT_EQ(a.MaxRate, 1572864u);
       }},
      {"no proxy and no cap by default",
       {},
       -1,
       "",
       [](const Args& a) {
         EXPECT_EQ(a.Proxy, "none");
         EXPECT_EQ(a.MaxRate, 0u);
         EXPECT_FALSE(a.SelfUpdate);
       }},
      {"a proxy that is no URL", {"--proxy", "proxy:3128"}, 2, "error: --proxy: invalid proxy: ", nullptr},
      {"a proxy of another scheme", {"--proxy=ftp://p"}, 2, "scheme \"ftp\" is none of", nullptr},
      {"a proxy without a host, its password kept out",
       {"--proxy=http://user:hunter2@"},
       2,
       "error: --proxy: invalid proxy: the URL names no host\n",
       nullptr},
      {"an empty proxy", {"--proxy="}, 2, "error: --proxy: ", nullptr},
      {"an empty rate", {"--max-rate", ""}, 2, "error: --max-rate: invalid rate", nullptr},
      {"a rate without its value", {"--max-rate"}, 2, "error: missing value for --max-rate\n", nullptr},
      {"unknown with value form, named as given", {"--foo=bar"}, 2, "\nerror: unknown argument --foo=bar\n", nullptr},
      {"unknown with an empty value", {"--foo="}, 2, "\nerror: unknown argument --foo=\n", nullptr},
      {"stray positional", {"stray"}, 2, "error: ", nullptr},
      {"text option without a value", {"--channel"}, 2, "error: missing value for --channel\n", nullptr},
      {"repeated, the last one without a value",
       {"--channel", "a", "--channel"},
       2,
       "error: missing value for --channel\n",
       nullptr},
      {"repeated flags",
       {"--no-gui", "--no-update", "--no-gui"},
       -1,
       "",
       [](const Args& a) {
         EXPECT_TRUE(a.NoGUI);
         EXPECT_TRUE(a.NoUpdate);
       }},
      {"a repeated server token emptied last is not server mode",
       {"--server", "tok", "--server="},
       -1,
       "",
       [](const Args& a) { EXPECT_TRUE(a.Server.empty()); }},
      {"a repeated empty server token set last is server mode",
       {"--server", "", "--server=tok"},
       -1,
       "",
       [](const Args& a) { EXPECT_EQ(a.Server, "tok"); }},
      {"help", {"-h"}, 0, "--api-url API-URL", nullptr},
      {"help gives --offline its meaning",
       {"-h"},
       0,
       "\n  --offline               start the installed version",
       nullptr},
      {"help names the exit statuses", {"-h"}, 0, "\nExit status: 0 ", nullptr},
      {"help anywhere, even after an error", {"--bogus", "--help"}, 0, "[default: https://api.example]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ParseArgs(c.argv, defaultApi, "veldan 9 (os; arch)");
    if (c.exitCode < 0) {
      ASSERT_TRUE(r.ok) << r.output;
      c.check(r.args);
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitCode, c.exitCode);
    if (c.output != "veldan 9 (os; arch)\n") {
      EXPECT_TRUE(r.output.starts_with(UsageLine() + "\n")) << r.output;
    }
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("hunter2"), std::string::npos) << r.output;
  }
}

TEST(ParseRate, UnitsFractionsAndRefusals) {
  const std::vector<std::pair<std::string, uint64_t>> good = {
      {"65536", 65536},  {"500K", 512000},   {"500k", 512000}, {"4M", 4194304},
      {"1.5M", 1572864}, {"2G", 2147483648}, {"0.5K", 512},    {"1", 1},
  };
  for (const auto& [text, want] : good) {
    SCOPED_TRACE(text);
    auto r = ParseRate(text);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, want);
  }
  for (const std::string bad : {"", "K", "4MB", "-1K", "1.5.2M", "0", "0.5", " 4M", "4 M", "1e6", "99999999999G"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRate(bad));
  }
}

TEST(ParseProxy, SchemesHostsAndChoices) {
  for (const std::string good : {"none", "system", "http://proxy:3128", "https://p.example", "socks5://127.0.0.1:1080",
                                 "socks5h://user:p%40ss@proxy:1080/", "http://[::1]:8080"}) {
    SCOPED_TRACE(good);
    EXPECT_FALSE(ParseProxy(good)) << ParseProxy(good).Message();
  }
  for (const std::string bad : {"", "None", "direct", "proxy:3128", "socks4://p:1080", "http://", "http://:3128",
                                "http://u:p@", "http://pro xy:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(ParseProxy(bad));
  }
}

// A repeated text option is no error: the last value counts, whichever form each one has.
TEST(ParseArgs, RepeatedTextOptionTakesTheLastValue) {
  const std::vector<std::pair<std::string, std::string Args::*>> fields = {
      {"--api-url", &Args::ApiUrl},  {"--base-path", &Args::BasePath}, {"--project", &Args::Project},
      {"--channel", &Args::Channel}, {"--server", &Args::Server},      {"--argument", &Args::Argument},
  };
  for (const auto& [option, field] : fields) {
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {option, "first", option, "last"},
             {option + "=first", option + "=last"},
             {option, "first", option + "=second", "--no-gui", option, "last"},
         }) {
      SCOPED_TRACE(fmt::format("{}", fmt::join(argv, " ")));
      const auto r = ParseArgs(argv, defaultApi);
      ASSERT_TRUE(r.ok) << r.output;
      EXPECT_EQ(r.args.*field, "last");
    }
  }
}

TEST(DefaultBasePath, HomeLibraryApplicationSupportProject) {
  const char* saved = std::getenv("HOME");
  const std::string keep = saved ? saved : "";
  setenv("HOME", "/Users/player", 1);
  EXPECT_EQ(DefaultBasePath("orkam").value(), "/Users/player/Library/Application Support/orkam");
  EXPECT_EQ(DefaultBasePath("ORKAM").value(), "/Users/player/Library/Application Support/ORKAM");
  // The parts are joined as paths, not as texts.
  setenv("HOME", "/home/u/", 1);
  EXPECT_EQ(DefaultBasePath("orkam").value(), "/home/u/Library/Application Support/orkam");
  setenv("HOME", "/", 1);
  EXPECT_EQ(DefaultBasePath("orkam").value(), "/Library/Application Support/orkam");
  setenv("HOME", "", 1);
  auto r = DefaultBasePath("orkam");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("get user home directory: ")) << r.error().Message();
  unsetenv("HOME");
  EXPECT_FALSE(DefaultBasePath("orkam"));
  if (saved) setenv("HOME", keep.c_str(), 1);
}

}  // namespace
}  // namespace veldan::config
