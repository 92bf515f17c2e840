#pragma once
// Captures the console log of the test process into a temporary file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/logging/logging.hpp"
#include "tests/support/support.hpp"

namespace veldan::testing {

class LogCapture {
 public:
  LogCapture() {
    path_ = dir_ / "log.txt";
    fd_ = ::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
    logging::InstallWithColor(fd_, false);
  }
  ~LogCapture() {
    logging::InstallWithColor(1, false);
    ::close(fd_);
  }
  // What was logged so far, the lines the logger still holds included.
  std::string text() const {
    logging::Flush();
    return ReadFile(path_);
  }
  // Number of lines containing needle.
  int count(const std::string& needle) const {
    const std::string t = text();
    int n = 0;
    for (size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace veldan::testing
