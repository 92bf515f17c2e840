#pragma once
// Downloads into files of their own: a partial under the launcher's folder, named by the
// content's digest and locked while a download is on it, which a later attempt resumes with a
// Range request; partials nobody resumed for a week are pruned. For the updater's own files.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/httpx/multi.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/progress/progress.hpp"
#include "internal/updater/transfers.hpp"

namespace veldan::updater {

// The partials folder of one installation, pruned once per run before its first download.
class Partials {
 public:
  explicit Partials(std::string basePath) : basePath_(std::move(basePath)) {}
  // "<basePath>/.veldan/partials", pruned on the first call.
  std::string Dir();

 private:
  std::string basePath_;
  bool pruned_ = false;
};

class FileSink;

// Told where a download's file is and how many of its first bytes hold the body so far, each
// time that changes (fewer when an answer starts over), on the engine's thread: for a reader
// that follows the file while it is written.
using WriteWatch = std::function<void(const std::string& path, uint64_t have)>;

// Downloads on one transfer engine into files of their own, each under a key.
class DiskDownloads {
 public:
  // Downloads through engine, counting into state.
  DiskDownloads(httpx::Multi& engine, progress::StatePtr state, Partials& partials);
  ~DiskDownloads();
  DiskDownloads(const DiskDownloads&) = delete;
  DiskDownloads& operator=(const DiskDownloads&) = delete;

  // Opens (and locks) file's partial and starts its download under key (the partials folder is
  // made sound at the first start, not at every one). Without a partial to
  // be had, it downloads into a temporary file in the directory of the path beside (created
  // when missing) when mayUseTemporary, else starts nothing and returns false (failure, when
  // given, says why when it was an error). A key started already is left as it is.
  bool Start(size_t key, const manifest::File& file, const std::string& beside, bool mayUseTemporary,
             errors::Error* failure, WriteWatch watch = {});
  // Waits for key's download, verifies it and returns the path of its file, which the caller
  // places or removes. What a dropped connection or a stall left in a partial is kept for the
  // next attempt. Errors: the download's wrapped as "fetch <path>: ...", "downloaded file has
  // incorrect hash" (PROGRESS_FILE_CORRUPT raised first).
  // mode, when given, receives the file's permission bits.
  errors::Result<std::string> Finish(size_t key, const manifest::File& file, const progress::Progress& progress,
                                     mode_t* mode = nullptr);

  // Stops key's download, which will not be taken; a partial keeps what it holds.
  void Drop(size_t key);

  Transfers& transfers() { return transfers_; }

 private:
  Partials& partials_;
  int ready_ = -1;  // whether the partials folder was made sound: -1 not looked at yet
  std::map<size_t, std::shared_ptr<FileSink>> sinks_;
  Transfers transfers_;
};

// Downloads file's verified content into a file of its own and returns its path: a partial
// under the launcher's folder, or, when there is none, a temporary file in the directory of
// the path beside. The caller places or removes it. Reports and errors as DiskDownloads::Finish, and the file
// system's.
errors::Result<std::string> downloadToDisk(httpx::Multi& engine, Partials& partials, const manifest::File& file,
                                           const std::string& beside, const progress::Progress& progress,
                                           mode_t* mode = nullptr, WriteWatch watch = {});

}  // namespace veldan::updater
