// Version texts: the major number is never negative, a version never requires an update to
// itself, and the number written out reads back the same.
#include <string>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "internal/selfupdate/selfupdate.hpp"

namespace veldan::fuzz {

int MajorVersion(std::string_view in) {
  const auto [major, ok] = selfupdate::MajorVersion(in);
  if (!ok) {
    if (major != 0) Fail("no version but a number");
    if (selfupdate::UpdateRequired("0", in) || selfupdate::UpdateRequired(in, "99")) Fail("update without a version");
    return 0;
  }
  if (major < 0) Fail("negative major number");
  if (selfupdate::UpdateRequired(in, in)) Fail("a version requires an update to itself");
  if (selfupdate::UpdateRequired("0", in) != (major > 0)) Fail("comparison with 0 is wrong");
  const auto [back, backOk] = selfupdate::MajorVersion(std::to_string(major));
  if (!backOk || back != major) Fail("the number written out reads back differently");
  return 0;
}

}  // namespace veldan::fuzz
