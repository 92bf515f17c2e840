#include "internal/updater/ahead.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "internal/digest/digest.hpp"
#include "internal/fetch/retry.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/confined.hpp"
#include "internal/progress/progress.hpp"
#include "internal/updater/chunked.hpp"
#include "internal/updater/manifest_fetch.hpp"
#include "internal/updater/partials.hpp"
#include "internal/updater/plan.hpp"

namespace veldan::updater {
namespace {

// How often the downloads started ahead are looked at, to let the whole ones go and start more.
constexpr auto pollEvery = std::chrono::milliseconds(10);

// Takes every body and keeps its digest: with it the manifest is read whole, the bytes the
// verifier checks.
class digestOf final : public fetch::Verifier {
 public:
  errors::Error Verify(httpx::Client&, const fetch::Document&, std::string_view body) const override {
    auto sha = digest::Sha256Hex(body);
    if (!sha) return sha.error();
    sha256 = std::move(*sha);
    return {};
  }
  bool VerifiesDigest() const override { return true; }
  errors::Error VerifyDigest(httpx::Client&, const fetch::Document&, std::string_view sha) const override {
    sha256 = sha;
    return {};
  }
  mutable std::string sha256;
};

}  // namespace

BundleAhead::BundleAhead(httpx::Multi& engine, httpx::Options http, fetch::VerifierPtr verifier, Partials& partials,
                         Target target, size_t window)
    : engine_(engine),
      http_(std::move(http)),
      verifier_(std::move(verifier)),
      partials_(partials),
      target_(std::move(target)),
      window_(window) {
  try {
    worker_ = std::thread([this] { run(); });
  } catch (const std::exception&) {
    // Nothing goes ahead: the turn fetches as it would have.
    std::lock_guard lock(mu_);
    manifestDone_ = true;
  }
}

BundleAhead::~BundleAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BundleAhead::Open(uint64_t reserve) {
  {
    std::lock_guard lock(mu_);
    if (open_) return;
    open_ = true;
    reserve_ = reserve;
  }
  cv_.notify_all();
}

BundleAhead::Manifest BundleAhead::TakeManifest() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return manifestDone_; });
  if (taken_) return {};
  taken_ = true;
  return std::move(manifest_);
}

bool BundleAhead::For(const manifest::BundlePtr& bundle) const {
  std::lock_guard lock(mu_);
  return bundle_ && bundle_ == bundle;
}

