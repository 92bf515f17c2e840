// A headless run's download progress on the console: a live line on a terminal, log lines
// elsewhere.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "tests/e2e/world.hpp"

namespace veldan::testing {
namespace {

using namespace std::chrono_literals;

bool has(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// The game with a client jar of size bytes, served in chunks of chunk bytes one every pause.
void publishSlowClient(World& w, size_t size, size_t chunk, std::chrono::milliseconds pause) {
  w.PublishGame();
  const std::string jar(size, 'j');
  w.bundles.Get("/slow/game.jar", [jar, chunk, pause](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(jar.size(), "application/octet-stream",
                             [jar, chunk, pause](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(pause);
                               return sink.write(jar.data() + offset, std::min({length, chunk, jar.size() - offset}));
                             });
  });
  const std::vector<ManifestFile> files = {
      {.path = "tessik/lib/game.jar", .content = jar, .url = w.bundles.url() + "/slow/game.jar"},
      {.path = "assets/a.txt", .content = "asset"},
  };
  ServeManifest(w.bundles, "/game-client/",
                MakeManifest(w.bundles.url(), {.version = "1.0", .name = "Client", .code = "client", .files = files}));
}

// What a terminal shows after the output: "\r" with "\x1b[K" erases the line, "\n" ends it.
struct Screen {
  std::vector<std::string> lines;   // the lines that ended
  std::vector<std::string> erased;  // what was on a line when it was erased
};

Screen replay(const std::string& out) {
  Screen s;
  std::string line;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 4, "\r\x1b[K") == 0) {
      if (!line.empty()) s.erased.push_back(line);
      line.clear();
      i += 3;
    } else if (out[i] == '\r') {
      continue;  // before "\n": the terminal's own
    } else if (out[i] == '\n') {
      s.lines.push_back(line);
      line.clear();
    } else {
      line.push_back(out[i]);
    }
  }
  if (!line.empty()) s.lines.push_back(line);
  return s;
}

TEST(HeadlessProgress, TerminalKeepsALiveLineUnderWholeLogLines) {
  World w;
  publishSlowClient(w, 3 << 20, 64 << 10, 40ms);  // about two seconds
  RunOptions o;
  o.terminal = true;
  const auto r = w.Veldan({"--no-gui", "--no-update"}, o);
  ASSERT_EQ(r.status, 0) << r.out;
  const Screen screen = replay(r.out);

  const std::regex logLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \| (INFO  |WARN  |ERROR )\| \S.*)");
  ASSERT_FALSE(screen.lines.empty());
  for (const auto& line : screen.lines) EXPECT_TRUE(std::regex_match(line, logLine)) << "[" << line << "]";
  EXPECT_TRUE(has(r.out, "| INFO  | Downloading new file bundle=client path=tessik/lib/game.jar")) << r.out;

  // The live line while the jar came in: files, bytes, percent, rate and time left.
  const std::regex live(R"(client: [0-2]/2 files, [0-9.]+ [KM]iB of 3\.0 MiB, \d+%, [0-9.]+ [KM]iB/s, \d+s left)");
  int seen = 0;
  for (const auto& e : screen.erased) seen += std::regex_match(e, live) ? 1 : 0;
  EXPECT_GE(seen, 2) << r.out;
  // Ten redraws a second at most, over about two seconds.
  EXPECT_LE(screen.erased.size(), 60u);
  // Gone before the run ended: the terminal's last line is a log line.
  EXPECT_FALSE(has(r.out.substr(r.out.rfind('\n') + 1), "files,"));
}

TEST(HeadlessProgress, WithoutATerminalALineEveryFiveSecondsWhileBytesFlow) {
  World w;
  publishSlowClient(w, 1 << 20, 16 << 10, 100ms);  // sixty-four chunks, six seconds and more; 5 more bytes of asset
  const auto r = w.Veldan({"--no-gui", "--no-update"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(has(r.out, "\x1b[K")) << r.out;
  const std::regex line(
      R"(\| INFO  \| Download progress bundle=client bytes=\d+/1048581 eta=\S+ files=0/2 percent=\d+ rate="[0-9.]+ KiB/s"\n)");
  const auto lines = std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), line), std::sregex_iterator());
  EXPECT_EQ(lines, 1) << r.out;
  // The runtime came at once: no line for it.
  EXPECT_FALSE(has(r.out, "Download progress bundle=jre")) << r.out;
}

}  // namespace
}  // namespace veldan::testing
