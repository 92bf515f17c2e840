/*
 * Reads and writes zip archives through libzip, turning its codes and error structs into error
 * values. A Reader opens a buffer, a file or a RandomAccess as a libzip source, describes entries
 * by index and hands out their decompressed bytes whole or in pieces. A Writer queues files, bytes
 * and directories by index; libzip produces the archive only in Close, so whatever is set on an
 * entry must come before it. Ownership of sources follows libzip's rule: a successful open or add
 * takes the source, a failed one leaves it to the caller to free.
 */
#include "internal/zipx/zipx.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace veldan::zipx {
namespace {

constexpr uint32_t typeDir = 0040000;

// For calls that report only a number. For codes that carry a system error libzip also picks up
// the current errno, so call it right after the failure. The text belongs to ze, which is why ze
// is finished last.
errors::Error codeError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  errors::Error err = errors::New(zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return err;
}

// Takes the error out of ze and finishes it.
errors::Error takeError(zip_error_t* ze) {
  errors::Error err = errors::New(zip_error_strerror(ze));
  zip_error_fini(ze);
  return err;
}

// Opens an archive on src, which it owns from then on (freed here when the open fails).
errors::Result<zip_t*> openSource(zip_source_t* src, int flags, zip_error_t* ze) {
  zip_t* za = zip_open_from_source(src, flags, ze);
  if (!za) {
    zip_source_free(src);
    return errors::Fail(takeError(ze));
  }
  zip_error_fini(ze);
  return za;
}

}  // namespace

// The Unix mode of an entry, or 0 when its host gives none. Unix hosts keep it in the upper 16
// bits: 0x81a40000 gives 0100644. For DOS-like hosts it is made up from the directory bit 0x10 and
// the read-only bit 0x01: 0x11 gives 040555, 0x01 gives 0444. Such a file's mode has no file type
// bits, only a directory's has.
uint32_t UnixMode(const Entry& e) {
  switch (e.host) {
    case hostUnix:
    case hostMacOs:
      return e.attributes >> 16;
    case hostDos:
    case hostNtfs:
    case 11:  // NTFS as some writers record it
    case hostVfat: {
      uint32_t mode = (e.attributes & 0x10) ? (typeDir | 0777) : 0666;
      if (e.attributes & 0x01) mode &= ~0222u;
      return mode;
    }
    default:
      return 0;
  }
}

// ---- reading ----------------------------------------------------------------------------------

void EntryReader::Close::operator()(zip_file* f) const { zip_fclose(f); }

EntryReader::~EntryReader() = default;

// Returns 0 at the end of the entry, and may return fewer bytes than buf holds before that.
errors::Result<size_t> EntryReader::Read(std::span<char> buf) {
  const zip_int64_t n = zip_fread(f_.get(), buf.data(), buf.size());
  if (n < 0) return errors::Fail(errors::New(zip_file_strerror(f_.get())));
  return static_cast<size_t>(n);
}

void Reader::Discard::operator()(zip* za) const { zip_discard(za); }

Reader::~Reader() = default;

errors::Result<Reader> Reader::FromBuffer(std::string_view bytes) {
  // libzip takes an empty buffer for an empty archive; empty bytes are no archive.
  if (bytes.empty()) return errors::Fail(codeError(ZIP_ER_NOZIP));
  zip_error_t ze;
  zip_error_init(&ze);
  // The 0 tells libzip not to free the memory, and it makes no copy either: bytes must stay valid
  // and unchanged for as long as the Reader is used.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src) return errors::Fail(takeError(&ze));
  auto za = openSource(src, ZIP_RDONLY, &ze);
  if (!za) return errors::Fail(za.error());
  return Reader(*za);
}

