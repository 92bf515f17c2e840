// Unpacking the update archive: entries read from the buffer they lie in, checked so that
// nothing lands outside the destination.
#include "internal/selfupdate/unzip.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/zipx/zipx.hpp"

namespace veldan::selfupdate {
namespace {

// Link texts are read whole; anything longer than this is no path any system accepts.
constexpr size_t maxLinkText = 64 * 1024;

constexpr uint32_t typeMask = 0xF000, typeDir = 0x4000, typeLink = 0xA000;

// ---- zip reading ------------------------------------------------------------------------------

struct Entry {
  std::string name;
  bool dir = false;
  bool link = false;
  mode_t perm = 0;  // the low nine bits of the recorded mode
};

// Kind and permission bits from the central directory, by the host system that made the entry.
errors::Result<Entry> entryAt(const zipx::Reader& za, uint64_t index) {
  auto z = za.At(index);
  if (!z) return errors::Fail(z.error());
  Entry e;
  e.name = std::move(z->name);
  const uint32_t mode = zipx::UnixMode(*z);
  e.dir = e.name.ends_with('/') || (mode & typeMask) == typeDir;
  e.link = !e.dir && (mode & typeMask) == typeLink;
  e.perm = static_cast<mode_t>(mode & 0777);
  return e;
}

// ---- unpacking --------------------------------------------------------------------------------

errors::Error escapes(std::string_view name) {
  return errors::New(fmt::format("archive path {} escapes destination", errors::Quote(name)));
}

// The lexical test of safeJoin: path, cleaned, is dir or lies below it.
bool lexicallyInside(std::string_view dir, std::string_view path) {
  auto rel = paths::Rel(dir, path);
  return rel && !rel->starts_with("..");
}

struct Located {
  std::string path;      // physical directory, inside the root
  bool escaped = false;  // a link on the way leads outside the root
  int errnum = 0;        // a system call failed at failedAt
  std::string failedAt;  // the lexical path where it failed
};

// Walks rel from the physical root, component by component. A link met on the way is followed
// only when its resolved target is a directory inside root, so no chain of links from earlier
// entries can carry a write outside. Missing directories are made when create is set.
Located locateDir(const std::string& root, const std::string& lexicalDir, std::string_view rel, bool create) {
  Located out;
  std::string cur = root, lex = lexicalDir;
  for (const std::string_view comp : paths::Components(rel)) {
    const std::string next = cur + "/" + std::string(comp);
    // Appended in two steps: gcc 12 at -O3 takes "/" + std::string(...) for an overlapping copy.
    lex.append("/").append(comp);
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno == ENOENT && create) {
        if (::mkdir(next.c_str(), 0755) == 0) {
          cur = next;
          continue;
        }
      }
      out.errnum = errno;
      out.failedAt = lex;
      return out;
    }
    if (S_ISLNK(st.st_mode)) {
      auto resolved = fsx::RealPath(next, &out.errnum);
      if (!resolved) {
        out.failedAt = lex;
        return out;
      }
      const std::string& real = *resolved;
      if (!paths::Within(root, real)) {
        out.escaped = true;
        return out;
      }
      if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        out.errnum = ENOTDIR;
        out.failedAt = lex;
        return out;
      }
      cur = real;
    } else if (S_ISDIR(st.st_mode)) {
      cur = next;
    } else {
      out.errnum = ENOTDIR;
      out.failedAt = lex;
      return out;
    }
  }
  out.path = cur;
  return out;
}

errors::Error unpackLink(const zipx::Reader& za, uint64_t index, const Entry& e, const std::string& dir,
                         const std::string& root, const std::string& target, const std::string& rel) {
  std::string text;
  auto err = za.Stream(index, e.name, [&](std::string_view chunk) -> errors::Error {
    if (text.size() + chunk.size() > maxLinkText)
      return errors::New(fmt::format("read {}: link text too long", e.name));
    text.append(chunk);
    return {};
  });
  if (err) return err;

  const std::string holderLex = paths::Dir(target);
  // symlink() would take the text only up to a NUL, which no check here would have seen.
  if (text.find('\0') != std::string::npos) return escapes(e.name);
  if (text.starts_with('/') || !lexicallyInside(dir, paths::Join(holderLex, text))) return escapes(e.name);
  const Located holder = locateDir(root, paths::Clean(dir), paths::Dir(rel), false);
  if (holder.escaped) return escapes(e.name);
  if (holder.errnum) return errors::New(fmt::format("symlink {} {}: {}", text, target, std::strerror(holder.errnum)));
  // The same text read from where the link physically lands must stay inside as well.
  if (!paths::Within(root, paths::Join(holder.path, text))) return escapes(e.name);

  const std::string at = holder.path + "/" + paths::Base(rel);
  (void)::remove(at.c_str());
  if (::symlink(text.c_str(), at.c_str()) != 0) {
    return errors::New(fmt::format("symlink {} {}: {}", text, target, std::strerror(errno)));
  }
  return {};
}

