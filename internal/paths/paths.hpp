#pragma once
// Lexical path handling with "/" separators: nothing here touches the file system (the
// file-system calls live in internal/fsx).
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace veldan::paths {

// The names of p between its slashes, in order, without the empty ones and ".": "/a//./b/"
// gives "a", "b"; ".." stays. Views into p.
std::vector<std::string_view> Components(std::string_view p);

// The shortest lexically equivalent path: doubled slashes merged, "." removed, ".." resolved
// against what precedes it, no trailing slash; "" becomes ".".
std::string Clean(std::string_view p);

// Clean(a + "/" + b); an empty part is skipped.
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);

// The lexical path of target relative to base (both cleaned first); an error when there is
// none (one absolute and the other relative, or base climbs above what target knows).
errors::Result<std::string> Rel(std::string_view base, std::string_view target);

// True when the cleaned path equals the cleaned dir or lies below it.
bool Within(std::string_view dir, std::string_view path);

// The lexical parent ("a/b" -> "a", "a" -> ".", "/a" -> "/").
std::string Dir(std::string_view p);

// The last element.
std::string Base(std::string_view p);

// An error value for a failed system call on a path: "<op> <path>: <strerror>".
errors::Error SysError(std::string_view op, std::string_view path, int err);

// The user's home directory from HOME, or an error when it is unset or empty.
errors::Result<std::string> HomeDir();

}  // namespace veldan::paths
