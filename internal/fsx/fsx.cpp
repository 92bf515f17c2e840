/*
 * Wraps the POSIX file calls so that failures come back as errors naming the operation and path,
 * and descriptors close themselves. UniqueFd owns a descriptor; AtomicFile builds on it to write a
 * temporary beside the target and rename it into place on Commit, or delete it on Discard. The
 * opening helpers check the opened descriptor rather than the path. Two walkers visit trees in
 * name order: WalkLexical calls lstat on every entry it reaches, while WalkByNames relies on the
 * types in the listing and may list wide directories ahead on other threads.
 */
#include "internal/fsx/fsx.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <utility>

#include "internal/chans/ordered_ahead.hpp"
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
  // Without this test a self-assignment would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Hands ownership to the caller: the destructor will no longer close the descriptor.
int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// Release empties fd_ before the close, so neither a second Close nor the destructor closes that
// number again. Closing an empty one succeeds.
errors::Error UniqueFd::Close(std::string_view pathForErrors) {
  if (fd_ < 0) return {};
  // The descriptor is released whatever close says: retrying could close another file's.
  if (::close(Release()) != 0) return paths::SysError("close", pathForErrors, errno);
  return {};
}

// ---- names and writes -------------------------------------------------------------------------

std::string TempSibling(const std::string& path) {
  // The temporary sits in the target's own directory so that a later rename stays within one file
  // system. For /a/b.txt the result is /a/.b.txt, then tempMarker, then 16 hex digits.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string dir = paths::Dir(path);
  std::string name = paths::Base(path);
  // Leaves room for the dot, marker and digits within the usual limit of 255 bytes for a name.
  if (name.size() > 200) name.resize(200);
  return fmt::format("{}/.{}{}{:016x}", dir, name, tempMarker, rng());
}

errors::Error WriteAll(int fd, std::string_view data, std::string_view pathForErrors) {
  // One write may take only part of the data, so the rest is offered again until none is left. On
  // an error, the part already written stays in the file.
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
    // pwrite leaves the descriptor's own position alone, so offset has to advance with the data:
    // if 4 of 10 bytes go out at offset 100, the other 6 go to 104.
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
  // Only a regular file passes its mode on. lstat does not follow a link, and Commit's rename will
  // replace the link itself, not what it points to.
  const bool keepMode = ::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; !fd; ++attempt) {
    temp = TempSibling(target);
    // O_EXCL makes the open fail rather than reuse a file or link that already has this name.
    const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a taken name is worth another try, and the ninth clash is returned as an error.
    if (raw < 0 && (errno != EEXIST || attempt + 1 == createAttempts)) {
      return errors::Fail(paths::SysError("open", temp, errno));
    }
    fd = UniqueFd(raw);
  }
  // From here the object owns the temporary, so a return on error also deletes it.
  AtomicFile f(target, std::move(temp), std::move(fd));
  // fchmod is not subject to the umask, so the old permission bits arrive unchanged; the mask
  // 07777 drops the file type bits.
  if (keepMode && ::fchmod(f.fd(), old.st_mode & 07777) != 0) {
    // Discard makes system calls that may overwrite errno.
    const int e = errno;
    f.Discard();
    return errors::Fail(paths::SysError("chmod", f.temp_, e));
  }
  return f;
}

// Clearing open_ in the source keeps its destructor from deleting the temporary that now belongs
// to this object.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      fd_(std::move(other.fd_)),
      open_(std::exchange(other.open_, false)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    // The temporary held so far is deleted before its name is overwritten; otherwise it would stay
    // on disk.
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
  // The descriptor is empty after Commit, Discard or a move, so a late write is refused here.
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
  // The rename swaps the name in one step: someone opening the target gets either the whole old
  // file or the whole new one.
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int e = errno;
    Discard();
    return paths::SysError("rename", target_, e);
  }
  open_ = false;
  return {};
}

// May be called repeatedly: Close ignores an empty descriptor, and open_ allows the unlink only
// while the temporary is still ours. After a successful Commit it does nothing.
void AtomicFile::Discard() {
  (void)fd_.Close(temp_);
  if (open_) ::unlink(temp_.c_str());
  open_ = false;
}

errors::Error ReplaceFile(const std::string& path, std::string_view content) {
  auto file = AtomicFile::Create(path);
  if (!file) return file.error();
  // On this return the destructor of file removes the temporary, and the target is left as it was.
  if (auto err = file->Write(content)) return err;
  return file->Commit();
}

