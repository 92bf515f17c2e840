#include "internal/updater/contents.hpp"

#include "internal/fsx/fsx.hpp"

namespace veldan::updater {

Contents::~Contents() { DropTemporaries(); }

const Contents::Held* Contents::Find(const manifest::File& file) const {
  auto it = held_.find(&file);
  return it == held_.end() ? nullptr : &it->second;
}

void Contents::Remember(const manifest::BundlePtr& bundle, const manifest::File& file, Bytes content) {
  held_[&file] = Held{bundle, std::move(content), {}, false, true};
}

void Contents::RememberFile(const manifest::BundlePtr& bundle, const manifest::File& file, std::string path,
                            bool temporary, bool verified) {
  if (auto it = held_.find(&file); it != held_.end() && it->second.temporary && it->second.path != path) {
    (void)fsx::Remove(it->second.path);
  }
  held_[&file] = Held{bundle, nullptr, std::move(path), temporary, verified};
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
}

}  // namespace veldan::updater
