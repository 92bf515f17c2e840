// Manifest records, and their decoding as a stream of JSON events.
#include "internal/manifest/manifest.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/chans/joined.hpp"
#include "internal/digest/digest.hpp"
#include "internal/jsonx/jsonx.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::manifest {

// ---- the record types ----------------------------------------------------------------------

void Text::assign(std::string_view s) {
  if (s.empty()) return;
  char* p = new char[s.size()];
  std::memcpy(p, s.data(), s.size());
  p_ = p;
  size_ = static_cast<uint32_t>(s.size());
  owned_ = true;
}

void Text::release() noexcept {
  if (owned_) delete[] p_;
  forget();
}

Text& Text::operator=(Text&& o) noexcept {
  if (this != &o) {
    release();
    p_ = o.p_;
    size_ = o.size_;
    owned_ = o.owned_;
    o.forget();
  }
  return *this;
}

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

const std::string Digest::none;

namespace {

// The value of each lower-case hex digit, -1 for every other character.
constexpr std::array<signed char, 256> hexValues = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
  return t;
}();

int hexValue(char c) { return hexValues[static_cast<unsigned char>(c)]; }

}  // namespace

void Digest::assign(std::string_view text) {
  if (text.empty()) return;
  if (text.size() == 2 * bytes_.size()) {
    bool ok = true;
    for (size_t i = 0; i < bytes_.size() && ok; ++i) {
      const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      bytes_[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    if (ok) {
      other_ = nullptr;
      return;
    }
    bytes_ = {};
  }
  other_ = new std::string(text);
}

Digest& Digest::operator=(Digest&& o) noexcept {
  if (this != &o) {
    release();
    bytes_ = o.bytes_;
    other_ = o.other_;
    o.other_ = &none;
  }
  return *this;
}

std::string Digest::Hex() const { return Valid() ? digest::Hex(bytes_) : *other_; }

bool Digest::same(const Digest& a, const Digest& b) {
  if (a.Valid() != b.Valid()) return false;
  return a.Valid() ? a.bytes_ == b.bytes_ : std::string_view(*a.other_) == std::string_view(*b.other_);
}

bool Digest::sameText(const Digest& a, std::string_view text) {
  if (!a.Valid()) return std::string_view(*a.other_) == text;
  if (text.size() != 2 * a.bytes_.size()) return false;
  for (size_t i = 0; i < a.bytes_.size(); ++i) {
    const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0 || a.bytes_[i] != (hi << 4 | lo)) return false;
  }
  return true;
}

std::ostream& operator<<(std::ostream& os, const Digest& d) { return os << d.Hex(); }

std::string_view Store::Keep(std::string_view s) {
  if (s.empty()) return {};
  constexpr size_t blockSize = size_t{256} << 10;
  if (s.size() > blockSize / 4) {
    // A long text gets a block of its own; the current one keeps its room.
    auto& block = blocks_.emplace_back(std::make_unique<char[]>(s.size()));
    std::memcpy(block.get(), s.data(), s.size());
    return {block.get(), s.size()};
  }
  if (s.size() > left_) {
    blocks_.reserve(blocks_.size() + 1);
    at_ = blocks_.emplace_back(std::unique_ptr<char[]>(new char[blockSize])).get();
    left_ = blockSize;
  }
  std::memcpy(at_, s.data(), s.size());
  const std::string_view kept(at_, s.size());
  at_ += s.size();
  left_ -= s.size();
  return kept;
}

void Store::Absorb(Store&& other) {
  blocks_.reserve(blocks_.size() + other.blocks_.size());
  for (auto& b : other.blocks_) blocks_.push_back(std::move(b));
  other.blocks_.clear();
  other.left_ = 0;
  other.at_ = nullptr;
}

namespace {

// The characters of a reference's directory or name that resolve as they stand (RFC 3986's
// unreserved ones); the slash, in a directory only.
enum : unsigned char { nameChar = 1, dirChar = 2 };
constexpr std::array<unsigned char, 256> plainChars = [] {
  std::array<unsigned char, 256> t{};
  auto set = [&](int c) { t[static_cast<size_t>(c)] = nameChar | dirChar; };
  for (int c = 'a'; c <= 'z'; ++c) set(c);
  for (int c = 'A'; c <= 'Z'; ++c) set(c);
  for (int c = '0'; c <= '9'; ++c) set(c);
  for (int c : {'-', '.', '_', '~'}) set(c);
  t['/'] = dirChar;
  return t;
}();

bool allOf(std::string_view s, unsigned char kind) {
  for (char c : s) {
    if (!(plainChars[static_cast<unsigned char>(c)] & kind)) return false;
  }
  return true;
}

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// What ResolvingByDirectory gives: a type of its own, so that a decoding finds it in the
// UrlResolver it is handed and resolves each Url into room it reuses, with no call through the
// std::function and no new string per file.
class ByDirectory {
 public:
  explicit ByDirectory(UrlResolver resolve) : resolve_(std::move(resolve)), dirs_(std::make_shared<Dirs>()) {}

  errors::Result<std::string> operator()(std::string_view ref) const {
    std::string out;
    if (auto err = Resolve(ref, out)) return errors::Fail(err);
    return out;
  }

  // A resolver of its own for another thread: the same resolution, its own directories.
  ByDirectory Fresh() const { return ByDirectory(resolve_); }

  // ref resolved, into out (whatever it held before).
  errors::Error Resolve(std::string_view ref, std::string& out) const {
    const size_t slash = ref.rfind('/');
    if (slash == std::string_view::npos) return whole(ref, out);
    const std::string_view dir = ref.substr(0, slash + 1), name = ref.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !allOf(name, nameChar)) return whole(ref, out);
    // Only plain directories are ever kept, so a kept one needs no look at its characters.
    auto it = dirs_->find(dir);
    if (it == dirs_->end()) {
      if (!allOf(dir, dirChar)) return whole(ref, out);
      auto base = resolve_(dir);
      if (!base || !base->ends_with('/') || base->find_first_of("?#") != std::string::npos) return whole(ref, out);
      it = dirs_->emplace(std::string(dir), std::move(*base)).first;
    }
    out.assign(it->second).append(name);
    return {};
  }

 private:
  using Dirs = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

  errors::Error whole(std::string_view ref, std::string& out) const {
    auto r = resolve_(ref);
    if (!r) return r.error();
    out = std::move(*r);
    return {};
  }

  UrlResolver resolve_;
  std::shared_ptr<Dirs> dirs_;  // shared by the copies that std::function makes
};

}  // namespace

