// Manifest decoding and bundle synchronisation.
#include "internal/updater/bundle.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <thread>
#include <unordered_set>

#include "internal/chans/chan.hpp"

#include "internal/jsonx/jsonx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/detail.hpp"

namespace veldan::updater {
namespace {

uint64_t nonNegative(int64_t v) { return v > 0 ? static_cast<uint64_t>(v) : 0; }

errors::Result<FilePtr> decodeFile(const jsonx::Json& v, const std::string& what) {
  auto obj = jsonx::Object::From(v, what);
  if (!obj) return errors::Fail(obj.error());
  auto f = std::make_shared<File>();
  for (auto err : {obj->Get("Path", f->Path), obj->Get("Url", f->Url), obj->Get("Size", f->Size),
                   obj->Get("Sha256", f->Sha256)}) {
    if (err) return errors::Fail(err);
  }
  return f;
}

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

// Fills the cache of every file of the bundle that the archive holds; nothing is verified or
// written here. The archive is read where it lies in memory.
errors::Error unpackFastLoad(const std::string& archive, const std::map<std::string, FilePtr>& index) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &ze);
  if (!src) return zipError("open fast-load archive", &ze);
  ZipArchive a;
  a.za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!a.za) {
    zip_source_free(src);
    return zipError("open fast-load archive", &ze);
  }
  zip_error_fini(&ze);

  const zip_int64_t n = zip_get_num_entries(a.za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(a.za, idx, ZIP_FL_ENC_RAW);
    if (!rawName) return errors::New(fmt::format("fast-load archive entry {}: {}", i, zip_strerror(a.za)));
    const std::string name(rawName);
    auto it = index.find(name);
    if (it == index.end()) continue;

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(a.za, idx, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
      return errors::New(fmt::format("fast-load archive entry {}: {}", name, zip_strerror(a.za)));
    }
    ZipEntryFile f;
    f.zf = zip_fopen_index(a.za, idx, 0);
    if (!f.zf) return errors::New(fmt::format("open fast-load archive entry {}: {}", name, zip_strerror(a.za)));

    std::string content;
    errors::Error readErr;
    const auto size = static_cast<size_t>(st.size);
    try {
      // Some library versions hand the callback the capacity, not the size asked for.
      content.resize_and_overwrite(size, [&](char* p, size_t) {
        size_t got = 0;
        while (got < size) {
          const zip_int64_t r = zip_fread(f.zf, p + got, size - got);
          if (r < 0) {
            readErr = zipFileError(fmt::format("read fast-load archive entry {}", name), f.zf);
            break;
          }
          if (r == 0) {
            readErr = errors::New(fmt::format("read fast-load archive entry {}: unexpected end of data", name));
            break;
          }
          got += static_cast<size_t>(r);
        }
        return got;
      });
    } catch (const std::exception&) {
      return errors::New(fmt::format("read fast-load archive entry {}: out of memory", name));
    }
    if (readErr) return readErr;
    // The CRC is checked when the reader reaches the entry's end.
    char probe;
    const zip_int64_t tail = zip_fread(f.zf, &probe, 1);
    if (tail < 0) return zipFileError(fmt::format("read fast-load archive entry {}", name), f.zf);
    if (tail > 0) return errors::New(fmt::format("read fast-load archive entry {}: longer than its declared size", name));
    it->second->bytes = std::make_shared<const std::string>(std::move(content));
  }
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
  h.hashedAtNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  // Non-blocking, so that a FIFO in a file's place cannot hold a worker; only regular files
  // are hashed ahead, anything else is left to the file's turn.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return h;
  struct stat before {}, after {};
  if (::fstat(fd, &before) == 0 && S_ISREG(before.st_mode)) {
    auto digest = hashFd(fd, path);
    if (digest && ::fstat(fd, &after) == 0 && stampOf(after) == stampOf(before)) {
      h.ok = true;
      h.digest = std::move(*digest);
      h.stamp = stampOf(before);
    }
  }
  ::close(fd);
  return h;
}

