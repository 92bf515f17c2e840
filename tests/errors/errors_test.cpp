#include "internal/errors/errors.hpp"

#include <gtest/gtest.h>

namespace veldan::errors {
namespace {

TEST(Errors, WrapReadsWhatColonCauseAndKeepsIdentityAtAnyDepth) {
  const Error sentinel = New("launcher update declined");
  const Error wrapped = Wrap("outer", Wrap("middle", sentinel));
  EXPECT_EQ(wrapped.Message(), "outer: middle: launcher update declined");
  EXPECT_TRUE(Is(wrapped, sentinel));
  // Same text is not the same error.
  EXPECT_FALSE(Is(wrapped, New("launcher update declined")));
  EXPECT_FALSE(Is(Error{}, sentinel));
  EXPECT_TRUE(Is(Error{}, Error{}));
  EXPECT_FALSE(Wrap("context", Error{}));  // wrapping nothing stays nothing
  EXPECT_EQ(Wrapped("decode bundle x: inner", New("inner")).Cause().Message(), "inner");
}

TEST(Errors, QuoteEscapesLikePercentQ) {
  struct Case {
    std::string in, want;  // want without the surrounding quotes
  } cases[] = {
      {"a\"b\\c", R"(a\"b\\c)"},
      {"tab\there\n", R"(tab\there\n)"},
      {"\a\b\f\v\r", R"(\a\b\f\v\r)"},
      {std::string("\0", 1), R"(\x00)"},
      {"\x01\x1b\x7f", R"(\x01\x1b\x7f)"},
      // Bytes that are not UTF-8, one escape each.
      {"\xff", R"(\xff)"},
      {"a\xe2\x82", R"(a\xe2\x82)"},
      {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
      // Characters that are not printable, by code point.
      {"\u2028", R"(\u2028)"},
      {"\u00a0", R"(\u00a0)"},
      {"\u0085", R"(\u0085)"},
      {"\u00ad", R"(\u00ad)"},
      {"\ufeff", R"(\ufeff)"},
      {"\u3000", R"(\u3000)"},
      {"\ue000", R"(\ue000)"},
      {"\U000e0001", R"(\U000e0001)"},
      // Printable characters of any script stay.
      {"Привет", "Привет"},
      {"日本語 café e\u0301", "日本語 café e\u0301"},
      {"\U0001f600 \ufffd", "\U0001f600 \ufffd"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), "\"" + c.want + "\"") << c.want;
}

}  // namespace
}  // namespace veldan::errors