// ---- resolving and opening --------------------------------------------------------------------

errors::Result<std::string> RealPath(const std::string& p, int* errnum) {
  // Given a null buffer, realpath allocates the result itself, hence the free below. errnum, when
  // given, is set to 0 on success too.
  char* r = ::realpath(p.c_str(), nullptr);
  const int e = r ? 0 : errno;
  if (errnum) *errnum = e;
  if (!r) return errors::Fail(paths::SysError("realpath", p, e));
  std::string out(r);
  std::free(r);
  return out;
}

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
// terminal from becoming the controlling one. The type is then checked on the descriptor, so a
// file swapped in at the path afterwards makes no difference. Once the file is known to be
// regular, blocking mode is restored.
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
    // Tested before appending, so out does not grow beyond maxBytes; a file of exactly that length
    // is accepted.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return errors::Fail(errors::New(fmt::format("read {}: longer than {} bytes", path, maxBytes)));
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// ---- looking ----------------------------------------------------------------------------------

namespace {
errors::Result<Status> statWith(int (*fn)(const char*, struct stat*), std::string_view op, const std::string& path) {
  struct stat st {};
  if (fn(path.c_str(), &st) == 0) return Status(st);
  // A missing path is an answer, not a failure: it gives an empty Status. ENOTDIR is the same
  // case, as for /a/f/x when /a/f is a plain file.
  if (errno == ENOENT || errno == ENOTDIR) return Status();
  return errors::Fail(paths::SysError(op, path, errno));
}
}  // namespace

errors::Result<Status> Lstat(const std::string& path) { return statWith(::lstat, "lstat", path); }

errors::Result<Status> Stat(const std::string& path) { return statWith(::stat, "stat", path); }

errors::Result<Status> LstatAt(int dirFd, const std::string& path, size_t nameAt) {
  struct stat st {};
  // Only the part from nameAt is looked up, relative to dirFd, while the whole path serves the
  // error text. For /a/b.txt, nameAt 3 looks up b.txt. The min keeps the pointer inside the
  // string.
  if (::fstatat(dirFd, path.c_str() + std::min(nameAt, path.size()), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return Status(st);
  }
  if (errno == ENOENT || errno == ENOTDIR) return Status();
  return errors::Fail(paths::SysError("lstat", path, errno));
}

// Saves path resolution when many names of one directory are asked for in a row. The first look in
// a directory is a plain lstat, the second opens the directory, and later ones go through that
// descriptor.
errors::Result<Status> Looker::Lstat(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A path without a slash, or ending in one, has no directory and name to split.
  if (slash == std::string::npos || slash + 1 == path.size()) return fsx::Lstat(path);
  const std::string_view dir = slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
  if (dir != dir_) {
    dir_.assign(dir);
    fd_ = UniqueFd();
    tried_ = false;
    return fsx::Lstat(path);
  }
  if (!tried_) {
    // Set before the open, so a directory that cannot be opened is not tried again at each look;
    // plain lstat serves instead.
    tried_ = true;
    if (auto fd = OpenDir(dir_, true)) fd_ = std::move(*fd);
  }
  if (!fd_) return fsx::Lstat(path);
  return LstatAt(fd_.get(), path, slash + 1);
}

// Has to be called when dir is replaced or moved, because an open descriptor keeps pointing to the
// old directory. The slash test limits the match to dir itself and what lies below it: forgetting
// /a/b drops /a/b/c but not /a/bc.
void Looker::Forget(std::string_view dir) {
  if (dir_ == dir || (dir_.starts_with(dir) && dir_.size() > dir.size() && dir_[dir.size()] == '/')) {
    dir_.clear();
    fd_ = UniqueFd();
    tried_ = false;
  }
}

errors::Result<struct stat> Fstat(int fd, std::string_view pathForErrors) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Fail(paths::SysError("fstat", pathForErrors, errno));
  return st;
}

