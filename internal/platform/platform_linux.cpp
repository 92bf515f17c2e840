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

errors::Error RestrictInheritedDescriptors(posix_spawn_file_actions_t* fa, short*, std::span<const int>) {
  // glibc 2.34 and later; closes everything from 3 on in the child, before exec.
  if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3); rc != 0) {
    return errors::New(std::string("close inherited descriptors: ") + std::strerror(rc));
  }
  return {};
}

}  // namespace veldan::platform
