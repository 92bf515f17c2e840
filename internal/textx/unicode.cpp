#include "internal/textx/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace veldan::textx {
namespace {

#include "internal/textx/print_table.inc"

template <class T, size_t N>
bool inRanges(const T (&table)[N][2], char32_t r) {
  // The first range that ends at or after r holds r when it also begins at or before it.
  const auto* it = std::lower_bound(std::begin(table), std::end(table), r,
                                    [](const T(&range)[2], char32_t v) { return range[1] < v; });
  return it != std::end(table) && (*it)[0] <= r;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7f;
  if (r < 0x10000) return !inRanges(notPrint16, r);
  return r <= 0x10ffff && !inRanges(notPrint32, r);
}

bool IsSpace(char32_t r) {
  switch (r) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace veldan::textx