UrlResolver ResolvingByDirectory(UrlResolver resolve) { return ByDirectory(std::move(resolve)); }

namespace {

using jsonx::Json;

// ---- decoding one entry ----------------------------------------------------------------------

// Where a decoding puts the texts of its records, and what becomes of their Urls.
struct Keeper {
  Keeper(Store& s, const UrlResolver& r) : store(s), resolve(r) {}

  Store& store;
  const UrlResolver& resolve;
  errors::Error resolveErr;  // the first Url that could not be resolved
  const ByDirectory* byDirectory = resolve ? resolve.target<ByDirectory>() : nullptr;
  std::string resolved;  // room for each resolved Url

  Text keep(std::string_view s) { return s.empty() ? Text() : Text::View(store.Keep(s)); }
  Text keepUrl(std::string_view url) {
    if (!resolve) return keep(url);
    errors::Error err;
    if (byDirectory) {
      err = byDirectory->Resolve(url, resolved);
    } else if (auto r = resolve(url)) {
      resolved = std::move(*r);
    } else {
      err = r.error();
    }
    if (err) {
      if (!resolveErr) resolveErr = err;
      return {};
    }
    return keep(resolved);
  }
};

errors::Result<Chunking> decodeChunking(const Json& v) {
  auto obj = jsonx::Object::From(v, "File.Chunks");
  if (!obj) return errors::Fail(obj.error());
  Chunking c;
  for (auto err : {obj->Get("Algorithm", c.Algorithm), obj->Get("Min", c.Min), obj->Get("Avg", c.Avg),
                   obj->Get("Max", c.Max), obj->Get("Store", c.Store)}) {
    if (err) return errors::Fail(err);
  }
  if (const Json* list = obj->Find("List")) {
    if (!list->is_array()) return errors::Fail(jsonx::TypeError(*list, "File.Chunks", "List", "[]Chunk"));
    c.List.reserve(list->size());
    for (const auto& e : *list) {
      auto co = jsonx::Object::From(e, "File.Chunks.List");
      if (!co) return errors::Fail(co.error());
      Chunk k;
      std::string sha;
      for (auto err : {co->Get("Offset", k.Offset), co->Get("Size", k.Size), co->Get("Sha256", sha)}) {
        if (err) return errors::Fail(err);
      }
      k.Sha256 = sha;
      c.List.push_back(std::move(k));
    }
  }
  return c;
}

errors::Result<File> decodeFile(const Json& v, const std::string& what, Keeper& keeper) {
  auto obj = jsonx::Object::From(v, what);
  if (!obj) return errors::Fail(obj.error());
  File f;
  std::string path, url, sha;
  for (auto err : {obj->Get("Path", path), obj->Get("Url", url), obj->Get("Size", f.Size), obj->Get("Sha256", sha)}) {
    if (err) return errors::Fail(err);
  }
  if (const Json* chunks = obj->Find("Chunks")) {
    auto c = decodeChunking(*chunks);
    if (!c) return errors::Fail(c.error());
    f.Chunks = std::move(*c);
  }
  f.Path = keeper.keep(path);
  f.Url = keeper.keepUrl(url);
  f.Sha256 = sha;
  return f;
}

// One file entry whose values are all scalars, as its events came: each key with its value, in
// order, kept in room that the next entry reuses. It binds as the entry's tree would: a key
// given twice keeps its last value; a key is found by its exact name first, then by the first
// name (in the tree's sorted order) that equals it ignoring letter case; null is no value.
struct FlatEntry {
  enum class Kind { Null, Bool, Int, Unsigned, Float, String };
  struct Slot {
    std::string key;
    Kind kind = Kind::Null;
    bool b = false;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
    std::string s;
  };
  std::vector<Slot> slots;
  size_t used = 0;
  bool valuePending = false;  // a key came and its value has not

  void Clear() {
    used = 0;
    valuePending = false;
  }
  Slot& AddKey(std::string_view k) {
    if (used == slots.size()) slots.emplace_back();
    Slot& s = slots[used++];
    s.key.assign(k);
    valuePending = true;
    return s;
  }
  Slot& Value() {
    valuePending = false;
    return slots[used - 1];
  }
  static Json AsJson(const Slot& s) {
    switch (s.kind) {
      case Kind::Null:
        return Json(nullptr);
      case Kind::Bool:
        return Json(s.b);
      case Kind::Int:
        return Json(s.i);
      case Kind::Unsigned:
        return Json(s.u);
      case Kind::Float:
        return Json(s.d);
      case Kind::String:
        return Json(s.s);
    }
    return Json();
  }
  const Slot* Find(std::string_view key) const {
    const Slot* hit = nullptr;
    for (size_t n = 0; n < used; ++n) {
      if (slots[n].key == key) hit = &slots[n];
    }
    if (!hit) {
      for (size_t n = 0; n < used; ++n) {
        const Slot& s = slots[n];
        if (!jsonx::EqualFoldASCII(s.key, key)) continue;
        if (!hit || s.key < hit->key || s.key == hit->key) hit = &s;
      }
    }
    return hit && hit->kind != Kind::Null ? hit : nullptr;
  }
  // out views the slot's text: good until the next entry fills the room.
  errors::Error Get(std::string_view key, std::string_view& out) const {
    const Slot* v = Find(key);
    if (!v) return {};
    if (v->kind != Kind::String) return jsonx::TypeError(AsJson(*v), "Bundle.Files", key, "string");
    out = v->s;
    return {};
  }
  errors::Error Get(std::string_view key, int64_t& out) const {
    const Slot* v = Find(key);
    if (!v) return {};
    if (v->kind == Kind::Int) {
      out = v->i;
      return {};
    }
    if (v->kind == Kind::Unsigned && v->u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->u);
      return {};
    }
    return jsonx::TypeError(AsJson(*v), "Bundle.Files", key, "int64");
  }
};

