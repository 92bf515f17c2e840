#include "internal/updater/plan.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/chans/joined.hpp"
#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/chunked.hpp"
#include "internal/updater/updater.hpp"

namespace veldan::updater {

using manifest::Bundle;
using manifest::File;

namespace {

std::string humanBytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  for (v /= 1024; v >= 1024 && u + 1 < std::size(units); v /= 1024) ++u;
  return fmt::format("{:.1f} {}", v, units[u]);
}

// The levels between dest (exclusive) and filePath (exclusive), outermost first.
std::vector<std::string> levelsBetween(std::string_view dest, const std::string& filePath) {
  std::vector<std::string> levels;
  for (std::string p = paths::Dir(filePath); p != dest && paths::Within(dest, p); p = paths::Dir(p)) {
    levels.push_back(p);
  }
  std::reverse(levels.begin(), levels.end());
  return levels;
}

}  // namespace

bool KnownDirs::Has(std::string_view dir) const {
  return (!last_.empty() && last_ == dir) || dirs_.find(dir) != dirs_.end();
}

void KnownDirs::Add(std::string_view dir) {
  dirs_.emplace(dir);
  last_.assign(dir);
}

void KnownDirs::Forget(std::string_view dir) {
  last_.clear();
  looker_.Forget(dir);
  dirs_.erase(std::string(dir));
  std::string below = std::string(dir) + '/';
  for (auto it = dirs_.lower_bound(below); it != dirs_.end() && it->starts_with(below);) it = dirs_.erase(it);
}

namespace {

// Each level between the root (exclusive) and the file (exclusive), outermost first, as the
// length of its prefix of the file's path; empty when the path does not start with the root
// as a cleaned join makes it (then levelsBetween says).
bool levelEnds(std::string_view root, const std::string& filePath, std::vector<size_t>& ends) {
  ends.clear();
  if (root.empty() || root == "." || !filePath.starts_with(root)) return false;
  size_t from = root.size();
  if (root.back() != '/') {
    if (filePath.size() <= from || filePath[from] != '/') return false;
    ++from;
  }
  for (size_t at = filePath.find('/', from); at != std::string::npos; at = filePath.find('/', at + 1)) {
    ends.push_back(at);
  }
  return true;
}

// What the level at path says of the file below it: nothing (a real directory: go on), or the
// plan.
errors::Result<std::optional<Plan>> lookAtLevel(const std::string& level) {
  auto got = fsx::Lstat(level);
  if (!got) return errors::Fail(got.error());
  if (!*got) return Plan{Need::Fetch};
  const struct stat& st = **got;
  if (S_ISDIR(st.st_mode)) return std::optional<Plan>();
  if (S_ISLNK(st.st_mode)) return Plan{Need::Fetch, Clear::LinkedDir, level};
  // A file where a directory belongs (a bundle that turned a file into a directory) is
  // replaced like a directory standing in a file's place.
  return Plan{Need::Repair, Clear::BlockedDir, level};
}

// A digest taken here against the manifest's, byte for byte: no text per file.
bool same(const digest::Sum& sum, const manifest::Digest& listed) {
  return sum.valid() && listed.Valid() && std::ranges::equal(sum.bytes(), listed.Bytes());
}

}  // namespace

errors::Result<Plan> planFile(const File& file, const paths::Confined& target, bool verify, const Hashed* ahead,
                              KnownDirs* known) {
  const std::string& filePath = target.Path();
  thread_local std::vector<size_t> ends;
  if (levelEnds(target.Root(), filePath, ends)) {
    // Below the deepest level known to be a real directory, each level is looked at.
    size_t first = 0;
    if (known) {
      for (size_t k = ends.size(); k > 0; --k) {
        if (known->Has(std::string_view(filePath).substr(0, ends[k - 1]))) {
          first = k;
          break;
        }
      }
    }
    thread_local std::string level;
    for (size_t k = first; k < ends.size(); ++k) {
      level.assign(filePath, 0, ends[k]);
      auto seen = lookAtLevel(level);
      if (!seen) return errors::Fail(seen.error());
      if (*seen) return std::move(**seen);
      if (known) known->Add(level);
    }
  } else {
    for (const std::string& level : levelsBetween(target.Root(), filePath)) {
      auto seen = lookAtLevel(level);
      if (!seen) return errors::Fail(seen.error());
      if (*seen) return std::move(**seen);
    }
  }

  auto got = known ? known->Lstat(filePath) : fsx::Lstat(filePath);
  if (!got) return errors::Fail(got.error());
  if (!*got) return Plan{Need::Fetch};
  const struct stat& st = **got;
  if (!verify) return Plan{Need::Unverified};
  if (S_ISDIR(st.st_mode)) return Plan{Need::Repair, Clear::Tree, filePath};
  // Content is a regular file of the bundle's own: a link is never followed (it may lead
  // outside the base path, or nowhere), and a FIFO or a device would block or never end.
  if (!S_ISREG(st.st_mode)) return Plan{Need::Repair, Clear::Entry, filePath};
  // A chunk list tiles exactly Size bytes, so an entry with one gives its size for certain, and
  // a content of another size is damaged without reading it (it may be gigabytes, and it is
  // read again to cut it). Other entries' sizes decide nothing here: older publishers' may be
  // wrong.
  if (usableChunks(file) && st.st_size != file.Size) return Plan{Need::Repair};

  if (ahead && ahead->ok && aheadStillValid(ahead->stamp, stampOf(st), ahead->hashedAtNs)) {
    return Plan{same(ahead->digest, file.Sha256) ? Need::Nothing : Need::Repair};
  }
  auto opened = fsx::OpenRegularToRead(filePath);
  if (!opened) return errors::Fail(opened.error());
  auto sum = digest::HashFdSum(opened->fd.get(), opened->st.st_size, filePath);
  if (!sum) return errors::Fail(sum.error());
  return Plan{same(*sum, file.Sha256) ? Need::Nothing : Need::Repair};
}

