// Installs of any size through the built launcher: bounded memory, resumed downloads, retries,
// bodies and archives that would never end, and a disk too small for what is coming.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/proc/proc.hpp"
#include "tests/e2e/world.hpp"
#include "tests/support/fault_host.hpp"

namespace veldan::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool underSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool underSanitizer = true;
#else
constexpr bool underSanitizer = false;
#endif
#else
constexpr bool underSanitizer = false;
#endif

// A file on disk served at one path, honouring Range requests, optionally slowly; what it sent
// and how it was asked are counted.
struct DiskFile {
  std::string path;
  uint64_t size = 0;
  std::atomic<int64_t> pauseUs{0};  // after every piece
  std::atomic<uint64_t> sent{0};
  std::atomic<int> requests{0};
  std::atomic<int> ranged{0};
};

std::shared_ptr<DiskFile> ServeFromDisk(HttpServer& srv, const std::string& urlPath, const std::string& file,
                                        std::chrono::microseconds pause = {}) {
  auto f = std::make_shared<DiskFile>();
  f->path = file;
  struct stat st {};
  ::stat(file.c_str(), &st);
  f->size = static_cast<uint64_t>(st.st_size);
  f->pauseUs = pause.count();
  srv.Get(urlPath, [f](const httplib::Request& req, httplib::Response& res) {
    ++f->requests;
    if (req.has_header("Range")) ++f->ranged;
    res.set_content_provider(f->size, "application/octet-stream",
                             [f](size_t offset, size_t length, httplib::DataSink& sink) {
                               const int fd = ::open(f->path.c_str(), O_RDONLY | O_CLOEXEC);
                               if (fd < 0) return false;
                               std::string buf(std::min<size_t>(length, 256 << 10), '\0');
                               const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
                               ::close(fd);
                               if (n <= 0) return false;
                               if (const int64_t us = f->pauseUs.load(); us > 0) {
                                 std::this_thread::sleep_for(std::chrono::microseconds(us));
                               }
                               f->sent += static_cast<uint64_t>(n);
                               return sink.write(buf.data(), static_cast<size_t>(n));
                             });
  });
  return f;
}

// A file of size bytes whose content repeats a short pattern.
void WritePatterned(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 7919) % 251);
  for (uint64_t left = size; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    ASSERT_EQ(::write(fd, block.data(), n), static_cast<ssize_t>(n));
    left -= n;
  }
  ::close(fd);
}

std::string Digest(const std::string& path) {
  auto d = digest::HashFile(path);
  return d ? *d : std::string();
}

// A world whose client bundle holds one large file served from disk.
struct LargeWorld {
  World w;
  std::string source;  // the large file, outside the base path
  std::shared_ptr<DiskFile> served;

  explicit LargeWorld(uint64_t size, std::chrono::microseconds pause = {}, bool sparse = false) {
    source = w.tmp / "source.pak";
    if (sparse) {
      const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
      ::close(fd);
    } else {
      WritePatterned(source, size);
    }
    w.PublishGame();
    served = ServeFromDisk(w.bundles, "/big/world.pak", source, pause);
  }
  // The client bundle: the large file, and the fast-load archive when given.
  void publishClient(const std::optional<std::string>& archive = std::nullopt) {
    ManifestSpec spec{.version = "2", .name = "client bundle", .code = "client"};
    spec.files.push_back({.path = "tessik/lib/game.jar", .content = "client jar"});
    spec.files.push_back({.path = "world.pak",
                          .url = w.bundles.url() + "/big/world.pak",
                          .size = static_cast<int64_t>(served->size),
                          .sha256 = Digest(source)});
    if (archive) {
      ServeFromDisk(w.bundles, "/big/fastload.zip", *archive);
      struct stat st {};
      ::stat(archive->c_str(), &st);
      spec.fastLoad = ManifestFile{.url = w.bundles.url() + "/big/fastload.zip",
                                   .size = static_cast<int64_t>(st.st_size),
                                   .sha256 = Digest(*archive)};
    }
    ServeManifest(w.bundles, "/game-client/", MakeManifest(w.bundles.url(), spec));
  }
  std::string installed() const { return w.base + "/game-client/world.pak"; }
};

