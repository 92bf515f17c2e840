#include "internal/state/state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>
#include <thread>

#include "internal/fsx/fsx.hpp"
#include "internal/logging/logging.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::state {
namespace {

constexpr std::string_view partialsName = "partials";
constexpr std::string_view ownFiles[] = {"serials.json", "last-launch.json", "lock"};

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISDIR(mode)) return "directory";
  if (S_ISREG(mode)) return "regular file";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  return "device";
}

// A fresh name beside path for what is moved out of its way: "<path>.aside-<16 hex digits>".
std::string asideName(const std::string& path) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}.aside-{:016x}", path, rng());
}

// Takes what stands at path out of the way: a link or a special file is removed as itself (it
// holds nothing of anyone's), a directory or a regular file is renamed aside, so that whatever
// it held survives for whoever wants to see it. What stood at the launcher's folder itself
// goes into the new folder (made here), so that no bundle's clean-up ever sees it.
errors::Error clear(const std::string& path, mode_t mode, bool isRoot) {
  std::string moved;
  if (S_ISDIR(mode) || S_ISREG(mode)) {
    moved = asideName(path);
    if (auto err = fsx::Rename(path, moved)) return err;
    if (isRoot) {
      auto made = fsx::Mkdir(path, 0777);
      if (!made) return made.error();
      const std::string inside = paths::Join(path, paths::Base(moved));
      if (auto err = fsx::Rename(moved, inside)) return err;
      moved = inside;
    }
  } else if (auto err = fsx::Remove(path)) {
    return err;
  }
  logging::Warn("Replaced an entry of the launcher's folder",
                {logging::F("path", path), logging::F("found", kindOf(mode)),
                 logging::F("moved", moved.empty() ? "removed" : moved)});
  return {};
}

// Makes path a directory of its own, clearing whatever else stands there.
errors::Error ensureOwnDir(const std::string& path, bool isRoot) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto st = fsx::Lstat(path);
    if (!st) return st.error();
    if (*st && S_ISDIR((*st)->st_mode)) return {};
    if (*st) {
      if (auto err = clear(path, (*st)->st_mode, isRoot)) return err;
    }
    auto made = fsx::Mkdir(path, 0777);
    if (!made) return made.error();
    // Not made: another process was quicker; look again.
  }
  return paths::SysError("mkdir", path, EEXIST);
}

// The launcher's folder that dir is or lies in: the path up to dir's last ".veldan"
// component (the last, so that a base path that passes through a folder of that name, or a
// link of it, is never taken for the launcher's own); "" when there is none.
std::string ownRoot(const std::string& dir) {
  const std::string clean = paths::Clean(dir);
  const auto comps = paths::Components(clean);
  for (size_t i = comps.size(); i-- > 0;) {
    if (comps[i] != dirName) continue;
    const size_t end = static_cast<size_t>(comps[i].data() - clean.data()) + comps[i].size();
    return clean.substr(0, end);
  }
  return "";
}

bool launcherName(std::string_view name) {
  if (name.find(fsx::tempMarker) != std::string_view::npos) return true;
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string Dir(const std::string& basePath) { return paths::Join(basePath, dirName); }

std::string PartialsDir(const std::string& basePath) { return paths::Join(Dir(basePath), partialsName); }

std::string SerialsPath(const std::string& basePath) { return paths::Join(Dir(basePath), "serials.json"); }

bool Inside(const std::string& basePath, const std::string& path) { return paths::Within(Dir(basePath), path); }

std::string LaunchRecordPath(const std::string& basePath) { return paths::Join(Dir(basePath), "last-launch.json"); }

errors::Error Ensure(const std::string& dir) {
  const std::string root = ownRoot(dir);
  if (root.empty()) return fsx::MkdirAll(dir, 0777);
  if (auto err = fsx::MkdirAll(paths::Dir(root), 0777)) return err;
  if (auto err = ensureOwnDir(root, true)) return err;
  auto rel = paths::Rel(root, dir);
  if (!rel || *rel == ".") return {};
  std::string cur = root;
  for (const auto comp : paths::Components(*rel)) {
    cur = paths::Join(cur, comp);
    if (auto err = ensureOwnDir(cur, false)) return err;
  }
  return {};
}

errors::Error Prepare(const std::string& basePath) {
  if (auto err = Ensure(PartialsDir(basePath))) return err;
  for (const auto name : ownFiles) {
    const std::string path = paths::Join(Dir(basePath), name);
    auto st = fsx::Lstat(path);
    if (!st) return st.error();
    if (*st && !S_ISREG((*st)->st_mode)) {
      if (auto err = clear(path, (*st)->st_mode, false)) return err;
    }
  }
  return {};
}

errors::Result<std::optional<std::string>> ReadOwnFile(const std::string& path, size_t maxBytes) {
  auto o = fsx::OpenNoFollow(path, O_RDONLY);
  if (!o) {
    auto st = fsx::Lstat(path);
    if (st && !*st) return std::optional<std::string>();
    if (st && *st && !S_ISREG((*st)->st_mode)) {
      if (auto err = clear(path, (*st)->st_mode, false)) return errors::Fail(err);
      return std::optional<std::string>();
    }
    return errors::Fail(o.error());
  }
  if (!S_ISREG(o->st.st_mode)) {
    if (auto err = clear(path, o->st.st_mode, false)) return errors::Fail(err);
    return std::optional<std::string>();
  }
  std::string out;
  char buf[65536];
  for (uint64_t at = 0;;) {
    auto n = fsx::ReadAt(o->fd.get(), buf, at, path);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return std::optional<std::string>(std::move(out));
    if (out.size() + *n > maxBytes) {
      return errors::Fail(errors::New(fmt::format("read {}: longer than {} bytes", path, maxBytes)));
    }
    out.append(buf, *n);
    at += *n;
  }
}

errors::Error WriteLaunchRecord(const std::string& basePath, std::string_view content) {
  if (auto err = Ensure(Dir(basePath))) return err;
  const std::string path = LaunchRecordPath(basePath);
  // The rename replaces a link or a FIFO as itself; a directory in the way goes aside first.
  if (auto st = fsx::Lstat(path); st && *st && S_ISDIR((*st)->st_mode)) {
    if (auto err = clear(path, (*st)->st_mode, false)) return err;
  }
  auto file = fsx::AtomicFile::Create(path);
  if (!file) return file.error();
  if (auto err = file->Write(content)) return err;
  // A power cut after the rename must not leave an empty record behind the one that worked.
  if (auto err = fsx::Sync(file->fd(), file->tempPath())) return err;
  return file->Commit();
}

errors::Result<std::optional<std::string>> ReadLaunchRecord(const std::string& basePath) {
  return ReadOwnFile(LaunchRecordPath(basePath));
}

void PrunePartials(const std::string& basePath, std::chrono::seconds lifetime) {
  const std::string dir = PartialsDir(basePath);
  if (Ensure(dir)) return;
  auto names = fsx::ListSorted(dir);
  if (!names) return;
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : *names) {
    if (!launcherName(name)) continue;
    const std::string path = paths::Join(dir, name);
    auto o = fsx::OpenNoFollow(path, O_RDONLY);
    if (!o || !S_ISREG(o->st.st_mode)) continue;
    if (now - std::chrono::system_clock::from_time_t(o->st.st_mtime) < lifetime) continue;
    // One that another launcher holds is in use.
    auto free = fsx::Flock(o->fd.get(), true, false, path);
    if (!free || !*free) continue;
    // Still the file just judged: nothing was swapped in under its name meanwhile.
    auto now2 = fsx::Lstat(path);
    if (now2 && *now2 && (*now2)->st_ino == o->st.st_ino && (*now2)->st_dev == o->st.st_dev) {
      (void)fsx::Remove(path);
    }
  }
}

