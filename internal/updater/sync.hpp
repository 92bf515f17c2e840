#pragma once
// One synchronisation of a bundle into a directory: what its phases share (the paths, the
// look-aheads, the transfers, the known chunks). For the updater's own files.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "internal/chans/ordered_ahead.hpp"
#include "internal/errors/errors.hpp"
#include "internal/paths/confined.hpp"
#include "internal/updater/ahead.hpp"
#include "internal/updater/apply.hpp"
#include "internal/updater/chunked.hpp"
#include "internal/updater/cleanup.hpp"
#include "internal/updater/hash_ahead.hpp"
#include "internal/updater/partials.hpp"
#include "internal/updater/plan.hpp"
#include "internal/updater/updater.hpp"

namespace veldan::updater {

// What a file listed with chunks is found to need ahead of its turn: its digest (of a file at
// its size) and, when damaged, its new content.
struct Ahead {
  Hashed hashed;
  Built built;
};

class Sync {
  // The fast-load archive's temporaries that no file's turn took go when the call ends, after
  // everything else of it: declared first.
  struct DropUnplaced {
    Contents& contents;
    ~DropUnplaced() { contents.DropTemporaries(); }
  } unplacedGo_;

 public:
  // handed: the downloads started for this bundle before its synchronisation, and the state they
  // count into; its fetches ahead go on from them.
  Sync(Updater& u, BundlePtr bundle, const std::string& destination, SyncMode mode,
       const ProgressCallbackFunc& callback, BundleAhead::Handed handed = {});
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // The synchronisation, phase by phase; the first error of any is the result.
  errors::Error Run();

 private:
  // The updater's parts this synchronisation works with.
  Updater& updater_;
  Contents& contents_;
  httpx::Multi& engine_;
  Partials& partials_;
  const Options& opts_;

  const BundlePtr bundle_;
  const std::vector<File>& list_;
  const std::string dest_;  // cleaned
  const SyncMode mode_;
  const StatePtr state_;
  const Progress progress_;

  // Each listed file's place under dest, or why it has none: on verify runs only, which look at
  // every place before the turns; other runs work a place out where it is needed. The hashing
  // and the builds ahead read them: declared before them, gone after them.
  std::vector<std::expected<paths::Confined, paths::Refusal>> places_;
  std::vector<bool> likely_;                // likely to be fetched; empty: nothing is looked at
  ChunkIndex known_;                        // chunks of the listed files that stand at their size
  std::unique_ptr<DiskDownloads> handed_;   // started before this synchronisation, by file index
  std::unique_ptr<DiskDownloads> fetches_;  // the fetches ahead of their turn, by file index
  Applying applying_;                       // what the turns share when they apply their plans

  bool present_ = false;
  std::vector<size_t> builds_;   // the files built ahead, in order
  std::vector<size_t> buildOf_;  // each file's place in builds_, or SIZE_MAX
  std::unique_ptr<chans::OrderedAhead<Hashed>> hashed_;
  std::unique_ptr<chans::OrderedAhead<Ahead>> built_;
  size_t nextFetch_ = 0;
  uint64_t likelyBytes_ = 0;  // what the files likely to be fetched hold
  KnownDirs dirs_;            // the real directories the turns found on the way to their files
  Listed listed_;
  bool changed_ = false;  // a turn found something to write or to clear

  // The listed file i's place under dest, or why it has none: worked out where it is needed
  // rather than held for every file.
  std::expected<paths::Confined, paths::Refusal> place(size_t i) const {
    return places_.empty() ? paths::Confine(dest_, list_[i].Path) : places_[i];
  }

  void planBuilds();
  void startHashing();
  errors::Error fastLoad();
  void startFetching();
  void fetchAhead();
  void startBuilding();
  errors::Error turn(size_t i);
  // Lists the file f placed at for the clean-up.
  void list(const manifest::File& f, const paths::Confined& at);
};

}  // namespace veldan::updater
