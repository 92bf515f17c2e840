#pragma once
// Bundle publications: a directory tree turned into a manifest and a content store that a
// static web server can serve as the bundle service.
//
// Layout of a publication directory:
//   manifests/<bundle>/index.json   the manifest of <bundle> (the name may hold "/")
//   manifests/<bundle>/sig/<sha>    the signature of the manifest whose bytes have digest <sha>,
//                                   when published with a key (signing/signature.hpp)
//   content/<sha[0:2]>/<sha>        every file's content, named by its SHA-256 digest, and every
//                                   chunk of the files above the chunk threshold (their
//                                   manifest entries list the chunks, internal/chunks)
//   history/<bundle>/@<n>.json      every manifest published for <bundle>, numbered from 1;
//                                   the publisher's own record for Prune, never served
// Content is stored by digest, so objects never change once written and are shared between
// versions and bundles; a manifest names its files under <base URL>/content/..., or, with
// relative addresses, by their way from the manifest's own address to content/... (so the
// bundle service and content/ must be served side by side, as the publication lays them out).
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/manifest/manifest.hpp"
#include "internal/signing/key.hpp"
#include "internal/signing/signature.hpp"

namespace veldan::publish {

// "manifests/<bundle>/index.json", relative to the publication directory.
std::string ManifestPath(std::string_view bundle);
// "manifests/<bundle>/sig/<sha256>", relative to the publication directory: served at
// <bundle service>/<bundle>/sig/<sha256>, beside the manifest whose bytes have that digest.
std::string SignaturePath(std::string_view bundle, std::string_view sha256);
// "content/<sha[0:2]>/<sha>", relative to the publication directory (and to the base URL).
std::string ContentPath(std::string_view sha256);
template <std::same_as<manifest::Digest> D>
std::string ContentPath(const D& sha256) {
  return ContentPath(std::string_view(sha256.Hex()));
}

// A bundle name the service can carry unescaped in a URL path and in a directory path: one or
// more "/"-separated segments of ASCII letters, digits, ".", "_" and "-", none of them "." or
// "..", none "index.json" (the manifest's own name), and no digest right after a "sig" segment
// (where signatures lie).
errors::Error CheckBundleName(std::string_view name);

// True for 64 lower-case hexadecimal digits.
bool IsDigest(std::string_view s);

// The manifest document of b: one JSON object with the keys of the records in their order,
// "FastLoad" null when absent. Fails on text that is not valid UTF-8.
errors::Result<std::string> EncodeBundle(const manifest::Bundle& b);

// One regular file found in a source tree.
struct SourceFile {
  std::string path;    // manifest path: clean, relative, "/"-separated
  std::string source;  // the file on disk (a link's target when it was reached through one)
};

// Every file under root by its manifest path, sorted byte by byte. Symbolic links that resolve
// inside the tree are published as what they point to; links that lead outside it, broken
// links, link loops, special files, names that are not valid UTF-8 or hold control characters,
// and two paths that differ only in letter case (one file on a case-insensitive disk) are
// refused with an error naming the path.
errors::Result<std::vector<SourceFile>> ScanTree(const std::string& root);

struct Progress {
  size_t files = 0, totalFiles = 0;  // files hashed so far / in all
  uint64_t bytes = 0;                // bytes read so far
};
using ProgressFunc = std::function<void(const Progress&)>;

// Files above 4 MiB are chunked by default: a smaller file is a few chunks at most, which an
// update would fetch nearly whole anyway.
inline constexpr uint64_t defaultChunkThreshold = uint64_t{4} << 20;

struct Options {
  std::string source;   // directory tree to publish
  std::string out;      // publication directory (created when missing)
  std::string bundle;   // bundle name the service serves it under
  std::string baseUrl;  // http(s) address where the publication directory is served
  std::string name;     // manifest Name (display name)
  std::string code;     // manifest Code (short identifier)
  std::string version;  // manifest Version
  bool executable = false;
  bool fastLoad = false;  // also publish a zip of all files for first installations
  // Files larger than this are also stored cut into content-defined chunks, listed in their
  // manifest entries, so that an update fetches only the chunks it lacks; 0: no chunks.
  uint64_t chunkThreshold = defaultChunkThreshold;
  // File addresses relative to the manifest's address ("../../content/ab/ab12..."): the
  // publication then serves unchanged from any root. baseUrl is not used.
  bool relativeUrls = false;
  ProgressFunc progress;  // called on the publishing thread, often: keep it cheap
  // Signs the manifest: its signature is written before the manifest takes its place, so that
  // whoever can fetch the manifest finds its signature. The serial is NextSerial of the highest
  // among the bundle's signatures so far.
  const signing::PrivateKey* signKey = nullptr;
  std::optional<signing::Time> expires;  // of the signature; none: it never expires
};

struct Report {
  std::string manifestPath;  // absolute path of the written manifest
  std::string manifest;      // its content
  size_t files = 0;
  std::string fastLoadSha256;      // empty without a fast-load archive
  std::vector<std::string> added;  // digests of the objects new to the store, sorted
  // Of added, the digests of objects the store held with other bytes (edited or damaged in
  // place), now replaced by sound ones; sorted.
  std::vector<std::string> replaced;
  uint64_t addedBytes = 0;
  size_t chunkedFiles = 0;       // files listed with chunks
  uint64_t addedChunkBytes = 0;  // of addedBytes, what new chunk objects hold
  std::string signaturePath;     // absolute; empty when not signed
  int64_t serial = 0;            // of the signature
};

// Publishes source as bundle into out. Everything is written into a staging directory inside
// out first; new content objects are then renamed into the store, then the manifest's history
// entry (unless it equals the current manifest), and the manifest last, so a failure leaves the
// publication as it was (a failure during those renames can only leave complete, unreferenced
// content objects). The staging directory is removed on every way out. Publications may run
// side by side; Prune waits for them, and they for it.
errors::Result<Report> Publish(const Options& opts);

// The relative address of a content object from the manifest of bundle.
std::string RelativeContentURL(std::string_view bundle, std::string_view sha256);

struct PruneReport {
  size_t bundles = 0;
  size_t removedObjects = 0, keptObjects = 0;
  uint64_t freedBytes = 0, keptBytes = 0;
  size_t removedManifests = 0;  // history entries of versions no longer kept
};

// Removes from out's store every object that no kept manifest lists: per bundle, the current
// manifest and the newest history entry of each of its last keep versions (by their last
// publication; keep >= 1). History entries of other versions, and of bundles without a
// current manifest, go too. With dryRun nothing is removed; the report says what would be.
// Errors: a manifest or history entry that does not decode (then nothing is removed), the
// file system's.
errors::Result<PruneReport> Prune(const std::string& out, int keep, bool dryRun = false);
struct Signed {
  std::string path;  // the signature document written
  int64_t serial = 0;
};

// Signs the catalogue file that the project API serves as it is: writes the signature of its
// exact bytes to "<file>.sig/<sha256>" (served at <api>/api/channels.sig/<sha256>), atomically,
// with NextSerial of the highest serial in that folder. Errors: reading the file, Sign's, the
// file layer's.
errors::Result<Signed> SignCatalogue(const std::string& file, const signing::PrivateKey& key,
                                     std::optional<signing::Time> expires);

// The highest serial among the signature documents in dir (for the kind and name given), 0
// when there is none or dir is missing; files that are no signature documents are passed over.
int64_t HighestSerial(const std::string& dir, fetch::Kind kind, std::string_view name);

}  // namespace veldan::publish