std::string LockPath(const std::string& basePath) { return paths::Join(Dir(basePath), "lock"); }

std::optional<long> LockHolder(const std::string& basePath) {
  auto o = fsx::OpenNoFollow(LockPath(basePath), O_RDONLY);
  if (!o || !S_ISREG(o->st.st_mode)) return std::nullopt;
  char buf[64];
  auto n = fsx::ReadAt(o->fd.get(), buf, 0, LockPath(basePath));
  if (!n) return std::nullopt;
  const std::string_view text(buf, *n);
  if (!text.starts_with("pid=")) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(text.data() + 4, text.data() + text.size(), pid);
  if (ec != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

errors::Result<Lock> Lock::Acquire(const std::string& basePath, const std::function<void()>& onWait) {
  const std::string path = LockPath(basePath);
  auto fail = [&](std::string_view why) { return errors::Fail(errors::New(fmt::format("lock {}: {}", path, why))); };
  if (auto err = Prepare(basePath)) return errors::Fail(errors::Wrap("lock " + path, err));
  // Non-blocking and not through a link: whatever stands there must not hold the launcher.
  auto o = fsx::OpenNoFollow(path, O_RDWR | O_CREAT, 0666);
  if (!o) return errors::Fail(errors::Wrap("lock " + path, o.error()));
  if (!S_ISREG(o->st.st_mode)) return fail("not a regular file");
  const int fd = o->fd.get();
  auto got = fsx::Flock(fd, true, false, path);
  if (!got) return errors::Fail(got.error());
  if (!*got) {
    // Polled rather than blocked on, so that the wait is reported again while it lasts.
    constexpr auto poll = std::chrono::milliseconds(100);
    auto nextReport = std::chrono::steady_clock::now();
    for (;;) {
      if (std::chrono::steady_clock::now() >= nextReport) {
        if (onWait) onWait();
        nextReport = std::chrono::steady_clock::now() + waitRepeat;
      }
      std::this_thread::sleep_for(poll);
      got = fsx::Flock(fd, true, false, path);
      if (!got) return errors::Fail(got.error());
      if (*got) break;
    }
  }
  // Who holds it, for the next one's waiting line. A failure here costs only that line.
  const std::string text = fmt::format("pid={}\n", static_cast<long>(::getpid()));
  if (!fsx::Truncate(fd, 0, path)) (void)fsx::WriteAllAt(fd, text, 0, path);
  return Lock(std::move(o->fd), basePath, onWait);
}

Lock& Lock::operator=(Lock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::move(other.fd_);
    basePath_ = std::move(other.basePath_);
    onWait_ = std::move(other.onWait_);
  }
  return *this;
}

void Lock::Release() {
  if (!fd_) return;
  (void)fsx::Truncate(fd_.get(), 0, LockPath(basePath_));
  fd_ = fsx::UniqueFd();
}

Lock::Paused Lock::Pause() {
  if (!held()) return Paused(nullptr);
  Release();
  return Paused(this);
}

Lock::Paused::~Paused() {
  if (!lock_) return;
  auto again = Lock::Acquire(lock_->basePath_, lock_->onWait_);
  if (!again) {
    logging::Warn("Cannot lock the installation, going on without", {logging::Err(again.error())});
    return;
  }
  *lock_ = std::move(*again);
}

}  // namespace veldan::state
