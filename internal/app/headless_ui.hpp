/*
 * Declares an implementation of ui::UI without fields of its own: no call depends on an earlier
 * one, and code holding the interface needs no special case for a missing window.
 */
#pragma once
// The interface used without a window: console lines only.
#include <memory>
#include <string>

#include "internal/ui/ui.hpp"

namespace veldan::app {

class HeadlessUI final : public ui::UI {
 public:
  bool ConfirmUpdate(const std::string& version) override;
  bool ConfirmOffline() override;
  void SetState(const progress::StatePtr& state) override;
  void SetStatus(const std::string& text) override;
  void SetSizes(const std::string& text) override;
  void Show(std::shared_ptr<ui::ExitChan> exit) override;
  void ShowError(const std::string& text, const errors::Error& err) override;
};

}  // namespace veldan::app
