#pragma once
// The command line of a run and the per-user installation directory.
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"

namespace veldan::config {

struct Args {
  std::string ApiUrl;
  std::string BasePath;
  std::string Project;
  std::string Channel;
  std::string Server;
  bool NoGUI = false;
  bool NoUpdate = false;
  std::string Argument;
  bool Offline = false;  // start from the record of the last good run, without any request
};

// What the parser decided: either a filled record, or the text to print and the status to
// end the process with (0 after -h/--help, 2 after a command-line error).
struct ParseResult {
  bool ok = false;
  Args args;
  std::string output;
  int exitCode = 0;
};

// Parses the arguments after the program name. defaultApiUrl fills ApiUrl when not given.
ParseResult ParseArgs(const std::vector<std::string>& argv, const std::string& defaultApiUrl);

// The usage line, e.g. "Usage: veldan [--api-url API-URL] ...".
std::string UsageLine();

// <home>/Library/Application Support/<project>; creates nothing. Fails with
// "get user home directory: <cause>" when the home directory is unknown.
errors::Result<std::string> DefaultBasePath(const std::string& project);

}  // namespace veldan::config
