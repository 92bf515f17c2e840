#pragma once
// The records of a bundle manifest: plain data, decoded from the manifest document and encoded
// into it by the publisher. What fetches and writes them is the Updater's.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace veldan::manifest {

// One content-defined chunk of a file (internal/chunks): its bytes at Offset.
struct Chunk {
  int64_t Offset = 0;
  int64_t Size = 0;
  std::string Sha256;
};

// How a large file is cut into chunks, and the chunks, which tile it in order. Each chunk is
// an object of the content store at <Store>/<sha[0:2]>/<sha>, Store resolved against the
// file's own Url (the publisher writes "../": the store the file's object lies in). Launchers
// that know no chunks fetch the file whole.
struct Chunking {
  std::string Algorithm;  // chunks::algorithm; another name's chunks are not used
  int64_t Min = 0, Avg = 0, Max = 0;
  std::string Store;
  std::vector<Chunk> List;
};

// One file of a manifest (also the record of the fast-load archive).
struct File {
  std::string Path;
  std::string Url;
  int64_t Size = 0;
  std::string Sha256;
  std::optional<Chunking> Chunks;  // the key "Chunks", written only when there are chunks

  // The size the manifest gives, a negative one counting as none.
  uint64_t Bytes() const { return Size > 0 ? static_cast<uint64_t>(Size) : 0; }
  // Whether the manifest gives a size at all: 0, none or a negative one means unknown (older
  // publishers leave it out), and only the digest then says what the content is.
  bool SizeKnown() const { return Size > 0; }
};

// One manifest.
struct Bundle {
  int64_t ManifestVersion = 0;
  std::string Version;
  std::string Name;
  std::string Code;
  bool Executable = false;
  std::optional<File> FastLoad;  // absent when the key is missing or null
  std::vector<File> Files;
};

using BundlePtr = std::shared_ptr<const Bundle>;

// Decodes a manifest body (its first JSON value). null bodies and null entries in "Files" are
// refused, and so are files that cannot all be in place at once: "manifest paths "a" and "/a"
// name the same file" (equal once cleaned), "manifest path "lib" is a directory of
// "lib/x.jar"", and chunk lists that do not tile their file: "manifest file "x.pak": chunks
// end at 10, the file at 12" (each path quoted).
errors::Result<BundlePtr> DecodeBundle(std::string_view body);

// The manifest document of b: one JSON object with the keys of the records in their order,
// "FastLoad" null when absent, indented, with a final newline. Fails on text that is not
// valid UTF-8.
errors::Result<std::string> EncodeBundle(const Bundle& b);

}  // namespace veldan::manifest
