// veldan: keeps the game installation in step with the project's bundles and starts the game.
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/veldan/window.hpp"
#include "internal/app/app.hpp"
#include "internal/app/headless_ui.hpp"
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
  auto parsed = config::ParseArgs(
      rest, buildinfo::defaultApiUrl,
      fmt::format("veldan {} ({}; {})", buildinfo::appVersion, buildinfo::buildOS, buildinfo::buildArch));
  if (!parsed.ok) {
    (void)fsx::WriteAll(1, parsed.output, "standard output");
    std::_Exit(parsed.exitCode);
  }
  config::Args args = std::move(parsed.args);

  const std::string project = args.Project.empty() ? std::string(buildinfo::appProject) : args.Project;
  logging::Install();
  // The log a player can send to support: its path is the first line of the run.
  auto logDir = platform::LogDir(project, buildinfo::appTitle);
  auto logFile = logDir ? logging::OpenLogFile(*logDir) : errors::Result<std::string>(errors::Fail(logDir.error()));
  if (logFile) {
    logging::Info("Writing the log file", {logging::F("path", *logFile)});
  } else {
    logging::Warn("Cannot write the log file", {logging::Err(logFile.error())});
  }
  // Before any client is made: every request names the launcher's version.
  httpx::SetUserAgent(app::UserAgent(buildinfo::appVersion));

  // ---- The network settings of every client and transfer made from here on ----------------
  if (auto err = httpx::SetProxy(args.Proxy)) {
    (void)fsx::WriteAll(1, fmt::format("{}\nerror: --proxy: {}\n", config::UsageLine(), err.Message()),
                        "standard output");
    logging::Flush();
    std::_Exit(2);
  }
  if (args.Proxy != "none") logging::Info("Using proxy", {logging::F("proxy", httpx::RedactURL(args.Proxy))});
  httpx::SetMaxRate(args.MaxRate);
  if (args.MaxRate > 0) logging::Info("Capping the download rate", {logging::F("bytes_per_second", args.MaxRate)});
  // ---------------------------------------------------------------------------------------------

  bool headless = args.NoGUI || !args.Server.empty();

  std::shared_ptr<ui::UI> ui;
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
  if (headless) ui = std::make_shared<app::HeadlessUI>();

  app::Config cfg;
  cfg.meta = app::Meta{buildinfo::appVersion, project};
  cfg.args = std::move(args);
  cfg.ui = ui;
  cfg.osArgs.assign(argv, argv + argc);
  // Hashing one file at a time at its turn, for comparisons and slow disks.
  const char* sequential = std::getenv("VELDAN_SEQUENTIAL_VERIFY");
  cfg.updaterOptions.sequentialVerify = sequential && std::string_view(sequential) == "1";
  // One transfer at a time and no look-ahead: the reference the parallel fetching is held to.
  const char* oneByOne = std::getenv("VELDAN_SEQUENTIAL_FETCH");
  if (oneByOne && std::string_view(oneByOne) == "1") {
    cfg.updaterOptions.maxConnections = 1;
    cfg.updaterOptions.fetchAhead = 0;
  }
  // A build with trusted keys takes no catalogue or manifest without their signature.
  auto trusted = signing::ParseKeyList(buildinfo::trustedKeys);
  if (!trusted) {
    logging::Error("Invalid trusted keys in this build", {logging::Err(trusted.error())});
    logging::Flush();
    std::_Exit(app::exitFailure);
  }
  if (!trusted->empty()) {
    cfg.verifierFor = [keys = std::move(*trusted)](const std::string& basePath) {
      return signing::NewVerifier(keys, basePath);
    };
  }

  auto made = app::New(std::move(cfg));
  if (!made) {
    logging::Error("Failed to generate session identifier", {logging::Err(made.error())});
    logging::Flush();
    std::_Exit(app::exitFailure);
  }
  auto& a = *made;
  a->Run(headless);
  // The window is gone: end at once, without waiting for the sequence task; the events not
  // posted yet wait for the next run.
  a->telemetry->Abandon();
  logging::Flush();
  std::_Exit(app::exitSuccess);
}
