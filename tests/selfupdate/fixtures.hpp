#pragma once
// Helpers shared by the self-update tests: archive surgery, bundle layouts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace veldan::testing::selfupdate {

// Archive entries: a file, a directory, a symbolic link (Unix host unless changed).
inline ZipEntry F(std::string name, std::string content, uint32_t mode = 0644) {
  ZipEntry e;
  e.name = std::move(name);
  e.content = std::move(content);
  e.mode = mode;
  return e;
}
inline ZipEntry D(std::string name, uint32_t mode = 0755) {
  ZipEntry e;
  e.name = std::move(name);
  e.kind = ZipEntry::Dir;
  e.mode = mode;
  return e;
}
inline ZipEntry L(std::string name, std::string text) {
  ZipEntry e = F(std::move(name), std::move(text), 0777);
  e.kind = ZipEntry::Symlink;
  return e;
}
// The entry as written on another host system, with its MS-DOS attributes.
inline ZipEntry Host(ZipEntry e, int host, uint32_t dosAttributes) {
  e.hostSystem = host;
  e.dosAttributes = dosAttributes;
  return e;
}
inline ZipEntry Stored(ZipEntry e) {
  e.deflate = false;
  return e;
}

// The CRC-32 that the archive records for entry index.
inline uint32_t RecordedCrc(const std::string& zipBytes, zip_uint64_t index) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &ze);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &ze);
  zip_stat_t st;
  zip_stat_init(&st);
  zip_stat_index(za, index, 0, &st);
  zip_discard(za);
  return st.crc;
}

// Replaces every occurrence of from by to (same length) in s; returns how many there were.
inline int ReplaceBytes(std::string& s, const std::string& from, const std::string& to) {
  int n = 0;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
    ++n;
  }
  return n;
}

inline std::string LittleEndian32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// An archive whose entry content (stored, so its bytes appear as they are) no longer
// matches its recorded CRC-32.
inline std::string WithCorruptStoredEntry(std::vector<ZipEntry> entries, size_t index) {
  entries[index].deflate = false;
  std::string zip = MakeZip(entries);
  const std::string& c = entries[index].content;
  std::string bad = c;
  bad[0] = static_cast<char>(bad[0] ^ 0x20);
  if (ReplaceBytes(zip, c, bad) != 1) throw std::runtime_error("content not unique in archive");
  return zip;
}

// An archive whose deflated entry carries a wrong CRC-32 in both of its headers.
inline std::string WithWrongCrc(const std::vector<ZipEntry>& entries, size_t index) {
  std::string zip = MakeZip(entries);
  const uint32_t crc = RecordedCrc(zip, index);
  if (ReplaceBytes(zip, LittleEndian32(crc), LittleEndian32(crc ^ 0x5a5a5a5au)) != 2) {
    throw std::runtime_error("crc not found twice");
  }
  return zip;
}

// The entries of an update archive holding the bundle Game.app with the executable "game".
inline std::vector<ZipEntry> BundleEntries(const std::string& app = "Game.app", const std::string& exe = "game",
                                           const std::string& content = "new launcher") {
  return {
      D(app + "/", 0755),
      D(app + "/Contents/", 0755),
      F(app + "/Contents/Info.plist", "<plist>new</plist>"),
      D(app + "/Contents/MacOS/", 0755),
      F(app + "/Contents/MacOS/" + exe, content, 0644),
  };
}

// Lays out a macOS bundle at root: Contents/Info.plist and Contents/MacOS/<exe>.
inline void MakeBundle(const std::string& root, const std::string& exe = "game",
                       const std::string& content = "old launcher") {
  WriteFile(root + "/Contents/Info.plist", "<plist>old</plist>");
  WriteFile(root + "/Contents/MacOS/" + exe, content, 0755);
}

// Names in dir starting with prefix.
inline std::vector<std::string> NamesWithPrefix(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

}  // namespace veldan::testing::selfupdate
