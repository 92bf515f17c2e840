#pragma once
// This run's contents of manifest records: what a fetch, the fast-load archive or a placed
// file left for a record, so that a later turn of the same record copies instead of fetching.
// For the updater's own files.
#include <map>
#include <memory>
#include <string>

#include "internal/manifest/manifest.hpp"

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

  // The content held for file, or null.
  const Held* Find(const manifest::File& file) const;
  // Takes content, in memory, as this run's content of file, a record of bundle.
  void Remember(const manifest::BundlePtr& bundle, const manifest::File& file, Bytes content);
  // Takes the file at path as this run's content of file: a temporary (removed when the run
  // forgets it) or a placed file, verified or known to be damaged. A temporary held before
  // for file at another path is removed.
  void RememberFile(const manifest::BundlePtr& bundle, const manifest::File& file, std::string path, bool temporary,
                    bool verified);
  // Removes and forgets every temporary content.
  void DropTemporaries();
  // Removes the temporaries and forgets everything.
  void Clear();

 private:
  std::map<const manifest::File*, Held> held_;
};

}  // namespace veldan::updater
