#include "internal/proc/proc.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/platform/platform.hpp"

extern char** environ;

namespace veldan::proc {

errors::Result<pid_t> Start(const Spec& spec) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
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
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      inherited.push_back(fd);
    }
  }
  if (!spec.dir.empty()) platform::AddChdirAction(&fa, spec.dir.c_str());

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.newSession) flags |= POSIX_SPAWN_SETSID;
  if (auto err = platform::RestrictInheritedDescriptors(&fa, &flags, inherited)) {
    return errors::Fail(errors::Wrap("fork/exec " + spec.program, err));
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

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
  const int rc = ::posix_spawn(&pid, spec.program.c_str(), &fa, &attr, argv.data(), envArg);
  if (rc != 0) return errors::Fail(errors::New(fmt::format("fork/exec {}: {}", spec.program, std::strerror(rc))));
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
