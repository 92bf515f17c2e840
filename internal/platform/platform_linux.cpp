#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/platform/platform.hpp"

namespace veldan::platform {

std::string ReportedExecutablePath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string OpenURLProgram() {
  // The desktop's own opener may live anywhere on the command path; only absolute entries
  // count, so the working directory never supplies the program.
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (!dir.starts_with('/')) continue;
      std::string candidate = std::string(dir) + "/xdg-open";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
  }
  for (const char* p : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open", "/bin/xdg-open"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "/usr/bin/xdg-open";
}

errors::Error AddChdirAction(posix_spawn_file_actions_t* fa, const std::string& dir) {
  if (const int rc = ::posix_spawn_file_actions_addchdir_np(fa, dir.c_str()); rc != 0) {
    return errors::New("chdir " + dir + ": " + std::strerror(rc));
  }
  return {};
}

errors::Error RestrictInheritedDescriptors(posix_spawn_file_actions_t* fa, short*, std::span<const int>) {
  // glibc 2.34 and later; closes everything from 3 on in the child, before exec.
  if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(fa, 3); rc != 0) {
    return errors::New(std::string("close inherited descriptors: ") + std::strerror(rc));
  }
  return {};
}

errors::Result<std::string> LogDir(const std::string& project, const std::string&) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return errors::Fail(errors::New("get user home directory: $HOME is not defined"));
  // The base directory specification: only an absolute value counts.
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::string root = state && state[0] == '/' ? std::string(state) : std::string(home) + "/.local/state";
  return root + "/" + project + "/logs";
}

}  // namespace veldan::platform
