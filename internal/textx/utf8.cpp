/*
 * One decoder does the checking and the mending too: it moves its index at least one byte on each
 * call, so both loops end on malformed input.
 */
#include "internal/textx/utf8.hpp"

namespace veldan::textx {

std::optional<char32_t> DecodeRune(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The second byte's range is narrower after some leads: that alone rules out overlong forms
  // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
  size_t len = 0;
  char32_t r = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2, r = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3, r = c & 0x0f;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4, r = c & 0x07;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    ++i;
    return std::nullopt;
  }
  size_t k = 1;
  for (; k < len && i + k < s.size(); ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not consumed, as it may begin the next character: E2 82 41 gives no
    // value for two bytes, then 'A'.
    if (d < lo || d > hi) break;
    // Each byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    r = (r << 6) | (d & 0x3f);
    lo = 0x80, hi = 0xbf;
  }
  i += k;
  if (k < len) return std::nullopt;
  return r;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!DecodeRune(s, i)) return false;
  }
  return true;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  // Only a first guess: a single bad byte becomes three, so the result can outgrow s.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (DecodeRune(s, i)) {
      out.append(s.substr(at, i - at));
    } else {
      out.append("\xef\xbf\xbd");
    }
  }
  return out;
}

}  // namespace veldan::textx