BundleAhead::Handed BundleAhead::Settle() {
  {
    std::lock_guard lock(mu_);
    settle_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  return std::move(handed_);
}

void BundleAhead::run() {
  Manifest got;
  try {
    // One attempt and no retry line: a failure is met at the bundle's turn, as it would be.
    httpx::Options once = http_;
    once.retries = 0;
    auto client = httpx::NewClient(once);
    const fetch::Document doc{fetch::Kind::Manifest, target_.name, target_.url};
    // The body waits on disk as the turn's own would (in memory when that has no folder).
    std::optional<fsx::AtomicFile> spool;
    if (!target_.spool.empty()) {
      if (auto f = fsx::AtomicFile::Create(target_.spool)) spool.emplace(std::move(*f));
    }
    const digestOf digest;
    const fetch::Verifier* v = verifier_ ? &digest : nullptr;
    auto fetched = spool ? fetch::GetToFile(*client, doc, v, *spool) : fetch::Get(*client, doc, v);
    // Only an end the bundle's own fetch would have come to is kept for its turn.
    if (fetched ? !fetch::TransientStatus(fetched->response.status) : !fetch::ConnectionError(fetched.error())) {
      const bool whole = fetched && fetched->response.status == 200;
      // Nothing of a signed manifest is read, let alone fetched, before its signature holds.
      if (whole && verifier_) {
        got.sha256 = digest.sha256;
        got.checked = verifier_->CheckAhead(*client, doc, got.sha256);
      }
      if (whole && (!got.checked || *got.checked)) {
        if (auto bundle = bundleFrom(target_.name, target_.url, *fetched, spool ? spool->tempPath() : std::string()))
          got.bundle = *bundle;
      }
      // Once decoded, the body is needed no more: the turn checks a verified one by its digest.
      if (got.bundle) {
        std::string().swap(fetched->body);
      } else {
        got.spool = std::move(spool);
      }
      got.answer = std::move(fetched);
    }
  } catch (const std::exception&) {
    got = {};
  }
  const manifest::BundlePtr bundle = got.bundle;
  {
    std::lock_guard lock(mu_);
    manifest_ = std::move(got);
    bundle_ = bundle;
    manifestDone_ = true;
  }
  cv_.notify_all();
  if (!bundle) return;
  try {
    fetchFiles(bundle);
  } catch (const std::exception&) {
    // What was started ended with the downloads; the turn fetches the rest.
  }
}

// The files the bundle's synchronisation will fetch, as it chooses them before its first
// turn: none for a fast-load archive or a present destination taken as it is, nor when the
// free space would refuse them.
void BundleAhead::fetchFiles(const manifest::BundlePtr& bundle) {
  const std::string& dest = target_.destination;
  auto st = fsx::Lstat(dest);
  const bool present = st && *st;
  if ((present && !target_.verify) || (!present && bundle->FastLoad)) return;
  const std::vector<bool> likely = likelyFetches(*bundle, dest, present);
  if (checkFreeSpace(*bundle, dest, present, likely)) return;
  struct Pending {
    size_t index;
    std::string place;
  };
  std::vector<Pending> pending;
  uint64_t need = 0;
  for (size_t i = 0; i < bundle->Files.size(); ++i) {
    const manifest::File& f = bundle->Files[i];
    if (!likely[i]) continue;
    auto place = paths::Confine(dest, f.Path);
    // (an old content to build from chunks is updated at its turn)
    if (!place || (usableChunks(f) && isRegular(place->Path()))) continue;
    pending.push_back({i, place->Path()});
    need += f.Bytes();
  }
  if (pending.empty()) return;
  uint64_t reserve = 0;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || settle_ || stop_; });
    if (settle_ || stop_) return;
    reserve = reserve_;
  }
  // Its partials lie beside what the bundle before still writes: both must fit.
  if (checkRoom(*bundle, dest, need + reserve)) return;
  // Counted into the state the bundle's synchronisation reports with, as its own fetches
  // ahead are; they queue behind what the bundle before has running.
  Handed h;
  h.state = std::make_shared<progress::ProgressCallbackState>(bundle);
  h.downloads = std::make_unique<DiskDownloads>(engine_, h.state, partials_);
  Transfers& t = h.downloads->transfers();
  std::vector<size_t> held;  // indexes into pending
  size_t next = 0;
  for (;;) {
    std::erase_if(held, [&](size_t k) {
      const manifest::File& f = bundle->Files[pending[k].index];
      if (!t.EndedWith(pending[k].index, f.Sha256)) return false;
      h.downloads->Drop(pending[k].index);  // closed; the partial stays whole
      return true;
    });
    for (; next < pending.size() && t.Running() < window_ && t.Held() < window_; ++next) {
      if (h.downloads->Start(pending[next].index, bundle->Files[pending[next].index], pending[next].place, false,
                             nullptr)) {
        held.push_back(next);
      }
    }
    std::unique_lock lock(mu_);
    if (next == pending.size() && held.empty()) {
      cv_.wait(lock, [&] { return settle_ || stop_; });
    } else {
      cv_.wait_for(lock, pollEvery, [&] { return settle_ || stop_; });
    }
    if (settle_ || stop_) break;
  }
  // Taken over by Settle, or cancelled with this object (partials keep what they hold).
  handed_ = std::move(h);
}

}  // namespace veldan::updater
