#include "internal/logging/logging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::logging {
namespace {

constexpr const char* colorTime = "\x1b[90m";
constexpr const char* colorMessage = "\x1b[1m";
constexpr const char* colorName = "\x1b[36m";
constexpr const char* colorError = "\x1b[31m";
constexpr const char* colorReset = "\x1b[0m";

std::atomic<int> outFd{1};
std::atomic<bool> useColor{false};

// Lines wait here, under writeMu, for one write of many: until a warning or an error, a live
// line, Flush, a change of output, a full buffer, the end of the process, or at the latest
// flushEvery after the first of them (written by a thread of the logger's own).
// The logger's state is never destroyed: the thread that writes waiting lines may still run
// while the process ends.
struct State {
  std::mutex writeMu;
  std::string liveLine;        // under writeMu
  fsx::UniqueFd logFile;       // under writeMu
  std::string logPath;         // set once, before other threads log
  std::string consolePending;  // under writeMu
  std::string filePending;     // under writeMu
};
State& S() {
  static State* s = new State;
  return *s;
}

constexpr size_t flushAt = size_t{64} << 10;
constexpr auto flushEvery = std::chrono::milliseconds(20);

// The writes themselves; under writeMu. A console or a disk that cannot take the lines costs
// only the lines.
void writeOutLocked() {
  if (!S().filePending.empty()) {
    if (S().logFile) (void)fsx::WriteAll(S().logFile.get(), S().filePending, S().logPath);
    S().filePending.clear();
  }
  if (!S().consolePending.empty()) {
    (void)fsx::WriteAll(outFd.load(), S().consolePending, "console");
    S().consolePending.clear();
  }
}

// The thread that writes lines left waiting, and the flush at the process's end. Made at the
// first line that waits; its state is never destroyed, so that it may still run while the
// process ends.
struct Flusher {
  std::condition_variable_any wake;
  bool started = false;  // under writeMu
};
Flusher& flusher() {
  static Flusher* f = new Flusher;
  return *f;
}

void flushAtExit() {
  std::lock_guard lock(S().writeMu);
  writeOutLocked();
}

// Under writeMu: lines now wait; the flusher is told (and made, the first time).
void pendingAddedLocked(bool wasEmpty) {
  Flusher& f = flusher();
  if (!f.started) {
    f.started = true;
    std::atexit(flushAtExit);
    try {
      std::thread([&f] {
        std::unique_lock lock(S().writeMu);
        for (;;) {
          f.wake.wait(lock, [] { return !S().consolePending.empty() || !S().filePending.empty(); });
          lock.unlock();
          std::this_thread::sleep_for(flushEvery);
          lock.lock();
          writeOutLocked();
        }
      }).detach();
    } catch (const std::system_error&) {
      writeOutLocked();  // no thread to be had: every line goes at once
      f.started = false;
      return;
    }
  }
  if (wasEmpty) f.wake.notify_one();
}

// Back to the start of the line and erase it.
constexpr std::string_view clearLine = "\r\x1b[K";

std::string levelTag(Level level) {
  const char* name = level == Level::Info ? "info" : level == Level::Warn ? "warn" : "error";
  std::string tag = fmt::format("| {:<6}|", name);
  std::transform(tag.begin(), tag.end(), tag.begin(), [](unsigned char c) { return std::toupper(c); });
  return tag;
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// A name OpenLogFile gives: "YYYY-MM-DD_HH-MM-SS.mmm" and an optional "-<pid>", then ".log".
bool logFileName(std::string_view name) {
  constexpr std::string_view shape = "0000-00-00_00-00-00.000";
  if (name.size() < shape.size() + 4 || !name.ends_with(".log")) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (shape[i] == '0' ? !digit : name[i] != shape[i]) return false;
  }
  return true;
}

// The tag of each level, as levelTag makes it.
const std::string& tagOf(Level level) {
  static const std::string info = levelTag(Level::Info), warn = levelTag(Level::Warn), error = levelTag(Level::Error);
  return level == Level::Info ? info : level == Level::Warn ? warn : error;
}

// rfc3339 of the moment's second, kept per thread when cached: lines come many to a second.
const std::string& timeOf(std::chrono::system_clock::time_point when, bool cached) {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  if (t != second || !cached) {
    text = rfc3339(when);
    second = cached ? t : -1;
  }
  return text;
}

// Values with blanks, quotes, '=' or control characters are quoted so a line stays parseable.
void appendValue(std::string& out, const std::string& v) {
  const bool plain = !v.empty() && std::none_of(v.begin(), v.end(), [](unsigned char c) {
    return c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7f;
  });
  if (plain) {
    out += v;
  } else {
    out += errors::Quote(v);
  }
}

// One line into out (which it replaces), with its trailing newline: the fields with "error"
// first and the rest by name, each given once.
void formatInto(std::string& out, Level level, std::chrono::system_clock::time_point when, std::string_view message,
                std::span<const Field> fields, bool color, bool cachedTime) {
  constexpr size_t few = 16;
  std::array<const Field*, few> small;
  std::vector<const Field*> many;
  std::span<const Field*> order;
  if (fields.size() <= few) {
    order = std::span<const Field*>(small.data(), fields.size());
  } else {
    many.resize(fields.size());
    order = many;
  }
  for (size_t i = 0; i < fields.size(); ++i) order[i] = &fields[i];
  std::stable_sort(order.begin(), order.end(), [](const Field* a, const Field* b) {
    const bool ae = a->name == "error", be = b->name == "error";
    if (ae != be) return ae;
    return a->name < b->name;
  });
  out.clear();
  const std::string& time = timeOf(when, cachedTime);
  if (color) {
    out += colorTime;
    out += time;
    out += colorReset;
    out += ' ';
    out += tagOf(level);
    out += ' ';
    out += colorMessage;
    out += message;
    out += colorReset;
  } else {
    out += time;
    out += ' ';
    out += tagOf(level);
    out += ' ';
    out += message;
  }
  for (const Field* f : order) {
    out.push_back(' ');
    if (color) {
      out += colorName;
      out += f->name;
      out += '=';
      out += colorReset;
      if (f->name == "error") {
        out += colorError;
        appendValue(out, f->value);
        out += colorReset;
      } else {
        appendValue(out, f->value);
      }
    } else {
      out += f->name;
      out.push_back('=');
      appendValue(out, f->value);
    }
  }
  out.push_back('\n');
}

}  // namespace

