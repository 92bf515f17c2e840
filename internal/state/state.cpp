#include "internal/state/state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  auto content = paths::ReadFile(path);
  if (!content) return errors::Fail(content.error());
  return std::optional<std::string>(std::move(*content));
}

errors::Error Ensure(const std::string& dir) { return paths::MkdirAll(dir, 0777); }

}  // namespace veldan::state
