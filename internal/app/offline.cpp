// Offline starts: the record of what the last good run launched, and a launch from it that
// makes no request.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "internal/app/app.hpp"
#include "internal/channel/channel.hpp"
#include "internal/chans/ordered_ahead.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/httpx/client.hpp"
#include "internal/jsonx/jsonx.hpp"
#include "internal/logging/logging.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/manifest/selector.hpp"
#include "internal/paths/confined.hpp"
#include "internal/paths/paths.hpp"
#include "internal/state/state.hpp"
#include "internal/updater/updater.hpp"

namespace veldan::app {
namespace {

using OrderedJson = nlohmann::ordered_json;

// A bundle the recorded run synchronised: its selector and its manifest as the run used it.
struct RecordedBundle {
  // Kept as the whole string, because offlineSpec finds a bundle by comparing it for equality with
  // the selector it needs.
  std::string selector;
  manifest::BundlePtr manifest;
};

// What a launch needs: the channel's catalogue entry (as a one-channel catalogue, its
// default) and the manifests synchronised for it.
struct LaunchRecord {
  std::string channelName;
  channel::Channel channel;
  std::vector<RecordedBundle> bundles;
};

errors::Result<std::string> encodeRecord(const LaunchRecord& r) {
  channel::Config cfg;
  // The default carries the channel's name, so decodeRecord can find the one entry without a
  // separate field.
  cfg.Default = r.channelName;
  cfg.Channels[r.channelName] = r.channel;
  auto catalogue = channel::EncodeConfig(cfg);
  if (!catalogue) return errors::Fail(catalogue.error());
  try {
    OrderedJson doc;
    // Parsed again so that the catalogue nests as an object, not as a quoted string. The ordered
    // type keeps the keys in the encoder's order.
    doc["Catalogue"] = OrderedJson::parse(*catalogue);
    doc["Bundles"] = OrderedJson::array();
    for (const auto& b : r.bundles) {
      auto manifest = manifest::EncodeBundle(*b.manifest);
      if (!manifest) return errors::Fail(manifest.error());
      doc["Bundles"].push_back({{"Selector", b.selector}, {"Manifest", OrderedJson::parse(*manifest)}});
    }
    // Strict handling throws on invalid UTF-8 instead of replacing it, and the catch below turns
    // that into an error, so altered text is never returned.
    return doc.dump(1, '\t', false, OrderedJson::error_handler_t::strict) + "\n";
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(fmt::format("encode launch record: {}", e.what())));
  }
}

// The record's parts decode with the rules of the documents they came from.
errors::Result<LaunchRecord> decodeRecord(std::string_view content) {
  auto doc = jsonx::ParseExactlyOne(content);
  if (!doc) return errors::Fail(doc.error());
  auto obj = jsonx::Object::From(*doc, "launchRecord");
  if (!obj) return errors::Fail(obj.error());
  const jsonx::Json* catalogue = obj->Find("Catalogue");
  if (!catalogue) return errors::Fail(errors::New("no catalogue entry"));
  auto cfg = channel::DecodeConfig(catalogue->dump());
  if (!cfg) return errors::Fail(cfg.error());
  LaunchRecord r;
  r.channelName = cfg->Default;
  r.channel = cfg->Channels.at(cfg->Default);
  const jsonx::Json* bundles = obj->Find("Bundles");
  // A missing list is an error here, while an empty one decodes; offlineSpec then fails because it
  // finds no bundle for its selector.
  if (!bundles || !bundles->is_array()) return errors::Fail(errors::New("no list of bundles"));
  for (const auto& entry : *bundles) {
    auto b = jsonx::Object::From(entry, "launchRecord.Bundles");
    if (!b) return errors::Fail(b.error());
    RecordedBundle rb;
    if (auto err = b->Get("Selector", rb.selector)) return errors::Fail(err);
    const jsonx::Json* manifest = b->Find("Manifest");
    if (!manifest) return errors::Fail(errors::New(fmt::format("no manifest for {}", errors::Quote(rb.selector))));
    auto m = manifest::DecodeBundle(manifest->dump());
    if (!m) return errors::Fail(errors::Wrap(fmt::format("manifest of {}", errors::Quote(rb.selector)), m.error()));
    rb.manifest = *m;
    r.bundles.push_back(std::move(rb));
  }
  return r;
}

// Only builds the message, nothing goes online here: "/g/jre is missing" becomes "/g/jre is
// missing: start online to repair the installation".
errors::Error runOnline(std::string_view what) {
  return errors::New(fmt::format("{}: start online to repair the installation", what));
}

// Hashes every file of one recorded bundle where its selector put it, a few at a time; a
// missing or damaged file is an error that sends the user online. Nothing is written.
errors::Error verifyRecorded(const std::string& basePath, const RecordedBundle& rb) {
  auto sel = manifest::ParseSelector(rb.selector);
  if (!sel) return sel.error();
  // A deleting selector leaves no files to compare, so it passes before its destination is looked
  // at.
  if (sel->Delete) return {};
  auto confined = paths::Confine(basePath, sel->Destination, state::dirName);
  if (!confined) {
    return errors::New(
        fmt::format("recorded destination {} lies outside the base path", errors::Quote(sel->Destination)));
  }
  const std::string& dest = confined->Path();
  // A failed lookup, an absent entry and something other than a directory all end in the same "is
  // missing" error.
  if (auto st = fsx::Stat(dest); !st || !*st || !S_ISDIR((*st)->st_mode)) {
    return runOnline(fmt::format("{} is missing", dest));
  }
  // Without Verify the directory's presence is enough, and no file in it is hashed.
  if (!sel->Verify) return {};

  const std::vector<manifest::File>& files = rb.manifest->Files;
  // Filled completely before the workers start, as they read it by index while this thread does
  // too; it must not grow after that. One path leading outside fails the bundle before any file is
  // hashed.
  std::vector<paths::Confined> locals;
  locals.reserve(files.size());
  for (const auto& f : files) {
    auto local = paths::Confine(dest, f.Path);
    if (!local) return errors::New(fmt::format("recorded file {} leads outside {}", errors::Quote(f.Path), dest));
    locals.push_back(std::move(*local));
  }
  // Checked as the verify pass of a synchronisation checks: a link, a FIFO or a directory in a
  // file's place is damaged, never followed or opened.
  using Checked = std::optional<errors::Result<bool>>;
  // hardware_concurrency may return 0 when the count is unknown, which becomes 1 worker; 2 stays 2
  // and 16 becomes 4.
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  // Declared after locals, which the lambda reads by reference, so that it is destroyed first on
  // each return below.
  chans::OrderedAhead<Checked> ahead(files.size(), 16, workers,
                                     [&](size_t i) { return Checked(updater::Intact(files[i], locals[i])); });
  for (size_t i = 0; i < files.size(); ++i) {
    // Results are taken in manifest order, so the error names the first bad file of the list,
    // whichever check finished first.
    Checked h = ahead.Take(i);
    const std::string& local = locals[i].Path();
    // Looked at before the check's result so that an absent file is called missing, not
    // mismatched. A failed lookup falls through to that result.
    if (auto st = fsx::Lstat(local); st && !*st) return runOnline(fmt::format("{} is missing", local));
    // An empty result means nothing was computed ahead for this file, so it is checked here on the
    // calling thread.
    const errors::Result<bool> intact = h ? std::move(*h) : updater::Intact(files[i], locals[i]);
    if (!intact) return intact.error();
    if (!*intact) return runOnline(fmt::format("{} does not match its manifest", local));
  }
  return {};
}

}  // namespace

