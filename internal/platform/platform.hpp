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

}  // namespace veldan::platform
