// One fresh install of two bundles as a launcher run makes it, for bench/bundles_bench.sh: the
// runtime's manifest, the runtime synchronised, then the client's manifest and the client, each
// into a directory under a base path that does not exist yet; prints the wall time. With
// VELDAN_BENCH_AHEAD=0 the client waits for the runtime's last file (no FetchAhead), the
// sequence of a launcher without it. Fails unless every file of both was reported new.
//
//   bench_bundles_run <bundle service URL> <runtime bundle> <client bundle> <base directory>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "internal/paths/paths.hpp"
#include "internal/updater/updater.hpp"

int main(int argc, char** argv) {
  using namespace veldan;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <bundle service URL> <runtime bundle> <client bundle> <base directory>\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], runtime = argv[2], client = argv[3], base = paths::Clean(argv[4]);
  struct stat st {};
  if (::lstat(base.c_str(), &st) == 0) {
    std::fprintf(stderr, "bench_bundles_run: %s exists; a fresh install needs a new directory\n", base.c_str());
    return 2;
  }
  const char* ahead = std::getenv("VELDAN_BENCH_AHEAD");
  const bool fetchAhead = !(ahead && std::string_view(ahead) == "0");

  const auto start = std::chrono::steady_clock::now();
  auto u = updater::NewUpdater(host, base);
  size_t files = 0;
  std::map<progress::ProgressCallbackActionType, size_t> seen;
  const auto report = [&](progress::ProgressCallbackActionType a, const progress::StatePtr&) { ++seen[a]; };
  // The selectors as a channel names them: the bundle into the directory of its name; the
  // manifest first, then (once the runtime's is in, as the launcher does) the client ahead.
  auto sync = [&](const std::string& name, const std::string& next) -> bool {
    auto bundle = u->GetBundle(name);
    if (!bundle) {
      std::fprintf(stderr, "bench_bundles_run: %s\n", bundle.error().Message().c_str());
      return false;
    }
    files += (*bundle)->Files.size();
    if (!next.empty()) u->FetchAhead(next);
    if (auto err = u->SyncSelectorString(name, report)) {
      std::fprintf(stderr, "bench_bundles_run: %s\n", err.Message().c_str());
      return false;
    }
    return true;
  };
  if (!sync(runtime, fetchAhead ? client : "")) return 1;
  if (!sync(client, "")) return 1;
  u->StopAhead();
  const auto took = std::chrono::steady_clock::now() - start;
  if (seen[progress::PROGRESS_FILE] != files || seen[progress::PROGRESS_FILE_NEW] != files) {
    std::fprintf(stderr, "bench_bundles_run: not a fresh install: %zu of %zu files reported new\n",
                 seen[progress::PROGRESS_FILE_NEW], files);
    return 1;
  }
  std::printf("two bundles%s: %zu files in %.1f ms\n", fetchAhead ? ", next ahead" : "", files,
              std::chrono::duration<double, std::milli>(took).count());
  return 0;
}
