#include "internal/selfupdate/selfupdate.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <memory>

namespace veldan::selfupdate {

namespace {

// Byte length of the Unicode white-space character that s starts with, or 0.
size_t spaceAt(std::string_view s) {
  const auto at = [&](size_t i) -> unsigned { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c = at(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(1) == 0x80) {
    const unsigned d = at(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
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

errors::Result<updater::Bytes> Artifact(updater::Updater& client, const updater::BundlePtr& bundle,
                                        const updater::ProgressCallbackFunc& callback) {
  const size_t count = bundle ? bundle->Files.size() : 0;
  if (count != 1) return errors::Fail(errors::New(fmt::format("expected exactly one update artifact, got {}", count)));
  const updater::File& file = bundle->Files.front();

  auto state = std::make_shared<updater::ProgressCallbackState>(bundle);
  state->SetFilePath(file.Path);
  state->TotalSize.store(static_cast<uint64_t>(file.Size));
  state->DownloadedSize.store(0);

  // The fetch calls the callback on every chunk; an empty one would throw there.
  const updater::ProgressCallbackFunc noop = [](updater::ProgressCallbackActionType, const updater::StatePtr&) {};
  return client.FetchFile(bundle, file, state, callback ? callback : noop);
}

}  // namespace veldan::selfupdate
