// Synchronisation of a bundle into a directory: each file's needs are decided at its turn, in
// manifest order, then met; local files are hashed ahead of their turn on a few threads.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "internal/chans/ordered_ahead.hpp"
#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/logging/logging.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/cleanup.hpp"
#include "internal/updater/hash_ahead.hpp"
#include "internal/updater/transfers.hpp"
#include "internal/updater/updater.hpp"

namespace veldan::updater {
namespace {

// ---- fast-load ----------------------------------------------------------------------------

struct ZipArchive {
  zip_t* za = nullptr;
  ~ZipArchive() {
    if (za) zip_discard(za);
  }
};

struct ZipEntryFile {
  zip_file_t* zf = nullptr;
  ~ZipEntryFile() {
    if (zf) zip_fclose(zf);
  }
};

errors::Error zipError(std::string_view what, zip_error_t* ze) {
  auto err = errors::New(fmt::format("{}: {}", what, zip_error_strerror(ze)));
  zip_error_fini(ze);
  return err;
}

errors::Error zipFileError(std::string_view what, zip_file_t* zf) {
  return errors::New(fmt::format("{}: {}", what, zip_file_strerror(zf)));
}

// Opens one handle on the fast-load archive; each thread that unpacks has its own.
using archiveOpener = std::function<zip_t*(zip_error_t*)>;

// What unpacking one entry gave: its temporary (empty for a damaged entry that was stopped)
// and whether its digest matched, or the error that ends the unpacking.
struct unpacked {
  const File* file = nullptr;
  std::string tmp;
  bool verified = false;
  errors::Error err;
};

// Inflates entry idx of za, named for file, straight into a temporary beside the file's place
// under dest, hashing on the way. An entry is stopped at the first byte past its declared size
// or its manifest size, so no archive fills memory or disk; past the manifest size it counts as
// damaged and its file's turn tells.
unpacked unpackEntry(zip_t* za, zip_uint64_t idx, const std::string& name, const File& file, const std::string& dest) {
  unpacked u;
  u.file = &file;
  const std::string local = paths::Join(dest, file.Path);
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, idx, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    u.err = errors::New(fmt::format("fast-load archive entry {}: {}", name, zip_strerror(za)));
    return u;
  }
  ZipEntryFile f;
  f.zf = zip_fopen_index(za, idx, 0);
  if (!f.zf) {
    u.err = errors::New(fmt::format("open fast-load archive entry {}: {}", name, zip_strerror(za)));
    return u;
  }
  if ((u.err = paths::MkdirAll(paths::Dir(local), 0777))) return u;
  const std::string tmp = fsx::TempSibling(local);
  fsx::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    u.err = paths::SysError("open", local, errno);
    return u;
  }
  auto fail = [&](errors::Error err) {
    ::unlink(tmp.c_str());
    u.err = std::move(err);
    return u;
  };
  thread_local std::unique_ptr<char[]> buf(new char[digest::hashBlockSize]);
  const uint64_t declared = st.size;
  const uint64_t listed = file.Bytes();
  uint64_t got = 0;
  digest::Sha256 hash;
  for (;;) {
    const zip_int64_t r = zip_fread(f.zf, buf.get(), digest::hashBlockSize);
    if (r < 0) return fail(zipFileError(fmt::format("read fast-load archive entry {}", name), f.zf));
    if (r == 0) break;  // the CRC is checked when the reader reaches the entry's end
    got += static_cast<uint64_t>(r);
    if (got > declared) {
      return fail(errors::New(fmt::format("read fast-load archive entry {}: longer than its declared size", name)));
    }
    if (got > listed) {
      ::unlink(tmp.c_str());
      return u;  // damaged, or a bomb
    }
    const std::string_view piece(buf.get(), static_cast<size_t>(r));
    if (auto err = fsx::WriteAll(fd.get(), piece, tmp)) return fail(err);
    if (auto err = hash.Update(piece)) return fail(err);
  }
  if (got < declared)
    return fail(errors::New(fmt::format("read fast-load archive entry {}: unexpected end of data", name)));
  if (auto err = fd.Close(tmp)) return fail(err);
  auto sha = hash.Final();
  if (!sha) return fail(sha.error());
  u.tmp = tmp;
  u.verified = *sha == file.Sha256;
  return u;
}

