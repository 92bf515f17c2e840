#pragma once
// The file layer under every module that writes or opens files: descriptors that close
// themselves, whole writes, crash-safe replacement of one file, resolved paths, and opening a
// file that must be a regular file.
//
// Threads: nothing here shares state between calls (TempSibling's random source is per
// thread), so any thread may call any function. A UniqueFd or an AtomicFile belongs to one
// thread at a time. Two writers replacing the same target at once each leave a complete
// file; the last rename wins.
//
// Errors name the system call and the path: "<op> <path>: <strerror>" (paths::SysError).
//
// Every system call on files and directories goes through here (but for the updater's chunk
// building and transfers, which are still moving); paths stays lexical.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/errors/errors.hpp"

namespace veldan::fsx {

// Owns one open file descriptor and closes it when it goes. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  // Closes the descriptor, ignoring a failure: use Close where written data matters.
  ~UniqueFd();

  // The descriptor, or -1.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; this object then holds none.
  int Release();

  // Closes the descriptor now. A failed close of a written file can mean the data never
  // arrived, so it is an error: "close <pathForErrors>: ...". The descriptor is gone either
  // way; closing an empty UniqueFd is no error.
  errors::Error Close(std::string_view pathForErrors);

 private:
  int fd_ = -1;
};

// Marks the temporary files that a file is written to before it replaces its target. The
// bundle clean-up pass takes a name carrying it for a stray that a crash left behind.
inline constexpr std::string_view tempMarker = ".veldan-tmp-";

// A fresh name beside path for its temporary: "<dir>/.<name>.veldan-tmp-<16 hex digits>",
// the name cut to its first 200 bytes so that the whole stays within the usual 255-byte limit.
// Random, not checked against the disk: creating it with O_EXCL is the caller's part.
std::string TempSibling(const std::string& path);

// Writes all of data to fd from its current offset, resuming after partial writes and EINTR.
// No single write asks for more than 1 GiB (macOS refuses writes above INT_MAX bytes). On
// failure some prefix of data may have been written. Errors: "write <pathForErrors>: ...".
errors::Error WriteAll(int fd, std::string_view data, std::string_view pathForErrors);

// WriteAll at offset (pwrite): fd's own offset does not move, so writers of separate ranges
// may share one descriptor.
errors::Error WriteAllAt(int fd, std::string_view data, uint64_t offset, std::string_view pathForErrors);

// A new version of one file, written beside it and put in its place by one rename, so that
// the target always holds either its old or its complete new content, also across a crash
// (what a crash leaves is a temporary carrying tempMarker, never a half-written target).
// Nothing is flushed to stable storage: a caller that needs that calls fsync on fd() before
// Commit.
//
// Every way out but a successful Commit removes the temporary: Discard, a failed Commit, or
// the destructor. Move-only; a moved-from object holds nothing.
class AtomicFile {
 public:
  // Creates the temporary (TempSibling of target) with O_EXCL, trying a few fresh names when
  // one exists. Its permission bits are those of the regular file at target if there is one
  // (looked at with lstat: a symbolic link at target is not followed, and the rename will
  // replace the link itself), otherwise 0666 less the umask. Precondition: target's directory
  // exists; the temporary lies in it, so the rename never crosses a file system.
  // Errors: "open <temporary>: ...", "chmod <temporary>: ...".
  static errors::Result<AtomicFile> Create(const std::string& target);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  // The temporary's descriptor (write-only), for callers that write or sync it themselves;
  // -1 once committed or discarded. It stays owned by this object.
  int fd() const { return fd_.get(); }
  const std::string& tempPath() const { return temp_; }
  const std::string& target() const { return target_; }

  // WriteAll to the temporary. Errors: "write <temporary>: ...".
  errors::Error Write(std::string_view data);

  // Closes the temporary and renames it over target. A failed close may mean lost data, so
  // it fails the commit ("close <temporary>: ...") and target keeps its old content; so does
  // a failed rename ("rename <target>: ...", for example when target is a directory or its
  // directory is gone). On failure the temporary is removed. Once only: a second call, or one
  // after Discard, fails with "commit <target>: already done".
  errors::Error Commit();

