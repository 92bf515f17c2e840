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
      {"--version is unknown", {"--version"}, 2, "\nerror: unknown argument --version\n", nullptr},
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
      {"help names --offline", {"-h"}, 0, "\n  --offline\n", nullptr},
      {"help anywhere, even after an error", {"--bogus", "--help"}, 0, "[default: https://api.example]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ParseArgs(c.argv, defaultApi);
    if (c.exitCode < 0) {
      ASSERT_TRUE(r.ok) << r.output;
      c.check(r.args);
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_TRUE(r.output.starts_with(UsageLine() + "\n")) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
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
