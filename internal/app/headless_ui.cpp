/*
 * Answers both questions with no and drops state, status and size updates, so a run without a
 * window never waits for a person. Errors and a refused launcher update go to the log.
 */
#include "internal/app/headless_ui.hpp"

#include "internal/logging/logging.hpp"

namespace veldan::app {

bool HeadlessUI::ConfirmUpdate(const std::string& version) {
  logging::Warn("Launcher update required but cannot be confirmed without a GUI", {logging::F("version", version)});
  return false;
}

// A headless run starts offline only when told to (--offline).
bool HeadlessUI::ConfirmOffline() { return false; }

void HeadlessUI::SetState(const progress::StatePtr&) {}
void HeadlessUI::SetStatus(const std::string&) {}
void HeadlessUI::SetSizes(const std::string&) {}
void HeadlessUI::Show(std::shared_ptr<ui::ExitChan>) {}

void HeadlessUI::ShowError(const std::string& text, const errors::Error& err) {
  if (err) {
    logging::Error(text, {logging::Err(err)});
  } else {
    logging::Error(text);
  }
  // With an empty path there is no file to name, so the line is left out.
  if (const std::string log = logging::LogFilePath(); !log.empty()) logging::Error("Журнал: " + log);
}

}  // namespace veldan::app