  // Closes and removes the temporary; target is untouched. Harmless when already done.
  void Discard();

 private:
  AtomicFile(std::string target, std::string temp, UniqueFd fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)), open_(true) {}

  std::string target_;
  std::string temp_;
  UniqueFd fd_;
  bool open_ = false;  // the temporary exists and is neither committed nor discarded
};

// Makes path hold content through an AtomicFile: path holds either its old or its new content
// at every moment; an existing regular file's permission bits carry over, otherwise the file
// gets 0666 less the umask. Precondition: the parent directory exists. On failure the
// temporary is gone and path is untouched. Errors: those of AtomicFile.
errors::Error ReplaceFile(const std::string& path, std::string_view content);

// The absolute path of p with every symbolic link, "." and ".." resolved (realpath(3)); every
// component must exist. Errors: "realpath <p>: ...". errnum, when given, receives the failure's
// errno (0 on success), for callers that tell a dangling link (ENOENT) or a loop (ELOOP) apart.
errors::Result<std::string> RealPath(const std::string& p, int* errnum = nullptr);

// Opens path read-only (close-on-exec) and makes sure it is a regular file. The open never
// blocks: a FIFO or a device is opened without waiting for a writer and then refused. With
// followFinalLink false a symbolic link as the last component is refused too; links in the
// directories above are always followed. The descriptor returned is in blocking mode again.
// Errors: "open <path>: ..." from the system (ENOENT for a missing file or a dangling link that
// is followed), "open <path>: is a symbolic link", "open <path>: not a regular file".
errors::Result<UniqueFd> OpenRegular(const std::string& path, bool followFinalLink);

// The whole content of the regular file at path, which must not be a symbolic link itself
// (OpenRegular without following the final link), when it holds at most maxBytes. Errors:
// OpenRegular's, "read <path>: ...", "read <path>: longer than <maxBytes> bytes".
errors::Result<std::string> ReadRegular(const std::string& path, size_t maxBytes);

// ---- looking ----------------------------------------------------------------------------------

// What lstat or stat found at a path: its status, or nothing there. Used like a
// std::optional<struct stat>, which it is not: libc++ 16 keeps a Result's own flag in the tail
// padding of such an optional, where copying the status overwrites it. The flag comes first
// here, so there is no tail padding to share.
class Status {
 public:
  Status() = default;
  explicit Status(const struct stat& st) : found_(true), st_(st) {}
  explicit operator bool() const { return found_; }
  bool has_value() const { return found_; }
  const struct stat& operator*() const { return st_; }
  const struct stat* operator->() const { return &st_; }
  const struct stat& value() const { return st_; }

 private:
  bool found_ = false;
  struct stat st_ {};
};

// The lstat of path (a symbolic link is described, never followed); nothing found when nothing
// is there (ENOENT, or ENOTDIR for a path through a non-directory). Errors: "lstat <path>: ...".
errors::Result<Status> Lstat(const std::string& path);

// The stat of path, following links; nothing found when nothing is there. Errors:
// "stat <path>: ...".
errors::Result<Status> Stat(const std::string& path);

// The lstat of the entry that path names, looked up as its last name (path from nameAt on,
// one component) in the directory open at dirFd rather than walked from the root: what a run
// that holds its directory open pays for a look. Otherwise as Lstat, errors naming path:
// "lstat <path>: ...".
errors::Result<Status> LstatAt(int dirFd, const std::string& path, size_t nameAt);

// Looks (lstat) at paths one after another, walking only the last name of a path that lies in
// the same directory as the one before it: from the second such path on, that directory is
// held open and the name looked up in it. Links in the directories on the way are followed as
// lstat follows them, at the time the directory is opened; a directory held is not looked at
// again until the paths leave it. For runs over many files that come directory by directory.
// Results and errors as Lstat's. One thread.
class Looker {
 public:
  errors::Result<Status> Lstat(const std::string& path);
  // Lets go of the directory held when it is dir or lies below it: it is about to go.
  void Forget(std::string_view dir);

 private:
  std::string dir_;     // the directory of the path looked at last
  UniqueFd fd_;         // dir_ open
  bool tried_ = false;  // whether dir_ was opened, or failed to open
};

