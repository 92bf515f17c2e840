#include "internal/chunks/chunks.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "internal/digest/digest.hpp"
#include "internal/paths/paths.hpp"

namespace veldan::chunks {
namespace {

// The gear table of fastcdc-v1: SplitMix64 from a fixed seed. Changing it changes every cut,
// and so the algorithm's name.
constexpr std::array<uint64_t, 256> gearTable() {
  std::array<uint64_t, 256> t{};
  uint64_t state = 0x76656c64616e0001;  // "veldan", 1
  for (auto& v : t) {
    uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    v = z ^ (z >> 31);
  }
  return t;
}
constexpr std::array<uint64_t, 256> gear = gearTable();

// The top bits of the hash decide: with a left-shifting gear hash they depend on the last 64
// bytes, the window that rolls.
constexpr uint64_t topBits(unsigned n) { return n == 0 ? 0 : ~uint64_t{0} << (64 - n); }

}  // namespace

errors::Error Check(const Params& p) {
  constexpr uint64_t ceiling = uint64_t{16} << 20;
  if (p.min < 64 || p.min > p.avg || p.avg > p.max || p.max > ceiling || !std::has_single_bit(p.avg)) {
    return errors::New(fmt::format("chunk sizes {}/{}/{} are not usable", p.min, p.avg, p.max));
  }
  return {};
}

size_t Cut(std::string_view data, const Params& p) {
  size_t n = data.size();
  if (n <= p.min) return n;
  if (n > p.max) n = static_cast<size_t>(p.max);
  const size_t normal = std::min(n, static_cast<size_t>(p.avg));
  const unsigned bits = static_cast<unsigned>(std::countr_zero(p.avg));
  // Harder before the average size, easier after it: sizes gather around the average.
  const uint64_t strict = topBits(bits + 2), loose = topBits(bits > 2 ? bits - 2 : 0);
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  uint64_t h = 0;
  size_t i = static_cast<size_t>(p.min);
  for (; i < normal; ++i) {
    h = (h << 1) + gear[b[i]];
    if ((h & strict) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    h = (h << 1) + gear[b[i]];
    if ((h & loose) == 0) return i + 1;
  }
  return n;
}

errors::Result<std::vector<Piece>> CutFd(int fd, const std::string& pathForErrors, const Params& p, size_t threads) {
  if (auto err = Check(p)) return errors::Fail(err);
  const off_t origin = ::lseek(fd, 0, SEEK_CUR);
  if (origin < 0) return errors::Fail(paths::SysError("seek", pathForErrors, errno));
  const size_t cap = static_cast<size_t>(2 * p.max);
  std::unique_ptr<char[]> buf(new char[cap]);
  size_t start = 0, end = 0;  // what is read and not yet cut
  bool eof = false;
  uint64_t offset = 0;
  std::vector<Piece> pieces;
  for (;;) {
    // At least max bytes in hand, unless the file ends first.
    if (!eof && end - start < p.max) {
      std::memmove(buf.get(), buf.get() + start, end - start);
      end -= start;
      start = 0;
      while (!eof && end < cap) {
        const ssize_t n = ::read(fd, buf.get() + end, cap - end);
        if (n < 0) {
          if (errno == EINTR) continue;
          return errors::Fail(paths::SysError("read", pathForErrors, errno));
        }
        if (n == 0) {
          eof = true;
          break;
        }
        end += static_cast<size_t>(n);
      }
    }
    if (start == end) break;
    const size_t len = Cut(std::string_view(buf.get() + start, end - start), p);
    pieces.push_back({offset, len, {}});
    offset += len;
    start += len;
  }
  buf.reset();

  // The digests, each chunk by one thread.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  errors::Error failure;
  auto work = [&] {
    for (size_t i; !failed && (i = next++) < pieces.size();) {
      Piece& piece = pieces[i];
      auto sum = digest::HashRange(fd, static_cast<uint64_t>(origin) + piece.offset, piece.size, pathForErrors);
      if (!sum && errors::Is(sum.error(), digest::errEndsEarly)) {
        sum = errors::Fail(errors::New(fmt::format("read {}: the file shrank while it was cut", pathForErrors)));
      }
      if (!sum) {
        std::lock_guard lock(mu);
        if (!failure) failure = sum.error();
        failed = true;
        return;
      }
      piece.sha256 = std::move(*sum);
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(threads, pieces.size()); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers, the same work
    }
  }
  work();
  for (auto& t : helpers) t.join();
  if (failure) return errors::Fail(failure);
  return pieces;
}

}  // namespace veldan::chunks
