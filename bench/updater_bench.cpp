// The bundle updater against the standard tools doing the same work:
//   re-verifying an intact install      vs  openssl dgst -sha256 over the same files
//                                           (hashing ahead on workers, and one file at a time)
//   downloading many small files        vs  one curl process fetching them over one connection
//   installing from the fast-load archive vs  unzip of the same archive
// The corpus lives under $TMPDIR (or /tmp); VELDAN_BENCH_FILES and VELDAN_BENCH_SMALL change
// the number of corpus files and of small files.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <thread>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/proc/proc.hpp"
#include "internal/updater/hash_ahead.hpp"
#include "internal/updater/updater.hpp"

namespace {

using namespace veldan;

// Unset and empty both give the fallback, while text that is not a number parses as 0.
// VELDAN_BENCH_FILES=0 therefore leaves a corpus of just the two large files.
size_t envCount(const char* name, size_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

// Content that compresses about as well as a runtime's files do: random stretches between
// repeated text.
std::string makeContent(std::mt19937_64& rng, size_t size) {
  static const std::string text =
      "public final class Example extends java.lang.Object implements java.io.Serializable { ";
  std::string s;
  s.reserve(size);
  while (s.size() < size) {
    // The last stretch is cut to what is left, so the result has exactly the size asked for. A
    // 4096-byte file is a single stretch, wholly random or wholly text.
    const size_t chunk = std::min<size_t>(4096, size - s.size());
    if (rng() & 1) {
      for (size_t i = 0; i < chunk; i += 8) {
        // One draw fills eight bytes; the last append is shortened when the stretch is not a
        // multiple of eight, so 13 bytes take 8 and then 5.
        const uint64_t w = rng();
        s.append(reinterpret_cast<const char*>(&w), std::min<size_t>(8, chunk - i));
      }
    } else {
      // s grows with each push, so the index skips one character of the text every seven bytes.
      // From an empty s, bytes 0 to 6 take text[0] to text[6] and byte 7 takes text[8], which
      // keeps the repeats from lining up with the text's own length.
      for (size_t i = 0; i < chunk; ++i) s.push_back(text[(i + s.size() / 7) % text.size()]);
    }
  }
  return s;
}

// Builds the archive in memory. The entries only point at their contents, which must stay alive
// and unmoved until zip_close has read them.
std::string makeZip(const std::vector<std::pair<std::string, const std::string*>>& entries) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  // zip_close gives up the archive's own reference to the source. This extra one keeps the buffer
  // alive so that the finished bytes can be read back below.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
  if (!za) throw std::runtime_error("zip open");
  for (const auto& [name, content] : entries) {
    // The final 0 leaves ownership of the bytes with the caller: libzip neither copies nor frees
    // them.
    zip_source_t* fs = zip_source_buffer(za, content->data(), content->size(), 0);
    const zip_int64_t idx = zip_file_add(za, name.c_str(), fs, ZIP_FL_ENC_UTF_8);
    if (idx < 0) throw std::runtime_error("zip add");
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
  }
  // Compression happens here, not when the entries are added; until this returns the source does
  // not hold the finished archive.
  if (zip_close(za) != 0) throw std::runtime_error("zip close");
  zip_stat_t st;
  std::string out;
  if (zip_source_stat(src, &st) == 0 && zip_source_open(src) == 0) {
    out.resize(st.size);
    zip_source_read(src, out.data(), st.size);
    zip_source_close(src);
  }
  // Drops the reference taken by zip_source_keep, and the buffer goes with it; out already has its
  // own copy.
  zip_source_free(src);
  return out;
}

void runTool(std::vector<std::string> argv) {
  proc::Spec spec;
  // The program is taken from argv[0] before the next line moves the vector away.
  spec.program = argv[0];
  spec.argv = std::move(argv);
  // The tool's output, such as a digest line per file from openssl, stays out of the benchmark's
  // report.
  spec.out = proc::Stdio::Null;
  auto pid = proc::Start(spec);
  if (!pid) throw std::runtime_error(pid.error().Message());
  if (auto err = proc::Wait(*pid)) throw std::runtime_error(spec.program + ": " + err.Message());
}

// Takes the first executable match in a fixed order of directories, without reading PATH. A tool
// found in none of them is returned as its bare name.
std::string which(const std::string& tool) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/opt/homebrew/bin", "/bin"}) {
    const std::string p = std::string(dir) + "/" + tool;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return tool;
}

