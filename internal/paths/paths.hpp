#pragma once
// Lexical path handling with "/" separators, and tree walks that never follow links.
#include <sys/stat.h>

#include <functional>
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

// The names in dir, sorted in byte order ("." and ".." left out).
errors::Result<std::vector<std::string>> ListSorted(const std::string& dir);

enum class Walk { Continue, SkipDir, Stop };

// Visits root, then every entry below it, directories before their contents and the names of
// each directory in byte order. Symbolic links are reported, never followed. The visitor gets
// the path, the lstat of the entry (zeroed when it failed) and the error of the stat; a
// directory that cannot be read is visited a second time with that error. Its answer steers
// the walk: SkipDir keeps it out of that directory, Stop ends it at once. Nothing is returned:
// a visitor that stops keeps its reason itself.
using Visitor = std::function<Walk(const std::string& path, const struct stat& st, const errors::Error& err)>;
void WalkLexical(const std::string& root, const Visitor& visit);

// Removes path and everything under it without following links; a missing path is no error.
errors::Error RemoveAll(const std::string& path);

// Creates dir and its missing parents with mode (less the umask); existing directories are fine.
errors::Error MkdirAll(const std::string& dir, mode_t mode);

// Reads the whole file.
errors::Result<std::string> ReadFile(const std::string& path);

// The user's home directory from HOME, or an error when it is unset or empty.
errors::Result<std::string> HomeDir();

}  // namespace veldan::paths
