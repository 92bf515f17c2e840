#include "internal/signing/serials.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/fsx/fsx.hpp"
#include "internal/logging/logging.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::signing {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* catalogueKey = "catalogue";
constexpr const char* manifestsKey = "manifests";

bool wellFormed(const Json& doc) {
  if (!doc.is_object()) return false;
  if (doc.contains(catalogueKey) && !doc[catalogueKey].is_number_integer()) return false;
  if (doc.contains(manifestsKey)) {
    if (!doc[manifestsKey].is_object()) return false;
    for (const auto& [name, serial] : doc[manifestsKey].items()) {
      if (!serial.is_number_integer()) return false;
    }
  }
  return true;
}

// The file's records: an empty object when it is missing or not the launcher's.
errors::Result<Json> load(const std::string& path) {
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return Json::object();
  auto text = fsx::ReadFile(path);
  if (!text) return errors::Fail(text.error());
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !wellFormed(doc)) {
    // Kept for whoever wants to see what it was; the next write makes a new one.
    const std::string aside = path + ".bad";
    (void)::rename(path.c_str(), aside.c_str());
    logging::Warn("Signature serials unreadable, starting afresh",
                  {logging::F("path", path), logging::F("moved", aside)});
    return Json::object();
  }
  return doc;
}

const Json* recordOf(const Json& doc, fetch::Kind kind, std::string_view name) {
  if (kind == fetch::Kind::Catalogue) return doc.contains(catalogueKey) ? &doc[catalogueKey] : nullptr;
  if (!doc.contains(manifestsKey)) return nullptr;
  const Json& m = doc[manifestsKey];
  const auto it = m.find(std::string(name));
  return it == m.end() ? nullptr : &*it;
}

}  // namespace

errors::Result<int64_t> Serials::Highest(fetch::Kind kind, std::string_view name) const {
  auto doc = load(path_);
  if (!doc) return errors::Fail(doc.error());
  const Json* rec = recordOf(*doc, kind, name);
  return rec ? rec->get<int64_t>() : 0;
}

errors::Error Serials::Accept(fetch::Kind kind, std::string_view name, int64_t serial) const {
  auto doc = load(path_);
  if (!doc) return doc.error();
  if (const Json* rec = recordOf(*doc, kind, name); rec && rec->get<int64_t>() >= serial) return {};
  if (kind == fetch::Kind::Catalogue) {
    (*doc)[catalogueKey] = serial;
  } else {
    (*doc)[manifestsKey][std::string(name)] = serial;
  }
  if (auto err = fsx::MkdirAll(paths::Dir(path_), 0777)) return err;
  auto file = fsx::AtomicFile::Create(path_);
  if (!file) return file.error();
  if (auto err = file->Write(doc->dump() + "\n")) return err;
  // The record is what keeps an older version out after a power cut too.
  if (::fsync(file->fd()) != 0) return paths::SysError("sync", file->tempPath(), errno);
  return file->Commit();
}

}  // namespace veldan::signing
