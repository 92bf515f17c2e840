#pragma once
// When the launcher replaces itself: the version policy, the guard that keeps a relaunched
// launcher from checking again, and the download of the update archive.
#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/errors/errors.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/progress/progress.hpp"
#include "internal/updater/updater.hpp"

namespace veldan::selfupdate {

// Set by Relaunch in the new launcher's environment; any non-empty value turns the guard on.
inline constexpr const char* loopGuardVariable = "VELDAN_UPDATED";

// The leading decimal number of version after white space and any run of v/V: {16, true}
// for "0016-1", {12, true} for "vV12abc". {0, false} when there is no digit run or it does
// not fit in 64 bits. Never fails.
std::pair<int64_t, bool> MajorVersion(std::string_view version);

// True exactly when both versions have a major number and remote's is the greater.
bool UpdateRequired(std::string_view current, std::string_view remote);

// True when VELDAN_UPDATED is set to a non-empty value.
bool LoopGuarded();

// The content of the one file of the update bundle, verified against its digest (this run's
// content of it, or downloaded through client, with progress through callback on the calling
// task). Errors: "expected exactly one update artifact, got N" (nothing downloaded), or the
// error of Updater::FetchFile unchanged.
errors::Result<updater::Bytes> Artifact(updater::Updater& client, const manifest::BundlePtr& bundle,
                                        const progress::ProgressCallbackFunc& callback);

}  // namespace veldan::selfupdate
