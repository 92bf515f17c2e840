/*
 * Pins down how JSON text becomes typed values: where the first value of a text ends, which texts
 * are accepted, and how an object's fields are bound to C++ variables. The binding tests share one
 * path: text goes through parse, Object::From wraps the document under a type name that later
 * shows up in errors, and Get fills a variable passed by reference. Get returns an error that is
 * false on success, so a missing key or a null counts as success and shows only in the variable
 * keeping its old value.
 */
#include "internal/jsonx/jsonx.hpp"

#include <gtest/gtest.h>

namespace veldan::jsonx {
namespace {

// Text that does not parse is recorded as a failure, but the caller goes on with a null document
// instead of dereferencing an error.
Json parse(std::string_view s) {
  auto j = ParseExactlyOne(s);
  EXPECT_TRUE(j) << s << ": " << j.error().Message();
  return j ? *j : Json();
}

// ParseFirst is done where the first value ends, so even 5x passes, whereas ParseExactlyOne allows
// nothing but whitespace after it. A broken or absent first value fails both: in "garbage {}" the
// later object is not searched for.
TEST(Parse, FirstValueOfAStreamOrExactlyOne) {
  struct Case {
    const char* body;
    bool firstOk;
    bool exactOk;
  } cases[] = {
      {"{}", true, true},
      {" \t\r\n{\"a\":1}\n\n", true, true},
      {"{} trailing garbage", true, false},
      {"{\"a\":1}{\"a\":2}", true, false},
      {"[1,2] ]", true, false},
      {"", false, false},
      {"   ", false, false},
      {"{", false, false},
      {"{\"a\":}", false, false},
      {"garbage {}", false, false},
      {"5 x", true, false},
      {"5x", true, false},
      {"truex", true, false},
  };
  for (const auto& c : cases) {
    auto first = ParseFirst(c.body);
    auto exact = ParseExactlyOne(c.body);
    EXPECT_EQ(first.has_value(), c.firstOk) << "ParseFirst " << c.body;
    EXPECT_EQ(exact.has_value(), c.exactOk) << "ParseExactlyOne " << c.body;
  }
  EXPECT_EQ((*ParseFirst("{\"a\":1}{\"a\":2}"))["a"], 1);
  // A NUL ends the parser's input, yet what follows it is still part of the text.
  const std::string afterNul("{}\0 trailing", 12);
  // The string was built with its length, 12, since a plain C string would end at the NUL and lose
  // the ten bytes after {}.
  EXPECT_FALSE(ParseExactlyOne(afterNul));
  EXPECT_TRUE(ParseFirst(afterNul));
}

// The launcher's documents nest four deep; one nested beyond the limit is refused before any
// of it is built, whatever follows its first value.
TEST(Parse, NestingIsLimited) {
  // The tail goes after the closed arrays, not inside them: nested(2, "x") gives [[]]x.
  auto nested = [](int depth, std::string_view tail = "") {
    return std::string(depth, '[') + std::string(depth, ']') + std::string(tail);
  };
  EXPECT_TRUE(ParseFirst(nested(maxDepth)));
  EXPECT_TRUE(ParseExactlyOne(nested(maxDepth)));
  // These three texts hold too many brackets, but not in the first value's own nesting: they come
  // after a value two deep, after a number, or inside a string.
  EXPECT_TRUE(ParseFirst(nested(2, nested(maxDepth + 1))));
  EXPECT_TRUE(ParseFirst("5 " + nested(maxDepth + 1)));
  EXPECT_TRUE(ParseFirst(R"({"a":")" + std::string(maxDepth + 1, '[') + "\"}"));
  // One level too many is enough, whether from arrays alone or from an object around maxDepth of
  // them. The last body never closes its 1,048,576 brackets, and must still be refused for its
  // depth rather than for its missing end.
  for (const auto& body : {nested(maxDepth + 1), "{\"a\":" + nested(maxDepth) + "}", std::string(1 << 20, '[')}) {
    auto first = ParseFirst(body);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Message(), "invalid JSON: values nested deeper than 256 levels");
    EXPECT_FALSE(ParseExactlyOne(body));
  }
}