errors::Result<uint64_t> FreeSpace(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return errors::Fail(paths::SysError("statvfs", path, errno));
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 bytes give 4096000. Both are widened first so that the product is computed in 64 bits.
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

errors::Result<std::string> ReadLink(const std::string& path) {
  std::string text(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
  if (n < 0) return errors::Fail(paths::SysError("readlink", path, errno));
  // readlink writes no terminator; its return value is the only sign of where the text ends.
  text.resize(static_cast<size_t>(n));
  return text;
}

// ---- opening ----------------------------------------------------------------------------------

errors::Result<Opened> OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  // The open below is non-blocking in any case, so that a FIFO cannot hang it; this remembers
  // whether the caller wanted that mode kept. Unlike OpenRegular, any file type is accepted, and
  // the caller judges it from o.st.
  const bool keepNonBlocking = (flags & O_NONBLOCK) != 0;
  Opened o;
  o.fd = UniqueFd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
  if (!o.fd) {
    const int e = errno;
    // O_NOFOLLOW reports a link as a loop (or, on some systems, EMLINK); say what it is.
    struct stat st {};
    if ((e == ELOOP || e == EMLINK) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return errors::Fail(errors::New(fmt::format("open {}: is a symbolic link", path)));
    }
    return errors::Fail(paths::SysError("open", path, e));
  }
  if (::fstat(o.fd.get(), &o.st) != 0) return errors::Fail(paths::SysError("fstat", path, errno));
  if (!keepNonBlocking) {
    const int fl = ::fcntl(o.fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(o.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
      return errors::Fail(paths::SysError("fcntl", path, errno));
    }
  }
  return o;
}

errors::Result<Opened> OpenRegularToRead(const std::string& path) {
  // Asked for, O_NONBLOCK stays: no fcntl.
  auto o = OpenNoFollow(path, O_RDONLY | O_NONBLOCK);
  if (!o) return o;
  // Returning here destroys o, which closes the descriptor.
  if (!S_ISREG(o->st.st_mode)) return errors::Fail(errors::New(fmt::format("open {}: not a regular file", path)));
  return o;
}

errors::Result<UniqueFd> OpenDir(const std::string& dir, bool followFinalLink) {
  // O_DIRECTORY makes the open itself fail on anything that is not a directory.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followFinalLink ? 0 : O_NOFOLLOW)));
  if (!fd) return errors::Fail(paths::SysError("open", dir, errno));
  return fd;
}

errors::Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode, int* errnum) {
  // Fails when the name exists in any form, even as a dangling link; errnum lets the caller tell
  // EEXIST from other failures. The umask still reduces mode.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  const int e = fd ? 0 : errno;
  if (errnum) *errnum = e;
  if (!fd) return errors::Fail(paths::SysError("create", path, e));
  return fd;
}

errors::Error Sync(int fd, std::string_view pathForErrors) {
  if (::fsync(fd) != 0) return paths::SysError("sync", pathForErrors, errno);
  return {};
}

errors::Error SyncPath(const std::string& path) {
  // Read access is enough for fsync and lets the path be a directory as well.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return paths::SysError("open", path, errno);
  return Sync(fd.get(), path);
}

errors::Result<size_t> ReadAt(int fd, std::span<char> buf, uint64_t offset, std::string_view pathForErrors) {
  // Only an interrupted read is repeated. The result may be shorter than buf, and 0 means the end
  // of the file, so callers that need all the bytes have to loop.
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errors::Fail(paths::SysError("read", pathForErrors, errno));
  }
}

errors::Error Seek(int fd, uint64_t offset, std::string_view pathForErrors) {
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return paths::SysError("seek", pathForErrors, errno);
  return {};
}

errors::Error Truncate(int fd, uint64_t size, std::string_view pathForErrors) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return paths::SysError("truncate", pathForErrors, errno);
  return {};
}

// False means only that the lock is held elsewhere and wait was not asked for. The lock belongs to
// the open file, so closing its last descriptor releases it.
errors::Result<bool> Flock(int fd, bool exclusive, bool wait, std::string_view pathForErrors) {
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(fd, op) == 0) return true;
    if (errno == EINTR) continue;
    if (!wait && errno == EWOULDBLOCK) return false;
    return errors::Fail(paths::SysError("lock", pathForErrors, errno));
  }
}

// ---- changing ---------------------------------------------------------------------------------

errors::Error Rename(const std::string& from, const std::string& to, std::string_view pathForErrors, int* errnum) {
  // errno is saved at once, so errnum and the message report the same failure; success stores 0.
  const int e = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  if (errnum) *errnum = e;
  if (e) return paths::SysError("rename", pathForErrors.empty() ? std::string_view(to) : pathForErrors, e);
  return {};
}

