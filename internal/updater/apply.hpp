#pragma once
// Applying a file's plan at its turn: clearing what stands in the way, then fetching, building
// from chunks or placing what was fetched ahead, each with its reports. For the updater's own
// files.
#include <cstddef>

#include "internal/errors/errors.hpp"
#include "internal/updater/chunked.hpp"
#include "internal/updater/plan.hpp"

namespace veldan::updater {

class Sync;

// Meets what plan says file i of the synchronisation needs. A file whose old content stands in
// its place is built from chunks where its entry lists them (built, when tried ahead), and
// fetched whole when that fails. Each file is replaced atomically: a failure leaves it old or
// new. Errors: the file system's, the fetch's ("fetch <path>: ...", "downloaded file has
// incorrect hash").
errors::Error applyPlan(Sync& sync, size_t i, const Plan& plan, Built& built);

}  // namespace veldan::updater
