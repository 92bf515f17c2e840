// Update archives: unpacking any bytes into a directory writes nothing outside it, and no link
// of an archive it accepts leads outside; the bundle executable is read from the same bytes.
#include <sys/stat.h>

#include <string>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/selfupdate/unzip.hpp"

namespace veldan::fuzz {

int Unzip(std::string_view in) {
  static Sandbox box(4);
  box.Clear();
  if (::mkdir(box.dest().c_str(), 0755) != 0) Fail("cannot make the destination");
  const errors::Error err = selfupdate::unzip(in, box.dest());
  if (const std::string e = box.Escape(); !e.empty()) Fail(e);
  (void)selfupdate::extractBundleBinary(in);
  // What a failed unpacking leaves is removed by its caller; what a successful one leaves is
  // installed: no link in it may lead out, though one may point at a missing entry.
  if (err) return 0;
  fsx::WalkLexical(box.dest(), [&](const std::string& path, const struct stat& st, const errors::Error&) {
    if (!S_ISLNK(st.st_mode)) return fsx::Walk::Continue;
    if (auto target = fsx::RealPath(path)) {
      if (!paths::Within(box.dest(), *target)) Fail("link leads outside: " + path + " -> " + *target);
    }
    return fsx::Walk::Continue;
  });
  return 0;
}

}  // namespace veldan::fuzz
