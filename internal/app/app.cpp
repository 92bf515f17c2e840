/*
 * Takes a run from its set-up to the end of the process. New draws the session and makes the
 * telemetry sender; Run then works through the launch sequence, on the calling thread when
 * headless, else on a detached thread while the window is shown. Either way finish turns the
 * resulting error into a relaunch or an exit code. The remaining functions build names and
 * addresses.
 */
#include "internal/app/app.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "internal/buildinfo/buildinfo.hpp"
#include "internal/httpx/client.hpp"
#include "internal/logging/logging.hpp"

namespace veldan::app {

// ---- headless interface -----------------------------------------------------------------

bool headlessUI::ConfirmUpdate(const std::string& version) {
  logging::Warn("Launcher update required but cannot be confirmed without a GUI", {logging::F("version", version)});
  return false;
}

// A headless run starts offline only when told to (--offline).
bool headlessUI::ConfirmOffline() { return false; }

void headlessUI::SetState(const progress::StatePtr&) {}
void headlessUI::SetStatus(const std::string&) {}
void headlessUI::Show(std::shared_ptr<ExitChan>) {}

void headlessUI::ShowError(const std::string& text, const errors::Error& err) {
  if (err) {
    logging::Error(text, {logging::Err(err)});
  } else {
    logging::Error(text);
  }
}

// ---- lifecycle --------------------------------------------------------------------------

std::string telemetryURL(const std::string& baseURL, const std::string& project) {
  // Trailing slashes are dropped first: "host//" with project "p" gives "host/api/p/telemetry".
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/api/" + project + "/telemetry";
}

errors::Result<std::unique_ptr<App>> New(Meta meta, config::Args args, std::shared_ptr<UI> ui) {
  auto session = uuid::NewRandom();
  if (!session) return errors::Fail(session.error());
  auto a = std::make_unique<App>();
  // Reads args and meta before they are moved into the App below. StopPosting has to follow before
  // Run hands the sender its first event.
  a->telemetry = telemetry::NewSender(telemetryURL(args.ApiUrl, meta.Project), *session, meta.Project, meta.Version,
                                      httpx::ServiceOptions());
  if (args.Offline) a->telemetry->StopPosting();
  a->meta = std::move(meta);
  a->args = std::move(args);
  a->ui = std::move(ui);
  a->session = *session;
  return a;
}

void App::Run(bool runHeadless) {
  headless = runHeadless;
  const std::string mode = args.Server.empty() ? "client" : "server";
  telemetry->SendEvent("VELDAN_STARTED", telemetry::VeldanTarget{mode, buildinfo::buildOS, buildinfo::buildArch});
  logging::Info("Starting veldan prelauncher",
                {logging::F("version", meta.Version), logging::F("project", meta.Project), logging::F("mode", mode),
                 logging::F("session", session.String())});
  if (headless) {
    // finish never returns, so a headless run does not reach the thread and Show below.
    finish(process(), nullptr);
  }
  // Shared between the window and the thread, as either may let go of it last. The thread also
  // holds a bare this, so the App must stay alive until the process ends.
  auto exit = std::make_shared<ExitChan>(1);
  // The sequence task is abandoned where it stands if the window goes first; the process
  // then ends from the entry point without waiting for it.
  std::thread([this, exit] { finish(process(), exit); }).detach();
  ui->Show(exit);
}

void App::finish(const errors::Error& err, const std::shared_ptr<ExitChan>& waitUI) {
  // Each branch ends in a call that never returns, so the first match decides. A declined update
  // exits with 0 at once, an available one exits with 0 after the wait, and an error matching none
  // of these exits with 1.
  if (!err) shutdown(exitSuccess);
  if (errors::Is(err, errUpdateRelaunch)) relaunchAfterUpdate(waitUI);
  if (errors::Is(err, errUpdateDeclined)) shutdown(exitSuccess);
  if (errors::Is(err, errUpdateAvailable)) {
    // Ending the process would take the window with it, so this waits for the exit channel first.
    // A headless run passes null and skips the wait.
    if (waitUI) waitUI->Recv();
    shutdown(exitSuccess);
  }
  handleFailure(err);
  if (waitUI) waitUI->Recv();
  shutdown(exitFailure);
}

void App::handleFailure(const errors::Error& err) {
  logging::Error("Veldan failed", {logging::Err(err)});
  telemetry->SendEvent("VELDAN_ERROR", telemetry::VeldanError{err.Message()});
}

void App::shutdown(int code) {
  // _Exit runs no destructors or exit handlers, so both are wound up by hand. The log goes last to
  // include lines written while the sender closes.
  telemetry->Close();
  logging::Flush();
  // Ends at once: the window thread (if any) goes with the process.
  std::_Exit(code);
}

// ---- names --------------------------------------------------------------------------------

std::string jreVersionSelector(int64_t java) {
  return fmt::format("quorin/jre-{}-{}-{}", java, buildinfo::buildOS, buildinfo::buildArch);
}

std::string UserAgent(const std::string& version) {
  return fmt::format("veldan/{} ({}; {})", version, buildinfo::buildOS, buildinfo::buildArch);
}

std::string updateBundleName(const std::string& project) {
  std::string lower = project;
  // Changes ASCII letters only, whatever the locale: "Ab" becomes "ab", and bytes of other letters
  // stay as they are.
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return fmt::format("{}/veldan-{}", lower, buildinfo::buildOS);
}

std::string downloadURL(const std::string& bundleName) {
  // Stripped so that the slash in the format below is not doubled.
  std::string site = buildinfo::downloadSite;
  while (!site.empty() && site.back() == '/') site.pop_back();
  return fmt::format("{}/{}/download/", site, bundleName);
}

}  // namespace veldan::app
