// Synchronisation of a bundle into a directory: each file's needs are decided at its turn, in
// manifest order, then met; local files are hashed, damaged ones built from chunks and missing
// ones fetched ahead of their turn.
#include "internal/updater/sync.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <thread>

#include "internal/paths/paths.hpp"
#include "internal/updater/apply.hpp"
#include "internal/updater/fast_load.hpp"
#include "internal/updater/plan.hpp"

namespace veldan::updater {

Sync::Sync(Updater& u, BundlePtr bundle, const std::string& destination, SyncMode mode,
           const ProgressCallbackFunc& callback)
    : unplacedGo_{u.contents_},
      updater(u),
      contents(u.contents_),
      engine(*u.engine_),
      partials(u.partials_),
      opts(u.opts_),
      bundle(std::move(bundle)),
      list(this->bundle->Files),
      dest(paths::Clean(destination)),
      mode(mode),
      state(std::make_shared<ProgressCallbackState>(this->bundle)),
      progress(state, callback) {}

errors::Error Sync::Run() {
  if (mode.remove) {
    progress.Report(PROGRESS_BUNDLE_REMOVED);
    return paths::RemoveAll(dest);
  }
  struct stat st {};
  present_ = ::lstat(dest.c_str(), &st) == 0;
  // Paths are refused at each file's turn, so a bad one still ends the run where it stands.
  places.reserve(list.size());
  for (const auto& f : list) places.push_back(paths::Confine(dest, f.Path));
  if (!present_ || mode.verify) likely = likelyFetches(*bundle, dest, present_);
  planBuilds();
  startHashing();
  if (!likely.empty()) {
    if (auto err = checkFreeSpace(*bundle, dest, present_, likely)) return err;
  }
  if (!present_ && bundle->FastLoad) {
    if (auto err = fastLoad()) return err;
  } else if (present_ && !mode.verify) {
    progress.Report(PROGRESS_NO_NEED_TO_VERIFY);
    return {};
  }

  if (auto err = paths::MkdirAll(dest, 0777)) return err;
  uint64_t total = 0;
  for (const auto& f : list) total += f.Bytes();
  state->TotalSize.fetch_add(total);

  startFetching();
  startBuilding();
  listed_.localPaths.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (auto err = turn(i)) return err;
  }
  hashed_.reset();
  built_.reset();
  fetches.reset();
  return cleanUp(dest, listed_, progress);
}

// Where the files built from chunks may find chunks besides their old content: in the other
// listed files that stand at their size (each chunk is checked as it is copied, so a file that
// turns out damaged costs nothing but that chunk's fetch). The files listed with chunks whose
// old content stands in their place are hashed, and when damaged built, ahead of their turn, a
// few at once, each into its temporary; their turns put them in place.
void Sync::planBuilds() {
  buildOf_.assign(list.size(), SIZE_MAX);
  if (!present_ || !mode.verify) return;
  for (size_t i = 0; i < list.size(); ++i) {
    const File& f = list[i];
    if (!usableChunks(f) || !places[i] || !isRegular(places[i]->Path())) continue;
    if (!likely[i]) {
      for (const auto& k : f.Chunks->List) {
        known.try_emplace(
            k.Sha256, ChunkPlace{places[i]->Path(), static_cast<uint64_t>(k.Offset), static_cast<uint64_t>(k.Size)});
      }
    }
    if (!opts.sequentialVerify && opts.fetchAhead > 0) {
      buildOf_[i] = builds_.size();
      builds_.push_back(i);
    }
  }
}

// Only present files are hashed: those of a destination that was there before this run, and of
// them only those that may be intact (see planFile on files listed with chunks) and that no
// build ahead takes.
void Sync::startHashing() {
  if (!present_ || !mode.verify || list.size() <= 1 || opts.sequentialVerify) return;
  std::vector<std::string> inside;
  inside.reserve(list.size());
  std::vector<int64_t> sizes;
  sizes.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const bool elsewhere = (likely[i] && usableChunks(list[i])) || buildOf_[i] != SIZE_MAX;
    inside.push_back(!places[i] || elsewhere ? std::string() : places[i]->Path());
    sizes.push_back(list[i].Size);
  }
  hashed_ = hashAhead(std::move(inside), sizes);
}

// The fast-load archive of a destination that was not there: fetched (to disk, never whole
// into memory, unless this run holds it there already), unpacked into temporaries that the
// files' turns take, and gone once unpacked.
errors::Error Sync::fastLoad() {
  const File& record = *bundle->FastLoad;
  const Progress fast = progress.With(std::make_shared<ProgressCallbackState>(bundle));
  fast.Report(PROGRESS_FASTLOAD);
  fast->TotalSize.store(record.Bytes());
  FastLoadArchive archive;
  if (const Contents::Held* held = contents.Find(record); held && held->memory) {
    auto got = updater.FetchFile(bundle, record, fast);
    if (!got) return got.error();
    archive.memory = *got;
  } else {
    auto got = downloadToDisk(engine, partials, record, dest, fast);
    if (!got) return got.error();
    archive.path = *got;
  }
  struct RemoveArchive {
    const std::string& path;
    ~RemoveArchive() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } archiveGoes{archive.path};
  // By path, the last record of a path wins.
  std::map<std::string, const File*> index;
  for (const auto& f : list) index[f.Path] = &f;
  if (auto err = unpackFastLoad(archive, index, dest, [&](const File& f, std::string path, bool verified) {
        contents.RememberFile(bundle, f, std::move(path), true, verified);
      })) {
    // The destination was not there before: what the unpacking made of it goes.
    (void)paths::RemoveAll(dest);
    return err;
  }
  return {};
}

