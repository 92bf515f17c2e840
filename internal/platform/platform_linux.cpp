#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

// ---- the network: trust store and proxies ----------------------------------------------------

namespace {

bool readableFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0;
}

// The first of the two spellings of an environment variable that is set and not empty.
std::string envEither(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

}  // namespace

errors::Result<TrustStore> SystemTrustStore(const std::string& compiledInFile) {
  // Where the distributions keep their bundle: Debian and Ubuntu, Fedora and RHEL (both
  // places), openSUSE, Alpine.
  static constexpr const char* wellKnown[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
                                              "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                              "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
  std::vector<std::string> looked;
  if (!compiledInFile.empty()) looked.push_back(compiledInFile);
  for (const char* p : wellKnown) {
    if (p != compiledInFile) looked.push_back(p);
  }
  for (const auto& p : looked) {
    if (readableFile(p)) return TrustStore{p, {}};
  }
  std::string list;
  for (const auto& p : looked) list += (list.empty() ? "" : ", ") + p;
  return errors::Fail(errors::New("no CA certificate file at " + list));
}

SystemProxy SystemProxies() {
  return SystemProxy{envEither("http_proxy", "HTTP_PROXY"), envEither("https_proxy", "HTTPS_PROXY"),
                     envEither("no_proxy", "NO_PROXY")};
}

errors::Result<std::string> LogDir(const std::string& project, const std::string&) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return errors::Fail(errors::New("get user home directory: $HOME is not defined"));
  // XDG_STATE_HOME counts only when it is absolute, as the XDG base directory rules have it.
  const char* state = std::getenv("XDG_STATE_HOME");
  const std::string root = state && state[0] == '/' ? std::string(state) : std::string(home) + "/.local/state";
  return root + "/" + project + "/logs";
}

}  // namespace veldan::platform
