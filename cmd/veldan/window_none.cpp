// The launcher built without its window (VELDAN_WINDOW=OFF), for servers: no Tk is linked.
#include "cmd/veldan/window.hpp"

namespace veldan {

errors::Result<std::shared_ptr<ui::UI>> OpenWindow(const std::string&) { return std::shared_ptr<ui::UI>(); }

}  // namespace veldan
