#pragma once
// The launcher's window, in a build that has one: cmake/window.cmake compiles window_tk.cpp
// or, with VELDAN_WINDOW=OFF, window_none.cpp, so that a server build links no Tk at all.
#include <memory>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/ui/ui.hpp"

namespace veldan {

// Starts the window (Tcl, Tk, the display) on the main thread. nullptr when this build has no
// window: every run is then headless. Errors: the window's start-up failure ("start Tcl: ...",
// "start Tk: ..."); the run should go on without it.
errors::Result<std::shared_ptr<ui::UI>> OpenWindow(const std::string& title);

}  // namespace veldan
