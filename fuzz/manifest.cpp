// Bundle manifests from a bundle service: any body decodes to a bundle or to an error; and synchronising a decoded
// bundle never creates, changes or removes anything outside its destination, whatever its paths say. Every file's
// content is taken to be its own path, so nothing is fetched.
#include <memory>
#include <utility>

#include "fuzz/support.hpp"
#include "fuzz/targets.hpp"
#include "internal/digest/digest.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/updater/updater.hpp"

namespace veldan::fuzz {
namespace {

// More files only make an input slower, not more telling.
constexpr size_t maxSyncedFiles = 64;

}  // namespace

int Manifest(std::string_view in) {
  auto bundle = manifest::DecodeBundle(in);
  if (!bundle) {
    if (bundle.error().Message().empty()) Fail("decode error without a text");
    return 0;
  }
  if ((*bundle)->Files.size() > maxSyncedFiles) return 0;

  static Sandbox box(6);
  auto b = std::make_shared<manifest::Bundle>(**bundle);
  b->FastLoad.reset();
  for (auto& f : b->Files) {
    f.Chunks.reset();  // chunk lists are decoded above; building from them would fetch
    auto sha = digest::Sha256Hex(f.Path);
    if (!sha) Fail(sha.error().Message());
    f.Sha256 = std::move(*sha);
  }
  // Nothing is served: every content is this run's already.
  auto u = updater::NewUpdater("http://127.0.0.1:1", box.dest());
  for (const auto& f : b->Files) u->Remember(b, f, std::make_shared<const std::string>(f.Path));
  const progress::ProgressCallbackFunc ignore = [](progress::ProgressCallbackActionType, const progress::StatePtr&) {};
  box.Clear();
  // A first installation, then a run that finds it in place.
  for (int run = 0; run < 2; ++run) {
    (void)u->SyncTo(b, box.dest(), {}, ignore);
    if (const std::string e = box.Escape(); !e.empty()) Fail(e);
  }
  return 0;
}

}  // namespace veldan::fuzz