// Large (ctest label "large"): two installs of a 2 GiB file under a 1 GiB address space limit,
// file by file and from the fast-load archive, take about 45 s.
TEST(Engine, AFileLargerThanTheAddressSpaceInstallsWithAndWithoutFastLoad) {
  if (underSanitizer) GTEST_SKIP() << "sanitizers reserve more address space than the limit";
  const std::string prlimit = FindProgram("prlimit");
  const std::string zip = FindProgram("zip");
  if (prlimit.empty() || zip.empty()) GTEST_SKIP() << "needs prlimit and zip";
  constexpr uint64_t size = uint64_t{2} << 30;
  for (const bool fastLoad : {false, true}) {
    SCOPED_TRACE(fastLoad ? "fast-load" : "file by file");
    LargeWorld lw(size, {}, true);
    std::optional<std::string> archive;
    if (fastLoad) {
      // The archive holds the client bundle's files at their manifest paths.
      const std::string stage = lw.w.tmp / "stage";
      WriteFile(stage + "/tessik/lib/game.jar", "client jar");
      ASSERT_EQ(::link(lw.source.c_str(), (stage + "/world.pak").c_str()), 0);
      archive = lw.w.tmp / "fastload.zip";
      RunOptions inStage;
      inStage.dir = stage;
      ASSERT_EQ(testing::Run(zip, {"-q", "-1", "-r", *archive, "tessik", "world.pak"}, inStage).status, 0);
    }
    lw.publishClient(archive);
    RunOptions slow;
    slow.timeout = 600s;
    const auto r = lw.w.Launch(
        prlimit, {"--as=" + std::to_string(uint64_t{1} << 30), VeldanBin(), "--no-gui", "--no-update"}, slow);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Digest(lw.installed()), Digest(lw.source));
    EXPECT_EQ(lw.served->requests.load(), fastLoad ? 0 : 1);
    EXPECT_TRUE(
        has(r.out, fastLoad ? "Fastloading bundle bundle=client" : "Downloading new file bundle=client path=world.pak"))
        << r.out;
  }
}

