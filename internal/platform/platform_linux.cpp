#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/platform.hpp"

namespace veldan::platform {

std::string ReportedExecutablePath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

errors::Result<std::string> StartupWorkingDir() {
  static const errors::Result<std::string> wd = []() -> errors::Result<std::string> {
    char buf[PATH_MAX + 1];
    if (!::getcwd(buf, sizeof buf)) return errors::Fail(errors::New(std::string("getwd: ") + std::strerror(errno)));
    return std::string(buf);
  }();
  return wd;
}

std::string OpenURLProgram() {
  for (const char* p : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open", "/bin/xdg-open"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "/usr/bin/xdg-open";
}

}  // namespace veldan::platform
