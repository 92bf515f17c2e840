#pragma once
// File downloads of the updater, many at once on the run's transfer engine, each into a sink
// (a partial file on disk, or memory for the launcher's own update), hashed as the bytes
// arrive, resumed and tried again where that may help. For the updater's own files.
//
// Threads: the engine's thread only receives a download's bytes; they are written, hashed and
// counted into the progress state's DownloadedSize in order on one of a few workers of the
// process (a sink is written by one thread at a time, never by two at once); every progress
// report and log line is made by the one task that takes the download, at the file's turn.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/digest/digest.hpp"
#include "internal/errors/errors.hpp"
#include "internal/httpx/multi.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/progress/progress.hpp"

namespace veldan::updater {

// Where a body goes while it arrives.
class Sink {
 public:
  virtual ~Sink() = default;
  // Drops what was written (an answer that starts over).
  virtual errors::Error Restart() = 0;
  virtual errors::Error Write(std::string_view p) = 0;
  // What it held before the first request (a kept partial), 0 for a new one.
  virtual uint64_t Kept() const { return 0; }
  // Called when its download is stopped and never taken.
  virtual void Abandon() {}
};

struct Download;
struct Events;

class Transfers {
 public:
  // Downloads through engine, counting into state.
  Transfers(httpx::Multi& engine, progress::StatePtr state);
  // Stops what still runs; the partial contents stay for a later resume.
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Starts downloading file into out under key; keptHash is the digest state of what out holds
  // already (Kept() bytes, resumed with a Range request). Nothing happens when key has a
  // download already. The caller keeps out to read what arrived once it is taken.
  void Start(size_t key, const manifest::File& file, std::shared_ptr<Sink> out, digest::Sha256 keptHash);
  bool Started(size_t key) const { return downloads_.contains(key); }
  // Downloads started and not taken, and of those the ones still running or waiting.
  size_t Held() const { return downloads_.size(); }
  size_t Running() const;
  // Called on every tick of a Take's wait, so that more downloads can start meanwhile.
  void OnWait(std::function<void()> refill) { refill_ = std::move(refill); }
  // Stops key's download, which will not be taken; its sink is abandoned.
  void Drop(size_t key);
  // Whether key's download has ended with digest and has no retry line to write: taking it
  // would report nothing but its bytes.
  bool EndedWith(size_t key, const std::string& digest) const;

  struct Taken {
    // The whole body's digest, or: the engine's error, "download <url>: <status>", "download
    // <url>: body is longer than its manifest size of N bytes", the sink's.
    errors::Result<std::string> digest;
    bool transient = false;  // the last failure was one that may pass
  };
  // Waits for key's download (calling the OnWait function also whenever another one ends or
  // retries), raising PROGRESS_DOWNLOAD_PROGRESS on progress whenever bytes
  // arrived on any transfer and at least once for a body that brought bytes, and writing its
  // retry lines, then forgets key. Its sink is no longer written from here on.
  Taken Take(size_t key, const progress::Progress& progress);

 private:
  httpx::Multi& engine_;
  progress::StatePtr state_;
  std::shared_ptr<Events> events_;
  std::map<size_t, std::shared_ptr<Download>> downloads_;
  std::function<void()> refill_;
};

}  // namespace veldan::updater