TEST(Engine, AKilledDownloadIsResumedByTheNextRun) {
  constexpr uint64_t size = 48 << 20;
  LargeWorld lw(size, 5ms);
  lw.publishClient();
  const std::string partial = lw.w.base + "/.veldan/partials/" + Digest(lw.source);

  const pid_t pid = lw.w.StartVeldan();
  ASSERT_GT(pid, 0);
  const bool halfWay = WaitFor(
      [&] {
        struct stat st {};
        return ::stat(partial.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > size * 45 / 100;
      },
      60s);
  ::kill(pid, SIGKILL);
  (void)proc::Wait(pid);
  ASSERT_TRUE(halfWay) << "the download never got half-way";
  EXPECT_FALSE(Exists(lw.installed())) << "a file half-fetched is never in its place";

  const uint64_t before = lw.served->sent.load();
  lw.served->pauseUs = 0;
  const auto r = lw.w.Veldan({"--no-gui", "--no-update"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(Digest(lw.installed()), Digest(lw.source));
  EXPECT_EQ(lw.served->ranged.load(), 1) << "the second run asks for the rest";
  EXPECT_LT(lw.served->sent.load() - before, size * 60 / 100);
  EXPECT_FALSE(Exists(partial));
}

TEST(Engine, TransientFailuresAreTriedAgainAndOthersAreNot) {
  struct Row {
    const char* name;
    Fault fault;
    int status;
    int warnLines;  // "Retrying download"
    int requests;   // of the file
    int ranged;     // of them asking for the rest
    const char* error;
  };
  const std::vector<Row> rows = {
      {"503 then 200", Fault::Status503Once, 0, 1, 2, 0, ""},
      {"connection dropped mid-body, then the rest", Fault::ResetOnce, 0, 1, 2, 1, ""},
      {"404", Fault::Status404, 1, 0, 1, 0, ": 404 Not Found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World w;
    FaultHost host;
    w.PublishGame();
    const std::string content(300000, 'q');
    ManifestSpec spec{.version = "2", .name = "client bundle", .code = "client"};
    spec.files.push_back({.path = "tessik/lib/game.jar", .content = content});
    ServeManifest(host, "/game-client/", MakeManifest(host.url(), spec));
    json cat = w.DefaultCatalogue();
    cat["channels"]["live"]["updater"] = host.url();
    w.SetCatalogue(cat);
    // The name between its slashes: gcc 12 sees an overlap in '"/" + name + "/"' that is not there.
    ServeManifest(
        host, std::string("/").append(w.JreName()).append("/"),
        MakeManifest(
            host.url(),
            {.version = "17", .name = "jre", .code = "jre", .files = {{.path = "bin/java", .content = StubJava()}}}));
    const std::string file = "/files/" + Sha256Hex(content);
    host.Break(file, row.fault);
    const auto r = w.Veldan({"--no-gui", "--no-update"});
    EXPECT_EQ(r.status, row.status) << r.out;
    int warns = 0;
    for (size_t at = r.out.find("| WARN  | Retrying download"); at != std::string::npos;
         at = r.out.find("| WARN  | Retrying download", at + 1)) {
      ++warns;
    }
    EXPECT_EQ(warns, row.warnLines) << r.out;
    EXPECT_EQ(host.count(file), row.requests);
    EXPECT_EQ(host.ranged(file), row.ranged);
    if (row.status == 0) {
      EXPECT_EQ(ReadFile(w.base + "/game-client/tessik/lib/game.jar"), content);
    } else {
      EXPECT_TRUE(has(r.out, row.error)) << r.out;
      EXPECT_TRUE(has(r.out, "fetch \\\"tessik/lib/game.jar\\\"")) << "the error names the file: " << r.out;
    }
  }
}

TEST(Engine, BodiesAndArchiveEntriesStopAtTheirManifestSize) {
  World w;
  w.PublishGame();
  // The server sends far more than the manifest says the file holds.
  const std::string endless(4 << 20, 'e');
  w.bundles.Serve("/endless", endless);
  // An archive entry that inflates to 64 MiB from a few kilobytes, listed as 10 bytes.
  const std::string bomb = MakeZip({{.name = "world.pak", .content = std::string(64 << 20, '\0')},
                                    {.name = "tessik/lib/game.jar", .content = "client jar"}});
  w.bundles.Serve("/bomb.zip", bomb);
  struct Row {
    const char* name;
    bool fastLoad;
    std::string error;
  };
  for (const Row& row : {Row{"endless body", false, "body is longer than its manifest size of 10 bytes"},
                         Row{"zip bomb", true, "downloaded file has incorrect hash"}}) {
    SCOPED_TRACE(row.name);
    ManifestSpec spec{.version = "2", .name = "client bundle", .code = "client"};
    spec.files.push_back({.path = "tessik/lib/game.jar", .content = "client jar"});
    spec.files.push_back(
        {.path = "world.pak", .url = w.bundles.url() + "/endless", .size = 10, .sha256 = Sha256Hex("0123456789")});
    if (row.fastLoad) {
      spec.fastLoad = ManifestFile{
          .url = w.bundles.url() + "/bomb.zip", .size = static_cast<int64_t>(bomb.size()), .sha256 = Sha256Hex(bomb)};
    }
    ServeManifest(w.bundles, "/game-client/", MakeManifest(w.bundles.url(), spec));
    (void)fsx::RemoveAll(w.base + "/game-client");
    const auto r = w.Veldan({"--no-gui", "--no-update"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, row.error)) << r.out;
    for (const auto& [path, content] : Tree(w.base)) EXPECT_LE(content.size(), 1u << 20) << path;
  }
}

TEST(Engine, ADiskTooSmallFailsBeforeAnyDownloadNamingBothFigures) {
  World w;
  Tmpfs disk(w.base, "4m");
  if (!disk.ok()) GTEST_SKIP() << "needs root to mount a small tmpfs";
  w.PublishGame();
  const std::string big(8 << 20, 'b');
  w.Publish("game-client", "client", "2", {{.path = "world.pak", .content = big}});
  const auto r = w.Veldan({"--no-gui", "--no-update"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "not enough free space in " + w.base)) << r.out;
  EXPECT_TRUE(has(r.out, "8.0 MiB needed")) << r.out;
  EXPECT_EQ(w.bundles.count("/files/" + Sha256Hex(big)), 0);
}

}  // namespace
}  // namespace veldan::testing