// Where the first value ends, and how deep it nests, whatever pieces the text comes in: split
// anywhere in two, and a character at a time. Brackets and quotes inside strings do not count,
// however many backslashes come before them.
TEST(FirstValueEnd, SameEndAndDepthForAnyPieces) {
  constexpr size_t never = FirstValueEnd::npos;
  struct Case {
    std::string text;
    size_t end;  // the length up to the value's end, or never
    int64_t deepest;
  };
  const std::string escapes(1001, '\\');  // an odd run: the quote after it is escaped
  // The length counts leading whitespace: four blanks and a value of ten characters end at 14. The
  // result is never both for a value left open and for one that is no object or array; such a
  // scalar has depth 0, and brackets after it add nothing.
  const std::vector<Case> cases = {
      {"{}", 2, 1},
      {" \r\n\t[[], [[]]] trailing", 14, 3},
      {R"({"a": "}]"} x)", 11, 1},
      {R"({"a\"}": [1]}])", 13, 2},
      {R"(["\\"] ])", 6, 1},
      {R"(["\\\"]", [[]]])", 15, 3},
      {"[\"" + escapes + "\"]\"]", escapes.size() + 6, 1},
      {"[\"" + escapes + "\\\"]", escapes.size() + 5, 1},
      {R"({"a": [{"b": "[[[["}, [)", never, 3},
      {R"(["open string ]])", never, 1},
      {"\"x\" {}", never, 0},
      {"5", never, 0},
      {"   ", never, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text);
    FirstValueEnd whole;
    EXPECT_EQ(whole.Feed(c.text), c.end);
    EXPECT_EQ(whole.Deepest(), c.deepest);
    // Both extremes are included, so an empty piece before or after the text must change nothing.
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      FirstValueEnd two;
      const size_t first = two.Feed(std::string_view(c.text).substr(0, cut));
      const size_t second = two.Feed(std::string_view(c.text).substr(cut));
      // Feed counts from the start of the whole text, not of the piece: {} cut at 1 gives never,
      // then 2. The second result matters only if the first piece did not reach the end.
      ASSERT_EQ(first == never ? second : first, c.end) << "cut at " << cut;
      ASSERT_EQ(two.Deepest(), c.deepest) << "cut at " << cut;
    }
    FirstValueEnd bytes;
    size_t got = never;
    // Each call overwrites got, so once the end is found, later calls must keep returning it: in
    // the third case the two characters after position 11 still have to yield 11.
    for (char ch : c.text) got = bytes.Feed(std::string_view(&ch, 1));
    EXPECT_EQ(got, c.end);
    EXPECT_EQ(bytes.Deepest(), c.deepest);
  }
}

TEST(Dismantle, LeavesAnEmptyShellOfTheSameKind) {
  Json v = *ParseExactlyOne(R"({"a":[1,{"b":[[],{}]},"s"],"c":{"d":null}})");
  Dismantle(v);
  EXPECT_EQ(v, Json::object());
  // The guard lives in a block of its own, so that its work is over before the array is compared.
  Json a = *ParseExactlyOne(R"([[1,[2,[3]]],"x"])");
  { const DismantleOnExit goes(a); }
  EXPECT_EQ(a, Json::array());
  Json n = 5;
  Dismantle(n);
  EXPECT_EQ(n, 5);
}

// An exact key wins wherever it stands in the document, even when its value is null: the last case
// must not fall back to "Default". Ignoring case does not extend to separators, so clientMainClass
// is no match for client_main_class.
TEST(Object, ExactKeyFirstThenIgnoringCase) {
  struct Case {
    const char* doc;
    const char* key;
    const char* want;  // nullptr: no match
  } cases[] = {
      {R"({"default":"exact","Default":"upper"})", "default", "exact"},
      {R"({"Default":"upper","default":"exact"})", "default", "exact"},
      {R"({"DEFAULT":"upper"})", "default", "upper"},
      {R"({"dEfAuLt":"mixed"})", "default", "mixed"},
      {R"({"CLIENT_MAIN_CLASS":"m"})", "client_main_class", "m"},
      {R"({"clientMainClass":"m"})", "client_main_class", nullptr},
      {R"({"client-main-class":"m"})", "client_main_class", nullptr},
      {R"({"defaults":"x"})", "default", nullptr},
      {R"({"default":null,"Default":"upper"})", "default", nullptr},
  };
  for (const auto& c : cases) {
    const Json doc = parse(c.doc);
    auto obj = Object::From(doc, "Config");
    ASSERT_TRUE(obj);
    // The starting text tells a field left alone from one that was set to an empty string.
    std::string out = "untouched";
    EXPECT_FALSE(obj->Get(c.key, out)) << c.doc;
    EXPECT_EQ(out, c.want ? c.want : "untouched") << c.doc;
  }
}

