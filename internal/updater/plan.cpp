#include "internal/updater/plan.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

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
std::vector<std::string> levelsBetween(const std::string& dest, const std::string& filePath) {
  std::vector<std::string> levels;
  for (std::string p = paths::Dir(filePath); p != dest && paths::Within(dest, p); p = paths::Dir(p)) {
    levels.push_back(p);
  }
  std::reverse(levels.begin(), levels.end());
  return levels;
}

}  // namespace

errors::Result<Plan> planFile(const File& file, const paths::Confined& target, bool verify, const Hashed* ahead) {
  const std::string& filePath = target.Path();
  for (const std::string& level : levelsBetween(target.Root(), filePath)) {
    auto got = fsx::Lstat(level);
    if (!got) return errors::Fail(got.error());
    if (!*got) return Plan{Need::Fetch};
    const struct stat& st = **got;
    if (S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) return Plan{Need::Fetch, Clear::LinkedDir, level};
    // A file where a directory belongs (a bundle that turned a file into a directory) is
    // replaced like a directory standing in a file's place.
    return Plan{Need::Repair, Clear::BlockedDir, level};
  }

  auto got = fsx::Lstat(filePath);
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

errors::Result<bool> Intact(const File& file, const paths::Confined& target) {
  auto plan = planFile(file, target, true, nullptr);
  if (!plan) return errors::Fail(plan.error());
  return plan->need == Need::Nothing;
}

bool isRegular(const std::string& path) {
  auto st = fsx::Lstat(path);
  return st && *st && S_ISREG((*st)->st_mode);
}

std::vector<bool> likelyFetches(const Bundle& bundle, const std::string& dest, bool present) {
  std::vector<bool> likely(bundle.Files.size(), true);
  if (!present) return likely;
  for (size_t i = 0; i < bundle.Files.size(); ++i) {
    const File& f = bundle.Files[i];
    auto st = fsx::Lstat(paths::Join(dest, f.Path));
    // Of an unknown size only the hash at its turn says whether a regular file is to be fetched.
    const bool regular = st && *st && S_ISREG((*st)->st_mode);
    likely[i] = !(regular && ((*st)->st_size == f.Size || !f.SizeKnown()));
  }
  return likely;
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