const progress::ProgressCallbackFunc noop = [](progress::ProgressCallbackActionType, const progress::StatePtr&) {};

// The published world: a loopback bundle service with two bundles, and the files on disk.
struct World {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string host;
  std::string root;
  // Read by the server's worker threads without a lock. This holds because publish fills it before
  // the listening thread starts and nothing changes it afterwards.
  std::map<std::string, std::string> served;  // request path -> body

  std::vector<std::pair<std::string, std::string>> corpus;  // path -> content
  std::vector<std::pair<std::string, std::string>> small;
  // The same archive is kept twice: these bytes are served and handed to the updater directly, and
  // the copy at archivePath is for unzip.
  std::string archive;
  std::string archivePath;
  // The uncompressed total. The verify and fast-load benchmarks, tools included, all report
  // throughput against it, so their rates compare directly.
  size_t corpusBytes = 0;

  // The order matters: the files come before the archive made from them, the port before the
  // manifests whose URLs contain it, and the manifests before the server starts to answer.
  World() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/veldan-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so root can be set only after it.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    root = tmpl;

    // A fixed seed gives the same files on each run with the same counts, so results from
    // different runs can be compared.
    std::mt19937_64 rng(42);
    // Sizes spread evenly on a log scale from 512 B to 512 KiB, plus a few large files.
    const size_t n = envCount("VELDAN_BENCH_FILES", 1000);
    for (size_t i = 0; i < n; ++i) {
      // The exponent runs from 9 to just under 19. A draw of 5000 gives 14, a file of 16384 bytes;
      // each doubling of size is about equally likely.
      const double e = 9.0 + 10.0 * static_cast<double>(rng() % 10000) / 10000.0;
      const auto size = static_cast<size_t>(std::exp2(e));
      corpus.emplace_back("lib/d" + std::to_string(i % 17) + "/f" + std::to_string(i) + ".bin", makeContent(rng, size));
    }
    for (int i = 0; i < 2; ++i) corpus.emplace_back("lib/modules" + std::to_string(i), makeContent(rng, 32u << 20));
    for (const auto& [p, c] : corpus) corpusBytes += c.size();
    const size_t m = envCount("VELDAN_BENCH_SMALL", 1000);
    for (size_t i = 0; i < m; ++i) small.emplace_back("s/f" + std::to_string(i), makeContent(rng, 4096));

    std::vector<std::pair<std::string, const std::string*>> entries;
    // Points into corpus, which must not grow from here on, or the addresses would dangle.
    for (const auto& [p, c] : corpus) entries.emplace_back(p, &c);
    archive = makeZip(entries);
    archivePath = root + "/corpus.zip";
    // The stream is a temporary, so the file is flushed and closed by the end of this statement.
    std::ofstream(archivePath, std::ios::binary).write(archive.data(), static_cast<std::streamsize>(archive.size()));

