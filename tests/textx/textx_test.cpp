/*
 * Checks UTF-8 decoding, validation and repair, and the classing of code points as printable or
 * space. Decoding is tested by writing each step as text and comparing it with a table, and
 * ValidUTF8 must agree with those same steps. Repair is compared with the JSON library's own
 * replacement of bad bytes, over every two-byte string and many longer random ones.
 */
#include "internal/textx/utf8.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "internal/textx/unicode.hpp"

namespace veldan::textx {
namespace {

// Every step DecodeRune takes over s: "U+XXXX/<bytes>" or "bad/<bytes>".
std::string steps(std::string_view s) {
  std::string out;
  // The loop has no increment of its own: DecodeRune moves i past what it read. It must advance by
  // at least one byte on bad input too, or this would never end.
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const auto r = DecodeRune(s, i);
    if (!out.empty()) out += ' ';
    out += r ? fmt::format("U+{:04X}/{}", static_cast<uint32_t>(*r), i - at) : fmt::format("bad/{}", i - at);
  }
  return out;
}

TEST(DecodeRune, WellFormedAndIllFormedSequences) {
  struct Case {
    const char* name;
    // Some literals are split after a hex escape, as in "\x80" "A", because A is a hex digit and
    // would otherwise be read as part of the escape.
    std::string in;
    // A bad step takes the longest start of a sequence that could still have become valid,
    // otherwise one byte. So e2 82 at the end is bad/2, but in e0 80 af the 80 can never follow
    // e0, and each byte is bad alone.
    std::string want;
  } cases[] = {
      {"ASCII", "A\x7f", "U+0041/1 U+007F/1"},
      {"two bytes", "\xc2\x80\xdf\xbf", "U+0080/2 U+07FF/2"},
      {"three bytes", "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbd", "U+0800/3 U+20AC/3 U+FFFD/3"},
      {"four bytes", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "U+10000/4 U+10FFFF/4"},
      {"last before the surrogates", "\xed\x9f\xbf", "U+D7FF/3"},
      {"overlong two-byte lead", "\xc0\xaf\xc1\xbf", "bad/1 bad/1 bad/1 bad/1"},
      {"overlong three bytes", "\xe0\x80\xaf", "bad/1 bad/1 bad/1"},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", "bad/1 bad/1 bad/1 bad/1"},
      {"surrogate", "\xed\xa0\x80", "bad/1 bad/1 bad/1"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "bad/1 bad/1 bad/1 bad/1"},
      {"lead F5", "\xf5\x80", "bad/1 bad/1"},
      {"stray continuation",
       "\x80"
       "A",
       "bad/1 U+0041/1"},
      {"cut short at the end", "\xe2\x82", "bad/2"},
      {"cut short by ASCII",
       "\xf0\x9f\x98"
       "A",
       "bad/3 U+0041/1"},
      {"cut short by a lead", "\xe2\xc3\xa4", "bad/1 U+00E4/2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(steps(c.in), c.want) << c.name;
    EXPECT_EQ(ValidUTF8(c.in), c.want.find("bad") == std::string::npos) << c.name;
  }
  EXPECT_TRUE(ValidUTF8(""));
}

// Telemetry once left the mending to the JSON library; its output must not change.
TEST(ReplaceInvalidUTF8, MendsAsTheJSONLibraryDid) {
  using nlohmann::json;
  auto check = [](const std::string& s) {
    // The strict handler throws on invalid UTF-8, so this also proves that the repaired string is
    // valid.
    const std::string mine = json(ReplaceInvalidUTF8(s)).dump(-1, ' ', false, json::error_handler_t::strict);
    const std::string library = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
    // ASSERT_EQ leaves only this lambda, so the loops go on after a mismatch. The message drops
    // bad bytes and escapes the rest to ASCII to stay printable.
    ASSERT_EQ(mine, library) << json(s).dump(-1, ' ', true, json::error_handler_t::ignore);
  };
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) check({static_cast<char>(a), static_cast<char>(b)});
  }
  // Longer runs over the bytes that matter: ASCII, continuations, every kind of lead.
  const unsigned char alphabet[] = {'a',  0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf,
                                    0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  // The fixed seed gives the same strings, of 1 to 8 bytes, on every run.
  std::mt19937 rng(7);
  for (int n = 0; n < 200000; ++n) {
    std::string s(1 + rng() % 8, '\0');
    for (char& c : s) c = static_cast<char>(alphabet[rng() % sizeof alphabet]);
    check(s);
  }
}

TEST(IsPrint, CategoriesAtTheEdgesOfTheTable) {
  // Of the spaces listed, only U+0020 counts as printable. 0x110000 lies past the last code point
  // and must give false as well.
  const std::pair<char32_t, bool> cases[] = {
      {U' ', true},    {U'~', true},    {0x7f, false},    {0x85, false},    {0xa0, false},     {0xa1, true},
      {0xad, false},   {0x0301, true},  {0x0378, false},  {0x0416, true},   {0x2028, false},   {0x3000, false},
      {0x4e2d, true},  {0xd800, false}, {0xe000, false},  {0xfeff, false},  {0xfffd, true},    {0xfffe, false},
      {0x10000, true}, {0x1f600, true}, {0xe0001, false}, {0xf0000, false}, {0x10ffff, false}, {0x110000, false},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(IsPrint(r), want) << std::hex << static_cast<uint32_t>(r);
}

TEST(IsSpace, UnicodeWhiteSpaceOnly) {
  // U+2000 and U+200A are the two ends of a run of spaces; the next code point, U+200B, is in the
  // list below that must fail.
  for (const char32_t r : {U' ', U'\t', U'\r', U'\v', char32_t{0x85}, char32_t{0xa0}, char32_t{0x1680},
                           char32_t{0x2000}, char32_t{0x200a}, char32_t{0x2029}, char32_t{0x202f}, char32_t{0x3000}}) {
    EXPECT_TRUE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
  // Zero-width and format characters only look like space.
  for (const char32_t r :
       {U'a', char32_t{0x1f}, char32_t{0x180e}, char32_t{0x200b}, char32_t{0x2060}, char32_t{0xfeff}}) {
    EXPECT_FALSE(IsSpace(r)) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace veldan::textx
