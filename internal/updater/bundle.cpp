// Manifest decoding.
#include "internal/updater/bundle.hpp"

#include <fmt/format.h>

#include "internal/jsonx/jsonx.hpp"

namespace veldan::updater {
namespace {

// The label in what is handed to the object reader with the value. The caller passes
// "Bundle.FastLoad" or "Bundle.Files", so both kinds of record share this decoder.
errors::Result<File> decodeFile(const jsonx::Json& v, const std::string& what) {
  auto obj = jsonx::Object::From(v, what);
  if (!obj) return errors::Fail(obj.error());
  File f;
  // The braced list is built before the loop starts, so all four reads run, in order, even when an
  // early one fails. The first error in that order is returned and f is dropped.
  for (auto err : {obj->Get("Path", f.Path), obj->Get("Url", f.Url), obj->Get("Size", f.Size),
                   obj->Get("Sha256", f.Sha256)}) {
    if (err) return errors::Fail(err);
  }
  return f;
}

using OrderedJson = nlohmann::ordered_json;

// The ordered JSON type keeps keys in insertion order, so these assignments fix the order in the
// output. The held bytes and the client are left out.
OrderedJson fileJson(const File& f) {
  OrderedJson j;
  j["Path"] = f.Path;
  j["Url"] = f.Url;
  j["Size"] = f.Size;
  j["Sha256"] = f.Sha256;
  return j;
}

}  // namespace

errors::Result<std::string> EncodeBundle(const Bundle& b) {
  OrderedJson j;
  j["ManifestVersion"] = b.ManifestVersion;
  j["Version"] = b.Version;
  j["Name"] = b.Name;
  j["Code"] = b.Code;
  j["Executable"] = b.Executable;
  // The key is written even without a fast-load record, with null as its value.
  j["FastLoad"] = b.FastLoad ? fileJson(*b.FastLoad) : OrderedJson(nullptr);
  // Starting from an explicit array makes an empty file list encode as [] instead of null.
  OrderedJson files = OrderedJson::array();
  for (const auto& f : b.Files) files.push_back(fileJson(f));
  j["Files"] = std::move(files);
  try {
    // Indents by two spaces and leaves non-ASCII text unescaped. The strict handler throws on
    // invalid UTF-8, which the catch turns into an ordinary error.
    return j.dump(2, ' ', false, OrderedJson::error_handler_t::strict) + "\n";
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("encode manifest: {}", e.what())));
  }
}

errors::Result<BundlePtr> DecodeBundle(std::string_view body) {
  auto doc = jsonx::ParseFirst(body);
  if (!doc) return errors::Fail(doc.error());
  if (doc->is_null()) return errors::Fail(errors::New("manifest is null"));
  auto obj = jsonx::Object::From(*doc, "Bundle");
  if (!obj) return errors::Fail(obj.error());

  // Filled in step by step, but returned only at the end, so a failure on the way never hands out
  // a half-decoded bundle.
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
      // The index counts from zero: a null second entry gives "Bundle.Files[1] is null".
      if (e.is_null()) return errors::Fail(errors::New(fmt::format("Bundle.Files[{}] is null", i)));
      auto f = decodeFile(e, "Bundle.Files");
      if (!f) return errors::Fail(f.error());
      b->Files.push_back(std::move(*f));
    }
  }
  return BundlePtr(std::move(b));
}

}  // namespace veldan::updater