errors::Error Remove(const std::string& path) {
  // A file that is already gone counts as removed. unlink does not remove directories.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return paths::SysError("remove", path, errno);
  return {};
}

// rmdir itself refuses a directory with entries, so no separate look is needed that could be out
// of date by the time of the removal.
void RemoveDirIfEmpty(const std::string& dir) { (void)::rmdir(dir.c_str()); }

namespace {
mode_t readUmask() {
  // The umask can only be read by setting it, so for a moment it is 0 for the whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}
// Read once during static initialization, not at each call, when other threads might be creating
// files under the cleared mask. Later changes of the umask are not seen.
const mode_t startUmask = readUmask();
}  // namespace

// With a umask of 022 this gives 0644.
mode_t NewFileMode() { return 0666 & ~startUmask; }

errors::Error Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return paths::SysError("chmod", path, errno);
  return {};
}

errors::Error Fchmod(int fd, mode_t mode, std::string_view pathForErrors) {
  if (::fchmod(fd, mode) != 0) return paths::SysError("chmod", pathForErrors, errno);
  return {};
}

errors::Result<bool> Mkdir(const std::string& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  // False says only that the name is taken; it may be something other than a directory.
  if (errno == EEXIST) return false;
  return errors::Fail(paths::SysError("mkdir", dir, errno));
}

errors::Result<std::string> MakeTempDir(std::string tmpl) {
  // mkdtemp replaces the trailing XXXXXX in place, so tmpl is a private copy that becomes the
  // result.
  if (!::mkdtemp(tmpl.data())) return errors::Fail(paths::SysError("mkdtemp", tmpl, errno));
  return tmpl;
}

// ---- trees ------------------------------------------------------------------------------------

errors::Result<std::vector<std::string>> ListSorted(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errors::Fail(paths::SysError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells the
  // two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr) return errors::Fail(paths::SysError("readdirent", dir, readErr));
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
// Visits an entry before what it contains. Links are not followed, so a link to a parent cannot
// cause an endless walk. Only Stop travels up through the recursion; other answers let the
// siblings go on.
Walk walk(const std::string& path, const Visitor& visit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    // The visitor gets a zeroed struct along with the error, not leftover contents.
    std::memset(&st, 0, sizeof st);
    return visit(path, st, paths::SysError("lstat", path, e)) == Walk::Stop ? Walk::Stop : Walk::Continue;
  }
  const Walk w = visit(path, st, {});
  if (w == Walk::Stop) return Walk::Stop;
  if (!S_ISDIR(st.st_mode) || w == Walk::SkipDir) return Walk::Continue;
  auto names = ListSorted(path);
  if (!names) {
    // The directory was already visited once without an error; this second visit reports that it
    // could not be listed.
    return visit(path, st, names.error()) == Walk::Stop ? Walk::Stop : Walk::Continue;
  }
  for (const auto& n : *names) {
    if (walk(paths::Join(path, n), visit) == Walk::Stop) return Walk::Stop;
  }
  return Walk::Continue;
}
}  // namespace

void WalkLexical(const std::string& root, const Visitor& visit) { walk(root, visit); }

errors::Result<Status> WalkEntry::Lstat() const { return fsx::Lstat(path_); }

namespace {
// The names in dir in byte order, each with whether the listing says it is a directory (yes,
// no, or unknown).
enum class Kind { Dir, Other, Unknown };
errors::Result<std::vector<std::pair<std::string, Kind>>> listTyped(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errors::Fail(paths::SysError("open", dir, errno));
  std::vector<std::pair<std::string, Kind>> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The type from the listing saves an lstat for each entry. Some file systems do not supply it,
    // hence Unknown. A link to a directory is Other.
    const Kind k = e->d_type == DT_DIR ? Kind::Dir : e->d_type == DT_UNKNOWN ? Kind::Unknown : Kind::Other;
    names.emplace_back(e->d_name, k);
  }
  const int readErr = errno;
  ::closedir(d);
  if (readErr) return errors::Fail(paths::SysError("readdirent", dir, readErr));
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return names;
}

