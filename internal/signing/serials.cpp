#include "internal/signing/serials.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include "internal/fsx/fsx.hpp"
#include "internal/logging/logging.hpp"
#include "internal/paths/paths.hpp"
#include "internal/state/state.hpp"

namespace veldan::signing {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* catalogueKey = "catalogue";
constexpr const char* manifestsKey = "manifests";

// A serial as signatures carry it: 0 to 2^63-1. A larger number would read as a negative one
// and reset the record without a word.
bool serialValue(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= uint64_t{std::numeric_limits<int64_t>::max()};
  return v.is_number_integer() && v.get<int64_t>() >= 0;
}

// A document's slot: a serial alone (written by earlier launchers, for every address), or the
// serials by address.
bool slotValue(const Json& v) {
  if (!v.is_object()) return serialValue(v);
  for (const auto& [address, serial] : v.items()) {
    if (!serialValue(serial)) return false;
  }
  return true;
}

bool wellFormed(const Json& doc) {
  if (!doc.is_object()) return false;
  if (doc.contains(catalogueKey) && !slotValue(doc[catalogueKey])) return false;
  if (doc.contains(manifestsKey)) {
    if (!doc[manifestsKey].is_object()) return false;
    for (const auto& [name, slot] : doc[manifestsKey].items()) {
      if (!slotValue(slot)) return false;
    }
  }
  return true;
}

// The file's records: an empty object when it is missing or not the launcher's. One that is
// not the launcher's is set aside with a warning, unless quiet.
errors::Result<Json> load(const std::string& path, bool quiet = false) {
  // Reading takes what is no regular file out of the way: a quiet look leaves it there.
  if (quiet) {
    auto st = fsx::Lstat(path);
    if (st && *st && !S_ISREG((*st)->st_mode)) return Json::object();
  }
  auto text = state::ReadOwnFile(path);
  const bool tooLong =
      !text && text.error().Message().ends_with(fmt::format("longer than {} bytes", state::maxOwnFileBytes));
  if (!text && !tooLong) return errors::Fail(text.error());
  if (text && !*text) return Json::object();
  Json doc = tooLong ? Json() : Json::parse(**text, nullptr, false);
  if (tooLong || doc.is_discarded() || !wellFormed(doc)) {
    if (quiet) return Json::object();
    // Kept for whoever wants to see what it was; the next write makes a new one.
    const std::string aside = path + ".bad";
    (void)fsx::Rename(path, aside);
    logging::Warn("Signature serials unreadable, starting afresh",
                  {logging::F("path", path), logging::F("moved", aside)});
    return Json::object();
  }
  return doc;
}

const Json* slotOf(const Json& doc, fetch::Kind kind, std::string_view name) {
  if (kind == fetch::Kind::Catalogue) return doc.contains(catalogueKey) ? &doc[catalogueKey] : nullptr;
  if (!doc.contains(manifestsKey)) return nullptr;
  const Json& m = doc[manifestsKey];
  const auto it = m.find(std::string(name));
  return it == m.end() ? nullptr : &*it;
}

int64_t valueOf(const Json& v) { return static_cast<int64_t>(v.get<uint64_t>()); }

// The record that bounds the document at address: its own; while the slot holds an earlier
// launcher's serial alone, that one. With no address: the highest in the slot.
int64_t highestOf(const Json* slot, std::string_view address) {
  if (!slot) return 0;
  if (!slot->is_object()) return valueOf(*slot);
  if (!address.empty()) {
    const auto it = slot->find(std::string(address));
    return it == slot->end() ? 0 : valueOf(*it);
  }
  int64_t out = 0;
  for (const auto& [at, serial] : slot->items()) out = std::max(out, valueOf(serial));
  return out;
}

}  // namespace

errors::Result<int64_t> Serials::Highest(fetch::Kind kind, std::string_view name, std::string_view address) const {
  auto doc = load(path_);
  if (!doc) return errors::Fail(doc.error());
  return highestOf(slotOf(*doc, kind, name), address);
}

errors::Result<int64_t> Serials::Peek(fetch::Kind kind, std::string_view name, std::string_view address) const {
  auto doc = load(path_, true);
  if (!doc) return errors::Fail(doc.error());
  return highestOf(slotOf(*doc, kind, name), address);
}

errors::Error Serials::Accept(fetch::Kind kind, std::string_view name, int64_t serial, std::string_view address) const {
  auto doc = load(path_);
  if (!doc) return doc.error();
  const Json* old = slotOf(*doc, kind, name);
  const int64_t now = highestOf(old, address);
  // An earlier launcher's serial alone moves to the first address accepted after it.
  const bool migrate = !address.empty() && old && !old->is_object();
  if (now >= serial && !migrate) return {};
  Json& slot = kind == fetch::Kind::Catalogue ? (*doc)[catalogueKey] : (*doc)[manifestsKey][std::string(name)];
  const int64_t value = std::max(serial, now);
  if (address.empty() && !slot.is_object()) {
    slot = value;
  } else {
    if (!slot.is_object()) slot = Json::object();
    slot[std::string(address)] = value;
  }
  // The catalogue is accepted before the lock makes the folder sound: whatever stands in the
  // folder's place is taken out of the way here too.
  if (auto err = state::Ensure(paths::Dir(path_))) return err;
  auto file = fsx::AtomicFile::Create(path_);
  if (!file) return file.error();
  if (auto err = file->Write(doc->dump() + "\n")) return err;
  // The record is what keeps an older version out after a power cut too.
  if (auto err = fsx::Sync(file->fd(), file->tempPath())) return err;
  return file->Commit();
}

}  // namespace veldan::signing