// Gates both offerOffline and hintOffline: an error outside these four kinds is reported as it is,
// without mention of an offline start.
bool NetworkFailure(const errors::Error& err) {
  return errors::Is(err, httpx::errNoConnection) || errors::Is(err, httpx::errTimedOut) ||
         errors::Is(err, httpx::errCutShort) || errors::Is(err, httpx::errTLS);
}

// Runs after both bundles are synchronised and before the target starts. It returns nothing, so a
// failure here doesn't stop the launch; a selector that doesn't parse or a bundle that can't be
// had ends it before anything is written.
void App::saveLaunchRecord(const std::string& channelName, const channel::Channel& ch, updater::Updater& client,
                           const std::vector<std::string>& selectors) {
  LaunchRecord r{channelName, ch, {}};
  for (const auto& s : selectors) {
    auto sel = manifest::ParseSelector(s);
    if (!sel) return;
    auto manifest = client.GetBundle(sel->Bundle);  // cached by the synchronisation: no request
    if (!manifest) return;
    r.bundles.push_back({s, *manifest});
  }
  auto content = encodeRecord(r);
  // Encoding and writing share one error, so either failure gives the same warning.
  errors::Error err = content ? state::WriteLaunchRecord(args.BasePath, *content) : content.error();
  if (err) logging::Warn("Failed to save the launch record", {logging::Err(err)});
}

