/*
 * Ends the process when a check fails, and keeps a directory tree that shows whether the code
 * under test touched anything outside dest. The constructor lays out the levels and their markers
 * once; a target then calls Clear, runs its code on dest and asks Escape, which compares the tree
 * with that first layout.
 */
#include "fuzz/support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::fuzz {
namespace {

constexpr const char* markerName = "marker";
constexpr const char* markerText = "outside the destination";

}  // namespace

void Fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

Sandbox::Sandbox(int depth) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/veldan-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl.data())) Fail("cannot make the sandbox");
  // Links in the temporary path are resolved here, because Unzip compares resolved link targets
  // with dest().
  root_ = fsx::RealPath(tmpl).value_or(tmpl);
  std::string level = root_;
  // Runs from 0 to depth inclusive, so the root gets a marker too: depth 4 gives five markers and
  // puts dest in l1/l2/l3/l4. The directory dest itself is not made here.
  for (int i = 0; i <= depth; ++i) {
    if (i > 0) {
      level += "/l" + std::to_string(i);
      if (::mkdir(level.c_str(), 0755) != 0) Fail("cannot make the sandbox");
    }
    const std::string marker = level + "/" + markerName;
    FILE* f = std::fopen(marker.c_str(), "w");
    if (!f) Fail("cannot write a sandbox marker");
    std::fputs(markerText, f);
    std::fclose(f);
  }
  dest_ = level + "/dest";
}

Sandbox::~Sandbox() { (void)fsx::RemoveAll(root_); }

void Sandbox::Clear() {
  if (auto err = fsx::RemoveAll(dest_)) Fail("cannot clear the sandbox: " + err.Message());
}

std::string Sandbox::Escape() const {
  std::string found;
  const std::string destPrefix = dest_ + "/";
  fsx::WalkLexical(root_, [&](const std::string& path, const struct stat& st, const errors::Error& err) {
    if (err) {
      found = "walk: " + err.Message();
      return fsx::Walk::Stop;
    }
    if (path == dest_ || path.starts_with(destPrefix)) return fsx::Walk::SkipDir;
    // Only directories on the way to dest may exist. The added slash keeps a stray "l" from
    // passing as a parent of "l1".
    if (S_ISDIR(st.st_mode) && (path == root_ || dest_.starts_with(path + "/"))) return fsx::Walk::Continue;
    if (S_ISREG(st.st_mode) && paths::Base(path) == markerName) {
      auto text = fsx::ReadFile(path);
      if (text && *text == markerText) return fsx::Walk::Continue;
      found = "marker changed: " + path;
      return fsx::Walk::Stop;
    }
    found = "created outside the destination: " + path;
    return fsx::Walk::Stop;
  });
  if (!found.empty()) return found;
  // Every level must still be there with its marker.
  for (std::string level = paths::Dir(dest_);; level = paths::Dir(level)) {
    struct stat st {};
    // The walk meets only what exists, so a removed marker shows up here.
    if (::lstat((level + "/" + markerName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "marker gone in " + level;
    if (level == root_) break;
  }
  return "";
}

}  // namespace veldan::fuzz
