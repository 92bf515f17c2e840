/*
 * Gives the tests loopback servers, scratch files, zip archives and child processes. HttpServer
 * answers from fixed bodies first and routes second, and logs requests under mu_. RawServer hands
 * each accepted socket to a handler on a thread of its own, which can use ReadRequestHead and
 * WriteAll on it. The zip helpers build archives in memory and throw when a step fails. Run()
 * spawns a program and collects its output until both streams end or the deadline passes.
 */
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/digest/digest.hpp"
#include "internal/platform/platform.hpp"
#include "internal/zipx/zipx.hpp"

extern char** environ;

namespace veldan::testing {

// ---- HttpServer -----------------------------------------------------------------------------

HttpServer::HttpServer() {
  auto record = [this](const httplib::Request& req) {
    Received r;
    r.method = req.method;
    // The target keeps the query string, and count() compares against it, while fixed answers and
    // routes are looked up by path alone.
    r.path = req.target.empty() ? req.path : req.target;
    r.body = req.body;
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    r.remotePort = req.remote_port;
    std::lock_guard lock(mu_);
    log_.push_back(std::move(r));
  };
  server_.set_keep_alive_max_count(1000);
  server_.set_keep_alive_timeout(30);
  // A kept-alive connection holds its thread: enough of them for a client's whole pool of
  // connections, or the last ones would wait for a thread until their time limits end them.
  server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Without it a kept-alive connection waits out the peer's delayed acknowledgement (about
  // 40 ms) on every answer.
  server_.set_tcp_nodelay(true);
  // Fixed answers first; anything else goes to the registered handlers (404 when none).
  server_.set_pre_routing_handler([this, record](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    // record takes mu_ itself, so it has to run before the lock below, not under it.
    record(req);
    std::lock_guard lock(mu_);
    auto it = fixed_.find(req.path);
    if (it == fixed_.end()) return httplib::Server::HandlerResponse::Unhandled;
    res.status = it->second.first;
    res.set_content(it->second.second.first, it->second.second.second.c_str());
    return httplib::Server::HandlerResponse::Handled;
  });
  // Every request is recorded before it is answered, so that a client that got its answer
  // finds it recorded: those without a body on arrival (above), the others with their body here.
  auto route = [this, record](const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") record(req);
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    Route found;
    {
      std::lock_guard lock(mu_);
      for (const auto& r : routes_) {
        // The pattern must match the whole path, and the first route registered wins: after
        // "/a/.*", a later "/a/b" is never reached.
        if (r.method == method && std::regex_match(req.path, r.pattern)) {
          // Copied so that the handler runs without mu_ and may itself call requests() or Serve().
          found = r;
          break;
        }
      }
    }
    if (!found.handler) {
      res.status = 404;
      return;
    }
    // matches refers into the string it was made from, so the match runs on the copy's own path,
    // which lives as long as the handler call.
    httplib::Request matched = req;
    std::regex_match(matched.path, matched.matches, found.pattern);
    found.handler(matched, res);
  };
  server_.Get(".*", route);
  server_.Post(".*", route);
  // Binding here makes the port known before the listening thread starts. The wait at the end
  // means that a Stop() right after construction finds a running server to stop.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind loopback server");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  server_.stop();
  // The check allows a second call, such as the destructor's after an explicit Stop().
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::Serve(const std::string& path, std::string body, int status, const std::string& contentType) {
  std::lock_guard lock(mu_);
  fixed_[path] = {status, {std::move(body), contentType}};
}

void HttpServer::Get(const std::string& pattern, httplib::Server::Handler h) {
  std::lock_guard lock(mu_);
  routes_.push_back({"GET", std::regex(pattern), std::move(h)});
}

void HttpServer::Post(const std::string& pattern, httplib::Server::Handler h) {
  std::lock_guard lock(mu_);
  routes_.push_back({"POST", std::regex(pattern), std::move(h)});
}

std::vector<Received> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

int HttpServer::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& r : log_) n += (r.method == "GET" && r.path == path) ? 1 : 0;
  return n;
}

void HttpServer::clearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// ---- RawServer --------------------------------------------------------------------------------

namespace {

// SOCK_CLOEXEC and accept4 are Linux's; elsewhere the flag is set right after.
int closeOnExec(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

}  // namespace

// The handler only borrows its descriptor: the connection's thread closes it afterwards, so the
// handler must not. It must also return in the end by itself, because the destructor joins its
// thread and has no means to interrupt it.
RawServer::RawServer(std::function<void(int)> handler) : handler_(std::move(handler)) {
  listenFd_ = closeOnExec(::socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("bind raw server");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listenFd_, POLLIN, 0};
      // Wakes every 100 ms to look at stop_, so the destructor's join does not wait for another
      // client.
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = closeOnExec(::accept(listenFd_, nullptr, nullptr));
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] {
        handler_(fd);
        ::close(fd);
      });
    }
  });
}

