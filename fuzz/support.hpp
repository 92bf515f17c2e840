#pragma once
// What the fuzz targets share: failing loudly, and a sandbox for the targets that write.
#include <string>
#include <string_view>

namespace veldan::fuzz {

// Prints what broke and aborts, which every fuzzing engine and test reports as a crash.
[[noreturn]] void Fail(std::string_view what);

// A private directory tree, made once per process: dest lies `depth` directories below its
// root, and every level above dest holds a marker file. Escape() tells whether anything
// outside dest was created, changed or removed.
class Sandbox {
 public:
  explicit Sandbox(int depth);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;

  const std::string& dest() const { return dest_; }
  // Removes dest with everything in it.
  void Clear();
  // "" when everything outside dest is as it was, else what is not.
  std::string Escape() const;

 private:
  std::string root_, dest_;
};

}  // namespace veldan::fuzz
