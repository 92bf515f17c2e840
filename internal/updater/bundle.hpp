#pragma once
// The records of a bundle manifest: Bundle and File, with file fetch, verification and
// synchronisation of a bundle into a directory.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"
#include "internal/httpx/client.hpp"
#include "internal/updater/progress.hpp"

namespace veldan::updater {

using Bytes = std::shared_ptr<const std::string>;

// One file of a manifest (also the type of the fast-load archive record).
struct File {
  std::string Path;
  std::string Url;
  int64_t Size = 0;
  std::string Sha256;

  Bytes bytes;                            // verified (or fast-load) content, once held
  std::shared_ptr<httpx::Client> client;  // set by Bundle::Index

  // The file's content: from the cache (verified again, counted, one tick) or downloaded
  // through client with progress ticks and verified. The returned buffer is the cache itself.
  // Errors: the client's, "download <url>: <status line>", "downloaded file has incorrect hash"
  // (a failing cached content is returned along with that error).
  errors::Error GetBytes(const StatePtr& callbackState, const ProgressCallbackFunc& callbackFunc, Bytes& out);

  // Compares the SHA-256 of bytes with Sha256; raises PROGRESS_FILE_CORRUPT on a mismatch.
  errors::Error VerifyHash(std::string_view bytes, const StatePtr& callbackState,
                           const ProgressCallbackFunc& callbackFunc) const;

  // GetBytes, then writes the content to filePath (parents created).
  errors::Error DownloadTo(const std::string& filePath, const StatePtr& callbackState,
                           const ProgressCallbackFunc& callbackFunc);
};

using FilePtr = std::shared_ptr<File>;

// One manifest.
struct Bundle : std::enable_shared_from_this<Bundle> {
  int64_t ManifestVersion = 0;
  std::string Version;
  std::string Name;
  std::string Code;
  bool Executable = false;
  FilePtr FastLoad;  // absent when the key is missing or null
  std::vector<FilePtr> Files;

  std::map<std::string, FilePtr> index;
  std::shared_ptr<httpx::Client> client;

  // Rebuilds index from Files and hands client to every file and to FastLoad.
  void Index();

  // Makes the directory basePath hold exactly the bundle's files (files == nullptr: all).
  // The first error of any step is returned unchanged.
  errors::Error SyncTo(const std::string& basePath, const std::vector<FilePtr>* files, bool del, bool verify,
                       const ProgressCallbackFunc& callbackFunc);
};

using BundlePtr = std::shared_ptr<Bundle>;

// Decodes a manifest body (its first JSON value) into a new Bundle. null bodies and null
// entries in "Files" are refused. The result is not indexed.
errors::Result<BundlePtr> DecodeBundle(std::string_view body);

}  // namespace veldan::updater
