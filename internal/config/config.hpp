#pragma once
// The command line of a run and the per-user installation directory.
#include <cstdint>
#include <string>
#include <string_view>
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
  bool Offline = false;        // start from the record of the last good run, without any request
  bool SelfUpdate = false;     // apply a required launcher update without asking
  std::string Proxy = "none";  // "none", "system" or a proxy URL, checked by ParseProxy
  uint64_t MaxRate = 0;        // bytes per second for all transfers together; 0: no cap
};

// What the parser decided: either a filled record, or the text to print and the status to
// end the process with (0 after -h/--help or --version, 2 after a command-line error).
struct ParseResult {
  bool ok = false;
  Args args;
  std::string output;
  int exitCode = 0;
};

// Parses the arguments after the program name. defaultApiUrl fills ApiUrl when not given;
// versionText is what --version prints (a line break is added).
ParseResult ParseArgs(const std::vector<std::string>& argv, const std::string& defaultApiUrl,
                      const std::string& versionText = "");

// A --max-rate value: a number of bytes per second, whole or with a fraction, optionally
// followed by K, M or G (upper or lower case; K = 1024): "500K", "4M", "1.5M", "65536".
// Errors: anything else, and a rate below one byte per second or beyond 2^63.
errors::Result<uint64_t> ParseRate(std::string_view text);

// A --proxy value: "none", "system", or a proxy URL with the scheme http, https, socks5 or
// socks5h and a host ("http://user:secret@proxy:3128"). Errors name what is wrong, never the
// credentials.
errors::Error ParseProxy(std::string_view text);

// The usage line, e.g. "Usage: veldan [--api-url API-URL] ...".
std::string UsageLine();

// <home>/Library/Application Support/<project>; creates nothing. Fails with
// "get user home directory: <cause>" when the home directory is unknown.
errors::Result<std::string> DefaultBasePath(const std::string& project);

}  // namespace veldan::config
