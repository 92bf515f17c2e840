#include "internal/proc/proc.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

}  // namespace

errors::Result<pid_t> Start(const Spec& spec) {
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

errors::Error Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::New(fmt::format("wait: {}", std::strerror(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return errors::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return errors::New(fmt::format("signal: {}", name ? name : std::to_string(WTERMSIG(status))));
  }
  return errors::New("wait: unexpected status");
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