// Hashes the files at paths on a few threads, a bounded number ahead of the caller, who takes
// every result in order with take(). Files are started in order, but for the large ones of the
// first window by sizes (the manifest's, which decide nothing else).
class hashAhead {
 public:
  hashAhead(std::vector<std::string> paths, const std::vector<int64_t>& sizes)
      : paths_(std::move(paths)), promises_(paths_.size()), jobs_(hashAheadWindow) {
    futures_.reserve(paths_.size());
    for (auto& p : promises_) futures_.push_back(p.get_future());
    // Started in their turn, one of them (a runtime's lib/modules) would still be hashing on
    // one worker long after the others ran out of work.
    const size_t first = std::min(hashAheadWindow, paths_.size());
    for (size_t i = 0; i < first; ++i) {
      if (sizes[i] >= hashAheadFirstSize) jobs_.Send(i);
    }
    for (size_t i = 0; i < first; ++i) {
      if (sizes[i] < hashAheadFirstSize) jobs_.Send(i);
    }
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t n = std::min({cores, maxHashWorkers, paths_.size()});
    try {
      for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for; with none at all the results come from the caller.
    }
  }
  ~hashAhead() {
    cancelled_ = true;
    jobs_.Close();
    for (auto& t : workers_) t.join();
  }
  hashAhead(const hashAhead&) = delete;
  hashAhead& operator=(const hashAhead&) = delete;

  // The result for file i; call for every file, in order.
  Hashed take(size_t i) {
    if (workers_.empty()) return {};
    Hashed h = futures_[i].get();
    if (i + hashAheadWindow < paths_.size()) jobs_.Send(i + hashAheadWindow);
    return h;
  }

 private:
  void work() {
    while (auto i = jobs_.Recv()) {
      Hashed h;
      try {
        if (!cancelled_) h = hashAheadOne(paths_[*i]);
      } catch (const std::exception&) {
        // Left to the file's turn.
      }
      promises_[*i].set_value(std::move(h));
    }
  }

  const std::vector<std::string> paths_;
  std::vector<std::promise<Hashed>> promises_;
  std::vector<std::future<Hashed>> futures_;
  chans::Chan<size_t> jobs_;
  std::atomic<bool> cancelled_{false};
  std::vector<std::thread> workers_;
};

// ---- per-file step ------------------------------------------------------------------------

// Removes what stands in the way of filePath's parent directories: a non-directory at one of
// the levels between dest (exclusive) and filePath.
errors::Error clearAncestors(const std::string& dest, const std::string& filePath) {
  std::vector<std::string> levels;
  for (std::string p = paths::Dir(filePath); p != dest && paths::Within(dest, p); p = paths::Dir(p)) {
    levels.push_back(p);
  }
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return paths::SysError("lstat", *it, errno);
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (::unlink(it->c_str()) != 0) return paths::SysError("remove", *it, errno);
    return {};
  }
  return {};
}

// Removes a symbolic link that stands where one of filePath's directories belongs, at a level
// between dest (exclusive) and filePath, so that no write is carried through it to wherever it
// points. Only the link goes, as the clean-up pass would take it anyway: a bundle's directories
// are real ones. Other entries are left to the caller.
errors::Error unlinkLinkedAncestors(const std::string& dest, const std::string& filePath) {
  std::vector<std::string> levels;
  for (std::string p = paths::Dir(filePath); p != dest && paths::Within(dest, p); p = paths::Dir(p)) {
    levels.push_back(p);
  }
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    struct stat st {};
    if (::lstat(it->c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return paths::SysError("lstat", *it, errno);
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode) && ::unlink(it->c_str()) != 0) return paths::SysError("remove", *it, errno);
    return {};
  }
  return {};
}

