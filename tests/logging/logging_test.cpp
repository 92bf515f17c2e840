/*
 * Checks log lines from their formatting to the bytes that reach a pipe, a terminal or a log file.
 * FormatLine is tested directly with a fixed moment, while the other tests install a logger on a
 * descriptor, log through it and read the other end. The logger, TZ and NO_COLOR are shared by the
 * whole process, so tests put them back: output returns to descriptor 1 before the test's own
 * descriptor is closed. That close also matters to the reading side, as drain ends only when no
 * writer is left.
 */
#include "internal/logging/logging.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "tests/support/support.hpp"

namespace veldan::logging {
namespace {

using Clock = std::chrono::system_clock;

// Sets TZ for the test process and restores it afterwards.
class ScopedTZ {
 public:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The tzset
  // call makes the C library take up the new zone.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, which is not the same as set to an empty string; the
  // destructor then removes the variable.
  std::optional<std::string> old_;
};

// Strips colour sequences only; others, such as the one that clears a line, stay in the text.
std::string stripColor(const std::string& s) { return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), ""); }

// 2026-10-24T00:29:15.750Z
const Clock::time_point moment = Clock::from_time_t(1792801755) + std::chrono::milliseconds(750);

// POSIX zone strings count westwards, so XST-2 is two hours ahead of UTC and prints +02:00, while
// NST+3:30 lies behind and falls on the previous day. The moment's 750 ms are dropped, not rounded
// up to second 16.
TEST(FormatLine, TimeIsLocalRfc3339WithOffsetOrZ) {
  struct Case {
    const char* tz;
    const char* time;
  } cases[] = {
      {"UTC0", "2026-10-24T00:29:15Z"},
      {"XST-2", "2026-10-24T02:29:15+02:00"},
      {"NST+3:30", "2026-10-23T20:59:15-03:30"},
      {"IST-5:30", "2026-10-24T05:59:15+05:30"},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatLine(Level::Info, moment, "Started", {}, false), std::string(c.time) + " | INFO  | Started\n")
        << c.tz;
  }
}

