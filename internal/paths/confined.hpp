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
  std::string_view Root() const {
    return rootSize_ == 0 ? std::string_view(".") : std::string_view(path_).substr(0, rootSize_);
  }
  // The path relative to the root, cleaned: the path given to Confine when that was clean.
  std::string_view Rel() const {
    const size_t skip = rootSize_ == 0 ? 0 : rootSize_ == 1 && path_[0] == '/' ? 1 : rootSize_ + 1;
    return std::string_view(path_).substr(skip);
  }

 private:
  friend std::expected<Confined, Refusal> Confine(std::string_view, std::string_view, std::string_view);
  // A path below root begins with it, unless root is "." (kept as 0): a confined path costs
  // one text, however many share its root.
  Confined(std::string_view root, std::string path)
      : path_(std::move(path)), rootSize_(root == "." ? 0 : root.size()) {}

  std::string path_;
  size_t rootSize_ = 0;
};

}  // namespace veldan::paths
