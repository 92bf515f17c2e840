#pragma once
// The launcher's own files under the base path, kept together in one hidden folder: the lock
// that keeps two launchers apart, partial downloads that a later run resumes, and whatever
// else the launcher must remember between runs. No bundle synchronisation walks, cleans or
// writes into it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/fsx/fsx.hpp"

namespace veldan::state {

inline constexpr std::string_view dirName = ".veldan";

// "<basePath>/.veldan", cleaned. Touches nothing.
std::string Dir(const std::string& basePath);

// Where interrupted downloads wait to be resumed: "<basePath>/.veldan/partials".
std::string PartialsDir(const std::string& basePath);

// The highest serial of every signed document this installation has accepted:
// "<basePath>/.veldan/serials.json".
std::string SerialsPath(const std::string& basePath);

// True when the cleaned path is the launcher's folder under basePath or lies inside it.
bool Inside(const std::string& basePath, const std::string& path);

// What the last run whose synchronisations succeeded launched, for an offline start:
// "<basePath>/.veldan/last-launch.json".
std::string LaunchRecordPath(const std::string& basePath);

// Replaces the launch record with content, creating the launcher's folder when needed. Crash
// safe: the record holds its old or its new content at every moment, and the new content is on
// stable storage before it takes the old one's place. Errors: the file system's.
errors::Error WriteLaunchRecord(const std::string& basePath, std::string_view content);

// The launch record's content; nullopt when there is none (or when something other than a
// regular file stood in its place: see ReadOwnFile). Errors: ReadOwnFile's.
errors::Result<std::optional<std::string>> ReadLaunchRecord(const std::string& basePath);

// The largest file of the launcher's folder that it reads; its own files are far smaller.
inline constexpr size_t maxOwnFileBytes = size_t{1} << 20;

// Reads one of the launcher's own files as channel.json is read: a regular file only, opened
// without following a final link and without blocking, at most maxBytes. nullopt when nothing
// is there, or when something else was (a link, a FIFO, a directory): that is taken out of the
// way first (see Ensure) and counts as missing. Errors: "read <path>: longer than <maxBytes>
// bytes", the file system's.
errors::Result<std::optional<std::string>> ReadOwnFile(const std::string& path, size_t maxBytes = maxOwnFileBytes);

// Makes dir a real directory: its missing parents are made (mode 0777 less the umask), and
// inside the launcher's folder (dir's ancestors from "<base>/.veldan" down, dir itself) every
// component is looked at with lstat: a symbolic link there is removed as a link, anything else
// that is no directory is moved aside, each with the warning "Replaced an entry of the
// launcher's folder", and a directory made in its place; nothing is followed out of the base
// path. Safe to call from several processes at once.
errors::Error Ensure(const std::string& dir);

// Makes the launcher's folder under basePath sound (Ensure), and every file the launcher keeps
// in it (serials, launch record, lock) either missing or a regular file: a link or a special
// file is removed as itself, a directory moved aside, with the same warning; the partials
// folder is Ensure'd too. Errors: the file system's.
errors::Error Prepare(const std::string& basePath);

// Removes the partial downloads nobody resumed for lifetime: only regular files directly in
// the partials folder whose names the launcher gives (a digest, or a temporary name carrying
// fsx::tempMarker), never a directory or what a link points to, and none that another launcher
// holds (flock). The folder is made sound first (Ensure), so a link there leads nowhere.
void PrunePartials(const std::string& basePath, std::chrono::seconds lifetime);

// "<basePath>/.veldan/lock". Touches nothing.
std::string LockPath(const std::string& basePath);

// One launcher at a time on an installation: an advisory lock (flock) on LockPath, held by
// this object's open file. The system drops it when the holder ends in any way, so a killed
// launcher never blocks the next; no child process inherits it. Move-only; an empty Lock
// holds nothing. Any thread, one at a time.
class Lock {
 public:
  Lock() = default;

  // Takes the lock of the installation at basePath, making the launcher's folder sound first
  // (Prepare: a lock file that is no regular file is replaced). When another process holds it,
  // calls onWait at once and again every waitRepeat for as long as that process holds it
  // (LockHolder tells who). The holder writes its process id into the file. Errors: "lock
  // <path>: ..." (a folder that cannot be made, a file system without locks).
  static errors::Result<Lock> Acquire(const std::string& basePath, const std::function<void()>& onWait);

  Lock(Lock&& other) noexcept = default;
  Lock& operator=(Lock&& other) noexcept;
  ~Lock() { Release(); }

  bool held() const { return static_cast<bool>(fd_); }

  // Lets the next launcher in, wiping the process id from the file first (so that a finished
  // run leaves the file as it found it); harmless when nothing is held.
  void Release();

  // While the returned guard lives the lock is let go (a dialog waiting for the player must
  // not hold other launchers up); when it goes, the lock is taken again as Acquire takes it,
  // with the same onWait. Nothing happens for a Lock that holds nothing.
  class Paused {
   public:
    explicit Paused(Lock* lock) : lock_(lock) {}
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;
    ~Paused();

   private:
    Lock* lock_;
  };
  [[nodiscard]] Paused Pause();

 private:
  Lock(fsx::UniqueFd fd, std::string basePath, std::function<void()> onWait)
      : fd_(std::move(fd)), basePath_(std::move(basePath)), onWait_(std::move(onWait)) {}
  fsx::UniqueFd fd_;
  std::string basePath_;
  std::function<void()> onWait_;
};

// How often a waiting launcher says again that it waits.
inline constexpr std::chrono::seconds waitRepeat{30};

// The process id the lock's holder wrote into the lock file ("pid=<n>"), nullopt when there is
// none to read.
std::optional<long> LockHolder(const std::string& basePath);

}  // namespace veldan::state