// Unpacks every entry of the archive that a listed file names, on a few threads with a handle
// each, and hands each to keep in the archive's order. Paths that a file's turn will refuse
// are left alone. The first failure in the archive's order is the result; then the
// temporaries made here are gone.
errors::Error unpackFastLoad(const archiveOpener& open, const std::map<std::string, const File*>& index,
                             const std::string& dest, const std::function<void(const File&, std::string, bool)>& keep) {
  zip_error_t ze;
  zip_error_init(&ze);
  ZipArchive first;
  first.za = open(&ze);
  if (!first.za) return zipError("open fast-load archive", &ze);
  zip_error_fini(&ze);

  // The entries to unpack, in the archive's order; a nameless one fails where it stands.
  struct job {
    zip_uint64_t idx;
    std::string name;
    const File* file;
  };
  std::vector<job> jobs;
  errors::Error listing;
  const zip_int64_t n = zip_get_num_entries(first.za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(first.za, idx, ZIP_FL_ENC_RAW);
    if (!rawName) {
      listing = errors::New(fmt::format("fast-load archive entry {}: {}", i, zip_strerror(first.za)));
      break;
    }
    auto it = index.find(rawName);
    if (it == index.end()) continue;
    const std::string local = paths::Join(dest, it->second->Path);
    if (local == dest || !paths::Within(dest, local) || it->second->Path.find('\0') != std::string::npos) continue;
    jobs.push_back({idx, rawName, it->second});
  }

  std::vector<unpacked> results(jobs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](zip_t* za) {
    for (size_t k; !failed && (k = next++) < jobs.size();) {
      results[k] = unpackEntry(za, jobs[k].idx, jobs[k].name, *jobs[k].file, dest);
      if (results[k].err) failed = true;
    }
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({cores, maxUnpackThreads, std::max<size_t>(jobs.size(), 1)});
  std::vector<ZipArchive> handles(threads > 0 ? threads - 1 : 0);
  std::vector<std::thread> pool;
  for (auto& h : handles) {
    zip_error_t e;
    zip_error_init(&e);
    h.za = open(&e);
    zip_error_fini(&e);
    if (!h.za) break;  // fewer helpers, the same work
    try {
      pool.emplace_back(work, h.za);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(first.za);
  for (auto& t : pool) t.join();

  errors::Error err = listing;
  for (const auto& r : results) {
    if (r.err) {
      err = r.err;
      break;
    }
  }
  if (err) {
    for (const auto& r : results) {
      if (!r.tmp.empty()) ::unlink(r.tmp.c_str());
    }
    return err;
  }
  for (auto& r : results) keep(*r.file, std::move(r.tmp), r.verified);
  return {};
}

// ---- hashing ahead ------------------------------------------------------------------------

template <class T>
int64_t nanos(const T& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<int64_t>(ts.tv_nsec);
}

// The platforms name the precise times differently.
template <class S>
int64_t mtimeOf(const S& st) {
  if constexpr (requires { st.st_mtim; }) {
    return nanos(st.st_mtim);
  } else if constexpr (requires { st.st_mtimespec; }) {
    return nanos(st.st_mtimespec);
  } else {
    return static_cast<int64_t>(st.st_mtime) * 1'000'000'000;
  }
}
template <class S>
int64_t ctimeOf(const S& st) {
  if constexpr (requires { st.st_ctim; }) {
    return nanos(st.st_ctim);
  } else if constexpr (requires { st.st_ctimespec; }) {
    return nanos(st.st_ctimespec);
  } else {
    return static_cast<int64_t>(st.st_ctime) * 1'000'000'000;
  }
}

struct Hashed {
  bool ok = false;
  std::string digest;
  FileStamp stamp;
  int64_t hashedAtNs = 0;
};

Hashed hashAheadOne(const std::string& path) {
  Hashed h;
  h.hashedAtNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Only regular files of their own are hashed ahead (a FIFO in a file's place cannot hold a
  // worker, a link is not followed); anything else is left to the file's turn.
  auto fd = fsx::OpenRegular(path, false);
  if (!fd) return h;
  struct stat before {
  }, after{};
  if (::fstat(fd->get(), &before) == 0) {
    auto sum = digest::HashFd(fd->get(), path);
    if (sum && ::fstat(fd->get(), &after) == 0 && stampOf(after) == stampOf(before)) {
      h.ok = true;
      h.digest = std::move(*sum);
      h.stamp = stampOf(before);
    }
  }
  return h;
}

// Hashes the files at paths ahead of their turn. The large files of the first window (by the
// manifest's sizes, which decide nothing else) start first: started in their turn, one of them
// (a runtime's lib/modules) would still be hashing on one worker long after the others ran out
// of work.
std::unique_ptr<chans::OrderedAhead<Hashed>> hashAhead(std::vector<std::string> paths,
                                                       const std::vector<int64_t>& sizes) {
  const size_t first = std::min(hashAheadWindow, paths.size());
  std::vector<size_t> order;
  order.reserve(first);
  for (size_t i = 0; i < first; ++i) {
    if (sizes[i] >= hashAheadFirstSize) order.push_back(i);
  }
  for (size_t i = 0; i < first; ++i) {
    if (sizes[i] < hashAheadFirstSize) order.push_back(i);
  }
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t n = paths.size();
  return std::make_unique<chans::OrderedAhead<Hashed>>(
      n, hashAheadWindow, std::min(cores, maxHashWorkers),
      [paths = std::move(paths)](size_t i) { return hashAheadOne(paths[i]); }, order);
}

// What a file listed with chunks is found to need ahead of its turn: its digest (of a file at
// its size) and, when damaged, its new content.
struct Ahead {
  Hashed hashed;
  Built built;
};

// ---- free space ---------------------------------------------------------------------------

std::string humanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  for (v /= 1024; v >= 1024 && u + 1 < std::size(units); v /= 1024) ++u;
  return fmt::format("{:.1f} {}", v, units[u]);
}

// Which files a synchronisation of bundle into dest is about to fetch, from the manifest and a
// look at what stands on disk, without hashing: a file missing, not a regular file, or of
// another size than the manifest's. (A damaged file of the right size is found at its turn.)
std::vector<bool> likelyFetches(const Bundle& bundle, const std::string& dest, bool present) {
  std::vector<bool> likely(bundle.Files.size(), true);
  if (!present) return likely;
  for (size_t i = 0; i < bundle.Files.size(); ++i) {
    const File& f = bundle.Files[i];
    struct stat st {};
    const std::string local = paths::Join(dest, f.Path);
    likely[i] = !(::lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == f.Size);
  }
  return likely;
}

// What is about to be fetched against the free space of the file system that takes it, before
// anything is written. A replaced file's new content lies beside the old one until it is
// renamed, so it needs its whole size.
errors::Error checkFreeSpace(const Bundle& bundle, const std::string& dest, bool present,
                             const std::vector<bool>& likely) {
  uint64_t need = 0;
  for (size_t i = 0; i < bundle.Files.size(); ++i) {
    if (likely[i]) need += bundle.Files[i].Bytes();
  }
  if (!present && bundle.FastLoad) need += bundle.FastLoad->Bytes();
  if (need == 0) return {};
  // The destination, or its nearest existing parent.
  std::string dir = dest;
  struct statvfs fs {};
  while (::statvfs(dir.c_str(), &fs) != 0) {
    const std::string up = paths::Dir(dir);
    if (up == dir) return {};  // nothing to measure: the writes will say what is wrong
    dir = up;
  }
  const uint64_t avail = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
  if (need <= avail) return {};
  return errors::New(fmt::format("not enough free space in {} for bundle {}: {} needed, {} available ({} of {} bytes)",
                                 dir, bundle.Code, humanBytes(need), humanBytes(avail), avail, need));
}

// ---- deciding what a file needs -----------------------------------------------------------

bool isRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

enum class Need {
  Nothing,     // intact: PROGRESS_FILE_OK
  Unverified,  // present, not checked: PROGRESS_NO_NEED_TO_VERIFY
  Fetch,       // missing: PROGRESS_FILE_NEW
  Repair,      // damaged or in the way: PROGRESS_FILE_CORRUPT
};

// What must go before the file can be written.
enum class Clear {
  Nothing,
  LinkedDir,   // a symbolic link where one of the file's directories belongs
  BlockedDir,  // another non-directory where one of the file's directories belongs
  Tree,        // a directory in the file's place
  Entry,       // a link or a special file in the file's place
};

struct Plan {
  Need need = Need::Fetch;
  Clear clear = Clear::Nothing;
  std::string clearPath;

  Plan(Need n, Clear c = Clear::Nothing, std::string path = {}) : need(n), clear(c), clearPath(std::move(path)) {}
};

// The levels between dest (exclusive) and filePath (exclusive), outermost first.
std::vector<std::string> levelsBetween(const std::string& dest, const std::string& filePath) {
  std::vector<std::string> levels;
  for (std::string p = paths::Dir(filePath); p != dest && paths::Within(dest, p); p = paths::Dir(p)) {
    levels.push_back(p);
  }
  std::reverse(levels.begin(), levels.end());
  return levels;
}

// Looks at the file and the directories it lies in without changing anything. A link standing
// for one of the bundle's directories is never written through: a bundle's directories are
// real ones. ahead, when given, is the file's digest taken ahead of its turn; it counts only
// while the file still looks as it did then.
errors::Result<Plan> planFile(const File& file, const std::string& filePath, const std::string& dest, bool verify,
                              const Hashed* ahead) {
  for (const std::string& level : levelsBetween(dest, filePath)) {
    struct stat st {};
    if (::lstat(level.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Plan{Need::Fetch};
      return errors::Fail(paths::SysError("lstat", level, errno));
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) return Plan{Need::Fetch, Clear::LinkedDir, level};
    // A file where a directory belongs (a bundle that turned a file into a directory) is
    // replaced like a directory standing in a file's place.
    return Plan{Need::Repair, Clear::BlockedDir, level};
  }

  struct stat st {};
  if (::lstat(filePath.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) return Plan{Need::Fetch};
    return errors::Fail(paths::SysError("lstat", filePath, e));
  }
  if (!verify) return Plan{Need::Unverified};
  if (S_ISDIR(st.st_mode)) return Plan{Need::Repair, Clear::Tree, filePath};
  // Content is a regular file of the bundle's own: a link is never followed (it may lead
  // outside the base path, or nowhere), and a FIFO or a device would block or never end.
  if (!S_ISREG(st.st_mode)) return Plan{Need::Repair, Clear::Entry, filePath};
  // A chunk list tiles exactly Size bytes, so an entry with one gives its size for certain, and
  // a content of another size is damaged without reading it (it may be gigabytes, and it is
  // read again to cut it). Other entries' sizes decide nothing here: older publishers' may be
  // wrong.
  if (UsableChunks(file) && st.st_size != file.Size) return Plan{Need::Repair};

  errors::Result<std::string> sum;
  if (ahead && ahead->ok && aheadStillValid(ahead->stamp, stampOf(st), ahead->hashedAtNs)) {
    sum = ahead->digest;
  } else if (auto fd = fsx::OpenRegular(filePath, false)) {
    sum = digest::HashFd(fd->get(), filePath);
  } else {
    sum = errors::Fail(fd.error());
  }
  if (!sum) return errors::Fail(sum.error());
  return Plan{*sum == file.Sha256 ? Need::Nothing : Need::Repair};
}

// ---- meeting the needs --------------------------------------------------------------------

errors::Error clearFor(const Plan& plan) {
  switch (plan.clear) {
    case Clear::Nothing:
      return {};
    case Clear::LinkedDir:
    case Clear::BlockedDir:
    case Clear::Entry:
      if (::unlink(plan.clearPath.c_str()) != 0 && errno != ENOENT)
        return paths::SysError("remove", plan.clearPath, errno);
      return {};
    case Clear::Tree:
      return paths::RemoveAll(plan.clearPath);
  }
  return {};
}

// Meets what plan says the file needs, with its reports. A file whose old content stands in its
// place is built from chunks where its entry lists them, and fetched whole when that fails.
errors::Error applyPlan(Updater& u, const BundlePtr& bundle, const File& file, const Plan& plan,
                        const std::string& filePath, const StatePtr& state, const ProgressCallbackFunc& callbackFunc,
                        Transfers* fetches, size_t key, const ChunkIndex& known, Built& built) {
  switch (plan.need) {
    case Need::Nothing:
      state->DownloadedSize.fetch_add(file.Bytes());
      callbackFunc(PROGRESS_FILE_OK, state);
      return {};
    case Need::Unverified:
      callbackFunc(PROGRESS_NO_NEED_TO_VERIFY, state);
      return {};
    case Need::Fetch:
      // A link in the way goes first, silently: the file below it was never there.
      if (auto err = clearFor(plan)) return err;
      callbackFunc(PROGRESS_FILE_NEW, state);
      break;
    case Need::Repair:
      callbackFunc(PROGRESS_FILE_CORRUPT, state);
      if (auto err = clearFor(plan)) return err;
      break;
  }
  if (!fetches) {
    if (plan.need == Need::Repair && plan.clear == Clear::Nothing && UsableChunks(file)) {
      auto err = built.tried() ? u.placeBuilt(bundle, file, built, filePath, state, callbackFunc)
                               : u.PatchFromChunks(bundle, file, filePath, known, state, callbackFunc);
      if (!err) return {};
      logging::Warn("Fetching the whole file", {logging::F("path", file.Path), logging::Err(err)});
    }
    return u.FetchInto(bundle, file, filePath, state, callbackFunc);
  }
  // Fetched ahead of its turn.
  if (auto err = paths::MkdirAll(paths::Dir(filePath), 0777)) return err;
  auto got = u.finishDownload(*fetches, key, file, state, callbackFunc);
  if (!got) return got.error();
  return u.placeDownload(bundle, file, *got, filePath);
}

}  // namespace

namespace {

// ---- clean-up -----------------------------------------------------------------------------

struct Listed {
  std::unordered_set<std::string> names;  // paths relative to the destination
  std::vector<std::string> localPaths;    // where the listed files are
};

errors::Error cleanUp(const std::string& dest, const Listed& listed, const StatePtr& state,
                      const ProgressCallbackFunc& callbackFunc) {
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
    state->SetFilePath(rel);
    callbackFunc(PROGRESS_FILE_REMOVED, state);
    if (::unlink(path.c_str()) != 0) {
      failure = paths::SysError("remove", path, errno);
      return paths::Walk::Stop;
    }
    return paths::Walk::Continue;
  });
  return failure;
}

}  // namespace

FileStamp stampOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          mtimeOf(st), ctimeOf(st)};
}