// ahead, when given, is the file's digest taken ahead of its turn; it counts only while the
// file still looks as it did then.
errors::Error processFile(File& file, const std::string& filePath, const std::string& dest, bool verify,
                          const StatePtr& callbackState, const ProgressCallbackFunc& callbackFunc,
                          const Hashed* ahead = nullptr) {
  callbackState->SetFilePath(file.Path);
  callbackFunc(PROGRESS_FILE, callbackState);
  if (auto err = unlinkLinkedAncestors(dest, filePath)) return err;

  struct stat st {};
  if (::lstat(filePath.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT) {
      callbackFunc(PROGRESS_FILE_NEW, callbackState);
      return file.DownloadTo(filePath, callbackState, callbackFunc);
    }
    if (e == ENOTDIR) {
      // A file stands where one of this file's directories belongs (a bundle that turned a
      // file into a directory): it is replaced like a directory standing in a file's place.
      callbackFunc(PROGRESS_FILE_CORRUPT, callbackState);
      if (auto err = clearAncestors(dest, filePath)) return err;
      return file.DownloadTo(filePath, callbackState, callbackFunc);
    }
    return paths::SysError("lstat", filePath, e);
  }
  if (!verify) {
    callbackFunc(PROGRESS_NO_NEED_TO_VERIFY, callbackState);
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    callbackFunc(PROGRESS_FILE_CORRUPT, callbackState);
    if (auto err = paths::RemoveAll(filePath)) return err;
    return file.DownloadTo(filePath, callbackState, callbackFunc);
  }
  errors::Result<std::string> digest;
  struct stat now {};
  if (ahead && ahead->ok && ::stat(filePath.c_str(), &now) == 0 &&
      aheadStillValid(ahead->stamp, stampOf(now), ahead->hashedAtNs)) {
    digest = ahead->digest;
  } else {
    digest = hashFile(filePath);
  }
  if (!digest) return digest.error();
  if (*digest == file.Sha256) {
    callbackState->DownloadedSize.fetch_add(nonNegative(file.Size));
    callbackFunc(PROGRESS_FILE_OK, callbackState);
    return {};
  }
  callbackFunc(PROGRESS_FILE_CORRUPT, callbackState);
  return file.DownloadTo(filePath, callbackState, callbackFunc);
}

// ---- clean-up -----------------------------------------------------------------------------

struct Listed {
  std::unordered_set<std::string> names;   // paths relative to the destination
  std::vector<std::string> localPaths;     // where the listed files are
};

errors::Error cleanUp(const std::string& dest, const Listed& listed, const StatePtr& state,
                      const ProgressCallbackFunc& callbackFunc) {
  // A destination that is a link to a directory is walked through, not taken for a stray.
  std::string root = dest;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(dest.c_str(), nullptr)) {
      root = real;
      std::free(real);
    }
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

bool sequentialVerify() {
  const char* v = std::getenv("VELDAN_SEQUENTIAL_VERIFY");
  return v && std::string_view(v) == "1";
}

bool keepOnCleanup(const std::string& rel, FileID id, const std::unordered_set<std::string>& listed,
                   const std::set<FileID>& listedIDs, bool caseInsensitive) {
  if (listed.contains(rel)) return true;
  return caseInsensitive && listedIDs.contains(id);
}

