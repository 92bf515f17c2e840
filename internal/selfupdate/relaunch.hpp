#pragma once
// Starting the installed launcher after an update, and removing what a previous swap left
// behind.
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace veldan::selfupdate {

// Starts the installed launcher with args after its program path, VELDAN_UPDATED=1 in its
// environment, standard input from the null device, and returns without waiting for it.
// Errors: the executable-path resolution's or the start's, unchanged.
errors::Error Relaunch(const std::vector<std::string>& args);

// For a headless run under a supervisor (systemd, docker), whose process must stay until the
// work is done: starts the installed launcher like Relaunch but with standard input shared,
// passes the termination requests that reach this process on to it, waits for it and returns
// the status to end with (its exit status, or 128 + the signal that ended it).
// Errors: those of Relaunch, and "wait: ..." when it cannot be waited for.
errors::Result<int> RelaunchAndWait(const std::vector<std::string>& args);

// Removes the old bundle (<bundle root>.old) that a completed swap left behind. Never fails,
// never logs.
void Cleanup();

// ---- private to the self-update subsystem; declared for its tests ---------------------------

// The resolved executable path that the last Apply recorded; empty until then.
extern std::string relaunchPath;

// Relaunch and Cleanup for an executable that the platform reports at reportedExe (for tests).
errors::Error relaunchFrom(std::string_view reportedExe, const std::vector<std::string>& args);
errors::Result<int> relaunchAndWaitFrom(std::string_view reportedExe, const std::vector<std::string>& args);
void cleanupFrom(std::string_view reportedExe);

// Removes <bundle root>.old for the bundle that holds exePath (links resolved first).
void removeStaleBundle(const std::string& exePath);

}  // namespace veldan::selfupdate
