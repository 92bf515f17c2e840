// The bundle service client.
#include "internal/updater/updater.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "internal/chans/chan.hpp"
#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/confined.hpp"
#include "internal/paths/paths.hpp"
#include "internal/state/state.hpp"
#include "internal/updater/ahead.hpp"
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

namespace {

// bundleFrom, with what a Survey of the spooled body learnt as it came, when it saw all of it.
errors::Result<BundlePtr> decodeFetched(const std::string& name, const std::string& url, const fetch::Fetched& got,
                                        const std::string& spooled, manifest::Survey* surveyed) {
  if (got.response.status != 200) {
    return errors::Fail(errors::New(fmt::format("invalid response server status: {}", got.response.status)));
  }
  // Every relative Url is resolved against the address it came from, so that one publication
  // serves from any root; absolute Urls stay as published. RFC 3986: the base is the address
  // that gave the document, after any redirects.
  const std::string base = got.response.url.empty() ? url : got.response.url;
  const manifest::UrlResolver resolve =
      manifest::ResolvingByDirectory([&](std::string_view ref) { return httpx::ResolveURL(base, std::string(ref)); });
  auto bundle = spooled.empty() ? manifest::DecodeBundle(got.body, resolve)
                                : manifest::DecodeBundleFile(spooled, resolve, {}, nullptr, surveyed);
  if (!bundle) return errors::Fail(errors::Wrap(fmt::format("decode bundle {}", name), bundle.error()));
  return bundle;
}

}  // namespace

errors::Result<BundlePtr> bundleFrom(const std::string& name, const std::string& url, const fetch::Fetched& got,
                                     const std::string& spooled) {
  return decodeFetched(name, url, got, spooled, nullptr);
}

namespace {

// A manifest that no verifier checks, fetched into spool on a thread of its own while this one
// decodes its pieces as they are written. What that decoding made is taken only for a 200 whose
// pieces all came of one attempt; anything else is what bundleFrom makes of the spooled file,
// as without the thread (the errors of a refused document among it), and so is a long one. The
// fetch's own errors come first, as ever.
errors::Result<BundlePtr> fetchDecoding(httpx::Client& client, const fetch::Document& doc, fsx::AtomicFile& spool) {
  struct Piece {
    std::string bytes;
    std::string from;  // the first piece's: the address that gave the answer
  };
  // The body's small pieces go on in blocks, so that the two threads meet once per block (some
  // 1500 times for a manifest of 50 MB), not once per piece.
  constexpr size_t blockSize = size_t{32} << 10;
  chans::Chan<Piece> pieces(2);
  Piece block;
  std::optional<manifest::Survey> survey;  // of a long body, complete once its pieces end
  bool fed = false, spoiled = false;       // the fetching thread's until it is joined
  const auto send = [&] {
    if (!block.bytes.empty()) (void)pieces.Send(std::exchange(block, Piece{}));
  };
  const fetch::BodyWatch watch{[&] {
                                 if (!fed) return;
                                 spoiled = true;  // a second attempt: its bytes are not the first one's
                                 pieces.Close();
                               },
                               [&](const httpx::Response& r, std::string_view piece) {
                                 if (piece.empty() || spoiled) return;
                                 if (!fed) {
                                   // Several threads decoding the file beat one keeping pace
                                   // with a fast link: a long body is only surveyed as it
                                   // comes, here, and decoded from the file once it is in.
                                   if (r.contentLength >= static_cast<int64_t>(manifest::Split{}.from)) {
                                     survey.emplace();
                                   }
                                   block.from = r.url;
                                 }
                                 fed = true;
                                 if (survey) {
                                   try {
                                     survey->Feed(piece);
                                   } catch (const std::exception&) {
                                     spoiled = true;  // short of memory: decoded without it
                                   }
                                   return;
                                 }
                                 if (block.bytes.size() + piece.size() > blockSize) send();
                                 if (block.bytes.empty()) block.bytes.reserve(std::max(blockSize, piece.size()));
                                 block.bytes.append(piece);
                               }};
  errors::Result<fetch::Fetched> got = errors::Fail(errors::New("not fetched"));
  std::thread fetcher;
  try {
    fetcher = std::thread([&] {
      got = fetch::GetToFile(client, doc, nullptr, spool, fetch::maxDocumentBytes, &watch);
      if (!spoiled) send();
      pieces.Close();
    });
  } catch (const std::system_error&) {
    got = fetch::GetToFile(client, doc, nullptr, spool);
  }
  std::optional<errors::Result<BundlePtr>> streamed;
  if (fetcher.joinable()) {
    try {
      auto first = pieces.Recv();
      if (first) {
        const std::string base = first->from.empty() ? doc.url : first->from;
        const manifest::UrlResolver resolve = manifest::ResolvingByDirectory(
            [&](std::string_view ref) { return httpx::ResolveURL(base, std::string(ref)); });
        std::optional<Piece> at = std::move(first);
        bool began = false;
        streamed = manifest::DecodeBundleStream(
            [&]() -> std::string_view {
              if (began) at = pieces.Recv();
              began = true;
              return at ? std::string_view(at->bytes) : std::string_view();
            },
            resolve);
      }
    } catch (const std::exception&) {
      streamed.reset();
    }
    pieces.Close();  // what the decoding left unread is not waited for
    fetcher.join();
  }
  if (!got) return errors::Fail(got.error());
  if (got->response.status == 200 && !spoiled && streamed && *streamed) return *streamed;
  const bool surveyed = survey && got->response.status == 200 && !spoiled;
  auto bundle = decodeFetched(doc.name, doc.url, *got, spool.tempPath(), surveyed ? &*survey : nullptr);
  return bundle;
}

}  // namespace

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
