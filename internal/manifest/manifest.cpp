// Manifest decoding.
#include "internal/manifest/manifest.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/digest/digest.hpp"
#include "internal/jsonx/jsonx.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::manifest {
namespace {

errors::Result<Chunking> decodeChunking(const jsonx::Json& v) {
  auto obj = jsonx::Object::From(v, "File.Chunks");
  if (!obj) return errors::Fail(obj.error());
  Chunking c;
  for (auto err : {obj->Get("Algorithm", c.Algorithm), obj->Get("Min", c.Min), obj->Get("Avg", c.Avg),
                   obj->Get("Max", c.Max), obj->Get("Store", c.Store)}) {
    if (err) return errors::Fail(err);
  }
  if (const jsonx::Json* list = obj->Find("List")) {
    if (!list->is_array()) return errors::Fail(jsonx::TypeError(*list, "File.Chunks", "List", "[]Chunk"));
    c.List.reserve(list->size());
    for (const auto& e : *list) {
      auto co = jsonx::Object::From(e, "File.Chunks.List");
      if (!co) return errors::Fail(co.error());
      Chunk k;
      for (auto err : {co->Get("Offset", k.Offset), co->Get("Size", k.Size), co->Get("Sha256", k.Sha256)}) {
        if (err) return errors::Fail(err);
      }
      c.List.push_back(std::move(k));
    }
  }
  return c;
}

errors::Result<File> decodeFile(const jsonx::Json& v, const std::string& what) {
  auto obj = jsonx::Object::From(v, what);
  if (!obj) return errors::Fail(obj.error());
  File f;
  for (auto err :
       {obj->Get("Path", f.Path), obj->Get("Url", f.Url), obj->Get("Size", f.Size), obj->Get("Sha256", f.Sha256)}) {
    if (err) return errors::Fail(err);
  }
  if (const jsonx::Json* chunks = obj->Find("Chunks")) {
    auto c = decodeChunking(*chunks);
    if (!c) return errors::Fail(c.error());
    f.Chunks = std::move(*c);
  }
  return f;
}

// Why a file's chunk list cannot be its content, or "": the chunks must follow each other
// from the first byte to the last, none empty, each named by a digest.
std::string chunkProblem(const File& f) {
  int64_t at = 0;
  for (const auto& c : f.Chunks->List) {
    if (c.Offset != at) return fmt::format("chunk at {} does not follow the one before", c.Offset);
    if (c.Size <= 0) return fmt::format("chunk at {} is empty", c.Offset);
    if (!digest::IsDigest(c.Sha256)) return fmt::format("chunk at {} has no SHA-256 digest", c.Offset);
    if (c.Size > f.Size - at) return fmt::format("chunk at {} ends past the file's size", c.Offset);
    at += c.Size;
  }
  if (at != f.Size) return fmt::format("chunks end at {}, the file at {}", at, f.Size);
  return "";
}

using OrderedJson = nlohmann::ordered_json;

OrderedJson fileJson(const File& f) {
  OrderedJson j;
  j["Path"] = f.Path;
  j["Url"] = f.Url;
  j["Size"] = f.Size;
  j["Sha256"] = f.Sha256;
  if (f.Chunks) {
    OrderedJson c;
    c["Algorithm"] = f.Chunks->Algorithm;
    c["Min"] = f.Chunks->Min;
    c["Avg"] = f.Chunks->Avg;
    c["Max"] = f.Chunks->Max;
    c["Store"] = f.Chunks->Store;
    OrderedJson list = OrderedJson::array();
    for (const auto& k : f.Chunks->List) {
      OrderedJson e;
      e["Offset"] = k.Offset;
      e["Size"] = k.Size;
      e["Sha256"] = k.Sha256;
      list.push_back(std::move(e));
    }
    c["List"] = std::move(list);
    j["Chunks"] = std::move(c);
  }
  return j;
}

// The path a manifest path names under its destination: joined to it the way each file's
// turn joins it (leading slashes count for nothing there).
std::string placeOf(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return paths::Clean(path);
}

// A manifest whose files cannot all be in place at once: two paths for one place, or a
// file where another's directory belongs. A synchronisation of it could never be complete,
// and each run would undo the last.
errors::Error contradiction(const std::vector<File>& files) {
  std::unordered_map<std::string, size_t> byPlace;
  byPlace.reserve(files.size());
  std::vector<const std::string*> places(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    auto [it, fresh] = byPlace.emplace(placeOf(files[i].Path), i);
    if (!fresh) {
      return errors::New(fmt::format("manifest paths {} and {} name the same file",
                                     errors::Quote(files[it->second].Path), errors::Quote(files[i].Path)));
    }
    places[i] = &it->first;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    for (std::string dir = paths::Dir(*places[i]); dir != "." && dir != "/" && dir != ".."; dir = paths::Dir(dir)) {
      if (auto it = byPlace.find(dir); it != byPlace.end()) {
        return errors::New(fmt::format("manifest path {} is a directory of {}", errors::Quote(files[it->second].Path),
                                       errors::Quote(files[i].Path)));
      }
    }
  }
  return {};
}

}  // namespace

