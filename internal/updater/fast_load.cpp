#include "internal/updater/fast_load.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/confined.hpp"
#include "internal/paths/paths.hpp"
#include "internal/updater/hash_ahead.hpp"
#include "internal/zipx/zipx.hpp"

namespace veldan::updater {

using manifest::File;

namespace {

// Opens one reader on the archive; each thread that unpacks has its own.
errors::Result<zipx::Reader> openArchive(const FastLoadArchive& archive) {
  return archive.memory ? zipx::Reader::FromBuffer(*archive.memory) : zipx::Reader::FromFile(archive.path);
}

// What unpacking one entry gave: its temporary (empty for a damaged entry that was stopped)
// and whether its digest matched, or the error that ends the unpacking.
struct Unpacked {
  const File* file = nullptr;
  std::string tmp;
  bool verified = false;
  errors::Error err;
};

// Inflates the entry of archive, named for file, straight into a temporary beside the file's
// place, hashing on the way. An entry is stopped at the first byte past its declared size or
// its manifest size, so no archive fills memory or disk; past the manifest size it counts as
// damaged and its file's turn tells.
Unpacked unpackEntry(const zipx::Reader& archive, const zipx::Entry& entry, const File& file,
                     const paths::Confined& place) {
  Unpacked u;
  u.file = &file;
  const std::string& name = entry.name;
  const std::string& local = place.Path();
  auto in = archive.Open(entry.index);
  if (!in) {
    u.err = errors::Wrap(fmt::format("open fast-load archive entry {}", name), in.error());
    return u;
  }
  if ((u.err = fsx::MkdirAll(paths::Dir(local), 0777))) return u;
  const std::string tmp = fsx::TempSibling(local);
  int e = 0;
  auto out = fsx::CreateExclusive(tmp, 0666, &e);
  if (!out) {
    u.err = paths::SysError("open", local, e);
    return u;
  }
  fsx::UniqueFd fd = std::move(*out);
  auto fail = [&](errors::Error err) {
    (void)fsx::Remove(tmp);
    u.err = std::move(err);
    return u;
  };
  thread_local std::unique_ptr<char[]> buf(new char[digest::hashBlockSize]);
  const uint64_t declared = entry.size;
  const uint64_t listed = file.Bytes();
  uint64_t got = 0;
  digest::Sha256 hash;
  for (;;) {
    auto r = in->Read(std::span<char>(buf.get(), digest::hashBlockSize));
    if (!r) return fail(errors::Wrap(fmt::format("read fast-load archive entry {}", name), r.error()));
    if (*r == 0) break;  // the CRC is checked when the reader reaches the entry's end
    got += *r;
    if (got > declared) {
      return fail(errors::New(fmt::format("read fast-load archive entry {}: longer than its declared size", name)));
    }
    if (file.SizeKnown() && got > listed) {  // an unknown size: the declared one and the digest bound it
      (void)fsx::Remove(tmp);
      return u;  // damaged, or a bomb
    }
    const std::string_view piece(buf.get(), *r);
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
  auto first = openArchive(archive);
  if (!first) return errors::Wrap("open fast-load archive", first.error());

  // The entries to unpack, in the archive's order; a nameless one fails where it stands.
  struct Job {
    zipx::Entry entry;
    const File* file;
    paths::Confined place;
  };
  std::vector<Job> jobs;
  errors::Error listing;
  const uint64_t n = first->Count();
  for (uint64_t i = 0; i < n; ++i) {
    auto entry = first->At(i);
    if (!entry) {
      listing = errors::Wrap(fmt::format("fast-load archive entry {}", i), entry.error());
      break;
    }
    auto it = index.find(entry->name);
    if (it == index.end()) continue;
    auto place = paths::Confine(dest, it->second->Path);
    if (!place) continue;
    jobs.push_back({std::move(*entry), it->second, std::move(*place)});
  }

  std::vector<Unpacked> results(jobs.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](const zipx::Reader& reader) {
    for (size_t k; !failed && (k = next++) < jobs.size();) {
      results[k] = unpackEntry(reader, jobs[k].entry, *jobs[k].file, jobs[k].place);
      if (results[k].err) failed = true;
    }
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t threads = std::min({cores, maxUnpackThreads, std::max<size_t>(jobs.size(), 1)});
  std::vector<zipx::Reader> handles;
  handles.reserve(threads > 0 ? threads - 1 : 0);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) {
    auto h = openArchive(archive);
    if (!h) break;  // fewer helpers, the same work
    handles.push_back(std::move(*h));
    try {
      pool.emplace_back(work, std::cref(handles.back()));
    } catch (const std::system_error&) {
      break;
    }
  }
  work(*first);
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
      if (!r.tmp.empty()) (void)fsx::Remove(r.tmp);
    }
    return err;
  }
  for (auto& r : results) keep(*r.file, std::move(r.tmp), r.verified);
  return {};
}

}  // namespace veldan::updater
