#include "internal/digest/digest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/support.hpp"

namespace veldan::digest {
namespace {

using testing::TempDir;

struct Vector {
  std::string in;
  const char* sha256;
};
// FIPS 180-2's examples and the empty message.
const Vector vectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownVectorsWholeAndInPieces) {
  for (const auto& v : vectors) {
    EXPECT_EQ(Sha256Hex(v.in).value_or("failed"), v.sha256) << v.in.size();
    // Pieces of uneven sizes, across the 64-byte blocks of the algorithm.
    Sha256 h;
    for (size_t at = 0, n = 1; at < v.in.size(); at += n, n = n * 3 + 1) {
      ASSERT_FALSE(h.Update(std::string_view(v.in).substr(at, n)));
    }
    EXPECT_EQ(h.Final().value_or("failed"), v.sha256) << v.in.size();
    EXPECT_FALSE(h.Final()) << "a finished digest gives no second result";
    EXPECT_TRUE(h.Update("x"));
  }
  EXPECT_EQ(Hex(std::vector<unsigned char>{0x00, 0x0f, 0xab, 0xff}), "000fabff");
}

TEST(HashFd, ReadsFromTheOffsetToTheEndAcrossBlocks) {
  TempDir dir;
  std::string content(hashBlockSize * 2 + 17, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  testing::WriteFile(dir / "f", content);

  EXPECT_EQ(HashFile(dir / "f").value_or("failed"), testing::Sha256Hex(content));
  const int fd = ::open((dir / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  EXPECT_EQ(HashFd(fd, dir / "f").value_or("failed"), testing::Sha256Hex(content.substr(5)));
  ::close(fd);

  auto missing = HashFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir / "missing" + ": No such file or directory");
  // A directory opens but cannot be read.
  auto directory = HashFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + dir.path() + ": Is a directory");
}

// The size a file is said to have only saves the read that finds the end: a wrong one still
// gives the digest of the whole content. The sum compares equal to the digits it spells only.
TEST(HashFdSum, TheWholeContentWhateverTheSizeSaid) {
  TempDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, hashBlockSize, hashBlockSize + 1, 2 * hashBlockSize + 17}) {
    std::string content(size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
    testing::WriteFile(dir / "f", content);
    const std::string want = testing::Sha256Hex(content);
    for (int64_t said : {int64_t(size), int64_t(size) / 2, int64_t(size) + 100, int64_t{-1}}) {
      const int fd = ::open((dir / "f").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      auto sum = HashFdSum(fd, said, dir / "f");
      ::close(fd);
      ASSERT_TRUE(sum) << sum.error().Message();
      EXPECT_EQ(sum->Hex(), want) << size << " said " << said;
      EXPECT_TRUE(*sum == want);
      EXPECT_TRUE(*sum == Sum(want));
    }
  }
  const Sum abc(vectors[1].sha256);
  ASSERT_TRUE(abc.valid());
  std::string upper = vectors[1].sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(abc == upper) << "manifests write lower case";
  EXPECT_FALSE(abc == std::string(vectors[1].sha256).substr(1));
  EXPECT_FALSE(Sum("not a digest") == Sum("not a digest"));
  EXPECT_EQ(Sum("zz").Hex(), "");
}

TEST(HashFile, LargeAndEmptyFiles) {
  TempDir dir;
  std::string big(3 * hashBlockSize + 12345, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  testing::WriteFile(dir / "big", big);
  testing::WriteFile(dir / "empty", "");
  EXPECT_EQ(*HashFile(dir / "big"), testing::Sha256Hex(big));
  EXPECT_EQ(*HashFile(dir / "empty"), testing::Sha256Hex(""));
  EXPECT_FALSE(HashFile(dir / "absent"));
}

}  // namespace
}  // namespace veldan::digest
