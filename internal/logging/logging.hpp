#pragma once
// The process-wide console log: one line per event on standard output.
//
//   2026-10-24T02:29:15+02:00 | INFO  | Using base path directory=/tmp/x
//
// Time in local time (RFC 3339, whole seconds), the upper-cased "| %-6s|" level tag, the
// message, then name=value fields with "error" first and the rest by name. Colours only when
// the output is a terminal and NO_COLOR is unset or empty. A run may also keep its lines,
// without colour, in a log file of its own (OpenLogFile). Safe to call from any thread; each
// line is one write.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace veldan::logging {

enum class Level { Info, Warn, Error };

struct Field {
  std::string name;
  std::string value;
};

Field F(std::string name, std::string_view value);
// A value made for the line is taken, not copied.
template <class S>
requires std::same_as<S, std::string> Field F(std::string name, S&& value) {
  return {std::move(name), std::move(value)};
}
Field F(std::string name, const char* value);
Field F(std::string name, int64_t value);
Field F(std::string name, int value);
Field F(std::string name, uint64_t value);
// The "error" field with the error's text.
Field Err(const errors::Error& err);

// Formats one line (with its trailing newline) for the given moment.
std::string FormatLine(Level level, std::chrono::system_clock::time_point when, std::string_view message,
                       std::vector<Field> fields, bool color);

// Installs the console logger writing to fd (standard output by default); colours when fd is
// a terminal and NO_COLOR is unset or empty, unless forced. Until it is installed, events go to
// standard output without colour.
void Install(int fd = 1);
void InstallWithColor(int fd, bool color);

// From now on every line also goes, without colour, to a new file in dir (made with its
// parents when missing), named by the moment it is opened ("2026-12-20_19-37-10.123.log", so
// that names sort by time); of the files so named in dir, the newest keep stay and older ones
// are removed. Returns the file's path. Errors: the file system's ("open <path>: ..."); the
// console goes on alone then. Main thread, before other threads log.
errors::Result<std::string> OpenLogFile(const std::string& dir, size_t keep = 10);

// The path of the log file this run writes, empty when there is none.
std::string LogFilePath();

void Write(Level level, std::string_view message, std::initializer_list<Field> fields = {});
void Info(std::string_view message, std::initializer_list<Field> fields = {});
void Warn(std::string_view message, std::initializer_list<Field> fields = {});
void Error(std::string_view message, std::initializer_list<Field> fields = {});

// True when the console the log goes to is a terminal.
bool ConsoleIsTerminal();
// The width of that terminal in columns, 0 when unknown.
int ConsoleColumns();

// A line kept under the log on a terminal, such as a download's progress: written now in
// place of the previous one, then cleared before every log line and written again after it,
// so that log lines stay whole. The text holds no line break; empty text removes the line.
// Any thread; the caller decides whether the console is a terminal.
void SetLiveLine(std::string_view text);

// Blocks until lines already written have reached the output (the writes are unbuffered, so
// this only waits for a writer that is in the middle of a line).
void Flush();

}  // namespace veldan::logging
