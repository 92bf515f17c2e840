#pragma once
// The bundle service client: fetches and caches manifests and synchronises selectors.
// Used by one task at a time.
#include <map>
#include <memory>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/httpx/client.hpp"
#include "internal/updater/bundle.hpp"
#include "internal/updater/selector.hpp"

namespace veldan::updater {

class Updater {
 public:
  std::string Host;

  // The manifest of name, from the cache or from "<Host>/<name>/". Errors: the client's
  // (unchanged), "invalid response server status: %d", "decode bundle %s: %w".
  errors::Result<BundlePtr> GetBundle(const std::string& name);

  // Forgets every cached manifest; records held elsewhere stay usable.
  void InvalidateCache();

  // ParseSelector, then SyncSelector; a parse error is returned unchanged.
  errors::Error SyncSelectorString(const std::string& selector, const ProgressCallbackFunc& callback);
  errors::Error SyncSelector(const Selector& selector, const ProgressCallbackFunc& callback);

  const std::string& basePath() const { return basePath_; }
  const std::shared_ptr<httpx::Client>& client() const { return client_; }

 private:
  friend std::shared_ptr<Updater> NewUpdater(const std::string&, const std::string&, httpx::Options);
  std::shared_ptr<httpx::Client> client_;
  std::map<std::string, BundlePtr> bundles_;
  std::string basePath_;
};

// A client of the bundle service at host with an empty cache; selector destinations are
// relative to basePath. opts lets tests shorten the client's limits.
std::shared_ptr<Updater> NewUpdater(const std::string& host, const std::string& basePath,
                                    httpx::Options opts = DefaultOptions());

}  // namespace veldan::updater