// decodeFile of an entry of scalars, without a tree, its texts taken from where the entry holds
// them.
errors::Result<File> decodeFlatFile(const FlatEntry& e, Keeper& keeper) {
  File f;
  std::string_view path, url, sha;
  for (auto err : {e.Get("Path", path), e.Get("Url", url), e.Get("Size", f.Size), e.Get("Sha256", sha)}) {
    if (err) return errors::Fail(err);
  }
  if (const FlatEntry::Slot* chunks = e.Find("Chunks")) {
    // A scalar where the chunks belong: refused as the tree's decoding refuses it.
    auto c = decodeChunking(FlatEntry::AsJson(*chunks));
    if (!c) return errors::Fail(c.error());
    f.Chunks = std::move(*c);
  }
  f.Path = keeper.keep(path);
  f.Url = keeper.keepUrl(url);
  f.Sha256 = sha;
  return f;
}

// Why a file's chunk list cannot be its content, or "": the chunks must follow each other
// from the first byte to the last, none empty, each named by a digest.
std::string chunkProblem(const File& f) {
  int64_t at = 0;
  for (const auto& c : f.Chunks->List) {
    if (c.Offset != at) return fmt::format("chunk at {} does not follow the one before", c.Offset);
    if (c.Size <= 0) return fmt::format("chunk at {} is empty", c.Offset);
    if (!c.Sha256.Valid()) return fmt::format("chunk at {} has no SHA-256 digest", c.Offset);
    if (c.Size > f.Size - at) return fmt::format("chunk at {} ends past the file's size", c.Offset);
    at += c.Size;
  }
  if (at != f.Size) return fmt::format("chunks end at {}, the file at {}", at, f.Size);
  return "";
}

// The path a manifest path names under its destination: joined to it the way each file's
// turn joins it (leading slashes count for nothing there).
std::string placeOf(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return paths::Clean(path);
}

// Whether a manifest path is its own place already: relative, no empty, "." or ".." names.
bool ownPlace(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  for (size_t at = 0; at <= path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(at, end - at);
    if (name.empty() || name == "." || name == "..") return false;
    at = end + 1;
  }
  return true;
}

// paths::Dir of a clean relative path, as a view into it.
std::string_view dirOf(std::string_view place) {
  const size_t slash = place.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return place.substr(0, slash);
}

// A manifest whose files cannot all be in place at once: two paths for one place, or a
// file where another's directory belongs. A synchronisation of it could never be complete,
// and each run would undo the last.
errors::Error contradiction(const std::vector<File>& files) {
  // Most paths are their own place: only the others are kept apart.
  std::deque<std::string> cleaned;
  std::vector<std::string_view> places(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    std::string_view key = files[i].Path;
    if (!ownPlace(key)) {
      std::string place = placeOf(key);
      if (place != key) key = cleaned.emplace_back(std::move(place));
    }
    places[i] = key;
  }
  // The files by place, the earlier first among equal ones. Publishers list them in that order
  // already, so the sort is mostly a look.
  std::vector<uint32_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  const auto byPlace = [&](uint32_t a, uint32_t b) { return places[a] < places[b]; };
  if (!std::ranges::is_sorted(order, byPlace)) std::ranges::stable_sort(order, byPlace);
  // Of the files whose place an earlier one has, the first; beside the first with that place.
  size_t dup = files.size(), dupOf = 0;
  for (size_t k = 1, group = 0; k < order.size(); ++k) {
    if (places[order[k]] != places[order[group]]) {
      group = k;
    } else if (order[k] < dup) {
      dup = order[k];
      dupOf = order[group];
    }
  }
  if (dup < files.size()) {
    return errors::New(fmt::format("manifest paths {} and {} name the same file", errors::Quote(files[dupOf].Path),
                                   errors::Quote(files[dup].Path)));
  }
  // The file whose place is dir, if any.
  const auto fileAt = [&](std::string_view dir) -> std::optional<size_t> {
    auto it = std::ranges::lower_bound(order, dir, {}, [&](uint32_t a) { return places[a]; });
    if (it == order.end() || places[*it] != dir) return std::nullopt;
    return *it;
  };
  // Places are clean: their directories are their prefixes. Files of one directory mostly come
  // together, and a directory that names no file once names none the next time.
  std::string_view clearDir;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string_view first = dirOf(places[i]);
    if (!clearDir.empty() && first == clearDir) continue;
    clearDir = first;
    for (std::string_view dir = first; dir != "." && dir != ".."; dir = dirOf(dir)) {
      if (auto at = fileAt(dir)) {
        return errors::New(fmt::format("manifest path {} is a directory of {}", errors::Quote(files[*at].Path),
                                       errors::Quote(files[i].Path)));
      }
    }
  }
  return {};
}

// ---- decoding the document ---------------------------------------------------------------------

// One array under a key that may be the bundle's "Files" (which one is, the keys' binding
// decides once the document is read): its entries decoded as they pass, up to the first that
// fails.
struct FilesCandidate {
  std::vector<File> files;
  errors::Error err;
  errors::Error badUrl;  // the first Url of its entries that could not be resolved
  size_t index = 0;
  bool spliced = false;  // the array whose entries were decoded apart (see Events::Splice)
};

