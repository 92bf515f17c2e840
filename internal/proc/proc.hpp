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
  // Pass the termination requests (SIGTERM, SIGINT, SIGHUP) that reach this process to the
  // child instead, from the start until Wait has seen the child end: a supervisor that stops
  // this process stops the child it waits for. One such child at a time.
  bool forwardTermination = false;
};

// From now on SIGTERM, SIGINT and SIGHUP end this process at once, as their default action
// does, also where that default does nothing (process 1 of a container), except while a child
// started with forwardTermination runs. Called once by the entry point; Start makes the same
// arrangement for a forwarding child when it was not made.
void EndOnTermination();

// Starts the process; the error names the program ("fork/exec <program>: <reason>"), and the
// working directory when that is what could not be entered ("... : chdir <dir>: <reason>"):
// then nothing has run.
errors::Result<pid_t> Start(const Spec& spec);

// How a child ended: its exit status, or the signal that ended it (then exitStatus is -1).
struct Ended {
  int exitStatus = -1;
  int signal = 0;
};

// Waits for the child to end. The termination requests stop going to a forwarding child once
// it has ended, before it is reaped, so that none can reach a process that took its id.
// Errors: "wait: <reason>" when the system cannot wait for it.
errors::Result<Ended> WaitEnded(pid_t pid);

// WaitEnded, as an error: none on status 0; "exit status N" or "signal: NAME" otherwise.
errors::Error Wait(pid_t pid);

// The error Wait gives for a child that ended so; none for status 0.
errors::Error EndedError(const Ended& ended);

// The termination request (SIGTERM, SIGINT, SIGHUP) last passed on to a forwarding child,
// 0 when none was. Any thread.
int ForwardedSignal();

// True when a stop request was passed on to the child and the child then ended by that
// signal or with status 128 + that signal (how a shell or a JVM that ran its shutdown hooks
// reports it): the end of a requested stop, not a failure.
bool StoppedOnRequest(const Ended& ended);

// The current process's environment as "K=V" entries.
std::vector<std::string> Environ();

// env with every entry for key removed and "key=value" appended last.
std::vector<std::string> WithVar(std::vector<std::string> env, const std::string& key, const std::string& value);

}  // namespace veldan::proc