RawServer::~RawServer() {
  stop_ = true;
  // The accepting thread goes first, so conns_ can no longer grow while it is walked.
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  std::lock_guard lock(mu_);
  for (auto& t : conns_) {
    if (t.joinable()) t.join();
  }
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ReadRequestHead(int fd) {
  std::string head;
  char c;
  // One byte at a time, so that nothing past the blank line is consumed: a body or the next
  // request stays in the socket. A close, or 5 s without a byte, returns what came so far, so a
  // whole head is known only by its blank line.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    if (::read(fd, &c, 1) != 1) break;
    head.push_back(c);
  }
  return head;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take just a part, hence the loop. MSG_NOSIGNAL turns a vanished peer into an error
    // where SIGPIPE would end the test process; the caller is not told that the rest was dropped.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// ---- files ------------------------------------------------------------------------------------

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X characters in place, so tmpl has to
  // be modifiable.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/veldan-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  // Resolve so that paths compare equal to what the code under test computes.
  path_ = std::filesystem::canonical(tmpl).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable first so read-only fixtures can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Happens before increment descends, so a directory without permissions can still be entered.
    // Links are left out because chmod follows them and would change a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Catches a failed open too, since writing to an unopened stream sets its error state. The
    // chmod that follows gives exactly mode, whatever the umask or the mode of a file already
    // there.
    if (!f) throw std::runtime_error("write " + path);
  }
  ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that cannot be opened reads the same as an empty one.
  if (!f) return {};
  // In bulk: launcher binaries of tens of megabytes are read too.
  std::ostringstream out;
  // An empty file sets the failbit of out here, but str() still gives the empty string.
  out << f.rdbuf();
  return std::move(out).str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling one exists.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and keeps the permissions with setuid, setgid and sticky: 0100644 gives
  // 0644. A missing path gives 0, the same as a file with no permissions.
  return st.st_mode & 07777;
}

std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto rel = std::filesystem::relative(it->path(), root).string();
    // Links are tested first because is_regular_file follows them. Directories add no entry, so an
    // empty one leaves no trace in the map.
    if (it->is_symlink(ec)) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path(), ec).string();
    } else if (it->is_regular_file(ec)) {
      out[rel] = ReadFile(it->path().string());
    } else if (!it->is_directory(ec)) {
      out[rel] = "<special>";  // a FIFO would block the read
    }
  }
  return out;
}

std::string Noise(size_t n, uint64_t seed) {
  std::string s(n, '\0');
  // The same seed gives the same bytes. Seed 0 starts x at 1, as a state of 0 would stay 0; the
  // first round then goes 0x2001, 0x2041, 0x40822041, and the low byte 0x41 becomes the first
  // character.
  uint64_t x = seed * 0x9e3779b97f4a7c15 + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

std::string Sha256Hex(std::string_view data) { return digest::Sha256Hex(data).value_or(""); }

// ---- zip --------------------------------------------------------------------------------------

namespace {
template <class T>
T orThrow(errors::Result<T> r, std::string_view what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().Message());
  return std::move(*r);
}
void orThrow(const errors::Error& err, std::string_view what) {
  if (err) throw std::runtime_error(std::string(what) + ": " + err.Message());
}
}  // namespace

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  auto zw = orThrow(zipx::Writer::InMemory(), "zip open");
  for (const auto& e : entries) {
    uint64_t idx = 0;
    if (e.kind == ZipEntry::Dir && e.name.ends_with("/")) {
      // The name is tried without its slash first, then as given. A Dir entry whose name has no
      // slash takes the other branch and is stored with its content, marked as a directory by its
      // attributes alone.
      auto d = zw.AddDir(e.name.substr(0, e.name.size() - 1));
      idx = orThrow(d ? std::move(d) : zw.AddDir(e.name), "zip add");
    } else {
      idx = orThrow(zw.AddBytes(e.name, e.content), "zip_file_add");
      orThrow(zw.SetCompression(idx, e.deflate), "zip compression");
    }
    uint32_t attrs;
    if (e.hostSystem == 3 || e.hostSystem == 19) {
      const uint32_t type = e.kind == ZipEntry::Dir ? 0040000 : e.kind == ZipEntry::Symlink ? 0120000 : 0100000;
      // The Unix mode sits in the upper 16 bits: a file with 0644 becomes 0100644, which is
      // 0x81A4, and so 0x81A40000. The mask keeps e.mode from altering the type.
      attrs = (type | (e.mode & 07777)) << 16;
    } else {
      attrs = e.dosAttributes;
    }
    orThrow(zw.SetAttributes(idx, static_cast<uint8_t>(e.hostSystem), attrs), "zip set attributes");
  }
  return orThrow(zw.CloseToBytes(), "zip_close");
}

std::string ZipWithAttributes(const std::string& zipBytes, uint64_t index, int hostSystem, uint32_t attributes) {
  auto zw = orThrow(zipx::Writer::InMemory(zipBytes), "zip_open_from_source");
  orThrow(zw.SetAttributes(index, static_cast<uint8_t>(hostSystem), attributes), "zip set attributes");
  return orThrow(zw.CloseToBytes(), "zip_close");
}