// The fstat of the open file fd. Errors: "fstat <pathForErrors>: ...".
errors::Result<struct stat> Fstat(int fd, std::string_view pathForErrors);

// The bytes that an unprivileged writer may still put on the file system holding path
// (statvfs: available blocks times the fragment size). Errors: "statvfs <path>: ..." (ENOENT
// when path is missing).
errors::Result<uint64_t> FreeSpace(const std::string& path);

// The text of the symbolic link at path. Errors: "readlink <path>: ...".
errors::Result<std::string> ReadLink(const std::string& path);

// ---- opening ----------------------------------------------------------------------------------

// An open file with what fstat said of it when it was opened.
struct Opened {
  UniqueFd fd;
  struct stat st {};
};

// Opens path with flags (O_RDONLY, O_RDWR | O_CREAT, ...) plus close-on-exec, never following
// a final symbolic link and never blocking on a FIFO or a device, then fstats it; the file
// stays in non-blocking mode only when flags ask for O_NONBLOCK. A new file gets mode less the
// umask. What kind of file it is stays the caller's check (st). Errors: "open <path>: is a
// symbolic link", "open <path>: ..." from the system, "fstat <path>: ...".
errors::Result<Opened> OpenNoFollow(const std::string& path, int flags, mode_t mode = 0666);

// Opens the regular file at path to read it, as OpenRegular(path, false) does (a final link
// refused, a FIFO or a device never waited for), with what fstat said of it: one open and one
// fstat. A regular file keeps O_NONBLOCK, which its reads do not heed, so that no fcntl is
// needed. Errors: OpenRegular's.
errors::Result<Opened> OpenRegularToRead(const std::string& path);

// Opens the directory dir to look things up in it (LstatAt), close-on-exec; with
// followFinalLink false a symbolic link as the last component is refused. Errors: "open <dir>:
// ..." (ENOTDIR for anything but a directory, ELOOP or EMLINK for a link refused).
errors::Result<UniqueFd> OpenDir(const std::string& dir, bool followFinalLink);

// Creates path for writing (write-only), failing when anything is there (O_EXCL, so not even a
// link is followed). A new file gets mode less the umask. Errors: "create <path>: ..."; errnum,
// when given, receives the failure's errno (0 on success), for callers that word the error
// themselves.
errors::Result<UniqueFd> CreateExclusive(const std::string& path, mode_t mode = 0644, int* errnum = nullptr);

// Flushes what fd holds to stable storage. Errors: "sync <pathForErrors>: ...".
errors::Error Sync(int fd, std::string_view pathForErrors);

// Opens the file at path read-only and Sync's it. Errors: "open <path>: ...", Sync's.
errors::Error SyncPath(const std::string& path);

// Reads up to buf.size() bytes at offset (pread, EINTR retried); 0 at the end of the file.
// Errors: "read <pathForErrors>: ...".
errors::Result<size_t> ReadAt(int fd, std::span<char> buf, uint64_t offset, std::string_view pathForErrors);

// Moves fd's own offset to offset from the start (lseek). Errors: "seek <pathForErrors>: ...".
errors::Error Seek(int fd, uint64_t offset, std::string_view pathForErrors);

// Cuts the file open at fd to size bytes. Errors: "truncate <pathForErrors>: ...".
errors::Error Truncate(int fd, uint64_t size, std::string_view pathForErrors);

// Takes flock on fd: exclusive or shared; with wait false a lock held elsewhere is no error
// but false. EINTR is retried. Errors: "lock <pathForErrors>: ...".
errors::Result<bool> Flock(int fd, bool exclusive, bool wait, std::string_view pathForErrors);

// ---- changing ---------------------------------------------------------------------------------

// rename(2): atomic on one file system; an existing file at to is replaced. Errors:
// "rename <pathForErrors>: ..." (to, when not given); errnum, when given, receives the
// failure's errno (0 on success), for callers that word the error themselves.
errors::Error Rename(const std::string& from, const std::string& to, std::string_view pathForErrors = {},
                     int* errnum = nullptr);

// Removes the file or link at path (never what a link points to); a missing one is no error.
// Errors: "remove <path>: ...".
errors::Error Remove(const std::string& path);

