#include "internal/updater/apply.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/logging/logging.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/file.hpp"

namespace veldan::updater {

using manifest::File;
using progress::Progress;
using enum progress::ProgressCallbackActionType;

namespace {

errors::Error clearFor(const Applying& s, const Plan& plan) {
  if (plan.clear != Clear::Nothing) s.madeDir.clear();
  switch (plan.clear) {
    case Clear::Nothing:
      return {};
    case Clear::LinkedDir:
    case Clear::BlockedDir:
    case Clear::Entry:
      return fsx::Remove(plan.clearPath);
    case Clear::Tree:
      return fsx::RemoveAll(plan.clearPath);
  }
  return {};
}

// Renames the verified download at path over target and takes it as this run's content of
// file; on failure path is removed.
errors::Error placeDownload(const Applying& s, const File& file, const std::string& path, const paths::Confined& target,
                            const Known& known) {
  if (auto err = moveInto(path, target.Path(), known)) {
    (void)fsx::Remove(path);
    return err;
  }
  s.contents.RememberPlaced(s.bundle, file, target);
  return {};
}

// Makes the directory of path stand, once for the files of one directory in a row.
errors::Error makeDir(const Applying& s, const std::string& path) {
  std::string dir = paths::Dir(path);
  if (dir == s.madeDir) return {};
  if (auto err = fsx::MkdirAll(dir, 0777)) return err;
  s.madeDir = std::move(dir);
  return {};
}

// Makes target hold file's verified content, its parents created: this run's content for that
// record (verified again, counted, one tick), or downloaded (downloadToDisk) and renamed over
// target. target is old or new at every moment; absent says nothing stands there.
errors::Error fetchInto(const Applying& s, const File& file, const paths::Confined& target, bool absent) {
  const std::string& path = target.Path();
  const Progress& progress = s.progress;
  if (auto err = makeDir(s, path)) return err;
  if (const auto found = s.contents.Find(file)) {
    const Contents::Held& held = *found;
    if (held.memory) {
      auto sha = digest::Sha256Hex(*held.memory);
      if (!sha) return sha.error();
      auto err = verifyDigest(file, *sha, progress);
      progress->DownloadedSize.fetch_add(held.memory->size());
      progress.Report(PROGRESS_DOWNLOAD_PROGRESS);
      if (err) return err;
      return fsx::ReplaceFile(path, *held.memory);
    }
    if (held.temporary) {
      // Unpacked from the fast-load archive and hashed on the way.
      auto err = held.verified ? errors::Error{} : verifyDigest(file, "", progress);
      progress->DownloadedSize.fetch_add(file.Bytes());
      progress.Report(PROGRESS_DOWNLOAD_PROGRESS);
      if (err) return err;
      if (auto moved = moveInto(held.path, path)) return moved;
      s.contents.RememberPlaced(s.bundle, file, target);
      return {};
    }
    // Placed earlier in this run: copied from there and verified again.
    if (held.path != path) {
      if (auto copied = copyInto(held.path, path)) {
        auto err = verifyDigest(file, *copied, progress);
        progress->DownloadedSize.fetch_add(file.Bytes());
        progress.Report(PROGRESS_DOWNLOAD_PROGRESS);
        return err;
      }
    }
  }
  // Its new content lies beside the old one until it is renamed (the look before the run
  // counted files of another size only).
  if (auto err = checkRoom(*s.bundle, paths::Dir(path), file.Bytes())) return err;
  mode_t mode = 0;
  auto got = downloadToDisk(s.engine, s.partials, file, path, progress, &mode);
  if (!got) return got.error();
  return placeDownload(s, file, *got, target, {mode, absent});
}

// Puts a file built from chunks in place and takes it as this run's content, or takes its
// count back.
errors::Error placeBuilt(const Applying& s, const File& file, Built& built, const paths::Confined& target) {
  const Progress& progress = s.progress;
  auto undo = [&](errors::Error err) {
    progress->DownloadedSize.fetch_sub(std::min(built.counted, progress->DownloadedSize.load()));
    built.counted = 0;
    return err;
  };
  if (built.err) return built.err;
  if (!built.out || built.out->target() != target.Path()) return undo(errors::New("built for another place"));
  if (auto err = built.out->Commit())
    return undo(errors::Wrap(fmt::format("update {} from chunks", errors::Quote(file.Path)), err));
  built.counted = 0;  // it stays counted
  progress.Report(PROGRESS_DOWNLOAD_PROGRESS);
  s.contents.RememberPlaced(s.bundle, file, target);
  logging::Info(
      "Updated from chunks",
      {logging::F("path", file.Path), logging::F("fetched", built.fetched), logging::F("reused", built.reused),
       logging::F("chunks", fmt::format("{}/{}", built.fetchedChunks, file.Chunks->List.size()))});
  return {};
}

}  // namespace

errors::Error applyPlan(const Applying& s, const File& file, const paths::Confined& target, size_t key,
                        const Plan& plan, Built& built) {
  switch (plan.need) {
    case Need::Nothing:
      s.progress->DownloadedSize.fetch_add(file.Bytes());
      s.progress.Report(PROGRESS_FILE_OK);
      return {};
    case Need::Unverified:
      s.progress.Report(PROGRESS_NO_NEED_TO_VERIFY);
      return {};
    case Need::Fetch:
      // A link in the way goes first, silently: the file below it was never there.
      if (auto err = clearFor(s, plan)) return err;
      s.progress.Report(PROGRESS_FILE_NEW);
      break;
    case Need::Repair:
      s.progress.Report(PROGRESS_FILE_CORRUPT);
      if (auto err = clearFor(s, plan)) return err;
      break;
  }
  if (!s.fetches || !s.fetches->transfers().Started(key)) {
    if (plan.need == Need::Repair && plan.clear == Clear::Nothing && usableChunks(file)) {
      if (!built.tried()) {
        if (auto err = checkRoom(*s.bundle, paths::Dir(target.Path()), file.Bytes())) return err;
        built = buildFromChunks({s.engine, s.fetchWindow, s.known}, file, target, s.progress, false);
      }
      auto err = placeBuilt(s, file, built, target);
      if (!err) return {};
      built.out.reset();  // its temporary goes before the whole file comes
      if (!errors::Is(err, errWholeIsCheaper)) {
        logging::Warn("Fetching the whole file", {logging::F("path", file.Path), logging::Err(err)});
      }
    }
    return fetchInto(s, file, target, plan.need == Need::Fetch);
  }
  // Fetched ahead of its turn.
  if (auto err = makeDir(s, target.Path())) return err;
  mode_t mode = 0;
  auto got = s.fetches->Finish(key, file, s.progress, &mode);
  if (!got) return got.error();
  return placeDownload(s, file, *got, target, {mode, plan.need == Need::Fetch});
}

}  // namespace veldan::updater