// What the events throw when the document nests deeper than jsonx::maxDepth.
struct TooDeep {};

errors::Error depthError() {
  return errors::New(fmt::format("invalid JSON: values nested deeper than {} levels", jsonx::maxDepth));
}

template <class Input>
void parseInto(Input input, auto& events) {
  nlohmann::detail::parser<Json, Input>(std::move(input), nullptr, true, false).sax_parse(&events, false);
}

// The events of the document's first value, turned into the bundle's fields: each field of the
// bundle and each file entry is captured as a small tree of its own and decoded as it ends; the
// "Files" arrays are never held as a tree, what matches no key is passed over. Nothing is
// refused before the whole document has parsed: its syntax errors come first, as they did when
// the document was one tree, and the binding's errors follow in the fields' order.
class Events {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

  explicit Events(Keeper& keeper) : keeper_(keeper) {}

  // The ordinal-th array value of the top object (counted from 0) is the one whose interior was
  // left out of the text parsed here: its candidate, if it becomes one, is marked spliced.
  void Splice(int ordinal) { spliceOrdinal_ = ordinal; }

  bool null() {
    if (flat_) return flatValue().kind = FlatEntry::Kind::Null, true;
    if (dom_) return forward([](Dom& d) { return d.null(); }, 0);
    return scalar(nullptr);
  }
  bool boolean(bool v) {
    if (flat_) {
      auto& s = flatValue();
      s.kind = FlatEntry::Kind::Bool;
      s.b = v;
      return true;
    }
    if (dom_) return forward([&](Dom& d) { return d.boolean(v); }, 0);
    return scalar(v);
  }
  bool number_integer(Json::number_integer_t v) {
    if (flat_) {
      auto& s = flatValue();
      s.kind = FlatEntry::Kind::Int;
      s.i = v;
      return true;
    }
    if (dom_) return forward([&](Dom& d) { return d.number_integer(v); }, 0);
    return scalar(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (flat_) {
      auto& s = flatValue();
      s.kind = FlatEntry::Kind::Unsigned;
      s.u = v;
      return true;
    }
    if (dom_) return forward([&](Dom& d) { return d.number_unsigned(v); }, 0);
    return scalar(v);
  }
  bool number_float(Json::number_float_t v, const std::string& s) {
    if (flat_) {
      auto& slot = flatValue();
      slot.kind = FlatEntry::Kind::Float;
      slot.d = v;
      return true;
    }
    if (dom_) return forward([&](Dom& d) { return d.number_float(v, s); }, 0);
    return scalar(v);
  }
  bool string(std::string& v) {
    if (flat_) {
      auto& s = flatValue();
      s.kind = FlatEntry::Kind::String;
      s.s.assign(v);
      return true;
    }
    if (dom_) return forward([&](Dom& d) { return d.string(v); }, 0);
    return scalar(std::string_view(v));
  }
  bool binary(Json::binary_t& v) {
    if (flat_) unflatten();
    if (dom_) return forward([&](Dom& d) { return d.binary(v); }, 0);
    return scalar(nullptr);
  }
  bool start_object(size_t n) {
    enter();
    if (flat_) unflatten();
    if (dom_) return forward([&](Dom& d) { return d.start_object(n); }, +1);
    if (skip_ > 0) return ++skip_, true;
    if (depth_ == 0) {
      topIsObject_ = true;
      depth_ = 1;
      return true;
    }
    return container(true, n);
  }
  bool key(std::string& k) {
    if (flat_) return flat_->AddKey(k), true;
    if (dom_) return forward([&](Dom& d) { return d.key(k); }, 0);
    if (skip_ > 0) return true;
    key_ = k;
    return true;
  }
  bool end_object() {
    --nesting_;
    if (flat_) {
      flat_ = nullptr;
      flatEntry();
      return true;
    }
    if (dom_) return forward([](Dom& d) { return d.end_object(); }, -1);
    if (skip_ > 0) return --skip_, true;
    depth_ = 0;  // the top object
    return true;
  }
  bool start_array(size_t n) {
    enter();
    if (flat_) unflatten();
    if (dom_) return forward([&](Dom& d) { return d.start_array(n); }, +1);
    if (skip_ > 0) return ++skip_, true;
    if (depth_ == 0) {
      top_ = Json::array();  // only its type matters
      skip_ = 1;
      return true;
    }
    const bool spliced = depth_ == 1 && topArrays_++ == spliceOrdinal_;
    if (depth_ == 1 && jsonx::EqualFoldASCII(key_, "files")) {
      // A later array under the same key replaces an earlier one, as in a tree of the document.
      fields_[key_] = Json::array();
      auto& c = candidates_[key_];
      c = FilesCandidate{};
      c.spliced = spliced;
      files_ = &c;
      depth_ = 2;
      return true;
    }
    return container(false, n);
  }
  bool end_array() {
    --nesting_;
    if (dom_) return forward([](Dom& d) { return d.end_array(); }, -1);
    if (skip_ > 0) return --skip_, true;
    files_ = nullptr;  // the end of a "Files" array
    depth_ = 1;
    return true;
  }
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

  // The first value, and the captured fields of the bundle when it is an object: each key
  // that may bind a field, with its last value ("Files" arrays as empty ones).
  Json TakeTop() {
    if (topIsObject_) return std::move(fields_);
    return std::move(top_);
  }
  // The decoded "Files" array under key, when there was one.
  FilesCandidate* Candidate(const std::string& key) {
    auto it = candidates_.find(key);
    return it == candidates_.end() ? nullptr : &it->second;
  }

 private:
  enum class Into { Top, Field, Entry };

  // A value that nests deeper than a document may is refused as it opens, before anything is
  // built of it.
  void enter() {
    if (++nesting_ > jsonx::maxDepth) throw TooDeep{};
  }

  // Whether the value about to start under the current key (at depth 1) or as the next entry
  // of a "Files" array (depth 2) is worth keeping.
  std::optional<Into> wanted() const {
    if (depth_ == 0) return Into::Top;
    if (depth_ == 2) return files_ && !files_->err ? std::optional(Into::Entry) : std::nullopt;
    for (std::string_view k : {"manifestversion", "version", "name", "code", "executable", "fastload", "files"}) {
      if (jsonx::EqualFoldASCII(key_, k)) return Into::Field;
    }
    return std::nullopt;
  }

  template <class V>
  bool scalar(V&& v) {
    if (skip_ > 0) return true;
    auto into = wanted();
    if (!into) {
      if (depth_ == 2 && files_) ++files_->index;
      return true;
    }
    value_ = Json(std::forward<V>(v));
    captured(*into);
    return true;
  }

  bool container(bool object, size_t n) {
    auto into = wanted();
    if (!into) {
      if (depth_ == 2 && files_) ++files_->index;
      skip_ = 1;
      return true;
    }
    if (*into == Into::Entry && object) {
      flatRoom_.Clear();
      flat_ = &flatRoom_;
      return true;
    }
    into_ = *into;
    value_ = Json();
    dom_.emplace(value_, true);
    open_ = 1;
    return object ? dom_->start_object(n) : dom_->start_array(n);
  }

  template <class F>
  bool forward(F&& f, int step) {
    const bool ok = f(*dom_);
    open_ += step;
    if (open_ == 0) {
      dom_.reset();
      captured(into_);
    }
    return ok;
  }

  void captured(Into into) {
    const jsonx::DismantleOnExit goes(value_);
    switch (into) {
      case Into::Top:
        top_ = std::move(value_);
        break;
      case Into::Field:
        if (jsonx::EqualFoldASCII(key_, "files")) candidates_.erase(key_);
        fields_[key_] = std::move(value_);
        break;
      case Into::Entry:
        entry();
        break;
    }
  }

  void entry() {
    FilesCandidate& c = *files_;
    const size_t i = c.index++;
    if (value_.is_null()) {
      c.err = errors::New(fmt::format("Bundle.Files[{}] is null", i));
      return;
    }
    keeper_.resolveErr = {};
    entryDecoded(c, decodeFile(value_, "Bundle.Files", keeper_));
  }
  // An entry object of scalars only, bound without a tree.
  void flatEntry() {
    FilesCandidate& c = *files_;
    ++c.index;
    keeper_.resolveErr = {};
    entryDecoded(c, decodeFlatFile(flatRoom_, keeper_));
  }
  void entryDecoded(FilesCandidate& c, errors::Result<File> f) {
    if (keeper_.resolveErr && !c.badUrl) c.badUrl = keeper_.resolveErr;
    if (!f) {
      c.err = f.error();
      return;
    }
    c.files.push_back(std::move(*f));
  }

  // The value of the entry's last key.
  FlatEntry::Slot& flatValue() { return flat_->Value(); }

  // An entry that turns out to nest is captured as a tree after all: what came of it so far is
  // given to the tree as it came, and the event at hand follows.
  void unflatten() {
    flat_ = nullptr;
    into_ = Into::Entry;
    value_ = Json();
    dom_.emplace(value_, true);
    open_ = 1;
    dom_->start_object(static_cast<size_t>(-1));
    for (size_t n = 0; n < flatRoom_.used; ++n) {
      auto& slot = flatRoom_.slots[n];
      dom_->key(slot.key);
      if (n + 1 == flatRoom_.used && flatRoom_.valuePending) break;
      switch (slot.kind) {
        case FlatEntry::Kind::Null:
          dom_->null();
          break;
        case FlatEntry::Kind::Bool:
          dom_->boolean(slot.b);
          break;
        case FlatEntry::Kind::Int:
          dom_->number_integer(slot.i);
          break;
        case FlatEntry::Kind::Unsigned:
          dom_->number_unsigned(slot.u);
          break;
        case FlatEntry::Kind::Float:
          dom_->number_float(slot.d, {});
          break;
        case FlatEntry::Kind::String:
          dom_->string(slot.s);
          break;
      }
    }
  }

  Keeper& keeper_;
  int nesting_ = 0;    // how deep the event at hand is in the document
  int depth_ = 0;      // 0 before the first value, 1 in the top object, 2 in a "Files" array there
  int skip_ = 0;       // how deep into a value that is passed over
  int topArrays_ = 0;  // the array values of the top object so far
  int spliceOrdinal_ = -1;
  bool topIsObject_ = false;
  std::string key_;
  Json top_;
  Json fields_ = Json::object();
  std::map<std::string, FilesCandidate> candidates_;
  FilesCandidate* files_ = nullptr;

  FlatEntry* flat_ = nullptr;  // the entry being captured flat, when one is
  FlatEntry flatRoom_;

  std::optional<Dom> dom_;  // the value being captured, into value_
  int open_ = 0;
  Into into_ = Into::Top;
  Json value_;
};

// The bundle of the parsed events, bound as the document's fields bind. spliced, when given,
// holds the entries of the array left out of the parse, in order: they are taken only when
// that array is the one bound as "Files", and the binding fails otherwise.
errors::Result<BundlePtr> bind(Events& events, std::shared_ptr<Store> store, Keeper& keeper,
                               std::vector<std::vector<File>>* spliced = nullptr) {
  Json doc = events.TakeTop();
  const jsonx::DismantleOnExit docGoes(doc);
  if (doc.is_null()) return errors::Fail(errors::New("manifest is null"));
  auto obj = jsonx::Object::From(doc, "Bundle");
  if (!obj) return errors::Fail(obj.error());

  auto b = std::make_shared<Bundle>();
  b->Texts = std::move(store);
  for (auto err : {obj->Get("ManifestVersion", b->ManifestVersion), obj->Get("Version", b->Version),
                   obj->Get("Name", b->Name), obj->Get("Code", b->Code), obj->Get("Executable", b->Executable)}) {
    if (err) return errors::Fail(err);
  }
  errors::Error fastLoadUrl, filesUrl;
  bool took = false;  // whether a "Files" candidate was bound
  keeper.resolveErr = {};
  if (const Json* fl = obj->Find("FastLoad")) {
    auto f = decodeFile(*fl, "Bundle.FastLoad", keeper);
    if (!f) return errors::Fail(f.error());
    b->FastLoad = std::move(*f);
    fastLoadUrl = keeper.resolveErr;
  }
  if (const Json* files = obj->Find("Files")) {
    if (!files->is_array()) return errors::Fail(jsonx::TypeError(*files, "Bundle", "Files", "[]File"));
    FilesCandidate* c = nullptr;
    for (auto it = doc.begin(); it != doc.end() && !c; ++it) {
      if (&it.value() == files) c = events.Candidate(it.key());
    }
    if (spliced && (!c || !c->spliced)) return errors::Fail(errors::New("spliced array not bound"));
    took = c != nullptr;
    if (c) {
      if (c->err) return errors::Fail(c->err);
      if (spliced) {
        size_t n = 0;
        for (const auto& part : *spliced) n += part.size();
        c->files.reserve(n);
        for (auto& part : *spliced) {
          std::move(part.begin(), part.end(), std::back_inserter(c->files));
          std::vector<File>().swap(part);
        }
      }
      b->Files = std::move(c->files);
      b->Files.shrink_to_fit();  // kept for the whole run: the room that growing left goes
      filesUrl = c->badUrl;
    }
  }
  if (spliced && !took) return errors::Fail(errors::New("spliced array not bound"));
  for (const auto& f : b->Files) {
    if (!f.Chunks) continue;
    if (auto why = chunkProblem(f); !why.empty()) {
      return errors::Fail(errors::New(fmt::format("manifest file {}: {}", errors::Quote(f.Path), why)));
    }
  }
  if (auto err = contradiction(b->Files)) return errors::Fail(err);
  // Urls are resolved once the manifest is known to be sound: the fast-load archive's first.
  if (fastLoadUrl) return errors::Fail(fastLoadUrl);
  if (filesUrl) return errors::Fail(filesUrl);
  return BundlePtr(std::move(b));
}

// Decodes the document that parse feeds to the events it is given. How deep it nests is
// checked as its events come; only a document that fails to parse is looked at as a whole, by
// deepest (how deep its first value nests, brackets counted; or why it could not be read), for
// one that nests too deep is refused as such whatever else is wrong with it.
template <class Parse, class Deepest>
errors::Result<BundlePtr> decode(const UrlResolver& resolve, Parse&& parse, Deepest&& deepest) {
  errors::Error failed;
  try {
    auto store = std::make_shared<Store>();
    Keeper keeper(*store, resolve);
    Events events(keeper);
    try {
      parse(events);
    } catch (const TooDeep&) {
      return errors::Fail(depthError());
    } catch (const std::bad_alloc&) {
      failed = errors::New("out of memory");
    } catch (const std::exception& e) {
      failed = errors::New(fmt::format("invalid JSON: {}", e.what()));
    }
    if (!failed) return bind(events, std::move(store), keeper);
  } catch (const std::bad_alloc&) {
    return errors::Fail(errors::New("out of memory"));
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("invalid JSON: {}", e.what())));
  }
  // What was built of the document is gone by now.
  auto d = deepest();
  if (!d) return errors::Fail(d.error());
  if (*d > jsonx::maxDepth) return errors::Fail(depthError());
  return errors::Fail(failed);
}