// The error comes first and the other fields follow by name, whatever order they were passed in:
// zeta, alpha, error, mid prints as error, alpha, mid, zeta.
TEST(FormatLine, LevelTagsAndFieldOrder) {
  ScopedTZ tz("UTC0");
  const std::string t = "2026-10-24T00:29:15Z ";
  struct Case {
    Level level;
    std::vector<Field> fields;
    std::string want;
  } cases[] = {
      {Level::Info, {}, t + "| INFO  | msg\n"},
      {Level::Warn, {F("event", "VELDAN_CLOSED")}, t + "| WARN  | msg event=VELDAN_CLOSED\n"},
      {Level::Error,
       {F("zeta", "1"), F("alpha", int64_t{-2}), Err(errors::New("boom")), F("mid", uint64_t{3})},
       t + "| ERROR | msg error=boom alpha=-2 mid=3 zeta=1\n"},
      // Values that would break the name=value layout are quoted.
      {Level::Error,
       {F("path", "/a b/c"), Err(errors::Wrap("request channels", errors::New("Get \"x\": refused")))},
       t + "| ERROR | msg error=\"request channels: Get \\\"x\\\": refused\" path=\"/a b/c\"\n"},
      {Level::Info, {F("line", "a\nb"), F("empty", "")}, t + "| INFO  | msg empty=\"\" line=\"a\\nb\"\n"},
      {Level::Info, {F("directory", "/Users/игрок/orkam")}, t + "| INFO  | msg directory=/Users/игрок/orkam\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(c.level, moment, "msg", c.fields, false), c.want);
  }
}

TEST(FormatLine, ColourLeavesTheLevelTagPlain) {
  ScopedTZ tz("UTC0");
  const std::vector<Field> fields = {F("bundle", "quorin/jre"), Err(errors::New("bad digest"))};
  for (Level level : {Level::Info, Level::Warn, Level::Error}) {
    const std::string plain = FormatLine(level, moment, "Sync failed", fields, false);
    const std::string colored = FormatLine(level, moment, "Sync failed", fields, true);
    EXPECT_NE(colored, plain);
    EXPECT_EQ(stripColor(colored), plain);
    // The tag with both bars is nine characters for each level, since shorter names are padded: "|
    // INFO  |" and "| ERROR |". Finding it whole in the coloured line shows that no escape
    // sequence splits it, so a search for the tag works on either form.
    const std::string tag = plain.substr(plain.find('|'), 9);
    EXPECT_NE(colored.find(" " + tag + " "), std::string::npos) << colored;
  }
}

// Reads everything written to the read end of a pipe until every writer has closed it.
std::string drain(int fd) {
  std::string out;
  char buf[65536];
  // A read error ends the loop just as the end of input does, and what came before it is returned.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Logs one line through an installed logger and returns what reached the output: a pipe, or
// the master side of a pseudo-terminal (whose "\r\n" is read back as "\n").
std::string logOnce(const char* noColor, bool terminal = true) {
  const char* old = std::getenv("NO_COLOR");
  // A copy, because changing the variable below may invalidate the pointer.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  if (noColor) {
    ::setenv("NO_COLOR", noColor, 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
  int p[2];
  if (terminal) {
    // The pair is laid out like a pipe's, reading end first, so the code below can treat both
    // alike. O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
    p[0] = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(p[0], 0);
    // The other side can be opened only after grantpt and unlockpt.
    EXPECT_EQ(::grantpt(p[0]), 0);
    EXPECT_EQ(::unlockpt(p[0]), 0);
    p[1] = ::open(::ptsname(p[0]), O_RDWR | O_NOCTTY);
    EXPECT_GE(p[1], 0);
  } else {
    EXPECT_EQ(::pipe(p), 0);
  }
  Install(p[1]);
  Info("Starting veldan prelauncher", {F("version", "0016-1")});
  // Moves the logger off p[1] before it is closed; later lines would otherwise go to a dead
  // descriptor or to whatever reuses its number.
  InstallWithColor(1, false);
  std::string out;
  if (terminal) {
    // The line is in the terminal's buffer, which may hand it over in parts.
    char buf[4096];
    // The writing side is still open, so no end of input will come and the newline marks the end
    // instead. Ten seconds without data give up, and the caller's checks then fail rather than
    // hang.
    while (out.find('\n') == std::string::npos) {
      pollfd pfd{p[0], POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) break;
      const ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    out = std::regex_replace(out, std::regex("\r\n"), "\n");
    ::close(p[1]);
  } else {
    ::close(p[1]);
    out = drain(p[0]);
  }
  ::close(p[0]);
  if (saved) {
    ::setenv("NO_COLOR", saved->c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
  return out;
}

// What counts is whether NO_COLOR is empty, not what it says: "false" turns colour off just as "1"
// does.
TEST(Install, ColourOnlyOnATerminalAndOnlyWhileNoColorIsEmpty) {
  struct Case {
    const char* noColor;
    bool colored;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"false", false}};
  for (const auto& c : cases) {
    const std::string out = logOnce(c.noColor);
    SCOPED_TRACE(c.noColor ? c.noColor : "(unset)");
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.colored) << out;
    // A pipe (journald, docker logs, a file) gets plain text whatever NO_COLOR says.
    EXPECT_EQ(logOnce(c.noColor, false).find('\x1b'), std::string::npos);
    EXPECT_TRUE(
        std::regex_match(stripColor(out), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \| INFO  \| )"
                                                     R"(Starting veldan prelauncher version=0016-1\n)")))
        << out;
  }
}

// A terminal that replays the output shows the live line under whole log lines.
TEST(Write, LiveLineIsClearedBeforeEachLogLineAndDrawnAgainAfterIt) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string out;
  // Reads while the test writes, so a full pipe cannot block the logger. The string belongs to
  // this thread until join.
  std::thread reader([&] { out = drain(p[0]); });
  InstallWithColor(p[1], false);
  SetLiveLine("files 1/2");
  // With a live line showing, the logger clears it, writes the log line and draws it again, here
  // "files 1/2" without a second clear.
  Info("Downloading new file", {F("path", "a")});
  SetLiveLine("files 2/2");
  SetLiveLine("");
  SetLiveLine("");  // nothing left to clear
  Info("Target closed");
  // The order matters: the logger lets go of the pipe, the close ends drain, and only then can
  // join return.
  InstallWithColor(1, false);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  // Clearing is a carriage return and an erase to the end of the line. The second empty
  // SetLiveLine adds no bytes, and the last log line has no clear before it because no live line
  // is left.
  EXPECT_EQ(std::regex_replace(out, time, "T"),
            "\r\x1b[Kfiles 1/2"
            "\r\x1b[KT | INFO  | Downloading new file path=a\nfiles 1/2"
            "\r\x1b[Kfiles 2/2"
            "\r\x1b[K"
            "T | INFO  | Target closed\n");
}

// Lines longer than a pipe's atomic write size, from several threads at once, arrive whole.
TEST(Write, ConcurrentLinesNeverInterleave) {
  // Together 400 lines with 2.4 million bytes of payload, far more than a pipe usually holds, so
  // the reader has to run alongside the writers.
  constexpr int threads = 8, perThread = 50;
  const std::string payload(6000, 'x');
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string out;
  std::thread reader([&] { out = drain(p[0]); });
  InstallWithColor(p[1], true);
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value, as the loop goes on changing its variable.
    ts.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        Warn("Telemetry queue full, dropping event", {F("event", payload), F("thread", t), F("i", i)});
      }
    });
  }
  for (auto& t : ts) t.join();
  // Flushed after the writers are done and while the pipe is still the output.
  Flush();
  InstallWithColor(1, false);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);

  // Checked by hand: std::regex recurses per character and would not cope with these lines.
  const std::string head = " | WARN  | Telemetry queue full, dropping event event=" + payload + " i=";
  std::istringstream in(stripColor(out));
  std::vector<int> count(threads, 0);
  int lines = 0;
  for (std::string l; std::getline(in, l); ++lines) {
    // The timestamp contains no space, so the first one marks where the predictable part of the
    // line begins.
    const size_t at = l.find(' ');
    ASSERT_TRUE(at != std::string::npos && l.compare(at, head.size(), head) == 0)
        << "line " << lines << ": " << l.substr(0, 120) << "...";
    int i = -1, t = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + at + head.size(), "%d thread=%d", &i, &t), 2) << l.substr(at + head.size());
    ASSERT_TRUE(t >= 0 && t < threads);
    // The scan ignores anything after the two numbers, so the line is rebuilt from them and
    // compared in full.
    ASSERT_EQ(l.substr(at), head + std::to_string(i) + " thread=" + std::to_string(t));
    EXPECT_EQ(i, count[t]++);  // each thread's lines in its own order
  }
  EXPECT_EQ(lines, threads * perThread);
}

