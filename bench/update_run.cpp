// One update of an existing install, for bench/delta_bench.sh: fetches the manifest of a bundle
// from a bundle service and runs SyncTo over the install with verification on, so that every
// file is hashed and each one whose digest differs is built from its chunks (or fetched whole);
// prints the update's wall time and, on stderr, how long each repaired file took from its turn
// to the next one's. The launcher's base path is the install directory's parent, as in the
// launcher; its folder of partial downloads must be absent or empty, so that nothing fetched
// earlier is taken. Fails unless every file was there already: a run that found files missing
// is not an update.
//
//   bench_update_run <bundle service URL> <bundle> <install directory>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "internal/paths/paths.hpp"
#include "internal/updater/updater.hpp"

int main(int argc, char** argv) {
  using namespace veldan;
  using Clock = std::chrono::steady_clock;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <bundle service URL> <bundle> <install directory>\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], name = argv[2], dest = paths::Clean(argv[3]);
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "bench_update_run: %s is not a directory; an update needs an install\n", dest.c_str());
    return 2;
  }
  const std::string base = paths::Dir(dest);
  std::error_code ec;
  if (std::filesystem::exists(paths::Join(base, ".veldan"), ec) &&
      !std::filesystem::is_empty(paths::Join(base, ".veldan"), ec)) {
    std::fprintf(stderr, "bench_update_run: %s/.veldan holds partial downloads; an update from scratch needs none\n",
                 base.c_str());
    return 2;
  }

  const auto fetchStart = Clock::now();
  auto u = updater::NewUpdater(host, base, updater::Options{});
  auto bundle = u->GetBundle(name);
  const auto fetched = Clock::now() - fetchStart;
  if (!bundle) {
    std::fprintf(stderr, "bench_update_run: %s\n", bundle.error().Message().c_str());
    return 1;
  }

  std::map<progress::ProgressCallbackActionType, size_t> seen;
  // Each file's turn begins with PROGRESS_FILE; a repaired file's time runs to the next turn.
  struct Turn {
    std::string path;
    Clock::time_point began;
    bool repaired = false;
  };
  std::vector<Turn> turns;
  const auto start = Clock::now();
  auto err = u->SyncTo(*bundle, dest, updater::SyncMode{.verify = true},
                       [&](progress::ProgressCallbackActionType a, const progress::StatePtr& s) {
                         ++seen[a];
                         if (a == progress::PROGRESS_FILE) turns.push_back({s->FilePath(), Clock::now()});
                         if (a == progress::PROGRESS_FILE_CORRUPT && !turns.empty()) turns.back().repaired = true;
                       });
  const auto end = Clock::now();
  if (err) {
    std::fprintf(stderr, "bench_update_run: %s\n", err.Message().c_str());
    return 1;
  }
  const size_t files = (*bundle)->Files.size();
  if (seen[progress::PROGRESS_FILE] != files || seen[progress::PROGRESS_FILE_NEW] != 0) {
    std::fprintf(stderr, "bench_update_run: not an update of a whole install: %zu of %zu files reported new\n",
                 seen[progress::PROGRESS_FILE_NEW], files);
    return 1;
  }
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (size_t i = 0; i < turns.size(); ++i) {
    if (!turns[i].repaired) continue;
    const auto until = i + 1 < turns.size() ? turns[i + 1].began : end;
    std::fprintf(stderr, "repaired %s: turn at %.1f ms, took %.1f ms\n", turns[i].path.c_str(),
                 ms(turns[i].began - start), ms(until - turns[i].began));
  }
  uint64_t bytes = 0;
  for (const auto& f : (*bundle)->Files) bytes += f.Bytes();
  std::printf(
      "update: %zu files, %llu bytes, %zu repaired, %zu intact, in %.1f ms; manifest fetched and decoded in %.1f ms\n",
      files, static_cast<unsigned long long>(bytes), seen[progress::PROGRESS_FILE_CORRUPT],
      seen[progress::PROGRESS_FILE_OK], ms(end - start), ms(fetched));
  return 0;
}
