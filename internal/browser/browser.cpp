#include "internal/browser/browser.hpp"

#include <thread>

#include "internal/platform/platform.hpp"
#include "internal/proc/proc.hpp"

namespace veldan::browser {

errors::Error OpenURL(const std::string& url) { return openURLWith(platform::OpenURLProgram(), url); }

errors::Error openURLWith(const std::string& program, const std::string& url) {
  proc::Spec spec;
  spec.program = program;
  spec.argv = {program, url};
  spec.in = spec.out = spec.err = proc::Stdio::Null;
  auto pid = proc::Start(spec);
  if (!pid) return pid.error();
  // Nobody waits for the browser; a detached waiter keeps it from lingering as a zombie.
  std::thread([p = *pid] { (void)proc::Wait(p); }).detach();
  return {};
}

}  // namespace veldan::browser