bool caseInsensitiveDir(const std::string& dir) {
  const std::string probe = paths::Join(dir, paths::Base(tempSibling(dir + "/case-probe")));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  std::string upper = probe;
  for (size_t i = upper.size() - paths::Base(probe).size(); i < upper.size(); ++i) {
    if (upper[i] >= 'a' && upper[i] <= 'z') upper[i] = static_cast<char>(upper[i] - 32);
  }
  struct stat a {}, b {};
  const bool same = ::lstat(probe.c_str(), &a) == 0 && ::lstat(upper.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
                    a.st_ino == b.st_ino;
  ::unlink(probe.c_str());
  return same;
}

// ---- Bundle -------------------------------------------------------------------------------

void Bundle::Index() {
  index.clear();
  for (const auto& f : Files) {
    f->client = client;
    index[f->Path] = f;
  }
  if (FastLoad) FastLoad->client = client;
}

errors::Result<BundlePtr> DecodeBundle(std::string_view body) {
  auto doc = jsonx::ParseFirst(body);
  if (!doc) return errors::Fail(doc.error());
  if (doc->is_null()) return errors::Fail(errors::New("manifest is null"));
  auto obj = jsonx::Object::From(*doc, "Bundle");
  if (!obj) return errors::Fail(obj.error());

  auto b = std::make_shared<Bundle>();
  for (auto err : {obj->Get("ManifestVersion", b->ManifestVersion), obj->Get("Version", b->Version),
                   obj->Get("Name", b->Name), obj->Get("Code", b->Code), obj->Get("Executable", b->Executable)}) {
    if (err) return errors::Fail(err);
  }
  if (const jsonx::Json* fl = obj->Find("FastLoad")) {
    auto f = decodeFile(*fl, "Bundle.FastLoad");
    if (!f) return errors::Fail(f.error());
    b->FastLoad = *f;
  }
  if (const jsonx::Json* files = obj->Find("Files")) {
    if (!files->is_array()) return errors::Fail(jsonx::TypeError(*files, "Bundle", "Files", "[]File"));
    b->Files.reserve(files->size());
    for (size_t i = 0; i < files->size(); ++i) {
      const jsonx::Json& e = (*files)[i];
      if (e.is_null()) return errors::Fail(errors::New(fmt::format("Bundle.Files[{}] is null", i)));
      auto f = decodeFile(e, "Bundle.Files");
      if (!f) return errors::Fail(f.error());
      b->Files.push_back(*f);
    }
  }
  return b;
}

errors::Error Bundle::SyncTo(const std::string& basePath, const std::vector<FilePtr>* files, bool del, bool verify,
                             const ProgressCallbackFunc& callbackFunc) {
  const std::vector<FilePtr>& list = files ? *files : Files;
  for (const auto& f : list) {
    if (!f) return errors::New("file list holds an empty record");
  }
  // A bundle that no shared pointer owns is lent to its states for the call's duration.
  BundlePtr self = weak_from_this().lock();
  if (!self) self = BundlePtr(BundlePtr(), this);
  auto state = std::make_shared<ProgressCallbackState>(self);
  const std::string dest = paths::Clean(basePath);

  if (del) {
    callbackFunc(PROGRESS_BUNDLE_REMOVED, state);
    return paths::RemoveAll(dest);
  }

  struct stat st {};
  const bool present = ::lstat(dest.c_str(), &st) == 0;
  if (!present && FastLoad) {
    auto fastState = std::make_shared<ProgressCallbackState>(self);
    callbackFunc(PROGRESS_FASTLOAD, fastState);
    fastState->TotalSize.store(nonNegative(FastLoad->Size));
    Bytes archive;
    if (auto err = FastLoad->GetBytes(fastState, callbackFunc, archive)) return err;
    if (auto err = unpackFastLoad(*archive, index)) return err;
  } else if (present && !verify) {
    callbackFunc(PROGRESS_NO_NEED_TO_VERIFY, state);
    return {};
  }

  if (auto err = paths::MkdirAll(dest, 0777)) return err;

  uint64_t total = 0;
  for (const auto& f : list) total += nonNegative(f->Size);
  state->TotalSize.fetch_add(total);

  // Paths are checked at each file's turn, so a bad one still ends the run where it stands.
  std::vector<std::string> locals;
  locals.reserve(list.size());
  for (const auto& f : list) locals.push_back(paths::Join(dest, f->Path));
  // Only present files are hashed: those of a destination that was there before this run.
  std::unique_ptr<hashAhead> ahead;
  if (present && verify && list.size() > 1 && !sequentialVerify()) {
    std::vector<std::string> inside;
    inside.reserve(locals.size());
    for (const auto& l : locals) inside.push_back(l == dest || !paths::Within(dest, l) ? std::string() : l);
    std::vector<int64_t> sizes;
    sizes.reserve(list.size());
    for (const auto& f : list) sizes.push_back(f->Size);
    ahead = std::make_unique<hashAhead>(std::move(inside), sizes);
  }

  Listed listed;
  listed.localPaths.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& f = list[i];
    const std::string& local = locals[i];
    if (local == dest || !paths::Within(dest, local)) {
      return errors::New(
          fmt::format("refuse manifest file {}: its path leads outside the destination {}", errors::Quote(f->Path), dest));
    }
    // The system would read the path only up to the NUL: "..\0" names the destination's parent.
    if (f->Path.find('\0') != std::string::npos) {
      return errors::New(fmt::format("refuse manifest file {}: its path holds a NUL byte", errors::Quote(f->Path)));
    }
    const Hashed hashed = ahead ? ahead->take(i) : Hashed{};
    if (auto err = processFile(*f, local, dest, verify, state, callbackFunc, ahead ? &hashed : nullptr)) return err;
    auto rel = paths::Rel(dest, local);
    listed.names.insert(rel ? *rel : f->Path);
    listed.localPaths.push_back(local);
  }
  ahead.reset();

  return cleanUp(dest, listed, state, callbackFunc);
}

}  // namespace veldan::updater
