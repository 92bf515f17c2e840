#pragma once
// Bundle manifests for the tests' bundle services, in two sizes.
//
// MakeManifest: the manifest JSON of a few files and the content to serve for it, for any
// loopback host; by default every content lies at /files/<its digest>.
//
//   FaultHost host;
//   ServeManifest(host, "/b/", MakeManifest(host.url(), {.code = "b", .files = {{"a.txt", "A"}}}));
//
// PublishBundle: a published bundle in a few lines: the manifest and every file (and, when
// asked, the fast-load archive) served by an HttpServer, with the request paths to count.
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

class FaultHost;

// ---- manifests ----------------------------------------------------------------------------

// One file record of a manifest, and what it says when it should not tell the truth.
struct ManifestFile {
  std::string path = {};                   // manifest Path
  std::string content = {};                // what its Url serves
  std::string servedAt = {};               // request path of the content; empty: "/files/<digest of content>"
  std::optional<std::string> url = {};     // manifest Url, when the test serves the content itself
  std::optional<int64_t> size = {};        // manifest Size; default: the content's length
  std::optional<std::string> sha256 = {};  // manifest Sha256; default: the content's digest
};

struct ManifestSpec {
  std::string version = "1";
  std::string name = {};  // manifest Name
  std::string code = {};  // manifest Code
  bool executable = false;
  std::vector<ManifestFile> files = {};
  std::optional<ManifestFile> fastLoad = {};  // the archive's record (its path is "")
};

struct Manifest {
  nlohmann::ordered_json json;                  // edit it freely before serving
  std::map<std::string, std::string> content;   // request path -> body, for every record without a url
  std::map<std::string, std::string> requests;  // manifest Path -> request path of its content (as sent)
  std::string fastLoadRequest;                  // request path of the archive, when it has a record
};

// The manifest of spec on a service whose contents are under host ("http://127.0.0.1:PORT").
Manifest MakeManifest(const std::string& host, const ManifestSpec& spec);

// Serves every content of m, then m's JSON at manifestPath.
void ServeManifest(HttpServer& server, const std::string& manifestPath, const Manifest& m);
void ServeManifest(FaultHost& host, const std::string& manifestPath, const Manifest& m);

// ---- published bundles --------------------------------------------------------------------

struct PublishedFile {
  std::string path = {};                            // manifest Path
  std::string content = {};                         // what the file's Url serves
  std::optional<std::string> sha256 = {};           // manifest digest; default: the content's
  bool inFastLoad = true;                           // carried by the fast-load archive (when there is one)
  std::optional<std::string> fastLoadContent = {};  // the archive entry's content, when it should differ
  std::optional<int64_t> size = {};                 // manifest Size; default: the content's length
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
