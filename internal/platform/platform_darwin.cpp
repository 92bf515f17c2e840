#include <Availability.h>
#include <fcntl.h>
#include <limits.h>
#include <mach-o/dyld.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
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

std::string OpenURLProgram() { return "/usr/bin/open"; }

errors::Error AddChdirAction(posix_spawn_file_actions_t* fa, const std::string& dir) {
  // macOS 26 brings the standard name and deprecates the _np one, which older systems alone have.
#if __MAC_OS_X_VERSION_MIN_REQUIRED >= 260000
  const int rc = ::posix_spawn_file_actions_addchdir(fa, dir.c_str());
#else
  const int rc = ::posix_spawn_file_actions_addchdir_np(fa, dir.c_str());
#endif
  if (rc != 0) return errors::New("chdir " + dir + ": " + std::strerror(rc));
  return {};
}

errors::Error RestrictInheritedDescriptors(posix_spawn_file_actions_t* fa, short* flags,
                                           std::span<const int> inherited) {
  // Only descriptors that the file actions name survive; the streams kept as they are must be
  // named too. A stream this process has closed is left out: naming it fails the whole spawn
  // (EBADF), where Linux simply starts the child without it.
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  for (const int fd : inherited) {
    if (::fcntl(fd, F_GETFD) == -1) continue;
    if (const int rc = ::posix_spawn_file_actions_addinherit_np(fa, fd); rc != 0) {
      return errors::New(std::string("keep inherited descriptor: ") + std::strerror(rc));
    }
  }
  return {};
}

errors::Result<std::string> LogDir(const std::string&, const std::string& appTitle) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return errors::Fail(errors::New("get user home directory: $HOME is not defined"));
  return std::string(home) + "/Library/Logs/" + appTitle;
}

}  // namespace veldan::platform
