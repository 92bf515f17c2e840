// Starting the installed launcher again, and removing what an earlier swap left behind.
#include "internal/selfupdate/relaunch.hpp"

#include <thread>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/platform/platform.hpp"
#include "internal/proc/proc.hpp"
#include "internal/selfupdate/install.hpp"
#include "internal/selfupdate/selfupdate.hpp"

namespace veldan::selfupdate {

std::string relaunchPath;

// ---- relaunch and clean-up --------------------------------------------------------------------

errors::Error Relaunch(const std::vector<std::string>& args) {
  return relaunchFrom(platform::ReportedExecutablePath(), args);
}

namespace {

errors::Result<proc::Spec> relaunchSpec(std::string_view reportedExe, const std::vector<std::string>& args) {
  std::string program = relaunchPath;
  if (program.empty()) {
    auto exe = executablePath(reportedExe);
    if (!exe) return errors::Fail(exe.error());
    program = *exe;
  }
  proc::Spec spec;
  spec.program = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Replacing any inherited entry: getenv takes the first one, so a duplicate added last would
  // lose to an inherited empty value and the new launcher would check for updates again.
  spec.env = proc::WithVar(proc::Environ(), loopGuardVariable, "1");
  return spec;
}

}  // namespace

errors::Error relaunchFrom(std::string_view reportedExe, const std::vector<std::string>& args) {
  auto spec = relaunchSpec(reportedExe, args);
  if (!spec) return spec.error();
  spec->in = proc::Stdio::Null;
  auto pid = proc::Start(*spec);
  if (!pid) return pid.error();
  // Reaped in the background so that no zombie stays should this process live on.
  std::thread([p = *pid] { (void)proc::Wait(p); }).detach();
  return {};
}

errors::Result<int> RelaunchAndWait(const std::vector<std::string>& args) {
  return relaunchAndWaitFrom(platform::ReportedExecutablePath(), args);
}

errors::Result<int> relaunchAndWaitFrom(std::string_view reportedExe, const std::vector<std::string>& args) {
  auto spec = relaunchSpec(reportedExe, args);
  if (!spec) return errors::Fail(spec.error());
  // The supervisor's stop means the launcher it started, which now is the new one.
  spec->forwardTermination = true;
  auto pid = proc::Start(*spec);
  if (!pid) return errors::Fail(pid.error());
  auto ended = proc::WaitEnded(*pid);
  if (!ended) return errors::Fail(ended.error());
  return ended->signal != 0 ? 128 + ended->signal : ended->exitStatus;
}

void Cleanup() { cleanupFrom(platform::ReportedExecutablePath()); }

void cleanupFrom(std::string_view reportedExe) {
  auto exe = executablePath(reportedExe);
  if (!exe) return;
  removeStaleBundle(*exe);
}

void removeStaleBundle(const std::string& exePath) {
  auto real = fsx::RealPath(exePath);
  auto root = appBundleRoot(real ? *real : exePath);
  if (!root) return;
  (void)fsx::RemoveAll(*root + std::string(oldSuffix));
}

}  // namespace veldan::selfupdate