    server.Get("/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = served.find(req.path);
      if (it == served.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // The server closes a connection after this many requests. The limit is set far above the
    // default file count so that reconnecting does not become part of the download time.
    server.set_keep_alive_max_count(100000);
    server.set_tcp_nodelay(true);
    // A worker serves one kept-alive connection until it closes: with fewer workers than the
    // updater opens connections, the ones left over wait out the keep-alive timeout (seconds
    // each) and the benchmark measures that instead of the download.
    server.new_task_queue = [] {
      return new httplib::ThreadPool(static_cast<size_t>(updater::defaultMaxConnections) + 8);
    };
    port = server.bind_to_any_port("127.0.0.1");
    host = "http://127.0.0.1:" + std::to_string(port);
    std::fprintf(stderr, "corpus: %zu files, %zu bytes, fast-load archive %zu bytes; %zu small files of 4096 bytes\n",
                 corpus.size(), corpusBytes, archive.size(), small.size());
    publish("corpus", corpus, true);
    publish("small", small, false);
    // The port is already bound and served is complete, so the thread only has to accept. The
    // constructor then waits until it does.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~World() {
    // stop makes listen_after_bind return, without which the join below would never end.
    server.stop();
    thread.join();
    (void)fsx::RemoveAll(root);  // a temporary directory: what is left there harms no later run
  }

  // Must agree with the key publish stores the file under, since the manifest and the curl command
  // line both take their URLs from here.
  std::string fileUrl(const std::string& bundle, const std::string& path) const {
    return host + "/files/" + bundle + "/" + path;
  }

  // Adds one bundle's files and manifest to served. The fast-load archive is the corpus's whatever
  // the name, so fastLoad may be true only for a bundle with exactly those files.
  void publish(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files, bool fastLoad) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [p, c] : files) {
      served["/files/" + name + "/" + p] = c;
      list.push_back(
          {{"Path", p}, {"Url", fileUrl(name, p)}, {"Size", c.size()}, {"Sha256", digest::Sha256Hex(c).value_or("")}});
    }
    nlohmann::json m = {{"Name", name}, {"Code", name}, {"Files", list}};
    if (fastLoad) {
      served["/fastload/" + name + ".zip"] = archive;
      m["FastLoad"] = {{"Url", host + "/fastload/" + name + ".zip"},
                       {"Size", archive.size()},
                       {"Sha256", digest::Sha256Hex(archive).value_or("")}};
    }
    // The manifest's path is the bundle's name between slashes, /corpus/ for corpus.
    served["/" + name + "/"] = m.dump();
  }

  // Clears the directory and returns its path without creating it, since an install counts as
  // fresh only where nothing exists. Callers pause the timer around it.
  std::string fresh(const std::string& name) const {
    const std::string d = root + "/" + name;
    // An install over what the last iteration left would measure a different pass.
    if (auto err = fsx::RemoveAll(d)) throw std::runtime_error(err.Message());
    return d;
  }
};

World& world() {
  // Built on the first call, which each benchmark makes before its timed loop, and then shared.
  // Its destructor runs at normal exit.
  static World w;
  return w;
}

// ---- re-verifying an intact install -----------------------------------------------------------

// The intact install, made once and left alone long enough for its files to be taken from
// their hash ahead.
const std::string& verifyDir() {
  static const std::string dir = [] {
    World& w = world();
    auto u = updater::NewUpdater(w.host, w.root);
    // The part after the colon names the directory under the base path, so this installs corpus
    // into root/verify.
    if (auto err = u->SyncSelectorString("corpus:verify", noop)) throw std::runtime_error(err.Message());
    std::this_thread::sleep_for(updater::racyWindow + std::chrono::milliseconds(500));
    return w.root + "/verify";
  }();
  return dir;
}

void verifyIntact(benchmark::State& st, bool sequential) {
  World& w = world();
  const std::string& dir = verifyDir();
  updater::Options opts;
  opts.sequentialVerify = sequential;
  auto u = updater::NewUpdater(w.host, w.root, opts);
  auto bundle = u->GetBundle("corpus");
  // Timing starts with the loop, so the shared install, the updater and the manifest fetch above
  // are not measured.
  for (auto _ : st) {
    if (auto err = u->SyncTo(*bundle, dir, {}, noop)) {
      st.SkipWithError(err.Message().c_str());
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * w.corpusBytes));
}

void BM_VerifyIntact_Veldan(benchmark::State& st) { verifyIntact(st, false); }
void BM_VerifyIntact_VeldanSequential(benchmark::State& st) { verifyIntact(st, true); }

