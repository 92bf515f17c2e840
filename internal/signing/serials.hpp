#pragma once
// The highest serial this installation has accepted for each signed document, kept between
// runs in one small file of the launcher's folder, by the document's kind and name and then by
// its address, so that two services publishing the same bundle names never block each other:
//   {"catalogue":{"https://api.example/channels":1718000000},
//    "manifests":{"game/client":{"https://b.example/game/client/":1718000123}}}
// A document whose serial is lower than its record is an older version served again.
//
// Earlier launchers kept a serial alone per kind and name ({"manifests":{"game/client":5}}).
// Such a serial still bounds every address serving that document until one of them is
// accepted: it then gives way to that address's record. The file is read like every file of
// the launcher's folder (state::ReadOwnFile); a serial outside 0..2^63-1 makes it unreadable.
//
// Every change replaces the whole file in one rename, flushed first, so that a crash leaves the
// old record or the new one. A file that cannot be decoded is not the launcher's (it writes
// only whole files): it is set aside with a warning and the records start afresh. One task at
// a time; two launchers on one installation may each win the last rename.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/errors/errors.hpp"
#include "internal/fetch/document.hpp"

namespace veldan::signing {

class Serials {
 public:
  explicit Serials(std::string path) : path_(std::move(path)) {}

  // The record of the document at address, 0 when there is none (also when the file is
  // missing); with an empty address, the record by kind and name alone. Errors: "open <path>:
  // ...", "read <path>: ..." for a file that exists and cannot be read.
  errors::Result<int64_t> Highest(fetch::Kind kind, std::string_view name, std::string_view address = {}) const;

  // Highest, with a file that is not the launcher's left where it is, unlogged, and taken for
  // no record (as Highest would start afresh): for a look that changes nothing.
  errors::Result<int64_t> Peek(fetch::Kind kind, std::string_view name, std::string_view address = {}) const;

  // Raises the record of the document at address to serial; a lower or equal serial changes
  // nothing. Creates the file's folder when missing. Errors: Highest's, "write <path>: ...",
  // the file layer's.
  errors::Error Accept(fetch::Kind kind, std::string_view name, int64_t serial, std::string_view address = {}) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace veldan::signing
