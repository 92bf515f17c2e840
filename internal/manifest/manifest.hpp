#pragma once
// The records of a bundle manifest: plain data, decoded from the manifest document and encoded
// into it by the publisher. What fetches and writes them is the Updater's.
//
// A manifest may list hundreds of thousands of files, so a record holds what a file needs and
// no more: its texts are views of one store that its bundle owns (a record made by hand owns
// copies of its own), its digests 32 bytes, its chunk list, when it has one, out of line.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace veldan::manifest {

// The text of a record. Decoded records refer to their bundle's store, which lives as long as
// the bundle; every other Text (and every copy of one) owns its bytes. Reads as a string_view.
class Text {
 public:
  Text() = default;
  Text(std::string_view s) { assign(s); }
  Text(const char* s) : Text(std::string_view(s)) {}
  Text(const std::string& s) : Text(std::string_view(s)) {}
  Text(const Text& o) { assign(o.view()); }
  Text(Text&& o) noexcept : p_(o.p_), size_(o.size_), owned_(o.owned_) { o.forget(); }
  Text& operator=(const Text& o) {
    if (this != &o) *this = Text(o.view());
    return *this;
  }
  Text& operator=(Text&& o) noexcept;
  ~Text() { release(); }

  // A Text that refers to s, which must outlive it (and every record it is moved into).
  static Text View(std::string_view s) {
    Text t;
    t.p_ = s.data();
    t.size_ = static_cast<uint32_t>(s.size());
    return t;
  }

  operator std::string_view() const { return view(); }
  // For the callers that take a const std::string&: a copy.
  operator std::string() const { return str(); }
  std::string_view view() const { return {p_, size_}; }
  std::string str() const { return std::string(view()); }
  const char* data() const { return p_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string substr(size_t pos, size_t n = std::string::npos) const { return std::string(view().substr(pos, n)); }

  friend std::string operator+(const Text& a, std::string_view b) { return std::string(a.view()).append(b); }
  friend std::string operator+(std::string_view a, const Text& b) { return std::string(a).append(b.view()); }
  friend std::string operator+(const Text& a, const char* b) { return a + std::string_view(b); }
  friend std::string operator+(const char* a, const Text& b) { return std::string_view(a) + b; }
  friend std::string operator+(const Text& a, const std::string& b) { return a + std::string_view(b); }
  friend std::string operator+(const std::string& a, const Text& b) { return std::string_view(a) + b; }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == b; }
  friend auto operator<=>(const Text& a, const Text& b) { return a.view() <=> b.view(); }

 private:
  void assign(std::string_view s);
  void release() noexcept;
  void forget() noexcept {
    p_ = "";
    size_ = 0;
    owned_ = false;
  }

  const char* p_ = "";
  uint32_t size_ = 0;
  bool owned_ = false;
};
std::ostream& operator<<(std::ostream& os, const Text& t);

// A SHA-256 digest as a manifest gives it: 32 bytes when the text is one (64 lower-case
// hexadecimal digits, as digest::Sha256Hex writes them); any other text is kept as given, so
// that it compares and prints as before and never equals a digest of any content.
class Digest {
 public:
  Digest() = default;
  Digest(std::string_view text) { assign(text); }
  Digest(const char* text) : Digest(std::string_view(text)) {}
  Digest(const std::string& text) : Digest(std::string_view(text)) {}
  Digest(const Digest& o)
      : bytes_(o.bytes_), other_(o.other_ && o.other_ != &none ? new std::string(*o.other_) : o.other_) {}
  Digest(Digest&& o) noexcept : bytes_(o.bytes_), other_(o.other_) { o.other_ = &none; }
  Digest& operator=(const Digest& o) {
    if (this != &o) *this = Digest(o);
    return *this;
  }
  Digest& operator=(Digest&& o) noexcept;
  ~Digest() { release(); }

