#pragma once
// The bundle service client: fetches and caches manifests, fetches and verifies files, and
// synchronises bundles into directories. Used by one task at a time.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/errors/errors.hpp"
#include "internal/fetch/document.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/httpx/client.hpp"
#include "internal/httpx/multi.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/manifest/selector.hpp"
#include "internal/progress/progress.hpp"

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

class Transfers;

// Content held in memory, shared rather than copied.
using Bytes = std::shared_ptr<const std::string>;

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

// Where a chunk's bytes lie on disk: in the file at path, from offset on.
struct ChunkPlace {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;
};
// Chunks of the destination's intact files by digest, from their manifest entries.
using ChunkIndex = std::unordered_map<std::string, ChunkPlace>;

// True when file's entry lists chunks this launcher can cut and use.
bool UsableChunks(const File& file);

// A file's new content built from chunks and not yet in place.
struct Built {
  errors::Error err;                   // why it could not be built; then nothing of it stays counted
  std::optional<fsx::AtomicFile> out;  // verified; its Commit puts it in place
  uint64_t counted = 0;                // what it added to the progress state and would take back
  uint64_t fetched = 0, reused = 0;
  size_t fetchedChunks = 0;

  // Whether a build was tried: it left its content or its error.
  bool tried() const { return out || err; }
};

class Updater {
 public:
  std::string Host;

  Updater() = default;
  // Removes what this run unpacked and never placed.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The manifest of name, from the cache or from "<Host>/<name>/", with every relative Url
  // resolved against the address that gave it (httpx::ResolveURL). Errors: the client's
  // (unchanged), "invalid response server status: %d", the verifier's, "decode bundle %s: %w".
  errors::Result<BundlePtr> GetBundle(const std::string& name);

  // Forgets every cached manifest and every content held for this run; records held
  // elsewhere stay usable.
  void InvalidateCache();

  // ParseSelector, then SyncSelector; a parse error is returned unchanged.
  errors::Error SyncSelectorString(const std::string& selector, const ProgressCallbackFunc& callback);
  errors::Error SyncSelector(const Selector& selector, const ProgressCallbackFunc& callback);

  // Makes the directory destination hold exactly the bundle's files. Every report goes through
  // callbackFunc on the calling task, in manifest order; the first error of any step is
  // returned unchanged. Each file is replaced atomically: a failure leaves it old or new.
  errors::Error SyncTo(const BundlePtr& bundle, const std::string& destination, SyncMode mode,
                       const ProgressCallbackFunc& callbackFunc);

  // The verified content of file, a record of bundle, in memory (for the launcher's own update,
  // at most maxInMemory bytes): this run's content for that record (verified again, counted,
  // one tick) or downloaded with progress ticks into callbackState and verified. Failures that
  // may pass are tried again as the client's options say. Errors: the client's, "download
  // <url>: <status line>", "download <url>: body is longer than its manifest size of N bytes",
  // "downloaded file has incorrect hash" (PROGRESS_FILE_CORRUPT raised first).
  errors::Result<Bytes> FetchFile(const BundlePtr& bundle, const File& file, const StatePtr& callbackState,
                                  const ProgressCallbackFunc& callbackFunc);

  // Makes target hold file's verified content, its parents created: this run's content for
  // that record (verified again, counted, one tick), or streamed from the network into a
  // partial file under the base path's launcher folder, named by the digest, which a later
  // attempt resumes with a Range request; then renamed over target, keeping an existing
  // regular file's permission bits. target is old or new at every moment. Errors as FetchFile,
  // the network's wrapped as "fetch <path>: ...", and the file system's.
  errors::Error FetchInto(const BundlePtr& bundle, const File& file, const std::string& target,
                          const StatePtr& callbackState, const ProgressCallbackFunc& callbackFunc);

