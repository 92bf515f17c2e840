#pragma once
// The launcher's logo, embedded in the program: a 64 x 64 8-bit RGBA PNG, used as the
// window icon and as the picture beside the progress bar.
#include <span>

namespace veldan::gui {

extern const std::span<const unsigned char> logoImage;

}  // namespace veldan::gui
