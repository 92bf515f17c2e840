/*
 * Turns short descriptions of files into a manifest and the responses that back it, then registers
 * both with a test server. PublishBundle builds on MakeManifest: it gives each file a path under
 * the bundle's prefix, packs the optional archive, and lets the spec edit the JSON before serving.
 * Contents are stored under plain paths, while the manifest's Url fields and the recorded requests
 * use the percent-encoded form.
 */
#include "tests/support/bundle_fixture.hpp"

#include <fmt/format.h>

#include <tuple>

#include "tests/support/fault_host.hpp"

namespace veldan::testing {
namespace {

// Percent-encodes what a URL path cannot carry as it is; "/" stays.
std::string encodePath(std::string_view p) {
  std::string out;
  // The unsigned type keeps bytes above 0x7F positive, so they format as two hex digits: a space
  // becomes "%20" and a UTF-8 "é" becomes "%C3%A9".
  for (unsigned char c : p) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Manifest MakeManifest(const std::string& host, const ManifestSpec& spec) {
  Manifest m;
  const auto record = [&](const ManifestFile& f) {
    // Taken from the real content even when the spec overrides Sha256, so a false digest changes
    // the manifest field but not the default path. Files with equal content share that path.
    const std::string digest = Sha256Hex(f.content);
    const std::string at = f.servedAt.empty() ? "/files/" + digest : f.servedAt;
    const std::string request = encodePath(at);
    if (!f.url) m.content[at] = f.content;
    return std::pair{request, nlohmann::ordered_json{{"Path", f.path},
                                                     {"Url", f.url.value_or(host + request)},
                                                     {"Size", f.size.value_or(static_cast<int64_t>(f.content.size()))},
                                                     {"Sha256", f.sha256.value_or(digest)}}};
  };
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& f : spec.files) {
    auto [request, json] = record(f);
    if (!f.url) m.requests[f.path] = request;
    files.push_back(std::move(json));
  }
  // Stays a JSON null when the spec has no archive, so the FastLoad key is present either way.
  nlohmann::ordered_json fastLoad = nullptr;
  if (spec.fastLoad) std::tie(m.fastLoadRequest, fastLoad) = record(*spec.fastLoad);
  m.json = {{"ManifestVersion", 1},          {"Version", spec.version}, {"Name", spec.name}, {"Code", spec.code},
            {"Executable", spec.executable}, {"FastLoad", fastLoad},    {"Files", files}};
  return m;
}

void ServeManifest(HttpServer& server, const std::string& manifestPath, const Manifest& m) {
  for (const auto& [path, body] : m.content) server.Serve(path, body);
  server.Serve(manifestPath, m.json.dump(), 200, "application/json");
}

void ServeManifest(FaultHost& host, const std::string& manifestPath, const Manifest& m) {
  for (const auto& [path, body] : m.content) host.Serve(path, body);
  host.Serve(manifestPath, m.json.dump());
}

PublishedBundle PublishBundle(HttpServer& server, const BundleSpec& spec) {
  PublishedBundle pub;
  pub.host = server.url() + spec.prefix;
  pub.manifestPath = spec.prefix + "/" + spec.name + "/";

  ManifestSpec manifest{.version = spec.version,
                        .name = spec.title.empty() ? spec.name : spec.title,
                        .code = spec.code.empty() ? spec.name : spec.code};
  std::vector<ZipEntry> entries;
  for (const auto& f : spec.files) {
    manifest.files.push_back({.path = f.path,
                              .content = f.content,
                              .servedAt = spec.prefix + "/files/" + spec.name + "/" + f.path,
                              .size = f.size,
                              .sha256 = f.sha256});
    if (spec.fastLoad && f.inFastLoad) {
      // The entry may differ from what the file's own Url serves, while the manifest's size and
      // digest still follow the latter unless overridden.
      entries.push_back({.name = f.path, .content = f.fastLoadContent.value_or(f.content)});
    }
  }
  entries.insert(entries.end(), spec.extraEntries.begin(), spec.extraEntries.end());
  if (spec.fastLoad) {
    pub.fastLoadArchive = MakeZip(entries);
    manifest.fastLoad = ManifestFile{
        .path = "", .content = pub.fastLoadArchive, .servedAt = spec.prefix + "/fastload/" + spec.name + ".zip"};
  }

  // Gets the bare server address because each servedAt already starts with the prefix; pub.host
  // would put it in the Url twice.
  Manifest m = MakeManifest(server.url(), manifest);
  pub.requests = m.requests;
  pub.fastLoadPath = m.fastLoadRequest;
  // Runs after the request paths are copied and before the JSON is dumped, so an edit changes what
  // clients read but neither the served contents nor the paths counted.
  if (spec.edit) spec.edit(m.json);
  pub.manifest = m.json.dump();
  ServeManifest(server, pub.manifestPath, m);
  return pub;
}

int FileRequests(const HttpServer& server, const PublishedBundle& pub) {
  int n = 0;
  // Keyed by manifest Path, so a path listed twice is counted once, under its last request.
  for (const auto& [path, request] : pub.requests) n += server.count(request);
  return n;
}

}  // namespace veldan::testing