namespace {

// A libzip source over a RandomAccess: one position of its own, reads at offsets.
struct AccessSource {
  std::shared_ptr<RandomAccess> from;
  uint64_t pos = 0;
  zip_error_t error;
};

// Answers libzip's source commands for FromSource. A failing command leaves its reason in s->error
// and returns -1; libzip then fetches the reason with ZIP_SOURCE_ERROR.
zip_int64_t accessCallback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<AccessSource*>(userdata);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      const uint64_t size = s->from->Size();
      // Being at the end is a normal 0, and the check also keeps the subtraction below from
      // wrapping. With size 100, pos 90 and len 32, 10 bytes are asked for.
      if (s->pos >= size) return 0;
      const auto want = static_cast<size_t>(std::min<uint64_t>(len, size - s->pos));
      auto n = s->from->ReadAt(s->pos, std::span<char>(static_cast<char*>(data), want));
      if (!n) {
        // libzip can carry only its own codes, so the text of ReadAt's error is replaced by a
        // general read error.
        zip_error_set(&s->error, ZIP_ER_READ, EIO);
        return -1;
      }
      // Moves by what was really read, so a short read goes on from the right place.
      s->pos += *n;
      return static_cast<zip_int64_t>(*n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    // Describes the archive's own bytes, not an entry: as a source they are plain data, hence
    // stored and unencrypted with both sizes equal.
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = s->from->Size();
      st->comp_size = st->size;
      st->comp_method = ZIP_CM_STORE;
      st->encryption_method = ZIP_EM_NONE;
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    // The last command a source gets. It ends the life of the state, so nothing may use s
    // afterwards.
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SEEK: {
      // Works out the target from the start, the position or the end, and refuses one outside the
      // data, leaving pos as it was. With size 100, 22 bytes back from the end gives 78.
      const zip_int64_t to = zip_source_seek_compute_offset(s->pos, s->from->Size(), data, len, &s->error);
      if (to < 0) return -1;
      s->pos = static_cast<uint64_t>(to);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s->pos);
    case ZIP_SOURCE_SUPPORTS:
      // Must list each command handled above, ended by -1. No write command is among them, so
      // libzip can only read through this source.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                            ZIP_SOURCE_SUPPORTS, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

errors::Result<Reader> Reader::FromSource(std::shared_ptr<RandomAccess> from) {
  if (!from || from->Size() == 0) return errors::Fail(codeError(ZIP_ER_NOZIP));
  auto* state = new AccessSource{std::move(from), 0, {}};
  zip_error_init(&state->error);
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_function_create(accessCallback, state, &ze);
  if (!src) {
    // No source exists yet to send ZIP_SOURCE_FREE, so the state is released by hand. Once the
    // source exists, freeing it deletes the state, also when the open below fails.
    zip_error_fini(&state->error);
    delete state;
    return errors::Fail(takeError(&ze));
  }
  auto za = openSource(src, ZIP_RDONLY, &ze);
  if (!za) return errors::Fail(za.error());
  return Reader(*za);
}

errors::Result<Reader> Reader::FromFile(const std::string& path) {
  zip_error_t ze;
  zip_error_init(&ze);
  // Start 0 and length -1 cover the file to its end.
  zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, &ze);
  if (!src) return errors::Fail(takeError(&ze));
  auto za = openSource(src, ZIP_RDONLY, &ze);
  if (!za) return errors::Fail(za.error());
  return Reader(*za);
}

uint64_t Reader::Count() const {
  const zip_int64_t n = zip_get_num_entries(za_.get(), 0);
  // libzip's negative answer becomes 0, so a loop up to Count does nothing.
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

errors::Result<Entry> Reader::At(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // Raw names come as the archive stores them, without conversion to UTF-8. An entry whose size
  // libzip does not know is refused, since e.size would mean nothing.
  if (zip_stat_index(za_.get(), index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return errors::Fail(errors::New(zip_strerror(za_.get())));
  }
  Entry e;
  e.index = index;
  if (const char* n = zip_get_name(za_.get(), index, ZIP_FL_ENC_RAW)) e.name = n;
  e.size = st.size;
  zip_uint8_t host = 0;
  zip_uint32_t attr = 0;
  // Missing attributes do not fail the entry; it only loses its mode.
  if (zip_file_get_external_attributes(za_.get(), index, 0, &host, &attr) == 0) {
    e.host = host;
    e.attributes = attr;
  } else {
    e.host = 0xff;  // unknown: no mode
  }
  return e;
}

errors::Result<EntryReader> Reader::Open(uint64_t index) const {
  // Without flags libzip decompresses and checks the CRC as the data reaches its end. Read the
  // entry while its archive is still open.
  zip_file_t* f = zip_fopen_index(za_.get(), index, 0);
  if (!f) return errors::Fail(errors::New(zip_strerror(za_.get())));
  return EntryReader(f);
}

// Hands the entry to sink in pieces of at most 32768 bytes, so 70000 bytes take at least three
// calls and an empty entry none. Read errors are wrapped with the name, the sink's own come back
// as they are. A CRC error can show up after sink has taken the data, so what it got counts only
// once this returns no error.
errors::Error Reader::Stream(uint64_t index, std::string_view nameForErrors,
                             const std::function<errors::Error(std::string_view)>& sink) const {
  auto in = Open(index);
  if (!in) return errors::Wrap(std::string("read ").append(nameForErrors), in.error());
  char buf[32 * 1024];
  for (;;) {
    auto n = in->Read(buf);
    if (!n) return errors::Wrap(std::string("read ").append(nameForErrors), n.error());
    if (*n == 0) return {};
    if (auto err = sink(std::string_view(buf, *n))) return err;
  }
}

// ---- writing ----------------------------------------------------------------------------------

const errors::Error errSource = errors::New("zip source");

// Holds one reference to an in-memory archive's source and drops it with the last owner.
struct Writer::Source {
  zip_source_t* src = nullptr;
  ~Source() {
    if (src) zip_source_free(src);
  }
};

// Closes without writing: a Writer destroyed before a successful Close loses its queued changes.
void Writer::Discard::operator()(zip* za) const { zip_discard(za); }

Writer::~Writer() = default;

errors::Error Writer::lastError() const { return errors::New(zip_strerror(za_.get())); }

errors::Result<Writer> Writer::Create(const std::string& path) {
  int code = 0;
  // ZIP_EXCL makes an existing file at path an error instead of opening it for changes.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (!za) return errors::Fail(codeError(code));
  return Writer(za, nullptr);
}

errors::Result<Writer> Writer::InMemory(std::string_view existing) {
  zip_error_t ze;
  zip_error_init(&ze);
  void* copy = nullptr;
  if (!existing.empty()) {
    // Must come from malloc, because libzip releases the buffer with free once the source owns it.
    copy = std::malloc(existing.size());
    if (!copy) return errors::Fail(codeError(ZIP_ER_MEMORY));
    std::memcpy(copy, existing.data(), existing.size());
  }
  zip_source_t* src = zip_source_buffer_create(copy, existing.size(), copy != nullptr, &ze);
  if (!src) {
    std::free(copy);
    return errors::Fail(takeError(&ze));
  }
  // Kept past zip_close, which writes the archive into it.
  zip_source_keep(src);
  auto kept = std::make_shared<Source>();
  kept->src = src;
  // Empty input starts a new archive; other input is parsed, so bytes that are no archive fail
  // here.
  zip_t* za = zip_open_from_source(src, existing.empty() ? ZIP_TRUNCATE : 0, &ze);
  if (!za) {
    zip_source_free(src);  // the reference the open would have taken; kept drops the last
    return errors::Fail(takeError(&ze));
  }
  zip_error_fini(&ze);
  return Writer(za, std::move(kept));
}

errors::Result<uint64_t> Writer::AddFile(const std::string& name, const std::string& sourcePath) {
  // Only names the file, from its start to its end. The content is read during Close, so the file
  // must stay in place and unchanged until then.
  zip_source_t* src = zip_source_file(za_.get(), sourcePath.c_str(), 0, 0);
  if (!src) return errors::Fail(errors::Wrapped(zip_strerror(za_.get()), errSource));
  // Without ZIP_FL_OVERWRITE a name already in the archive is an error, unlike in AddBytes.
  const zip_int64_t i = zip_file_add(za_.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (i < 0) {
    zip_source_free(src);
    return errors::Fail(lastError());
  }
  return static_cast<uint64_t>(i);
}

errors::Result<uint64_t> Writer::AddBytes(const std::string& name, std::string_view content) {
  // libzip does not take ownership of an empty buffer, so none is allocated for it.
  void* copy = content.empty() ? nullptr : std::malloc(content.size());
  if (!content.empty() && !copy) return errors::Fail(codeError(ZIP_ER_MEMORY));
  if (copy) std::memcpy(copy, content.data(), content.size());
  zip_source_t* src = zip_source_buffer(za_.get(), copy, content.size(), copy != nullptr);
  if (!src) {
    std::free(copy);
    return errors::Fail(lastError());
  }
  // A name already present has its content replaced and keeps its index. The bytes were copied
  // above, so content need not outlive this call.
  const zip_int64_t i = zip_file_add(za_.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (i < 0) {
    zip_source_free(src);
    return errors::Fail(lastError());
  }
  return static_cast<uint64_t>(i);
}

errors::Result<uint64_t> Writer::AddDir(const std::string& name) {
  // libzip adds the trailing slash when name lacks one, and refuses a directory already there.
  const zip_int64_t i = zip_dir_add(za_.get(), name.c_str(), ZIP_FL_ENC_UTF_8);
  if (i < 0) return errors::Fail(lastError());
  return static_cast<uint64_t>(i);
}

errors::Error Writer::SetCompression(uint64_t index, bool deflate) {
  // The final 0 picks the method's default level.
  if (zip_set_file_compression(za_.get(), index, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) return lastError();
  return {};
}

errors::Error Writer::SetDosTime(uint64_t index, uint16_t time, uint16_t date) {
  // Both values are in the packed DOS form, with seconds halved: 13:45:30 is 0x6daf.
  if (zip_file_set_dostime(za_.get(), index, time, date, 0) != 0) return lastError();
  return {};
}

errors::Error Writer::SetAttributes(uint64_t index, uint8_t host, uint32_t attributes) {
  // With a Unix host the mode belongs in the upper 16 bits, where UnixMode looks for it: 0100755
  // is passed as 0x81ed0000.
  if (zip_file_set_external_attributes(za_.get(), index, 0, host, attributes) != 0) return lastError();
  return {};
}

errors::Error Writer::Close() {
  if (!za_) return errors::New("archive already closed");
  // On success libzip has freed the handle, so it is released below rather than discarded a second
  // time.
  if (zip_close(za_.get()) != 0) return lastError();  // still open: the destructor discards it
  (void)za_.release();
  return {};
}

// Closes the archive and reads it back from the kept source. It calls Close itself, so calling it
// after Close gives the "already closed" error.
errors::Result<std::string> Writer::CloseToBytes() {
  if (!kept_) return errors::Fail(errors::New("not an archive in memory"));
  if (auto err = Close()) return errors::Fail(err);
  std::string out;
  zip_stat_t st;
  zip_stat_init(&st);
  zip_source_t* src = kept_->src;
  if (zip_source_stat(src, &st) != 0 || zip_source_open(src) != 0) {
    return errors::Fail(errors::New(zip_error_strerror(zip_source_error(src))));
  }
  out.resize(st.size);
  const zip_int64_t n = zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  // One read must bring the whole archive; a short one is an error, never a truncated result.
  if (n < 0 || static_cast<uint64_t>(n) != st.size) {
    return errors::Fail(errors::New(zip_error_strerror(zip_source_error(src))));
  }
  return out;
}

}  // namespace veldan::zipx
