#pragma once
// Zip archives through libzip: a reader that opens an archive by its central directory and
// streams each entry with its CRC-32 checked, and a writer for new archives. Handles own their
// libzip objects and free them on every way out; errors are values whose text is libzip's own
// ("Not a zip archive", "CRC error"), for the caller to put in context.
//
// Threads: a handle belongs to one thread at a time; threads that read one archive at once
// each open their own Reader on it.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"

struct zip;
struct zip_file;

namespace veldan::zipx {

// Host systems of the central directory ("version made by"), as libzip numbers them.
inline constexpr uint8_t hostDos = 0, hostUnix = 3, hostNtfs = 10, hostVfat = 14, hostMacOs = 19;

// One entry as the central directory records it.
struct Entry {
  uint64_t index = 0;
  std::string name;         // the raw bytes of the name
  uint64_t size = 0;        // uncompressed
  uint8_t host = 0;         // hostDos, hostUnix, ...
  uint32_t attributes = 0;  // external attributes as recorded
};

// The Unix mode the entry stands for (type bits and permission bits): taken from the high half
// of the attributes for Unix and macOS hosts, made from the directory and read-only flags for
// DOS-like hosts (NTFS also as 11, as some writers record it), 0 for any other host.
uint32_t UnixMode(const Entry& e);

// The stream of one entry's uncompressed bytes. Move-only.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept = default;
  EntryReader& operator=(EntryReader&&) noexcept = default;
  ~EntryReader();

  // Up to buf.size() bytes; 0 at the end. At the end libzip has checked the entry's size and
  // CRC-32: a damaged entry fails here ("CRC error"), never as a short read.
  errors::Result<size_t> Read(std::span<char> buf);

 private:
  friend class Reader;
  struct Close {
    void operator()(zip_file* f) const;
  };
  explicit EntryReader(zip_file* f) : f_(f) {}
  std::unique_ptr<zip_file, Close> f_;
};

// An archive read at offsets, for one that is still arriving: Size is its whole length, known
// up front; ReadAt fills buf from offset, waiting for bytes as long as it must, and returns how
// many it gave (fewer only at the end), or an error that ends the read. Called from the threads
// of every Reader opened on it at once.
class RandomAccess {
 public:
  virtual ~RandomAccess() = default;
  virtual uint64_t Size() const = 0;
  virtual errors::Result<size_t> ReadAt(uint64_t offset, std::span<char> buf) = 0;
};

class Reader {
 public:
  // Opens an archive held in memory; bytes must outlive the Reader and everything read from it.
  // An empty buffer is no archive ("Not a zip archive").
  static errors::Result<Reader> FromBuffer(std::string_view bytes);
  // Opens the archive file at path (following links: the caller chose the file).
  static errors::Result<Reader> FromFile(const std::string& path);
  // Opens the archive that from gives; the Reader keeps it. A failed ReadAt fails the open or
  // the entry's Read that needed it, with libzip's text. The open reads up to its last 64 KiB.
  static errors::Result<Reader> FromSource(std::shared_ptr<RandomAccess> from);

  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;
  ~Reader();

  // The number of entries in the central directory; entries are indexed 0..Count()-1 in its order.
  uint64_t Count() const;

  // The record of entry index. Errors: libzip's (an index out of range, an unreadable record).
  errors::Result<Entry> At(uint64_t index) const;

  // Opens entry index for reading. Errors: libzip's (unsupported compression, encryption).
  errors::Result<EntryReader> Open(uint64_t index) const;

  // Streams all of entry index into sink, to its end so that its CRC-32 is checked. Errors
  // from libzip read "read <nameForErrors>: <libzip>"; sink's come back as they are and stop it.
  errors::Error Stream(uint64_t index, std::string_view nameForErrors,
                       const std::function<errors::Error(std::string_view)>& sink) const;

 private:
  struct Discard {
    void operator()(zip* za) const;
  };
  explicit Reader(zip* za) : za_(za) {}
  std::unique_ptr<zip, Discard> za_;
};

// Wrapped by Writer::AddFile's error when the source file could not be taken, as against the
// entry not being added.
extern const errors::Error errSource;

// A new archive, written when it is closed. Every Add returns the new entry's index. What is
// not closed is discarded (a file archive then never appears). Move-only.
class Writer {
 public:
  // An archive to be written to path, which must not exist (checked again at Close).
  static errors::Result<Writer> Create(const std::string& path);
  // An archive in memory, starting from the archive in existing (copied) or empty.
  static errors::Result<Writer> InMemory(std::string_view existing = {});

  Writer(Writer&&) noexcept = default;
  Writer& operator=(Writer&&) noexcept = default;
  ~Writer();

  // An entry whose content is the file at sourcePath, read at Close. A source that cannot be
  // made fails with an error that wraps errSource.
  errors::Result<uint64_t> AddFile(const std::string& name, const std::string& sourcePath);
  // An entry holding a copy of content; an existing entry of that name is replaced.
  errors::Result<uint64_t> AddBytes(const std::string& name, std::string_view content);
  // A directory entry.
  errors::Result<uint64_t> AddDir(const std::string& name);

  errors::Error SetCompression(uint64_t index, bool deflate);
  errors::Error SetDosTime(uint64_t index, uint16_t time, uint16_t date);
  errors::Error SetAttributes(uint64_t index, uint8_t host, uint32_t attributes);

  // Writes the archive to its file. Once.
  errors::Error Close();
  // Writes the in-memory archive and hands back its bytes. Once.
  errors::Result<std::string> CloseToBytes();

 private:
  struct Discard {
    void operator()(zip* za) const;
  };
  struct Source;
  Writer(zip* za, std::shared_ptr<Source> kept) : za_(za), kept_(std::move(kept)) {}
  errors::Error lastError() const;
  std::unique_ptr<zip, Discard> za_;
  std::shared_ptr<Source> kept_;  // the in-memory archive's source, kept past zip_close
};

}  // namespace veldan::zipx
