// Update archives: unpacking any bytes into a directory writes nothing outside it, and no link
// that it leaves there leads outside; the bundle executable is read from the same bytes.
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "internal/paths/paths.hpp"
#include "internal/selfupdate/apply_darwin.hpp"

namespace veldan::fuzz {

int Unzip(std::string_view in) {
  static Sandbox box(4);
  box.Clear();
  if (::mkdir(box.dest().c_str(), 0755) != 0) Fail("cannot make the destination");
  (void)selfupdate::unzip(in, box.dest());
  if (const std::string e = box.Escape(); !e.empty()) Fail(e);

  // A link may point at a missing entry, but never out of the directory.
  paths::WalkLexical(box.dest(), [&](const std::string& path, const struct stat& st, const errors::Error&) {
    if (!S_ISLNK(st.st_mode)) return paths::Walk::Continue;
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      const std::string target = real;
      ::free(real);
      if (!paths::Within(box.dest(), target)) Fail("link leads outside: " + path + " -> " + target);
    }
    return paths::Walk::Continue;
  });
  (void)selfupdate::extractBundleBinary(in);
  return 0;
}

}  // namespace veldan::fuzz
