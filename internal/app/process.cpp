// The launch sequence, its progress callback, the target launch and the update stage.
#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <new>

#include "internal/app/app.hpp"
#include "internal/app/progress_report.hpp"
#include "internal/channel/channel.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/logging/logging.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/paths/paths.hpp"
#include "internal/proc/proc.hpp"
#include "internal/selfupdate/install.hpp"
#include "internal/selfupdate/relaunch.hpp"
#include "internal/selfupdate/selfupdate.hpp"
#include "internal/state/state.hpp"
#include "internal/updater/updater.hpp"

namespace veldan::app {
namespace {

constexpr mode_t fileMode = 0755;

// The user chose to start the installed version when the update stage could not reach the
// bundle service; the sequence then goes on offline.
const errors::Error errOfflineChosen = errors::New("offline start chosen");

constexpr App::Step basePathStep{"Failed to autodetect base path", "Ошибка инициализации"};
constexpr App::Step catalogueStep{"Failed to fetch channels", "Невозможно получить конфигурацию каналов"};
constexpr App::Step updateCheckStep{"Failed to check updates", "Произошла ошибка при проверке обновлений"};
constexpr App::Step javaStep{"Failed to sync java bundle", "Произошла ошибка при скачивании Java"};
constexpr App::Step bundleStep{"Failed to sync bundle", "Произошла ошибка при обновлении"};
constexpr App::Step targetStep{"Failed to run target", "Произошла ошибка при запуске"};

}  // namespace

progress::ProgressCallbackFunc App::callback() {
  return [this](progress::ProgressCallbackActionType action, const progress::StatePtr& state) {
    progressCallback(action, state);
  };
}

errors::Error App::process() {
  const Step* step = &basePathStep;
  errors::Error err;
  try {
    err = launchSequence(step);
  } catch (const std::bad_alloc&) {
    err = errors::New("out of memory");
    logging::Error(step->logMessage, {logging::Err(err)});
    ui->ShowError(step->text, err);
  }
  installLock_.Release();
  return err;
}

errors::Error App::launchSequence(const Step*& step) {
  // Removes what an earlier launcher update left behind.
  cleanupStaleUpdate();

  auto fail = [this](const Step& failed, const errors::Error& err) {
    logging::Error(failed.logMessage, {logging::Err(err)});
    ui->ShowError(failed.text, err);
    return err;
  };

  if (args.BasePath.empty()) {
    logging::Info("Autodetect base path...");
    auto base = config::DefaultBasePath(meta.Project);
    if (!base) return fail(basePathStep, base.error());
    args.BasePath = *base;
  }
  logging::Info("Using base path", {logging::F("directory", args.BasePath)});
  // What this run cannot send waits in the launcher's folder for the next run, which posts
  // what an earlier one left there.
  if (auto err = state::Ensure(state::Dir(args.BasePath))) {
    logging::Warn("Cannot keep unsent telemetry", {logging::Err(err)});
  } else {
    telemetry->KeepUnsentIn(paths::Join(state::Dir(args.BasePath), "telemetry.jsonl"));
  }
  if (verifierFor) updaterOptions.verifier = verifierFor(args.BasePath);

  if (args.Offline) return launchOffline();

  // A failure to reach a server may be met by an offline start, when the user agrees; a
  // headless run is told how to make one.
  auto failOrOffline = [&](const Step& failed, const errors::Error& err) {
    logging::Error(failed.logMessage, {logging::Err(err)});
    if (offerOffline(err)) return launchOffline();
    ui->ShowError(failed.text, err);
    hintOffline(err);
    return err;
  };

  step = &catalogueStep;
  ui->SetStatus("Получаю конфигурацию...");
  auto catalogue = channel::Fetch(args.ApiUrl, updaterOptions.http, updaterOptions.verifier.get());
  if (!catalogue) {
    return failOrOffline(catalogueStep, catalogue.error());
  }
  const std::string channelName = catalogue->Select(args.BasePath, args.Channel);
  const channel::Channel ch = catalogue->Channels.at(channelName);
  logging::Info("Using channel", {logging::F("channel", channelName)});

  auto client = updater::NewUpdater(ch.Updater, args.BasePath, updaterOptions);

  // From here on the installation changes: one launcher at a time. Without a lock (a file
  // system that has none) the run goes on as it would have alone.
  // Said again every state::waitRepeat while the wait lasts, with the holder's process id.
  auto lock = state::Lock::Acquire(args.BasePath, [this] {
    const auto holder = state::LockHolder(args.BasePath);
    logging::Info("Waiting for another launcher to finish",
                  {logging::F("lock", state::LockPath(args.BasePath)),
                   logging::F("pid", holder ? std::to_string(*holder) : std::string("unknown"))});
    ui->SetStatus("Ожидаю завершения другого лаунчера...");
  });
  if (lock) {
    installLock_ = std::move(*lock);
  } else {
    logging::Warn("Cannot lock the installation, going on without", {logging::Err(lock.error())});
  }

  step = &updateCheckStep;
  if (auto err = updateStage(*client)) return errors::Is(err, errOfflineChosen) ? launchOffline() : err;

  const LaunchSpec spec = specFor(ch, client);
  const std::string& jre = spec.jreVersion;

  const auto cb = callback();
  // The manifest first, on its own, so that a manifest the service refuses is the
  // synchronisation's to report; a network failure at either may be met offline, any other
  // failure may not.
  auto manifestOf = [&](const std::string& selector) -> errors::Error {
    auto sel = manifest::ParseSelector(selector);
    if (!sel) return {};  // the synchronisation reports it
    auto bundle = client->GetBundle(sel->Bundle);
    return bundle ? errors::Error{} : bundle.error();
  };
  auto sync = [&](const std::string& selector) {
    errors::Error err = client->SyncSelectorString(selector, cb);
    if (progress_) progress_->End();
    return err;
  };
  // A failure ends what goes ahead first: an offline start makes no request.
  auto failSync = [&](const Step& failed, const errors::Error& err) {
    client->StopAhead();
    return failOrOffline(failed, err);
  };
  telemetry->SendEvent("VELDAN_BUNDLE_UPDATE", telemetry::VeldanBundle{ch.Updater, jre});
  logging::Info("Sync Java bundle", {logging::F("version", jre)});
  step = &javaStep;
  if (auto err = manifestOf(jre)) return failSync(javaStep, err);
  // The channel's bundle comes while the runtime is placed; its turn reports it as before.
  client->FetchAhead(spec.bundleSelector);
  if (auto err = sync(jre)) return failSync(javaStep, err);
  telemetry->SendEvent("VELDAN_BUNDLE_UPDATED", telemetry::VeldanBundle{ch.Updater, jre});

  telemetry->SendEvent("VELDAN_BUNDLE_UPDATE", telemetry::VeldanBundle{ch.Updater, spec.bundleSelector});
  logging::Info("Download channel bundle", {logging::F("selector", spec.bundleSelector)});
  step = &bundleStep;
  if (auto err = manifestOf(spec.bundleSelector)) return failSync(bundleStep, err);
  if (auto err = sync(spec.bundleSelector)) return failSync(bundleStep, err);
  client->StopAhead();
  telemetry->SendEvent("VELDAN_BUNDLE_UPDATED", telemetry::VeldanBundle{ch.Updater, spec.bundleSelector});
  saveLaunchRecord(channelName, ch, *client, {jre, spec.bundleSelector});

  step = &targetStep;
  ui->SetStatus("Запускаю цель...");
  if (auto err = runTarget(spec)) return fail(targetStep, err);
  return {};
}

LaunchSpec App::specFor(const channel::Channel& ch, std::shared_ptr<updater::Updater> client) const {
  const bool server = !args.Server.empty();
  return LaunchSpec{
      .jreVersion = JreVersionSelector(ch.Java),
      .bundleSelector = server ? ch.Server : ch.Client,
      .mainClass = server ? ch.ServerMainClass : ch.ClientMainClass,
      .javaArgs = server ? ch.ServerJavaArgs : ch.ClientJavaArgs,
      .updaterURL = ch.Updater,
      .bundleService = std::move(client),
      .environment = ch.Environment,
      .serverMode = server,
  };
}

void App::progressCallback(progress::ProgressCallbackActionType action, const progress::StatePtr& state) {
  using enum progress::ProgressCallbackActionType;
  if (!progress_) {
    const ProgressOutput output = !headless                      ? ProgressOutput::Window
                                  : logging::ConsoleIsTerminal() ? ProgressOutput::Terminal
                                                                 : ProgressOutput::Log;
    progress_ = std::make_shared<ProgressReport>(output, [this](const std::string& text) { ui->SetSizes(text); });
  }
  progress_->Report(action, state);
  auto fileLine = [&](const char* message) {
    logging::Info(message, {logging::F("bundle", state->Bundle->Code), logging::F("path", state->FilePath())});
  };
  switch (action) {
    case PROGRESS_FILE:
      fileLine("Processing file");
      break;
    case PROGRESS_FILE_OK:
      fileLine("File seems to be OK");
      break;
    case PROGRESS_FILE_NEW:
      fileLine("Downloading new file");
      break;
    case PROGRESS_FILE_CORRUPT:
      fileLine("File seems to be corrupted, re-downloading");
      break;
    case PROGRESS_FILE_REMOVED:
      fileLine("Removed file");
      break;
    case PROGRESS_FASTLOAD:
      logging::Info("Fastloading bundle", {logging::F("bundle", state->Bundle->Code)});
      break;
    case PROGRESS_DOWNLOAD_PROGRESS:
      ui->SetState(state);
      break;
    case PROGRESS_BUNDLE_REMOVED:
      logging::Info("Removed bundle", {logging::F("bundle", state->Bundle->Code)});
      break;
    case PROGRESS_NO_NEED_TO_VERIFY:
      fileLine("Bundle or File does not need verification, skipping");
      break;
    default:
      break;
  }
}

// ---- target launch ----------------------------------------------------------------------

errors::Result<std::string> App::prepareJavaBin(const std::string& jreVersion) const {
  const std::string root = paths::Join(args.BasePath, jreVersion);
  logging::Info("Fixing java permissions", {logging::F("path", root)});
  errors::Error failure;
  fsx::WalkLexical(root, [&](const std::string& path, const struct stat& st, const errors::Error& err) {
    if (err) {
      failure = err;
      return fsx::Walk::Stop;
    }
    // A link's own mode means nothing, and chmod would change what it points to, which may
    // lie outside the base path; the runtime's files are real ones.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return fsx::Walk::Continue;
    if (::chmod(path.c_str(), fileMode) != 0) {
      failure = paths::SysError("chmod", path, errno);
      return fsx::Walk::Stop;
    }
    return fsx::Walk::Continue;
  });
  if (failure) return errors::Fail(failure);
  return paths::Join(jreVersion, "bin", "java");
}

std::vector<std::string> App::jvmArguments(const LaunchSpec& spec) const {
  std::vector<std::string> a = {
      "-Dtessik.session=" + session.String(), "-Dtessik.project=" + meta.Project, "-Dtessik.updater=" + spec.updaterURL,
      "-Dtessik.env=" + spec.environment,     "-Dveldan.version=" + meta.Version,
  };
  if (!args.Argument.empty()) a.push_back("-Dveldan.argument=" + args.Argument);
  if (spec.serverMode) a.push_back("-Dtessik.serverToken=" + args.Server);
  a.insert(a.end(), spec.javaArgs.begin(), spec.javaArgs.end());
  a.push_back("-classpath");
  a.push_back(spec.bundleSelector + "/" + (spec.serverMode ? "tessik-server" : "tessik") + "/lib/*");
  a.push_back(spec.mainClass);
  return a;
}

errors::Error App::runTarget(const LaunchSpec& spec) {
  auto java = prepareJavaBin(spec.jreVersion);
  if (!java) return java.error();

  proc::Spec p;
  p.program = *java;  // relative to the working directory, which is the base path
  p.argv.push_back(*java);
  for (auto& a : jvmArguments(spec)) p.argv.push_back(std::move(a));
  p.dir = args.BasePath;
  if (!spec.serverMode) {
    // The client lives on its own: no console, its own session, never waited for.
    p.in = p.out = p.err = proc::Stdio::Null;
    p.newSession = true;
  } else {
    // The supervisor that stops the launcher means the server it waits for.
    p.forwardTermination = true;
  }
  // The next launcher may go on while this target runs: dedicated servers share one
  // installation.
  installLock_.Release();
  logging::Flush();  // the target's output comes after the launcher's lines
  auto pid = proc::Start(p);
  if (!pid) return pid.error();
  telemetry->SendEvent("VELDAN_TARGET_START");
  if (!spec.serverMode) return {};

  if (spec.bundleService) spec.bundleService->InvalidateCache();  // none offline
  auto ended = proc::WaitEnded(*pid);
  if (!ended) return ended.error();
  // A supervisor's stop that the server obeyed is the normal end of a server.
  if (!proc::StoppedOnRequest(*ended)) {
    if (auto err = proc::EndedError(*ended)) return err;
  }
  logging::Info("Target closed");
  telemetry->SendEvent("VELDAN_TARGET_CLOSED");
  return {};
}

// ---- launcher update ----------------------------------------------------------------------

void App::cleanupStaleUpdate() { selfupdate::Cleanup(); }

errors::Error App::updateStage(updater::Updater& client) {
  if (args.NoUpdate || selfupdate::LoopGuarded()) return {};
  ui->SetStatus("Проверяю обновления...");
  const std::string name = UpdateBundleName(meta.Project);
  auto bundle = client.GetBundle(name);
  if (!bundle) {
    logging::Error("Failed to check updates", {logging::Err(bundle.error())});
    if (offerOffline(bundle.error())) return errOfflineChosen;
    ui->ShowError("Произошла ошибка при проверке обновлений", bundle.error());
    hintOffline(bundle.error());
    return bundle.error();
  }
  const std::string remote = (*bundle)->Version;
  if (!selfupdate::UpdateRequired(meta.Version, remote)) return {};
  logging::Info("Launcher update available", {logging::F("current", meta.Version), logging::F("available", remote)});
  const std::string page = DownloadURL(name);
  if (headless && !args.SelfUpdate) {
    ui->ShowError(fmt::format("Доступно важное обновление лаунчера ({}); установите его вручную: {}", remote, page),
                  {});
    return errUpdateAvailable;
  }
  const errors::Error result = applySelfUpdate(client, *bundle);
  if (errors::Is(result, errUpdateRelaunch) || errors::Is(result, errUpdateDeclined)) return result;
  logging::Error("Self-update failed, falling back to manual download", {logging::Err(result)});
  if (headless) {
    // Nobody is there to update by hand: a failure, so that a supervisor tries again.
    ui->ShowError(
        fmt::format("Не удалось автоматически обновить лаунчер: {}\nСкачайте и установите обновление вручную: {}",
                    result.Message(), page),
        {});
    return result;
  }
  if (auto err = openDownloadPage(page)) logging::Error("Failed to open download URL", {logging::Err(err)});
  ui->ShowError(
      fmt::format("Не удалось автоматически обновить лаунчер: {}\nСкачайте и установите обновление вручную: {}",
                  result.Message(), page),
      {});
  return errUpdateAvailable;
}

errors::Error App::applySelfUpdate(updater::Updater& client, const std::shared_ptr<const manifest::Bundle>& bundle) {
  telemetry::VeldanUpdate update{meta.Version, bundle->Version, ""};
  telemetry->SendEvent("VELDAN_UPDATE_OFFERED", update);
  bool confirmed = args.SelfUpdate;
  if (confirmed) {
    logging::Info("Launcher update accepted by --self-update", {logging::F("version", bundle->Version)});
  } else {
    // Other launchers on this installation need not wait for the player.
    const auto paused = installLock_.Pause();
    confirmed = ui->ConfirmUpdate(bundle->Version);
  }
  if (!confirmed) {
    telemetry->SendEvent("VELDAN_UPDATE_DECLINED", update);
    logging::Info("Launcher update declined");
    return errUpdateDeclined;
  }
  ui->SetStatus("Скачиваю обновление лаунчера...");
  auto archive = selfupdate::Artifact(client, bundle, callback());
  if (!archive) {
    update.Error = archive.error().Message();
    telemetry->SendEvent("VELDAN_UPDATE_FAILED", update);
    return archive.error();
  }
  telemetry->SendEvent("VELDAN_UPDATE_DOWNLOADED", update);
  if (auto [outcome, err] = selfupdate::Apply(**archive); err) {
    update.Error = err.Message();
    telemetry->SendEvent("VELDAN_UPDATE_FAILED", update);
    return err;
  }
  telemetry->SendEvent("VELDAN_UPDATE_APPLIED", update);
  return errUpdateRelaunch;
}

void App::relaunchAfterUpdate(const std::shared_ptr<ExitChan>& waitUI) {
  const std::vector<std::string> rest(osArgs.begin() + (osArgs.empty() ? 0 : 1), osArgs.end());
  logging::Flush();  // the new launcher's lines come after this one's
  if (headless) {
    // A supervisor watches this process: it stays until the new launcher ends, and ends as it
    // did, so that a stop reaches the server and a failure restarts it.
    auto status = selfupdate::RelaunchAndWait(rest);
    if (status) shutdown(*status);
    logging::Error("Failed to relaunch after update", {logging::Err(status.error())});
    ui->ShowError("Лаунчер обновлён, но не смог автоматически перезапуститься. Запустите его вручную.", status.error());
    shutdown(exitFailure);
  }
  if (auto err = selfupdate::Relaunch(rest)) {
    logging::Error("Failed to relaunch after update", {logging::Err(err)});
    ui->ShowError("Лаунчер обновлён, но не смог автоматически перезапуститься. Запустите его вручную.", err);
    if (waitUI) waitUI->Recv();
  }
  shutdown(exitSuccess);
}

}  // namespace veldan::app
