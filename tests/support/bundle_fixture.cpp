#include "tests/support/bundle_fixture.hpp"

#include <fmt/format.h>

namespace veldan::testing {
namespace {

// Percent-encodes what a URL path cannot carry as it is; "/" stays.
std::string encodePath(std::string_view p) {
  std::string out;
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

PublishedBundle PublishBundle(HttpServer& server, const BundleSpec& spec) {
  PublishedBundle pub;
  pub.host = server.url() + spec.prefix;
  pub.manifestPath = spec.prefix + "/" + spec.name + "/";

  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  std::vector<ZipEntry> entries;
  for (const auto& f : spec.files) {
    const std::string path = spec.prefix + "/files/" + spec.name + "/" + f.path;
    const std::string request = encodePath(path);
    pub.requests[f.path] = request;
    server.Serve(path, f.content);
    files.push_back({{"Path", f.path},
                     {"Url", server.url() + request},
                     {"Size", f.size ? *f.size : static_cast<int64_t>(f.content.size())},
                     {"Sha256", f.sha256.empty() ? Sha256Hex(f.content) : f.sha256}});
    if (spec.fastLoad && f.inFastLoad) entries.push_back({.name = f.path, .content = f.fastLoadContent.value_or(f.content)});
  }
  entries.insert(entries.end(), spec.extraEntries.begin(), spec.extraEntries.end());

  nlohmann::ordered_json m = {{"ManifestVersion", 1},
                              {"Version", spec.version},
                              {"Name", spec.title.empty() ? spec.name : spec.title},
                              {"Code", spec.code.empty() ? spec.name : spec.code},
                              {"Executable", false},
                              {"FastLoad", nullptr},
                              {"Files", files}};
  if (spec.fastLoad) {
    pub.fastLoadArchive = MakeZip(entries);
    const std::string path = spec.prefix + "/fastload/" + spec.name + ".zip";
    pub.fastLoadPath = encodePath(path);
    server.Serve(path, pub.fastLoadArchive);
    m["FastLoad"] = {{"Path", ""},
                     {"Url", server.url() + pub.fastLoadPath},
                     {"Size", static_cast<int64_t>(pub.fastLoadArchive.size())},
                     {"Sha256", Sha256Hex(pub.fastLoadArchive)}};
  }
  if (spec.edit) spec.edit(m);
  pub.manifest = m.dump();
  server.Serve(pub.manifestPath, pub.manifest, 200, "application/json");
  return pub;
}

int FileRequests(const HttpServer& server, const PublishedBundle& pub) {
  int n = 0;
  for (const auto& [path, request] : pub.requests) n += server.count(request);
  return n;
}

}  // namespace veldan::testing
