#pragma once
// Content-defined chunks: a file cut where a rolling hash of its last bytes says, so that an
// edit moves only the cuts near it and every other chunk keeps its bytes and its digest. The
// publisher lists a large file's chunks in its manifest entry; the updater cuts the old local
// file the same way and fetches only the chunks it does not already have.
//
// The cut is FastCDC's (Xia et al., 2016): a gear hash, no cut before Min bytes, a harder
// condition before Avg and an easier one after it (normalised chunking), a cut at Max at the
// latest. The gear table is fixed by the algorithm's name: a launcher and a publisher that
// agree on Algorithm and the three sizes cut every file at the same places.
//
// Pure functions of their input; any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace veldan::chunks {

// The name of the cut described above, as manifests give it.
inline constexpr std::string_view algorithm = "fastcdc-v1";

struct Params {
  uint64_t min = 0, avg = 0, max = 0;
};

// What the publisher uses: chunks of about 1 MiB, none smaller than 256 KiB (but the last),
// none larger than 4 MiB.
inline constexpr Params defaultParams{uint64_t{256} << 10, uint64_t{1} << 20, uint64_t{4} << 20};

// The bounds a launcher accepts: 64 <= min <= avg <= max <= 16 MiB, avg a power of two (cutting
// holds twice max bytes in memory).
// Errors: "chunk sizes <min>/<avg>/<max> are not usable".
errors::Error Check(const Params& p);

// The length of the chunk that starts data: all of it when it is no longer than min, else at
// most max. Precondition: Check(p) passed.
size_t Cut(std::string_view data, const Params& p);

struct Piece {
  uint64_t offset = 0;
  uint64_t size = 0;
  std::string sha256;
};

// Cuts the regular file open at fd, from its current offset to its end, and hashes each chunk:
// the cut reads the file once in order into a buffer of twice max bytes; then the chunks are
// read again (pread, from the page cache as a rule) and hashed on up to threads threads, the
// calling one among them. Errors: "read <pathForErrors>: ...", the digest's.
errors::Result<std::vector<Piece>> CutFd(int fd, const std::string& pathForErrors, const Params& p, size_t threads = 1);

}  // namespace veldan::chunks
