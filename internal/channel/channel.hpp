#pragma once
// The channel catalogue of the project API, and the choice of this run's channel.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/fetch/document.hpp"
#include "internal/httpx/client.hpp"

namespace veldan::channel {

// One release channel; every key of the catalogue entry is optional.
struct Channel {
  std::string Updater;  // base address of the channel's bundle service
  int64_t Java = 0;     // Java major version
  std::string Client;   // selector of the client bundle
  std::string Server;   // selector of the dedicated-server bundle
  std::string Environment;
  std::string ClientMainClass;
  std::string ServerMainClass;
  std::vector<std::string> ClientJavaArgs;
  std::vector<std::string> ServerJavaArgs;
};

struct Config {
  std::string Default;                      // after Fetch: always a key of Channels
  std::map<std::string, Channel> Channels;  // after Fetch: never empty

  // The channel for this run: override when it names a channel, else the name in
  // <basePath>/channel.json when it names one, else Default. Never fails; a bad override or
  // channel.json costs a warning in the console log. channel.json is not opened when the
  // override applies.
  std::string Select(const std::string& basePath, const std::string& override) const;
};

// GET <baseURL without trailing slashes>/api/channels with a client of its own, decoded and
// validated. Errors: "request channels: <cause>", "get channels: <status line>",
// "decode channels response: <cause>", "channels response contained no channels",
// "default channel "<name>" is not present in channels" (the name quoted, with escapes).
// The client's limits are given (tests shorten them); verifier, when given, checks the body
// before it is decoded (its error is wrapped like a failed request).
errors::Result<Config> Fetch(const std::string& baseURL, const httpx::Options& opts = httpx::ServiceOptions(),
                             const fetch::Verifier* verifier = nullptr);

// The catalogue in a response body (its first JSON value), decoded and validated as Fetch
// does once the answer is a 200. Errors: "decode channels response: <cause>", "channels response
// contained no channels", "default channel "<name>" is not present in channels".
errors::Result<Config> DecodeConfig(std::string_view body);

// The catalogue document of cfg, as the project API would serve it (DecodeConfig reads it
// back). Fails on text that is not valid UTF-8.
errors::Result<std::string> EncodeConfig(const Config& cfg);

// The channel named by the content of a channel.json file, "" when it names none. Errors:
// the parse or type failure (the content must be exactly one JSON value).
errors::Result<std::string> DecodeChannelFile(std::string_view content);

// Far above any channel file; a longer one is not read.
inline constexpr size_t maxChannelFileBytes = size_t{1} << 20;

// The channel name preferred by the installation at basePath, and whether there is one.
// A missing file is silent; an unreadable or malformed one logs a warning, and so does one
// that is not a regular file (a symbolic link included) or longer than maxChannelFileBytes.
std::pair<std::string, bool> readChannelFile(const std::string& basePath);

}  // namespace veldan::channel
