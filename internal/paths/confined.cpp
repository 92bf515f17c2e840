/*
 * Joins a relative path to a root and yields either a Confined or the reason for refusal, judging
 * the cleaned text.
 */
#include "internal/paths/confined.hpp"

#include "internal/paths/paths.hpp"

namespace veldan::paths {

std::expected<Confined, Refusal> Confine(std::string_view root, std::string_view rel, std::string_view reserved) {
  if (rel.find('\0') != std::string_view::npos) return std::unexpected(Refusal::HasNul);
  std::string base = Clean(root);
  std::string path = Join(base, rel);
  // Must come before the Within test, which also accepts a path equal to its directory.
  if (path == base) return std::unexpected(Refusal::IsRoot);
  if (!Within(base, path)) return std::unexpected(Refusal::Outside);
  if (!reserved.empty() && Within(Join(base, reserved), path)) return std::unexpected(Refusal::Reserved);
  return Confined(base, std::move(path));
}

}  // namespace veldan::paths
