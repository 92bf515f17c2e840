#pragma once
// Progress reporting of the bundle updater: action codes, the shared progress state, the
// callback type, the progress object that carries the two together and the byte-counting
// sink. Plain types: the window and the console read them without the updater.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/manifest/manifest.hpp"

namespace veldan::progress {

// What a report is about. The numbers are the codes that logs and telemetry show.
enum class ProgressCallbackActionType : int {
  PROGRESS_FILE = 0,
  PROGRESS_FILE_OK = 1,
  PROGRESS_FILE_NEW = 2,
  PROGRESS_FILE_CORRUPT = 3,
  PROGRESS_FILE_REMOVED = 4,
  PROGRESS_FASTLOAD = 5,
  PROGRESS_DOWNLOAD_PROGRESS = 6,
  PROGRESS_BUNDLE_REMOVED = 7,
  PROGRESS_NO_NEED_TO_VERIFY = 8,
};
using enum ProgressCallbackActionType;

// The code of action, as logs and telemetry show it.
constexpr int Code(ProgressCallbackActionType action) { return static_cast<int>(action); }

// The progress of one operation. Written by the task that runs the operation; read at any
// time by other threads (the window): every field is published so that a reader never sees
// a half-written value. Bundle is set at construction and never changes.
class ProgressCallbackState {
 public:
  explicit ProgressCallbackState(std::shared_ptr<const manifest::Bundle> bundle) : Bundle(std::move(bundle)) {}

  const std::shared_ptr<const manifest::Bundle> Bundle;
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

// One operation's progress: its state and the callback that hears of it, handed on together.
// The callback is borrowed and outlives the object; the state is shared.
class Progress {
 public:
  Progress(StatePtr state, const ProgressCallbackFunc& callback) : state_(std::move(state)), callback_(&callback) {}

  const StatePtr& State() const { return state_; }
  ProgressCallbackState* operator->() const { return state_.get(); }
  const ProgressCallbackFunc& Callback() const { return *callback_; }
  // Calls the callback with action and the state.
  void Report(ProgressCallbackActionType action) const { (*callback_)(action, state_); }
  // The same callback with another state.
  Progress With(StatePtr state) const { return Progress(std::move(state), *callback_); }

 private:
  StatePtr state_;
  const ProgressCallbackFunc* callback_;
};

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

}  // namespace veldan::progress