errors::Result<bool> Intact(const File& file, const paths::Confined& target) {
  auto plan = planFile(file, target, true, nullptr);
  if (!plan) return errors::Fail(plan.error());
  return plan->need == Need::Nothing;
}

bool isRegular(const std::string& path) {
  auto st = fsx::Lstat(path);
  return st && *st && S_ISREG((*st)->st_mode);
}

namespace {
// Bundles of at least this many files are looked at on several threads.
constexpr size_t likelyParallelFrom = 2048;

// Whether the file at path is to be fetched by the look before the run.
bool likelyAt(const File& f, const std::string& path, fsx::Looker* looker = nullptr) {
  auto st = looker ? looker->Lstat(path) : fsx::Lstat(path);
  // Of an unknown size only the hash at its turn says whether a regular file is to be fetched.
  const bool regular = st && *st && S_ISREG((*st)->st_mode);
  return !(regular && ((*st)->st_size == f.Size || !f.SizeKnown()));
}

// work(begin, end) over 0..n in stretches, one a thread, on a few threads when n is large.
void inStretches(size_t n, const std::function<void(size_t, size_t)>& work) {
  const size_t threads =
      n < likelyParallelFrom ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, maxLookThreads);
  auto part = [&](size_t t) { work(n * t / threads, n * (t + 1) / threads); };
  // What a helper threw (short of memory) is thrown here once all have ended, as if this thread
  // had done its stretch.
  std::vector<std::exception_ptr> thrown(threads);
  chans::Joined helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.Start([&, t] {
        try {
          part(t);
        } catch (...) {
          thrown[t] = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      // This thread does what a helper that could not start would have.
      part(t);
    }
  }
  part(0);
  helpers.Join();
  for (const auto& e : thrown) {
    if (e) std::rethrow_exception(e);
  }
}
}  // namespace

std::vector<bool> likelyFetches(const Bundle& bundle, const std::string& dest, bool present) {
  std::vector<bool> likely(bundle.Files.size(), true);
  if (!present) return likely;
  for (size_t i = 0; i < bundle.Files.size(); ++i) {
    likely[i] = likelyAt(bundle.Files[i], paths::Join(dest, bundle.Files[i].Path));
  }
  return likely;
}

Looked lookAll(const Bundle& bundle, const std::string& dest) {
  const size_t n = bundle.Files.size();
  Looked out;
  out.places.assign(n, std::unexpected(paths::Refusal::IsRoot));
  // One byte per file, so that the threads, each on a stretch of its own, never share a word.
  std::vector<char> found(n, 1);
  // The look at many files is one lstat each, on a few threads; the files of a directory mostly
  // come together, so each thread looks names up in the directory it holds open.
  inStretches(n, [&](size_t begin, size_t end) {
    fsx::Looker looker;
    for (size_t i = begin; i < end; ++i) {
      const File& f = bundle.Files[i];
      auto& place = out.places[i] = paths::Confine(dest, f.Path);
      found[i] = place ? likelyAt(f, place->Path(), &looker) : likelyAt(f, paths::Join(dest, f.Path));
    }
  });
  out.likely.assign(n, true);
  for (size_t i = 0; i < n; ++i) out.likely[i] = found[i] != 0;
  return out;
}

errors::Error checkFreeSpace(const Bundle& bundle, const std::string& dest, bool present,
                             const std::vector<bool>& likely) {
  // A replaced file's new content lies beside the old one until it is renamed, so it needs
  // its whole size.
  uint64_t need = 0;
  for (size_t i = 0; i < bundle.Files.size(); ++i) {
    if (likely[i]) need += bundle.Files[i].Bytes();
  }
  if (!present && bundle.FastLoad) need += bundle.FastLoad->Bytes();
  return checkRoom(bundle, dest, need);
}

errors::Error checkRoom(const Bundle& bundle, const std::string& dest, uint64_t need) {
  if (need == 0) return {};
  // The destination, or its nearest existing parent.
  std::string dir = dest;
  errors::Result<uint64_t> free;
  while (!(free = fsx::FreeSpace(dir))) {
    const std::string up = paths::Dir(dir);
    if (up == dir) return {};  // nothing to measure: the writes will say what is wrong
    dir = up;
  }
  const uint64_t avail = *free;
  if (need <= avail) return {};
  return errors::New(fmt::format("not enough free space in {} for bundle {}: {} needed, {} available ({} of {} bytes)",
                                 dir, bundle.Code, humanBytes(need), humanBytes(avail), avail, need));
}

}  // namespace veldan::updater
