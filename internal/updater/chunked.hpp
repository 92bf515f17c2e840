#pragma once
// Updates from chunks: a file's new content built from the chunks its manifest entry lists,
// most of them copied from what lies on disk already, only the others fetched. For the
// updater's own files and their tests.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/errors/errors.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/httpx/multi.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/paths/confined.hpp"
#include "internal/progress/progress.hpp"

namespace veldan::updater {

// True when file's entry lists chunks this launcher can cut and use: a known algorithm, bounds
// it accepts (Max at most 16 MiB), every chunk but the last within Min and Max.
bool usableChunks(const manifest::File& file);

// What a request costs besides its body, in bytes, when a build weighs fetching the chunks a
// file lacks against fetching the file whole.
inline constexpr uint64_t requestCost = uint64_t{32} << 10;

// A build's error when the chunks a file lacks cost more than the whole file: it is fetched
// whole, as without a chunk list.
inline const errors::Error errWholeIsCheaper = errors::New("fetching the file whole costs less than its chunks");

// Where a chunk's bytes lie on disk: in the file at path, from offset on.
struct ChunkPlace {
  std::string path;
  uint64_t offset = 0;
  uint64_t size = 0;
};
// Chunks of the destination's intact files by digest, from their manifest entries.
using ChunkIndex = std::unordered_map<std::string, ChunkPlace>;

// Where a build gets what it does not copy from the file's old content.
struct ChunkSources {
  httpx::Multi& engine;     // fetches the missing chunks
  size_t window;            // that many at once
  const ChunkIndex& known;  // chunks of other files, copied when they still hold them
};

// A file's new content built from chunks and not yet in place.
struct Built {
  errors::Error err;                   // why it could not be built; then nothing of it stays counted
  std::optional<fsx::AtomicFile> out;  // verified; its Commit puts it in place
  uint64_t counted = 0;                // what it added to the progress state and would take back
  uint64_t fetched = 0, reused = 0;
  size_t fetchedChunks = 0;

  // Whether a build was tried: it left its content or its error.
  bool tried() const { return out || err; }
};

// Builds target's new content, target being a regular file with another content: the chunks
// that its old content holds (cut the same way) or that known places on disk hold are copied,
// the others fetched, several at once, each checked against its digest, all written into a
// temporary beside target that is checked whole. Counts into progress's DownloadedSize as it
// goes and reports PROGRESS_DOWNLOAD_PROGRESS through it; on failure takes back all it counted.
// ahead: built ahead of the file's turn, beside other builds, on a share of the cores.
// Errors, as "update <path> from chunks: ...": the fetches' ("download <url>: ..."), "chunk at
// <offset> has incorrect hash", "the file built from chunks has incorrect hash", the file
// system's.
Built buildFromChunks(const ChunkSources& from, const manifest::File& file, const paths::Confined& target,
                      const progress::Progress& progress, bool ahead);

}  // namespace veldan::updater
