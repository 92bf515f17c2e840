#pragma once
// Installing a downloaded launcher update over the running launcher: the application-bundle
// swap through a staging directory beside it, or the single executable's replacement. Runs on
// the launch sequence's task; nothing here takes a lock.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/errors/errors.hpp"

namespace veldan::selfupdate {

// What a completed swap leaves beside the bundle root, until the next start removes it.
inline constexpr std::string_view oldSuffix = ".old";

enum Outcome : int {
  OutcomeRelaunchSelf = 0,  // replaced where it stands; Relaunch starts it again
  OutcomeExternal = 1,      // reserved; never produced here
};

// Installs the update archive zipBytes (a zip holding an application bundle). Inside a bundle
// (Contents/Info.plist three levels above the executable) the whole bundle is swapped through
// a staging directory beside it; otherwise only the executable is replaced. Records the
// resolved executable path for Relaunch once it is known. The outcome is always
// OutcomeRelaunchSelf. Errors: "resolve executable: ...", or the failing step's error
// without a prefix ("create staging directory: ...", "unpack update: ...", "move current app
// aside: ...", "move updated app in place: ...", "open update archive: ...", ...); on every
// failure the running launcher is left in place.
std::pair<Outcome, errors::Error> Apply(std::string_view zipBytes);

// ---- private to the self-update subsystem; declared for its tests ---------------------------

// The executable path made absolute against the working directory at start (links kept).
// Errors: "cannot find executable path" for an empty reported path, or the working
// directory's failure.
errors::Result<std::string> executablePath(std::string_view reported);

// Apply for an executable that the platform reports at reportedExe (for tests).
std::pair<Outcome, errors::Error> applyFrom(std::string_view reportedExe, std::string_view zipBytes);

// The bundle root three levels above exePath when root/Contents/Info.plist exists (links
// followed) and is not a directory.
std::optional<std::string> appBundleRoot(const std::string& exePath);

// Unpacks zipBytes into a fresh ".veldan-update-<n>" directory (0700) beside bundleRoot,
// validates the bundle found there, moves bundleRoot to bundleRoot + ".old" and the new bundle
// into its place (moving the old one back when that fails). The staging directory is removed
// on every way out.
errors::Error swapAppBundle(const std::string& bundleRoot, std::string_view zipBytes);

// dir + "/" + the first (by name) real directory in dir whose name ends in ".app".
errors::Result<std::string> findAppBundle(const std::string& dir);

// Requires a non-empty regular file directly under Contents/MacOS.
errors::Error validateStagedBundle(const std::string& bundleRoot);

// Sets every regular file under Contents/MacOS to exactly 0755; stops quietly at the first
// failure.
void ensureExecutable(const std::string& bundleRoot);

// Replaces path by data with exactly mode, through path + ".new" and one rename; the target is
// never left half-written.
errors::Error swapFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace veldan::selfupdate
