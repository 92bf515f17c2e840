// What both platforms answer the same way (plain POSIX).
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/platform/platform.hpp"

namespace veldan::platform {

errors::Result<std::string> StartupWorkingDir() {
  static const errors::Result<std::string> wd = []() -> errors::Result<std::string> {
    char buf[PATH_MAX + 1];
    if (!::getcwd(buf, sizeof buf)) return errors::Fail(errors::New(std::string("getwd: ") + std::strerror(errno)));
    return std::string(buf);
  }();
  return wd;
}

}  // namespace veldan::platform
