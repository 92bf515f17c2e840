#include "internal/state/state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::state {

std::string Dir(const std::string& basePath) { return paths::Join(basePath, dirName); }

std::string PartialsDir(const std::string& basePath) { return paths::Join(Dir(basePath), "partials"); }

std::string SerialsPath(const std::string& basePath) { return paths::Join(Dir(basePath), "serials.json"); }

bool Inside(const std::string& basePath, const std::string& path) { return paths::Within(Dir(basePath), path); }

std::string LaunchRecordPath(const std::string& basePath) { return paths::Join(Dir(basePath), "last-launch.json"); }

errors::Error WriteLaunchRecord(const std::string& basePath, std::string_view content) {
  if (auto err = Ensure(Dir(basePath))) return err;
  auto file = fsx::AtomicFile::Create(LaunchRecordPath(basePath));
  if (!file) return file.error();
  if (auto err = file->Write(content)) return err;
  // A power cut after the rename must not leave an empty record behind the one that worked.
  if (::fsync(file->fd()) != 0) return paths::SysError("sync", file->tempPath(), errno);
  return file->Commit();
}

errors::Result<std::optional<std::string>> ReadLaunchRecord(const std::string& basePath) {
  const std::string path = LaunchRecordPath(basePath);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  auto content = fsx::ReadFile(path);
  if (!content) return errors::Fail(content.error());
  return std::optional<std::string>(std::move(*content));
}

errors::Error Ensure(const std::string& dir) { return fsx::MkdirAll(dir, 0777); }

std::string LockPath(const std::string& basePath) { return paths::Join(Dir(basePath), "lock"); }

errors::Result<Lock> Lock::Acquire(const std::string& basePath, const std::function<void()>& onWait) {
  const std::string path = LockPath(basePath);
  auto fail = [&](std::string_view why) { return errors::Fail(errors::New(fmt::format("lock {}: {}", path, why))); };
  if (auto err = Ensure(Dir(basePath))) return errors::Fail(errors::Wrap("lock " + path, err));
  // Non-blocking and not through a link: whatever stands there must not hold the launcher.
  fsx::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666));
  if (!fd) return fail(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return Lock(std::move(fd));
  if (errno != EWOULDBLOCK && errno != EINTR) return fail(std::strerror(errno));
  if (onWait) onWait();
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  return Lock(std::move(fd));
}

}  // namespace veldan::state