  // Whether the text was a digest (and Bytes() holds it).
  bool Valid() const { return other_ == nullptr; }
  // The text as given: 64 hexadecimal digits for a digest.
  std::string Hex() const;
  const std::array<unsigned char, 32>& Bytes() const { return bytes_; }
  bool empty() const { return other_ == &none; }
  void clear() { *this = Digest(); }
  // The text, for callers that take a std::string.
  operator std::string() const { return Hex(); }

  // (defined here, so that they are found only for a Digest: a string compared with a
  // string_view must never become a Digest on the way)
  friend bool operator==(const Digest& a, const Digest& b) { return same(a, b); }
  friend bool operator==(const Digest& a, std::string_view text) { return sameText(a, text); }
  friend bool operator==(const Digest& a, const std::string& text) { return a == std::string_view(text); }
  friend bool operator==(const Digest& a, const char* text) { return a == std::string_view(text); }

 private:
  static const std::string none;
  static bool same(const Digest& a, const Digest& b);
  static bool sameText(const Digest& a, std::string_view text);
  void assign(std::string_view text);
  void release() noexcept {
    if (other_ && other_ != &none) delete other_;
  }

  std::array<unsigned char, 32> bytes_{};
  const std::string* other_ = &none;  // nullptr: a digest; &none: no text; else the text as given
};
std::ostream& operator<<(std::ostream& os, const Digest& d);

// An optional T held out of line, so that a record without one costs a pointer. Copies copy.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(T v) {
    p_ = std::make_unique<T>(std::move(v));
    return *this;
  }
  Boxed& operator=(std::nullopt_t) {
    p_.reset();
    return *this;
  }

  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  void reset() { p_.reset(); }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() { return *p_; }
  const T& value() const { return *p_; }

 private:
  std::unique_ptr<T> p_;
};

// One content-defined chunk of a file (internal/chunks): its bytes at Offset.
struct Chunk {
  int64_t Offset = 0;
  int64_t Size = 0;
  Digest Sha256;
};

// How a large file is cut into chunks, and the chunks, which tile it in order. Each chunk is
// an object of the content store at <Store>/<sha[0:2]>/<sha>, Store resolved against the
// file's own Url (the publisher writes "../": the store the file's object lies in). Launchers
// that know no chunks fetch the file whole.
struct Chunking {
  std::string Algorithm;  // chunks::algorithm; another name's chunks are not used
  int64_t Min = 0, Avg = 0, Max = 0;
  std::string Store;
  std::vector<Chunk> List;
};

// One file of a manifest (also the record of the fast-load archive).
struct File {
  Text Path;
  Text Url;
  int64_t Size = 0;
  Digest Sha256;
  Boxed<Chunking> Chunks;  // the key "Chunks", written only when there are chunks

  // The size the manifest gives, a negative one counting as none.
  uint64_t Bytes() const { return Size > 0 ? static_cast<uint64_t>(Size) : 0; }
  // Whether the manifest gives a size at all: 0, none or a negative one means unknown (older
  // publishers leave it out), and only the digest then says what the content is.
  bool SizeKnown() const { return Size > 0; }
};

// Where a decoded bundle's texts are kept: blocks that never move, freed with the bundle.
class Store {
 public:
  // A copy of s that lives as long as the store. Throws std::bad_alloc.
  std::string_view Keep(std::string_view s);
  // Takes over the blocks of other, whose texts stay where they are; other is left empty.
  void Absorb(Store&& other);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t left_ = 0;
  char* at_ = nullptr;
};

// One manifest.
struct Bundle {
  int64_t ManifestVersion = 0;
  std::string Version;
  std::string Name;
  std::string Code;
  bool Executable = false;
  std::optional<File> FastLoad;  // absent when the key is missing or null
  std::vector<File> Files;
  // The texts of the decoded records; a copy of the bundle owns copies of them instead.
  std::shared_ptr<Store> Texts;
};

using BundlePtr = std::shared_ptr<const Bundle>;

