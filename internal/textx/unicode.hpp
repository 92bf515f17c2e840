#pragma once
// Unicode character classes that the launcher's text handling asks about: what a quoted text
// may show as it is, and what counts as white space around a value. Pure; any thread.

namespace veldan::textx {

// True for letters, marks, numbers, punctuation, symbols and the ASCII space, by the Unicode
// general categories of Unicode 15.0. False for every other space or separator (U+00A0,
// U+2028, U+3000), for control, format and private-use characters, surrogates, unassigned
// code points and anything above U+10FFFF.
bool IsPrint(char32_t r);

// True for Unicode white space: the ASCII blanks "\t\n\v\f\r ", U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t r);

}  // namespace veldan::textx
