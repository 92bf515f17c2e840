// Every fuzz target over its seeds and over every input that once broke it: a crash or a
// failed check of a target ends this program with the target's message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fuzz/targets.hpp"
#include "tests/support/support.hpp"

namespace veldan::fuzz {
namespace {

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, SeedsAndPastFindings) {
  const Target t = GetParam();
  int inputs = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    const std::filesystem::path dir = std::filesystem::path(VELDAN_SOURCE_DIR) / "fuzz" / kind / t.name;
    if (!std::filesystem::is_directory(dir)) continue;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      SCOPED_TRACE(e.path().string());
      EXPECT_EQ(t.run(testing::ReadFile(e.path().string())), 0);
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0) << "no seeds for " << t.name;
}

INSTANTIATE_TEST_SUITE_P(Targets, Replay, ::testing::ValuesIn(targets),
                         [](const ::testing::TestParamInfo<Target>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace veldan::fuzz
