#pragma once
// Decoding of the launcher's JSON documents (catalogue, channel.json, bundle manifests),
// written once so that every document follows the same rules:
//  - an object key fills the field whose name it equals, or, when no key equals it, the first
//    key that equals it ignoring letter case; underscores and hyphens count;
//  - unknown keys are ignored; null leaves a field as it was (empty);
//  - a value of the wrong JSON type fails the whole document;
//  - a streamed body decodes its first value only; a file may have to hold exactly one.
// Nothing here throws.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace veldan::jsonx {

using Json = nlohmann::json;

// Values nest at most this deep in a document that is parsed here (the launcher's own nest
// four deep); a deeper one is refused before it is parsed.
inline constexpr int maxDepth = 256;

// Whether a and b are equal with ASCII letters of either case taken as one: how a document's
// keys match the names they bind.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Parses the first JSON value of body; what follows it is not examined. Memory running out
// on the way is the error "out of memory", with what was built taken apart again.
errors::Result<Json> ParseFirst(std::string_view body);

// Parses body, which must hold exactly one JSON value with optional white space around it.
// Memory as ParseFirst.
errors::Result<Json> ParseExactlyOne(std::string_view body);

// Takes v apart without allocating, leaving an empty array or object or the scalar it was;
// the library's own destructor needs as much memory again as v's largest array or object,
// which a value parsed while memory ran short may not get. Precondition: v nests at most
// maxDepth deep (every value parsed here does).
void Dismantle(Json& v) noexcept;

// Dismantles a parsed document when it goes, also by an exception; declared after it.
class DismantleOnExit {
 public:
  explicit DismantleOnExit(Json& v) : v_(v) {}
  ~DismantleOnExit() { Dismantle(v_); }
  DismantleOnExit(const DismantleOnExit&) = delete;
  DismantleOnExit& operator=(const DismantleOnExit&) = delete;

 private:
  Json& v_;
};

// Walks the structure of a JSON text fed piece by piece, without parsing it: after any leading
// white space, on(c, at) is given the first character, and then each character outside strings
// for which marks is true, at being its offset in the whole text; on returns false to end the
// walk. Strings are passed over a search at a time, not a character at a time: a manifest is
// mostly string contents. marks must hold '"', which begins a string and is not given to on.
class StructureWalk {
 public:
  // Feeds the next piece; false once on has ended the walk (nothing more is looked at).
  template <class On>
  bool Feed(std::string_view piece, const std::array<bool, 256>& marks, On&& on);

 private:
  size_t fed_ = 0;
  bool started_ = false, ended_ = false, inString_ = false, escaped_ = false;
};

template <class On>
bool StructureWalk::Feed(std::string_view piece, const std::array<bool, 256>& marks, On&& on) {
  if (ended_) return false;
  const char* const b = piece.data();
  const char* p = b;
  const char* const e = b + piece.size();
  const auto give = [&](const char* c) {
    if (!on(*c, fed_ + static_cast<size_t>(c - b))) ended_ = true;
    return !ended_;
  };
  if (!started_) {
    while (p != e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    if (p == e) {
      fed_ += piece.size();
      return true;
    }
    started_ = true;
    if (!give(p++)) return false;
  }
  // quote is the next '"' of the piece (e when there is none), searched again only once
  // passed, so that a string of many escapes still costs one pass.
  const char* quote = nullptr;
  while (p != e) {
    if (inString_) {
      if (escaped_) {
        escaped_ = false;
        ++p;
        continue;
      }
      if (!quote || quote < p) {
        quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(e - p)));
        if (!quote) quote = e;
      }
      if (const void* bs = std::memchr(p, '\\', static_cast<size_t>(quote - p))) {
        escaped_ = true;
        p = static_cast<const char*>(bs) + 1;
        continue;
      }
      if (quote == e) break;
      inString_ = false;
      p = quote + 1;
      continue;
    }
    while (p != e && !marks[static_cast<unsigned char>(*p)]) ++p;
    if (p == e) break;
    if (*p == '"') {
      inString_ = true;
      ++p;
      continue;
    }
    if (!give(p++)) return false;
  }
  fed_ += piece.size();
  return true;
}

// Finds where the first JSON value of a text fed piece by piece ends, when that value is an
// object or an array, without parsing it: brackets are counted outside strings. A value of
// another kind never ends here. Text that is not JSON may seem to end early or never; the
// parser then says what is wrong with it, as it would have for the whole text.
class FirstValueEnd {
 public:
  static constexpr size_t npos = std::string_view::npos;
  // Feeds the next piece; once the value's end is in, returns the length of the text fed so far
  // up to and including it (and keeps returning it); npos until then.
  size_t Feed(std::string_view piece);

  // How deep the value nests in what was fed so far (1 for "[]").
  int64_t Deepest() const { return deepest_; }

 private:
  StructureWalk walk_;
  size_t end_ = npos;
  int64_t depth_ = 0;
  int64_t deepest_ = 0;
};

// The JSON type name used in error texts ("string", "number", "object", ...).
std::string TypeName(const Json& v);

// A view of one JSON object for field binding. A null document binds like an empty object.
class Object {
 public:
  // Fails when v is neither an object nor null; what names the target in the error.
  static errors::Result<Object> From(const Json& v, std::string_view what);

  // The value for key: exact match first, then the first match ignoring ASCII letter case.
  // nullptr when there is none or it is null.
  const Json* Find(std::string_view key) const;

  errors::Error Get(std::string_view key, std::string& out) const;
  errors::Error Get(std::string_view key, int64_t& out) const;
  errors::Error Get(std::string_view key, bool& out) const;
  errors::Error Get(std::string_view key, std::vector<std::string>& out) const;

  const Json* raw() const { return v_; }
  const std::string& what() const { return what_; }

 private:
  const Json* v_ = nullptr;
  std::string what_;
};

// The error for a value of the wrong type: "json: cannot unmarshal <type> into <what>.<key> of type <want>".
errors::Error TypeError(const Json& v, std::string_view what, std::string_view key, std::string_view want);

}  // namespace veldan::jsonx
