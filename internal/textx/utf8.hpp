#pragma once
// UTF-8 as text is checked, decoded and mended across the launcher: one decoder, so that what
// one module takes for a character no other module reads differently. Pure functions of their
// arguments; any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veldan::textx {

// Decodes the character that starts at s[i] and moves i past it. Precondition: i < s.size().
//
// A sequence that is not well-formed UTF-8 (a stray continuation byte, a lead byte C0, C1 or
// F5..FF, an overlong form, a surrogate, a value above U+10FFFF, a sequence cut short) gives no
// value, and i moves past its maximal ill-formed part: the lead byte and the continuation bytes
// after it that could still have begun a well-formed sequence, at least one byte. That is
// Unicode's recommended unit for one replacement character; a caller that wants one escape per
// byte escapes each byte of the part.
std::optional<char32_t> DecodeRune(std::string_view s, size_t& i);

// True when all of s is well-formed UTF-8 (the empty string is).
bool ValidUTF8(std::string_view s);

// s with every maximal ill-formed part (as DecodeRune steps over it) replaced by U+FFFD.
std::string ReplaceInvalidUTF8(std::string_view s);

}  // namespace veldan::textx