// What a decoded Url becomes: the address a record keeps (the updater resolves relative ones
// against the manifest's own address). Its error is the decoding's, after every other check.
using UrlResolver = std::function<errors::Result<std::string>(std::string_view url)>;

// resolve, for references resolved as RFC 3986 resolves them against one base: a reference
// made of a directory and a plain name (both of unreserved characters and slashes only) is its
// directory, resolved once for all the names in it, and the name. Anything else, and a
// directory that resolves to no plain directory, goes to resolve as it is. Many thousands of
// files in a few directories cost a few resolutions.
UrlResolver ResolvingByDirectory(UrlResolver resolve);

// Decodes a manifest body (its first JSON value). null bodies and null entries in "Files" are
// refused, and so are files that cannot all be in place at once: "manifest paths "a" and "/a"
// name the same file" (equal once cleaned), "manifest path "lib" is a directory of
// "lib/x.jar"", and chunk lists that do not tile their file: "manifest file "x.pak": chunks
// end at 10, the file at 12" (each path quoted). The document is decoded as a stream of
// events: no tree of it is built beyond one file's entry at a time.
errors::Result<BundlePtr> DecodeBundle(std::string_view body, const UrlResolver& resolve = {});

// How DecodeBundleFile may decode a long document's file list on several threads: the array
// that holds most of the document is cut at entries into ranges, each parsed on its own
// thread, and the rest of the document on the caller's. Only a document that decodes this
// way without any fault is taken so; any other is decoded in one pass as if there were no cut,
// and so is every document of a process whose address space is limited.
struct Split {
  size_t from = size_t{8} << 20;      // files shorter than this are decoded in one pass
  size_t minRange = size_t{4} << 20;  // no range is cut shorter than this
  unsigned ranges = 12;               // at most this many (and no more than the machine's cores)
};

// Where a long document may be cut, learnt from its text as it comes (while it downloads), so
// that DecodeBundleFile of the file that holds exactly that text need not read it once more to
// find out. Made with the Split that the decoding is given.
class Survey {
 public:
  explicit Survey(const Split& split = {});
  ~Survey();
  Survey(const Survey&) = delete;
  Survey& operator=(const Survey&) = delete;

  // Feeds the next piece of the text.
  void Feed(std::string_view piece);

  class Found;
  Found& found() { return *found_; }

 private:
  std::unique_ptr<Found> found_;
};

// DecodeBundle of the whole content of the file at path, read piece by piece (never held in
// memory), a long one as split says. Errors: DecodeBundle's, "read <path>: ...". A resolver
// made by ResolvingByDirectory may then be called from several threads at once; any other
// only from the caller's. wasSplit, when given, learns whether the cut decoding was taken;
// surveyed, when given, is what a Survey fed the file's whole content learnt.
errors::Result<BundlePtr> DecodeBundleFile(const std::string& path, const UrlResolver& resolve = {},
                                           const Split& split = {}, bool* wasSplit = nullptr,
                                           Survey* surveyed = nullptr);

// DecodeBundle of the text that next gives a piece at a time (an empty piece is the end; each
// piece stays good until the next call), as it comes. Only a document that decodes is decoded
// here: any other fails with "manifest stream did not decode" (or as one nested too deep), and
// DecodeBundle of the same text gives its own error.
errors::Result<BundlePtr> DecodeBundleStream(const std::function<std::string_view()>& next,
                                             const UrlResolver& resolve = {});

// The manifest document of b: one JSON object with the keys of the records in their order,
// "FastLoad" null when absent, indented, with a final newline. Fails on text that is not
// valid UTF-8.
errors::Result<std::string> EncodeBundle(const Bundle& b);

}  // namespace veldan::manifest

template <>
struct fmt::formatter<veldan::manifest::Text> : fmt::formatter<std::string_view> {
  auto format(const veldan::manifest::Text& t, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};

template <>
struct fmt::formatter<veldan::manifest::Digest> : fmt::formatter<std::string_view> {
  auto format(const veldan::manifest::Digest& d, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.Hex(), ctx);
  }
};