// The player is asked only if a record exists. Its content is not decoded here, so a damaged one
// shows up later in offlineSpec. On false the caller reports the original error.
bool App::offerOffline(const errors::Error& err) {
  if (headless || !NetworkFailure(err)) return false;
  auto record = state::ReadLaunchRecord(args.BasePath);
  if (!record || !*record) return false;
  // Declared outside the block so that the answer outlives the pause, which ends before the caller
  // goes on.
  bool confirmed = false;
  {
    // Other launchers on this installation need not wait for the player.
    const auto paused = installLock_.Pause();
    confirmed = ui->ConfirmOffline();
  }
  if (!confirmed) {
    logging::Info("Offline start declined");
    return false;
  }
  return true;
}

// Counterpart of offerOffline with the opposite headless test, so at most one of them acts on an
// error. It only logs; the caller still returns the failure.
void App::hintOffline(const errors::Error& err) {
  if (!headless || !NetworkFailure(err)) return;
  auto record = state::ReadLaunchRecord(args.BasePath);
  if (!record || !*record) return;
  logging::Info("The installed version can be started without the servers: run again with --offline");
}

// Turns the record into a launch specification, and returns it only after both bundles it needs
// pass verifyRecorded. A failed read, an absent record and an undecodable one give separate
// errors.
errors::Result<LaunchSpec> App::offlineSpec() {
  auto content = state::ReadLaunchRecord(args.BasePath);
  if (!content) return errors::Fail(content.error());
  const std::string path = state::LaunchRecordPath(args.BasePath);
  if (!*content) {
    return errors::Fail(errors::New(fmt::format(
        "no launch record at {}: start online once, then an offline start can launch what it installed", path)));
  }
  auto record = decodeRecord(**content);
  if (!record) return errors::Fail(errors::Wrap(fmt::format("read launch record {}", path), record.error()));
  // The record holds a single channel, so a different request is only warned about: asking for
  // "beta" with "stable" recorded starts "stable".
  if (!args.Channel.empty() && args.Channel != record->channelName) {
    logging::Warn("Offline start uses the recorded channel",
                  {logging::F("channel", args.Channel), logging::F("recorded", record->channelName)});
  }
  logging::Info("Starting offline from the launch record", {logging::F("channel", record->channelName)});
  // No client exists offline; runTarget tests the pointer before using it.
  LaunchSpec spec = specFor(record->channel, nullptr);
  // The mode comes from this run's arguments, not from the record. If the last good run was a
  // client and this one is a server, the server's selector is looked up and, when it differs from
  // the client's, not found.
  for (const std::string& needed : {spec.jreVersion, spec.bundleSelector}) {
    auto it = std::find_if(record->bundles.begin(), record->bundles.end(),
                           [&](const RecordedBundle& b) { return b.selector == needed; });
    if (it == record->bundles.end()) {
      return errors::Fail(errors::New(fmt::format(
          "the launch record holds no manifest of {}: start online once in this mode", errors::Quote(needed))));
    }
    logging::Info("Verifying installed bundle",
                  {logging::F("selector", needed), logging::F("version", it->manifest->Version)});
    if (auto err = verifyRecorded(args.BasePath, *it)) return errors::Fail(err);
  }
  return spec;
}

errors::Error App::launchOffline() {
  // An offline run reaches no server, the telemetry sink included.
  telemetry->StopPosting();
  // Errors are logged and shown in this method, so callers return its result without reporting it
  // again.
  auto spec = offlineSpec();
  if (!spec) {
    logging::Error("Failed to start offline", {logging::Err(spec.error())});
    ui->ShowError("Не удалось запустить установленную версию", spec.error());
    return spec.error();
  }
  ui->SetStatus("Запускаю цель...");
  // A client returns once started, but a server is waited for, so this error may also mean that
  // the server ended badly.
  if (auto err = runTarget(*spec)) {
    logging::Error("Failed to run target", {logging::Err(err)});
    ui->ShowError("Произошла ошибка при запуске", err);
    return err;
  }
  return {};
}

}  // namespace veldan::app