Field F(std::string name, std::string_view value) { return {std::move(name), std::string(value)}; }
Field F(std::string name, const char* value) { return {std::move(name), std::string(value)}; }
Field F(std::string name, int64_t value) { return {std::move(name), std::to_string(value)}; }
Field F(std::string name, int value) { return {std::move(name), std::to_string(value)}; }
Field F(std::string name, uint64_t value) { return {std::move(name), std::to_string(value)}; }
Field Err(const errors::Error& err) { return {"error", err.Message()}; }

std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view message,
                       std::vector<Field> fields, bool color) {
  std::string line;
  formatInto(line, level, when, message, fields, color, false);
  return line;
}

void Install(int fd) {
  const char* nc = std::getenv("NO_COLOR");
  // Pipes, journald and container logs get plain text.
  InstallWithColor(fd, !(nc && *nc) && ::isatty(fd) == 1);
}

void InstallWithColor(int fd, bool color) {
  std::lock_guard lock(S().writeMu);
  writeOutLocked();  // what waits goes where it was written to
  outFd = fd;
  useColor = color;
}

errors::Result<std::string> OpenLogFile(const std::string& dir, size_t keep) {
  // Only the user reads it: it names their folders and the servers they reach.
  if (auto err = fsx::MkdirAll(dir, 0700)) return errors::Fail(err);
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::string base = fmt::format("{}.{:03}", stamp, ms);
  // Two runs started in the same millisecond each get a file of their own.
  std::string path;
  fsx::UniqueFd fd;
  for (const std::string& name : {base + ".log", fmt::format("{}-{}.log", base, ::getpid())}) {
    path = paths::Join(dir, name);
    fd = fsx::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd || errno != EEXIST) break;
  }
  if (!fd) return errors::Fail(paths::SysError("open", path, errno));
  {
    std::lock_guard lock(S().writeMu);
    writeOutLocked();
    S().logFile = std::move(fd);
    S().logPath = path;
  }
  // Older runs' files beyond the newest keep; a file that cannot go stays until the next run.
  if (auto names = fsx::ListSorted(dir)) {
    std::vector<std::string> logs;
    for (const auto& n : *names) {
      if (logFileName(n)) logs.push_back(n);
    }
    for (size_t i = 0; i + keep < logs.size(); ++i) (void)fsx::RemoveAll(paths::Join(dir, logs[i]));
  }
  return path;
}

std::string LogFilePath() {
  std::lock_guard lock(S().writeMu);
  return S().logPath;
}

void Write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  const auto when = std::chrono::system_clock::now();
  const bool color = useColor.load();
  const std::span<const Field> all(fields.begin(), fields.size());
  thread_local std::string line, plain;
  formatInto(line, level, when, message, all, color, true);
  std::lock_guard lock(S().writeMu);
  const bool wasEmpty = S().consolePending.empty() && S().filePending.empty();
  // The file never sees colours.
  if (S().logFile) {
    if (color) {
      formatInto(plain, level, when, message, all, false, true);
      S().filePending += plain;
    } else {
      S().filePending += line;
    }
  }
  // The live line around the line, so that a terminal never shows the line half cleared.
  if (!S().liveLine.empty()) S().consolePending += clearLine;
  S().consolePending += line;
  S().consolePending += S().liveLine;
  if (level != Level::Info || S().consolePending.size() >= flushAt || S().filePending.size() >= flushAt) {
    writeOutLocked();
  } else {
    pendingAddedLocked(wasEmpty);
  }
}

bool ConsoleIsTerminal() { return ::isatty(outFd.load()) == 1; }

int ConsoleColumns() {
  winsize ws{};
  if (::ioctl(outFd.load(), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void SetLiveLine(std::string_view text) {
  std::lock_guard lock(S().writeMu);
  if (text.empty() && S().liveLine.empty()) return;
  S().liveLine.assign(text);
  S().consolePending += clearLine;
  S().consolePending += S().liveLine;
  writeOutLocked();
}

void Info(std::string_view message, std::initializer_list<Field> fields) { Write(Level::Info, message, fields); }
void Warn(std::string_view message, std::initializer_list<Field> fields) { Write(Level::Warn, message, fields); }
void Error(std::string_view message, std::initializer_list<Field> fields) { Write(Level::Error, message, fields); }

void Flush() {
  std::lock_guard lock(S().writeMu);
  writeOutLocked();
}

}  // namespace veldan::logging
