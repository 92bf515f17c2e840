#pragma once
// A published bundle in a few lines: the manifest and every file (and, when asked, the
// fast-load archive) served by an HttpServer, with the request paths to count.
//
//   HttpServer srv;
//   auto pub = PublishBundle(srv, {.name = "quorin/client", .files = {{"a.txt", "A"}, {"lib/b.jar", "B"}}});
//   auto u = updater::NewUpdater(pub.host, base.path());
//   ... srv.count(pub.manifestPath), srv.count(pub.fileRequest("a.txt"))
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/support.hpp"

namespace veldan::testing {

struct PublishedFile {
  std::string path = {};     // manifest Path
  std::string content = {};  // what the file's Url serves
  std::string sha256 = {};   // manifest digest; empty: the content's
  bool inFastLoad = true;                      // carried by the fast-load archive (when there is one)
  std::optional<std::string> fastLoadContent = {};  // the archive entry's content, when it should differ
  std::optional<int64_t> size = {};               // manifest Size; default: the content's length
};

struct BundleSpec {
  std::string name = {};  // bundle name at the service (may hold slashes)
  std::vector<PublishedFile> files = {};
  bool fastLoad = false;
  std::string prefix = {};  // path under the server where the service lives ("" or "/bundles")
  std::string code = {};    // manifest Code; default: name
  std::string title = {};   // manifest Name; default: name
  std::string version = "1";
  std::vector<ZipEntry> extraEntries = {};  // more archive entries (directories, unlisted names)
  // Last word on the manifest before it is served.
  std::function<void(nlohmann::ordered_json&)> edit = {};
};

struct PublishedBundle {
  std::string host;          // the bundle service's address, for NewUpdater
  std::string manifestPath;  // request path of the manifest
  std::string manifest;      // the served JSON
  std::string fastLoadPath;  // request path of the archive ("" without one)
  std::string fastLoadArchive;
  std::map<std::string, std::string> requests;  // manifest Path -> request path of the file

  const std::string& fileRequest(const std::string& path) const { return requests.at(path); }
};

// Serves spec on server (replacing what an earlier publication of the same name served).
PublishedBundle PublishBundle(HttpServer& server, const BundleSpec& spec);

// Request count of every file of pub (not the manifest, not the archive), summed.
int FileRequests(const HttpServer& server, const PublishedBundle& pub);

}  // namespace veldan::testing