TEST(Object, NullUnknownAndMissingLeaveFieldsAlone) {
  const Json doc = parse(R"({"java":null,"client":null,"args":null,"flag":null,"extra":{"deep":[1,2]}})");
  auto obj = Object::From(doc, "Channel");
  ASSERT_TRUE(obj);
  int64_t java = 17;
  std::string client = "keep";
  std::vector<std::string> args = {"a"};
  bool flag = true;
  EXPECT_FALSE(obj->Get("java", java));
  EXPECT_FALSE(obj->Get("client", client));
  EXPECT_FALSE(obj->Get("args", args));
  EXPECT_FALSE(obj->Get("flag", flag));
  EXPECT_FALSE(obj->Get("missing", client));
  EXPECT_EQ(java, 17);
  EXPECT_EQ(client, "keep");
  EXPECT_EQ(args, std::vector<std::string>{"a"});
  EXPECT_TRUE(flag);

  // A null document binds like an empty object; anything else that is no object fails.
  EXPECT_TRUE(Object::From(Json(), "Config"));
  // The rfind from position 0 compared with 0 tests that the message starts with the prefix.
  for (const char* notObject : {"[]", "\"x\"", "1", "true"}) {
    auto o = Object::From(parse(notObject), "Config");
    ASSERT_FALSE(o) << notObject;
    EXPECT_EQ(o.error().Message().rfind("json: cannot unmarshal ", 0), 0u) << o.error().Message();
  }
}

// The spelling decides, not only the value: 17.0 and 1e2 are whole numbers but are refused. The
// bounds are tried on both sides, so 9223372036854775807 binds and one more fails instead of
// wrapping to a negative.
TEST(Object, IntegersOnlyWholeAndInRange) {
  struct Case {
    const char* value;
    bool ok;
    int64_t want;
  } cases[] = {
      {"17", true, 17},
      {"-3", true, -3},
      {"0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"18446744073709551615", false, 0},
      {"18446744073709551616", false, 0},
      {"-9223372036854775809", false, 0},
      {"1.5", false, 0},
      {"17.0", false, 0},
      {"1e2", false, 0},
      {"\"17\"", false, 0},
      {"true", false, 0},
      {"[17]", false, 0},
  };
  for (const auto& c : cases) {
    const Json doc = parse(std::string(R"({"java":)") + c.value + "}");
    auto obj = Object::From(doc, "Channel");
    ASSERT_TRUE(obj);
    // No accepted case expects 42, so finding it afterwards proves that a failed Get wrote
    // nothing.
    int64_t out = 42;
    const errors::Error err = obj->Get("java", out);
    EXPECT_EQ(!err, c.ok) << c.value << ": " << errors::Text(err);
    EXPECT_EQ(out, c.ok ? c.want : 42) << c.value;
    if (err) {
      EXPECT_EQ(err.Message().rfind("json: cannot unmarshal ", 0), 0u) << err.Message();
      // The error joins the type name given to Object::From with the key asked for.
      EXPECT_NE(err.Message().find("Channel.java of type int64"), std::string::npos) << err.Message();
    }
  }
}

TEST(Object, WrongTypesFail) {
  const Json doc = parse(R"({"n":1,"s":"x","o":{},"a":["x",2],"b":"true","l":"x"})");
  auto obj = Object::From(doc, "Channel");
  ASSERT_TRUE(obj);
  std::string s;
  bool b = false;
  std::vector<std::string> list = {"keep"};
  EXPECT_EQ(errors::Text(obj->Get("n", s)), "json: cannot unmarshal number 1 into Channel.n of type string");
  EXPECT_EQ(errors::Text(obj->Get("o", s)), "json: cannot unmarshal object into Channel.o of type string");
  EXPECT_TRUE(obj->Get("b", b));
  EXPECT_TRUE(obj->Get("o", list));
  EXPECT_TRUE(obj->Get("l", list));
  EXPECT_TRUE(obj->Get("a", list));  // one element of the wrong type fails the list
  // The list in "a" begins with a valid "x", so this also shows that a failure halfway leaves no
  // partial result behind.
  EXPECT_EQ(list, std::vector<std::string>{"keep"});
}

// A null element becomes an empty string rather than being dropped, so the positions of the others
// hold. An empty list, unlike a null one, replaces what the variable had.
TEST(Object, ListsAndBools) {
  const Json doc = parse(R"({"args":["-Xmx2G",null,""],"empty":[],"on":true})");
  auto obj = Object::From(doc, "Channel");
  ASSERT_TRUE(obj);
  std::vector<std::string> args, empty = {"x"};
  bool on = false;
  EXPECT_FALSE(obj->Get("args", args));
  EXPECT_FALSE(obj->Get("empty", empty));
  EXPECT_FALSE(obj->Get("ON", on));
  EXPECT_EQ(args, (std::vector<std::string>{"-Xmx2G", "", ""}));
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(on);
}

}  // namespace
}  // namespace veldan::jsonx
