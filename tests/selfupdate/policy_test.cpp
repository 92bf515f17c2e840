/*
 * Checks three decisions: how the leading major number is read from loosely written version text,
 * when one version calls for an update over another, and when the environment marks the process as
 * already updated. The first two are plain tables of input and expected result. The last changes
 * VELDAN_UPDATED for the whole process, so it runs under a fixture that saves the value and
 * restores it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "internal/selfupdate/selfupdate.hpp"

namespace su = veldan::selfupdate;

namespace {

// A row with ok false carries major 0, so a failed parse must also hand back zero and not the
// digits read so far.
struct MajorCase {
  const char* name;
  std::string version;
  int64_t major;
  bool ok;
};

TEST(MajorVersion, Table) {
  const MajorCase cases[] = {
      {"build version", "0016-1", 16, true},
      {"v prefix", "v2.3.1", 2, true},
      {"mixed v run", "vV12", 12, true},
      {"spaces around", "  V7-beta \t", 7, true},
      {"leading zeros", "007", 7, true},
      {"letters after", "12abc", 12, true},
      {"dotted", "12.9.9", 12, true},
      {"rc", "12-rc1", 12, true},
      {"unicode space before", "\u00a0\u3000\u2003v5", 5, true},
      {"largest", "9223372036854775807", INT64_MAX, true},
      {"empty", "", 0, false},
      {"v alone", "v", 0, false},
      {"vv alone", "vv", 0, false},
      {"only spaces", " \n ", 0, false},
      {"minus", "-1", 0, false},
      {"plus", "+3", 0, false},
      {"letter first", "x1", 0, false},
      {"space after v", "v 1", 0, false},
      {"twenty nines", "99999999999999999999", 0, false},
      {"just past int64", "9223372036854775808", 0, false},
      {"full-width digits", "\uff11\uff12", 0, false},
      {"arabic-indic digits", "\u0661", 0, false},
      {"invalid utf-8",
       "\xff"
       "1",
       0, false},
  };
  for (const auto& c : cases) {
    const auto [major, ok] = su::MajorVersion(c.version);
    EXPECT_EQ(major, c.major) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

// Only major numbers are compared: "0016-1" reads as 16, so "17.0" requires an update and "16.4"
// does not. If either side has no readable number, as with "dev" or "garbage", the answer is
// false.
TEST(UpdateRequired, Table) {
  struct Case {
    const char* current;
    const char* remote;
    bool required;
  } const cases[] = {
      {"0016-1", "17", true},   {"0016-1", "v16.9", false}, {"0016-1", "16.4", false},
      {"0016-1", "17.0", true}, {"17", "16", false},        {"dev", "99", false},
      {"16", "", false},        {"16", "garbage", false},   {"v1", "v10", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(su::UpdateRequired(c.current, c.remote), c.required) << c.current << " -> " << c.remote;
  }
}

// Sets or unsets VELDAN_UPDATED for one test and puts back what was there.
class LoopGuardEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* v = std::getenv("VELDAN_UPDATED")) saved_ = v;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("VELDAN_UPDATED", saved_->c_str(), 1);
    } else {
      ::unsetenv("VELDAN_UPDATED");
    }
  }
  // Holds no value when the variable was unset, which TearDown keeps apart from a variable set to
  // an empty string.
  std::optional<std::string> saved_;
};

TEST_F(LoopGuardEnv, OnForAnyNonEmptyValue) {
  ::unsetenv("VELDAN_UPDATED");
  EXPECT_FALSE(su::LoopGuarded());
  ::setenv("VELDAN_UPDATED", "", 1);
  EXPECT_FALSE(su::LoopGuarded());
  // The text is not interpreted, so "0" and "false" turn the guard on just as "1" does.
  for (const char* v : {"1", "0", "false"}) {
    ::setenv("VELDAN_UPDATED", v, 1);
    EXPECT_TRUE(su::LoopGuarded()) << v;
  }
}

}  // namespace
