/*
 * Turns JSON text into values and binds object members to typed fields, reporting what goes wrong
 * as error values. Both parse entry points share one route: the bracket scan measures the first
 * value's nesting, and the library's parser runs if the depth is allowed. That order also bounds
 * the recursion of Dismantle, which clears a half-built value when parsing fails. Field binding
 * works on a view that points into the parsed document, so the document must outlive it.
 */
#include "internal/jsonx/jsonx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>

namespace veldan::jsonx {
namespace {

errors::Error parseError(const std::exception& e) { return errors::New(fmt::format("invalid JSON: {}", e.what())); }

// Refuses a first value that nests deeper than maxDepth.
errors::Error checkDepth(std::string_view body) {
  // A scalar scans as depth 0 and passes; 256 nested arrays pass and 257 are refused.
  FirstValueEnd scan;
  scan.Feed(body);
  if (scan.Deepest() > maxDepth) {
    return errors::New(fmt::format("invalid JSON: values nested deeper than {} levels", maxDepth));
  }
  return {};
}

// Parses the first value of body (strict: the only one) straight into a value of ours, so
// that whatever it holds when the parse fails is taken apart here without allocating.
errors::Result<Json> parse(std::string_view body, bool strict) {
  if (auto err = checkDepth(body)) return errors::Fail(err);
  Json j;
  try {
    // The library's own DOM builder, writing into j as it goes.
    nlohmann::detail::json_sax_dom_parser<Json> builder(j, true);
    Json::sax_parse(body.begin(), body.end(), &builder, Json::input_format_t::json, strict);
  } catch (const std::bad_alloc&) {
    // This handler must precede the std::exception one, which would otherwise report exhausted
    // memory as invalid JSON. Taking j apart first also gives memory back before the error text is
    // built.
    Dismantle(j);
    return errors::Fail(errors::New("out of memory"));
  } catch (const std::exception& e) {
    Dismantle(j);
    return errors::Fail(parseError(e));
  }
  return j;
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Unsigned bytes keep non-ASCII values out of the letter ranges, so those must match exactly;
    // 'K' (75) becomes 107, 'k'.
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

void Dismantle(Json& v) noexcept {
  if (auto* a = v.get_ptr<Json::array_t*>()) {
    while (!a->empty()) {
      // The child is emptied before it is removed, so its own destructor finds no elements left to
      // move elsewhere. Going from the back means no remaining element is shifted.
      Dismantle(a->back());
      a->pop_back();
    }
  } else if (auto* o = v.get_ptr<Json::object_t*>()) {
    while (!o->empty()) {
      auto last = std::prev(o->end());
      Dismantle(last->second);
      o->erase(last);
    }
  }
}

errors::Result<Json> ParseFirst(std::string_view body) { return parse(body, false); }

errors::Result<Json> ParseExactlyOne(std::string_view body) {
  // The parser takes a NUL byte for the end of the input, so whatever followed one would
  // pass unseen; no JSON text holds one.
  if (const size_t at = body.find('\0'); at != std::string_view::npos) {
    return errors::Fail(errors::New(fmt::format("invalid JSON: NUL byte at offset {}", at)));
  }
  return parse(body, true);
}

namespace {

// The characters that matter to FirstValueEnd outside strings.
constexpr std::array<bool, 256> structural = [] {
  std::array<bool, 256> t{};
  // The quote has to be marked for the walk to notice strings; otherwise the brace inside
  // {"a":"}"} would be counted.
  for (unsigned char c : {'"', '{', '[', '}', ']'}) t[c] = true;
  return t;
}();

}  // namespace

size_t FirstValueEnd::Feed(std::string_view piece) {
  walk_.Feed(piece, structural, [this](char c, size_t at) {
    // Depth is zero just for the text's first character, because returning to zero ends the walk.
    // For "{[]}" the depth runs 1, 2, 1, 0 and end_ becomes 4.
    if (depth_ == 0) {
      if (c != '{' && c != '[') return false;  // never ends
      depth_ = deepest_ = 1;
    } else if (c == '{' || c == '[') {
      deepest_ = std::max(deepest_, ++depth_);
    } else if (--depth_ == 0) {
      end_ = at + 1;
      return false;
    }
    return true;
  });
  return end_;
}

std::string TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

errors::Error TypeError(const Json& v, std::string_view what, std::string_view key, std::string_view want) {
  std::string shown = TypeName(v);
  // Numbers show their value, as in "cannot unmarshal number 1.5 into x.size of type int64".
  if (v.is_number()) shown = "number " + v.dump();
  return errors::New(
      fmt::format("json: cannot unmarshal {} into {}{}{} of type {}", shown, what, key.empty() ? "" : ".", key, want));
}

errors::Result<Object> Object::From(const Json& v, std::string_view what) {
  if (!v.is_object() && !v.is_null()) return errors::Fail(TypeError(v, what, "", "object"));
  Object o;
  // Keeps a pointer to v, not a copy; null becomes no object at all, in which Find finds nothing.
  o.v_ = v.is_object() ? &v : nullptr;
  o.what_ = std::string(what);
  return o;
}

const Json* Object::Find(std::string_view key) const {
  if (!v_) return nullptr;
  const Json* hit = nullptr;
  if (auto it = v_->find(std::string(key)); it != v_->end()) {
    hit = &*it;
  } else {
    // Members iterate in byte order of their keys, not document order, so "NAME" wins over "Name"
    // when "name" is sought.
    for (auto it2 = v_->begin(); it2 != v_->end(); ++it2) {
      if (EqualFoldASCII(it2.key(), key)) {
        hit = &it2.value();
        break;
      }
    }
  }
  // An exact key holding null still ends the search: {"Name":"x","name":null} yields nothing for
  // "name".
  if (hit && hit->is_null()) return nullptr;
  return hit;
}

errors::Error Object::Get(std::string_view key, std::string& out) const {
  const Json* v = Find(key);
  if (!v) return {};
  if (!v->is_string()) return TypeError(*v, what_, key, "string");
  out = v->get_ref<const std::string&>();
  return {};
}

errors::Error Object::Get(std::string_view key, int64_t& out) const {
  const Json* v = Find(key);
  if (!v) return {};
  // is_number_integer() is true for unsigned values too; those above INT64_MAX must not wrap.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    // 9223372036854775807 fits; one more falls through to the type error, as does a float such as
    // 1.0.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  return TypeError(*v, what_, key, "int64");
}

errors::Error Object::Get(std::string_view key, bool& out) const {
  const Json* v = Find(key);
  if (!v) return {};
  if (!v->is_boolean()) return TypeError(*v, what_, key, "bool");
  out = v->get<bool>();
  return {};
}

errors::Error Object::Get(std::string_view key, std::vector<std::string>& out) const {
  const Json* v = Find(key);
  if (!v) return {};
  if (!v->is_array()) return TypeError(*v, what_, key, "[]string");
  // Collected apart from out, so a bad element leaves the caller's list untouched.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (e.is_null()) {
      // A null element becomes an empty string, keeping later elements at their positions.
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return TypeError(e, what_, key, "string");
    }
  }
  out = std::move(list);
  return {};
}

}  // namespace veldan::jsonx
