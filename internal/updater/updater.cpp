// The bundle service client.
#include "internal/updater/updater.hpp"

#include <fmt/format.h>

#include <memory>
#include <new>

#include "internal/digest/digest.hpp"
#include "internal/paths/confined.hpp"
#include "internal/paths/paths.hpp"
#include "internal/state/state.hpp"
#include "internal/updater/file.hpp"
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

// The manifest with every relative Url resolved against the address it came from, so that
// one publication serves from any root. Absolute Urls stay as published.
errors::Result<BundlePtr> resolveUrls(BundlePtr bundle, const std::string& manifestURL) {
  std::shared_ptr<Bundle> copy;
  httpx::URLResolver resolver(manifestURL);
  auto resolve = [&](const File& f, auto&& place) -> errors::Error {
    auto url = resolver.Resolve(f.Url);
    if (!url) return url.error();
    if (*url == f.Url) return {};
    if (!copy) copy = std::make_shared<Bundle>(*bundle);
    place(*copy) = std::move(*url);
    return {};
  };
  if (bundle->FastLoad) {
    if (auto err = resolve(*bundle->FastLoad, [](Bundle& b) -> std::string& { return b.FastLoad->Url; })) {
      return errors::Fail(err);
    }
  }
  for (size_t i = 0; i < bundle->Files.size(); ++i) {
    if (auto err = resolve(bundle->Files[i], [i](Bundle& b) -> std::string& { return b.Files[i].Url; })) {
      return errors::Fail(err);
    }
  }
  return copy ? BundlePtr(std::move(copy)) : bundle;
}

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

errors::Result<BundlePtr> Updater::GetBundle(const std::string& name) {
  if (auto it = bundles_.find(name); it != bundles_.end()) return it->second;

  const std::string url = fmt::format("{}/{}/", host_, name);
  auto got = fetch::Get(*client_, fetch::Document{fetch::Kind::Manifest, name, url}, opts_.verifier.get());
  if (!got) return errors::Fail(got.error());
  if (got->response.status != 200) {
    return errors::Fail(errors::New(fmt::format("invalid response server status: {}", got->response.status)));
  }
  auto bundle = manifest::DecodeBundle(got->body);
  // RFC 3986: the base is the address that gave the document, after any redirects.
  if (bundle) bundle = resolveUrls(*bundle, got->response.url.empty() ? url : got->response.url);
  if (!bundle) return errors::Fail(errors::Wrap(fmt::format("decode bundle {}", name), bundle.error()));
  bundles_[name] = *bundle;
  return *bundle;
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
  if (const Contents::Held* held = contents_.Find(file); held && held->memory) {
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