errors::Result<std::string> EncodeBundle(const Bundle& b) {
  OrderedJson j;
  j["ManifestVersion"] = b.ManifestVersion;
  j["Version"] = b.Version;
  j["Name"] = b.Name;
  j["Code"] = b.Code;
  j["Executable"] = b.Executable;
  j["FastLoad"] = b.FastLoad ? fileJson(*b.FastLoad) : OrderedJson(nullptr);
  OrderedJson files = OrderedJson::array();
  for (const auto& f : b.Files) files.push_back(fileJson(f));
  j["Files"] = std::move(files);
  try {
    return j.dump(2, ' ', false, OrderedJson::error_handler_t::strict) + "\n";
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("encode manifest: {}", e.what())));
  }
}

errors::Result<BundlePtr> DecodeBundle(std::string_view body) {
  auto doc = jsonx::ParseFirst(body);
  if (!doc) return errors::Fail(doc.error());
  const jsonx::DismantleOnExit docGoes(*doc);
  if (doc->is_null()) return errors::Fail(errors::New("manifest is null"));
  auto obj = jsonx::Object::From(*doc, "Bundle");
  if (!obj) return errors::Fail(obj.error());

  auto b = std::make_shared<Bundle>();
  for (auto err : {obj->Get("ManifestVersion", b->ManifestVersion), obj->Get("Version", b->Version),
                   obj->Get("Name", b->Name), obj->Get("Code", b->Code), obj->Get("Executable", b->Executable)}) {
    if (err) return errors::Fail(err);
  }
  if (const jsonx::Json* fl = obj->Find("FastLoad")) {
    auto f = decodeFile(*fl, "Bundle.FastLoad");
    if (!f) return errors::Fail(f.error());
    b->FastLoad = std::move(*f);
  }
  if (const jsonx::Json* files = obj->Find("Files")) {
    if (!files->is_array()) return errors::Fail(jsonx::TypeError(*files, "Bundle", "Files", "[]File"));
    b->Files.reserve(files->size());
    for (size_t i = 0; i < files->size(); ++i) {
      const jsonx::Json& e = (*files)[i];
      if (e.is_null()) return errors::Fail(errors::New(fmt::format("Bundle.Files[{}] is null", i)));
      auto f = decodeFile(e, "Bundle.Files");
      if (!f) return errors::Fail(f.error());
      b->Files.push_back(std::move(*f));
    }
  }
  for (const auto& f : b->Files) {
    if (!f.Chunks) continue;
    if (auto why = chunkProblem(f); !why.empty()) {
      return errors::Fail(errors::New(fmt::format("manifest file {}: {}", errors::Quote(f.Path), why)));
    }
  }
  if (auto err = contradiction(b->Files)) return errors::Fail(err);
  return BundlePtr(std::move(b));
}

}  // namespace veldan::manifest
