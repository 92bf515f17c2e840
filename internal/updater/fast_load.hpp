#pragma once
// Unpacking the fast-load archive of a bundle into a destination that was not there: every
// entry that a listed file names, on a few threads, each into a temporary beside the file's
// place, hashed on the way. For the updater's own files.
#include <functional>
#include <map>
#include <string>

#include "internal/errors/errors.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/updater/contents.hpp"

namespace veldan::updater {

// The archive: a file on disk, or content in memory when that is what this run holds.
struct FastLoadArchive {
  std::string path;
  Bytes memory;
};

// Hands one unpacked file on: its record, its temporary (empty for a damaged entry that was
// stopped) and whether its digest matched.
using KeepUnpacked = std::function<void(const manifest::File&, std::string, bool)>;

// Unpacks every entry of archive that index (records by path) names into dest and hands each
// to keep in the archive's order. Paths that a file's turn will refuse are left alone. An
// entry is stopped at the first byte past its declared size or its manifest size, so no
// archive fills memory or disk. The first failure in the archive's order is the result; then
// the temporaries made here are gone. Errors: "open fast-load archive: ...", "fast-load
// archive entry <name>: ...", "read fast-load archive entry <name>: ...", the file system's.
errors::Error unpackFastLoad(const FastLoadArchive& archive, const std::map<std::string, const manifest::File*>& index,
                             const std::string& dest, const KeepUnpacked& keep);

}  // namespace veldan::updater
