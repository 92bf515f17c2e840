#pragma once
// The progress of a run's synchronisations. Headless on a terminal, one live line under the
// log for the bundle being synchronised, redrawn at most ten times a second; headless
// elsewhere, an info line "Download progress" at most every five seconds while bytes flow, and
// none for a bundle that finishes sooner. Both carry the same figures: files done of total,
// bytes done of total, percent, transfer rate and time left. In the window, the size line
// (bytes done of total, rate, time left) while bytes flow, at most ten times a second.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "internal/progress/progress.hpp"

namespace veldan::app {

// What a progress report shows.
struct ProgressFigures {
  std::string bundle;  // the manifest's Code
  size_t filesDone = 0, filesTotal = 0;
  uint64_t bytesDone = 0, bytesTotal = 0;
  double rate = 0;  // bytes per second over the last few seconds; 0 while unknown
};

// "client: 12/340 files, 10.0 MiB of 300.0 MiB, 3%, 1.2 MiB/s, 4m10s left" (rate and time
// left only once a rate is known).
std::string ProgressLine(const ProgressFigures& f);

// "10.0 MiB of 300.0 MiB, 1.2 MiB/s, 4m10s left": the window's size line (rate and time left
// only once a rate is known).
std::string SizeLine(const ProgressFigures& f);

// Where the progress goes.
enum class ProgressOutput { Terminal, Log, Window };

// Used by one task at a time: the one that runs the synchronisations.
class ProgressReport {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::milliseconds redrawInterval{100};
  static constexpr std::chrono::seconds logInterval{5};

  // sizes: what takes the window's size line (Window only); now: the clock, for tests.
  explicit ProgressReport(ProgressOutput output, std::function<void(const std::string&)> sizes = {},
                          std::function<Clock::time_point()> now = Clock::now)
      : output_(output), sizes_(std::move(sizes)), now_(std::move(now)) {}

  // One report of the updater, as the progress callback gets it.
  void Report(progress::ProgressCallbackActionType action, const progress::StatePtr& state);

  // The synchronisation has ended, well or not: the live line or the size line goes.
  void End();

 private:
  void restart(const progress::StatePtr& state, Clock::time_point now);
  ProgressFigures figures(Clock::time_point now);

  const ProgressOutput output_;
  const std::function<void(const std::string&)> sizes_;
  const std::function<Clock::time_point()> now_;

  const progress::ProgressCallbackState* current_ = nullptr;
  progress::StatePtr held_;  // keeps current_ from being reused by another state
  size_t filesSeen_ = 0, filesDone_ = 0;
  uint64_t seenDownloaded_ = 0;                                 // DownloadedSize at the last report
  uint64_t transferred_ = 0;                                    // bytes that came as download ticks
  std::deque<std::pair<Clock::time_point, uint64_t>> samples_;  // transferred_ over the last seconds
  Clock::time_point started_{}, lastDraw_{}, lastLog_{};
  bool drawn_ = false;
};

}  // namespace veldan::app
