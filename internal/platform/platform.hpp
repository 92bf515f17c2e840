#pragma once
// What differs between macOS and Linux, behind one small interface.
#include <spawn.h>

#include <span>
#include <string>

#include "internal/errors/errors.hpp"

namespace veldan::platform {

// The running executable's path as the platform reports it: on macOS the path the process
// was started with (may be relative), on Linux the kernel's record of the executable.
// An empty string when the platform reports none.
std::string ReportedExecutablePath();

// The working directory when the process started (recorded on first use, which main makes
// early); an error when it was not available.
errors::Result<std::string> StartupWorkingDir();

// The per-user folder for the launcher's log files: on macOS "~/Library/Logs/<appTitle>", on
// Linux "$XDG_STATE_HOME/<project>/logs" (an unset, empty or relative XDG_STATE_HOME means
// "~/.local/state"). Creates nothing. Errors: when HOME is unset or empty.
errors::Result<std::string> LogDir(const std::string& project, const std::string& appTitle);

// The command that opens a URL in the user's browser, as an absolute path: /usr/bin/open on
// macOS; on Linux the first xdg-open in the absolute entries of PATH, else in the usual
// system locations.
std::string OpenURLProgram();

// Adds the file action that changes the child's working directory to dir: the _np call of
// glibc and macOS, or its standard name where the macOS SDK has deprecated the _np one.
// Errors: the spawn library's refusal ("chdir <dir>: <reason>"). A directory that cannot be
// entered fails the spawn itself, not this call.
errors::Error AddChdirAction(posix_spawn_file_actions_t* fa, const std::string& dir);

// Makes a child started with fa and flags receive no descriptor of this process above the
// standard streams, whatever their close-on-exec flag (libcurl's cached connections, pipes of
// other threads). inherited lists which of 0, 1 and 2 pass on as they are; the others must
// have file actions of their own. Call after every other file action has been added; flags
// gains what the platform needs. Errors: the spawn library's refusal.
errors::Error RestrictInheritedDescriptors(posix_spawn_file_actions_t* fa, short* flags,
                                           std::span<const int> inherited);

// ---- the network: trust store and proxies ----------------------------------------------------

// The certificate authorities that server certificates are checked against: a file of PEM
// certificates, or the certificates themselves as PEM text.
struct TrustStore {
  std::string file;
  std::string pem;
};

// The machine's own trust store. On macOS: the system's anchors and the certificates that an
// administrator or the user marked as trusted roots, from the keychains. On Linux:
// compiledInFile (what the TLS library was built to use) when it is a readable file, else the
// first of the distributions' usual CA files that is. Errors: none found ("no CA certificate
// file at ..." naming every place looked at), the keychain's refusal. Slow on macOS (it reads
// the keychains): callers keep the answer. Any thread.
errors::Result<TrustStore> SystemTrustStore(const std::string& compiledInFile);

// The operating system's proxy settings: the proxy URL for http and for https addresses ("" for
// a direct connection) and the hosts reached directly, comma-separated in libcurl's NOPROXY
// form. On macOS the system's proxy configuration; on Linux the http_proxy, https_proxy and
// no_proxy environment variables (the lower-case name first, then the upper-case one). Any
// thread, but on Linux not while another thread changes the environment.
struct SystemProxy {
  std::string http;
  std::string https;
  std::string noProxy;
};
SystemProxy SystemProxies();

}  // namespace veldan::platform
