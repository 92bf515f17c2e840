#include "internal/updater/cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::updater {

bool keepOnCleanup(const std::string& rel, FileID id, const std::unordered_set<std::string>& listed,
                   const std::set<FileID>& listedIDs, bool caseInsensitive) {
  if (listed.contains(rel)) return true;
  return caseInsensitive && listedIDs.contains(id);
}

bool caseInsensitiveDir(const std::string& dir) {
  const std::string probe = paths::Join(dir, paths::Base(fsx::TempSibling(dir + "/case-probe")));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  std::string upper = probe;
  for (size_t i = upper.size() - paths::Base(probe).size(); i < upper.size(); ++i) {
    if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 32);
  }
  struct stat a {
  }, b{};
  const bool same = ::lstat(probe.c_str(), &a) == 0 && ::lstat(upper.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                    a.st_ino == b.st_ino;
  ::unlink(probe.c_str());
  return same;
}

errors::Error cleanUp(const std::string& dest, const Listed& listed, const progress::Progress& progress) {
  // A destination that is a link to a directory is walked through, not taken for a stray.
  std::string root = dest;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (auto real = fsx::RealPath(dest)) root = *real;
  }
  const std::string prefix = root == "/" ? "/" : root == "." ? "" : root + "/";
  auto relative = [&](std::string_view path) {
    if (root == "." && path.starts_with("./")) path.remove_prefix(2);
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
    return std::string(path);
  };

  // Worked out once, and only when an entry's name is not listed as it stands.
  bool probed = false, caseInsensitive = false;
  std::set<FileID> listedIDs;

  errors::Error failure;
  paths::WalkLexical(root, [&](const std::string& path, const struct stat& est, const errors::Error& err) {
    if (err) {
      failure = err;
      return paths::Walk::Stop;
    }
    if (S_ISDIR(est.st_mode) || path == root) return paths::Walk::Continue;
    const std::string rel = relative(path);
    const FileID id{static_cast<uint64_t>(est.st_dev), static_cast<uint64_t>(est.st_ino)};
    if (!listed.names.contains(rel) && !probed) {
      probed = true;
      caseInsensitive = caseInsensitiveDir(dest);
      if (caseInsensitive) {
        for (const auto& p : listed.localPaths) {
          struct stat lst {};
          if (::lstat(p.c_str(), &lst) == 0) {
            listedIDs.insert({static_cast<uint64_t>(lst.st_dev), static_cast<uint64_t>(lst.st_ino)});
          }
        }
      }
    }
    if (keepOnCleanup(rel, id, listed.names, listedIDs, caseInsensitive)) return paths::Walk::Continue;
    progress->SetFilePath(rel);
    progress.Report(progress::PROGRESS_FILE_REMOVED);
    if (::unlink(path.c_str()) != 0) {
      failure = paths::SysError("remove", path, errno);
      return paths::Walk::Stop;
    }
    return paths::Walk::Continue;
  });
  return failure;
}

}  // namespace veldan::updater
