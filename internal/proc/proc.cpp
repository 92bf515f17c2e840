#include "internal/proc/proc.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/platform/platform.hpp"

extern char** environ;

namespace veldan::proc {

namespace {

// A refusal of the spawn library while the child is being described.
errors::Error refused(std::string_view step, int rc) {
  return errors::New(fmt::format("{}: {}", step, std::strerror(rc)));
}

// Why dir cannot be the child's working directory, when that is what failed the spawn: the
// spawn's own error does not tell a missing directory from a missing program.
errors::Error unusableDir(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return refused("chdir " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return refused("chdir " + dir, ENOTDIR);
  if (::access(dir.c_str(), X_OK) != 0) return refused("chdir " + dir, errno);
  return {};
}

// Where a termination request goes: > 0 the forwarding child, startingChild while it is
// being started, 0 nowhere (it ends this process). Shared with the signal handler, which
// may run on any thread.
constexpr pid_t startingChild = -1;
std::atomic<pid_t> forwardTo{0};
// A request that came while the child was being started, for it once it has an id.
std::atomic<int> heldSignal{0};
// The last request passed on to a forwarding child.
std::atomic<int> forwardedSignal{0};
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the signal handler may touch only lock-free atomics");

constexpr int terminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

[[noreturn]] void endBy(int sig) {
  // As the default action would; process 1 of a namespace ignores even that, so then an
  // exit with the status a shell gives a process ended by sig.
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void onTermination(int sig) {
  const int savedErrno = errno;
  pid_t to = forwardTo.load();
  if (to == startingChild) {
    heldSignal.store(sig);
    // The start may have finished meanwhile and not seen it; whoever takes it passes it on.
    to = forwardTo.load();
    if (to == startingChild) {
      errno = savedErrno;
      return;
    }
    if (heldSignal.exchange(0) == 0) {
      errno = savedErrno;
      return;
    }
  }
  if (to > 0) {
    forwardedSignal.store(sig);
    ::kill(to, sig);
    errno = savedErrno;
    return;
  }
  endBy(sig);
}

void installTerminationHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = onTermination;
    sigemptyset(&sa.sa_mask);
    for (int sig : terminationSignals) sigaddset(&sa.sa_mask, sig);
    // No SA_RESTART: the wait for a forwarding child sees EINTR and goes round again, which
    // also lets a runtime that defers handlers to the end of a system call (ThreadSanitizer's)
    // run this one.
    sa.sa_flags = 0;
    for (int sig : terminationSignals) ::sigaction(sig, &sa, nullptr);
  });
}

errors::Result<pid_t> start(const Spec& spec) {
  const auto fail = [&](const errors::Error& err) {
    return errors::Fail(errors::Wrap("fork/exec " + spec.program, err));
  };
  posix_spawn_file_actions_t fa;
  if (const int rc = posix_spawn_file_actions_init(&fa); rc != 0) return fail(refused("init file actions", rc));
  posix_spawnattr_t attr;
  if (const int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&fa);
    return fail(refused("init spawn attributes", rc));
  }
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  const std::pair<int, Stdio> streams[] = {{0, spec.in}, {1, spec.out}, {2, spec.err}};
  std::vector<int> inherited;
  for (const auto& [fd, how] : streams) {
    if (how == Stdio::Null) {
      const int rc = posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
      if (rc != 0) return fail(refused(fmt::format("open /dev/null as descriptor {}", fd), rc));
    } else {
      inherited.push_back(fd);
    }
  }
  if (!spec.dir.empty()) {
    if (auto err = platform::AddChdirAction(&fa, spec.dir)) return fail(err);
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.newSession) flags |= POSIX_SPAWN_SETSID;
  if (auto err = platform::RestrictInheritedDescriptors(&fa, &flags, inherited)) return fail(err);
  if (const int rc = posix_spawnattr_setflags(&attr, flags); rc != 0) return fail(refused("set spawn flags", rc));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (const int rc = posix_spawnattr_setsigmask(&attr, &none); rc != 0) return fail(refused("set signal mask", rc));
  if (const int rc = posix_spawnattr_setsigdefault(&attr, &all); rc != 0) {
    return fail(refused("set default signal actions", rc));
  }

  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArg = environ;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }
  pid_t pid = 0;
  if (const int rc = ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envArg); rc != 0) {
    if (!spec.dir.empty()) {
      if (auto err = unusableDir(spec.dir)) return fail(err);
    }
    return fail(errors::New(std::strerror(rc)));
  }
  return pid;
}

}  // namespace

void EndOnTermination() { installTerminationHandlers(); }

errors::Result<pid_t> Start(const Spec& spec) {
  if (spec.forwardTermination) {
    installTerminationHandlers();
    forwardTo.store(startingChild);
  }
  auto pid = start(spec);
  if (!spec.forwardTermination) return pid;
  forwardTo.store(pid ? *pid : 0);
  if (const int sig = heldSignal.exchange(0)) {
    if (!pid) endBy(sig);
    forwardedSignal.store(sig);
    ::kill(*pid, sig);
  }
  return pid;
}

errors::Result<Ended> WaitEnded(pid_t pid) {
  if (forwardTo.load() == pid) {
    // Ended, but not yet reaped: its id cannot have gone to another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    forwardTo.store(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::Fail(errors::New(fmt::format("wait: {}", std::strerror(errno))));
  }
  if (WIFEXITED(status)) return Ended{WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return Ended{-1, WTERMSIG(status)};
  return errors::Fail(errors::New("wait: unexpected status"));
}

errors::Error EndedError(const Ended& ended) {
  if (ended.signal != 0) {
    const char* name = ::strsignal(ended.signal);
    return errors::New(fmt::format("signal: {}", name ? name : std::to_string(ended.signal)));
  }
  if (ended.exitStatus == 0) return {};
  return errors::New(fmt::format("exit status {}", ended.exitStatus));
}

errors::Error Wait(pid_t pid) {
  auto ended = WaitEnded(pid);
  if (!ended) return ended.error();
  return EndedError(*ended);
}

int ForwardedSignal() { return forwardedSignal.load(); }

bool StoppedOnRequest(const Ended& ended) {
  const int sig = forwardedSignal.load();
  if (sig == 0) return false;
  return ended.signal == sig || (ended.signal == 0 && ended.exitStatus == 128 + sig);
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> WithVar(std::vector<std::string> env, const std::string& key, const std::string& value) {
  const std::string prefix = key + "=";
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
  env.push_back(prefix + value);
  return env;
}

}  // namespace veldan::proc
