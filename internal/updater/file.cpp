#include "internal/updater/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::updater {
namespace {

// The permission bits a new content of target gets: an existing regular file's, or 0666 less
// the umask.
mode_t modeFor(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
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
  thread_local std::unique_ptr<char[]> buf(new char[copyBlock]);
  digest::Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(in->get(), buf.get(), copyBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(paths::SysError("read", from, errno));
    }
    if (n == 0) break;
    const std::string_view piece(buf.get(), static_cast<size_t>(n));
    if (auto err = out->Write(piece)) return errors::Fail(err);
    if (auto err = hash.Update(piece)) return errors::Fail(err);
  }
  if (auto err = out->Commit()) return errors::Fail(err);
  return hash.Final();
}

errors::Error moveInto(const std::string& from, const std::string& target) {
  if (::chmod(from.c_str(), modeFor(target)) != 0) return paths::SysError("chmod", from, errno);
  if (::rename(from.c_str(), target.c_str()) == 0) return {};
  if (errno != EXDEV) return paths::SysError("rename", target, errno);
  auto copied = copyInto(from, target);
  if (!copied) return copied.error();
  ::unlink(from.c_str());
  return {};
}

}  // namespace veldan::updater
