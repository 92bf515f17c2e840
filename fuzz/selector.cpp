// Selector strings: any text parses to a selector that the grammar allows, or to an error, and
// a parsed selector written out again parses to the same selector.
#include <string>
#include <vector>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "internal/manifest/selector.hpp"

namespace veldan::fuzz {
namespace {

std::string describe(const manifest::Selector& s) {
  return "type=" + std::to_string(static_cast<int>(s.Type)) + " bundle=" + errors::Quote(s.Bundle) +
         " file=" + errors::Quote(s.File) + " dest=" + errors::Quote(s.Destination) +
         " verify=" + std::to_string(s.Verify) + " delete=" + std::to_string(s.Delete);
}

}  // namespace

int Selector(std::string_view in) {
  auto sel = manifest::ParseSelector(in);
  if (!sel) {
    if (sel.error().Message().empty()) Fail("parse error without a text");
    return 0;
  }
  const manifest::Selector& s = *sel;
  if (s.Bundle.empty() || s.Destination.empty()) Fail("empty bundle or destination: " + describe(s));
  if (s.Bundle.find_first_of(":@") != std::string::npos) Fail("separator in the bundle name: " + describe(s));
  if (s.Delete && !s.Verify) Fail("both prefixes: " + describe(s));
  if (s.Type == manifest::FILE_SELECTOR) {
    if (s.File.empty() || s.File.find('@') != std::string::npos) Fail("bad file part: " + describe(s));
  } else if (s.Type != manifest::BUNDLE_SELECTOR || !s.File.empty()) {
    Fail("bad bundle selector: " + describe(s));
  }

  // Written out with its destination, or without it where that is the default: trimming makes
  // one of the two fail (a default destination may end in white space, a bundle name may end
  // in white space only when a destination follows), never both.
  std::string prefix = s.Delete ? "!" : s.Verify ? "" : "#";
  if (s.Type == manifest::FILE_SELECTOR) prefix += s.File + "@";
  std::vector<std::string> forms = {prefix + s.Bundle + ":" + s.Destination};
  if (s.Destination == (s.Type == manifest::FILE_SELECTOR ? s.File : s.Bundle)) forms.push_back(prefix + s.Bundle);
  for (const auto& form : forms) {
    auto re = manifest::ParseSelector(form);
    if (re && describe(*re) == describe(s)) return 0;
  }
  Fail("no written-out form parses back to " + describe(s));
}

}  // namespace veldan::fuzz
