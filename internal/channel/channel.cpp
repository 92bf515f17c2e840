/*
 * Fetches the channel catalogue, decodes and checks it, and picks the channel a run uses. Fetch
 * passes the body to DecodeConfig, which leaves the JSON to decodeConfig and then checks that
 * there are channels and that the default is one of them. Config::Select builds on that check,
 * since it returns Default without looking it up. A local channel.json can only express a
 * preference: readChannelFile turns each failure to read or parse it into "no preference".
 * EncodeConfig writes the same document shape that decodeConfig reads.
 */
#include "internal/channel/channel.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/fetch/document.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/jsonx/jsonx.hpp"
#include "internal/logging/logging.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::channel {
namespace {

errors::Error decodeChannel(const jsonx::Json& v, const std::string& name, Channel& out) {
  auto obj = jsonx::Object::From(v, "channels." + name);
  if (!obj) return obj.error();
  const jsonx::Object& o = *obj;
  // The list is built in full before the loop starts, so all nine keys are read, and the loop then
  // returns the first failure in this order. On failure out may be partly filled; decodeConfig
  // drops it.
  for (auto err : {o.Get("updater", out.Updater), o.Get("java", out.Java), o.Get("client", out.Client),
                   o.Get("server", out.Server), o.Get("environment", out.Environment),
                   o.Get("client_main_class", out.ClientMainClass), o.Get("server_main_class", out.ServerMainClass),
                   o.Get("client_java_args", out.ClientJavaArgs), o.Get("server_java_args", out.ServerJavaArgs)}) {
    if (err) return err;
  }
  return {};
}

// The keys are those decodeChannel reads.
nlohmann::ordered_json encodeChannel(const Channel& ch) {
  // nlohmann takes a braced list for an object only while each entry is a pair that starts with a
  // string; one entry of another shape would turn the whole into an array. The ordered type keeps
  // the keys in this order.
  return {{"updater", ch.Updater},
          {"java", ch.Java},
          {"client", ch.Client},
          {"server", ch.Server},
          {"environment", ch.Environment},
          {"client_main_class", ch.ClientMainClass},
          {"server_main_class", ch.ServerMainClass},
          {"client_java_args", ch.ClientJavaArgs},
          {"server_java_args", ch.ServerJavaArgs}};
}

errors::Result<Config> decodeConfig(std::string_view body) {
  auto doc = jsonx::ParseFirst(body);
  if (!doc) return errors::Fail(doc.error());
  const jsonx::DismantleOnExit docGoes(*doc);
  auto obj = jsonx::Object::From(*doc, "Config");
  if (!obj) return errors::Fail(obj.error());
  Config cfg;
  if (auto err = obj->Get("default", cfg.Default)) return errors::Fail(err);
  // A catalogue without "channels" is no error here: the map stays empty and DecodeConfig refuses
  // it.
  if (const jsonx::Json* chans = obj->Find("channels")) {
    if (!chans->is_object()) return errors::Fail(jsonx::TypeError(*chans, "Config", "channels", "map[string]Channel"));
    for (auto it = chans->begin(); it != chans->end(); ++it) {
      // A null entry still names a channel, with every field empty.
      Channel ch;
      if (auto err = decodeChannel(it.value(), it.key(), ch)) return errors::Fail(err);
      cfg.Channels[it.key()] = std::move(ch);
    }
  }
  return cfg;
}

}  // namespace

errors::Result<Config> Fetch(const std::string& baseURL, const httpx::Options& opts, const fetch::Verifier* verifier) {
  // A copy, because the slashes are stripped in place: "base//" becomes "base/api/channels".
  std::string endpoint = baseURL;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint += "/api/channels";

  auto client = httpx::NewClient(opts);
  auto got = fetch::Get(*client, fetch::Document{fetch::Kind::Catalogue, "", endpoint}, verifier);
  if (!got) return errors::Fail(errors::Wrap("request channels", got.error()));
  // A successful Get only means that an answer came, so the status is checked before the body is
  // decoded.
  if (got->response.status != 200) return errors::Fail(errors::New("get channels: " + got->response.statusText));
  return DecodeConfig(got->body);
}

