#pragma once
// Test support: a loopback HTTP server in the test process, temporary trees, zip archives
// built in memory, and the built binaries run as child processes.
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/fsx/fsx.hpp"

namespace veldan::testing {

// ---- loopback HTTP server ------------------------------------------------------------------

struct Received {
  std::string method;
  std::string path;  // path with query, as requested
  std::string body;
  std::multimap<std::string, std::string> headers;
  int remotePort = 0;  // tells the client's connections apart
};

// An HTTP server on 127.0.0.1 and a free port, serving until destroyed. Every request is
// recorded. Handlers are httplib's; Serve() registers a fixed answer.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:PORT"

  // Fixed answer for GET path (exact match).
  void Serve(const std::string& path, std::string body, int status = 200,
             const std::string& contentType = "application/octet-stream");
  // Any handler for method+path pattern (httplib regex).
  void Get(const std::string& pattern, httplib::Server::Handler h);
  void Post(const std::string& pattern, httplib::Server::Handler h);

  std::vector<Received> requests() const;
  int count(const std::string& path) const;  // GET requests of this exact path
  void clearRequests();

  httplib::Server& raw() { return server_; }

  // Stops serving: later connections are refused, as from a server that is down.
  void Stop();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Received> log_;
  std::map<std::string, std::pair<int, std::pair<std::string, std::string>>> fixed_;
  // Handlers are added while the server runs, so they are looked up under mu_, not in
  // httplib's own table.
  struct Route {
    std::string method;
    std::regex pattern;
    httplib::Server::Handler handler;
  };
  std::vector<Route> routes_;
};

// A bare TCP server on 127.0.0.1: each accepted connection is handed to the handler on its
// own thread, for replies no well-behaved server gives (no headers, cut bodies, resets).
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> handler);
  ~RawServer();
  int port() const { return port_; }
  std::string url() const;

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptThread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::function<void(int)> handler_;
};

// Reads an HTTP request head from fd (up to the blank line).
std::string ReadRequestHead(int fd);
void WriteAll(int fd, std::string_view s);

// ---- files ------------------------------------------------------------------------------------

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);  // makes parents
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);  // lstat
mode_t Mode(const std::string& path);  // permission bits, lstat
// Every non-directory under root as relative path -> content (links as "-> target", FIFOs,
// sockets and devices as "<special>").
std::map<std::string, std::string> Tree(const std::string& root);

std::string Sha256Hex(std::string_view data);
// n bytes that look random, the same for the same seed (xorshift).
std::string Noise(size_t n, uint64_t seed);

// Sets the umask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }
  UmaskScope(const UmaskScope&) = delete;
  UmaskScope& operator=(const UmaskScope&) = delete;

 private:
  mode_t old_;
};

// ---- zip --------------------------------------------------------------------------------------

struct ZipEntry {
  std::string name;
  std::string content;
  enum Kind { File, Dir, Symlink } kind = File;
  uint32_t mode = 0644;        // permission bits for Unix entries
  int hostSystem = 3;          // 3 Unix, 0 MS-DOS, 11 NTFS, 14 VFAT, other values as given
  uint32_t dosAttributes = 0;  // for MS-DOS-like hosts: 0x10 directory, 0x01 read-only
  bool deflate = true;
};

// A zip archive in memory with the entries in the given order.
std::string MakeZip(const std::vector<ZipEntry>& entries);

// zipBytes with the central-directory host system and external attributes of entry index
// rewritten, for kinds MakeZip does not write.
std::string ZipWithAttributes(const std::string& zipBytes, uint64_t index, int hostSystem, uint32_t attributes);

// ---- processes --------------------------------------------------------------------------------

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::vector<std::string> env;    // extra "K=V" entries added to (or replacing in) the test's environment
  std::vector<std::string> unset;  // variables removed
  std::string dir;                 // working directory
  std::chrono::seconds timeout{120};
  std::string input;  // standard input
  // Standard output on a pseudo-terminal of 160 columns; out then holds what it was sent
  // (the terminal turns each "\n" into "\r\n").
  bool terminal = false;
  std::function<void(pid_t)> started;  // called with the child's pid once it runs, on the caller's thread
};

// pipe(2) with both ends close-on-exec, as pipe2(O_CLOEXEC) would give where it exists
// (not on macOS); 0 or -1 like pipe.
int CloexecPipe(int fds[2]);

// Runs program with args (argv[0] = program) and waits for it.
RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts = {});

// Path of the built launcher, of its twin built with the next major version
// (VeldanNextVersion), and of a built tool.
std::string VeldanBin();

std::string VeldanNextBin();
std::string VeldanNextVersion();
std::string ToolBin(const std::string& name);
// The launcher built to trust the two test keys, and the private key file of test key n (1, 2).
std::string VeldanSignedBin();
std::string TestKeyPath(int n);
// The launcher built with short time limits (veldan-quick), for the tests of slow and silent
// servers, and those limits: the wait for headers, for a stalled or dripping body, and before
// the first retry (then twice as long each time).
std::string VeldanQuickBin();
inline constexpr std::chrono::milliseconds quickHeaderLimit{VELDAN_QUICK_HEADER_LIMIT_MS};
inline constexpr std::chrono::milliseconds quickStallLimit{VELDAN_QUICK_STALL_LIMIT_MS};
inline constexpr std::chrono::milliseconds quickRetryDelay{VELDAN_QUICK_RETRY_DELAY_MS};

// Mounts a small tmpfs at dir for the test's duration; ok() is false where that cannot be
// done (not root, no mount program, not Linux).
class Tmpfs {
 public:
  explicit Tmpfs(std::string dir, const std::string& size = "64k") : dir_(std::move(dir)) {
    ::mkdir(dir_.c_str(), 0755);
    // Run throws where the program is missing (macOS keeps mount in /sbin and has no tmpfs).
    if (::geteuid() != 0 || ::access("/bin/mount", X_OK) != 0) return;
    ok_ = Run("/bin/mount", {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", dir_}).status == 0;
  }
  ~Tmpfs() {
    if (ok_) Run("/bin/umount", {"-l", dir_});
  }
  bool ok() const { return ok_; }
  bool RemountReadOnly() { return Run("/bin/mount", {"-o", "remount,ro", dir_}).status == 0; }

 private:
  std::string dir_;
  bool ok_ = false;
};

// Waits until pred() holds, polling, or the timeout passes; returns pred().
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace veldan::testing
