// Selector strings.
#include "internal/manifest/selector.hpp"

#include <vector>

#include "internal/textx/unicode.hpp"
#include "internal/textx/utf8.hpp"

namespace veldan::manifest {
namespace {

// s without the Unicode white space around it.
std::string_view trimSpace(std::string_view s) {
  // The position before each decode is kept in at, because DecodeRune moves i past the rune. Bytes
  // that do not decode count as content, not as space. For " a b " start becomes 1 and end 4, so
  // the inner space survives in "a b".
  size_t i = 0, start = std::string_view::npos, end = 0;
  while (i < s.size()) {
    const size_t at = i;
    const auto r = textx::DecodeRune(s, i);
    if (r && textx::IsSpace(*r)) continue;
    if (start == std::string_view::npos) start = at;
    end = i;
  }
  return start == std::string_view::npos ? std::string_view() : s.substr(start, end - start);
}

// Keeps empty pieces, so "a:" gives "a" and "", which lets ParseSelector report a missing part.
// The result holds at least one piece, even for empty input, so pieces[0] can be read unchecked.
// The pieces are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t j = s.find(sep, start);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, j - start));
    start = j + 1;
  }
}

errors::Result<Selector> fail(const char* text) { return errors::Fail(errors::New(text)); }

}  // namespace

errors::Result<Selector> ParseSelector(std::string_view s) {
  s = trimSpace(s);
  if (s.empty()) return fail("selector string is empty");

  Selector sel;
  std::string_view rest = s;
  if (s.front() == '!') {
    sel.Delete = true;
    rest = s.substr(1);
    if (rest.starts_with('#')) return fail("cannot combine '!' prefix with other flags");
  } else if (s.front() == '#') {
    sel.Verify = false;
    rest = s.substr(1);
    if (rest.starts_with('!')) return fail("cannot combine '#' prefix with other flags");
  }
  if (rest.empty()) return fail("selector is empty after removing prefixes");

  if (rest.find('@') != std::string_view::npos) {
    const auto pieces = split(rest, '@');
    if (pieces.size() > 2) return fail("more than one '@' in selector");
    if (pieces[0].empty()) return fail("file part is empty in file selector");
    if (pieces[1].empty()) return fail("bundle part is empty in file selector");
    sel.Type = FILE_SELECTOR;
    sel.File = std::string(pieces[0]);
    // Filling Destination here keeps the bundle name from becoming the default further down: "f@b"
    // ends with File and Destination "f" and Bundle "b".
    sel.Destination = sel.File;
    rest = pieces[1];
  }

  // For a file selector, rest is now only the part after '@', so "f@b:d" gives Bundle "b" and
  // replaces the destination "f" with "d".
  const auto pieces = split(rest, ':');
  if (pieces.size() > 2) return fail("more than one ':' in selector");
  if (pieces[0].empty()) return fail("bundle name is empty in bundle selector");
  if (pieces.size() == 2) {
    if (pieces[1].empty()) return fail("destination is empty in bundle selector");
    sel.Destination = std::string(pieces[1]);
  } else if (sel.Destination.empty()) {
    sel.Destination = std::string(pieces[0]);
  }
  sel.Bundle = std::string(pieces[0]);
  return sel;
}

}  // namespace veldan::manifest
