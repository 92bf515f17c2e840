#pragma once
// The highest serial this installation has accepted for each signed document, kept between
// runs in one small file of the launcher's folder:
//   {"catalogue":1718000000,"manifests":{"game/client":1718000123,"quorin/jre-17-darwin-amd64":1717000000}}
// A document whose serial is lower than its record is an older version served again.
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

  // The record of the document, 0 when there is none (also when the file is missing).
  // Errors: "open <path>: ...", "read <path>: ..." for a file that exists and cannot be read.
  errors::Result<int64_t> Highest(fetch::Kind kind, std::string_view name) const;

  // Raises the record of the document to serial; a lower or equal serial changes nothing.
  // Creates the file's folder when missing. Errors: Highest's, "write <path>: ...",
  // the file layer's.
  errors::Error Accept(fetch::Kind kind, std::string_view name, int64_t serial) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace veldan::signing
