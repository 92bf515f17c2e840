#include "internal/updater/fast_load.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/confined.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/hash_ahead.hpp"

namespace veldan::updater {

using manifest::File;

namespace {

struct ZipArchive {
  zip_t* za = nullptr;
  ~ZipArchive() {
    if (za) zip_discard(za);
  }
};

struct ZipEntryFile {
  zip_file_t* zf = nullptr;
  ~ZipEntryFile() {
    if (zf) zip_fclose(zf);
  }
};

errors::Error zipError(std::string_view what, zip_error_t* ze) {
  auto err = errors::New(fmt::format("{}: {}", what, zip_error_strerror(ze)));
  zip_error_fini(ze);
  return err;
}

errors::Error zipFileError(std::string_view what, zip_file_t* zf) {
  return errors::New(fmt::format("{}: {}", what, zip_file_strerror(zf)));
}

// Opens one handle on the archive; each thread that unpacks has its own.
zip_t* openArchive(const FastLoadArchive& archive, zip_error_t* ze) {
  zip_source_t* src = archive.memory ? zip_source_buffer_create(archive.memory->data(), archive.memory->size(), 0, ze)
                                     : zip_source_file_create(archive.path.c_str(), 0, -1, ze);
  if (!src) return nullptr;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, ze);
  if (!za) zip_source_free(src);
  return za;
}

// What unpacking one entry gave: its temporary (empty for a damaged entry that was stopped)
// and whether its digest matched, or the error that ends the unpacking.
struct Unpacked {
  const File* file = nullptr;
  std::string tmp;
  bool verified = false;
  errors::Error err;
};

// Inflates entry idx of za, named for file, straight into a temporary beside the file's place,
// hashing on the way. An entry is stopped at the first byte past its declared size
// or its manifest size, so no archive fills memory or disk; past the manifest size it counts as
// damaged and its file's turn tells.
Unpacked unpackEntry(zip_t* za, zip_uint64_t idx, const std::string& name, const File& file,
                     const paths::Confined& place) {
  Unpacked u;
  u.file = &file;
  const std::string& local = place.Path();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, idx, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    u.err = errors::New(fmt::format("fast-load archive entry {}: {}", name, zip_strerror(za)));
    return u;
  }
  ZipEntryFile f;
  f.zf = zip_fopen_index(za, idx, 0);
  if (!f.zf) {
    u.err = errors::New(fmt::format("open fast-load archive entry {}: {}", name, zip_strerror(za)));
    return u;
  }
  if ((u.err = paths::MkdirAll(paths::Dir(local), 0777))) return u;
  const std::string tmp = fsx::TempSibling(local);
  fsx::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    u.err = paths::SysError("open", local, errno);
    return u;
  }
  auto fail = [&](errors::Error err) {
    ::unlink(tmp.c_str());
    u.err = std::move(err);
    return u;
  };
  thread_local std::unique_ptr<char[]> buf(new char[digest::hashBlockSize]);
  const uint64_t declared = st.size;
  const uint64_t listed = file.Bytes();
  uint64_t got = 0;
  digest::Sha256 hash;
  for (;;) {
    const zip_int64_t r = zip_fread(f.zf, buf.get(), digest::hashBlockSize);
    if (r < 0) return fail(zipFileError(fmt::format("read fast-load archive entry {}", name), f.zf));
    if (r == 0) break;  // the CRC is checked when the reader reaches the entry's end
    got += static_cast<uint64_t>(r);
    if (got > declared) {
      return fail(errors::New(fmt::format("read fast-load archive entry {}: longer than its declared size", name)));
    }
    if (file.SizeKnown() && got > listed) {  // an unknown size: the declared one and the digest bound it
      ::unlink(tmp.c_str());
      return u;  // damaged, or a bomb
    }
    const std::string_view piece(buf.get(), static_cast<size_t>(r));
    if (auto err = fsx::WriteAll(fd.get(), piece, tmp)) return fail(err);
    if (auto err = hash.Update(piece)) return fail(err);
  }
  if (got < declared)
    return fail(errors::New(fmt::format("read fast-load archive entry {}: unexpected end of data", name)));
  if (auto err = fd.Close(tmp)) return fail(err);
  auto sha = hash.Final();
  if (!sha) return fail(sha.error());
  u.tmp = tmp;
  u.verified = *sha == file.Sha256;
  return u;
}

}  // namespace

errors::Error unpackFastLoad(const FastLoadArchive& archive, const std::map<std::string, const File*>& index,
                             const std::string& dest, const KeepUnpacked& keep) {
  auto open = [&](zip_error_t* ze) { return openArchive(archive, ze); };
  zip_error_t ze;
  zip_error_init(&ze);
  ZipArchive first;
  first.za = open(&ze);
  if (!first.za) return zipError("open fast-load archive", &ze);
  zip_error_fini(&ze);

  // The entries to unpack, in the archive's order; a nameless one fails where it stands.
  struct Job {
    zip_uint64_t idx;
    std::string name;
    const File* file;
    paths::Confined place;
  };
  std::vector<Job> jobs;
  errors::Error listing;
  const zip_int64_t n = zip_get_num_entries(first.za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* rawName = zip_get_name(first.za, idx, ZIP_FL_ENC_RAW);
    if (!rawName) {
      listing = errors::New(fmt::format("fast-load archive entry {}: {}", i, zip_strerror(first.za)));
      break;
    }
    auto it = index.find(rawName);
    if (it == index.end()) continue;
    auto place = paths::Confine(dest, it->second->Path);
    if (!place) continue;
    jobs.push_back({idx, rawName, it->second, std::move(*place)});
  }

  std::vector<Unpacked> results(jobs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](zip_t* za) {
    for (size_t k; !failed && (k = next++) < jobs.size();) {
      results[k] = unpackEntry(za, jobs[k].idx, jobs[k].name, *jobs[k].file, jobs[k].place);
      if (results[k].err) failed = true;
    }
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({cores, maxUnpackThreads, std::max<size_t>(jobs.size(), 1)});
  std::vector<ZipArchive> handles(threads > 0 ? threads - 1 : 0);
  std::vector<std::thread> pool;
  for (auto& h : handles) {
    zip_error_t e;
    zip_error_init(&e);
    h.za = open(&e);
    zip_error_fini(&e);
    if (!h.za) break;  // fewer helpers, the same work
    try {
      pool.emplace_back(work, h.za);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(first.za);
  for (auto& t : pool) t.join();

  errors::Error err = listing;
  for (const auto& r : results) {
    if (r.err) {
      err = r.err;
      break;
    }
  }
  if (err) {
    for (const auto& r : results) {
      if (!r.tmp.empty()) ::unlink(r.tmp.c_str());
    }
    return err;
  }
  for (auto& r : results) keep(*r.file, std::move(r.tmp), r.verified);
  return {};
}

}  // namespace veldan::updater
