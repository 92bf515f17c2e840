#pragma once
// Progress reporting of the bundle updater: action codes, the shared progress state, the
// callback type and the byte-counting sink.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace veldan::updater {

struct Bundle;

using ProgressCallbackActionType = int;
inline constexpr ProgressCallbackActionType PROGRESS_FILE = 0;
inline constexpr ProgressCallbackActionType PROGRESS_FILE_OK = 1;
inline constexpr ProgressCallbackActionType PROGRESS_FILE_NEW = 2;
inline constexpr ProgressCallbackActionType PROGRESS_FILE_CORRUPT = 3;
inline constexpr ProgressCallbackActionType PROGRESS_FILE_REMOVED = 4;
inline constexpr ProgressCallbackActionType PROGRESS_FASTLOAD = 5;
inline constexpr ProgressCallbackActionType PROGRESS_DOWNLOAD_PROGRESS = 6;
inline constexpr ProgressCallbackActionType PROGRESS_BUNDLE_REMOVED = 7;
inline constexpr ProgressCallbackActionType PROGRESS_NO_NEED_TO_VERIFY = 8;

// The progress of one operation. Written by the task that runs the operation; read at any
// time by other threads (the window): every field is published so that a reader never sees
// a half-written value. Bundle is set at construction and never changes.
class ProgressCallbackState {
 public:
  explicit ProgressCallbackState(std::shared_ptr<const updater::Bundle> bundle) : Bundle(std::move(bundle)) {}

  const std::shared_ptr<const updater::Bundle> Bundle;
  std::atomic<uint64_t> TotalSize{0};
  std::atomic<uint64_t> DownloadedSize{0};

  // The manifest path of the file at hand (or of the file being removed).
  std::string FilePath() const {
    std::lock_guard lock(mu_);
    return filePath_;
  }
  void SetFilePath(std::string_view path) {
    std::lock_guard lock(mu_);
    filePath_.assign(path);
  }

 private:
  mutable std::mutex mu_;
  std::string filePath_;
};

using StatePtr = std::shared_ptr<ProgressCallbackState>;

// Called synchronously on the task that runs the updater's operation.
using ProgressCallbackFunc = std::function<void(ProgressCallbackActionType action, const StatePtr& state)>;

// A byte sink bound to one state and one callback: every chunk is counted into
// DownloadedSize and reported as PROGRESS_DOWNLOAD_PROGRESS. It keeps nothing of the bytes.
struct countingWriter {
  StatePtr state;
  const ProgressCallbackFunc* cb;

  size_t Write(std::string_view p) const {
    state->DownloadedSize.fetch_add(p.size());
    (*cb)(PROGRESS_DOWNLOAD_PROGRESS, state);
    return p.size();
  }
};

}  // namespace veldan::updater