bool aheadStillValid(const FileStamp& then, const FileStamp& now, int64_t hashedAtNs) {
  return then == now && then.ctimeNs < hashedAtNs - racyWindow.count();
}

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

errors::Error Updater::SyncTo(const BundlePtr& bundle, const std::string& destination, SyncMode mode,
                              const ProgressCallbackFunc& callbackFunc) {
  if (!bundle) return errors::New("no manifest to synchronise");
  const std::vector<File>& list = bundle->Files;
  auto state = std::make_shared<ProgressCallbackState>(bundle);
  const std::string dest = paths::Clean(destination);

  if (mode.remove) {
    callbackFunc(PROGRESS_BUNDLE_REMOVED, state);
    return paths::RemoveAll(dest);
  }

  struct stat st {};
  const bool present = ::lstat(dest.c_str(), &st) == 0;
  // What the fast-load archive gave and no file's turn took goes when the call ends.
  struct dropUnplaced {
    Updater& u;
    ~dropUnplaced() { u.dropTemporaries(); }
  } unplacedGo{*this};
  // Paths are checked at each file's turn, so a bad one still ends the run where it stands.
  std::vector<std::string> locals;
  locals.reserve(list.size());
  for (const auto& f : list) locals.push_back(paths::Join(dest, f.Path));
  std::vector<bool> likely;
  if (!present || mode.verify) likely = likelyFetches(*bundle, dest, present);
  // Where the files built from chunks may find chunks besides their old content: in the other
  // listed files that stand at their size (each chunk is checked as it is copied, so a file
  // that turns out damaged costs nothing but that chunk's fetch).
  ChunkIndex known;
  // The files listed with chunks whose old content stands in their place are hashed, and when
  // damaged built, ahead of their turn, a few at once, each into its temporary; their turns
  // put them in place.
  std::vector<size_t> builds;
  std::vector<size_t> buildOf(list.size(), SIZE_MAX);
  if (present && mode.verify) {
    for (size_t i = 0; i < list.size(); ++i) {
      const File& f = list[i];
      const std::string& local = locals[i];
      if (!UsableChunks(f) || local == dest || !paths::Within(dest, local) || f.Path.find('\0') != std::string::npos ||
          !isRegular(local)) {
        continue;
      }
      if (!likely[i]) {
        for (const auto& k : f.Chunks->List) {
          known.try_emplace(k.Sha256,
                            ChunkPlace{local, static_cast<uint64_t>(k.Offset), static_cast<uint64_t>(k.Size)});
        }
      }
      if (!opts_.sequentialVerify && opts_.fetchAhead > 0) {
        buildOf[i] = builds.size();
        builds.push_back(i);
      }
    }
  }
  // Only present files are hashed: those of a destination that was there before this run, and
  // of them only those that may be intact (see planFile on files listed with chunks) and that
  // no build ahead takes.
  std::unique_ptr<chans::OrderedAhead<Hashed>> ahead;
  if (present && mode.verify && list.size() > 1 && !opts_.sequentialVerify) {
    std::vector<std::string> inside;
    inside.reserve(locals.size());
    for (size_t i = 0; i < locals.size(); ++i) {
      const std::string& l = locals[i];
      const bool elsewhere = (likely[i] && UsableChunks(list[i])) || buildOf[i] != SIZE_MAX;
      inside.push_back(l == dest || !paths::Within(dest, l) || elsewhere ? std::string() : l);
    }
    std::vector<int64_t> sizes;
    sizes.reserve(list.size());
    for (const auto& f : list) sizes.push_back(f.Size);
    ahead = hashAhead(std::move(inside), sizes);
  }
  if (!likely.empty()) {
    if (auto err = checkFreeSpace(*bundle, dest, present, likely)) return err;
  }
  if (!present && bundle->FastLoad) {
    auto fastState = std::make_shared<ProgressCallbackState>(bundle);
    callbackFunc(PROGRESS_FASTLOAD, fastState);
    fastState->TotalSize.store(bundle->FastLoad->Bytes());
    // The archive goes to disk, never whole into memory, and is gone once unpacked.
    std::string archivePath;
    Bytes inMemory;
    if (auto held = contents_.find(&*bundle->FastLoad); held != contents_.end() && held->second.memory) {
      auto archive = FetchFile(bundle, *bundle->FastLoad, fastState, callbackFunc);
      if (!archive) return archive.error();
      inMemory = *archive;
    } else {
      auto got = downloadToDisk(*bundle->FastLoad, dest, fastState, callbackFunc);
      if (!got) return got.error();
      archivePath = *got;
    }
    struct removeArchive {
      const std::string& path;
      ~removeArchive() {
        if (!path.empty()) ::unlink(path.c_str());
      }
    } archiveGoes{archivePath};
    const archiveOpener open = [&](zip_error_t* ze) -> zip_t* {
      zip_source_t* src = inMemory ? zip_source_buffer_create(inMemory->data(), inMemory->size(), 0, ze)
                                   : zip_source_file_create(archivePath.c_str(), 0, -1, ze);
      if (!src) return nullptr;
      zip_t* za = zip_open_from_source(src, ZIP_RDONLY, ze);
      if (!za) zip_source_free(src);
      return za;
    };
    // By path, the last record of a path wins.
    std::map<std::string, const File*> index;
    for (const auto& f : list) index[f.Path] = &f;
    if (auto err = unpackFastLoad(open, index, dest, [&](const File& f, std::string path, bool verified) {
          rememberFile(bundle, f, std::move(path), true, verified);
        })) {
      // The destination was not there before: what the unpacking made of it goes.
      (void)paths::RemoveAll(dest);
      return err;
    }
  } else if (present && !mode.verify) {
    callbackFunc(PROGRESS_NO_NEED_TO_VERIFY, state);
    return {};
  }

  if (auto err = paths::MkdirAll(dest, 0777)) return err;

  uint64_t total = 0;
  for (const auto& f : list) total += f.Bytes();
  state->TotalSize.fetch_add(total);

  // The files that will be fetched go ahead of their turn, several at once, into their partials;
  // each is taken, verified and placed at its turn. What still runs when the call ends stops and
  // stays for a resume.
  std::unique_ptr<Transfers> fetches;
  size_t nextFetch = 0;
  if (opts_.fetchAhead > 0 && !likely.empty()) fetches = std::make_unique<Transfers>(engine(), state);
  // Up to fetchAhead downloads run at once, however far ahead they lie (a large file at its
  // turn does not hold the others up), and at most twice that many wait to be taken.
  auto fetchAhead = [&] {
    for (; nextFetch < list.size() && fetches->Running() < opts_.fetchAhead && fetches->Held() < 2 * opts_.fetchAhead;
         ++nextFetch) {
      const File& f = list[nextFetch];
      const std::string& local = locals[nextFetch];
      if (!likely[nextFetch] || contents_.contains(&f) || local == dest || !paths::Within(dest, local) ||
          f.Path.find('\0') != std::string::npos || (UsableChunks(f) && isRegular(local))) {
        continue;  // (an old content to build from chunks is updated at its turn)
      }
      // Only into the launcher's folder: nothing under the destination changes before its turn.
      (void)startDownload(*fetches, nextFetch, f, local, false, nullptr);
    }
  };
  if (fetches) fetches->OnWait(fetchAhead);

  std::unique_ptr<chans::OrderedAhead<Ahead>> built;
  if (!builds.empty()) {
    (void)engine();  // made here, before the builders share it
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    built = std::make_unique<chans::OrderedAhead<Ahead>>(
        builds.size(), maxBuildsAhead, std::min(cores, maxBuildsAhead), [&, state](size_t k) -> Ahead {
          const size_t i = builds[k];
          const File& f = list[i];
          Ahead a;
          struct stat fst {};
          if (::lstat(locals[i].c_str(), &fst) == 0 && fst.st_size == f.Size) a.hashed = hashAheadOne(locals[i]);
          // Only what the file's turn will build: damaged, below real directories of its own.
          auto plan = planFile(f, locals[i], dest, true, &a.hashed);
          if (plan && plan->need == Need::Repair && plan->clear == Clear::Nothing) {
            a.built = buildFromChunks(f, locals[i], known, state, nullptr);
          }
          return a;
        });
  }

  Listed listed;
  listed.localPaths.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const File& f = list[i];
    const std::string& local = locals[i];
    if (fetches) {
      nextFetch = std::max(nextFetch, i);  // what the window could not take earlier comes at its turn
      fetchAhead();
    }
    if (local == dest || !paths::Within(dest, local)) {
      return errors::New(fmt::format("refuse manifest file {}: its path leads outside the destination {}",
                                     errors::Quote(f.Path), dest));
    }
    // The system would read the path only up to the NUL: "..\0" names the destination's parent.
    if (f.Path.find('\0') != std::string::npos) {
      return errors::New(fmt::format("refuse manifest file {}: its path holds a NUL byte", errors::Quote(f.Path)));
    }
    const Hashed hashed = ahead ? ahead->Take(i) : Hashed{};

    state->SetFilePath(f.Path);
    callbackFunc(PROGRESS_FILE, state);
    Ahead pre = built && buildOf[i] != SIZE_MAX ? built->Take(buildOf[i]) : Ahead{};
    const Hashed& digestAhead = pre.hashed.ok ? pre.hashed : hashed;
    auto plan = planFile(f, local, dest, mode.verify, ahead || pre.hashed.ok ? &digestAhead : nullptr);
    if (!plan) return plan.error();
    // Fetched ahead for nothing (it was whole after all): stopped, kept for whoever wants it.
    if (fetches && fetches->Started(i) && (plan->need == Need::Nothing || plan->need == Need::Unverified)) {
      fetches->Drop(i);
    }
    auto err = applyPlan(*this, bundle, f, *plan, local, state, callbackFunc,
                         fetches && fetches->Started(i) ? fetches.get() : nullptr, i, known, pre.built);
    // A build its turn did not use takes back what it counted.
    state->DownloadedSize.fetch_sub(std::min(pre.built.counted, state->DownloadedSize.load()));
    if (err) return err;

    auto rel = paths::Rel(dest, local);
    listed.names.insert(rel ? *rel : f.Path);
    listed.localPaths.push_back(local);
  }
  ahead.reset();
  built.reset();
  fetches.reset();

  return cleanUp(dest, listed, state, callbackFunc);
}

}  // namespace veldan::updater
