#pragma once
// The launcher's logo, embedded in the program by the build from the PNG image that the build
// value VELDAN_LOGO names (packaging/logo.png, 64 x 64 8-bit RGBA, unless a studio gives its
// own): the window icon and the picture beside the progress bar.
#include <span>

namespace veldan::gui {

extern const std::span<const unsigned char> logoImage;

}  // namespace veldan::gui
