#include "internal/fsx/fsx.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <utility>

#include "internal/paths/paths.hpp"

namespace veldan::fsx {
namespace {

// macOS refuses single writes above INT_MAX bytes.
constexpr size_t maxWrite = size_t{1} << 30;
// Fresh names tried when a temporary's name is taken; with 64 random bits a clash means
// something else is going on.
constexpr int createAttempts = 9;

}  // namespace

// ---- UniqueFd ---------------------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

errors::Error UniqueFd::Close(std::string_view pathForErrors) {
  if (fd_ < 0) return {};
  // The descriptor is released whatever close says: retrying could close another file's.
  if (::close(Release()) != 0) return paths::SysError("close", pathForErrors, errno);
  return {};
}

// ---- names and writes -------------------------------------------------------------------------

std::string TempSibling(const std::string& path) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = paths::Dir(path);
  std::string name = paths::Base(path);
  if (name.size() > 200) name.resize(200);
  return fmt::format("{}/.{}{}{:016x}", dir, name, tempMarker, rng());
}

errors::Error WriteAll(int fd, std::string_view data, std::string_view pathForErrors) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), std::min(data.size(), maxWrite));
    if (n < 0) {
      if (errno == EINTR) continue;
      return paths::SysError("write", pathForErrors, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

errors::Error WriteAllAt(int fd, std::string_view data, uint64_t offset, std::string_view pathForErrors) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), std::min(data.size(), maxWrite), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return paths::SysError("write", pathForErrors, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// ---- AtomicFile -------------------------------------------------------------------------------

errors::Result<AtomicFile> AtomicFile::Create(const std::string& target) {
  struct stat old {};
  const bool keepMode = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    temp = TempSibling(target);
    const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && (errno != EEXIST || attempt + 1 == createAttempts)) {
      return errors::Fail(paths::SysError("open", temp, errno));
    }
    fd = UniqueFd(raw);
  }
  AtomicFile f(target, std::move(temp), std::move(fd));
  if (keepMode && ::fchmod(f.fd(), old.st_mode & 07777) != 0) {
    const int e = errno;
    f.Discard();
    return errors::Fail(paths::SysError("chmod", f.temp_, e));
  }
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      open_(std::exchange(other.open_, false)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    Discard();
    target_ = std::move(other.target_);
    temp_ = std::move(other.temp_);
    fd_ = std::move(other.fd_);
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Discard(); }

errors::Error AtomicFile::Write(std::string_view data) {
  if (!fd_) return errors::New(fmt::format("write {}: already done", temp_));
  return WriteAll(fd_.get(), data, temp_);
}

errors::Error AtomicFile::Commit() {
  if (!open_) return errors::New(fmt::format("commit {}: already done", target_));
  // A failed close may mean lost data: the old content is worth more than a doubtful new one.
  if (auto err = fd_.Close(temp_)) {
    Discard();
    return err;
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int e = errno;
    Discard();
    return paths::SysError("rename", target_, e);
  }
  open_ = false;
  return {};
}

void AtomicFile::Discard() {
  (void)fd_.Close(temp_);
  if (open_) ::unlink(temp_.c_str());
  open_ = false;
}

errors::Error ReplaceFile(const std::string& path, std::string_view content) {
  auto file = AtomicFile::Create(path);
  if (!file) return file.error();
  if (auto err = file->Write(content)) return err;
  return file->Commit();
}

// ---- resolving and opening --------------------------------------------------------------------

errors::Result<std::string> RealPath(const std::string& p, int* errnum) {
  char* r = ::realpath(p.c_str(), nullptr);
  const int e = r ? 0 : errno;
  if (errnum) *errnum = e;
  if (!r) return errors::Fail(paths::SysError("realpath", p, e));
  std::string out(r);
  std::free(r);
  return out;
}

errors::Result<UniqueFd> OpenRegular(const std::string& path, bool followFinalLink) {
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followFinalLink ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) {
    const int e = errno;
    // O_NOFOLLOW reports a link as a loop; say what it is.
    struct stat st {};
    if (!followFinalLink && e == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return errors::Fail(errors::New(fmt::format("open {}: is a symbolic link", path)));
    }
    return errors::Fail(paths::SysError("open", path, e));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errors::Fail(paths::SysError("fstat", path, errno));
  if (!S_ISREG(st.st_mode)) return errors::Fail(errors::New(fmt::format("open {}: not a regular file", path)));
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return errors::Fail(paths::SysError("fcntl", path, errno));
  }
  return fd;
}

errors::Result<std::string> ReadRegular(const std::string& path, size_t maxBytes) {
  auto fd = OpenRegular(path, false);
  if (!fd) return errors::Fail(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(paths::SysError("read", path, errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return errors::Fail(errors::New(fmt::format("read {}: longer than {} bytes", path, maxBytes)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace veldan::fsx