// The characters of pieces as next gives them, for the parser.
class PieceChars {
 public:
  using char_type = char;
  using int_type = std::char_traits<char>::int_type;

  explicit PieceChars(const std::function<std::string_view()>& next) : next_(&next) {}

  int_type get_character() {
    if (at_ != end_) [[likely]]
      return std::char_traits<char>::to_int_type(*at_++);
    return refill();
  }

 private:
  int_type refill() {
    const std::string_view piece = done_ ? std::string_view() : (*next_)();
    if (piece.empty()) {
      done_ = true;
      return std::char_traits<char>::eof();
    }
    at_ = piece.data();
    end_ = at_ + piece.size();
    return std::char_traits<char>::to_int_type(*at_++);
  }

  const std::function<std::string_view()>* next_;
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  bool done_ = false;
};

}  // namespace

errors::Result<BundlePtr> DecodeBundleStream(const std::function<std::string_view()>& next,
                                             const UrlResolver& resolve) {
  return decode(
      resolve, [&](Events& events) { parseInto(PieceChars(next), events); },
      []() -> errors::Result<int64_t> { return errors::Fail(errors::New("manifest stream did not decode")); });
}

errors::Result<BundlePtr> DecodeBundle(std::string_view body, const UrlResolver& resolve) {
  return decode(
      resolve,
      [&](Events& events) {
        parseInto(nlohmann::detail::input_adapter(body.data(), body.data() + body.size()), events);
      },
      [&]() -> errors::Result<int64_t> {
        jsonx::FirstValueEnd survey;
        survey.Feed(body);
        return survey.Deepest();
      });
}

