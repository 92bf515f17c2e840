// veldan: keeps the game installation in step with the project's bundles and starts the game.
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/veldan/window.hpp"
#include "internal/app/app.hpp"
#include "internal/buildinfo/buildinfo.hpp"
#include "internal/config/config.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/httpx/client.hpp"
#include "internal/logging/logging.hpp"
#include "internal/platform/platform.hpp"
#include "internal/proc/proc.hpp"
#include "internal/signing/key.hpp"
#include "internal/signing/verifier.hpp"

using namespace veldan;

int main(int argc, char** argv) {
  // Recorded before anything can change it: the relaunch and the self-update resolve
  // relative executable paths against it.
  (void)platform::StartupWorkingDir();
  // A stop request ends the run at once until a server is started, then goes to the server.
  proc::EndOnTermination();

  std::vector<std::string> rest(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = config::ParseArgs(rest, buildinfo::defaultApiUrl);
  if (!parsed.ok) {
    (void)fsx::WriteAll(1, parsed.output, "standard output");
    std::_Exit(parsed.exitCode);
  }
  config::Args args = std::move(parsed.args);

  logging::Install();
  // Before any client is made: every request names the launcher's version.
  httpx::SetUserAgent(app::UserAgent(buildinfo::appVersion));

  bool headless = args.NoGUI || !args.Server.empty();
  const std::string project = args.Project.empty() ? std::string(buildinfo::appProject) : args.Project;

  std::shared_ptr<app::UI> ui;
  if (!headless) {
    auto window = OpenWindow(buildinfo::appTitle);
    if (!window) {
      // Without a display or a Tk library the run goes on headless rather than ending unseen.
      logging::Warn("Cannot start the window, running without it", {logging::Err(window.error())});
    }
    // A build without a window runs headless without a word.
    ui = window ? *window : nullptr;
    headless = !ui;
  }
  if (headless) ui = std::make_shared<app::headlessUI>();

  auto made = app::New(app::Meta{buildinfo::appVersion, project}, std::move(args), ui);
  if (!made) {
    logging::Error("Failed to generate session identifier", {logging::Err(made.error())});
    logging::Flush();
    std::_Exit(app::exitFailure);
  }
  auto& a = *made;
  a->osArgs.assign(argv, argv + argc);
  // Hashing one file at a time at its turn, for comparisons and slow disks.
  const char* sequential = std::getenv("VELDAN_SEQUENTIAL_VERIFY");
  a->updaterOptions.sequentialVerify = sequential && std::string_view(sequential) == "1";
  // One transfer at a time and no look-ahead: the reference the parallel fetching is held to.
  const char* oneByOne = std::getenv("VELDAN_SEQUENTIAL_FETCH");
  if (oneByOne && std::string_view(oneByOne) == "1") {
    a->updaterOptions.maxConnections = 1;
    a->updaterOptions.fetchAhead = 0;
  }
  // A build with trusted keys takes no catalogue or manifest without their signature.
  auto trusted = signing::ParseKeyList(buildinfo::trustedKeys);
  if (!trusted) {
    logging::Error("Invalid trusted keys in this build", {logging::Err(trusted.error())});
    logging::Flush();
    std::_Exit(app::exitFailure);
  }
  if (!trusted->empty()) {
    a->verifierFor = [keys = std::move(*trusted)](const std::string& basePath) {
      return signing::NewVerifier(keys, basePath);
    };
  }
  a->Run(headless);
  // The window is gone: end at once, without waiting for the sequence task.
  logging::Flush();
  std::_Exit(app::exitSuccess);
}
