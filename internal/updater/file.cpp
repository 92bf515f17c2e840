/*
 * Checks a digest against its record and puts a file in place, by rename or, across file systems,
 * through copyInto. Neither moveInto nor copyInto calls verifyDigest, so content has to be checked
 * before it is moved.
 */
#include "internal/updater/file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::updater {
namespace {

// The permission bits a new content of target gets: an existing regular file's, or 0666 less
// the umask.
mode_t modeFor(const std::string& target) {
  // Lstat does not follow a link, so a symlink at target gets the new-file mode; 0100755 & 07777
  // leaves 0755.
  if (auto st = fsx::Lstat(target); st && *st && S_ISREG((*st)->st_mode)) return (*st)->st_mode & 07777;
  return fsx::NewFileMode();
}

}  // namespace

errors::Error verifyDigest(const manifest::File& file, const std::string& digest, const progress::Progress& progress) {
  if (digest == file.Sha256) return {};
  progress.Report(progress::PROGRESS_FILE_CORRUPT);
  return errors::New("downloaded file has incorrect hash");
}

errors::Result<std::string> copyInto(const std::string& from, const std::string& target) {
  auto in = fsx::OpenRegular(from, true);
  if (!in) return errors::Fail(in.error());
  auto out = fsx::AtomicFile::Create(target);
  if (!out) return errors::Fail(out.error());
  auto sum = digest::HashFd(in->get(), from, [&](std::string_view piece) { return out->Write(piece); });
  if (!sum) return errors::Fail(sum.error());
  // Reached only after the whole source was read and written; an earlier error returns
  // uncommitted.
  if (auto err = out->Commit()) return errors::Fail(err);
  return sum;
}

errors::Error moveInto(const std::string& from, const std::string& target, const Known& known) {
  const mode_t mode = known.targetAbsent ? fsx::NewFileMode() : modeFor(target);
  // An unset fromMode differs from every mode, so the bits are then set regardless, and before the
  // rename, so that target appears with them.
  if (known.fromMode != mode) {
    if (auto err = fsx::Chmod(from, mode)) return err;
  }
  int e = 0;
  auto err = fsx::Rename(from, target, {}, &e);
  if (!err || e != EXDEV) return err;
  auto copied = copyInto(from, target);
  if (!copied) return copied.error();
  (void)fsx::Remove(from);
  return {};
}

}  // namespace veldan::updater
