// Synchronisation of a bundle into a directory: each file's needs are decided at its turn, in
// manifest order, then met; local files are hashed, damaged ones built from chunks and missing
// ones fetched ahead of their turn.
#include "internal/updater/sync.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/chans/joined.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/ahead.hpp"
#include "internal/updater/apply.hpp"
#include "internal/updater/fast_load.hpp"
#include "internal/updater/plan.hpp"

namespace veldan::updater {

Sync::Sync(Updater& u, BundlePtr bundle, const std::string& destination, SyncMode mode,
           const ProgressCallbackFunc& callback, BundleAhead::Handed handed)
    : unplacedGo_{u.contents_},
      updater_(u),
      contents_(u.contents_),
      engine_(*u.engine_),
      partials_(u.partials_),
      opts_(u.opts_),
      bundle_(std::move(bundle)),
      list_(bundle_->Files),
      dest_(paths::Clean(destination)),
      mode_(mode),
      state_(handed.state ? std::move(handed.state) : std::make_shared<ProgressCallbackState>(bundle_)),
      progress_(state_, callback),
      handed_(std::move(handed.downloads)),
      applying_{contents_, engine_, partials_, opts_.fetchAhead, bundle_, progress_, known_} {}

errors::Error Sync::Run() {
  if (mode_.remove) {
    progress_.Report(PROGRESS_BUNDLE_REMOVED);
    return fsx::RemoveAll(dest_);
  }
  auto st = fsx::Lstat(dest_);
  present_ = st && *st;
  if (!present_) {
    likely_ = likelyFetches(*bundle_, dest_, false);
  } else if (mode_.verify) {
    // A verify run looks at every place before the turns and hashes ahead of them: the places
    // are worked out once for all of it.
    auto looked = lookAll(*bundle_, dest_);
    places_ = std::move(looked.places);
    likely_ = std::move(looked.likely);
  }
  planBuilds();
  startHashing();
  if (!likely_.empty()) {
    if (auto err = checkFreeSpace(*bundle_, dest_, present_, likely_)) return err;
  }
  if (!present_ && bundle_->FastLoad) {
    if (auto err = fastLoad()) return err;
  } else if (present_ && !mode_.verify) {
    progress_.Report(PROGRESS_NO_NEED_TO_VERIFY);
    return {};
  }

  if (auto err = fsx::MkdirAll(dest_, 0777)) return err;
  uint64_t total = 0;
  for (const auto& f : list_) total += f.Bytes();
  state_->TotalSize.fetch_add(total);

  for (size_t i = 0; i < likely_.size(); ++i) {
    if (likely_[i]) likelyBytes_ += list_[i].Bytes();
  }
  startFetching();
  if (!fetches_) updater_.openAhead(likelyBytes_);
  startBuilding();
  listed_.Reserve(list_.size());
  // When every place is known before the turns, so is what the clean-up keeps: the tree is
  // looked over for anything else while the turns go. If it holds nothing else and no turn
  // changed anything, the clean-up would remove nothing and is not walked again.
  bool onlyListedFound = false;
  chans::Joined looking;
  if (!places_.empty()) {
    for (size_t i = 0; i < list_.size(); ++i) {
      if (places_[i]) list(list_[i], *places_[i]);
    }
    listed_.Seal();
    try {
      looking.Start([this, &onlyListedFound] {
        try {
          onlyListedFound = onlyListed(dest_, listed_);
        } catch (const std::exception&) {
          // short of memory: the clean-up walks after the turns
        }
      });
    } catch (const std::system_error&) {
      // no thread: the clean-up walks after the turns
    }
  }
  for (size_t i = 0; i < list_.size(); ++i) {
    if (auto err = turn(i)) return err;
  }
  if (places_.empty()) listed_.Seal();
  hashed_.reset();
  built_.reset();
  applying_.fetches = nullptr;
  fetches_.reset();
  if (!looking.Empty()) {
    looking.Join();
    if (onlyListedFound && !changed_) return {};
  }
  return cleanUp(dest_, listed_, progress_);
}

// Where the files built from chunks may find chunks besides their old content: in the other
// listed files that stand at their size (each chunk is checked as it is copied, so a file that
// turns out damaged costs nothing but that chunk's fetch). The files listed with chunks whose
// old content stands in their place are hashed, and when damaged built, ahead of their turn, a
// few at once, each into its temporary; their turns put them in place.
void Sync::planBuilds() {
  if (!present_ || !mode_.verify) return;
  buildOf_.assign(list_.size(), SIZE_MAX);
  for (size_t i = 0; i < list_.size(); ++i) {
    const File& f = list_[i];
    if (!usableChunks(f)) continue;
    const auto at = place(i);
    if (!at || !isRegular(at->Path())) continue;
    if (!likely_[i]) {
      for (const auto& k : f.Chunks->List) {
        known_.try_emplace(k.Sha256.Hex(),
                           ChunkPlace{at->Path(), static_cast<uint64_t>(k.Offset), static_cast<uint64_t>(k.Size)});
      }
    }
    if (!opts_.sequentialVerify && opts_.fetchAhead > 0) {
      buildOf_[i] = builds_.size();
      builds_.push_back(i);
    }
  }
}

// Only present files are hashed: those of a destination that was there before this run, and of
// them only those that may be intact (see planFile on files listed with chunks) and that no
// build ahead takes.
void Sync::startHashing() {
  if (!present_ || !mode_.verify || list_.size() <= 1 || opts_.sequentialVerify) return;
  std::vector<const std::string*> inside;
  inside.reserve(list_.size());
  std::vector<int64_t> sizes;
  sizes.reserve(list_.size());
  for (size_t i = 0; i < list_.size(); ++i) {
    const bool elsewhere = (likely_[i] && usableChunks(list_[i])) || buildOf_[i] != SIZE_MAX;
    inside.push_back(!places_[i] || elsewhere ? nullptr : &places_[i]->Path());
    sizes.push_back(list_[i].Size);
  }
  hashed_ = hashAhead(std::move(inside), sizes);
}

// The fast-load archive of a destination that was not there: fetched (to disk, never whole
// into memory, unless this run holds it there already), unpacked into temporaries that the
// files' turns take, and gone once unpacked. On disk it is unpacked while it arrives; what
// that gave counts only when the finished archive checks out and holds the very bytes that
// were read, otherwise the finished archive is unpacked again as a whole.
errors::Error Sync::fastLoad() {
  const File& record = *bundle_->FastLoad;
  const Progress fast = progress_.With(std::make_shared<ProgressCallbackState>(bundle_));
  fast.Report(PROGRESS_FASTLOAD);
  fast->TotalSize.store(record.Bytes());
  // By path, the last record of a path wins.
  std::map<std::string, const File*> index;
  for (const auto& f : list_) index[f.Path.str()] = &f;
  struct Unpacked {
    const File* file;
    std::string path;
    bool verified;
  };
  std::vector<Unpacked> early;
  errors::Error earlyErr;
  // The destination was not there before: what the unpacking made of it goes.
  auto undo = [&] {
    for (const auto& u : early) (void)fsx::Remove(u.path);
    early.clear();
    (void)fsx::RemoveAll(dest_);
  };
  FastLoadArchive archive;
  if (const auto held = contents_.Find(record); held && held->memory) {
    auto got = updater_.FetchFile(bundle_, record, fast);
    if (!got) return got.error();
    archive.memory = *got;
  } else {
    FastLoadArchive arriving;
    arriving.arriving = std::make_shared<ArrivingArchive>(record.Bytes(), fastLoadTailBytes(list_.size()));
    arriving.arriving->FetchTail(engine_, record.Url);
    std::thread unpacker;
    try {
      unpacker = std::thread([&] {
        earlyErr = unpackFastLoad(arriving, index, dest_, [&](const File& f, std::string path, bool verified) {
          early.push_back({&f, std::move(path), verified});
        });
      });
    } catch (const std::system_error&) {
      earlyErr = errors::New("no thread to unpack on");  // the finished archive is unpacked instead
    }
    auto got =
        downloadToDisk(engine_, partials_, record, dest_, fast, nullptr,
                       [a = arriving.arriving](const std::string& path, uint64_t have) { a->Written(path, have); });
    arriving.arriving->Done(got.has_value());
    if (unpacker.joinable()) unpacker.join();

    if (!got) {
      undo();
      return got.error();
    }
    archive.path = *got;
    if (!earlyErr && !arriving.arriving->Faithful()) earlyErr = errors::New("the archive changed while it was read");
    if (earlyErr) {
      for (const auto& u : early) (void)fsx::Remove(u.path);
      early.clear();
    }
  }
  struct RemoveArchive {
    const std::string& path;
    ~RemoveArchive() {
      if (!path.empty()) (void)fsx::Remove(path);
    }
  } archiveGoes{archive.path};
  if (archive.memory || earlyErr) {
    if (auto err = unpackFastLoad(archive, index, dest_, [&](const File& f, std::string path, bool verified) {
          early.push_back({&f, std::move(path), verified});
        })) {
      undo();
      return err;
    }
  }
  for (auto& u : early) contents_.RememberFile(bundle_, *u.file, std::move(u.path), true, u.verified);
  return {};
}

// The files that will be fetched go ahead of their turn, several at once, into their partials;
// each is taken, verified and placed at its turn. What still runs when the call ends stops and
// stays for a resume.
void Sync::startFetching() {
  if (opts_.fetchAhead == 0 || likely_.empty()) return;
  fetches_ = handed_ ? std::move(handed_) : std::make_unique<DiskDownloads>(engine_, state_, partials_);
  applying_.fetches = fetches_.get();
  fetches_->transfers().OnWait([this] { fetchAhead(); });
}

// Up to fetchAhead downloads run at once, however far ahead they lie (a large file at its turn
// does not hold the others up), and at most twice that many wait to be taken.
void Sync::fetchAhead() {
  Transfers& t = fetches_->transfers();
  for (; nextFetch_ < list_.size() && t.Running() < opts_.fetchAhead && t.Held() < 2 * opts_.fetchAhead; ++nextFetch_) {
    const File& f = list_[nextFetch_];
    if (!likely_[nextFetch_] || contents_.Has(f)) continue;
    const auto at = place(nextFetch_);
    if (!at || (usableChunks(f) && isRegular(at->Path()))) {
      continue;  // (an old content to build from chunks is updated at its turn)
    }
    // Only into the launcher's folder: nothing under the destination changes before its turn.
    (void)fetches_->Start(nextFetch_, f, at->Path(), false, nullptr);
  }
  if (nextFetch_ >= list_.size()) updater_.openAhead(likelyBytes_);
}

void Sync::startBuilding() {
  if (builds_.empty()) return;
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  built_ = std::make_unique<chans::OrderedAhead<Ahead>>(
      builds_.size(), maxBuildsAhead, std::min(cores, maxBuildsAhead), [this](size_t k) -> Ahead {
        static const ProgressCallbackFunc silent = [](ProgressCallbackActionType, const StatePtr&) {};
        const size_t i = builds_[k];
        const File& f = list_[i];
        const auto at = this->place(i);
        const paths::Confined& place = *at;
        Ahead a;
        if (auto fst = fsx::Lstat(place.Path()); fst && *fst && (*fst)->st_size == f.Size) {
          a.hashed = hashAheadOne(place.Path());
        }
        // Only what the file's turn will build: damaged, below real directories of its own.
        auto plan = planFile(f, place, true, &a.hashed);
        if (plan && plan->need == Need::Repair && plan->clear == Clear::Nothing) {
          a.built = buildFromChunks({engine_, opts_.fetchAhead, known_}, f, place, Progress(state_, silent), true);
        }
        return a;
      });
}

errors::Error Sync::turn(size_t i) {
  const File& f = list_[i];
  if (fetches_) {
    nextFetch_ = std::max(nextFetch_, i);  // what the window could not take earlier comes at its turn
    fetchAhead();
  }
  std::optional<std::expected<paths::Confined, paths::Refusal>> worked;
  const auto& at = places_.empty() ? worked.emplace(place(i)) : places_[i];
  if (!at) {
    if (at.error() == paths::Refusal::HasNul) {
      return errors::New(fmt::format("refuse manifest file {}: its path holds a NUL byte", errors::Quote(f.Path)));
    }
    return errors::New(fmt::format("refuse manifest file {}: its path leads outside the destination {}",
                                   errors::Quote(f.Path), dest_));
  }
  const Hashed hashed = hashed_ ? hashed_->Take(i) : Hashed{};

  state_->SetFilePath(f.Path);
  progress_.Report(PROGRESS_FILE);
  Ahead pre = built_ && buildOf_[i] != SIZE_MAX ? built_->Take(buildOf_[i]) : Ahead{};
  const Hashed& digestAhead = pre.hashed.ok ? pre.hashed : hashed;
  auto plan = planFile(f, *at, mode_.verify, hashed_ || pre.hashed.ok ? &digestAhead : nullptr, &dirs_);
  if (!plan) return plan.error();
  if (plan->need != Need::Nothing || plan->clear != Clear::Nothing) changed_ = true;
  // A directory in the file's place goes now, and with it what this run knew of it.
  if (plan->clear == Clear::Tree) dirs_.Forget(plan->clearPath);
  // Fetched ahead for nothing (it was whole after all): stopped, kept for whoever wants it.
  if (fetches_ && fetches_->transfers().Started(i) && (plan->need == Need::Nothing || plan->need == Need::Unverified)) {
    fetches_->Drop(i);
  }
  auto err = applyPlan(applying_, f, *at, i, *plan, pre.built);
  // A build its turn did not use takes back what it counted.
  state_->DownloadedSize.fetch_sub(std::min(pre.built.counted, state_->DownloadedSize.load()));
  if (err) return err;

  if (places_.empty()) list(f, *at);
  return {};
}

void Sync::list(const File& f, const paths::Confined& at) {
  // Most manifest paths are their own place relative to the destination: kept as views.
  if (at.Rel() == f.Path.view()) {
    listed_.Add(f.Path);
  } else {
    listed_.AddCopy(std::string(at.Rel()));
  }
}

errors::Error Updater::SyncTo(const BundlePtr& bundle_, const std::string& destination, SyncMode mode_,
                              const ProgressCallbackFunc& callback) {
  if (!bundle_) return errors::New("no manifest to synchronise");
  // What was started for this bundle before its turn goes on as its own fetches ahead.
  BundleAhead::Handed handed;
  if (ahead_ && ahead_->For(bundle_)) handed = ahead_->Settle();
  errors::Error err;
  {
    Sync sync(*this, bundle_, destination, mode_, callback, std::move(handed));
    err = sync.Run();
  }
  openAhead(0);
  return err;
}

}  // namespace veldan::updater
