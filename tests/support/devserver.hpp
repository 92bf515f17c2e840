/*
 * Starts the server binary with its output streams on two pipes, and a reader thread that drains
 * them into buffers shared under mu_. The constructor waits, within WaitFor's time limit, until
 * the first line is in or both streams have ended, and takes url from it. Stop() reaps the child
 * first and joins the reader second.
 */
#pragma once
// The built veldan-devserver as a child process: its URL read from the first line of its
// standard output, the rest of both streams collected while it runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

extern char** environ;

namespace veldan::testing {

class DevServer {
 public:
  explicit DevServer(std::vector<std::string> args) {
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) || ::pipe(errPipe)) throw std::runtime_error("pipe");
    // Close-on-exec leaves the child just the dup2 copies of these pipes on 1 and 2. A write end
    // leaked into another child would hold back the end of file that pump() waits for.
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    args.insert(args.begin(), ToolBin("veldan-devserver"));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (rc != 0) throw std::runtime_error("spawn veldan-devserver");
    reader_ = std::thread([this, o = outPipe[0], e = errPipe[0]] { pump(o, e); });
    WaitFor([&] { return out().find('\n') != std::string::npos || exited_; });
    const std::string first = out();
    // With no newline, find gives npos and url takes whatever was printed, possibly nothing.
    url = first.substr(0, first.find('\n'));
  }
  ~DevServer() { Stop(); }
  DevServer(const DevServer&) = delete;

  // SIGTERM, then the exit status (128+signal when killed by one).
  int Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Marks the child as reaped, so a second Stop(), such as the destructor's, signals no reused
      // pid and returns the stored status.
      pid_ = -1;
    }
    // The reader has been draining both pipes meanwhile, so the child could not block on a full
    // one during its shutdown.
    if (reader_.joinable()) reader_.join();
    return status_;
  }

  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Standard output after the URL line.
  std::string printed() const {
    const std::string o = out();
    const size_t nl = o.find('\n');
    return nl == std::string::npos ? "" : o.substr(nl + 1);
  }

  std::string url;

 private:
  void pump(int o, int e) {
    pollfd fds[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(fds[i].fd);
          // poll() skips negative descriptors, so a finished stream no longer wakes the loop while
          // the other goes on.
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard lock(mu_);
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
    exited_ = true;
  }

  pid_t pid_ = -1;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::atomic<bool> exited_{false};
};

}  // namespace veldan::testing
