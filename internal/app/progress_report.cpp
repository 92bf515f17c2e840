/*
 * Turns the updater's callbacks into file counts and a transfer rate, and hands them on as a
 * terminal line, a window text or a log entry. Report updates the counters first on every call
 * with a state, and only then lets the chosen output's time limit decide whether anything is
 * shown, so a skipped redraw loses no bytes. A different state object starts the counts afresh
 * through restart. End clears what was drawn and lets go of the state.
 */
#include "internal/app/progress_report.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/logging/logging.hpp"
#include "internal/manifest/manifest.hpp"

namespace veldan::app {
namespace {

// The rate is what arrived over this long, so that it follows a changing link.
constexpr std::chrono::seconds rateWindow{5};
// Below this, a rate says more about the first chunk than about the link.
constexpr std::chrono::milliseconds rateMinimum{500};

std::string bytesText(double n) {
  constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t u = 0;
  // The second test keeps u inside the table, so 2048 TiB stays "2048.0 TiB"; 1536 bytes give "1.5
  // KiB".
  while (n >= 1024 && u + 1 < std::size(units)) {
    n /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} B", n) : fmt::format("{:.1f} {}", n, units[u]);
}

std::string durationText(double seconds) {
  // Rounded before the form is chosen, so 59.6 becomes 60 and prints as "1m00s", not "60s".
  const auto s = static_cast<int64_t>(seconds + 0.5);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  // Hours drop the seconds: 3725 gives "1h02m".
  return fmt::format("{}h{:02}m", s / 3600, (s % 3600) / 60);
}

int64_t percentOf(const ProgressFigures& f) {
  // Nothing to fetch counts as done, and the division below needs a total above zero.
  if (f.bytesTotal == 0) return 100;
  // Rounded down, so that 100 means done; the counter may pass the manifest's total.
  return static_cast<int64_t>(std::min<uint64_t>(f.bytesDone, f.bytesTotal) * 100 / f.bytesTotal);
}

// Seconds left at the current rate; negative when unknown.
double secondsLeft(const ProgressFigures& f) {
  if (f.rate <= 0) return -1;
  // The counters are unsigned, so subtracting a count that has passed the total would wrap to a
  // huge time.
  return f.bytesDone >= f.bytesTotal ? 0 : static_cast<double>(f.bytesTotal - f.bytesDone) / f.rate;
}

// A line longer than the terminal would wrap, and clearing it would then leave its start behind.
std::string fitted(std::string line) {
  const int columns = logging::ConsoleColumns();
  // One column stays free: at 80 columns, a line of 80 bytes or more is cut to 79. A width of 0 or
  // 1 leaves the line whole.
  if (columns > 1 && line.size() >= static_cast<size_t>(columns)) line.resize(static_cast<size_t>(columns - 1));
  return line;
}

}  // namespace

std::string ProgressLine(const ProgressFigures& f) {
  std::string line = fmt::format("{}: {}/{} files, {} of {}, {}%", f.bundle, f.filesDone, f.filesTotal,
                                 bytesText(static_cast<double>(f.bytesDone)),
                                 bytesText(static_cast<double>(f.bytesTotal)), percentOf(f));
  // With a rate above zero secondsLeft is never negative, so its "unknown" value cannot reach
  // durationText.
  if (f.rate > 0) {
    line += fmt::format(", {}/s, {} left", bytesText(f.rate), durationText(secondsLeft(f)));
  }
  return line;
}

std::string SizeLine(const ProgressFigures& f) {
  std::string line = fmt::format("{} of {}", bytesText(static_cast<double>(f.bytesDone)),
                                 bytesText(static_cast<double>(f.bytesTotal)));
  if (f.rate > 0) line += fmt::format(", {}/s, {} left", bytesText(f.rate), durationText(secondsLeft(f)));
  return line;
}

void ProgressReport::restart(const progress::StatePtr& state, Clock::time_point now) {
  current_ = state.get();
  held_ = state;
  filesSeen_ = filesDone_ = 0;
  // Starts from the state's present count, so bytes it already holds do not show up as a burst of
  // transfer.
  seenDownloaded_ = state->DownloadedSize.load();
  transferred_ = 0;
  samples_.clear();
  // Setting lastLog_ here makes the first log entry wait a full logInterval.
  started_ = lastLog_ = now;
}

// Needs held_ to be set, which Report ensures by calling restart first.
ProgressFigures ProgressReport::figures(Clock::time_point now) {
  ProgressFigures f;
  f.bundle = held_->Bundle ? held_->Bundle->Code : std::string();
  f.filesDone = filesDone_;
  f.filesTotal = held_->Bundle ? held_->Bundle->Files.size() : 0;
  f.bytesDone = held_->DownloadedSize.load();
  f.bytesTotal = held_->TotalSize.load();
  // The rate is the growth since the oldest sample over its age: 2 MiB then and 10 MiB now, 4 s
  // apart, give 2 MiB/s. With too short a span it stays 0, meaning unknown.
  if (!samples_.empty() && now - samples_.front().first >= rateMinimum) {
    const double span = std::chrono::duration<double>(now - samples_.front().first).count();
    f.rate = static_cast<double>(transferred_ - samples_.front().second) / span;
  }
  return f;
}

void ProgressReport::Report(progress::ProgressCallbackActionType action, const progress::StatePtr& state) {
  if (!state) return;
  const Clock::time_point now = now_();
  if (state.get() != current_) restart(state, now);

  const uint64_t downloaded = state->DownloadedSize.load();
  switch (action) {
    case progress::PROGRESS_FILE:
      // On the third PROGRESS_FILE two files are done and three seen.
      filesDone_ = filesSeen_;  // the one before has had its turn
      ++filesSeen_;
      break;
    case progress::PROGRESS_FILE_OK:
    case progress::PROGRESS_NO_NEED_TO_VERIFY:
      // Assigned rather than incremented, so a second such report for the same file does not count
      // it twice.
      filesDone_ = filesSeen_;
      break;
    case progress::PROGRESS_DOWNLOAD_PROGRESS:
      // Only ticks carry bytes from the network: an intact file's size is no transfer.
      if (downloaded > seenDownloaded_) transferred_ += downloaded - seenDownloaded_;
      break;
    default:
      break;
  }
  // Moved on for every action, so bytes added outside a tick are left out of the next tick's
  // difference.
  seenDownloaded_ = downloaded;
  // Samples are spaced by redrawInterval, which keeps the queue short however often reports come.
  // The trimming below looks at the second sample: with ages 5.3, 5.1 and 4.9 s only the first
  // goes, so the rate still spans the whole window.
  if (samples_.empty() || now - samples_.back().first >= redrawInterval) samples_.emplace_back(now, transferred_);
  while (samples_.size() > 1 && now - samples_[1].first >= rateWindow) samples_.pop_front();

  if (output_ == ProgressOutput::Terminal) {
    // Until something is drawn there is no wait, so the first line appears at once.
    if (drawn_ && now - lastDraw_ < redrawInterval) return;
    lastDraw_ = now;
    drawn_ = true;
    logging::SetLiveLine(fitted(ProgressLine(figures(now))));
    return;
  }
  if (output_ == ProgressOutput::Window) {
    // Only while bytes flow: checking intact files moves no byte over the network.
    if (action != progress::PROGRESS_DOWNLOAD_PROGRESS || (drawn_ && now - lastDraw_ < redrawInterval)) return;
    lastDraw_ = now;
    drawn_ = true;
    if (sizes_) sizes_(SizeLine(figures(now)));
    return;
  }
  if (action != progress::PROGRESS_DOWNLOAD_PROGRESS || now - lastLog_ < logInterval) return;
  lastLog_ = now;
  const ProgressFigures f = figures(now);
  const double left = secondsLeft(f);
  logging::Info("Download progress",
                {logging::F("bundle", f.bundle), logging::F("files", fmt::format("{}/{}", f.filesDone, f.filesTotal)),
                 logging::F("bytes", fmt::format("{}/{}", f.bytesDone, f.bytesTotal)),
                 logging::F("percent", percentOf(f)), logging::F("rate", f.rate > 0 ? bytesText(f.rate) + "/s" : "-"),
                 logging::F("eta", left >= 0 ? durationText(left) : "-")});
}

void ProgressReport::End() {
  if (drawn_ && output_ == ProgressOutput::Terminal) logging::SetLiveLine("");
  if (drawn_ && output_ == ProgressOutput::Window && sizes_) sizes_("");
  drawn_ = false;
  // Forgetting the pointer makes the next Report restart the counts, even for the same state
  // object.
  current_ = nullptr;
  held_.reset();
}

}  // namespace veldan::app
