#pragma once
// The next bundle of a run, fetched while the current one is placed: its manifest and its
// missing files, in the background and silently. For the updater's own files.
//
// Nothing of it is reported or logged at the time. The manifest's answer is kept for the
// bundle's turn when its own fetch would have ended with it, else forgotten and fetched again
// then; its body waits on disk. A signed manifest's is checked ahead with no effect, and in
// full at the turn: what it lists goes ahead only once the early check held. Nothing under a destination changes: the
// files go into the launcher's partials; those that came whole at once are left there whole, and the other downloads
// (running, retried or failed) are handed to the bundle's own synchronisation, whose turns take them as they take their
// own fetches ahead, with the reports, retry lines and errors they would have had.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/errors/errors.hpp"
#include "internal/fetch/document.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/httpx/client.hpp"
#include "internal/httpx/multi.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/progress/progress.hpp"
#include "internal/updater/partials.hpp"

namespace veldan::updater {

class BundleAhead {
 public:
  struct Target {
    std::string name;         // the bundle
    std::string url;          // its manifest's address
    std::string destination;  // where its synchronisation puts it, cleaned
    bool verify = true;       // the synchronisation's mode
    std::string spool;        // where the manifest's body waits (an AtomicFile's target); "": memory
  };
  // Starts at once. A verified run (verifier given: signed manifests) checks the manifest's
  // bytes ahead with the verifier's CheckAhead, which changes and logs nothing, and decodes
  // them and fetches files only once that check accepted them; the full check is the bundle's
  // turn's, which is handed what the early one fetched. Files go only
  // once Open was called, at most window at once and at most window held: one that ended whole
  // at its first attempt is let go, its partial kept whole for the turn, which takes it without
  // a request; the others are handed over as they stand.
  BundleAhead(httpx::Multi& engine, httpx::Options http, fetch::VerifierPtr verifier, Partials& partials, Target target,
              size_t window);
  // Stops: what still runs is cancelled, partials keep what they hold.
  ~BundleAhead();
  BundleAhead(const BundleAhead&) = delete;
  BundleAhead& operator=(const BundleAhead&) = delete;

  const std::string& Name() const { return target_.name; }

  // The bundle before it starts no more downloads: its files may go from now on, as long as
  // the free space holds them and reserve bytes more (what the bundle before may still write).
  void Open(uint64_t reserve);

  // What the manifest's fetch gave, once it ended: the answer or error the bundle's own fetch
  // would have ended with (a verified run's bytes checked only ahead), and the bundle decoded
  // from it unless decoding failed or the early check refused it, else the body of a 200 in
  // spool when it was spooled; nothing when its fetch would have tried again. Once.
  struct Manifest {
    manifest::BundlePtr bundle;
    std::optional<errors::Result<fetch::Fetched>> answer;
    std::optional<fsx::AtomicFile> spool;
    std::string sha256;                                  // a verified 200's digest
    std::optional<errors::Result<std::string>> checked;  // its early check: CheckAhead's answer
  };
  Manifest TakeManifest();

  // Whether its files are fetched for bundle (the record TakeManifest gave).
  bool For(const manifest::BundlePtr& bundle) const;

  // What the bundle's synchronisation takes over: the downloads started, by file index, and
  // the progress state they count into; both empty when none started.
  struct Handed {
    std::unique_ptr<DiskDownloads> downloads;
    progress::StatePtr state;
  };
  // Starts no more files and hands over those started. Once.
  Handed Settle();

 private:
  httpx::Multi& engine_;
  const httpx::Options http_;
  const fetch::VerifierPtr verifier_;
  Partials& partials_;
  const Target target_;
  const size_t window_;

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  bool open_ = false, settle_ = false, stop_ = false, manifestDone_ = false, taken_ = false;
  uint64_t reserve_ = 0;
  Manifest manifest_;
  manifest::BundlePtr bundle_;  // the record whose files are fetched

  Handed handed_;  // the worker's until it has ended
  std::thread worker_;

  void run();
  void fetchFiles(const manifest::BundlePtr& bundle);
};

}  // namespace veldan::updater
