/*
 * Keeps, per manifest record, where its content can be had again during a run. Records are known
 * by their address, which is why the owning bundle is held along with them. Memory contents and
 * odd files go into a map; files placed at their own listed path take only a number in a
 * per-bundle table, from which Find rebuilds the path. Storing a record in one of the two clears
 * it from the other, so it is in at most one.
 */
#include "internal/updater/contents.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/confined.hpp"

namespace veldan::updater {

namespace {

// Whether file is one of the files bundle lists, and index which one.
bool listedIn(const manifest::Bundle& bundle, const manifest::File& file, size_t* index) {
  const manifest::File* first = bundle.Files.data();
  // The file may belong to another array, and only std::less orders unrelated pointers reliably.
  // An empty bundle fails the second test.
  if (!std::less_equal<>{}(first, &file) || !std::less<>{}(&file, first + bundle.Files.size())) return false;
  *index = static_cast<size_t>(&file - first);
  return true;
}

}  // namespace

Contents::~Contents() { DropTemporaries(); }

const Contents::Marks* Contents::marksOf(const manifest::File& file, size_t* index) const {
  for (const auto& m : marks_) {
    if (listedIn(*m.owner, file, index)) return &m;
  }
  return nullptr;
}

Contents::Marks* Contents::marksOf(const manifest::File& file, size_t* index) {
  // The cast to const picks the other overload; without it this would call itself.
  return const_cast<Marks*>(std::as_const(*this).marksOf(file, index));
}

void Contents::unmark(const manifest::File& file) {
  size_t i = 0;
  if (Marks* m = marksOf(file, &i)) m->mark[i] = 0;
}

std::optional<Contents::Held> Contents::Find(const manifest::File& file) const {
  if (auto it = held_.find(&file); it != held_.end()) return it->second;
  size_t i = 0;
  const Marks* m = marksOf(file, &i);
  if (!m || m->mark[i] == 0) return std::nullopt;
  // Where the file's turn placed it (its listed path is clean, so this is that place).
  auto at = paths::Confine(roots_[m->mark[i] - 1], file.Path);
  // The path is put together anew from root and listed path; if that is refused, the record counts
  // as not held.
  if (!at) return std::nullopt;
  return Held{m->owner, nullptr, at->Path(), false, true};
}

bool Contents::Has(const manifest::File& file) const {
  if (held_.contains(&file)) return true;
  size_t i = 0;
  const Marks* m = marksOf(file, &i);
  return m && m->mark[i] != 0;
}

void Contents::Remember(const manifest::BundlePtr& bundle, const manifest::File& file, Bytes content) {
  unmark(file);
  held_[&file] = Held{bundle, std::move(content), {}, false, true};
}

void Contents::RememberFile(const manifest::BundlePtr& bundle, const manifest::File& file, std::string path,
                            bool temporary, bool verified) {
  // Must run before path is moved from. Passing the path spares a temporary that is being recorded
  // again under the same name.
  forget(file, path);
  held_[&file] = Held{bundle, nullptr, std::move(path), temporary, verified};
}

void Contents::RememberPlaced(const manifest::BundlePtr& bundle, const manifest::File& file,
                              const paths::Confined& target) {
  size_t i = 0;
  Marks* m = nullptr;
  // A mark stores no path, so it serves only where the target is exactly the listed path under its
  // root.
  if (bundle && target.Rel() == file.Path.view()) {
    m = marksOf(file, &i);
    if (!m && listedIn(*bundle, file, &i)) {
      marks_.push_back({bundle, std::vector<uint32_t>(bundle->Files.size())});
      m = &marks_.back();
    }
  }
  if (!m) {
    RememberFile(bundle, file, target.Path(), false, true);
    return;
  }
  // Has to precede setting the mark, since forget zeroes it.
  forget(file, target.Path());
  auto r = std::find(roots_.begin(), roots_.end(), target.Root());
  // Roots are only appended until Clear, so indexes in earlier marks stay right. The first root
  // gives mark 1, the second 2.
  if (r == roots_.end()) r = roots_.insert(roots_.end(), std::string(target.Root()));
  m->mark[i] = 1 + static_cast<uint32_t>(r - roots_.begin());
}

void Contents::forget(const manifest::File& file, const std::string& path) {
  if (auto it = held_.find(&file); it != held_.end()) {
    if (it->second.temporary && it->second.path != path) (void)fsx::Remove(it->second.path);
    held_.erase(it);
  }
  unmark(file);
}

void Contents::DropTemporaries() {
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.temporary) {
      if (!it->second.path.empty()) (void)fsx::Remove(it->second.path);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

void Contents::Clear() {
  // Comes first, because the paths of the temporaries are known only from the map. Marks and roots
  // go together, as the marks index the roots.
  DropTemporaries();
  held_.clear();
  marks_.clear();
  roots_.clear();
}

}  // namespace veldan::updater
