#pragma once
// Which characters a text may show as they are when it is quoted for a log line or an error.
// Pure; any thread.

namespace veldan::textx {

// True for letters, marks, numbers, punctuation, symbols and the ASCII space, by the Unicode
// general categories of Unicode 15.0. False for every other space or separator (U+00A0,
// U+2028, U+3000), for control, format and private-use characters, surrogates, unassigned
// code points and anything above U+10FFFF.
bool IsPrint(char32_t r);

}  // namespace veldan::textx
