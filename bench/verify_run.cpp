// One verify pass of an intact install, for bench/verify_bench.sh: fetches the manifest of a
// bundle from a bundle service, runs SyncTo over the install with verification on and prints
// the pass's wall time. VELDAN_SEQUENTIAL_VERIFY=1 picks the one-file-at-a-time path, as in the
// launcher. VELDAN_BENCH_LOG=1 writes each file's two log lines on standard output as the
// launcher does, so that the pass includes what its log costs. Fails unless every file was found
// intact, so a damaged tree cannot pass for a fast one.
//
//   bench_verify_run <bundle service URL> <bundle> <install directory>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "internal/logging/logging.hpp"
#include "internal/updater/updater.hpp"

int main(int argc, char** argv) {
  using namespace veldan;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <bundle service URL> <bundle> <install directory>\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], name = argv[2], dest = argv[3];

  const auto fetchStart = std::chrono::steady_clock::now();
  const char* sequential = std::getenv("VELDAN_SEQUENTIAL_VERIFY");
  updater::Options opts;
  opts.sequentialVerify = sequential && std::string_view(sequential) == "1";
  auto u = updater::NewUpdater(host, "/", opts);
  auto bundle = u->GetBundle(name);
  const auto fetched = std::chrono::steady_clock::now() - fetchStart;
  if (!bundle) {
    std::fprintf(stderr, "bench_verify_run: %s\n", bundle.error().Message().c_str());
    return 1;
  }
  uint64_t bytes = 0;
  for (const auto& f : (*bundle)->Files) bytes += static_cast<uint64_t>(f.Size);

  const char* logEnv = std::getenv("VELDAN_BENCH_LOG");
  const bool log = logEnv && std::string_view(logEnv) == "1";
  if (log) logging::Install();
  std::map<progress::ProgressCallbackActionType, size_t> seen;
  size_t events = 0;
  const auto start = std::chrono::steady_clock::now();
  auto err = u->SyncTo(*bundle, dest, {}, [&](progress::ProgressCallbackActionType a, const progress::StatePtr& state) {
    ++seen[a];
    ++events;
    if (log && (a == progress::PROGRESS_FILE || a == progress::PROGRESS_FILE_OK)) {
      logging::Info(a == progress::PROGRESS_FILE ? "Processing file" : "File seems to be OK",
                    {logging::F("bundle", state->Bundle->Code), logging::F("path", state->FilePath())});
    }
  });
  if (log) logging::Flush();
  const auto took = std::chrono::steady_clock::now() - start;
  if (err) {
    std::fprintf(stderr, "bench_verify_run: %s\n", err.Message().c_str());
    return 1;
  }
  const size_t files = (*bundle)->Files.size();
  const size_t whole = seen[progress::PROGRESS_FILE_OK];
  if (whole != files || seen[progress::PROGRESS_FILE] != files || events != 2 * files) {
    std::fprintf(stderr,
                 "bench_verify_run: the install is not intact: %zu of %zu files found whole, %zu other events\n", whole,
                 files, events - whole - seen[progress::PROGRESS_FILE]);
    return 1;
  }
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  std::printf("%s verify: %zu files, %llu bytes in %.1f ms (%.0f MiB/s); manifest fetched and decoded in %.1f ms\n",
              opts.sequentialVerify ? "sequential" : "parallel", files, static_cast<unsigned long long>(bytes), ms,
              static_cast<double>(bytes) / (1 << 20) / (ms / 1000),
              std::chrono::duration<double, std::milli>(fetched).count());
  return 0;
}
