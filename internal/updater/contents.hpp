#pragma once
// This run's contents of manifest records: what a fetch, the fast-load archive or a placed
// file left for a record, so that a later turn of the same record copies instead of fetching.
// For the updater's own files.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/manifest/manifest.hpp"
#include "internal/paths/confined.hpp"

namespace veldan::updater {

// Content held in memory, shared rather than copied.
using Bytes = std::shared_ptr<const std::string>;

class Contents {
 public:
  // A content is in memory, or a file: a temporary not yet placed, or placed. Each keeps its
  // bundle alive, so that no other record takes its address.
  struct Held {
    manifest::BundlePtr owner;
    Bytes memory;
    std::string path;
    bool temporary = false;
    bool verified = true;
  };

  Contents() = default;
  // Removes the temporaries.
  ~Contents();
  Contents(const Contents&) = delete;
  Contents& operator=(const Contents&) = delete;

  // The content held for file, if any.
  std::optional<Held> Find(const manifest::File& file) const;
  // Whether a content is held for file.
  bool Has(const manifest::File& file) const;
  // Takes content, in memory, as this run's content of file, a record of bundle.
  void Remember(const manifest::BundlePtr& bundle, const manifest::File& file, Bytes content);
  // Takes the file at path as this run's content of file: a temporary (removed when the run
  // forgets it) or a placed file, verified or known to be damaged. A temporary held before
  // for file at another path is removed.
  void RememberFile(const manifest::BundlePtr& bundle, const manifest::File& file, std::string path, bool temporary,
                    bool verified);
  // RememberFile of a file placed at target, verified: a listed file of bundle placed where
  // its own path leads costs a few bytes, not its path.
  void RememberPlaced(const manifest::BundlePtr& bundle, const manifest::File& file, const paths::Confined& target);
  // Removes and forgets every temporary content.
  void DropTemporaries();
  // Removes the temporaries and forgets everything.
  void Clear();

 private:
  // The files of one bundle placed (and verified) under a root at their own listed paths: a
  // mark per listed file, 0 for none, else 1 + the root's index in roots_.
  struct Marks {
    manifest::BundlePtr owner;
    std::vector<uint32_t> mark;
  };
  // The marks of the bundle that lists file, or null.
  const Marks* marksOf(const manifest::File& file, size_t* index) const;
  Marks* marksOf(const manifest::File& file, size_t* index);
  void unmark(const manifest::File& file);
  // Forgets what is held for file, removing a temporary that is not at path.
  void forget(const manifest::File& file, const std::string& path);

  std::map<const manifest::File*, Held> held_;
  std::vector<Marks> marks_;
  std::vector<std::string> roots_;
};

}  // namespace veldan::updater
