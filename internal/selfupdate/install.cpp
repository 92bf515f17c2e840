// Installing a downloaded launcher update where the running launcher stands: the
// application-bundle swap through a staging directory, or the single executable's replacement.
#include "internal/selfupdate/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/platform/platform.hpp"
#include "internal/selfupdate/relaunch.hpp"
#include "internal/selfupdate/unzip.hpp"

namespace veldan::selfupdate {
namespace {

// Puts an update archive in the place of the running launcher. The reported path is made absolute,
// resolved through links and stored in relaunchPath, which the relaunch code reads later; whether
// it lies in a bundle then decides the route. The bundle route unpacks and checks everything in a
// staging directory first and only then swaps two directories by renaming. The other route takes
// one binary out of the archive, writes it beside the executable and renames it over the old one.
constexpr const char* stagingPrefix = ".veldan-update-";
constexpr int stagingAttempts = 10000;
constexpr mode_t executableMode = 0755;

// ---- staging and moves ------------------------------------------------------------------------

errors::Result<uint32_t> secureRandom32() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return errors::Fail(errors::New(std::string("read random: ") + buf));
  }
  // Each byte is widened before its shift, since a plain byte promotes to int and 0x80 << 24 does
  // not fit there. Bytes 01 02 03 04 give 0x01020304 on any byte order.
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

errors::Result<std::string> makeStagingDir(const std::string& parent) {
  // Only a name that is already taken leads to another draw; a failing random source or mkdir ends
  // the loop at once. When all attempts collide, the error is reported as EEXIST.
  for (int attempt = 0; attempt < stagingAttempts; ++attempt) {
    auto n = secureRandom32();
    if (!n) return errors::Fail(n.error());
    const std::string path = paths::Join(parent, stagingPrefix + std::to_string(*n));
    auto made = fsx::Mkdir(path, 0700);
    if (!made) return errors::Fail(made.error());
    if (*made) return path;
  }
  return errors::Fail(paths::SysError("mkdir", paths::Join(parent, std::string(stagingPrefix) + "*"), EEXIST));
}

// Declared right after the directory is made, so every later return removes it. After a successful
// swap the new bundle has already moved out, and only leftovers go.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { (void)fsx::RemoveAll(path); }
};

errors::Error renameError(const std::string& from, const std::string& to, int e) {
  return errors::New(fmt::format("rename {} {}: {}", from, to, std::strerror(e)));
}

// A rename that never replaces a directory, even an empty one, at the destination.
errors::Error move(const std::string& from, const std::string& to) {
  // rename(2) would silently replace an empty directory, hence the look beforehand. If the lstat
  // fails or finds nothing, the rename goes ahead and reports its own error.
  if (auto st = fsx::Lstat(to); st && *st && S_ISDIR((*st)->st_mode)) return renameError(from, to, EEXIST);
  int e = 0;
  if (fsx::Rename(from, to, {}, &e)) return renameError(from, to, e);
  return {};
}

std::string resolveLinks(const std::string& p) {
  auto real = fsx::RealPath(p);
  return real ? *real : p;
}

}  // namespace

// ---- executable path --------------------------------------------------------------------------

errors::Result<std::string> executablePath(std::string_view reported) {
  if (reported.empty()) return errors::Fail(errors::New("cannot find executable path"));
  if (reported.starts_with('/')) return std::string(reported);
  auto wd = platform::StartupWorkingDir();
  if (!wd) return errors::Fail(wd.error());
  // With the working directory /work, "./launcher" gives /work/launcher. A bare "./" is kept as it
  // is, because nothing would remain of the name.
  if (reported.starts_with("./") && reported.size() > 2) reported.remove_prefix(2);
  return *wd + "/" + std::string(reported);
}

// ---- Apply and the bundle swap ----------------------------------------------------------------

std::pair<Outcome, errors::Error> Apply(std::string_view zipBytes) {
  return applyFrom(platform::ReportedExecutablePath(), zipBytes);
}

std::pair<Outcome, errors::Error> applyFrom(std::string_view reportedExe, std::string_view zipBytes) {
  auto exe = executablePath(reportedExe);
  if (!exe) return {OutcomeRelaunchSelf, errors::Wrap("resolve executable", exe.error())};
  // Links are resolved before the bundle test because a launcher started through a link elsewhere
  // would have the wrong parent directories, and a rename onto the link would replace the link
  // instead of the program.
  const std::string path = resolveLinks(*exe);
  // Set before either swap starts, so it keeps its value even when the install fails.
  relaunchPath = path;
  if (auto root = appBundleRoot(path)) return {OutcomeRelaunchSelf, swapAppBundle(*root, zipBytes)};
  auto data = extractBundleBinary(zipBytes);
  if (!data) return {OutcomeRelaunchSelf, data.error()};
  return {OutcomeRelaunchSelf, swapFile(path, *data, executableMode)};
}