// Removes dir when it is empty; any failure (not empty, missing) is ignored, by design.
void RemoveDirIfEmpty(const std::string& dir);

// The permission bits of a file created with 0666: 0666 less the umask that the process had
// when it started. That umask is read once before main, while no other thread runs: reading it
// means setting it for a moment, which would give a file another thread creates meanwhile no
// umask at all. The launcher never changes its umask afterwards.
mode_t NewFileMode();

// Sets the permission bits of path (following links). Errors: "chmod <path>: ...".
errors::Error Chmod(const std::string& path, mode_t mode);

// Sets the permission bits of the open file fd, whatever the umask did at its creation.
// Errors: "chmod <pathForErrors>: ...".
errors::Error Fchmod(int fd, mode_t mode, std::string_view pathForErrors);

// Creates the directory dir (its parent must exist); false when something is there already.
// Errors: "mkdir <dir>: ...".
errors::Result<bool> Mkdir(const std::string& dir, mode_t mode);

// A fresh directory named after tmpl, whose last six characters are "XXXXXX" (mkdtemp), mode
// 0700. Errors: "mkdtemp <tmpl>: ...".
errors::Result<std::string> MakeTempDir(std::string tmpl);

// ---- trees ------------------------------------------------------------------------------------

// The names in dir, sorted in byte order ("." and ".." left out). Errors: "open <dir>: ...",
// "readdirent <dir>: ...".
errors::Result<std::vector<std::string>> ListSorted(const std::string& dir);

enum class Walk { Continue, SkipDir, Stop };

// Visits root, then every entry below it, directories before their contents and the names of
// each directory in byte order. Symbolic links are reported, never followed. The visitor gets
// the path, the lstat of the entry (zeroed when it failed) and the error of the stat; a
// directory that cannot be read is visited a second time with that error. Its answer steers
// the walk: SkipDir keeps it out of that directory, Stop ends it at once. Nothing is returned:
// a visitor that stops keeps its reason itself.
using Visitor = std::function<Walk(const std::string& path, const struct stat& st, const errors::Error& err)>;
void WalkLexical(const std::string& root, const Visitor& visit);

// An entry that WalkByNames meets: whether it is a directory, as its directory's listing says
// (the entry is looked at only where the listing does not say), and its lstat when asked.
class WalkEntry {
 public:
  WalkEntry(const std::string& path, bool dir) : path_(path), dir_(dir) {}
  const std::string& Path() const { return path_; }
  // A directory of its own: a link to one is not.
  bool IsDir() const { return dir_; }
  // The lstat of the entry now. Errors: "lstat <path>: ..."; nothing found when it is gone.
  errors::Result<Status> Lstat() const;

 private:
  const std::string& path_;
  bool dir_;
};

// WalkLexical by the directories' listings: the same entries in the same order, with the same
// answers steering the walk, but an entry is looked at (lstat) only when its listing does not
// say whether it is a directory, so that a walk of many files costs a listing per directory.
// The visitor gets the entry and the error of the look or of the listing. The listings of a
// directory with many subdirectories are taken on a few threads a little ahead of their visits,
// so a visitor's change to a directory it has not reached yet may go unseen.
using NameVisitor = std::function<Walk(const WalkEntry& entry, const errors::Error& err)>;
void WalkByNames(const std::string& root, const NameVisitor& visit);

// Removes path and everything under it without following links; a missing path is no error.
// Not atomic: on failure part of the tree may be gone. Errors: "remove <path>: ...".
errors::Error RemoveAll(const std::string& path);

// Creates dir and its missing parents with mode (less the umask); existing directories are
// fine, also one that another process makes meanwhile. Errors: "mkdir <dir>: ..." (ENOTDIR
// when a component is not a directory).
errors::Error MkdirAll(const std::string& dir, mode_t mode);

// The whole file, following links and without a size limit: for files the caller made or
// named itself. Launcher state and downloaded input use ReadRegular. Errors: "open <path>:
// ...", "read <path>: ...".
errors::Result<std::string> ReadFile(const std::string& path);

}  // namespace veldan::fsx
