#pragma once
// Records what the updater reports through its progress callback.
#include <string>
#include <vector>

#include "internal/progress/progress.hpp"

namespace veldan::updater::test {

struct Event {
  ProgressCallbackActionType action;
  std::string path;
  const ProgressCallbackState* state;
  uint64_t downloaded;
  uint64_t total;
};

struct Recorder {
  std::vector<Event> events;
  ProgressCallbackFunc fn = [this](ProgressCallbackActionType a, const StatePtr& s) {
    events.push_back({a, s->FilePath(), s.get(), s->DownloadedSize.load(), s->TotalSize.load()});
  };

  // The reports as words ("FILE a", "NEW a", "DL", ...). With collapse, a run of ticks on
  // one state is one "DL", since a body may arrive in any number of chunks.
  std::vector<std::string> Tokens(bool collapse = true) const {
    static const char* names[] = {"FILE",           "OK",       "NEW", "CORRUPT", "REMOVED", "FASTLOAD", "DL",
                                  "BUNDLE_REMOVED", "NO_VERIFY"};
    std::vector<std::string> out;
    for (size_t i = 0; i < events.size(); ++i) {
      const Event& e = events[i];
      if (e.action == PROGRESS_DOWNLOAD_PROGRESS && collapse && i > 0 &&
          events[i - 1].action == PROGRESS_DOWNLOAD_PROGRESS && events[i - 1].state == e.state) {
        continue;
      }
      const int code = progress::Code(e.action);
      std::string t = code >= 0 && code <= 8 ? names[code] : std::to_string(code);
      if (e.action != PROGRESS_DOWNLOAD_PROGRESS && !e.path.empty()) t += " " + e.path;
      out.push_back(t);
    }
    return out;
  }

  int Count(ProgressCallbackActionType a) const {
    int n = 0;
    for (const auto& e : events) n += e.action == a;
    return n;
  }

  void Clear() { events.clear(); }
};

}  // namespace veldan::updater::test
