/*
 * Deletes what lies under a destination but is not in a sealed list of relative paths. A walk
 * hands over entries one by one; each path is made relative to the walked root and looked up by
 * name first. Only a miss leads to the dearer question of whether the directory ignores letter
 * case, and then to a comparison of file identities. Directories are passed over, so emptied ones
 * stay. The list's look-ups move a shared cursor, so one list serves one walk at a time.
 */
#include "internal/updater/cleanup.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::updater {

bool keepOnCleanup(const std::string& rel, FileID id, const std::unordered_set<std::string>& listed,
                   const std::set<FileID>& listedIDs, bool caseInsensitive) {
  if (listed.contains(rel)) return true;
  return caseInsensitive && listedIDs.contains(id);
}

bool keepOnCleanup(const std::string& rel, FileID id, const Listed& listed, const std::set<FileID>& listedIDs,
                   bool caseInsensitive) {
  if (listed.Contains(rel)) return true;
  return caseInsensitive && listedIDs.contains(id);
}

void Listed::Seal() {
  // Manifests mostly list their files in order already.
  if (!std::is_sorted(names_.begin(), names_.end())) std::sort(names_.begin(), names_.end());
  // Sorting may have moved the names, so a cursor from before would point at an arbitrary one.
  next_ = 0;
}

bool Listed::Contains(std::string_view rel) const {
  // With names a, b, c, finding b leaves the cursor at 2, and asking for c next takes one
  // comparison instead of a search.
  if (next_ < names_.size() && names_[next_] == rel) {
    ++next_;
    return true;
  }
  const auto it = std::lower_bound(names_.begin(), names_.end(), rel);
  // A miss leaves the cursor alone, so a stray between two listed files does not spoil the
  // shortcut for the second.
  if (it == names_.end() || *it != rel) return false;
  next_ = static_cast<size_t>(it - names_.begin()) + 1;
  return true;
}

bool caseInsensitiveDir(const std::string& dir) {
  const std::string probe = paths::Join(dir, paths::Base(fsx::TempSibling(dir + "/case-probe")));
  if (!fsx::CreateExclusive(probe, 0600)) return false;
  std::string upper = probe;
  // Only the last component changes case: the directories above may follow other rules than dir
  // itself.
  for (size_t i = upper.size() - paths::Base(probe).size(); i < upper.size(); ++i) {
    if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 32);
  }
  auto a = fsx::Lstat(probe), b = fsx::Lstat(upper);
  // Existence alone would not do, as a different file could bear the upper-case name; device and
  // inode must both agree. Both look-ups have to come before the probe is removed.
  const bool same = a && *a && b && *b && (*a)->st_dev == (*b)->st_dev && (*a)->st_ino == (*b)->st_ino;
  (void)fsx::Remove(probe);
  return same;
}

namespace {

// Where the clean-up of dest walks, and the paths it finds there relative to dest.
struct Walked {
  explicit Walked(const std::string& dest) : root(dest) {
    // A destination that is a link to a directory is walked through, not taken for a stray.
    if (auto st = fsx::Lstat(dest); st && *st && S_ISLNK((*st)->st_mode)) {
      if (auto real = fsx::RealPath(dest)) root = *real;
    }
    // For /srv/app the prefix is /srv/app/, which turns /srv/app/bin/x into bin/x. The root
    // directory already ends in a slash, and a second one would match nothing.
    prefix = root == "/" ? "/" : root == "." ? "" : root + "/";
  }
  // The result is a view into path, valid only as long as that string.
  std::string_view relative(std::string_view path) const {
    if (root == "." && path.starts_with("./")) path.remove_prefix(2);
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
    return path;
  }
  std::string root, prefix;
};

}  // namespace

bool onlyListed(const std::string& dest, const Listed& listed) {
  const Walked walked(dest);
  bool only = true;
  fsx::WalkByNames(walked.root, [&](const fsx::WalkEntry& entry, const errors::Error& err) {
    if (err) {
      // An unreadable part of the tree could hide a stray, so a walk error counts as one.
      only = false;
      return fsx::Walk::Stop;
    }
    const std::string& path = entry.Path();
    if (entry.IsDir() || path == walked.root) return fsx::Walk::Continue;
    if (listed.Contains(walked.relative(path))) return fsx::Walk::Continue;
    only = false;
    return fsx::Walk::Stop;
  });
  return only;
}

errors::Error cleanUp(const std::string& dest, const Listed& listed, const progress::Progress& progress) {
  const Walked walked(dest);
  const std::string& root = walked.root;
  auto relative = [&](std::string_view path) { return walked.relative(path); };

  // Worked out once, and only when an entry's name is not listed as it stands.
  bool probed = false, caseInsensitive = false;
  std::set<FileID> listedIDs;

  errors::Error failure;
  // By the directories' listings: a listed file costs no look of its own.
  fsx::WalkByNames(root, [&](const fsx::WalkEntry& entry, const errors::Error& err) {
    if (err) {
      failure = err;
      return fsx::Walk::Stop;
    }
    const std::string& path = entry.Path();
    if (entry.IsDir() || path == root) return fsx::Walk::Continue;
    if (listed.Contains(relative(path))) return fsx::Walk::Continue;
    const std::string rel(relative(path));
    // The probe writes to the destination, so a tree with nothing but listed names is never
    // probed.
    if (!probed) {
      probed = true;
      caseInsensitive = caseInsensitiveDir(dest);
      if (caseInsensitive) {
        for (const auto name : listed.Names()) {
          // A listed file that is not on disk gives no identity and is skipped. Links are not
          // followed, here or for the entry below, so both sides compare the link itself.
          if (auto lst = fsx::Lstat(paths::Join(dest, name)); lst && *lst) {
            listedIDs.insert({static_cast<uint64_t>((*lst)->st_dev), static_cast<uint64_t>((*lst)->st_ino)});
          }
        }
      }
    }
    // Stays zero where case matters; keepOnCleanup then ignores it.
    FileID id;
    if (caseInsensitive) {
      auto st = entry.Lstat();
      if (!st) {
        failure = st.error();
        return fsx::Walk::Stop;
      }
      if (!*st) return fsx::Walk::Continue;  // gone meanwhile
      id = {static_cast<uint64_t>((*st)->st_dev), static_cast<uint64_t>((*st)->st_ino)};
    }
    if (keepOnCleanup(rel, id, listed, listedIDs, caseInsensitive)) return fsx::Walk::Continue;
    // Reported before the removal, so a removal that fails has been reported too.
    progress->SetFilePath(rel);
    progress.Report(progress::PROGRESS_FILE_REMOVED);
    if (auto err = fsx::Remove(path)) {
      failure = err;
      return fsx::Walk::Stop;
    }
    return fsx::Walk::Continue;
  });
  return failure;
}

}  // namespace veldan::updater
