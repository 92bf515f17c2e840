#pragma once
// The bundle service client: fetches and caches manifests, fetches and verifies files, and
// synchronises bundles into directories. Used by one task at a time.
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/fetch/document.hpp"
#include "internal/httpx/client.hpp"
#include "internal/httpx/multi.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/manifest/selector.hpp"
#include "internal/paths/confined.hpp"
#include "internal/progress/progress.hpp"
#include "internal/updater/contents.hpp"
#include "internal/updater/partials.hpp"

namespace veldan::updater {

// The records and progress types the updater works on, under their short names here.
using manifest::Bundle;
using manifest::BundlePtr;
using manifest::Chunk;
using manifest::Chunking;
using manifest::File;
using manifest::Selector;
using progress::Progress;
using progress::ProgressCallbackActionType;
using progress::ProgressCallbackFunc;
using progress::ProgressCallbackState;
using progress::StatePtr;
using enum progress::ProgressCallbackActionType;
using enum manifest::SelectorType;

// Transfers at once by default: the build's VELDAN_MAX_HOST_CONNECTIONS.
inline constexpr long defaultMaxConnections = VELDAN_MAX_HOST_CONNECTIONS;

// How the updater works; set by the entry point, defaults for everyone else.
struct Options {
  httpx::Options http = httpx::ServiceOptions();
  // Hash local files one at a time at their turn instead of ahead on a few threads
  // (VELDAN_SEQUENTIAL_VERIFY=1 at the entry point).
  bool sequentialVerify = false;
  // Checks every manifest's bytes before they are decoded; none by default.
  fetch::VerifierPtr verifier;
  // Transfers at once (and connections per host where a server does not multiplex them), and
  // how many files ahead of the one at hand are fetched; VELDAN_SEQUENTIAL_FETCH=1 at the
  // entry point asks for one transfer and no look-ahead.
  long maxConnections = defaultMaxConnections;
  size_t fetchAhead = 64;
};

// What a synchronisation does with its destination.
struct SyncMode {
  bool remove = false;  // remove the destination instead of filling it
  bool verify = true;   // hash present files; off: a present destination is taken as it is
};

class Sync;
class BundleAhead;

class Updater {
 public:
  // A client of the bundle service at host with empty caches and its own transfer engine;
  // selector destinations are relative to basePath.
  Updater(std::string host, std::string basePath, Options opts = {});
  // Removes what this run unpacked and never placed.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The manifest of name, from the cache or from "<host>/<name>/", with every relative Url
  // resolved against the address that gave it (httpx::ResolveURL). Errors: the client's
  // (unchanged), "invalid response server status: <status>", the verifier's, "decode bundle
  // <name>: <why>".
  errors::Result<BundlePtr> GetBundle(const std::string& name);

  // Forgets every cached manifest and every content held for this run; records held
  // elsewhere stay usable.
  void InvalidateCache();

  // ParseSelector, then SyncSelector; a parse error is returned unchanged.
  errors::Error SyncSelectorString(const std::string& selector, const ProgressCallbackFunc& callback);
  // Synchronises the selector's bundle into its destination under the base path. Refused:
  // "selector destination <dest> holds a NUL byte", "... is the base path itself", "... leads
  // outside the base path", "... is the launcher's own folder"; file selectors: "not
  // implemented yet".
  errors::Error SyncSelector(const Selector& selector, const ProgressCallbackFunc& callback);

  // Makes the directory destination hold exactly the bundle's files. Every report goes through
  // callback on the calling task, in manifest order; the first error of any step is returned
  // unchanged. Each file is replaced atomically: a failure leaves it old or new.
  errors::Error SyncTo(const BundlePtr& bundle, const std::string& destination, SyncMode mode,
                       const ProgressCallbackFunc& callback);

  // The verified content of file, a record of bundle, in memory (for the launcher's own update,
  // at most maxInMemory bytes): this run's content for that record (verified again, counted,
  // one tick) or downloaded with progress ticks and verified. Failures that may pass are tried
  // again as the client's options say. Errors: the client's, "download <url>: <status line>",
  // "download <url>: body is longer than its manifest size of N bytes", "downloaded file has
  // incorrect hash" (PROGRESS_FILE_CORRUPT raised first).
  errors::Result<Bytes> FetchFile(const BundlePtr& bundle, const File& file, const Progress& progress);

  // Takes content as this run's content of file, a record of bundle, as a fetch or the
  // fast-load archive would have left it; it is verified when it is used.
  void Remember(const BundlePtr& bundle, const File& file, Bytes content);

  // Fetches the bundle of selector, the one this run synchronises next, while the current one is
  // placed: its manifest (which its GetBundle then takes without a request) and the files its
  // synchronisation will fetch, a window at a time, into the launcher's partials (which its SyncTo
  // then takes without a request). Silent: what it met is reported at the bundle's turn, as the
  // turn would have met it, or fetched again then. The files wait until the synchronisation at
  // hand starts no more downloads of its own, and go only while the free space holds them. A
  // verified run (Options::verifier) fetches files only for a manifest whose signature held
  // ahead (checked without effects), and checks it in full at its turn.
  // Nothing for a selector that does not parse, a file selector, a removal, a refused
  // destination, a cached manifest, or no look-ahead (Options::fetchAhead 0). Replaces an
  // earlier one.
  void FetchAhead(const std::string& selector);
  // Ends what FetchAhead started, cancelling what still runs; partials keep what they hold.
  // Before anything that must make no request (an offline start).
  void StopAhead();

  // The largest content FetchFile holds in memory.
  static constexpr size_t maxInMemory = size_t{512} << 20;

 private:
  friend class Sync;

  std::string host_;
  std::string basePath_;
  Options opts_;
  std::shared_ptr<httpx::Client> client_;
  std::unique_ptr<httpx::Multi> engine_;
  std::map<std::string, BundlePtr> bundles_;
  Contents contents_;
  Partials partials_;
  // Last: it ends before the engine it fetches through.
  std::unique_ptr<BundleAhead> ahead_;
  bool aheadOpen_ = false;

  std::string manifestURL(const std::string& name) const;
  // The synchronisation at hand starts no more downloads and may still write reserve bytes: the
  // next bundle's files may go.
  void openAhead(uint64_t reserve);
};

// Whether the installed file at target holds file's content, looked at as a synchronisation's
// verify pass looks: regular files only, below real directories, opened without following a
// final link and without blocking (a link, a FIFO, a device or a directory is not intact).
// Nothing is written. Errors: the file system's ("lstat <path>: ...", the hash's).
errors::Result<bool> Intact(const File& file, const paths::Confined& target);

// A client of the bundle service at host with empty caches; selector destinations are
// relative to basePath.
std::shared_ptr<Updater> NewUpdater(const std::string& host, const std::string& basePath, Options opts = {});

}  // namespace veldan::updater
