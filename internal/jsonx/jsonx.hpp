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

#include <cstdint>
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
  size_t fed_ = 0;
  size_t end_ = npos;
  int64_t depth_ = 0;
  int64_t deepest_ = 0;
  bool started_ = false, never_ = false, inString_ = false, escaped_ = false;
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
