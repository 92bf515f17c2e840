#include "internal/publish/publish.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>

#include "internal/chunks/chunks.hpp"
#include "internal/digest/digest.hpp"
#include "internal/fsx/fsx.hpp"
#include "internal/paths/paths.hpp"
#include "internal/textx/utf8.hpp"
#include "internal/zipx/zipx.hpp"

namespace veldan::publish {
namespace {

errors::Error refuse(std::string_view rel, std::string_view why) {
  return errors::New(fmt::format("refuse {}: {}", errors::Quote(rel), why));
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Why a file name cannot be published, or "" when it can.
std::string nameProblem(std::string_view name) {
  if (!textx::ValidUTF8(name)) return "name is not valid UTF-8";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "name holds a control character";
    // The launcher's clean-up pass reads "\" as a separator and would remove such a file.
    if (c == '\\') return "name holds a backslash";
  }
  return "";
}

struct Scanner {
  std::string root;  // resolved
  std::vector<SourceFile> files;
  std::vector<std::string> open;  // resolved directories being walked, outermost first

  errors::Error walk(const std::string& rel, const std::string& dir) {
    auto names = fsx::ListSorted(dir);
    if (!names) return names.error();
    for (const auto& name : *names) {
      const std::string childRel = rel.empty() ? name : rel + "/" + name;
      if (auto why = nameProblem(name); !why.empty()) return refuse(childRel, why);
      std::string target = dir + "/" + name;
      auto looked = fsx::Lstat(target);
      if (!looked) return looked.error();
      if (!*looked) return paths::SysError("lstat", target, ENOENT);
      struct stat st = **looked;
      const bool link = S_ISLNK(st.st_mode);
      if (link) {
        // The link's own text decides first, so that a dangling link out of the tree is
        // reported as what it is.
        auto link = fsx::ReadLink(target);
        if (!link) return link.error();
        const std::string& text = *link;
        const std::string lexical = text.starts_with("/") ? paths::Clean(text) : paths::Join(dir, text);
        if (!paths::Within(root, lexical)) return refuse(childRel, "symbolic link leads outside the tree");
        int err = 0;
        auto resolved = fsx::RealPath(target, &err);
        if (err == ENOENT) return refuse(childRel, "symbolic link is broken");
        if (err == ELOOP) return refuse(childRel, "symbolic link loop");
        if (!resolved) return paths::SysError("resolve", target, err);
        if (!paths::Within(root, *resolved)) return refuse(childRel, "symbolic link leads outside the tree");
        auto followed = fsx::Stat(*resolved);
        if (!followed) return followed.error();
        if (!*followed) return paths::SysError("stat", *resolved, ENOENT);
        st = **followed;
        target = std::move(*resolved);
      }
      if (S_ISDIR(st.st_mode)) {
        if (std::find(open.begin(), open.end(), target) != open.end()) {
          return refuse(childRel, "symbolic link loop");
        }
        open.push_back(target);
        auto err = walk(childRel, target);
        open.pop_back();
        if (err) return err;
      } else if (S_ISREG(st.st_mode)) {
        files.push_back({childRel, target});
      } else {
        return refuse(childRel, "not a regular file or directory");
      }
    }
    return {};
  }
};

struct Stored {
  std::string sha256;
  int64_t size = 0;
};

// Copies src to dst (which must not exist), hashing what it copies, so that the digest is the
// digest of the bytes stored even when src changes meanwhile.
errors::Result<Stored> copyHashed(const std::string& src, const std::string& dst,
                                  const std::function<void(size_t)>& onChunk) {
  auto in = fsx::OpenRegular(src, true);
  if (!in) return errors::Fail(in.error());
  auto out = fsx::CreateExclusive(dst);
  if (!out) return errors::Fail(out.error());
  Stored s;
  auto sha = digest::HashFd(in->get(), src, [&](std::string_view block) -> errors::Error {
    if (auto err = fsx::WriteAll(out->get(), block, dst)) return err;
    s.size += static_cast<int64_t>(block.size());
    if (onChunk) onChunk(block.size());
    return {};
  });
  if (!sha) return errors::Fail(sha.error());
  s.sha256 = std::move(*sha);
  if (auto err = out->Close(dst)) return errors::Fail(err);
  return s;
}

// Copies size bytes at offset of src to dst (which must not exist) and returns their digest.
errors::Result<std::string> copyRange(int src, const std::string& srcPath, uint64_t offset, uint64_t size,
                                      const std::string& dst) {
  auto out = fsx::CreateExclusive(dst);
  if (!out) return errors::Fail(out.error());
  auto sha = digest::HashRange(src, offset, size, srcPath,
                               [&](std::string_view block) { return fsx::WriteAll(out->get(), block, dst); });
  if (!sha) return sha;
  if (auto err = out->Close(dst)) return errors::Fail(err);
  return sha;
}

// A zip of every file under its manifest path, taken from the given object files. Entry
// times and modes are fixed, so that the same files always give the same archive (and the
// same digest, which the store then shares).
errors::Error writeFastLoad(const std::string& zipPath,
                            const std::vector<std::pair<std::string, std::string>>& entries) {
  auto zw = zipx::Writer::Create(zipPath);
  if (!zw) return errors::Wrapped(fmt::format("create {}: {}", zipPath, zw.error().Message()), zw.error());
  auto fail = [&](std::string_view what, const errors::Error& cause) {
    return errors::Wrapped(fmt::format("{} {}: {}", what, zipPath, cause.Message()), cause);
  };
  constexpr uint16_t dosDate1980 = (0 << 9) | (1 << 5) | 1;  // 1980-01-01, the earliest zip date
  for (const auto& [name, object] : entries) {
    auto i = zw->AddFile(name, object);
    if (!i)
      return fail(errors::Is(i.error(), zipx::errSource) ? "read " + object + " into" : "add " + name + " to",
                  i.error());
    for (auto err : {zw->SetCompression(*i, true), zw->SetDosTime(*i, 0, dosDate1980),
                     zw->SetAttributes(*i, zipx::hostUnix, 0100644u << 16)}) {
      if (err) return fail("set attributes of " + name + " in", err);
    }
  }
  if (auto err = zw->Close()) return fail("write", err);
  return {};
}

// The publication's lock: shared while publishing, exclusive while pruning, so that a prune
// never takes an object that a publication is about to list.
errors::Result<fsx::UniqueFd> lockPublication(const std::string& out, bool exclusive) {
  const std::string path = paths::Join(out, ".lock");
  auto o = fsx::OpenNoFollow(path, O_RDWR | O_CREAT, 0644);
  if (!o) return errors::Fail(o.error());
  if (auto held = fsx::Flock(o->fd.get(), exclusive, true, path); !held) return errors::Fail(held.error());
  return std::move(o->fd);
}

std::string historyDir(std::string_view bundle) { return fmt::format("history/{}", bundle); }

// The numbers of a bundle's history entries ("@<n>.json"), in order; other names are not ours.
errors::Result<std::vector<uint64_t>> historyNumbers(const std::string& dir) {
  std::vector<uint64_t> numbers;
  auto st = fsx::Stat(dir);
  if (!st) return errors::Fail(st.error());
  if (!*st) return numbers;
  auto names = fsx::ListSorted(dir);
  if (!names) return errors::Fail(names.error());
  for (const auto& name : *names) {
    if (name.size() < 7 || name[0] != '@' || !name.ends_with(".json")) continue;
    const std::string digits = name.substr(1, name.size() - 6);
    if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    numbers.push_back(std::stoull(digits));
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

std::string historyEntry(std::string_view bundle, uint64_t n) {
  return fmt::format("{}/@{}.json", historyDir(bundle), n);
}

// Removes the staging directory on every way out.
struct Staging {
  std::string path;
  ~Staging() {
    if (!path.empty()) (void)fsx::RemoveAll(path);
  }
};

// Writes the history entry of a manifest into the staging directory and says where it goes:
// (staged, final), both empty when the manifest equals the current one (a republication).
errors::Result<std::pair<std::string, std::string>> stageHistory(const std::string& out, const std::string& bundle,
                                                                 const std::string& current,
                                                                 const std::string& manifest,
                                                                 const std::string& staging) {
  if (auto now = fsx::ReadFile(current); now && *now == manifest) return std::pair<std::string, std::string>();
  auto numbers = historyNumbers(paths::Join(out, historyDir(bundle)));
  if (!numbers) return errors::Fail(numbers.error());
  const std::string staged = staging + "/history.json";
  auto fd = fsx::CreateExclusive(staged);
  if (!fd) return errors::Fail(fd.error());
  if (auto err = fsx::WriteAll(fd->get(), manifest, staged)) return errors::Fail(err);
  if (auto err = fd->Close(staged)) return errors::Fail(err);
  const uint64_t next = numbers->empty() ? 1 : numbers->back() + 1;
  return std::pair(staged, paths::Join(out, historyEntry(bundle, next)));
}

// Writes a signature document as a whole file, flushed, in one rename.
errors::Error writeSignature(const std::string& path, std::string_view doc) {
  if (auto err = fsx::MkdirAll(paths::Dir(path), 0777)) return err;
  auto file = fsx::AtomicFile::Create(path);
  if (!file) return file.error();
  if (auto err = file->Write(doc)) return err;
  if (auto err = fsx::Sync(file->fd(), file->tempPath())) return err;
  return file->Commit();
}

// The signature document of a statement for bytes with digest sha, at the next serial after
// those in dir.
errors::Result<std::pair<std::string, int64_t>> signedStatement(const std::string& dir, fetch::Kind kind,
                                                                std::string_view name, const std::string& sha,
                                                                const signing::PrivateKey& key,
                                                                std::optional<signing::Time> expires) {
  signing::Statement st;
  st.kind = kind;
  st.name = std::string(name);
  st.serial = signing::NextSerial(HighestSerial(dir, kind, name), signing::Now());
  st.expires = expires;
  st.sha256 = sha;
  auto doc = signing::Sign(st, key);
  if (!doc) return errors::Fail(doc.error());
  return std::pair{std::move(*doc), st.serial};
}

}  // namespace

int64_t HighestSerial(const std::string& dir, fetch::Kind kind, std::string_view name) {
  auto names = fsx::ListSorted(dir);
  if (!names) return 0;
  int64_t highest = 0;
  for (const auto& n : *names) {
    if (!IsDigest(n)) continue;
    auto text = fsx::ReadFile(paths::Join(dir, n));
    if (!text) continue;
    auto sig = signing::Decode(*text);
    if (sig && sig->statement.kind == kind && sig->statement.name == name) {
      highest = std::max(highest, sig->statement.serial);
    }
  }
  return highest;
}

errors::Result<Signed> SignCatalogue(const std::string& file, const signing::PrivateKey& key,
                                     std::optional<signing::Time> expires) {
  auto body = fsx::ReadFile(file);
  if (!body) return errors::Fail(body.error());
  auto sha = digest::Sha256Hex(*body);
  if (!sha) return errors::Fail(sha.error());
  const std::string dir = file + ".sig";
  auto doc = signedStatement(dir, fetch::Kind::Catalogue, "", *sha, key, expires);
  if (!doc) return errors::Fail(doc.error());
  Signed out{paths::Join(dir, *sha), doc->second};
  if (auto err = writeSignature(out.path, doc->first)) return errors::Fail(err);
  return out;
}

std::string SignaturePath(std::string_view bundle, std::string_view sha256) {
  return fmt::format("manifests/{}/sig/{}", bundle, sha256);
}

std::string ManifestPath(std::string_view bundle) { return fmt::format("manifests/{}/index.json", bundle); }

std::string ContentPath(std::string_view sha256) { return fmt::format("content/{}/{}", sha256.substr(0, 2), sha256); }

bool IsDigest(std::string_view s) { return digest::IsDigest(s); }

errors::Error CheckBundleName(std::string_view name) {
  auto bad = [&](std::string_view why) {
    return errors::New(fmt::format("invalid bundle name {}: {}", errors::Quote(name), why));
  };
  if (name.empty()) return bad("empty");
  size_t start = 0;
  while (true) {
    const size_t end = name.find('/', start);
    const std::string_view seg =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty()) return bad("empty path segment");
    if (seg == "." || seg == "..") return bad("\".\" and \"..\" are not allowed");
    if (seg == "index.json") return bad("\"index.json\" is reserved for manifests");
    if (start > 0 && IsDigest(seg) && name.substr(0, start).ends_with("sig/") &&
        (start == 4 || name[start - 5] == '/')) {
      return bad("\"sig/<sha256>\" is reserved for signatures");
    }
    for (char c : seg) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
      if (!ok) return bad("only letters, digits, \".\", \"_\", \"-\" and \"/\" are allowed");
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

errors::Result<std::string> EncodeBundle(const manifest::Bundle& b) { return manifest::EncodeBundle(b); }

std::string RelativeContentURL(std::string_view bundle, std::string_view sha256) {
  // From "<service>/<bundle>/" up to the service's parent, where content/ lies beside it.
  std::string up = "../";
  for (char c : bundle) {
    if (c == '/') up += "../";
  }
  return up + "../" + ContentPath(sha256);
}

errors::Result<std::vector<SourceFile>> ScanTree(const std::string& root) {
  int err = 0;
  Scanner s;
  auto resolved = fsx::RealPath(root, &err);
  if (!resolved) return errors::Fail(paths::SysError("resolve", root, err));
  s.root = std::move(*resolved);
  auto st = fsx::Stat(s.root);
  if (!st) return errors::Fail(st.error());
  if (!*st) return errors::Fail(paths::SysError("stat", root, ENOENT));
  if (!S_ISDIR((*st)->st_mode)) return errors::Fail(errors::New(fmt::format("{} is not a directory", root)));
  s.open.push_back(s.root);
  if (auto e = s.walk("", s.root)) return errors::Fail(e);
  std::sort(s.files.begin(), s.files.end(), [](const SourceFile& a, const SourceFile& b) { return a.path < b.path; });
  std::map<std::string, std::string> folded;
  for (const auto& f : s.files) {
    auto [it, fresh] = folded.emplace(lowerASCII(f.path), f.path);
    if (!fresh) {
      return errors::Fail(
          refuse(f.path, fmt::format("differs from {} only in letter case", errors::Quote(it->second))));
    }
  }
  return std::move(s.files);
}

errors::Result<Report> Publish(const Options& o) {
  if (auto err = CheckBundleName(o.bundle)) return errors::Fail(err);
  std::string base = o.baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const size_t scheme = base.starts_with("http://") ? 7 : base.starts_with("https://") ? 8 : 0;
  if (!o.relativeUrls && (scheme == 0 || base.size() == scheme)) {
    return errors::Fail(
        errors::New(fmt::format("base URL {} is not an http or https address", errors::Quote(o.baseUrl))));
  }

  auto files = ScanTree(o.source);
  if (!files) return errors::Fail(files.error());
  // ScanTree has resolved the source already.
  const std::string source = fsx::RealPath(o.source).value_or("");
  if (auto err = fsx::MkdirAll(o.out, 0777)) return errors::Fail(err);
  int rerr = 0;
  auto resolvedOut = fsx::RealPath(o.out, &rerr);
  if (!resolvedOut) return errors::Fail(paths::SysError("resolve", o.out, rerr));
  const std::string out = std::move(*resolvedOut);
  if (paths::Within(source, out)) {
    return errors::Fail(errors::New(fmt::format("publication directory {} lies inside the source tree", o.out)));
  }
  for (const char* dir : {"content", "manifests"}) {
    if (auto err = fsx::MkdirAll(paths::Join(out, dir), 0777)) return errors::Fail(err);
  }
  auto lock = lockPublication(out, false);
  if (!lock) return errors::Fail(lock.error());
  auto urlOf = [&](const std::string& sha) {
    return o.relativeUrls ? RelativeContentURL(o.bundle, sha) : base + "/" + ContentPath(sha);
  };

  Staging staging;
  auto made = fsx::MakeTempDir(out + "/.staging-XXXXXX");
  if (!made) return errors::Fail(made.error());
  staging.path = std::move(*made);

  std::map<std::string, std::string> staged;  // digest -> object in the staging directory
  uint64_t addedBytes = 0;
  int seq = 0;
  // An object of the store is reused only when its bytes still have the digest that names it:
  // one edited or damaged in place is published anew, and the commit's rename replaces it.
  // Each object is read once a run, so the check costs at most the bytes this publication
  // lists, the same order as reading the source.
  std::map<std::string, bool> checked;  // digest -> whether the store's object is sound
  std::vector<std::string> replaced;
  auto inStore = [&](const std::string& sha, int64_t size) {
    if (staged.contains(sha)) return true;
    if (auto it = checked.find(sha); it != checked.end()) return it->second;
    const std::string final = paths::Join(out, ContentPath(sha));
    auto st = fsx::Lstat(final);
    bool sound = false;
    if (st && *st && S_ISREG((*st)->st_mode) && (*st)->st_size == size) {
      auto fd = fsx::OpenRegular(final, false);
      auto sum = fd ? digest::HashFd(fd->get(), final) : errors::Result<std::string>(errors::Fail(fd.error()));
      sound = sum && *sum == sha;
    }
    if (!sound && st && *st) replaced.push_back(sha);
    checked[sha] = sound;
    return sound;
  };
  // Copies src aside and keeps it as a new object unless the store (or this run) has it.
  auto store = [&](const std::string& src, const std::function<void(size_t)>& onChunk) -> errors::Result<Stored> {
    const std::string tmp = fmt::format("{}/tmp-{}", staging.path, seq++);
    auto s = copyHashed(src, tmp, onChunk);
    if (!s) return s;
    if (inStore(s->sha256, s->size)) {
      if (auto err = fsx::Remove(tmp)) return errors::Fail(err);
      return s;
    }
    // Only what enters the store is worth flushing to disk.
    if (auto err = fsx::SyncPath(tmp)) return errors::Fail(err);
    const std::string kept = staging.path + "/obj-" + s->sha256;
    if (auto err = fsx::Rename(tmp, kept, tmp)) return errors::Fail(err);
    staged[s->sha256] = kept;
    addedBytes += static_cast<uint64_t>(s->size);
    return s;
  };
  auto objectPath = [&](const std::string& sha) {
    auto it = staged.find(sha);
    return it != staged.end() ? it->second : paths::Join(out, ContentPath(sha));
  };
  size_t chunkedFiles = 0;
  uint64_t addedChunkBytes = 0;
  // Cuts the stored object of rec into chunks, lists them in rec and stores those the store
  // lacks. The object is what the digest names, so the chunks are cut from the very bytes
  // published.
  auto chunk = [&](manifest::File& rec) -> errors::Error {
    const std::string object = objectPath(rec.Sha256.Hex());
    auto in = fsx::OpenRegular(object, true);
    if (!in) return in.error();
    auto pieces = chunks::CutFd(in->get(), object, chunks::defaultParams);
    if (!pieces) return pieces.error();
    manifest::Chunking c;
    c.Algorithm = chunks::algorithm;
    c.Min = static_cast<int64_t>(chunks::defaultParams.min);
    c.Avg = static_cast<int64_t>(chunks::defaultParams.avg);
    c.Max = static_cast<int64_t>(chunks::defaultParams.max);
    // Beside the file's own object, however the file's address is written.
    c.Store = "../";
    c.List.reserve(pieces->size());
    for (const auto& p : *pieces) {
      const auto size = static_cast<int64_t>(p.size);
      c.List.push_back({static_cast<int64_t>(p.offset), size, p.sha256});
      if (inStore(p.sha256, size)) continue;
      const std::string tmp = fmt::format("{}/tmp-{}", staging.path, seq++);
      auto sha = copyRange(in->get(), object, p.offset, p.size, tmp);
      if (!sha) return sha.error();
      if (*sha != p.sha256) return errors::New(fmt::format("{} changed while it was cut into chunks", object));
      if (auto err = fsx::SyncPath(tmp)) return err;
      const std::string kept = staging.path + "/obj-" + p.sha256;
      if (auto err = fsx::Rename(tmp, kept, tmp)) return err;
      staged[p.sha256] = kept;
      addedBytes += p.size;
      addedChunkBytes += p.size;
    }
    rec.Chunks = std::move(c);
    ++chunkedFiles;
    return {};
  };

  auto bundle = std::make_unique<manifest::Bundle>();
  bundle->ManifestVersion = 1;
  bundle->Version = o.version;
  bundle->Name = o.name;
  bundle->Code = o.code;
  bundle->Executable = o.executable;
  Progress progress{0, files->size(), 0};
  for (const auto& f : *files) {
    auto s = store(f.source, [&](size_t n) {
      progress.bytes += n;
      if (o.progress) o.progress(progress);
    });
    if (!s) return errors::Fail(s.error());
    manifest::File rec;
    rec.Path = f.path;
    rec.Url = urlOf(s->sha256);
    rec.Size = s->size;
    rec.Sha256 = s->sha256;
    if (o.chunkThreshold > 0 && static_cast<uint64_t>(s->size) > o.chunkThreshold) {
      if (auto err = chunk(rec)) return errors::Fail(err);
    }
    bundle->Files.push_back(std::move(rec));
    ++progress.files;
    if (o.progress) o.progress(progress);
  }

  if (o.fastLoad) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& f : bundle->Files) entries.emplace_back(f.Path, objectPath(f.Sha256.Hex()));
    const std::string zipPath = staging.path + "/fastload.zip";
    if (auto err = writeFastLoad(zipPath, entries)) return errors::Fail(err);
    auto s = store(zipPath, nullptr);
    if (!s) return errors::Fail(s.error());
    bundle->FastLoad.emplace();
    bundle->FastLoad->Url = urlOf(s->sha256);
    bundle->FastLoad->Size = s->size;
    bundle->FastLoad->Sha256 = s->sha256;
  }

  auto manifest = manifest::EncodeBundle(*bundle);
  if (!manifest) return errors::Fail(manifest.error());

  // Commit: content first, the manifest that refers to it last. The manifest is written and
  // flushed beside its place, and signed, before anything enters the store, so that only a
  // failing rename can stop half way.
  Report report;
  report.manifestPath = paths::Join(out, ManifestPath(o.bundle));
  if (auto err = fsx::MkdirAll(paths::Dir(report.manifestPath), 0777)) return errors::Fail(err);
  auto manifestFile = fsx::AtomicFile::Create(report.manifestPath);
  if (!manifestFile) return errors::Fail(manifestFile.error());
  if (auto err = manifestFile->Write(*manifest)) return errors::Fail(err);
  if (auto err = fsx::Sync(manifestFile->fd(), manifestFile->tempPath())) return errors::Fail(err);
  auto history = stageHistory(out, o.bundle, report.manifestPath, *manifest, staging.path);
  if (!history) return errors::Fail(history.error());
  // A signature names the bytes it signs, so it may lie in place before they do.
  if (o.signKey) {
    auto sha = digest::Sha256Hex(*manifest);
    if (!sha) return errors::Fail(sha.error());
    report.signaturePath = paths::Join(out, SignaturePath(o.bundle, *sha));
    auto doc =
        signedStatement(paths::Dir(report.signaturePath), fetch::Kind::Manifest, o.bundle, *sha, *o.signKey, o.expires);
    if (!doc) return errors::Fail(doc.error());
    report.serial = doc->second;
    if (auto err = writeSignature(report.signaturePath, doc->first)) return errors::Fail(err);
  }
  for (const auto& [sha, kept] : staged) {
    const std::string final = paths::Join(out, ContentPath(sha));
    if (auto err = fsx::MkdirAll(paths::Dir(final), 0777)) return errors::Fail(err);
    if (auto err = fsx::Rename(kept, final)) return errors::Fail(err);
    report.added.push_back(sha);
  }
  if (!history->first.empty()) {
    if (auto err = fsx::MkdirAll(paths::Dir(history->second), 0777)) return errors::Fail(err);
    if (auto err = fsx::Rename(history->first, history->second)) return errors::Fail(err);
  }
  if (auto err = manifestFile->Commit()) return errors::Fail(err);
  report.manifest = std::move(*manifest);
  report.files = bundle->Files.size();
  report.fastLoadSha256 = bundle->FastLoad ? bundle->FastLoad->Sha256.Hex() : "";
  report.addedBytes = addedBytes;
  std::sort(replaced.begin(), replaced.end());
  report.replaced = std::move(replaced);
  report.chunkedFiles = chunkedFiles;
  report.addedChunkBytes = addedChunkBytes;
  return report;
}

namespace {

// Every regular file under root whose name passes, by its path relative to root.
errors::Result<std::vector<std::string>> filesNamed(const std::string& root,
                                                    const std::function<bool(std::string_view)>& passes) {
  std::vector<std::string> found;
  auto st = fsx::Stat(root);
  if (!st) return errors::Fail(st.error());
  if (!*st) return found;
  errors::Error failure;
  fsx::WalkLexical(root, [&](const std::string& path, const struct stat& est, const errors::Error& err) {
    if (err) {
      failure = err;
      return fsx::Walk::Stop;
    }
    if (S_ISREG(est.st_mode) && passes(paths::Base(path))) {
      auto rel = paths::Rel(root, path);
      if (rel) found.push_back(*rel);
    }
    return fsx::Walk::Continue;
  });
  if (failure) return errors::Fail(failure);
  return found;
}

errors::Result<manifest::BundlePtr> readManifest(const std::string& path) {
  auto body = fsx::ReadFile(path);
  if (!body) return errors::Fail(body.error());
  auto b = manifest::DecodeBundle(*body);
  if (!b) return errors::Fail(errors::Wrap(fmt::format("decode {}", path), b.error()));
  return b;
}

void listDigests(const manifest::Bundle& b, std::set<std::string>& into) {
  for (const auto& f : b.Files) {
    into.insert(f.Sha256.Hex());
    if (f.Chunks) {
      for (const auto& c : f.Chunks->List) into.insert(c.Sha256.Hex());
    }
  }
  if (b.FastLoad) into.insert(b.FastLoad->Sha256.Hex());
}

}  // namespace

errors::Result<PruneReport> Prune(const std::string& out, int keep, bool dryRun) {
  if (keep < 1) return errors::Fail(errors::New(fmt::format("keep at least one version, not {}", keep)));
  const std::string manifests = paths::Join(out, "manifests");
  if (auto st = fsx::Stat(manifests); !st || !*st || !S_ISDIR((*st)->st_mode)) {
    return errors::Fail(errors::New(fmt::format("{} is not a publication: it has no manifests/", out)));
  }
  auto lock = lockPublication(out, true);
  if (!lock) return errors::Fail(lock.error());

  // Decide everything before removing anything: a manifest that does not decode stops here.
  PruneReport report;
  std::set<std::string> listed;
  std::vector<std::string> dropEntries;
  std::set<std::string> current;
  auto indexes = filesNamed(manifests, [](std::string_view name) { return name == "index.json"; });
  if (!indexes) return errors::Fail(indexes.error());
  for (const auto& rel : *indexes) {
    const std::string bundle = rel == "index.json" ? "" : paths::Dir(rel);
    if (bundle.empty() || CheckBundleName(bundle)) continue;  // not a manifest the service serves
    auto manifest = readManifest(paths::Join(manifests, rel));
    if (!manifest) return errors::Fail(manifest.error());
    listDigests(**manifest, listed);
    current.insert(bundle);
    ++report.bundles;

    const std::string dir = paths::Join(out, historyDir(bundle));
    auto numbers = historyNumbers(dir);
    if (!numbers) return errors::Fail(numbers.error());
    std::set<std::string> versions = {(*manifest)->Version};
    for (auto n = numbers->rbegin(); n != numbers->rend(); ++n) {
      const std::string entry = paths::Join(out, historyEntry(bundle, *n));
      auto old = readManifest(entry);
      if (!old) return errors::Fail(old.error());
      const std::string& version = (*old)->Version;
      // The newest entry of each kept version counts; older entries of a version were replaced.
      if (n == numbers->rbegin() && version == (*manifest)->Version) {
        listDigests(**old, listed);
      } else if (!versions.contains(version) && versions.size() < static_cast<size_t>(keep)) {
        versions.insert(version);
        listDigests(**old, listed);
      } else {
        dropEntries.push_back(entry);
      }
    }
  }
  // The histories of bundles that are gone go with them.
  const std::string history = paths::Join(out, "history");
  auto entries =
      filesNamed(history, [](std::string_view name) { return name.starts_with("@") && name.ends_with(".json"); });
  if (!entries) return errors::Fail(entries.error());
  for (const auto& rel : *entries) {
    if (!current.contains(paths::Dir(rel))) dropEntries.push_back(paths::Join(history, rel));
  }
  std::vector<std::string> objects;
  const std::string content = paths::Join(out, "content");
  errors::Error failure;
  if (auto st = fsx::Stat(content); st && *st) {
    fsx::WalkLexical(content, [&](const std::string& path, const struct stat& est, const errors::Error& err) {
      if (err) {
        failure = err;
        return fsx::Walk::Stop;
      }
      const std::string name = paths::Base(path);
      if (!S_ISREG(est.st_mode) || !IsDigest(name) || paths::Base(paths::Dir(path)) != name.substr(0, 2)) {
        return fsx::Walk::Continue;  // not an object of the store
      }
      if (listed.contains(name)) {
        ++report.keptObjects;
        report.keptBytes += static_cast<uint64_t>(est.st_size);
      } else {
        objects.push_back(path);
        ++report.removedObjects;
        report.freedBytes += static_cast<uint64_t>(est.st_size);
      }
      return fsx::Walk::Continue;
    });
  }
  if (failure) return errors::Fail(failure);
  report.removedManifests = dropEntries.size();
  if (dryRun) return report;

  for (const auto& path : dropEntries) {
    if (auto err = fsx::Remove(path)) return errors::Fail(err);
  }
  for (const auto& path : objects) {
    if (auto err = fsx::Remove(path)) return errors::Fail(err);
    // An emptied fan-out directory goes too; one still in use stays.
    fsx::RemoveDirIfEmpty(paths::Dir(path));
  }
  return report;
}

}  // namespace veldan::publish
