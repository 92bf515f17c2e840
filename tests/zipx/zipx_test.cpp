// The libzip wrapper: what is written reads back in central-directory order with its name,
// size and mode, a damaged entry fails its CRC check, and a cut archive is an error.
#include "internal/zipx/zipx.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "tests/support/support.hpp"

namespace veldan::zipx {
namespace {

// Failures are reported with EXPECT because ASSERT cannot be used in a function that returns a
// value; the caller then gets what was read so far. The empty Error returned by the sink lets the
// stream go on.
std::string readAll(const Reader& r, uint64_t i) {
  std::string out;
  auto err = r.Stream(i, "entry", [&](std::string_view b) -> errors::Error {
    out.append(b);
    return {};
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(Zipx, EntriesReadBackInOrderWithNameSizeAndMode) {
  auto w = Writer::InMemory();
  ASSERT_TRUE(w);
  const std::string big(100000, 'z');
  auto b = w->AddBytes("b/second.txt", big);
  auto a = w->AddBytes("a.txt", "first");
  auto d = w->AddDir("c");
  ASSERT_TRUE(a && b && d);
  // These setters return an Error that is true when something failed, so ASSERT_FALSE means
  // success.
  ASSERT_FALSE(w->SetCompression(*a, false));
  // A Unix mode lies in the upper 16 bits of the attributes; 0100755 is a regular file with
  // rwxr-xr-x.
  ASSERT_FALSE(w->SetAttributes(*b, hostUnix, 0100755u << 16));
  ASSERT_FALSE(w->SetAttributes(*a, hostDos, 0x01));  // read-only
  auto bytes = w->CloseToBytes();
  ASSERT_TRUE(bytes) << bytes.error().Message();

  auto r = Reader::FromBuffer(*bytes);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Count(), 3u);
  auto e0 = r->At(0), e1 = r->At(1), e2 = r->At(2);
  ASSERT_TRUE(e0 && e1 && e2);
  EXPECT_EQ(e0->name, "b/second.txt");
  EXPECT_EQ(e0->size, big.size());
  EXPECT_EQ(UnixMode(*e0), 0100755u);
  EXPECT_EQ(e1->name, "a.txt");
  // The DOS read-only bit becomes a mode without write bits, 0444, and with no file type bits.
  EXPECT_EQ(UnixMode(*e1), 0444u);
  EXPECT_EQ(e2->name, "c/");
  EXPECT_EQ(readAll(*r, 0), big);
  EXPECT_EQ(readAll(*r, 1), "first");
  EXPECT_FALSE(r->At(3));
}

TEST(Zipx, ADamagedEntryFailsItsCrcAndASinkErrorStopsTheStream) {
  auto w = Writer::InMemory();
  auto i = w->AddBytes("stored.txt", "stored content, checked by its CRC");
  ASSERT_TRUE(i);
  // Stored without compression, the text stands in the archive as it is, so it can be found and
  // changed below. The change keeps the length, leaving the CRC as the only thing that no longer
  // fits.
  ASSERT_FALSE(w->SetCompression(*i, false));
  auto bytes = w->CloseToBytes();
  ASSERT_TRUE(bytes);
  std::string damaged = *bytes;
  const size_t at = damaged.find("stored content");
  ASSERT_NE(at, std::string::npos);
  damaged[at] = 'S';
  auto r = Reader::FromBuffer(damaged);
  ASSERT_TRUE(r) << r.error().Message();
  auto err = r->Stream(0, "stored.txt", [](std::string_view) { return errors::Error(); });
  EXPECT_EQ(err.Message(), "read stored.txt: CRC error");

  auto sound = Reader::FromBuffer(*bytes);
  ASSERT_TRUE(sound);
  const errors::Error stop = errors::New("sink is full");
  EXPECT_TRUE(errors::Is(sound->Stream(0, "stored.txt", [&](std::string_view) { return stop; }), stop));
}

// Cut at every length, an archive opens and reads, or fails with an error; never a crash.
TEST(Zipx, ACutArchiveIsAnErrorAtEveryLength) {
  auto w = Writer::InMemory();
  ASSERT_TRUE(w->AddBytes("x.txt", std::string(500, 'x')));
  ASSERT_TRUE(w->AddBytes("y.txt", "why"));
  auto bytes = w->CloseToBytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Reader::FromBuffer("").error().Message(), "Not a zip archive");
  // Either result is accepted for a cut archive; where it opens, its entries are streamed so that
  // reading is exercised too. The full length is left out.
  for (size_t n = 0; n < bytes->size(); ++n) {
    const std::string cut = bytes->substr(0, n);
    auto r = Reader::FromBuffer(cut);
    if (!r) continue;
    for (uint64_t k = 0; k < r->Count(); ++k) (void)r->Stream(k, "e", [](std::string_view) { return errors::Error(); });
  }
}

// An archive read at offsets: in pieces of a few bytes at most, failing in [failFrom, failTo).
struct Pieces : RandomAccess {
  std::string bytes;
  size_t piece = 7;
  // Equal bounds make the range empty, so by default no read fails.
  uint64_t failFrom = 0, failTo = 0;
  uint64_t Size() const override { return bytes.size(); }
  errors::Result<size_t> ReadAt(uint64_t offset, std::span<char> buf) override {
    size_t n = 0;
    // Goes on until buf is full or the bytes end, so a 20-byte request is filled as 7, 7 and 6,
    // and one at or past the end returns 0.
    while (n < buf.size() && offset + n < bytes.size()) {
      if (offset + n >= failFrom && offset + n < failTo) return errors::Fail(errors::New("not there"));
      const size_t k = std::min({piece, buf.size() - n, static_cast<size_t>(bytes.size() - offset - n)});
      std::copy_n(bytes.data() + offset + n, k, buf.data() + n);
      n += k;
    }
    return n;
  }
};

TEST(Zipx, ArchivesReadAtOffsetsOpenAndStreamAndTheirFailuresAreErrors) {
  auto w = Writer::InMemory();
  const std::string big = testing::Noise(300000, 1);  // beyond the last 64 KiB that an open reads
  ASSERT_TRUE(w->AddBytes("big", big));
  ASSERT_TRUE(w->AddBytes("small", "s"));
  auto bytes = w->CloseToBytes();
  ASSERT_TRUE(bytes);
  // Guards the test itself: had the data compressed well, all of it could lie in the tail that an
  // open reads.
  ASSERT_GT(bytes->size(), 200000u);

  auto whole = std::make_shared<Pieces>();
  whole->bytes = *bytes;
  auto r = Reader::FromSource(whole);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Count(), 2u);
  EXPECT_EQ(readAll(*r, 0), big);
  EXPECT_EQ(readAll(*r, 1), "s");

  // The central directory is there, the first entry's data is not.
  auto cut = std::make_shared<Pieces>();
  cut->bytes = *bytes;
  // Bytes 1000 to 1999 lie in the data of the first entry, while the directory is at the end, so
  // the open succeeds and only the stream fails.
  cut->failFrom = 1000;
  cut->failTo = 2000;
  auto c = Reader::FromSource(cut);
  ASSERT_TRUE(c) << c.error().Message();
  std::string got;
  auto err = c->Stream(0, "big", [&](std::string_view b) {
    got.append(b);
    return errors::Error();
  });
  EXPECT_TRUE(err);
  EXPECT_LT(got.size(), big.size());
  // Stretching the range to the archive's end takes in the directory too, so now the open itself
  // fails.
  cut->failTo = cut->bytes.size();
  EXPECT_FALSE(Reader::FromSource(cut)) << "without its central directory";
  EXPECT_EQ(Reader::FromSource(std::make_shared<Pieces>()).error().Message(), "Not a zip archive");
}

TEST(Zipx, FileArchivesAreWrittenOnCloseAndNeverOverAnExistingFile) {
  testing::TempDir tmp;
  testing::WriteFile(tmp / "src", "from a file");
  auto w = Writer::Create(tmp / "a.zip");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->AddFile("src", tmp / "src"));
  ASSERT_FALSE(w->Close());
  auto r = Reader::FromFile(tmp / "a.zip");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(readAll(*r, 0), "from a file");
  auto again = Writer::Create(tmp / "a.zip");
  EXPECT_FALSE(again);
  auto missing = Writer::Create(tmp / "out.zip");
  ASSERT_TRUE(missing);
  auto added = missing->AddFile("gone", tmp / "no such file");
  // A missing source may be noticed by AddFile or only by Close, so the test accepts an error from
  // either. In both cases no archive may be left behind.
  EXPECT_TRUE(!added ? errors::Is(added.error(), errSource) : static_cast<bool>(missing->Close()));
  EXPECT_FALSE(testing::Exists(tmp / "out.zip"));
}

}  // namespace
}  // namespace veldan::zipx