namespace {

// ---- decoding a long document on several threads ------------------------------------------------

// Where a document may be cut: the array value of its top object that spans the most bytes,
// and commas between that array's entries.
struct Cut {
  size_t open = 0, close = 0;  // the offsets of its '[' and of its ']'
  int ordinal = 0;             // which array value of the top object it is, from 0
  std::vector<size_t> commas;  // offsets of commas between its entries, in order
};

// The characters that change a survey's state outside strings.
constexpr std::array<bool, 256> cutChars = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'"', '{', '}', '[', ']', ','}) t[c] = true;
  return t;
}();

}  // namespace

// Finds the Cut of a document fed piece by piece, its brackets counted outside strings as
// jsonx::FirstValueEnd counts them (both walk it with jsonx::StructureWalk). Only a first
// value that is an object and ends has one. Text that is not JSON may give a Cut that makes no
// sense: the parse of its parts then fails.
class Survey::Found {
 public:
  // step: commas closer than this to the last one kept are not kept.
  explicit Found(size_t step) : step_(step) {}

  // Feeds the next piece; false once the first value has ended or is not an object.
  bool Feed(std::string_view piece) {
    return walk_.Feed(piece, cutChars, [this](char c, size_t here) {
      if (depth_ == 0) {
        if (c != '{') return false;
        depth_ = 1;
      } else if (c == ',') {
        if (depth_ == 2 && inArray_ && here - kept_ >= step_) commas_.push_back(kept_ = here);
      } else if (c == '{' || c == '[') {
        if (++depth_ == 2) {
          inArray_ = c == '[';
          if (inArray_) {
            open_ = kept_ = here;
            commas_.clear();
          }
        }
      } else {
        if (depth_ == 2 && inArray_) {
          inArray_ = false;
          if (!found_ || here - open_ > best_.close - best_.open) {
            best_.open = open_;
            best_.close = here;
            best_.ordinal = arrays_;
            best_.commas.swap(commas_);
            found_ = true;
          }
          commas_.clear();
          ++arrays_;
        }
        if (--depth_ == 0) {
          ended_ = true;
          return false;
        }
      }
      return true;
    });
  }

