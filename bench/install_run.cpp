// One fresh install, for bench/install_bench.sh: fetches the manifest of a bundle from a bundle
// service and runs SyncTo into a directory that does not exist yet, so that a manifest with a
// fast-load archive takes it; prints the install's wall time. The launcher's base path is the
// install directory's parent, where the partial downloads go, as in the launcher. Fails unless
// every file was reported new, so a run that found something in place cannot pass for a fast one.
// VELDAN_SEQUENTIAL_FETCH=1 fetches one file at a time, as it does for the launcher.
//
//   bench_install_run <bundle service URL> <bundle> <install directory>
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
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <bundle service URL> <bundle> <install directory>\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], name = argv[2], dest = paths::Clean(argv[3]);
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) {
    std::fprintf(stderr, "bench_install_run: %s exists; a fresh install needs a new directory\n", dest.c_str());
    return 2;
  }

  const auto fetchStart = std::chrono::steady_clock::now();
  updater::Options opts;
  const char* oneByOne = std::getenv("VELDAN_SEQUENTIAL_FETCH");
  if (oneByOne && std::string_view(oneByOne) == "1") {
    opts.maxConnections = 1;
    opts.fetchAhead = 0;
  }
  auto u = updater::NewUpdater(host, paths::Dir(dest), opts);
  auto bundle = u->GetBundle(name);
  const auto fetched = std::chrono::steady_clock::now() - fetchStart;
  if (!bundle) {
    std::fprintf(stderr, "bench_install_run: %s\n", bundle.error().Message().c_str());
    return 1;
  }
  uint64_t bytes = 0;
  for (const auto& f : (*bundle)->Files) bytes += static_cast<uint64_t>(f.Size);

  std::map<progress::ProgressCallbackActionType, size_t> seen;
  const auto start = std::chrono::steady_clock::now();
  auto err = u->SyncTo(*bundle, dest, {},
                       [&](progress::ProgressCallbackActionType a, const progress::StatePtr&) { ++seen[a]; });
  const auto took = std::chrono::steady_clock::now() - start;
  if (err) {
    std::fprintf(stderr, "bench_install_run: %s\n", err.Message().c_str());
    return 1;
  }
  const size_t files = (*bundle)->Files.size();
  const bool fastLoad = (*bundle)->FastLoad.has_value();
  if (seen[progress::PROGRESS_FILE] != files || seen[progress::PROGRESS_FILE_NEW] != files ||
      seen[progress::PROGRESS_FASTLOAD] != (fastLoad ? 1u : 0u)) {
    std::fprintf(stderr,
                 "bench_install_run: not a fresh install: %zu of %zu files reported new, %zu fast-load passes, "
                 "%zu corrupt, %zu found whole\n",
                 seen[progress::PROGRESS_FILE_NEW], files, seen[progress::PROGRESS_FASTLOAD],
                 seen[progress::PROGRESS_FILE_CORRUPT], seen[progress::PROGRESS_FILE_OK]);
    return 1;
  }
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  std::printf("%s install: %zu files, %llu bytes in %.1f ms (%.0f MiB/s); manifest fetched and decoded in %.1f ms\n",
              fastLoad ? "fast-load" : "per-file", files, static_cast<unsigned long long>(bytes), ms,
              static_cast<double>(bytes) / (1 << 20) / (ms / 1000),
              std::chrono::duration<double, std::milli>(fetched).count());
  return 0;
}
