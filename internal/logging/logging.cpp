#include "internal/logging/logging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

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

std::mutex writeMu;
std::atomic<int> outFd{1};
std::atomic<bool> useColor{false};
std::string liveLine;   // under writeMu
fsx::UniqueFd logFile;  // under writeMu
std::string logPath;    // set once, before other threads log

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

// Values with blanks, quotes, '=' or control characters are quoted so a line stays parseable.
std::string fieldValue(const std::string& v) {
  const bool plain = !v.empty() && std::none_of(v.begin(), v.end(), [](unsigned char c) {
    return c <= ' ' || c == '"' || c == '\\' || c == '=' || c == 0x7f;
  });
  return plain ? v : errors::Quote(v);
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

}  // namespace

Field F(std::string name, std::string_view value) { return {std::move(name), std::string(value)}; }
Field F(std::string name, const char* value) { return {std::move(name), std::string(value)}; }
Field F(std::string name, int64_t value) { return {std::move(name), std::to_string(value)}; }
Field F(std::string name, int value) { return {std::move(name), std::to_string(value)}; }
Field F(std::string name, uint64_t value) { return {std::move(name), std::to_string(value)}; }
Field Err(const errors::Error& err) { return {"error", err.Message()}; }

std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view message,
                       std::vector<Field> fields, bool color) {
  std::stable_sort(fields.begin(), fields.end(), [](const Field& a, const Field& b) {
    const bool ae = a.name == "error", be = b.name == "error";
    if (ae != be) return ae;
    return a.name < b.name;
  });
  std::string line;
  line.reserve(64 + message.size() + fields.size() * 24);
  if (color) {
    line += fmt::format("{}{}{} {} {}{}{}", colorTime, rfc3339(when), colorReset, levelTag(level), colorMessage,
                        message, colorReset);
  } else {
    line += fmt::format("{} {} {}", rfc3339(when), levelTag(level), message);
  }
  for (const auto& f : fields) {
    line.push_back(' ');
    if (color) {
      line += fmt::format("{}{}={}", colorName, f.name, colorReset);
      if (f.name == "error") {
        line += fmt::format("{}{}{}", colorError, fieldValue(f.value), colorReset);
      } else {
        line += fieldValue(f.value);
      }
    } else {
      line += f.name;
      line.push_back('=');
      line += fieldValue(f.value);
    }
  }
  line.push_back('\n');
  return line;
}

void Install(int fd) {
  const char* nc = std::getenv("NO_COLOR");
  // Pipes, journald and container logs get plain text.
  InstallWithColor(fd, !(nc && *nc) && ::isatty(fd) == 1);
}

void InstallWithColor(int fd, bool color) {
  std::lock_guard lock(writeMu);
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
    std::lock_guard lock(writeMu);
    logFile = std::move(fd);
    logPath = path;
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
  std::lock_guard lock(writeMu);
  return logPath;
}

void Write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  const auto when = std::chrono::system_clock::now();
  const bool color = useColor.load();
  const std::string line = FormatLine(level, when, message, std::vector<Field>(fields), color);
  std::lock_guard lock(writeMu);
  if (logFile) {
    // The file never sees colours; a disk that cannot take the line costs only the line.
    (void)fsx::WriteAll(logFile.get(),
                        color ? FormatLine(level, when, message, std::vector<Field>(fields), false) : line, logPath);
  }
  // A console that cannot take the line has nobody to tell. One write with the live line
  // around it, so that a terminal never shows the line half cleared.
  if (liveLine.empty()) {
    (void)fsx::WriteAll(outFd.load(), line, "console");
  } else {
    (void)fsx::WriteAll(outFd.load(), std::string(clearLine) + line + liveLine, "console");
  }
}

bool ConsoleIsTerminal() { return ::isatty(outFd.load()) == 1; }

int ConsoleColumns() {
  winsize ws{};
  if (::ioctl(outFd.load(), TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

void SetLiveLine(std::string_view text) {
  std::lock_guard lock(writeMu);
  if (text.empty() && liveLine.empty()) return;
  liveLine.assign(text);
  (void)fsx::WriteAll(outFd.load(), std::string(clearLine) + liveLine, "console");
}

void Info(std::string_view message, std::initializer_list<Field> fields) { Write(Level::Info, message, fields); }
void Warn(std::string_view message, std::initializer_list<Field> fields) { Write(Level::Warn, message, fields); }
void Error(std::string_view message, std::initializer_list<Field> fields) { Write(Level::Error, message, fields); }

void Flush() { std::lock_guard lock(writeMu); }

}  // namespace veldan::logging