  // Whether there is a Cut, and out the Cut when there is.
  bool Take(Cut& out) {
    if (!ended_ || !found_) return false;
    out = std::move(best_);
    return true;
  }

 private:
  size_t step_;
  jsonx::StructureWalk walk_;
  int64_t depth_ = 0;
  bool ended_ = false;
  bool inArray_ = false;  // the value open at depth 2 is an array
  size_t open_ = 0, kept_ = 0;
  int arrays_ = 0;
  std::vector<size_t> commas_;
  Cut best_;
  bool found_ = false;
};

namespace {
// Commas are kept this far apart at least: enough of them to cut near any point.
size_t commaStep(const Split& split) { return std::max<size_t>(split.minRange / 16, 1); }
}  // namespace

Survey::Survey(const Split& split) : found_(std::make_unique<Found>(commaStep(split))) {}
Survey::~Survey() = default;
void Survey::Feed(std::string_view piece) { found_->Feed(piece); }

namespace {

// The entries of one range of the cut array, decoded on a thread of its own.
struct Part {
  size_t begin = 0, end = 0;  // the bytes of the range
  bool comma = false;         // a comma follows them (every range but the last)
  Store store;
  std::vector<File> files;
  bool ok = false;  // decoded without any fault
};

// Decodes part's range of the file at path as the entries of a "Files" array. Any fault leaves
// part not ok (the document is then decoded in one pass, which reports it).
void decodePart(const std::string& path, const UrlResolver& resolve, Part& part) noexcept {
  try {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(part.begin));
    if (!in) return;
    std::vector<char> buf(size_t{1} << 16);
    size_t left = part.end - part.begin;
    int stage = 0;
    bool bad = false;
    char after = ',';
    const std::function<std::string_view()> next = [&]() -> std::string_view {
      if (stage == 0) return stage = 1, R"({"Files":[)";
      if (stage == 1 && left > 0) {
        const size_t n = std::min(left, buf.size());
        if (!in.read(buf.data(), static_cast<std::streamsize>(n))) return bad = true, stage = 3, std::string_view();
        left -= n;
        return {buf.data(), n};
      }
      if (stage == 1) {
        // The cut must fall where the survey saw a comma between entries.
        if (part.comma && !in.get(after)) bad = true;
        return stage = 2, "]}";
      }
      return {};
    };
    Keeper keeper(part.store, resolve);
    Events events(keeper);
    parseInto(PieceChars(next), events);
    FilesCandidate* c = events.Candidate("Files");
    // An empty range would hide a missing entry ("[1,,2]").
    if (bad || after != ',' || !c || c->err || c->badUrl || c->index == 0) return;
    part.files = std::move(c->files);
    part.ok = true;
  } catch (...) {  // NOLINT(bugprone-empty-catch): refused, decoded in one pass instead
  }
}

// Whether the process runs under a limit of its address space (ulimit -v). Each range's thread
// then takes room of its own that the limit counts (its stack, an arena of the allocator) long
// before the entries need it, and a document near the limit would fail in several threads at
// once, where the one pass reports it as it is: out of memory.
bool addressSpaceLimited() {
  static const bool limited = [] {
    rlimit rl{};
    return ::getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY;
  }();
  return limited;
}