errors::Error unpackFile(const zipx::Reader& za, uint64_t index, const Entry& e, const std::string& dir,
                         const std::string& root, const std::string& target, const std::string& rel) {
  const Located parent = locateDir(root, paths::Clean(dir), paths::Dir(rel), true);
  if (parent.escaped) return escapes(e.name);
  if (parent.errnum) return paths::SysError("mkdir", parent.failedAt, parent.errnum);

  // The last component is never followed: a link left there by an earlier entry could point
  // anywhere once the rest of the archive is on disk.
  const std::string at = parent.path + "/" + paths::Base(rel);
  fsx::UniqueFd fd(::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, e.perm));
  if (!fd) return paths::SysError("open", target, errno);
  errors::Error err =
      za.Stream(index, e.name, [&](std::string_view chunk) { return fsx::WriteAll(fd.get(), chunk, target); });
  // Exactly the recorded bits: neither the umask nor an earlier file's bits survive.
  if (!err && ::fchmod(fd.get(), e.perm) != 0) err = paths::SysError("chmod", target, errno);
  // A failed close may mean that the data never arrived.
  if (auto cerr = fd.Close(target); !err) err = cerr;
  return err;
}

// Where the link at path leads on disk: its text read from the physical directory that holds
// it, through the links met on the way as the system would follow them, and lexically past
// names that do not exist. "" when a chain of links is too long to tell (a loop leads nowhere).
std::string linkDestination(const std::string& path, int hops) {
  constexpr int maxHops = 40;
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0 || hops > maxHops) return "";
  const std::string text(buf, static_cast<size_t>(n));
  if (text.starts_with('/')) return paths::Clean(text);
  auto holder = fsx::RealPath(paths::Dir(path));
  if (!holder) return "";
  std::string cur = *holder;
  for (const std::string_view comp : paths::Components(text)) {
    if (comp == "..") {
      cur = paths::Dir(cur);
      continue;
    }
    const std::string next = paths::Join(cur, comp);
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      cur = linkDestination(next, hops + 1);
      if (cur.empty()) return "";
    } else {
      cur = next;
    }
  }
  return cur;
}

// Every link under root must lead inside it. Each was checked when it was made, but a later
// entry can change where an earlier link leads: a/z -> y/.. names root's parent once
// a/y -> .. exists. The error names the link by its path under root.
errors::Error checkLinksStayInside(const std::string& root) {
  errors::Error err;
  fsx::WalkLexical(root, [&](const std::string& path, const struct stat& st, const errors::Error& walkErr) {
    if (walkErr || !S_ISLNK(st.st_mode)) return fsx::Walk::Continue;
    const std::string to = linkDestination(path, 0);
    if (to.empty() || paths::Within(root, to)) return fsx::Walk::Continue;
    auto rel = paths::Rel(root, path);
    err = escapes(rel ? *rel : path);
    return fsx::Walk::Stop;
  });
  return err;
}

}  // namespace

errors::Result<std::string> extractBundleBinary(std::string_view zipBytes) {
  auto za = zipx::Reader::FromBuffer(zipBytes);
  if (!za) return errors::Fail(errors::Wrap("open update archive", za.error()));
  for (uint64_t index = 0; index < za->Count(); ++index) {
    auto got = entryAt(*za, index);
    if (!got) return errors::Fail(got.error());
    const Entry& e = *got;
    const size_t at = e.name.find("/Contents/MacOS/");
    if (e.dir || at == std::string::npos || at == 0) continue;
    std::string data;
    if (auto err = za->Stream(index, e.name, [&](std::string_view chunk) -> errors::Error {
          data.append(chunk);
          return {};
        })) {
      return errors::Fail(err);
    }
    if (data.empty()) return errors::Fail(errors::New(fmt::format("bundle executable {} is empty", e.name)));
    return data;
  }
  return errors::Fail(errors::New("update archive does not contain a bundle executable"));
}

// ---- archive unpacking ------------------------------------------------------------------------

errors::Result<std::string> safeJoin(std::string_view dir, std::string_view name) {
  std::string joined = paths::Join(dir, name);
  if (!lexicallyInside(dir, joined)) return errors::Fail(escapes(name));
  return joined;
}

errors::Error unzip(std::string_view zipBytes, const std::string& dir) {
  auto za = zipx::Reader::FromBuffer(zipBytes);
  if (!za) return za.error();
  auto root = fsx::RealPath(dir);
  if (!root) return root.error();
  for (uint64_t index = 0; index < za->Count(); ++index) {
    auto got = entryAt(*za, index);
    if (!got) return got.error();
    const Entry& e = *got;
    auto target = safeJoin(dir, e.name);
    if (!target) return target.error();
    auto rel = paths::Rel(dir, *target);
    if (!rel) return escapes(e.name);

    if (e.dir) {
      const Located d = locateDir(*root, paths::Clean(dir), *rel, true);
      if (d.escaped) return escapes(e.name);
      if (d.errnum) return paths::SysError("mkdir", d.failedAt, d.errnum);
    } else if (e.link) {
      if (auto err = unpackLink(*za, index, e, dir, *root, *target, *rel)) return err;
    } else {
      if (auto err = unpackFile(*za, index, e, dir, *root, *target, *rel)) return err;
    }
  }
  return checkLinksStayInside(*root);
}

}  // namespace veldan::selfupdate
