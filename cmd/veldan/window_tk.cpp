/*
 * Builds the window and hands it on as a ui::UI only once Prepare has succeeded.
 */
#include "cmd/veldan/window.hpp"

#include "internal/gui/gui.hpp"

namespace veldan {

errors::Result<std::shared_ptr<ui::UI>> OpenWindow(const std::string& title) {
  auto window = gui::New(title);
  if (auto err = window->Prepare()) return errors::Fail(err);
  return std::shared_ptr<ui::UI>(std::move(window));
}

}  // namespace veldan