  // Makes target, a regular file with another content, hold file's content, built from the
  // chunks its entry lists (UsableChunks): those that target's old content holds (cut the
  // same way) or that known places on disk are copied, the others fetched, several at once,
  // each checked against its digest, all written into a temporary beside target that is
  // checked whole and renamed over it. Progress counts the bytes copied and fetched; on an
  // error nothing of it stays counted and target is as it was: the caller fetches the file
  // whole. Errors: the fetches' ("download <url>: ..."), "chunk at <offset> has incorrect
  // hash", "the file built from chunks has incorrect hash", the file system's.
  errors::Error PatchFromChunks(const BundlePtr& bundle, const File& file, const std::string& target,
                                const ChunkIndex& known, const StatePtr& callbackState,
                                const ProgressCallbackFunc& callbackFunc);
  // The two halves of PatchFromChunks, for files built ahead of their turn on another thread:
  // buildFromChunks counts into callbackState's DownloadedSize as it goes (and takes it back on
  // failure) and, with ticks, reports PROGRESS_DOWNLOAD_PROGRESS through them; without, it
  // reports nothing and may run on any thread once engine() exists. placeBuilt, at the turn,
  // puts a built file in place and takes it as this run's content, or takes its count back.
  Built buildFromChunks(const File& file, const std::string& target, const ChunkIndex& known,
                        const StatePtr& callbackState, const ProgressCallbackFunc* ticks);
  errors::Error placeBuilt(const BundlePtr& bundle, const File& file, Built& built, const std::string& target,
                           const StatePtr& callbackState, const ProgressCallbackFunc& callbackFunc);

  // Takes content as this run's content of file, a record of bundle, as a fetch or the
  // fast-load archive would have left it; it is verified when it is used.
  void Remember(const BundlePtr& bundle, const File& file, Bytes content);

  const std::string& basePath() const { return basePath_; }
  const Options& options() const { return opts_; }
  httpx::Client& client() const { return *client_; }

  // The largest content FetchFile holds in memory.
  static constexpr size_t maxInMemory = size_t{512} << 20;

  // Takes the file at path as this run's content of file: a temporary (removed when the run
  // forgets it) or a placed file, verified or known to be damaged.
  void rememberFile(const BundlePtr& bundle, const File& file, std::string path, bool temporary, bool verified);
  // Removes and forgets every temporary content.
  void dropTemporaries();

  // Downloads file's verified content into a file of its own and returns its path: a partial
  // under the launcher's folder, or a temporary beside the path beside when there is none.
  // The caller places or removes it. Reports and errors as FetchInto.
  errors::Result<std::string> downloadToDisk(const File& file, const std::string& beside, const StatePtr& callbackState,
                                             const ProgressCallbackFunc& callbackFunc);
  // The two halves of downloadToDisk, for downloads that run ahead of their turn under key:
  // startDownload opens (and locks) the partial and starts the transfer; without a partial to
  // be had it uses a temporary beside beside when mayUseTemporary, else starts nothing and
  // returns false (failure, when given, says why when it was an error). finishDownload waits,
  // verifies and returns the path.
  bool startDownload(Transfers& transfers, size_t key, const File& file, const std::string& beside,
                     bool mayUseTemporary, errors::Error* failure);
  errors::Result<std::string> finishDownload(Transfers& transfers, size_t key, const File& file,
                                             const StatePtr& callbackState, const ProgressCallbackFunc& callbackFunc);
  // Renames the verified download at path over target and takes it as this run's content of
  // file; on failure path is removed.
  errors::Error placeDownload(const BundlePtr& bundle, const File& file, const std::string& path,
                              const std::string& target);
  // The run's transfer engine, made on first use.
  httpx::Multi& engine();

 private:
  friend std::shared_ptr<Updater> NewUpdater(const std::string&, const std::string&, Options);
  Options opts_;
  std::shared_ptr<httpx::Client> client_;
  std::map<std::string, BundlePtr> bundles_;
  // This run's contents by record; each keeps its bundle alive, so that no other record takes
  // its address. A content is in memory, or a file: a temporary not yet placed, or placed.
  struct Held {
    BundlePtr owner;
    Bytes memory;
    std::string path;
    bool temporary = false;
    bool verified = true;
  };
  std::map<const File*, Held> contents_;
  bool partialsPruned_ = false;
  std::unique_ptr<httpx::Multi> engine_;

  std::string basePath_;
};

// A client of the bundle service at host with empty caches; selector destinations are
// relative to basePath.
std::shared_ptr<Updater> NewUpdater(const std::string& host, const std::string& basePath, Options opts = {});

}  // namespace veldan::updater
