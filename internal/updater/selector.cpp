// Selector strings.
#include "internal/updater/selector.hpp"

#include <cstdint>
#include <vector>

namespace veldan::updater {
namespace {

// Takes a decoded code point, not a byte: 0x85 or 0xA0 inside a longer UTF-8 sequence is part of
// another character and must not count as a space.
bool isSpace(uint32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point that starts at s[i] and its length; a malformed sequence counts as one
// byte that is no space.
std::pair<uint32_t, size_t> decodeAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return {c, 1};
  if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07;
  } else {
    return {0xFFFD, 1};
  }
  // Checked before the loop, which would otherwise read past the end of s when a sequence is cut
  // short.
  if (i + n > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: E3 80 80 starts as 0x3, becomes 0xC0, then 0x3000,
    // which isSpace accepts.
    cp = (cp << 6) | (d & 0x3f);
  }
  return {cp, n};
}

// The result is a view into the caller's buffer, empty when s holds nothing but spaces.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = decodeAt(s, 0);
    if (!isSpace(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point.
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    auto [cp, n] = decodeAt(s, i);
    // The decoded sequence must end exactly where s does. In C2 A0 80 the step back lands on C2,
    // which decodes as a two-byte space, but the stray 80 after it is the real end, so nothing is
    // cut.
    if (i + n != s.size() || !isSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

// Empty pieces are kept and there is at least one, so callers may read the first unchecked: "a:"
// gives "a" and "", and "" gives one empty piece.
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

  // The file part comes off first, so a colon is looked for only after the '@': "a.txt@core:out"
  // leaves "core:out", hence bundle "core" and destination "out".
  if (rest.find('@') != std::string_view::npos) {
    const auto pieces = split(rest, '@');
    if (pieces.size() > 2) return fail("more than one '@' in selector");
    if (pieces[0].empty()) return fail("file part is empty in file selector");
    if (pieces[1].empty()) return fail("bundle part is empty in file selector");
    sel.Type = FILE;
    sel.File = std::string(pieces[0]);
    // Stands unless a destination follows the bundle name; being non-empty, it also keeps the
    // bundle name from becoming the default below.
    sel.Destination = sel.File;
    rest = pieces[1];
  }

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

}  // namespace veldan::updater
