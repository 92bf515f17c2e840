#include <limits.h>
#include <mach-o/dyld.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "internal/platform/platform.hpp"

namespace veldan::platform {

std::string ReportedExecutablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  return std::string(buf.data());
}

errors::Result<std::string> StartupWorkingDir() {
  static const errors::Result<std::string> wd = []() -> errors::Result<std::string> {
    char buf[PATH_MAX + 1];
    if (!::getcwd(buf, sizeof buf)) return errors::Fail(errors::New(std::string("getwd: ") + std::strerror(errno)));
    return std::string(buf);
  }();
  return wd;
}

std::string OpenURLProgram() { return "/usr/bin/open"; }

}  // namespace veldan::platform
