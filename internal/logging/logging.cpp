#include "internal/logging/logging.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <sys/ioctl.h>
#include <unistd.h>

#include "internal/fsx/fsx.hpp"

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
std::string liveLine;  // under writeMu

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
  InstallWithColor(fd, !(nc && *nc));
}

void InstallWithColor(int fd, bool color) {
  std::lock_guard lock(writeMu);
  outFd = fd;
  useColor = color;
}

void Write(Level level, std::string_view message, std::initializer_list<Field> fields) {
  const std::string line =
      FormatLine(level, std::chrono::system_clock::now(), message, std::vector<Field>(fields), useColor.load());
  std::lock_guard lock(writeMu);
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