void BM_VerifyIntact_OpensslDgst(benchmark::State& st) {
  World& w = world();
  std::vector<std::string> argv = {which("openssl"), "dgst", "-sha256"};
  // All paths go to one openssl process, so its start-up is paid once per iteration and not once
  // per file. The first verifyDir call makes the install if no earlier benchmark has.
  for (const auto& [p, c] : w.corpus) argv.push_back(verifyDir() + "/" + p);
  for (auto _ : st) runTool(argv);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * w.corpusBytes));
}

// ---- many small files --------------------------------------------------------------------------

void BM_DownloadSmall_Veldan(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    st.PauseTiming();
    w.fresh("small-veldan");
    // A new updater per iteration, so that nothing an earlier one holds shortens this download.
    auto u = updater::NewUpdater(w.host, w.root);
    st.ResumeTiming();
    if (auto err = u->SyncSelectorString("small:small-veldan", noop)) {
      st.SkipWithError(err.Message().c_str());
      break;
    }
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * w.small.size()));
}

void BM_DownloadSmall_Curl(benchmark::State& st) {
  World& w = world();
  const std::string dest = w.root + "/small-curl";
  // fresh leaves no destination directory, so curl has to create it and the subdirectory itself.
  std::vector<std::string> argv = {which("curl"), "-s", "--create-dirs"};
  for (const auto& [p, c] : w.small) {
    // Each URL is paired with its own -o; 1000 files make 3003 arguments for one process, which
    // can then keep its connection open between them.
    argv.push_back(w.fileUrl("small", p));
    argv.push_back("-o");
    argv.push_back(dest + "/" + p);
  }
  for (auto _ : st) {
    st.PauseTiming();
    w.fresh("small-curl");
    st.ResumeTiming();
    runTool(argv);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * w.small.size()));
}

// ---- fast-load install ------------------------------------------------------------------------

void BM_FastLoad_Veldan(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    st.PauseTiming();
    w.fresh("fast-veldan");
    auto u = updater::NewUpdater(w.host, w.root);
    st.ResumeTiming();
    // The directory must be the one just cleared: the archive is used for an install into a
    // directory that does not exist yet.
    if (auto err = u->SyncSelectorString("corpus:fast-veldan", noop)) {
      st.SkipWithError(err.Message().c_str());
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * w.corpusBytes));
}

// The same without the archive's transfer: it is this run's content already.
void BM_FastLoad_VeldanArchiveInMemory(benchmark::State& st) {
  World& w = world();
  // Copied once, outside the loop; the iterations share it.
  auto archive = std::make_shared<const std::string>(w.archive);
  for (auto _ : st) {
    st.PauseTiming();
    w.fresh("fast-veldan");
    auto u = updater::NewUpdater(w.host, w.root);
    auto bundle = u->GetBundle("corpus");
    // Must come before SyncTo, which would otherwise have to download the archive. The FastLoad
    // entry is present because corpus is published with one.
    u->Remember(*bundle, *(*bundle)->FastLoad, archive);
    st.ResumeTiming();
    if (auto err = u->SyncTo(*bundle, w.root + "/fast-veldan", {}, noop)) {
      st.SkipWithError(err.Message().c_str());
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * w.corpusBytes));
}

void BM_FastLoad_Unzip(benchmark::State& st) {
  World& w = world();
  for (auto _ : st) {
    st.PauseTiming();
    const std::string dest = w.fresh("fast-unzip");
    st.ResumeTiming();
    // Reads the archive from disk, so like the in-memory case above it includes no transfer.
    runTool({which("unzip"), "-q", w.archivePath, "-d", dest});
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * w.corpusBytes));
}

}  // namespace

// Real time is needed throughout: the work happens on other threads and in child processes, which
// the benchmark thread's own CPU time would not show.
BENCHMARK(BM_VerifyIntact_Veldan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyIntact_VeldanSequential)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyIntact_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadSmall_Veldan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownloadSmall_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FastLoad_Veldan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FastLoad_VeldanArchiveInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FastLoad_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
