#pragma once
// One run of the launcher, from its start to the end of the process.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/browser/browser.hpp"
#include "internal/channel/channel.hpp"
#include "internal/config/config.hpp"
#include "internal/errors/errors.hpp"
#include "internal/fetch/document.hpp"
#include "internal/progress/progress.hpp"
#include "internal/state/state.hpp"
#include "internal/telemetry/telemetry.hpp"
#include "internal/ui/ui.hpp"
#include "internal/updater/updater.hpp"
#include "internal/uuid/uuid.hpp"

namespace veldan::app {

class ProgressReport;

using ExitChan = ui::ExitChan;

inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;

// How a required launcher update ended the sequence; recognised by identity through wrapping.
inline const errors::Error errUpdateAvailable = errors::New("launcher update available");
inline const errors::Error errUpdateDeclined = errors::New("launcher update declined");
inline const errors::Error errUpdateRelaunch = errors::New("launcher update applied, relaunching");

struct Meta {
  std::string Version;
  std::string Project;
};

// What the target launch starts.
struct LaunchSpec {
  std::string jreVersion;
  std::string bundleSelector;
  std::string mainClass;
  std::vector<std::string> javaArgs;
  std::string updaterURL;                           // the channel's bundle service address
  std::shared_ptr<updater::Updater> bundleService;  // the run's client of that service
  std::string environment;
  bool serverMode = false;
};

// Everything a run is made from, set by the entry point.
struct Config {
  Meta meta;
  config::Args args;
  std::shared_ptr<ui::UI> ui;
  // Opens a web page for the user; replaceable so tests can watch it.
  std::function<errors::Error(const std::string&)> openDownloadPage = browser::OpenURL;
  // How the bundle updater works. Its verifier checks the catalogue too.
  updater::Options updaterOptions;
  // Makes that verifier once the base path is known (it keeps its records there), before the
  // catalogue is fetched; none: the verifier stays as it is.
  std::function<fetch::VerifierPtr(const std::string& basePath)> verifierFor;
  // The process's own command line (program name first), for the relaunch after an update.
  std::vector<std::string> osArgs;
};

class App {
 public:
  Meta meta;
  config::Args args;
  std::shared_ptr<ui::UI> ui;
  std::shared_ptr<telemetry::Sender> telemetry;
  uuid::UUID session;
  bool headless = false;
  std::function<errors::Error(const std::string&)> openDownloadPage;
  updater::Options updaterOptions;
  std::function<fetch::VerifierPtr(const std::string& basePath)> verifierFor;
  std::vector<std::string> osArgs;

  // Runs the whole run. Headless it never returns; with a window it returns when Show does.
  void Run(bool headless);

  // The launch sequence; every error it returns has been shown through the UI first
  // (except those the update stage returns without a dialog). Memory running out on the way
  // fails the step at hand like any of its errors.
  errors::Error process();

  // A step of the launch sequence, by what its failure logs and shows.
  struct Step {
    const char* logMessage;
    const char* text;
  };

  // The updater's progress reports as log lines and window updates.
  void progressCallback(progress::ProgressCallbackActionType action, const progress::StatePtr& state);

  // Turns the sequence's result into the end of the process. Never returns.
  [[noreturn]] void finish(const errors::Error& err, const std::shared_ptr<ExitChan>& waitUI);
  void handleFailure(const errors::Error& err);
  // Closes the telemetry sender and ends the process with code, from any thread.
  [[noreturn]] void shutdown(int code);

  // Target launch.
  errors::Error runTarget(const LaunchSpec& spec);
  std::vector<std::string> jvmArguments(const LaunchSpec& spec) const;
  errors::Result<std::string> prepareJavaBin(const std::string& jreVersion) const;

  // The launch description of a channel's entry in this run's mode.
  LaunchSpec specFor(const channel::Channel& ch, std::shared_ptr<updater::Updater> client) const;

  // Offline starts. saveLaunchRecord keeps what the synchronisations used (a failure costs a
  // warning); offerOffline asks, in window mode, whether a network failure err should be met
  // by an offline start; launchOffline verifies the recorded installation and starts it, with
  // the failures of a launch step.
  void saveLaunchRecord(const std::string& channelName, const channel::Channel& ch, updater::Updater& client,
                        const std::vector<std::string>& selectors);
  bool offerOffline(const errors::Error& err);
  // Headless, after a network failure err with a recorded installation: the info line that
  // --offline starts it.
  void hintOffline(const errors::Error& err);
  errors::Error launchOffline();

  // Launcher update.
  errors::Error updateStage(updater::Updater& client);
  errors::Error applySelfUpdate(updater::Updater& client, const std::shared_ptr<const manifest::Bundle>& bundle);
  [[noreturn]] void relaunchAfterUpdate(const std::shared_ptr<ExitChan>& waitUI);

 private:
  progress::ProgressCallbackFunc callback();
  void cleanupStaleUpdate();
  errors::Result<LaunchSpec> offlineSpec();

  // The progress on the console or in the window, made at the first report.
  std::shared_ptr<ProgressReport> progress_;
  // The sequence itself; step names the one at hand.
  errors::Error launchSequence(const Step*& step);

  // Keeps other launchers off the installation from the first change under the base path
  // until the target is about to start.
  state::Lock installLock_;
};

// Makes the application object from cfg; draws the session identifier and starts the
// telemetry sender. Errors: the random source's, when no session identifier could be drawn
// (nothing has started then).
errors::Result<std::unique_ptr<App>> New(Config cfg);

// The URL telemetry batches are posted to: baseURL without trailing "/", "/api/", project, "/telemetry".
std::string TelemetryURL(const std::string& baseURL, const std::string& project);

// "quorin/jre-<java>-<os>-<arch>" for the build's OS and architecture.
std::string JreVersionSelector(int64_t java);

// "veldan/<version> (<os>; <arch>)": the User-Agent of every request of the launcher.
std::string UserAgent(const std::string& version);

// True when err says that a server could not be reached (no connection, too slow, cut short,
// no secure channel), as opposed to an answer that refused.
bool NetworkFailure(const errors::Error& err);

// The launcher update bundle: project in lower case, "/veldan-", the build's OS.
std::string UpdateBundleName(const std::string& project);

// The manual download page of a bundle on the download site.
std::string DownloadURL(const std::string& bundleName);

}  // namespace veldan::app