// The log file takes every line without colour, while the console keeps its colours; the
// newest files stay, other files of the folder are no business of the rotation.
TEST(OpenLogFile, PlainLinesAndTheNewestTenKept) {
  testing::TempDir tmp;
  const std::string dir = tmp.path() + "/state/orkam/logs";  // made with its parents
  ASSERT_FALSE(fsx::MkdirAll(dir, 0700));
  std::vector<std::string> older;
  // The names carry the date first, so sorting them by name also sorts them by age.
  for (int i = 0; i < 12; ++i) {
    older.push_back(fmt::format("2020-01-{:02}_10-00-00.000.log", i + 1));
    testing::WriteFile(dir + "/" + older.back(), "old\n");
  }
  testing::WriteFile(dir + "/notes.txt", "mine");
  testing::WriteFile(dir + "/2020-01-01.log", "not a run's name");

  // No reader thread is needed here: the single short line fits in the pipe's buffer until drain
  // is called.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  InstallWithColor(p[1], true);
  auto path = OpenLogFile(dir, 10);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(LogFilePath(), *path);
  Error("Failed to run target", {Err(errors::New("exit status 3")), F("path", "a b")});
  InstallWithColor(1, false);
  ::close(p[1]);
  const std::string console = drain(p[0]);
  ::close(p[0]);

  EXPECT_NE(console.find('\x1b'), std::string::npos);
  const std::string file = testing::ReadFile(*path);
  EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
  // Apart from the colours, the file and the console hold the same bytes, timestamp included.
  EXPECT_EQ(file, stripColor(console));
  EXPECT_TRUE(paths::Base(*path) > older.back()) << *path;

  auto names = fsx::ListSorted(dir).value();
  // The limit of ten includes the file just opened: of twelve older ones the first three go and
  // nine stay. The two files not named like a run are neither counted nor removed, though one of
  // them starts with a date and ends in .log.
  std::vector<std::string> want(older.begin() + 3, older.end());  // nine older ones and this run's
  want.push_back(paths::Base(*path));
  want.push_back("2020-01-01.log");
  want.push_back("notes.txt");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

// The parent is a regular file, so no folder can be created under it, and the message has to name
// the path.
TEST(OpenLogFile, AFolderThatCannotBeMadeIsAnError) {
  testing::TempDir tmp;
  testing::WriteFile(tmp.path() + "/file", "x");
  auto path = OpenLogFile(tmp.path() + "/file/logs");
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().Message().find(tmp.path() + "/file"), std::string::npos) << path.error().Message();
}

}  // namespace
}  // namespace veldan::logging
