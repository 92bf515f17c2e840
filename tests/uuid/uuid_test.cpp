/*
 * Checks how a UUID is written as text, and that a thousand random ones carry the right version
 * and variant bits and all differ.
 */
#include "internal/uuid/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace veldan::uuid {
namespace {

TEST(UUID, TextFormIsLowerCaseGroups) {
  UUID u;
  // 17 is 0x11, so byte i has both hex digits equal to i, up to 15 * 17 = 255, which still fits.
  for (size_t i = 0; i < u.bytes.size(); ++i) u.bytes[i] = static_cast<uint8_t>(i * 17);
  EXPECT_EQ(u.String(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(UUID{}.String(), "00000000-0000-0000-0000-000000000000");
}

TEST(UUID, NewRandomIsVersion4WithTheRfcVariant) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto u = NewRandom();
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->bytes[6] >> 4, 4);
    EXPECT_EQ(u->bytes[8] >> 6, 2);
    const std::string s = u->String();
    ASSERT_TRUE(std::regex_match(s, form)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace veldan::uuid
