#pragma once
// The contract between the run's lifecycle and its user interface.
#include <memory>
#include <string>

#include "internal/chans/chan.hpp"
#include "internal/errors/errors.hpp"
#include "internal/progress/progress.hpp"

namespace veldan::ui {

using ExitChan = chans::Chan<chans::Signal>;

class UI {
 public:
  virtual ~UI() = default;

  // Blocks until the user has answered; true when the update is accepted.
  // Called from the launch sequence's task.
  virtual bool ConfirmUpdate(const std::string& version) = 0;

  // Blocks until the user has answered; true to start the installed version without
  // updating, when the servers cannot be reached. Called from the launch sequence's task.
  virtual bool ConfirmOffline() = 0;

  // Never block the caller; may drop an update. Called from the launch sequence's task.
  virtual void SetState(const progress::StatePtr& state) = 0;
  virtual void SetStatus(const std::string& text) = 0;
  // The sizes of the transfer under way ("10.0 MiB of 300.0 MiB, 1.2 MiB/s, 4m10s left"),
  // empty when no bytes flow.
  virtual void SetSizes(const std::string& text) = 0;

  // Runs the interface on the calling (main) thread and returns when it is gone.
  virtual void Show(std::shared_ptr<ExitChan> exit) = 0;

  // Hands the text and error over for display and returns (waiting only while an earlier
  // error is pending). A window signals exit once the user has dismissed it. Both kinds end
  // what they show with the line "Журнал: <path>" when the run has a log file.
  virtual void ShowError(const std::string& text, const errors::Error& err) = 0;
};

}  // namespace veldan::ui
