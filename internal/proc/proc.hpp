#pragma once
// Starting child processes directly (no shell, no command-path search) and waiting for them.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/errors/errors.hpp"

namespace veldan::proc {

enum class Stdio { Inherit, Null };

struct Spec {
  std::string program;                          // path of the program, used as is
  std::vector<std::string> argv;                // argv[0] included
  std::string dir;                              // working directory; empty = inherit
  std::optional<std::vector<std::string>> env;  // "K=V" entries; nullopt = inherit
  Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
  bool newSession = false;  // start in a session of its own (detached from the terminal)
};

// Starts the process; the error names the program ("fork/exec <program>: <reason>"), and the
// working directory when that is what could not be entered ("... : chdir <dir>: <reason>"):
// then nothing has run.
errors::Result<pid_t> Start(const Spec& spec);

// Waits for the child to end: no error on status 0; "exit status N" or "signal: NAME" otherwise.
errors::Error Wait(pid_t pid);

// The current process's environment as "K=V" entries.
std::vector<std::string> Environ();

// env with every entry for key removed and "key=value" appended last.
std::vector<std::string> WithVar(std::vector<std::string> env, const std::string& key, const std::string& value);

}  // namespace veldan::proc