// A directory with at least this many subdirectories has their listings taken ahead of their
// visits, on a few threads, a bounded number ahead: a wide tree is listed in parallel while
// it is still visited in order.
constexpr size_t listAheadFrom = 16;
// Bounds how many listings may be held in memory ahead of the walk.
constexpr size_t listAheadWindow = 32;
constexpr size_t listAheadThreads = 3;

using Listing = errors::Result<std::vector<std::pair<std::string, Kind>>>;

// listed, when given, is path's listing taken ahead (nothing: list it now).
Walk walkByNames(const std::string& path, Kind kind, const NameVisitor& visit, std::optional<Listing> listed = {}) {
  // Applies to the root and to entries whose listing gave no type; only these cost an lstat.
  if (kind == Kind::Unknown) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      const int e = errno;
      return visit(WalkEntry(path, false), paths::SysError("lstat", path, e)) == Walk::Stop ? Walk::Stop
                                                                                            : Walk::Continue;
    }
    kind = S_ISDIR(st.st_mode) ? Kind::Dir : Kind::Other;
  }
  const WalkEntry entry(path, kind == Kind::Dir);
  const Walk w = visit(entry, {});
  if (w == Walk::Stop) return Walk::Stop;
  if (kind != Kind::Dir || w == Walk::SkipDir) return Walk::Continue;
  // A listing taken ahead may itself hold an error, which is reported at this directory's turn
  // just as a fresh one would be.
  auto names = listed ? std::move(*listed) : listTyped(path);
  if (!names) return visit(entry, names.error()) == Walk::Stop ? Walk::Stop : Walk::Continue;
  // paths::Join of the directory and each name, cleaned once: a name is one plain component.
  const std::string dir = paths::Clean(path);
  // /a gives "/a/", the root gives "/" and "." gives an empty prefix, so children of "." are named
  // without a leading "./".
  const std::string prefix = dir == "." ? "" : dir == "/" ? "/" : dir + "/";
  std::vector<size_t> subdirs;
  for (size_t k = 0; k < names->size(); ++k) {
    // Positions of the known directories in names: for a (directory), b (file) and c (directory)
    // it holds 0 and 2. Entries of unknown type are left out and list themselves when reached.
    if ((*names)[k].second == Kind::Dir) subdirs.push_back(k);
  }
  std::unique_ptr<chans::OrderedAhead<std::optional<Listing>>> ahead;
  if (subdirs.size() >= listAheadFrom) {
    // The worker function refers to names, prefix and subdirs, so ahead is declared after them: it
    // is destroyed first, also when a Stop leaves the loop early.
    ahead = std::make_unique<chans::OrderedAhead<std::optional<Listing>>>(
        subdirs.size(), listAheadWindow, listAheadThreads,
        [&](size_t j) -> std::optional<Listing> { return listTyped(prefix + (*names)[subdirs[j]].first); });
  }
  size_t nextSubdir = 0;
  std::string child;
  for (const auto& [n, k] : *names) {
    child.assign(prefix).append(n);
    std::optional<Listing> childListed;
    // Each known directory takes exactly one listing, in the order of subdirs, even if the visitor
    // then skips it; otherwise later directories would receive the wrong listing.
    if (ahead && k == Kind::Dir) childListed = ahead->Take(nextSubdir++);
    if (walkByNames(child, k, visit, std::move(childListed)) == Walk::Stop) return Walk::Stop;
  }
  return Walk::Continue;
}
}  // namespace

void WalkByNames(const std::string& root, const NameVisitor& visit) { walkByNames(root, Kind::Unknown, visit); }

errors::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  // Links inside the tree are removed, not followed, and a path that does not exist is no error.
  std::filesystem::remove_all(path, ec);
  if (ec) return errors::New(fmt::format("remove {}: {}", path, ec.message()));
  return {};
}

errors::Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return paths::SysError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = paths::Dir(dir);
  // Stops the recursion at the top, where a path is its own parent or the parent is "." or the
  // root. For /a/b/c it makes /a, then /a/b, then /a/b/c.
  if (parent != dir && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int e = errno;
    // Another process may have made the directory since the stat above; that is success, provided
    // it really is a directory.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return paths::SysError("mkdir", dir, e);
  }
  return {};
}

errors::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(paths::SysError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size only avoids repeated growth; the loop reads to the real end, even if the file changed
  // length or reports 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because the close below may change errno.
      const int e = errno;
      ::close(fd);
      return errors::Fail(paths::SysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace veldan::fsx
