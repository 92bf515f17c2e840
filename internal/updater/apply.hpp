#pragma once
// Applying a file's plan at its turn: clearing what stands in the way, then fetching, building
// from chunks or placing what was fetched ahead, each with its reports. For the updater's own
// files.
#include <cstddef>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/httpx/multi.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/paths/confined.hpp"
#include "internal/progress/progress.hpp"
#include "internal/updater/chunked.hpp"
#include "internal/updater/contents.hpp"
#include "internal/updater/partials.hpp"
#include "internal/updater/plan.hpp"

namespace veldan::updater {

// What the turns of one synchronisation share when they apply their plans.
struct Applying {
  Contents& contents;    // this run's contents, taken and left
  httpx::Multi& engine;  // fetches
  Partials& partials;    // where downloads go
  size_t fetchWindow;    // chunks fetched at once
  manifest::BundlePtr bundle;
  progress::Progress progress;       // the bundle's
  const ChunkIndex& known;           // chunks that stand on disk
  DiskDownloads* fetches = nullptr;  // the downloads started ahead of their turn, when any
  // The directory of the last file put in place, known to stand (files come directory by
  // directory); forgotten whenever a turn clears something.
  mutable std::string madeDir = {};
};

// Meets what plan says file needs at target; key is its download's when one started ahead. A
// file whose old content stands in its place is built from chunks where its entry lists them
// (built, when tried ahead), and fetched whole when that fails. Each file is replaced
// atomically: a failure leaves it old or new. Errors: the file system's, the fetch's ("fetch
// <path>: ...", "downloaded file has incorrect hash").
errors::Error applyPlan(const Applying& a, const manifest::File& file, const paths::Confined& target, size_t key,
                        const Plan& plan, Built& built);

}  // namespace veldan::updater
