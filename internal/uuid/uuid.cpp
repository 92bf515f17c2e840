/*
 * Formats sixteen bytes as hyphenated hexadecimal text and fills them from OpenSSL's random
 * generator, with the version and variant bits set.
 */
#include "internal/uuid/uuid.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

namespace veldan::uuid {

std::string UUID::String() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(hex[bytes[i] >> 4]);
    s.push_back(hex[bytes[i] & 0xf]);
  }
  return s;
}

errors::Result<UUID> NewRandom() {
  UUID u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return errors::Fail(errors::New(std::string("read random: ") + buf));
  }
  // The low nibble stays random and the high one becomes 4: 0xab turns into 0x4b, the first byte
  // of the third group.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  // The top two bits become binary 10, so 0xff turns into 0xbf.
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

}  // namespace veldan::uuid
