// The bundle service client.
#include "internal/updater/updater.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/confined.hpp"
#include "internal/paths/paths.hpp"
#include "internal/state/state.hpp"
#include "internal/updater/ahead.hpp"
#include "internal/updater/file.hpp"
#include "internal/updater/manifest_fetch.hpp"
#include "internal/updater/transfers.hpp"

namespace veldan::updater {
namespace {

// A body held in memory, up to a cap.
class MemorySink : public Sink {
 public:
  explicit MemorySink(size_t cap) : cap_(cap) {}
  errors::Error Restart() override {
    body.clear();
    return {};
  }
  errors::Error Write(std::string_view p) override {
    if (body.size() + p.size() > cap_) {
      return errors::New(fmt::format("the launcher update is larger than {} MiB", cap_ >> 20));
    }
    try {
      body.append(p);
    } catch (const std::bad_alloc&) {
      return errors::New("out of memory");
    }
    return {};
  }
  std::string body;

 private:
  size_t cap_;
};

// Why a selector destination is refused, after its quoted text.
std::string_view destinationRefusal(paths::Refusal why) {
  switch (why) {
    case paths::Refusal::HasNul:
      return "holds a NUL byte";
    case paths::Refusal::IsRoot:
      return "is the base path itself";
    case paths::Refusal::Outside:
      return "leads outside the base path";
    case paths::Refusal::Reserved:
      return "is the launcher's own folder";
  }
  return "is refused";
}

}  // namespace

Updater::Updater(std::string host, std::string basePath, Options opts)
    : host_(std::move(host)),
      basePath_(std::move(basePath)),
      opts_(std::move(opts)),
      client_(httpx::NewClient(opts_.http)),
      engine_(std::make_unique<httpx::Multi>(opts_.http, opts_.maxConnections)),
      partials_(basePath_) {}

Updater::~Updater() = default;

std::shared_ptr<Updater> NewUpdater(const std::string& host, const std::string& basePath, Options opts) {
  return std::make_shared<Updater>(host, basePath, std::move(opts));
}

std::string Updater::manifestURL(const std::string& name) const { return fmt::format("{}/{}/", host_, name); }

errors::Result<BundlePtr> Updater::GetBundle(const std::string& name) {
  if (auto it = bundles_.find(name); it != bundles_.end()) return it->second;

  const std::string url = manifestURL(name);
  const fetch::Document doc{fetch::Kind::Manifest, name, url};
  // Fetched ahead: taken as this fetch would have ended, a verified run's bytes checked in
  // full now (with the signature the early check fetched, when it accepted them); made now
  // when that fetch would have tried again.
  if (ahead_ && ahead_->Name() == name) {
    auto m = ahead_->TakeManifest();
    if (m.answer) {
      auto& got = *m.answer;
      if (got && got->response.status == 200 && opts_.verifier) {
        const fetch::Verifier& v = *opts_.verifier;
        errors::Error err;
        if (m.checked && *m.checked) {
          err = v.VerifyChecked(doc, m.sha256, **m.checked);
        } else if (v.VerifiesDigest()) {
          err = v.VerifyDigest(*client_, doc, m.sha256);
        } else if (!m.spool) {
          err = v.Verify(*client_, doc, got->body);
        } else if (auto body = fsx::ReadFile(m.spool->tempPath()); !body) {
          err = body.error();
        } else {
          err = v.Verify(*client_, doc, *body);
        }
        if (err) return errors::Fail(err);
      }
      if (!got) return errors::Fail(got.error());
      if (m.bundle) return bundles_[name] = m.bundle;
      auto bundle = bundleFrom(name, url, *got, m.spool ? m.spool->tempPath() : std::string());
      if (!bundle) return bundle;
      bundles_[name] = *bundle;
      return *bundle;
    }
  }
  // A manifest may be tens of MiB: it waits in the launcher's folder (made as a download would
  // make it) while it is hashed and then decoded piece by piece. Without a base path to keep
  // that folder in, it is held in memory.
  std::optional<fsx::AtomicFile> spool;
  if (auto st = fsx::Lstat(basePath_); st && *st && S_ISDIR((*st)->st_mode)) {
    const std::string own = state::Dir(basePath_);
    if (!state::Ensure(own)) {
      if (auto f = fsx::AtomicFile::Create(paths::Join(own, "manifest")); f) spool.emplace(std::move(*f));
    }
  }
  errors::Result<BundlePtr> bundle = errors::Fail(errors::Error());
  if (spool && !opts_.verifier) {
    bundle = fetchDecoding(*client_, doc, *spool);
  } else {
    auto got = spool ? fetch::GetToFile(*client_, doc, opts_.verifier.get(), *spool)
                     : fetch::Get(*client_, doc, opts_.verifier.get());
    if (!got) return errors::Fail(got.error());
    bundle = bundleFrom(name, url, *got, spool ? spool->tempPath() : std::string());
  }
  if (!bundle) return bundle;
  bundles_[name] = *bundle;
  return *bundle;
}

void Updater::FetchAhead(const std::string& selector) {
  StopAhead();
  if (opts_.fetchAhead == 0) return;
  auto sel = manifest::ParseSelector(selector);
  if (!sel || sel->Type != BUNDLE_SELECTOR || sel->Delete || bundles_.contains(sel->Bundle)) return;
  auto dest = paths::Confine(basePath_, sel->Destination, state::dirName);
  if (!dest) return;
  // The manifest waits where GetBundle's would, when the launcher's folder stands already:
  // making it is the turn's, with its warnings.
  std::string spool;
  const std::string own = state::Dir(basePath_);
  if (auto st = fsx::Lstat(own); st && *st && S_ISDIR((*st)->st_mode)) spool = paths::Join(own, "manifest");
  aheadOpen_ = false;
  try {
    ahead_ = std::make_unique<BundleAhead>(
        *engine_, opts_.http, opts_.verifier, partials_,
        BundleAhead::Target{sel->Bundle, manifestURL(sel->Bundle), paths::Clean(dest->Path()), sel->Verify, spool},
        opts_.fetchAhead);
  } catch (const std::bad_alloc&) {
    ahead_.reset();
  }
}

void Updater::StopAhead() { ahead_.reset(); }

void Updater::openAhead(uint64_t reserve) {
  if (!ahead_ || aheadOpen_) return;
  aheadOpen_ = true;
  // The partials folder is pruned on this task, before the other one looks at it.
  (void)partials_.Dir();
  ahead_->Open(reserve);
}

void Updater::InvalidateCache() {
  bundles_ = {};
  contents_.Clear();
}

void Updater::Remember(const BundlePtr& bundle, const File& file, Bytes content) {
  contents_.Remember(bundle, file, std::move(content));
}

errors::Error Updater::SyncSelectorString(const std::string& selector, const ProgressCallbackFunc& callback) {
  auto sel = manifest::ParseSelector(selector);
  if (!sel) return sel.error();
  return SyncSelector(*sel, callback);
}

errors::Error Updater::SyncSelector(const Selector& selector, const ProgressCallbackFunc& callback) {
  auto bundle = GetBundle(selector.Bundle);
  if (!bundle) return bundle.error();
  switch (selector.Type) {
    case FILE_SELECTOR:
      return errors::New("not implemented yet");
    case BUNDLE_SELECTOR: {
      // The destination belongs to the bundle and loses everything the manifest does not
      // list: the base path itself (other bundles, channel.json), anything outside it and the
      // launcher's own folder are never given to one.
      auto dest = paths::Confine(basePath_, selector.Destination, state::dirName);
      if (!dest)
        return errors::New(fmt::format("selector destination {} {}", errors::Quote(selector.Destination),
                                       destinationRefusal(dest.error())));
      return SyncTo(*bundle, dest->Path(), SyncMode{.remove = selector.Delete, .verify = selector.Verify}, callback);
    }
    default:
      return errors::New(fmt::format("unsupported selector type: {}", static_cast<int>(selector.Type)));
  }
}

errors::Result<Bytes> Updater::FetchFile(const BundlePtr& bundle, const File& file, const Progress& progress) {
  if (const auto held = contents_.Find(file); held && held->memory) {
    const Bytes content = held->memory;
    auto sha = digest::Sha256Hex(*content);
    if (!sha) return errors::Fail(sha.error());
    auto err = verifyDigest(file, *sha, progress);
    progress->DownloadedSize.fetch_add(content->size());
    progress.Report(PROGRESS_DOWNLOAD_PROGRESS);
    if (err) return errors::Fail(err);
    return content;
  }
  auto body = std::make_shared<MemorySink>(maxInMemory);
  Transfers transfers(*engine_, progress.State());
  transfers.Start(0, file, body, digest::Sha256());
  auto got = transfers.Take(0, progress);
  if (!got.digest) return errors::Fail(got.digest.error());
  if (auto err = verifyDigest(file, *got.digest, progress)) return errors::Fail(err);
  auto content = std::make_shared<const std::string>(std::move(body->body));
  Remember(bundle, file, content);
  return Bytes(std::move(content));
}

}  // namespace veldan::updater
