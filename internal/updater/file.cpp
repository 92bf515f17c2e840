// Fetching a file into memory, verifying content and putting files in place.
#include "internal/updater/file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/transfers.hpp"
#include "internal/updater/updater.hpp"

namespace veldan::updater {
namespace {

// A body held in memory, up to a cap.
class MemorySink : public Sink {
 public:
  explicit MemorySink(size_t cap) : cap_(cap) {}
  errors::Error Restart() override {
    body.clear();
    return {};
  }
  errors::Error Write(std::string_view p) override {
    if (body.size() + p.size() > cap_) {
      return errors::New(fmt::format("the launcher update is larger than {} MiB", cap_ >> 20));
    }
    try {
      body.append(p);
    } catch (const std::bad_alloc&) {
      return errors::New("out of memory");
    }
    return {};
  }
  std::string body;

 private:
  size_t cap_;
};

// The permission bits a new content of target gets: an existing regular file's, or 0666 less
// the umask.
mode_t modeFor(const std::string& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

errors::Error verifyDigest(const File& file, const std::string& digest, const Progress& progress) {
  if (digest == file.Sha256) return {};
  progress.Report(PROGRESS_FILE_CORRUPT);
  return errors::New("downloaded file has incorrect hash");
}

errors::Result<std::string> copyInto(const std::string& from, const std::string& target) {
  auto in = fsx::OpenRegular(from, true);
  if (!in) return errors::Fail(in.error());
  auto out = fsx::AtomicFile::Create(target);
  if (!out) return errors::Fail(out.error());
  thread_local std::unique_ptr<char[]> buf(new char[copyBlock]);
  digest::Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(in->get(), buf.get(), copyBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(paths::SysError("read", from, errno));
    }
    if (n == 0) break;
    const std::string_view piece(buf.get(), static_cast<size_t>(n));
    if (auto err = out->Write(piece)) return errors::Fail(err);
    if (auto err = hash.Update(piece)) return errors::Fail(err);
  }
  if (auto err = out->Commit()) return errors::Fail(err);
  return hash.Final();
}

errors::Error moveInto(const std::string& from, const std::string& target) {
  if (::chmod(from.c_str(), modeFor(target)) != 0) return paths::SysError("chmod", from, errno);
  if (::rename(from.c_str(), target.c_str()) == 0) return {};
  if (errno != EXDEV) return paths::SysError("rename", target, errno);
  auto copied = copyInto(from, target);
  if (!copied) return copied.error();
  ::unlink(from.c_str());
  return {};
}

errors::Result<Bytes> Updater::FetchFile(const BundlePtr& bundle, const File& file, const Progress& progress) {
  if (const Contents::Held* held = contents_.Find(file); held && held->memory) {
    const Bytes content = held->memory;
    auto sha = digest::Sha256Hex(*content);
    if (!sha) return errors::Fail(sha.error());
    auto err = verifyDigest(file, *sha, progress);
    progress->DownloadedSize.fetch_add(content->size());
    progress.Report(PROGRESS_DOWNLOAD_PROGRESS);
    if (err) return errors::Fail(err);
    return content;
  }
  auto body = std::make_shared<MemorySink>(maxInMemory);
  Transfers transfers(*engine_, progress.State());
  transfers.Start(0, file, body, digest::Sha256());
  auto got = transfers.Take(0, progress);
  if (!got.digest) return errors::Fail(got.digest.error());
  if (auto err = verifyDigest(file, *got.digest, progress)) return errors::Fail(err);
  auto content = std::make_shared<const std::string>(std::move(body->body));
  Remember(bundle, file, content);
  return Bytes(std::move(content));
}

}  // namespace veldan::updater
