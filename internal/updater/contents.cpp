#include "internal/updater/contents.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "internal/fsx/fsx.hpp"

namespace veldan::updater {

namespace {

// Where the listed path rel leads under the cleaned root.
std::string joined(std::string_view root, std::string_view rel) {
  std::string path;
  path.reserve(root.size() + 1 + rel.size());
  path.append(root);
  if (root != "/") path.push_back('/');
  path.append(rel);
  return path;
}

}  // namespace

Contents::~Contents() { DropTemporaries(); }

const Contents::Marks* Contents::marksOf(const manifest::File& file, size_t* index) const {
  for (const auto& m : marks_) {
    const auto& files = m.owner->Files;
    const manifest::File* first = files.data();
    const manifest::File* end = first + files.size();
    if (std::less_equal<>{}(first, &file) && std::less<>{}(&file, end)) {
      *index = static_cast<size_t>(&file - first);
      return &m;
    }
  }
  return nullptr;
}

Contents::Marks* Contents::marksOf(const manifest::File& file, size_t* index) {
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
  const uint32_t mark = m->mark[i] - 1;
  return Held{m->owner, nullptr, joined(roots_[mark >> 1], file.Path), false, (mark & 1) != 0};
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
  if (auto it = held_.find(&file); it != held_.end() && it->second.temporary && it->second.path != path) {
    (void)fsx::Remove(it->second.path);
  }
  unmark(file);
  held_[&file] = Held{bundle, nullptr, std::move(path), temporary, verified};
}

void Contents::RememberPlaced(const manifest::BundlePtr& bundle, const manifest::File& file,
                              const paths::Confined& target) {
  const std::string_view root = target.Root();
  const std::string& path = target.Path();
  const size_t skip = root == "/" ? 1 : root.size() + 1;
  const bool own = bundle && path.size() > skip && std::string_view(path).substr(skip) == file.Path.view();
  size_t i = 0;
  Marks* m = own ? marksOf(file, &i) : nullptr;
  if (own && !m) {
    const auto& files = bundle->Files;
    if (!files.empty() && std::less_equal<>{}(files.data(), &file) &&
        std::less<>{}(&file, files.data() + files.size())) {
      marks_.push_back({bundle, std::vector<uint32_t>(files.size(), 0)});
      m = &marks_.back();
      i = static_cast<size_t>(&file - files.data());
    }
  }
  if (!m) {
    RememberFile(bundle, file, path, false, true);
    return;
  }
  if (auto it = held_.find(&file); it != held_.end()) {
    if (it->second.temporary && it->second.path != path) (void)fsx::Remove(it->second.path);
    held_.erase(it);
  }
  auto r = std::find(roots_.begin(), roots_.end(), root);
  if (r == roots_.end()) r = roots_.insert(roots_.end(), std::string(root));
  m->mark[i] = 1 + 2 * static_cast<uint32_t>(r - roots_.begin()) + 1;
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
  DropTemporaries();
  held_.clear();
  marks_.clear();
  roots_.clear();
}

}  // namespace veldan::updater