// The files that will be fetched go ahead of their turn, several at once, into their partials;
// each is taken, verified and placed at its turn. What still runs when the call ends stops and
// stays for a resume.
void Sync::startFetching() {
  if (opts.fetchAhead == 0 || likely.empty()) return;
  fetches = std::make_unique<DiskDownloads>(engine, state, partials);
  fetches->transfers().OnWait([this] { fetchAhead(); });
}

// Up to fetchAhead downloads run at once, however far ahead they lie (a large file at its turn
// does not hold the others up), and at most twice that many wait to be taken.
void Sync::fetchAhead() {
  Transfers& t = fetches->transfers();
  for (; nextFetch_ < list.size() && t.Running() < opts.fetchAhead && t.Held() < 2 * opts.fetchAhead; ++nextFetch_) {
    const File& f = list[nextFetch_];
    const auto& place = places[nextFetch_];
    if (!likely[nextFetch_] || contents.Find(f) || !place || (usableChunks(f) && isRegular(place->Path()))) {
      continue;  // (an old content to build from chunks is updated at its turn)
    }
    // Only into the launcher's folder: nothing under the destination changes before its turn.
    (void)fetches->Start(nextFetch_, f, place->Path(), false, nullptr);
  }
}

void Sync::startBuilding() {
  if (builds_.empty()) return;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  built_ = std::make_unique<chans::OrderedAhead<Ahead>>(
      builds_.size(), maxBuildsAhead, std::min(cores, maxBuildsAhead), [this](size_t k) -> Ahead {
        static const ProgressCallbackFunc silent = [](ProgressCallbackActionType, const StatePtr&) {};
        const size_t i = builds_[k];
        const File& f = list[i];
        const paths::Confined& place = *places[i];
        Ahead a;
        struct stat fst {};
        if (::lstat(place.Path().c_str(), &fst) == 0 && fst.st_size == f.Size) a.hashed = hashAheadOne(place.Path());
        // Only what the file's turn will build: damaged, below real directories of its own.
        auto plan = planFile(f, place, true, &a.hashed);
        if (plan && plan->need == Need::Repair && plan->clear == Clear::Nothing) {
          a.built = buildFromChunks({engine, opts.fetchAhead, known}, f, place, Progress(state, silent), true);
        }
        return a;
      });
}

errors::Error Sync::turn(size_t i) {
  const File& f = list[i];
  if (fetches) {
    nextFetch_ = std::max(nextFetch_, i);  // what the window could not take earlier comes at its turn
    fetchAhead();
  }
  if (!places[i]) {
    if (places[i].error() == paths::Refusal::HasNul) {
      return errors::New(fmt::format("refuse manifest file {}: its path holds a NUL byte", errors::Quote(f.Path)));
    }
    return errors::New(
        fmt::format("refuse manifest file {}: its path leads outside the destination {}", errors::Quote(f.Path), dest));
  }
  const std::string& local = places[i]->Path();
  const Hashed hashed = hashed_ ? hashed_->Take(i) : Hashed{};

  state->SetFilePath(f.Path);
  progress.Report(PROGRESS_FILE);
  Ahead pre = built_ && buildOf_[i] != SIZE_MAX ? built_->Take(buildOf_[i]) : Ahead{};
  const Hashed& digestAhead = pre.hashed.ok ? pre.hashed : hashed;
  auto plan = planFile(f, *places[i], mode.verify, hashed_ || pre.hashed.ok ? &digestAhead : nullptr);
  if (!plan) return plan.error();
  // Fetched ahead for nothing (it was whole after all): stopped, kept for whoever wants it.
  if (fetches && fetches->transfers().Started(i) && (plan->need == Need::Nothing || plan->need == Need::Unverified)) {
    fetches->Drop(i);
  }
  auto err = applyPlan(*this, i, *plan, pre.built);
  // A build its turn did not use takes back what it counted.
  state->DownloadedSize.fetch_sub(std::min(pre.built.counted, state->DownloadedSize.load()));
  if (err) return err;

  auto rel = paths::Rel(dest, local);
  listed_.names.insert(rel ? *rel : f.Path);
  listed_.localPaths.push_back(local);
  return {};
}

errors::Error Updater::SyncTo(const BundlePtr& bundle, const std::string& destination, SyncMode mode,
                              const ProgressCallbackFunc& callback) {
  if (!bundle) return errors::New("no manifest to synchronise");
  Sync sync(*this, bundle, destination, mode, callback);
  return sync.Run();
}

}  // namespace veldan::updater