// ---- processes --------------------------------------------------------------------------------

int CloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return -1;
  // Without the flag a child spawned meanwhile would inherit the write end, and the reader would
  // see no end of file until that child had gone too.
  closeOnExec(fds[0]);
  closeOnExec(fds[1]);
  return 0;
}

// Failures to set up or spawn throw; a program that ran and failed shows in status. One loop
// drains both output streams, so the child cannot block on a full pipe. The loop ends with the
// streams, not with the child: a background process that inherited them keeps it going until the
// deadline.
RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  int outPipe[2], errPipe[2], inPipe[2];
  if (CloexecPipe(outPipe) || CloexecPipe(errPipe) || CloexecPipe(inPipe)) {
    throw std::runtime_error("pipe");
  }
  int terminalSide = -1;  // the child's side of the pseudo-terminal, while the parent holds it
  if (opts.terminal) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("posix_openpt");
    terminalSide = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    if (terminalSide < 0) throw std::runtime_error("open the terminal's child side");
    closeOnExec(master);
    closeOnExec(terminalSide);
    winsize ws{};
    ws.ws_col = 160;
    ws.ws_row = 50;
    ::ioctl(master, TIOCSWINSZ, &ws);
    // Read in place of the pipe; the pipe's write end goes unused.
    ::close(outPipe[0]);
    outPipe[0] = master;
  }
  posix_spawn_file_actions_t fa;
  if (const int rc = posix_spawn_file_actions_init(&fa); rc != 0) throw std::runtime_error(std::strerror(rc));
  // The dup2 copies lose close-on-exec, so the child gets these three and not the originals. With
  // a terminal, only standard output is attached to it.
  for (const auto& [from, to] :
       {std::pair{inPipe[0], 0}, {terminalSide >= 0 ? terminalSide : outPipe[1], 1}, {errPipe[1], 2}}) {
    if (const int rc = posix_spawn_file_actions_adddup2(&fa, from, to); rc != 0) {
      throw std::runtime_error(std::string("spawn dup2: ") + std::strerror(rc));
    }
  }
  if (!opts.dir.empty()) {
    if (auto err = platform::AddChdirAction(&fa, opts.dir)) throw std::runtime_error(err.Message());
  }

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    const std::string key = s.substr(0, s.find('='));
    bool drop = false;
    for (const auto& u : opts.unset) drop |= key == u;
    // A variable set in opts.env is left out here and added after the loop, so it replaces the
    // inherited one: with PATH=/x given, an inherited PATH=/bin is dropped.
    for (const auto& x : opts.env) drop |= x.substr(0, x.find('=')) == key;
    if (!drop) env.push_back(s);
  }
  for (const auto& x : opts.env) env.push_back(x);
  std::vector<char*> envp, argv;
  // The pointers lead into env, and below into argStore, so neither may change until the spawn is
  // done.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStore;
  argStore.push_back(program);
  argStore.insert(argStore.end(), args.begin(), args.end());
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so program has to be a path.
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ::close(inPipe[0]);
  // The child holds its own copy now: the terminal reads as ended once the child has gone.
  if (terminalSide >= 0) ::close(terminalSide);
  if (rc != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(rc));
  // Runs on this thread before the deadline is set, so its time does not count towards the
  // timeout, and no output is read until it returns.
  if (opts.started) opts.started(pid);
  std::thread writer([fd = inPipe[1], input = opts.input] {
    WriteAll(fd, input);
    ::close(fd);
  });

  RunResult r;
  const auto deadline = std::chrono::steady_clock::now() + opts.timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000))) < 0) break;
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t n = ::read(p.fd, buf, sizeof buf);
      // On Linux, reading a terminal whose child side has closed fails with EIO where a pipe
      // returns 0, so an error counts as the end too.
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
      } else {
        (&p == &fds[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  writer.join();
  // Exit code 3 gives 3; the SIGKILL at the deadline gives 128 + 9 = 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

std::string VeldanBin() { return VELDAN_BIN; }
std::string VeldanNextBin() { return VELDAN_NEXT_BIN; }
std::string VeldanNextVersion() { return VELDAN_NEXT_VERSION; }
std::string VeldanSignedBin() { return VELDAN_SIGNED_BIN; }
std::string VeldanQuickBin() { return VELDAN_QUICK_BIN; }
std::string TestKeyPath(int n) {
  return std::string(VELDAN_SOURCE_DIR) + "/tests/support/keys/test-signing-" + std::to_string(n) + ".pem";
}
std::string ToolBin(const std::string& name) { return std::string(VELDAN_BUILD_DIR) + "/" + name; }

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last look, so that a condition met during the final 20 ms sleep still counts and a timeout
  // of 0 checks once.
  return pred();
}

}  // namespace veldan::testing
