# cmake -DIN=<png> -DOUT=<cpp> -P embed_logo.cmake: writes the window's logo (VELDAN_LOGO) into
# a source file as the byte array internal/gui/logo.hpp declares.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
if(len EQUAL 0)
  message(FATAL_ERROR "VELDAN_LOGO ${IN} is empty")
endif()
if(NOT hex MATCHES "^89504e470d0a1a0a")
  message(FATAL_ERROR "VELDAN_LOGO ${IN} is not a PNG image")
endif()
# 16 bytes to a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f], ){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Made by the build from ${IN}.
#include \"internal/gui/logo.hpp\"

namespace veldan::gui {
namespace {
constexpr unsigned char logoBytes[] = {
  ${bytes}
};
}  // namespace

const std::span<const unsigned char> logoImage(logoBytes);
}  // namespace veldan::gui
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