// DecodeBundleFile of a long document cut as split says, or nullopt when it is not cut, or not
// decoded so without any fault: the caller then decodes it in one pass. The text outside the
// cut array (and its brackets) is parsed here; its ranges on threads of their own, then their
// entries are bound in order as the array's.
std::optional<BundlePtr> decodeSplit(const std::string& path, const UrlResolver& resolve, const Split& split,
                                     Survey* surveyed) {
  unsigned k = std::min(split.ranges, std::max(1u, std::thread::hardware_concurrency()));
  if (k < 2 || addressSpaceLimited()) return std::nullopt;
  // Another resolver may not bear calls from several threads.
  const ByDirectory* byDirectory = resolve ? resolve.target<ByDirectory>() : nullptr;
  if (resolve && !byDirectory) return std::nullopt;
  try {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    const auto size = static_cast<std::streamoff>(in.tellg());
    if (size < 0 || static_cast<size_t>(size) < split.from) return std::nullopt;
    in.seekg(0);
    const size_t minRange = std::max<size_t>(split.minRange, 1);
    std::vector<char> buf(size_t{1} << 16);
    Cut cutRoom;
    if (surveyed) {
      if (!surveyed->found().Take(cutRoom)) return std::nullopt;
    } else {
      Survey::Found survey(commaStep(split));
      while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        if (!survey.Feed(std::string_view(buf.data(), static_cast<size_t>(in.gcount())))) break;
      }
      if (in.bad() || !survey.Take(cutRoom)) return std::nullopt;
    }
    if (cutRoom.close >= static_cast<size_t>(size)) return std::nullopt;
    const Cut* cut = &cutRoom;
    k = static_cast<unsigned>(std::min<size_t>(k, (cut->close - cut->open) / minRange));
    // The ranges end at the first kept comma past each k-th of the array.
    std::vector<Part> parts;
    size_t from = cut->open + 1;
    for (unsigned i = 1; i < k; ++i) {
      const size_t target = cut->open + (cut->close - cut->open) / k * i;
      auto c = std::ranges::lower_bound(cut->commas, std::max(target, from));
      if (c == cut->commas.end()) break;
      parts.push_back(Part{from, *c, true, {}, {}, false});
      from = *c + 1;
    }
    parts.push_back(Part{from, cut->close, false, {}, {}, false});
    if (parts.size() < 2) return std::nullopt;

    std::vector<UrlResolver> resolvers(parts.size());
    if (byDirectory) {
      for (auto& r : resolvers) r = byDirectory->Fresh();
    }
    chans::Joined threads;
    threads.Reserve(parts.size() - 1);
    for (size_t i = 1; i < parts.size(); ++i) {
      threads.Start(decodePart, std::cref(path), std::cref(resolvers[i]), std::ref(parts[i]));
    }

    // The rest of the document, the cut array's interior left out.
    auto store = std::make_shared<Store>();
    Keeper keeper(*store, resolve);
    Events events(keeper);
    events.Splice(cut->ordinal);
    in.clear();
    in.seekg(0);
    size_t left = cut->open + 1;
    bool second = false, bad = false;
    const std::function<std::string_view()> next = [&]() -> std::string_view {
      if (left == 0 && !second) {
        second = true;
        in.seekg(static_cast<std::streamoff>(cut->close));
        left = static_cast<size_t>(size) - cut->close;
      }
      if (left == 0) return {};
      const size_t n = std::min(left, buf.size());
      if (!in.read(buf.data(), static_cast<std::streamsize>(n))) return bad = true, std::string_view();
      left -= n;
      return {buf.data(), n};
    };
    bool restOk = true;
    try {
      parseInto(PieceChars(next), events);
      // The brackets of the array left out must be where the survey saw them.
      char open = 0, close = 0;
      in.clear();
      restOk = in.seekg(static_cast<std::streamoff>(cut->open)).get(open) &&
               in.seekg(static_cast<std::streamoff>(cut->close)).get(close) && open == '[' && close == ']';
    } catch (...) {
      restOk = false;
    }
    decodePart(path, resolvers[0], parts[0]);
    threads.Join();
    if (!restOk || bad) return std::nullopt;
    std::vector<std::vector<File>> spliced;
    spliced.reserve(parts.size());
    for (auto& part : parts) {
      if (!part.ok) return std::nullopt;
      store->Absorb(std::move(part.store));
      spliced.push_back(std::move(part.files));
    }
    auto b = bind(events, std::move(store), keeper, &spliced);
    if (!b) return std::nullopt;
    return *b;
  } catch (...) {  // NOLINT(bugprone-empty-catch): decoded in one pass instead
    return std::nullopt;
  }
}

}  // namespace

errors::Result<BundlePtr> DecodeBundleFile(const std::string& path, const UrlResolver& resolve, const Split& split,
                                           bool* wasSplit, Survey* surveyed) {
  if (wasSplit) *wasSplit = false;
  if (auto b = decodeSplit(path, resolve, split, surveyed)) {
    if (wasSplit) *wasSplit = true;
    return *b;
  }
  auto failed = [&] { return errors::New(fmt::format("read {}: {}", path, std::strerror(errno))); };
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail(failed());
  std::vector<char> buf(size_t{1} << 16);
  auto got = decode(
      resolve,
      [&](Events& events) {
        const std::function<std::string_view()> next = [&]() -> std::string_view {
          if (!in.read(buf.data(), static_cast<std::streamsize>(buf.size())) && in.gcount() <= 0) return {};
          return {buf.data(), static_cast<size_t>(in.gcount())};
        };
        parseInto(PieceChars(next), events);
      },
      [&]() -> errors::Result<int64_t> {
        // A parse that met the end of what could be read met no fault of the document.
        if (in.bad()) return errors::Fail(failed());
        in.clear();
        in.seekg(0);
        if (!in) return errors::Fail(failed());
        jsonx::FirstValueEnd survey;
        while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
          if (survey.Feed(std::string_view(buf.data(), static_cast<size_t>(in.gcount()))) !=
              jsonx::FirstValueEnd::npos) {
            break;
          }
        }
        if (in.bad()) return errors::Fail(failed());
        return survey.Deepest();
      });
  if (in.bad()) return errors::Fail(failed());
  return got;
}

using OrderedJson = nlohmann::ordered_json;

namespace {

OrderedJson fileJson(const File& f) {
  OrderedJson j;
  j["Path"] = f.Path.view();
  j["Url"] = f.Url.view();
  j["Size"] = f.Size;
  j["Sha256"] = f.Sha256.Hex();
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
      e["Sha256"] = k.Sha256.Hex();
      list.push_back(std::move(e));
    }
    c["List"] = std::move(list);
    j["Chunks"] = std::move(c);
  }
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

}  // namespace veldan::manifest