errors::Result<Config> DecodeConfig(std::string_view body) {
  auto cfg = decodeConfig(body);
  if (!cfg) return errors::Fail(errors::Wrap("decode channels response", cfg.error()));
  // Checked before the default, so that an empty catalogue is reported as such and not as a
  // missing default channel.
  if (cfg->Channels.empty()) return errors::Fail(errors::New("channels response contained no channels"));
  // An empty Default gets no exception: it passes only if a channel has the empty string as its
  // key.
  if (!cfg->Channels.contains(cfg->Default)) {
    return errors::Fail(
        errors::New(fmt::format("default channel {} is not present in channels", errors::Quote(cfg->Default))));
  }
  return cfg;
}

errors::Result<std::string> EncodeConfig(const Config& cfg) {
  // Made an object explicitly, as a default-constructed value would be written as null when there
  // are no channels. Nothing is validated here, so DecodeConfig may refuse the result, as it does
  // for an empty map.
  nlohmann::ordered_json channels = nlohmann::ordered_json::object();
  for (const auto& [name, ch] : cfg.Channels) channels[name] = encodeChannel(ch);
  const nlohmann::ordered_json doc = {{"default", cfg.Default}, {"channels", std::move(channels)}};
  try {
    // The strict handler throws on invalid UTF-8, and the catch below turns that into a returned
    // error. Other non-ASCII text is written as it is, not escaped.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict) + "\n";
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("encode channels: {}", e.what())));
  }
}

errors::Result<std::string> DecodeChannelFile(std::string_view content) {
  auto doc = jsonx::ParseExactlyOne(content);
  if (!doc) return errors::Fail(doc.error());
  const jsonx::DismantleOnExit docGoes(*doc);
  auto obj = jsonx::Object::From(*doc, "channelFile");
  if (!obj) return errors::Fail(obj.error());
  std::string name;
  if (auto err = obj->Get("channel", name)) return errors::Fail(err);
  return name;
}

std::pair<std::string, bool> readChannelFile(const std::string& basePath) {
  const std::string path = paths::Join(basePath, "channel.json");
  // Only a regular file is read: a FIFO in its place would block every start.
  auto content = fsx::ReadRegular(path, maxChannelFileBytes);
  if (!content) {
    // Asked only after the read has failed, to tell a missing file from one that cannot be read.
    // If Lstat itself fails, the warning is still logged.
    if (auto st = fsx::Lstat(path); st && !*st) return {"", false};
    logging::Warn("Failed to read channel.json", {logging::Err(content.error())});
    return {"", false};
  }
  auto name = DecodeChannelFile(*content);
  if (!name) {
    logging::Warn("Failed to parse channel.json", {logging::Err(name.error())});
    return {"", false};
  }
  // An empty name counts as no preference, without a warning, so Select goes straight to Default.
  return {*name, !name->empty()};
}

std::string Config::Select(const std::string& basePath, const std::string& override) const {
  // An unknown override does not end the search: with override "beta" missing from Channels and
  // channel.json naming an existing "stable", the result is "stable".
  if (!override.empty()) {
    if (Channels.contains(override)) return override;
    logging::Warn("override channel not found, falling back to channel.json/default",
                  {logging::F("channel", override), logging::F("default", Default)});
  }
  auto [name, present] = readChannelFile(basePath);
  // Covers a missing file, a bad one and an empty name alike; readChannelFile has already logged
  // what needed a warning.
  if (!present) return Default;
  if (Channels.contains(name)) return name;
  logging::Warn("channel from channel.json not found, falling back to default",
                {logging::F("channel", name), logging::F("default", Default)});
  // Returned without a lookup, so a Config not made by DecodeConfig must itself keep Default among
  // the keys of Channels.
  return Default;
}

}  // namespace veldan::channel
