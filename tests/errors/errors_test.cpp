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
  EXPECT_EQ(Quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(Quote("tab\there\n"), "\"tab\\there\\n\"");
  EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
  EXPECT_EQ(Quote("Привет"), "\"Привет\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

}  // namespace
}  // namespace veldan::errors
