#include "internal/selfupdate/selfupdate.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <memory>

#include "internal/textx/unicode.hpp"
#include "internal/textx/utf8.hpp"

namespace veldan::selfupdate {

namespace {

// Byte length of the white-space character that s starts with, or 0.
size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  size_t n = 0;
  const auto r = textx::DecodeRune(s, n);
  return r && textx::IsSpace(*r) ? n : 0;
}

}  // namespace

std::pair<int64_t, bool> MajorVersion(std::string_view version) {
  // Only the front is trimmed: trailing white space can never be part of the digit run.
  while (const size_t n = spaceAt(version)) version.remove_prefix(n);
  while (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
  size_t end = 0;
  while (end < version.size() && version[end] >= '0' && version[end] <= '9') ++end;
  if (end == 0) return {0, false};
  int64_t major = 0;
  const auto [ptr, ec] = std::from_chars(version.data(), version.data() + end, major);
  if (ec != std::errc{} || ptr != version.data() + end) return {0, false};
  return {major, true};
}

bool UpdateRequired(std::string_view current, std::string_view remote) {
  const auto [cur, curOk] = MajorVersion(current);
  if (!curOk) return false;
  const auto [rem, remOk] = MajorVersion(remote);
  if (!remOk) return false;
  return rem > cur;
}

bool LoopGuarded() {
  const char* v = std::getenv(loopGuardVariable);
  return v != nullptr && *v != '\0';
}

errors::Result<updater::Bytes> Artifact(updater::Updater& client, const manifest::BundlePtr& bundle,
                                        const progress::ProgressCallbackFunc& callback) {
  const size_t count = bundle ? bundle->Files.size() : 0;
  if (count != 1) return errors::Fail(errors::New(fmt::format("expected exactly one update artifact, got {}", count)));
  const manifest::File& file = bundle->Files.front();

  auto state = std::make_shared<progress::ProgressCallbackState>(bundle);
  state->SetFilePath(file.Path);
  state->TotalSize.store(static_cast<uint64_t>(file.Size));
  state->DownloadedSize.store(0);

  // The fetch calls the callback on every chunk; an empty one would throw there.
  const progress::ProgressCallbackFunc noop = [](progress::ProgressCallbackActionType, const progress::StatePtr&) {};
  return client.FetchFile(bundle, file, progress::Progress(state, callback ? callback : noop));
}

}  // namespace veldan::selfupdate