std::optional<std::string> appBundleRoot(const std::string& exePath) {
  // /Applications/V.app/Contents/MacOS/v becomes /Applications/V.app after three steps up.
  const std::string root = paths::Dir(paths::Dir(paths::Dir(exePath)));
  const std::string plist = paths::Join(root, "Contents/Info.plist");
  if (auto st = fsx::Stat(plist); !st || !*st || S_ISDIR((*st)->st_mode)) return std::nullopt;
  return root;
}

errors::Error swapAppBundle(const std::string& bundleRoot, std::string_view zipBytes) {
  // Staging shares the bundle's parent because rename cannot cross file systems.
  auto staging = makeStagingDir(paths::Dir(bundleRoot));
  if (!staging) return errors::Wrap("create staging directory", staging.error());
  const RemoveOnExit cleanup{*staging};

  if (auto err = unzip(zipBytes, *staging)) return errors::Wrap("unpack update", err);
  auto bundle = findAppBundle(*staging);
  if (!bundle) return bundle.error();
  if (auto err = validateStagedBundle(*bundle)) return err;
  // Unpacking applies the mode bits recorded in the archive, which may lack the execute bit.
  ensureExecutable(*bundle);

  // A leftover under this name has to go first, since move refuses an existing directory.
  const std::string old = bundleRoot + std::string(oldSuffix);
  (void)fsx::RemoveAll(old);
  // From here until the next move succeeds, nothing exists at bundleRoot, so all slow or fallible
  // preparation comes earlier.
  if (auto err = move(bundleRoot, old)) return errors::Wrap("move current app aside", err);
  if (auto err = move(*bundle, bundleRoot)) {
    (void)move(old, bundleRoot);
    return errors::Wrap("move updated app in place", err);
  }
  (void)fsx::RemoveAll(old);
  // Success does not depend on deleting the old bundle; Cleanup tries the same name again.
  return {};
}

errors::Result<std::string> findAppBundle(const std::string& dir) {
  auto names = fsx::ListSorted(dir);
  if (!names) return errors::Fail(errors::Wrap("read staging directory", names.error()));
  for (const auto& name : *names) {
    if (!name.ends_with(".app")) continue;
    const std::string path = dir + "/" + name;
    // Lstat keeps a link named like a bundle from counting, as the swap would move the link and
    // not the directory behind it.
    if (auto st = fsx::Lstat(path); st && *st && S_ISDIR((*st)->st_mode)) return path;
  }
  return errors::Fail(errors::New("update archive does not contain an .app bundle"));
}

errors::Error validateStagedBundle(const std::string& bundleRoot) {
  const std::string macos = paths::Join(bundleRoot, "Contents/MacOS");
  auto names = fsx::ListSorted(macos);
  if (!names) return errors::Wrap("staged bundle has no executable directory", names.error());
  for (const auto& name : *names) {
    auto st = fsx::Lstat(macos + "/" + name);
    if (st && *st && S_ISREG((*st)->st_mode) && (*st)->st_size > 0) return {};
  }
  return errors::New("staged bundle has no non-empty executable");
}

void ensureExecutable(const std::string& bundleRoot) {
  fsx::WalkLexical(paths::Join(bundleRoot, "Contents/MacOS"),
                   [](const std::string& path, const struct stat& st, const errors::Error& err) {
                     // Links are passed over, because chmod would change the file they point to.
                     if (err || !S_ISREG(st.st_mode)) return fsx::Walk::Continue;
                     return fsx::Chmod(path, executableMode) ? fsx::Walk::Stop : fsx::Walk::Continue;
                   });
}

// ---- single executable ------------------------------------------------------------------------

errors::Error swapFile(const std::string& path, std::string_view data, mode_t mode) {
  if (data.empty()) return errors::New("refusing to replace the file with empty content");
  // A sibling name keeps the rename inside one directory. A running process holds on to the old
  // file, while writing into path directly could fail with ETXTBSY.
  const std::string staged = path + ".new";
  // A link planted at the staged name must not redirect the write.
  auto o = fsx::OpenNoFollow(staged, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!o) return errors::Wrap("stage replacement", o.error());
  // Nor may a FIFO or device there take the executable.
  if (!S_ISREG(o->st.st_mode)) {
    return errors::Wrap("stage replacement", errors::New(fmt::format("open {}: not a regular file", staged)));
  }
  errors::Error werr = fsx::WriteAll(o->fd.get(), data, staged);
  // A failed close may mean that the data never arrived.
  if (auto cerr = o->fd.Close(staged); !werr) werr = cerr;
  if (werr) return errors::Wrap("stage replacement", werr);
  // The mode given to open applies only to a newly created file and is cut by the umask: 0755
  // under umask 077 would end as 0700. Setting it before the rename means path never shows the
  // wrong bits.
  if (auto err = fsx::Chmod(staged, mode)) {
    (void)fsx::Remove(staged);
    return errors::Wrap("stage replacement", err);
  }
  int e = 0;
  if (fsx::Rename(staged, path, {}, &e)) {
    (void)fsx::Remove(staged);
    return errors::Wrap("replace file", renameError(staged, path, e));
  }
  return {};
}

}  // namespace veldan::selfupdate
