#pragma once
// A path proven to stay inside the directory it was joined to: the one check that every
// path taken from a manifest, a selector or a launch record passes before anything is
// written there.
#include <expected>
#include <string>
#include <string_view>

namespace veldan::paths {

// Why a path was not confined, in the order the checks run.
enum class Refusal {
  HasNul,    // the system would read it only up to the NUL: "..\0" names the parent
  IsRoot,    // it names the root itself
  Outside,   // it leads outside the root
  Reserved,  // it lies in the root's reserved folder (the launcher's own)
};

class Confined;

// Joins rel to root the way a path under root is named (leading slashes of rel count for
// nothing), cleaned, and proves the result confined: no NUL byte in rel, not root itself,
// below root, and, when reserved names a folder of root, not in it. The only maker of a
// Confined.
std::expected<Confined, Refusal> Confine(std::string_view root, std::string_view rel, std::string_view reserved = {});

// A path that Confine proved to lie strictly inside its root.
class Confined {
 public:
  // The root joined with the relative path, cleaned: where the file is.
  const std::string& Path() const { return path_; }
  // The root as Confine cleaned it.
  const std::string& Root() const { return root_; }

 private:
  friend std::expected<Confined, Refusal> Confine(std::string_view, std::string_view, std::string_view);
  Confined(std::string root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}

  std::string root_;
  std::string path_;
};

}  // namespace veldan::paths
